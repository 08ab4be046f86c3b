/*
 * Turns the reviewer's decisions on detected names and numbers into changes of the `detections`
 * list, then redraws the text panes and the card list from it. Text positions are code point
 * offsets into `original_text`; the free functions at the top work on those alone, while the
 * window's methods convert from and to the widget's UTF-16 positions. Decisions from cards, menus
 * and keys mostly meet in `_on_detection_action`, and additions by hand in
 * `_quick_add_with_range`. Dialogs run the event loop, so code that asks a question notes
 * `detections_version` first and compares it afterwards before touching a finding again. Adding,
 * undoing and redoing raise that version, because they move findings in memory and may give them
 * new ids.
 */
#include "reviewer_actions.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "engine_policy.h"
#include "analysis_worker.h"
#include "audit_log.h"
#include "detection_list.h"
#include "learned_terms.h"
#include "masking_app.h"
#include "policy_loader.h"
#include "policy_update.h"
#include "review_state.h"
#include "text/normalize.h"
#include "text/utf.h"
#include "text_panes.h"
#include "ui_theme.h"

namespace mireval {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Text rules

const std::array<char32_t, 41> TOKEN_STOP_CHARS = {
    0x0020, 0x0009, 0x000D, 0x000A, 0x3000, 0x002C, 0xFF0C, 0x002E, 0x3002, 0xFF0E, 0x3001,
    0x003A, 0xFF1A, 0x003B, 0xFF1B, 0x0028, 0x0029, 0xFF08, 0xFF09, 0x005B, 0x005D, 0x3010,
    0x3011, 0x007B, 0x007D, 0x300C, 0x300D, 0x300E, 0x300F, 0x003C, 0x003E, 0xFF1C, 0xFF1E,
    0x0022, 0x0027, 0x007C, 0xFF5C, 0x002F, 0xFF0F, 0x005C, 0x30FB};

// The hyphen is not in the set, so a number such as 03-1234-5678 stays one token, while the full
// stop is, so a token ends at each dot.
bool is_token_stop_char(char32_t c) {
    return std::find(TOKEN_STOP_CHARS.begin(), TOKEN_STOP_CHARS.end(), c) != TOKEN_STOP_CHARS.end();
}

// Finds the token under a click as the half-open range [s, e). A click on a stop character takes
// the token that ends just before it: in "甲 山田" with pos 1, the blank, s and e move to 0 and the
// result is [0, 1) with "甲". Each direction stops 80 characters from pos, so text without any stop
// character gives at most 160 characters.
TokenRange token_range_at(const std::u32string& text, long long pos) {
    const auto n = static_cast<long long>(text.size());
    // Also a precondition of the clamp below, whose upper bound would be -1 for empty text.
    if (n == 0) return {};
    pos = std::clamp(pos, 0LL, n - 1);
    long long s = pos, e = pos;
    if (is_token_stop_char(text[static_cast<size_t>(s)]) && s > 0) s = e = s - 1;
    while (s > 0 && !is_token_stop_char(text[static_cast<size_t>(s - 1)]) && pos - s < 80) --s;
    while (e < n && !is_token_stop_char(text[static_cast<size_t>(e)]) && e - pos < 80) ++e;
    // Only the returned token is stripped; s and e stay as scanned. Callers recognise "nothing
    // here" by an empty token, not by the offsets.
    const std::u32string_view token =
        strip(std::u32string_view(text).substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
    if (token.empty()) return {};
    return {s, e, std::u32string(token)};
}

// Tried in this order directly in front of a COMPANY selection, and the first that matches is
// taken. The short bracketed forms and the single character ㈱ appear here only and are not looked
// for behind a name.
const std::vector<std::u32string> COMPANY_PREFIXES = {U"株式会社", U"有限会社", U"合同会社",
                                                      U"（株）",   U"(株)",     U"㈱"};
const std::vector<std::u32string> COMPANY_SUFFIXES = {U"株式会社", U"有限会社", U"合同会社"};

namespace {

// Checks the bounds before comparing, so callers may pass a negative offset or one past the end
// and simply get false; `compare` itself throws when its start lies beyond the text.
bool reads_at(const std::u32string& text, long long at, const std::u32string& what) {
    const auto n = static_cast<long long>(text.size());
    const auto len = static_cast<long long>(what.size());
    return at >= 0 && at + len <= n &&
           text.compare(static_cast<size_t>(at), static_cast<size_t>(len), what) == 0;
}

}  // namespace

// Fits a selection to the text it should cover, from the most to the least exact reading: the
// given range, the given start, a window around the start, then the whole text. When none matches,
// s and e come back as they were given, so the caller must not take them as checked against the
// text.
AnchoredRange anchor_manual_range(const std::u32string& text, long long s, long long e,
                                  const std::u32string& sel, const std::string& entity_upper) {
    const auto n = static_cast<long long>(text.size());
    const auto len = static_cast<long long>(sel.size());
    bool anchored = false;
    if (s >= 0 && s <= n && e >= 0 && e <= n) {
        if (e >= s && text.compare(static_cast<size_t>(s), static_cast<size_t>(e - s), sel) == 0) {
            anchored = true;
        } else if (reads_at(text, s, sel)) {
            // The start is right but the end is not, as when the selection was trimmed. "山田 "
            // selected at [10, 13) arrives as "山田" and becomes [10, 12).
            e = s + len;
            anchored = true;
        }
    }
    // An empty selection is left out, since `find` would report it at once at the first position
    // searched.
    if (!anchored && !sel.empty()) {
        // The pane's offsets may have drifted from the text (typing in the
        // pane, a stale selection): the nearest reading around them wins.
        const long long lo = std::clamp(s - 200, 0LL, n);
        const long long hi = std::clamp(s + 200 + len, 0LL, n);
        // The search runs forward from lo, so the first occurrence in the window is taken, and it
        // must end by hi. With s = 500 and a two character selection the window is 300 to 702, so
        // a hit at 700 still counts and one at 701 does not.
        const size_t at = text.find(sel, static_cast<size_t>(lo));
        if (at != std::u32string::npos && static_cast<long long>(at) + len <= hi) {
            s = static_cast<long long>(at);
            e = s + len;
            anchored = true;
        }
    }
    // The last resort is the first occurrence anywhere in the text. `anchored` is not set here
    // because nothing below reads it.
    if (!anchored && !sel.empty()) {
        const size_t at = text.find(sel);
        if (at != std::u32string::npos) {
            s = static_cast<long long>(at);
            e = s + len;
        }
    }

    // For a company the legal form beside the name becomes part of the finding. With "株式会社山田" and
    // "山田" selected at [4, 6), the prefix of four characters moves s to 0 and the selection
    // becomes "株式会社山田". At most one prefix and one suffix are added, and the range and the
    // selected text grow together.
    std::u32string sel0(strip(sel));
    if (entity_upper == "COMPANY") {
        for (const auto& prefix : COMPANY_PREFIXES) {
            const auto plen = static_cast<long long>(prefix.size());
            if (s <= n && reads_at(text, s - plen, prefix)) {
                s -= plen;
                sel0 = std::u32string(strip(prefix + sel0));
                break;
            }
        }
        for (const auto& suffix : COMPANY_SUFFIXES) {
            if (reads_at(text, e, suffix)) {
                e += static_cast<long long>(suffix.size());
                sel0 = std::u32string(strip(sel0 + suffix));
                break;
            }
        }
    }
    return {s, e, sel0};
}

// Builds a finding that looks like the engine's own but carries the reason "forced:manual_add", by
// which `manual_label_for` recognises it later. The id is left for the caller to set, since
// `sort_and_renumber` assigns the final one.
Detection make_manual_detection(const std::u32string& text, long long s, long long e,
                                const std::u32string& sel0, const std::string& entity_upper) {
    Detection d;
    // The span id comes from the range alone, for example "manual_10_12", so two additions over
    // the same range share it whatever their types.
    d.span_id = "manual_" + std::to_string(s) + "_" + std::to_string(e);
    d.mark_id = d.span_id;
    d.entity_type = entity_upper;
    d.start = s;
    d.end = e;
    if (text.empty()) {
        d.original = to_utf8(sel0);
    } else {
        // The text is read again from the document rather than taken from the selection. Only this
        // reading is clamped; `start` and `end` keep the values passed in.
        const auto n = static_cast<long long>(text.size());
        const long long a = std::clamp(s, 0LL, n);
        const long long b = std::clamp(e, a, n);
        d.original = to_utf8(
            std::u32string_view(text).substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
    }
    d.score = 1.0;
    d.reason = "forced:manual_add";
    d.source = "forced";
    d.enabled = true;
    d.is_review = false;
    return d;
}

// Chooses the label for a finding added by hand. With [PERSON_01] and [PERSON_03] in the list, a
// name equal to one of them after normalizing gets that label again, and a new name gets
// [PERSON_04]. With no labels of the type yet the result is [PERSON_01].
std::optional<std::string> manual_label_for(const std::vector<Detection>& detections,
                                            const std::string& entity_upper,
                                            const std::u32string& original) {
    const std::string prefix = "[" + entity_upper + "_";
    const std::u32string term = normalize_term(original);
    int highest = 0;
    for (const Detection& d : detections) {
        // The engine's labels and those given to earlier additions by hand:
        // two different names added by hand never share a label.
        const bool labelled = d.reason == "mask:stable_id" || d.reason == "forced:manual_add";
        // Findings of other types, without a label, or labelled for another reason have no say in
        // the numbering.
        if (d.entity_type != entity_upper || !d.engine_replacement || !labelled) continue;
        const std::string& label = *d.engine_replacement;
        // The size test demands at least one character between prefix and bracket: "[PERSON_]" has
        // 9 characters against a prefix of 8 and fails, "[PERSON_7]" has 10 and passes. It runs
        // before the digits are checked and before `stoi`, which would throw on an empty number.
        const bool numbered =
            label.size() > prefix.size() + 1 && label.rfind(prefix, 0) == 0 &&
            label.back() == ']' &&
            std::all_of(label.begin() + static_cast<long>(prefix.size()), label.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; });
        // A label of this type in another form means the type is not numbered in this list, so no
        // number is made up and the finding is left without a label.
        if (!numbered) return std::nullopt;
        if (normalize_term(from_utf8(d.original)) == term) return label;
        highest = std::max(
            highest, std::stoi(label.substr(prefix.size(), label.size() - prefix.size() - 1)));
    }
    // Pads to two digits and grows beyond them when needed: 7 gives "07" and 123 gives "123".
    char number[16];
    std::snprintf(number, sizeof number, "%02d", highest + 1);
    return prefix + number + "]";
}

// Puts the findings in reading order, the longer one first when two start together, and numbers
// them from 1. It returns the new id of the finding that had the id `followed`, or nothing if no
// finding had it. With ids 1 at [5, 9) and 2 at [20, 24) and a new one at [12, 14), following 2
// returns 3.
std::optional<int> sort_and_renumber(std::vector<Detection>& detections,
                                     std::optional<int> followed) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) {
                         if (a.start != b.start) return a.start < b.start;
                         return a.end > b.end;
                     });
    std::optional<int> now;
    for (size_t i = 0; i < detections.size(); ++i) {
        const int id = static_cast<int>(i + 1);
        // Must come before the new id is written, as it compares the old one. The test of `now`
        // keeps the first match if an id occurs twice.
        if (followed && detections[i].id == *followed && !now) now = id;
        detections[i].id = id;
    }
    return now;
}

// Writes out every type in ENTITY_FILTER_TYPES, so the audit record is complete by itself; a type
// with no entry in the map counts as switched on.
json filter_state_record(const std::map<std::string, bool>& entity_filters) {
    json out = json::object();
    for (auto type : ENTITY_FILTER_TYPES) {
        auto it = entity_filters.find(std::string(type));
        out[std::string(type)] = it == entity_filters.end() ? true : it->second;
    }
    return out;
}

// Changes the letters a to z only. The bytes of a multi-byte UTF-8 character lie outside that
// range and pass through unchanged.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// ---------------------------------------------------------------------------
// The window's side

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Goes through QString, so letters beyond ASCII are raised too.
std::string upper_type(const std::string& s) { return q(s).toUpper().toStdString(); }

json decision_record(const std::string& action, const Detection& d) {
    return json{{"action", action},
                {"entity_type", d.entity_type},
                {"original", d.original},
                {"start", d.start},
                {"end", d.end}};
}

// Delivers the chosen mouse events of one widget to a handler, in front of
// the widget's own handling, which runs only when the handler declines.
class MouseEventTap : public QObject {
  public:
    // The QObject parent owns the tap and deletes it, so the handler must stay callable for as
    // long as the parent lives.
    MouseEventTap(QObject* parent, std::function<bool(QMouseEvent*)> handler)
        : QObject(parent), handler_(std::move(handler)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        // The widget's own context menu never shows; ours comes from the
        // mouse events below.
        if (type == QEvent::ContextMenu) return true;
        // The right button is passed on both when pressed and when released, Ctrl with the left
        // button only when pressed. Other mouse events go straight to the widget.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            const bool right = me->button() == Qt::RightButton;
            const bool ctrl_left = type == QEvent::MouseButtonPress &&
                                   me->button() == Qt::LeftButton &&
                                   (me->modifiers() & Qt::ControlModifier);
            if ((right || ctrl_left) && handler_) {
                try {
                    // A true result ends the event here. An exception counts as handled too, since
                    // Qt does not support exceptions that leave an event handler.
                    if (handler_(me)) return true;
                } catch (...) {
                    return true;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<bool(QMouseEvent*)> handler_;
};

// Looks at the widget's class alone, so a read-only editor counts as a text input as well. A null
// widget, as when nothing has the focus, does not.
bool is_text_input(const QWidget* w) {
    if (!w) return false;
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

QFont menu_font(const QWidget* w) {
    QFont f = w->font();
    f.setPointSize(10);
    return f;
}

}  // namespace

// A failed audit write is logged and reported as false instead of thrown, so the decision being
// recorded is still carried out.
bool MaskingApp::_audit(const json& record) {
    try {
        append_audit_log(audit_path, record);
        return true;
    } catch (const std::exception& e) {
        log(std::string("audit log append failed: ") + e.what());
    } catch (...) {
        log("audit log append failed");
    }
    return false;
}

// Applies the policy file to the live engine only while holding the engine gate. If the gate is
// taken, a flag is left for `apply_pending_policy_reload`. A policy that cannot be loaded throws
// on to the caller, after the gate is given back.
void MaskingApp::_reload_policy_when_idle() {
    if (!engine) return;
    if (!engine_gate->try_acquire(EngineGate::Holder::PolicyReload)) {
        // A worker is running on the engine; replacing its policy now would
        // change the rules under its feet. The next run takes it first.
        pending_policy_reload = true;
        log("policy reload deferred until the running job ends");
        return;
    }
    try {
        apply_policy(*engine, load_policy(policy_path));
        // This length is a copy taken from the engine's policy and must be renewed with it, or it
        // would still reflect the replaced rules.
        black_min_len = black_min_len_of(engine->policy);
        pending_policy_reload = false;
    } catch (...) {
        // Both ways out must release the gate, or it would stay held by the reload and block the
        // next holder.
        engine_gate->release();
        throw;
    }
    engine_gate->release();
}

// Takes no gate itself, so it has to be called at a point where no job is using the engine. When
// loading fails the flag stays set, and the next call tries again with whatever the file then
// holds.
void MaskingApp::apply_pending_policy_reload() {
    if (!pending_policy_reload || !engine) return;
    try {
        apply_policy(*engine, load_policy(policy_path));
        black_min_len = black_min_len_of(engine->policy);
        pending_policy_reload = false;
        log("policy reloaded");
    } catch (const std::exception& e) {
        log(std::string("policy reload failed: ") + e.what());
    }
}

// Asks before a decision that reaches beyond this document, and returns the finding to act on or
// null. The caller must go on with the returned pointer and not with `d`, which may be gone once
// the box has closed.
Detection* MaskingApp::_confirm_always(Detection& d, const std::string& action) {
    // Everything needed later is copied out of `d` before the box opens.
    const int id = d.id;
    const auto version = detections_version;
    const QString term = q(_short(d.original, 40));
    const bool keep = action == ALWAYS_KEEP;
    const bool ok = _message_box(
        BoxKind::OkCancel, keep ? "常に残すの確認" : "常に社名としてマスクの確認",
        keep ? "「" + term +
                   "」を許可リストに登録します。\n"
                   "今後すべての文書で、この語句はマスクされずに残ります。\n"
                   "登録した語句は「ツール」→「学習済みの語句」で確認・削除できます。\n\n"
                   "登録しますか？"
             : "「" + term +
                   "」を会社名辞書に登録します。\n"
                   "次回の起動から、すべての文書でこの語句は法人名としてマスクされます。\n"
                   "登録した語句は「ツール」→「学習済みの語句」で確認・削除できます。\n\n"
                   "登録しますか？");
    if (!ok) {
        log(action + " canceled");
        return nullptr;
    }
    // The id alone would not do: renumbering can give the same id to another finding. The
    // unchanged version shows that it still means the one asked about.
    Detection* target = version == detections_version ? find_detection(id) : nullptr;
    if (!target) log(action + " skipped: the list changed while asking");
    return target;
}

// Shows the two lists of learned terms and lets the reviewer delete from them. The button handlers
// hold references to locals of this method, which is sound because `exec` returns only when the
// dialog has closed.
void MaskingApp::_show_learned_terms() {
    const fs::path dictionary = fs::path(base_dir) / "resources" / "dict" / "custom_companies.txt";
    QDialog dialog(this);
    dialog.setWindowTitle("学習済みの語句");
    dialog.resize(520, 440);
    auto* box = new QVBoxLayout(&dialog);
    auto* note = new QLabel(
        "「常に残す」「常に社名としてマスク」で登録した語句です。削除すると次の解析から元に戻ります"
        "（会社名辞書は次回の起動から）。",
        &dialog);
    note->setWordWrap(true);
    box->addWidget(note);
    struct Section {
        const char* title;
        bool allowlist;
        QListWidget* list = nullptr;
    };
    Section sections[] = {
        {"許可リスト（常に残す：マスクしない語句）", true},
        {"会社名辞書（常に社名としてマスク：法人名としてマスクする語句）", false}};
    // Each list is emptied before its file is read, so a file that cannot be read leaves an empty
    // list and a line in the log rather than outdated terms.
    auto reload = [&] {
        for (auto& sec : sections) {
            sec.list->clear();
            std::vector<std::string> terms;
            try {
                terms = sec.allowlist ? read_allowlist_terms(policy_path)
                                      : read_dictionary_terms(dictionary);
            } catch (const std::exception& e) {
                log(std::string("learned terms: ") + e.what());
            }
            for (const auto& t : terms) sec.list->addItem(q(t));
        }
    };
    for (auto& sec : sections) {
        box->addWidget(new QLabel(QString::fromUtf8(sec.title), &dialog));
        sec.list = new QListWidget(&dialog);
        box->addWidget(sec.list, 1);
        auto* remove = new QPushButton("選択した語句を削除", &dialog);
        box->addWidget(remove, 0, Qt::AlignRight);
        // Points into the local array, which does not move or grow while the dialog is open; the
        // lambda needs it to know which of the two lists its button belongs to.
        Section* self = &sec;
        connect(remove, &QPushButton::clicked, &dialog, [this, self, &dictionary, &reload] {
            guard([&] {
                QListWidgetItem* item = self->list->currentItem();
                if (!item) return;
                // Copied as text because `reload` clears the list, which deletes the item.
                const std::string term = item->text().toStdString();
                // The contract roles are kept readable from the first start;
                // without them every 甲 and 乙 of a contract would be masked.
                static const std::set<std::string> BUILT_IN = {"甲", "乙", "丙", "丁"};
                // The stronger warning applies to the allowlist only; the same character in the
                // company dictionary gets the ordinary question.
                const bool built_in = self->allowlist && BUILT_IN.count(term) > 0;
                const QString ask =
                    built_in
                        ? "「" + q(term) +
                              "」は契約の当事者を指す語として最初から登録されている語句です。\n"
                              "削除すると、以後すべての文書でこの語がマスクされます。\n\n削除します"
                              "か？"
                        : "「" + q(_short(term, 40)) + "」を削除しますか？";
                if (!_message_box(BoxKind::OkCancel, "学習済みの語句の削除", ask)) return;
                const bool removed =
                    self->allowlist ? remove_allowlist_term(policy_path, term, audit_path)
                                    : remove_dictionary_term(dictionary, term, audit_path);
                // Removing an allowed term changes the policy, so the engine is given the new one
                // at once or after the running job. The dictionary has no such step here, in line
                // with the note above the lists.
                if (removed) {
                    log("learned term removed: '" + _short(term, 20) + "'");
                    if (self->allowlist) _reload_policy_when_idle();
                }
                // Runs even when nothing was removed, so the lists show again what the files hold.
                reload();
            });
        });
    }
    auto* close = new QPushButton("閉じる", &dialog);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    box->addWidget(close, 0, Qt::AlignRight);
    // The first filling has to wait until the loop above has created both list widgets, since
    // `reload` uses them without a check.
    reload();
    dialog.exec();
}

// Carries out one decision on one finding. The two lasting actions ask first and also write to a
// file; the other two change this document only. An unknown action returns without marking,
// drawing or recording anything.
void MaskingApp::_on_detection_action(Detection& d_in, const std::string& action, bool keep_scroll) {
    // From here on `d_in` is not used directly, because the confirmation may leave it pointing at
    // nothing.
    Detection* chosen = &d_in;
    if (action == ALWAYS_KEEP || action == ALWAYS_MASK_AS_COMPANY) {
        chosen = _confirm_always(d_in, action);
        if (!chosen) return;
    }
    Detection& d = *chosen;
    if (action == "KEEP_ONCE") {
        d.enabled = false;
        d.reviewed = true;
        log("KEEP_ONCE: " + _short(d.original, 20));
        _audit(decision_record("KEEP_ONCE", d));
    } else if (action == "MASK_ONCE") {
        d.enabled = true;
        d.reviewed = true;
        // The "forced" source also matters to `_quick_add_with_range`, which switches such a
        // finding back on instead of adding a second one over the same range and type.
        d.source = "forced";
        log("MASK_ONCE: " + _short(d.original, 20));
        _audit(decision_record("MASK_ONCE", d));
    } else if (action == ALWAYS_KEEP || action == ALWAYS_MASK_AS_COMPANY) {
        const bool keep = action == ALWAYS_KEEP;
        d.reviewed = true;
        if (keep) {
            d.enabled = false;
        } else {
            d.enabled = true;
            d.entity_type = "COMPANY";
            // A label given under the former type, such as [PERSON_02], would not fit a COMPANY
            // finding. Without one the finding is also skipped when `manual_label_for` counts
            // labels.
            d.engine_replacement.reset();
            d.source = "forced";
        }
        // The error box below runs the event loop; nothing of `d` is read
        // after it.
        const std::string original = d.original;
        // `spans` describes the finding and `user_actions` names the operation; the shared span id
        // ties the two together.
        const json spans = json::array({json{{"span_id", d.span_id},
                                             {"original", d.original},
                                             {"entity_type", d.entity_type},
                                             {"start", d.start},
                                             {"end", d.end}}});
        const json user_actions{
            {"doc_id", _doc_id("doc")},
            {"actions", json::array({json{{"span_id", d.span_id}, {"op", action}}})}};
        const fs::path companies =
            fs::path(base_dir) / "resources" / "dict" / "custom_companies.txt";
        // An empty string means success, which is why an exception without a message is given a
        // text below. The box is shown after the try block, when the outcome is settled.
        std::string error;
        try {
            apply_user_actions(policy_path, spans, user_actions, companies, audit_path);
            if (keep) {
                log("ALWAYS_KEEP: '" + _short(original, 20) + "' → YAML allowlist updated");
                // May throw when the policy cannot be loaded. The allowlist has been written by
                // then, yet the reviewer still gets the error box.
                _reload_policy_when_idle();
            } else {
                log("ALWAYS_MASK_AS_COMPANY: '" + _short(original, 20) + "' → dict updated");
            }
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "unknown failure";
        } catch (...) {
            error = "unknown failure";
        }
        if (!error.empty()) {
            // After a failure control goes on to the redraw below: the finding keeps the decision
            // in this document even though the lasting entry was not completed.
            log(action + " error: " + error);
            _message_box(BoxKind::Error, "エラー", q(action + " 失敗: " + error));
        }
    } else {
        return;
    }
    _mark_unsaved();
    _render_texts(keep_scroll);
    _refresh_list(true);
}

// Sets or clears the reviewer's own replacement text. Cancelling changes nothing, while confirming
// an empty or blank text removes the override. Either answer switches the finding on and counts it
// as reviewed.
void MaskingApp::_edit_detection(Detection& d) {
    const int id = d.id;
    const auto version = detections_version;
    const std::optional<QString> answer = _ask_text(
        "置換文字の編集", "置換したい文字（空欄で解除）", q(d.mask_override.value_or("")));
    if (!answer) return;
    // The dialog ran the event loop: a run may have replaced the list.
    Detection* target = version == detections_version ? find_detection(id) : nullptr;
    if (!target) {
        log("edit skipped: the list changed while the dialog was open");
        return;
    }
    const QString value = answer->trimmed();
    if (value.isEmpty())
        target->mask_override.reset();
    else
        target->mask_override = value.toStdString();
    target->enabled = true;
    target->reviewed = true;
    _mark_unsaved();
    _render_texts(false);
    _refresh_list(true);
}

// Called after a card's switch has already changed `enabled`; this method draws the consequences.
// Without a finding it only marks the document and redraws the text.
void MaskingApp::_toggle_changed(Detection* d) {
    if (d) {
        d->reviewed = true;
        if (d->reason == "keep:first_party" || d->reason == FIRST_PARTY_MENTION_REASON) {
            // Returns straight after, since the call does its own marking and redrawing, and `d`
            // may be invalid once findings have been added.
            _switch_every_mention(d->original, d->entity_type, d->enabled);
            return;
        }
    }
    _mark_unsaved();
    _render_texts(false);
    if (d) _refresh_list(true);
}

// The strings are taken by value on purpose: the caller passes fields of a finding, and adding to
// `detections` can move the findings while the strings are still needed.
void MaskingApp::_switch_every_mention(std::string original, std::string type, bool on) {
    const std::u32string term = from_utf8(original);
    // An empty term would be found at every position and the search below would never advance,
    // because it moves on by the length of the term.
    if (term.empty()) return;
    // Every mention the engine reported, and, when switching on, one made by
    // hand for each mention it did not: a name left readable in one place
    // names the party everywhere else.
    for (auto& x : detections)
        if (x.original == original &&
            (x.reason == "keep:first_party" || x.reason == FIRST_PARTY_MENTION_REASON)) {
            x.enabled = on;
            x.reviewed = true;
        }
    long long added = 0;
    if (on) {
        for (size_t at = original_text.find(term); at != std::u32string::npos;
             at = original_text.find(term, at + term.size())) {
            const auto s = static_cast<long long>(at);
            const auto e = s + static_cast<long long>(term.size());
            // Only an enabled finding that contains the whole mention covers it: [10, 20) covers
            // [12, 15), but [13, 20) does not. The additions of this loop are included in the
            // test.
            const bool covered = std::any_of(
                detections.begin(), detections.end(),
                [&](const Detection& x) { return x.enabled && x.start <= s && e <= x.end; });
            if (covered) continue;
            Detection m = make_manual_detection(original_text, s, e, term, type);
            m.reason = std::string(FIRST_PARTY_MENTION_REASON);
            m.reviewed = true;
            // Numbering starts at 1, so 0 cannot be mistaken for the selected finding when the
            // selection is followed.
            m.id = 0;
            detections.push_back(std::move(m));
            ++added;
        }
    }
    // Switching existing findings leaves ids and addresses alone. Only additions call for new
    // numbers, a selection carried over to them, and a raised version that makes waiting dialogs
    // drop what they remember.
    if (added) {
        const std::optional<int> now = sort_and_renumber(detections, selected_det_id);
        if (selected_det_id) selected_det_id = now;
        ++detections_version;
    }
    log(std::string("first party ") + (on ? "masked" : "kept") + ": '" + _short(original, 20) +
        "' (" + std::to_string(added) + " mentions added)");
    _audit(json{{"action", on ? "first_party_mask" : "first_party_keep"},
                {"doc_id", _doc_id()},
                {"original", original},
                {"mentions_added", added}});
    _mark_unsaved();
    _render_texts(false);
    _refresh_list(true);
    if (added) list_view->set_selected(selected_det_id);  // the cards are bound anew by now
}

// Returns an empty string when there is no selection or when it lies outside the pane's content.
// The cursor counts UTF-16 units, so a character outside the basic plane counts twice there and
// once in the content; the position map bridges the two.
QString MaskingApp::_get_selected_original() const {
    const QTextCursor c = orig_pane->textCursor();
    if (!c.hasSelection()) return QString();
    // Read from the pane's own code points: the widget's selected text turns
    // line feeds into paragraph separators.
    const long long a = orig_pane->positions().to_code_point(c.selectionStart());
    const long long b = orig_pane->positions().to_code_point(c.selectionEnd());
    const std::u32string& content = orig_pane->content();
    if (b <= a || a >= static_cast<long long>(content.size())) return QString();
    return to_qstring(content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
}

// Adds the selected text under a type the reviewer picks from the full list. Without a document or
// a selection it explains what is missing and stops.
void MaskingApp::_manual_add() {
    if (original_text.empty()) {
        _message_box(BoxKind::Info, "お知らせ", "先に文書を開いてください（原文がまだ読み込まれていません）");
        return;
    }
    const QString selection = _get_selected_original();
    if (selection.isEmpty()) {
        _message_box(BoxKind::Info, "お知らせ", "原文から範囲選択してください");
        return;
    }
    // The known types by their Japanese names; the type code in brackets
    // keeps the choice readable next to the report and the CSV.
    static const std::pair<const char*, const char*> KNOWN[] = {
        {"氏名", "PERSON"},           {"法人名", "COMPANY"},       {"住所", "ADDRESS"},
        {"ID/番号", "ID"},            {"メール", "EMAIL"},         {"電話", "PHONE"},
        {"FAX", "FAX"},               {"URL", "URL"},              {"日付", "DATE"},
        {"金額", "MONEY"},            {"口座", "BANK_ACCOUNT"},    {"契約番号", "CONTRACT_ID"},
        {"法人番号", "CORPORATE_NUMBER"}, {"登録番号", "INVOICE_NUMBER"},
        {"署名欄", "SIGN_BLOCK"},     {"個人番号", "MY_NUMBER"},   {"免許証", "DRIVER_LICENSE"},
        {"旅券", "PASSPORT"},         {"年金番号", "PENSION_NUMBER"}, {"在留カード", "RESIDENCE_CARD"},
        {"保険証", "HEALTH_INSURANCE"}, {"カード番号", "CREDIT_CARD"}, {"生年月日", "BIRTH_DATE"},
        {"キーワード", "KEYWORD"},   {"任意", "CUSTOM"}};
    QStringList items;
    for (const auto& [name, code] : KNOWN) items << QString::fromUtf8(name) + " (" + code + ")";
    // The last entry, the free type CUSTOM, is offered as the initial choice, here and as the
    // preset row of the list below.
    const QString initial = items.last();
    std::optional<QString> answer;
    // A dialog function set in the options takes the place of the built-in list. It can return any
    // text, so the answer is checked against the table below.
    if (options.input_dialog) {
        answer = options.input_dialog("手動追加", "種別を選んでください", initial);
    } else {
        bool ok = false;
        const QString chosen = QInputDialog::getItem(this, "手動追加", "種別を選んでください", items,
                                                     static_cast<int>(items.size() - 1), false, &ok);
        if (ok) answer = chosen;
    }
    if (!answer) return;
    const QString given = answer->trimmed();
    if (given.isEmpty()) return;
    std::string type;
    // Accepts the full entry "氏名 (PERSON)", the name "氏名" alone, or the code in any letter case
    // such as "person". Anything else is refused, so no unknown type reaches the findings.
    for (const auto& [name, code] : KNOWN)
        if (given == QString::fromUtf8(name) + " (" + code + ")" ||
            given.compare(QString::fromUtf8(code), Qt::CaseInsensitive) == 0 ||
            given == QString::fromUtf8(name))
            type = code;
    if (type.empty()) {
        _message_box(BoxKind::Info, "お知らせ",
                     "種別「" + given + "」は使えません。一覧の種別から選んでください。");
        return;
    }
    _quick_add(selection, type);
}

// Reads the range from the cursor as it stands now, while the text was read earlier by the caller;
// `anchor_manual_range` brings the two together if they differ.
void MaskingApp::_quick_add(const QString& selection, const std::string& entity) {
    const QTextCursor c = orig_pane->textCursor();
    if (!c.hasSelection()) return;
    const long long s = _offset_from_index(c.selectionStart());
    const long long e = _offset_from_index(c.selectionEnd());
    _quick_add_with_range(s, e, selection, entity);
}

// Every addition from the menu or the type dialog ends here. It fits the range to the text, reuses
// an equal forced finding if there is one, and otherwise inserts a new one and renumbers the list.
// An empty range or a selection of blanks is ignored.
void MaskingApp::_quick_add_with_range(long long s, long long e, const QString& sel,
                                       const std::string& entity) {
    if (e <= s) return;
    const std::u32string sel32 = from_utf8(sel.toStdString());
    if (strip(sel32).empty()) return;
    const std::string type = upper_type(entity);
    const AnchoredRange r = anchor_manual_range(original_text, s, e, sel32, type);

    // The comparison uses the anchored range, so selecting "山田" beside its legal form finds the
    // earlier addition that already includes it. That finding is switched on again and no
    // duplicate is made.
    for (auto& d : detections) {
        if (d.source == "forced" && upper_type(d.entity_type) == type && d.start == r.start &&
            d.end == r.end) {
            d.enabled = true;
            _mark_unsaved();
            _render_texts(true);
            _refresh_list(true);
            return;
        }
    }

    Detection added = make_manual_detection(original_text, r.start, r.end, r.selection, type);
    // Numbered beside the engine's labels of the type, not "[TYPE]".
    added.engine_replacement = manual_label_for(detections, type, from_utf8(added.original));
    detections.push_back(std::move(added));
    detections.back().id = 0;  // follows no one
    // The selected finding keeps pointing at the same finding under its new id.
    const std::optional<int> followed = selected_det_id;
    const std::optional<int> now = sort_and_renumber(detections, followed);
    // With nothing selected before, the selection stays empty; the new finding is not selected.
    if (followed) selected_det_id = now;
    ++detections_version;
    _mark_unsaved();
    _render_texts(true);
    _refresh_list(true);
    // Only now: until the list is rebuilt its cards point into the findings
    // as they were before the push_back moved them.
    list_view->set_selected(selected_det_id);

    const std::string sel0 = to_utf8(r.selection);
    log("manual add: " + entity + " '" + _short(sel0, 20) + "' [" + std::to_string(r.start) + ":" +
        std::to_string(r.end) + "]");
    _audit(json{{"action", "manual_add"},
                {"entity_type", entity},
                {"original", sel0},
                {"start", r.start},
                {"end", r.end}});
}

void MaskingApp::_bind_context_menu(QWidget* textbox, std::function<bool(QMouseEvent*)> handler) {
    if (!textbox) return;
    // The text box owns the tap, so nobody has to remove it. Each call installs another one, so
    // one call per widget is enough.
    textbox->installEventFilter(new MouseEventTap(textbox, std::move(handler)));
}

// Selects the token under the mouse in the pane and returns it with its offsets. Setting the real
// cursor matters beyond the display: `_manual_add` reads the selection from it.
TokenRangeResult MaskingApp::_select_token_at(QMouseEvent* event) {
    if (original_text.empty() || !event) return {};
    const long long pos = orig_pane->index_at(event->position().toPoint());
    // A position reported as negative is treated as the start of the text.
    const TokenRange t = token_range_at(original_text, pos < 0 ? 0 : pos);
    if (t.token.empty()) return {};
    const CodePointMap& map = orig_pane->positions();
    QTextCursor c(orig_pane->document());
    // The first call places the anchor and the second drags the selection to the end; the offsets
    // must be turned into UTF-16 positions for both.
    c.setPosition(map.to_utf16(t.start));
    c.setPosition(map.to_utf16(t.end), QTextCursor::KeepAnchor);
    orig_pane->setTextCursor(c);
    return {t.start, t.end, to_qstring(t.token)};
}

// Offers the common types for the current selection, or for the token under the mouse when nothing
// is selected. It returns true in every case, so the pane does not handle the click as well.
bool MaskingApp::_show_context_menu(QMouseEvent* event) {
    try {
        long long s = 0, e = 0;
        QString text;
        const QTextCursor c = orig_pane->textCursor();
        if (c.hasSelection()) {
            text = _get_selected_original();
            s = _offset_from_index(c.selectionStart());
            e = _offset_from_index(c.selectionEnd());
        } else {
            const TokenRangeResult t = _select_token_at(event);
            s = t.start;
            e = t.end;
            text = t.token;
        }
        // Trimming shortens the text but not s and e; the range is fitted to the text later, when
        // the finding is added.
        text = text.trimmed();
        if (text.isEmpty() || e <= s) return true;
        // Remembered now because the menu is not waited for: by the time an entry is chosen, the
        // selection in the pane may be another one.
        _ctx_range = std::make_tuple(s, e, text.toStdString());

        static const std::pair<const char*, const char*> TYPES[] = {
            {"氏名", "PERSON"}, {"法人名", "COMPANY"}, {"住所", "ADDRESS"},
            {"ID/番号", "ID"},  {"メール", "EMAIL"},   {"電話", "PHONE"},
            {"日付", "DATE"},   {"金額", "MONEY"},     {"任意", "CUSTOM"}};
        // The menu object is reused, so the entries of the last opening have to go first.
        ctx_menu->clear();
        ctx_menu->setFont(menu_font(this));
        for (const auto& [label, type] : TYPES) {
            const std::string entity = type;
            ctx_menu->addAction(QString::fromUtf8(label), this,
                                [this, entity] { guard([&] { _quick_add_range(entity); }); });
        }
        ctx_menu->addSeparator();
        // This entry works from the selection in the pane, not from the remembered range.
        ctx_menu->addAction("詳細設定…", this, [this] { guard([this] { _manual_add(); }); });
        const QPoint at = event ? event->globalPosition().toPoint() : QCursor::pos();
        ctx_menu->popup(at);
    } catch (...) {
        // A menu that cannot be shown is no reason to disturb the pane.
    }
    return true;
}

// Prefers the range remembered when the menu was opened and falls back to the live selection if
// there is none.
void MaskingApp::_quick_add_range(const std::string& entity) {
    if (_ctx_range) {
        const auto& [s, e, text] = *_ctx_range;
        _quick_add_with_range(s, e, q(text), entity);
        return;
    }
    const QTextCursor c = orig_pane->textCursor();
    if (!c.hasSelection()) return;
    _quick_add_with_range(_offset_from_index(c.selectionStart()),
                          _offset_from_index(c.selectionEnd()), _get_selected_original(), entity);
}

namespace {

// Counts just the findings whose state would change: with five shown and three already masked, a
// bulk mask lists two. An empty result means that nothing would switch.
std::string bulk_change_lines(const std::vector<Detection*>& targets, bool mask) {
    // By type in the order of the tick boxes, so the reviewer sees at once
    // which kinds of finding the action reaches.
    std::map<std::string, long long> by_box;
    for (const Detection* d : targets)
        if (d->enabled != mask) ++by_box[std::string(filter_type_of(d->entity_type))];
    std::string out;
    for (auto type : ENTITY_FILTER_TYPES) {
        auto it = by_box.find(std::string(type));
        if (it == by_box.end()) continue;
        out += "  " + std::string(ENTITY_DISPLAY_NAMES(type)) + ": " + std::to_string(it->second) +
               "件\n";
    }
    return out;
}

}  // namespace

// Applies one decision to all findings that pass the current filters, after asking. Returns true
// only if it was carried out, and false for an empty list, a refusal or a list that changed
// meanwhile.
bool MaskingApp::bulk_apply(bool mask) {
    std::vector<Detection*> targets = _filtered_detections();
    if (targets.empty()) {
        _message_box(BoxKind::Info, "お知らせ", "表示中の候補がありません");
        return false;
    }
    // The total includes findings that already have the wanted state, since they become reviewed
    // too; the lines per type may therefore add up to less.
    const std::string n = std::to_string(targets.size());
    const auto version = detections_version;
    std::string changes = bulk_change_lines(targets, mask);
    if (changes.empty()) changes = "  （切り替わる候補はありません。確認済みになります）\n";
    const bool ok =
        mask ? _message_box(BoxKind::OkCancel, "一括採用の確認",
                            q("表示中の " + n + " 件をマスク対象として採用します。\n" +
                              "新たにマスクする候補:\n" + changes + "\nよろしいですか？"))
             : _message_box(
                   BoxKind::OkCancel, "一括除外の確認",
                   q("表示中の " + n + " 件を今回マスク対象から外します。\n" +
                     "マスクを外して読める状態になる候補:\n" + changes + "\nよろしいですか？"));
    if (!ok) return false;
    // `targets` holds pointers into the list, so this test must come before the first of them is
    // used again.
    if (version != detections_version) {
        log("bulk action skipped: the list changed while asking");
        return false;
    }
    // A bulk decision is the reviewer's answer for these cards: they are no
    // longer waiting to be checked.
    for (Detection* d : targets) {
        d->enabled = mask;
        d->reviewed = true;
    }
    _mark_unsaved();
    log(mask ? "bulk MASK: " + n + " candidates enabled"
             : "bulk KEEP: " + n + " candidates disabled");
    try {
        // The search text and filters are recorded because they decided which findings were
        // displayed. A failed write is passed over, as the decision has already been made.
        append_audit_log(audit_path,
                         json{{"action", mask ? "bulk_mask_displayed" : "bulk_keep_displayed"},
                              {"doc_id", _doc_id()},
                              {"count", targets.size()},
                              {"search_query", search_query},
                              {"filter_state", filter_state_record(entity_filters)},
                              {"show_review_only", show_review_only}});
    } catch (...) {
    }
    _render_texts(false);
    _refresh_list(true);
    return true;
}

void MaskingApp::_bulk_mask_displayed() { bulk_apply(true); }
void MaskingApp::_bulk_keep_displayed() { bulk_apply(false); }

// The entries keep the id rather than a pointer, since the findings may change while the menu is
// open. Each action looks the id up again and does nothing if it is gone.
void MaskingApp::_show_unmask_menu(int det_id, const std::string&, const QPoint& global_pos) {
    if (!find_detection(det_id)) return;
    if (unmask_menu) unmask_menu->deleteLater();
    auto* menu = new QMenu(this);
    menu->setObjectName("unmaskMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->setFont(menu_font(this));
    menu->addAction("マスキングを外す", this,
                    [this, det_id] { guard([&] { _unmask_span_once(det_id); }); });
    menu->addAction("候補カードへ", this,
                    [this, det_id] { guard([&] { _jump_to_card(det_id); }); });
    menu->addSeparator();
    menu->addAction("閉じる");
    unmask_menu = menu;
    menu->popup(global_pos);
}

void MaskingApp::_unmask_span_once(int det_id) {
    Detection* d = find_detection(det_id);
    if (!d) return;
    try {
        // Taken before the first decision, because each decision redraws the panes.
        const auto views = _capture_text_scroll_positions();
        const std::string original = d->original;
        // Built from the finding while it is known to be valid, and written after the decisions,
        // so it follows the KEEP_ONCE records in the audit log.
        const json record{{"action", "span_unmask_once"},
                          {"entity_type", d->entity_type},
                          {"span_start", d->start},
                          {"span_end", d->end}};
        // The reviewer unmasks the range the replacement stood for: findings
        // switched on over the same characters go off with it, or the next
        // of them would take its place and the text would stay masked.
        std::vector<int> overlapping;
        // Ranges are half-open, so touching is not overlapping: [5, 9) meets [8, 12) but not [9,
        // 12). Ids are collected first because acting on a finding redraws the list.
        for (const auto& other : detections)
            if (other.id != det_id && other.enabled && other.start < d->end && d->start < other.end)
                overlapping.push_back(other.id);
        _on_detection_action(*d, "KEEP_ONCE", true);
        for (int id : overlapping)
            if (Detection* other = find_detection(id)) _on_detection_action(*other, "KEEP_ONCE", true);
        try {
            append_audit_log(audit_path, record);
        } catch (...) {
        }
        log("span_unmask_once: " + _short(original, 20) + " (det_id=" + std::to_string(det_id) +
            ")");
        // The re-render above settles its layout only when the loop is idle;
        // put both panes back where the reviewer was after that.
        QTimer::singleShot(
            0, this, [this, views] { guard([&] { _restore_text_scroll_positions(views); }); });
    } catch (const std::exception& e) {
        log(std::string("span_unmask_once error: ") + e.what());
    }
}

void MaskingApp::_jump_to_card(int det_id) {
    // A card the review view hides is brought into the list, so that the
    // keys, which act only on a card shown selected, reach it.
    if (!list_view->is_listed(det_id) && show_review_only) _change_view("全件");
    _select_detection(det_id);
    selected_det_id = det_id;
    list_view->ensure_visible(det_id);
}

// ---------------------------------------------------------------------------
// Keyboard

void MaskingApp::_install_shortcuts() {
    // A shortcut that cannot be created is passed over, and the remaining ones are still bound.
    auto bind = [this](const QKeySequence& keys, std::function<void()> fn) {
        try {
            auto* s = new QShortcut(keys, this);
            s->setContext(Qt::ApplicationShortcut);
            connect(s, &QShortcut::activated, this, [this, fn = std::move(fn)] { guard(fn); });
        } catch (...) {
        }
    };
    bind(QKeySequence(Qt::Key_F5), [this] { _shortcut_rerun(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_S), [this] { _shortcut_save(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] { _shortcut_save(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { _shortcut_focus_search(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), [this] { _shortcut_focus_search(); });
    // A text field takes Ctrl+Z for its own text first (shortcut override).
    bind(QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { _undo(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Y), [this] { _redo(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { _redo(); });
    bind(QKeySequence(Qt::Key_F8), [this] { _jump_to_unreviewed(true); });
    bind(QKeySequence(Qt::SHIFT | Qt::Key_F8), [this] { _jump_to_unreviewed(false); });
    // Delete and Enter keep their ordinary meaning in text inputs, which a
    // shortcut would take from them; they are looked at before delivery
    // instead and passed on untouched when they are not ours.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool MaskingApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == toolbar_ && event->type() == QEvent::Resize) fit_toolbar();
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        const int key = ke->key();
        const bool ours = key == Qt::Key_Delete || key == Qt::Key_Return || key == Qt::Key_Enter;
        // The keypad's Enter and Delete carry a modifier of their own, which is removed so that
        // they count as plain keys.
        const auto mods = ke->modifiers() & ~Qt::KeypadModifier;
        // Qt hands a key press to the native window object before the widget. That object is not a
        // QWidget, so the cast gives null and the press is not acted on twice.
        auto* w = qobject_cast<QWidget*>(watched);
        // Keys with modifiers, keys in other windows, and keys pressed while a dialog or menu is
        // open are left to their normal handling.
        if (ours && mods == Qt::NoModifier && w && w->window() == this &&
            !QApplication::activeModalWidget() && !QApplication::activePopupWidget()) {
            if (is_text_input(w)) return false;
            try {
                // A true result consumes the key. False passes it on to the widget, so that Enter
                // can still press a focused button when there is no decision to make.
                return key == Qt::Key_Delete ? _shortcut_delete() : _shortcut_enter();
            } catch (...) {
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

bool MaskingApp::_is_text_input_focused() const {
    try {
        return is_text_input(QApplication::focusWidget());
    } catch (...) {
        return false;
    }
}

// Runs the analysis again when text is loaded and starts a first run when only a file is chosen.
// Without a file the key does nothing.
void MaskingApp::_shortcut_rerun() {
    try {
        if (current_file && !original_text.empty())
            _rerun();
        else if (current_file)
            _run();
    } catch (const std::exception& e) {
        log(std::string("shortcut F5 error: ") + e.what());
    }
}

void MaskingApp::_shortcut_save() {
    try {
        if (current_file && !original_text.empty()) _save();
    } catch (const std::exception& e) {
        log(std::string("shortcut Ctrl+S error: ") + e.what());
    }
}

void MaskingApp::_shortcut_focus_search() {
    search_entry->setFocus(Qt::ShortcutFocusReason);
    search_entry->selectAll();
}

bool MaskingApp::_shortcut_delete() { return _shortcut_decide("shortcut_delete", "Delete", "KEEP_ONCE"); }

bool MaskingApp::_shortcut_enter() { return _shortcut_decide("shortcut_enter", "Enter", "MASK_ONCE"); }

// Delete and Enter decide the finding whose card the list shows selected,
// and no other: a finding selected earlier and since filtered out of the
// list is not acted on unseen. The key press itself is audited before the
// decision's own record.
bool MaskingApp::_shortcut_decide(const char* audit_action, const char* key, const char* decision) {
    if (_is_text_input_focused()) return false;
    // Taken from the list and not from `selected_det_id`, which can still name a finding whose
    // card is hidden.
    const std::optional<int> listed = list_view->selected_id();
    Detection* d = listed ? find_detection(*listed) : nullptr;
    if (!d) {
        if (selected_det_id || !detections.empty())
            _set_status(QString("%1: 一覧で選択中の候補がありません（カードをクリックして選択）")
                            .arg(QString::fromLatin1(key)));
        // With a finding selected but its card hidden, the key is consumed after the hint. With
        // nothing selected it goes on to the widget.
        return selected_det_id.has_value();
    }
    try {
        try {
            append_audit_log(audit_path, json{{"action", audit_action},
                                              {"doc_id", _doc_id()},
                                              {"selected_det_id", *listed},
                                              {"entity_type", d->entity_type},
                                              {"original", _short(d->original, 30)},
                                              {"start", d->start},
                                              {"end", d->end}});
        } catch (...) {
        }
        // Copied for the messages below, since the action redraws the list and `d` is not relied
        // on afterwards.
        const std::string original = d->original;
        const std::string type = d->entity_type;
        _on_detection_action(*d, decision, true);
        log(std::string("shortcut ") + key + " -> " + decision + ": " + _short(original, 20));
        const bool keep = std::string(decision) == "KEEP_ONCE";
        _set_status(q(std::string(key) + ": 「" + _short(original, 20) + "」(" + _icon_for(type) +
                      ") を" + (keep ? "残す（今回）" : "マスク（今回）") + "にしました"));
    } catch (const std::exception& e) {
        log(std::string("shortcut ") + key + " error: " + e.what());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Undo, redo, the next finding to decide

void MaskingApp::_reset_history() {
    // Saved states hold whole lists of findings, so those of an earlier list must not be restored
    // over the present one.
    undo_stack.clear();
    redo_stack.clear();
    review_baseline = detections;
}

namespace {

// Moves the review list to `to`, keeping the state it leaves on `from`.
void swap_review(MaskingApp& w, std::vector<std::vector<Detection>>& from,
                 std::vector<std::vector<Detection>>& to, const char* action) {
    // Undo and redo are the same move with the stacks exchanged. With states A and B on the undo
    // stack and C in the list, undo puts C on the redo stack, brings B into the list and leaves A;
    // redo then brings C back.
    if (from.empty()) {
        w._set_status(std::string(action) == "undo" ? "元に戻す操作はありません"
                                                    : "やり直す操作はありません");
        return;
    }
    // The current list has to be stored before it is overwritten in the next line.
    to.push_back(std::move(w.detections));
    w.detections = std::move(from.back());
    from.pop_back();
    w.review_baseline = w.detections;
    // Pointers and ids noted before the swap belong to the list just put away, so dialogs still
    // waiting for an answer must discard them.
    ++w.detections_version;
    ++w.decision_serial;
    // Going back is itself a change to the document, so it counts as unsaved from here on.
    if (!w.unsaved_changes) {
        w.unsaved_changes = true;
        w._update_document_title();
    }
    // The restored list may not contain the selected id, for instance when undoing takes back an
    // addition; the selection is then dropped.
    if (w.selected_det_id &&
        !std::any_of(w.detections.begin(), w.detections.end(),
                     [&](const Detection& d) { return d.id == *w.selected_det_id; }))
        w.selected_det_id.reset();
    w._render_texts(true);
    w._refresh_list(true);
    // After the list is bound to the restored findings, not before.
    w.list_view->set_selected(w.selected_det_id);
    w._set_status(std::string(action) == "undo" ? "直前の判断を元に戻しました"
                                                : "元に戻した判断をやり直しました");
    w.log(std::string(action) + ": review decisions");
    w._audit(json{{"action", action}, {"doc_id", w._doc_id()}});
}

}  // namespace

void MaskingApp::_undo() { swap_review(*this, undo_stack, redo_stack, "undo"); }

void MaskingApp::_redo() { swap_review(*this, redo_stack, undo_stack, "redo"); }

// Looks for the next finding awaiting review in the given direction and wraps around at the ends
// of the list. The search goes through the whole list, filtered out or not.
void MaskingApp::_jump_to_unreviewed(bool forward) {
    const auto n = static_cast<long long>(detections.size());
    if (n == 0) return;
    // Stays at -1 when nothing is selected; the search then starts at the first finding going
    // forward and at the last going backward.
    long long at = -1;
    if (selected_det_id)
        for (long long i = 0; i < n; ++i)
            if (detections[static_cast<size_t>(i)].id == *selected_det_id) at = i;
    // Running up to n includes the selected finding itself as the last candidate, so it is found
    // again when it is the only one left.
    for (long long step = 1; step <= n; ++step) {
        long long i = forward ? at + step : (at < 0 ? n : at) - step;
        // In C++ the remainder of a negative number is negative, hence the added n. With five
        // findings, stepping back from 0 gives -1 and then 4, and stepping forward from 4 gives 5
        // and then 0.
        i = ((i % n) + n) % n;
        const Detection& d = detections[static_cast<size_t>(i)];
        if (awaits_review(d)) {
            _jump_to_card(d.id);
            _set_status(q("未確認の候補: 「" + _short(d.original, 20) + "」(" +
                          _icon_for(d.entity_type) + ")"));
            return;
        }
    }
    _set_status("未確認の要確認候補はありません");
}

}  // namespace mireval
