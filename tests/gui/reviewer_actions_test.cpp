// The reviewer's tools: the four decisions and the overrides they leave, 編集,
// manual additions (dialog, context menu, token choice, re-anchoring,
// company affixes), bulk actions, the unmask menu, the keyboard shortcuts,
// and the audit records with their order.
#include "reviewer_actions.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextCursor>

#include "audit_log.h"
#include "detection_list.h"
#include "gui_test_support.h"
#include "learned_terms.h"
#include "policy_loader.h"
#include "text/utf.h"
#include "text_panes.h"
#include "ui_theme.h"

namespace mireval {

using testing::GuiFixture;

namespace {

// The name 山田太郎 stands once in this contract, so a test that needs it twice appends a line of its
// own; the trailing newline makes that a clean append. It is UTF-8 because it goes to disk as a
// file for the window to open, while the tests that set a text directly use UTF-32 literals.
const std::string SMALL =
    "業務委託契約書\n\n甲の担当：山田太郎\n乙の担当：鈴木一郎\n電話：03-1234-5678\n"
    "メール：taro.yamada@kakuu-shoji.example.jp\n第1条（目的）本業務を委託する。\n";

// A window holding `text` with `detections`, rendered, as after an analysis.
void load(MaskingApp& app, const std::u32string& text, std::vector<Detection> detections,
          const std::string& file = "") {
    // Without a file name the window keeps the current_file it has. Tests that read doc_id from
    // the audit records pass a file, because the record names the document after it.
    if (!file.empty()) app.current_file = file;
    // The text and the findings are set before the render calls, which draw from both. No engine
    // runs here, so last_result stays as it was and the offsets given to make_detection are what
    // the panes use.
    app.original_text = text;
    app.detections = std::move(detections);
    app._hide_empty_state_cards();
    app._render_texts(false);
    app._refresh_list(false);
}

// Offsets are code points, because a char32_t string holds one per element, and they are signed to
// compare directly with the start and end of a finding. Text that is absent gives -1 and not npos,
// so a wrong expectation shows up as a readable number in a failed comparison.
long long find(const std::u32string& text, const std::u32string& what, size_t from = 0) {
    const size_t at = text.find(what, from);
    return at == std::u32string::npos ? -1 : static_cast<long long>(at);
}

// Viewport position of the middle of the character at `cp` in a pane.
QPoint point_of(TextPane* pane, long long cp) { return pane->char_rect(cp).center(); }

// A separator has no text of its own, so it is written as "|". That lets one list comparison check
// the labels, their order and the place of the separators.
QStringList texts_of(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("|") : a->text());
    return out;
}

QAction* action_named(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    // The callers trigger the result without a check, so the text they pass has to equal the
    // menu's label exactly, down to the ellipsis in 詳細設定….
    return nullptr;
}

// The pointer goes into the window's own vector, so it is good only until findings are added,
// sorted or replaced. When several findings share the text, the first in list order is returned.
Detection* by_text(MaskingApp& app, const std::string& original) {
    for (auto& d : app.detections)
        if (d.original == original) return &d;
    return nullptr;
}

}  // namespace

// QtTest runs each private slot as one test. The tests of the pure rules call free functions on
// literal texts; the others build their own GuiFixture and MaskingApp, so files, scripted answers
// and audit log start anew and the order of the slots does not matter. The fixture is declared
// before the window, so it outlives the window that uses its folder and answers.
class ReviewerActionsTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // ---- pure rules ----

    void stop_characters_are_the_41_listed() {
        // The set drops repeats, so a character listed twice would lower the count and fail here
        // even if the list still had 41 entries.
        std::set<char32_t> distinct(TOKEN_STOP_CHARS.begin(), TOKEN_STOP_CHARS.end());
        QCOMPARE(distinct.size(), size_t(41));
        for (char32_t c : {U' ', U'\t', U'\r', U'\n', U'\u3000', U'、', U'。', U'「', U'』', U'・',
                           U'｜', U'\\', U'"', U'\'', U'＞', U'【'})
            QVERIFY(is_token_stop_char(c));
        // These have to stay inside a token. If the hyphen, the at sign or the underscore stopped
        // one, a click in 03-1234-5678 or in a mail address would pick up only a piece of it, and
        // a stop at ー would cut katakana words.
        for (char32_t c : {U'株', U'a', U'0', U'-', U'@', U'_', U'ー', U'〒'})
            QVERIFY(!is_token_stop_char(c));
    }

    void token_stops_at_stop_characters_and_80_either_side() {
        const std::u32string t = U"担当：株式会社テスト商事（以下「甲」）";
        const long long inside = find(t, U"テスト");
        // テスト begins at 7, inside the name. The range grows left to the colon at 2 and right to
        // the bracket at 12, which gives 3 to 12 with the end exclusive, so neither stop character
        // is part of the token.
        TokenRange r = token_range_at(t, inside);
        QCOMPARE(r.start, find(t, U"株式会社"));
        QCOMPARE(r.end, find(t, U"（"));
        QVERIFY(r.token == U"株式会社テスト商事");
        // On a stop character: one step back, so the token before it.
        r = token_range_at(t, find(t, U"（"));
        QVERIFY(r.token == U"株式会社テスト商事");
        // Beyond the end: clamped to the last character, a stop character, so
        // one step back onto another one: the token is the word before it.
        r = token_range_at(t, 1000);
        // The text has 19 characters, so 1000 becomes 18, the closing bracket. One step back is
        // 17, the closing quote, and the token that ends there is 甲, from 16 to 17.
        QCOMPARE(r.start, find(t, U"甲」"));
        QCOMPARE(r.end, find(t, U"」"));
        QVERIFY(r.token == U"甲");
        // Only stop characters: nothing.
        r = token_range_at(U"   ", 1);
        QVERIFY(r.token.empty());
        // With no token the range is 0 to 0, not the position that was asked for, so a caller
        // can't take the offsets for a place in the text and has to look at the token first.
        QCOMPARE(r.start, 0LL);
        QCOMPARE(r.end, 0LL);
        QVERIFY(token_range_at(U"", 0).token.empty());
        // A run of 300 letters: at most 80 to the left and 80 to the right.
        const std::u32string long_run(300, U'あ');
        r = token_range_at(long_run, 150);
        // 150 - 80 = 70 and 150 + 80 = 230. The end is exclusive, so the character clicked on
        // counts among the 80 to the right and the token is 160 characters long.
        QCOMPARE(r.start, 70LL);
        QCOMPARE(r.end, 230LL);
    }

    void anchoring_keeps_fixes_or_moves_the_range() {
        const std::u32string t = U"甲社は乙社に委託する。乙社は甲社に報告する。";
        // The range reads the selection: it stands.
        AnchoredRange r = anchor_manual_range(t, 3, 5, U"乙社", "CUSTOM");
        // The text reads 乙社 from 3 to 5, just as selected. The range is kept even though 乙社 stands
        // again at 11, so a correct selection never jumps to another occurrence.
        QCOMPARE(r.start, 3LL);
        QCOMPARE(r.end, 5LL);
        // The text at the start reads the selection but the end is off.
        r = anchor_manual_range(t, 3, 9, U"乙社", "CUSTOM");
        // Characters 3 to 9 read 乙社に委託す, but the text at 3 begins with the selection, so the start
        // is kept and the end becomes 3 + 2 = 5.
        QCOMPARE(r.end, 5LL);
        // Offsets off: the first occurrence within 200 around the start.
        r = anchor_manual_range(t, 13, 15, U"甲社", "CUSTOM");
        // Characters 13 to 15 read は甲, so the offsets are off by one. The window around 13 covers
        // this whole short text and its first 甲社 is at 0. That one wins although the one at 14 is
        // nearer: the rule is the first in the window, not the closest.
        QCOMPARE(r.start, 0LL);
        QCOMPARE(r.end, 2LL);
        // Offsets outside the text: the first occurrence anywhere.
        r = anchor_manual_range(t, 900, 902, U"報告", "CUSTOM");
        // Position 900 is past the 22 characters, so there is no window to search, and the search
        // over the whole text finds 報告 at 17.
        QCOMPARE(r.start, find(t, U"報告"));
        // Not in the text at all: unchanged.
        r = anchor_manual_range(t, 1, 4, U"丙社", "CUSTOM");
        // The range and the selection come back as they were passed, without an error. The result
        // of anchoring alone therefore doesn't tell whether the selection is in the text.
        QCOMPARE(r.start, 1LL);
        QCOMPARE(r.end, 4LL);
        QVERIFY(r.selection == U"丙社");
    }

    void a_selection_twice_in_the_window_lands_on_the_first_occurrence_there() {
        // The filler x and y occur in no search text, so the two names are the only possible
        // matches. The text is 300 + 9 + 50 = 359 characters long, which keeps the stale range 320
        // to 324 inside it.
        std::u32string t(300, U'x');
        t += U"山田商店と山田商店";  // at 300 and 305
        t += std::u32string(50, U'y');
        // Stale offsets pointing at the y run after both occurrences.
        const AnchoredRange r = anchor_manual_range(t, 320, 324, U"山田商店", "CUSTOM");
        // The window starts at 320 - 200 = 120, so both occurrences lie in it. The one at 300 is
        // chosen although 305 is nearer to the stale start, and the end follows from the length of
        // the selection: 300 + 4 = 304.
        QCOMPARE(r.start, 300LL);
        QCOMPARE(r.end, 304LL);
        // Outside the window (more than 200 before the start) the first
        // occurrence anywhere still wins over nothing.
        std::u32string far = U"山田商店" + std::u32string(500, U'z');
        // The window around 450 starts at 250 and holds only z. The name at 0 is outside it and is
        // found by the last search, the one over the whole text.
        const AnchoredRange g = anchor_manual_range(far, 450, 454, U"山田商店", "CUSTOM");
        QCOMPARE(g.start, 0LL);
    }

    void company_takes_in_its_legal_form() {
        const std::u32string t =
            U"委託者：株式会社テスト商事、受託者：テスト物産株式会社と(株)架空";
        // The selection covers 8 to 13 and 株式会社 stands directly before it, so the start moves back
        // by four to 4 and the end stays. The selection returned is the wider text, so that range
        // and text still agree.
        AnchoredRange r = anchor_manual_range(t, find(t, U"テスト商事"), find(t, U"テスト商事") + 5,
                                              U"テスト商事", "COMPANY");
        QCOMPARE(r.start, find(t, U"株式会社テスト商事"));
        QCOMPARE(r.end, find(t, U"、"));
        QVERIFY(r.selection == U"株式会社テスト商事");
        // Here the legal form follows the name, so the start stays at 18 and the end moves from 23
        // to 27, just before と. The form is looked for on both sides of a name.
        r = anchor_manual_range(t, find(t, U"テスト物産"), find(t, U"テスト物産") + 5,
                                U"テスト物産", "COMPANY");
        QVERIFY(r.selection == U"テスト物産株式会社");
        QCOMPARE(r.end, find(t, U"と(株)"));
        // The short form in brackets counts as well. The と before it is not part of the form and
        // stays outside, so the finding doesn't swallow the word that joins the two companies.
        r = anchor_manual_range(t, find(t, U"架空"), find(t, U"架空") + 2, U"架空", "COMPANY");
        QVERIFY(r.selection == U"(株)架空");
        // Other types are never widened.
        r = anchor_manual_range(t, find(t, U"テスト商事"), find(t, U"テスト商事") + 5,
                                U"テスト商事", "CUSTOM");
        QVERIFY(r.selection == U"テスト商事");
    }

    // A finding added by hand is labelled the way the engine labels its own.
    void manual_labels_follow_the_engines_numbering() {
        // Findings of the engine and additions by hand are kept apart because they are built by
        // different functions, and the label has to take both into account. A label of nullopt
        // means that no number can be derived. by_hand comes last with a default, so that the rows
        // that don't need it can leave it out.
        struct Row {
            const char* what;
            std::vector<std::pair<std::string, std::string>> existing;  // original, label
            const char* added;
            std::optional<std::string> label;
            std::vector<std::pair<std::string, std::string>> by_hand = {};  // added earlier by hand
        };
        // The next number is the highest in use plus one, not the number of findings: with 02 and
        // 07 taken the result is 08, and an 08 given by hand leads to 09. A text already labelled
        // gets its label again, even when one spelling has a half-width space and the other a
        // full-width one. A label such as <社名1> can't be continued, so there is none.
        const Row rows[] = {
            {"first of its type", {}, "株式会社甲", std::string("[COMPANY_01]")},
            {"after the highest",
             {{"株式会社乙", "[COMPANY_02]"}, {"株式会社丙", "[COMPANY_07]"}},
             "株式会社丁",
             std::string("[COMPANY_08]")},
            {"same text, same label",
             {{"株式会社 乙", "[COMPANY_03]"}},
             "株式会社　乙",
             std::string("[COMPANY_03]")},
            {"a format of the policy's own",
             {{"株式会社乙", "<社名1>"}},
             "株式会社丁",
             std::nullopt},
            {"after an earlier addition by hand",
             {{"株式会社丙", "[COMPANY_07]"}},
             "株式会社戊",
             std::string("[COMPANY_09]"),
             {{"株式会社丁", "[COMPANY_08]"}}},
            {"the text of an earlier addition by hand",
             {{"株式会社丙", "[COMPANY_07]"}},
             "株式会社丁",
             std::string("[COMPANY_08]"),
             {{"株式会社丁", "[COMPANY_08]"}, {"株式会社戊", "[COMPANY_09]"}}},
            {"only additions by hand so far",
             {},
             "株式会社戊",
             std::string("[COMPANY_02]"),
             {{"株式会社丁", "[COMPANY_01]"}}},
        };
        for (const Row& row : rows) {
            std::vector<Detection> list;
            for (const auto& [original, label] : row.existing) {
                Detection d = testing::make_detection(0, "COMPANY", 0, 1, original);
                d.engine_replacement = label;
                list.push_back(d);
            }
            for (const auto& [original, label] : row.by_hand) {
                Detection d = make_manual_detection(from_utf8(original), 0, 1, from_utf8(original), "COMPANY");
                // make_manual_detection reads the original from the range in the text, and 0 to 1
                // covers only the first character. The full name is put back, because the case of
                // an equal text compares the whole of it.
                d.original = original;
                d.engine_replacement = label;
                list.push_back(d);
            }
            QVERIFY2(manual_label_for(list, "COMPANY", from_utf8(row.added)) == row.label,
                     row.what);
        }
    }

    void manual_findings_sort_by_start_then_longer_first_and_renumber() {
        std::vector<Detection> list = {testing::make_detection(1, "PERSON", 5, 9, "a"),
                                       testing::make_detection(2, "DATE", 20, 25, "b")};
        // The end of 12 lies past the ten characters of the text, and the selection passed is
        // deliberately not what stands there. This shows that the original comes from the text and
        // not from the selection, while the span id keeps the offsets as given.
        Detection added = make_manual_detection(U"0123456789", 5, 12, U"x", "CUSTOM");
        list.push_back(added);
        // The second argument is the id of the selected finding, here the DATE with id 2. Sorting
        // and numbering from 1 can give any finding a new id, so the function returns the new id
        // of the same finding, which the caller has to store in place of the old one.
        const auto now = sort_and_renumber(list, 2);
        // Both findings start at 5. The added one is 7 characters long and the PERSON 4, so the
        // longer goes first; DATE starts at 20 and comes last, which makes its new id 3.
        QCOMPARE(list[0].span_id, std::string("manual_5_12"));
        QCOMPARE(list[0].id, 1);
        QCOMPARE(list[1].entity_type, std::string("PERSON"));
        QCOMPARE(list[2].entity_type, std::string("DATE"));
        QCOMPARE(now, std::optional<int>(3));
        QCOMPARE(list[0].original, std::string("56789"));  // clamped to the text
        QCOMPARE(list[0].mark_id, list[0].span_id);
        QCOMPARE(list[0].reason, std::string("forced:manual_add"));
        QCOMPARE(list[0].score, 1.0);
    }

    // ---- decisions ----

    void keep_once_and_mask_once_change_the_finding_and_the_overrides() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::u32string text = U"担当：山田太郎、電話：03-1234-5678";
        load(app, text,
             {testing::make_detection(1, "PERSON", 3, 7, "山田太郎"),
              testing::make_detection(2, "PHONE", 11, 23, "03-1234-5678")},
             fx.write_file("a.txt", "x"));
        // The action also renders the masked pane anew, so the name can be read there straight
        // away without a further call from the test.
        app._on_detection_action(app.detections[0], "KEEP_ONCE");
        QVERIFY(!app.detections[0].enabled);
        QVERIFY(app.masked_pane->content().find(U"山田太郎") != std::u32string::npos);
        app._on_detection_action(app.detections[1], "MASK_ONCE");
        QVERIFY(app.detections[1].enabled);
        // The finding was enabled before, so the flag alone would not show the decision. MASK_ONCE
        // is told apart by the source, which turns to forced and so becomes an override for the
        // next run.
        QCOMPARE(app.detections[1].source, std::string("forced"));
        // A name that is none of the decisions has no effect: the finding keeps its state, and the
        // count of two audit records further down shows that nothing is recorded for it.
        app._on_detection_action(app.detections[1], "SOMETHING_ELSE");
        QVERIFY(app.detections[1].enabled);

        // The overrides come from the state of the findings alone. The one switched off gives a
        // span to keep, the one with source forced gives a mask to force, and each of the two
        // lands in one list only.
        const CollectedOverrides o = _collect_runtime_overrides(app.detections);
        QCOMPARE(o.keep_spans.size(), size_t(1));
        QCOMPARE(o.keep_spans[0]["start"].get<long long>(), 3LL);
        QCOMPARE(o.forced_masks.size(), size_t(1));
        QCOMPARE(o.forced_masks[0]["reason"].get<std::string>(), std::string("forced:manual_add"));

        const auto recs = testing::audit_records(app.audit_path);
        // One record for each known decision, in the order they were made. The records carry the
        // offsets next to the text, so that two findings with the same text can be told apart.
        QCOMPARE(recs.size(), size_t(2));
        QCOMPARE(recs[0]["action"].get<std::string>(), std::string("KEEP_ONCE"));
        QCOMPARE(recs[0]["original"].get<std::string>(), std::string("山田太郎"));
        QCOMPARE(recs[0]["start"].get<long long>(), 3LL);
        QCOMPARE(recs[0]["end"].get<long long>(), 7LL);
        QCOMPARE(recs[0]["entity_type"].get<std::string>(), std::string("PERSON"));
        QCOMPARE(recs[1]["action"].get<std::string>(), std::string("MASK_ONCE"));
        const QString log = testing::flushed_log(app);
        QVERIFY(log.contains(testing::in_panel("] KEEP_ONCE: 山田太郎")));
        QVERIFY(log.contains(testing::in_panel("] MASK_ONCE: 03-1234-5678")));
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void card_buttons_reach_the_decisions() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.resize(1440, 920);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // The last argument flags the finding for review. The list starts out showing flagged
        // findings only, so without the flag there would be no card to click.
        load(app, U"担当：山田太郎です",
             {testing::make_detection(1, "PERSON", 3, 7, "山田太郎", true)},
             fx.write_file("a.txt", "x"));
        // The cards are built through the event loop and not yet there when load returns, so the
        // test waits for the card instead of reading the map at once.
        QTRY_VERIFY(app.det_items().count(1));
        app.det_items().at(1)->action_buttons[0]->click();  // 残す(今回)
        QVERIFY(!app.detections[0].enabled);
        // The decision refreshes the list, so the card is waited for and looked up again by id. A
        // card pointer kept from before the click may belong to a card that is gone.
        QTRY_VERIFY(app.det_items().count(1));
        QVERIFY(!app.det_items().at(1)->switch_button->isChecked());
        app.det_items().at(1)->action_buttons[1]->click();  // 消す(今回)
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(testing::audit_actions(app.audit_path),
                 (std::vector<std::string>{"KEEP_ONCE", "MASK_ONCE"}));
    }

    void always_keep_teaches_the_allow_list_once_and_the_next_analysis_keeps_the_term() {
        GuiFixture fx;
        fx.bootstrap_catalogue_only();
        // The user's own notes in the policy file.
        const std::string policy_file = fx.base + "/resources/masking_policy.yaml";
        // Notes at the head and at the tail show whether an update edits the file or writes it out
        // anew: a YAML library that loads and dumps the policy would drop both comments.
        const std::string written = "# 社内の設定（編集: 法務部）\n" + testing::read_text(policy_file) + "# 末尾のメモ\n";
        fx.write_file("install/resources/masking_policy.yaml", written);
        MaskingApp app(fx.options());
        const std::string doc = fx.write_file("a.txt", SMALL + "再掲：山田太郎\n");
        app._open_path(doc);
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        // The name is searched together with the words before it, so that the check is about this
        // one place and the repeated name on the last line can't disturb it.
        QVERIFY(app.last_result->masked_text.find(U"甲の担当：山田太郎") == std::u32string::npos);
        // A second finding with the same text, added by hand.
        const long long again = find(app.original_text, U"再掲：山田太郎") + 3;
        // The search finds the start of 再掲：, which is three characters long, so adding 3 gives the
        // start of the name, and the name is four characters long.
        app._quick_add_with_range(again, again + 4, "山田太郎", "PERSON");

        // The ids are collected first and the finding is looked up by id for each decision, so no
        // pointer is carried over from one decision to the next.
        std::vector<int> ids;
        for (auto& d : app.detections)
            if (d.original == "山田太郎") ids.push_back(d.id);
        QCOMPARE(ids.size(), size_t(2));
        // Taken after the addition by hand, which writes a record of its own. From here on only
        // the decisions add to the log.
        const size_t before = testing::audit_records(app.audit_path).size();
        for (int id : ids) {
            Detection* d = nullptr;
            for (auto& x : app.detections)
                if (x.id == id) d = &x;
            app._on_detection_action(*d, "ALWAYS_KEEP");
            QVERIFY(!d->enabled);
        }
        // The file is read again from disk, because the engine's copy would not show what was
        // written. Two decisions on the same text must leave a single term.
        const Policy policy = load_policy(app.policy_path);
        int times = 0;
        for (const auto& term : policy["global"]["allowlist"]["terms"])
            times += term == "山田太郎" ? 1 : 0;
        QCOMPARE(times, 1);
        // The file is the user's with one item line more: the notes stay.
        const std::string now = testing::read_text(app.policy_path);
        QVERIFY(now.rfind("# 社内の設定（編集: 法務部）\n", 0) == 0);
        const std::string tail = "# 末尾のメモ\n";
        QVERIFY(now.size() > written.size() && now.compare(now.size() - tail.size(), tail.size(), tail) == 0);
        const size_t item = now.find("- 山田太郎\n");
        QVERIFY(item != std::string::npos);
        const size_t line = now.rfind('\n', item) + 1;
        // The text before the new line and the text after it are joined and compared with the
        // original, byte for byte. The cut starts at the beginning of the line, so the indentation
        // goes with the item, whatever its depth.
        QCOMPARE(now.substr(0, line) + now.substr(item + std::string("- 山田太郎\n").size()), written);
        // One policy-update record per decision, naming the document.
        const auto recs = testing::audit_records(app.audit_path);
        // The second decision is recorded although the term was already in the list: the log holds
        // what the reviewer decided, not only what changed in the file.
        QCOMPARE(recs.size(), before + ids.size());
        const json& first = recs[before];
        QCOMPARE(first["doc_id"].get<std::string>(), std::string("a.txt"));
        QCOMPARE(first["actions"].size(), size_t(1));
        QCOMPARE(first["actions"][0]["op"].get<std::string>(), std::string("ALWAYS_KEEP"));
        QCOMPARE(recs.back()["doc_id"].get<std::string>(), std::string("a.txt"));
        // A policy update has a list under "actions" and no single "action". Code that reads the
        // log by "action" alone, as for KEEP_ONCE, passes over these records.
        QVERIFY(!recs.back().contains("action"));
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel(
            "] ALWAYS_KEEP: '山田太郎' → YAML allowlist updated")));
        // The engine took the new policy at once.
        QVERIFY(app.engine->policy["global"]["allowlist"]["terms"].dump().find("山田太郎") !=
                std::string::npos);

        // The next analysis of a fresh copy leaves the name unmasked.
        app._open_path(fx.write_file("b.txt", SMALL));
        WAIT_FOR_ENGINE(app);
        // write_file returns the path, so calling it again with the same content yields the path
        // to compare with. The window still holds the result for a.txt from before, so the file
        // name is part of the condition.
        QTRY_VERIFY(app.last_result && app.current_file == fx.write_file("b.txt", SMALL));
        QVERIFY(app.last_result->masked_text.find(U"甲の担当：山田太郎") != std::u32string::npos);
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void always_keep_while_a_run_holds_the_engine_reloads_before_the_next_run() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, U"担当：山田太郎です", {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")},
             fx.write_file("a.txt", "担当：山田太郎です\n"));
        // The test takes the gate itself and thereby plays a save in progress. While it is held
        // the policy of the engine must not be exchanged, so the decision can only update the file
        // and set the flag.
        QVERIFY(app.engine_gate->try_acquire(EngineGate::Holder::Save));  // a run in progress
        app._on_detection_action(app.detections[0], "ALWAYS_KEEP");
        QVERIFY(app.pending_policy_reload);
        QVERIFY(app.engine->policy["global"]["allowlist"]["terms"].dump().find("山田太郎") ==
                std::string::npos);
        // The gate has to be free before _run, which needs it for the analysis and for the reload
        // that comes first.
        app.engine_gate->release();
        app._run();
        // Checked before the wait for the engine: the reload happens inside the call to _run,
        // ahead of the analysis, so that run already works with the new term.
        QVERIFY(!app.pending_policy_reload);
        QVERIFY(app.engine->policy["global"]["allowlist"]["terms"].dump().find("山田太郎") !=
                std::string::npos);
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(app.last_result.has_value());
        QVERIFY(app.last_result->masked_text.find(U"山田太郎") != std::u32string::npos);
    }

    void always_mask_as_company_adds_the_company_to_the_dictionary_once() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::u32string text = U"発注者：架空工房、請負者：架空工房";
        load(app, text,
             {testing::make_detection(1, "PERSON", 4, 8, "架空工房"),
              testing::make_detection(2, "CUSTOM", 13, 17, "架空工房")},
             fx.write_file("a.txt", "x"));
        // The first finding starts switched off, to show that the decision also enables it.
        // Changing only its type would leave the text readable.
        app.detections[0].enabled = false;
        app._on_detection_action(app.detections[0], "ALWAYS_MASK_AS_COMPANY");
        app._on_detection_action(app.detections[1], "ALWAYS_MASK_AS_COMPANY");
        for (const auto& d : app.detections) {
            QVERIFY(d.enabled);
            QCOMPARE(d.entity_type, std::string("COMPANY"));
            QCOMPARE(d.source, std::string("forced"));
        }
        const std::string dict = testing::read_text(
            (std::filesystem::path(fx.base) / "resources/dict/custom_companies.txt").string());
        // Both findings have the same text, and the second decision must not add the name again,
        // so the file holds it once.
        QCOMPARE(testing::count_of(dict, "架空工房"), 1);
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel(
            "] ALWAYS_MASK_AS_COMPANY: '架空工房' → dict updated")));
        // The masked pane shows the company label for both.
        QCOMPARE(app.masked_pane->content(),
                 std::u32string(U"発注者：[COMPANY]、請負者：[COMPANY]"));
        // The engine keeps its policy: dictionaries are read when it is built.
        QVERIFY(!app.pending_policy_reload);
    }


    // "常に残す" and "常にCO.マスク" ask first; what they taught can be read
    // back and removed again.
    void always_decisions_are_confirmed_and_learned_terms_removable() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, U"担当：山田太郎です。架空商事と契約",
             {testing::make_detection(1, "PERSON", 3, 7, "山田太郎"),
              testing::make_detection(2, "CUSTOM", 9, 13, "架空商事")},
             fx.write_file("a.txt", "x"));
        // The terms are read from the policy file on each call, so the comparisons below are about
        // what is on disk and not about a copy in the window.
        const auto terms_now = [&] { return read_allowlist_terms(app.policy_path); };
        const std::vector<std::string> before = terms_now();

        // The answer is set by the title of the box before the action that opens it. With a
        // refusal the box has been shown once, but neither the finding nor the list of terms may
        // change.
        fx.answer("常に残すの確認", false);
        app._on_detection_action(app.detections[0], "ALWAYS_KEEP");
        QCOMPARE(fx.count_boxes("常に残すの確認"), 1);
        QVERIFY(fx.boxes.back().text.startsWith("「山田太郎」を許可リストに登録します。"));
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(terms_now(), before);

        fx.answer("常に残すの確認", true);
        app._on_detection_action(app.detections[0], "ALWAYS_KEEP");
        QVERIFY(!app.detections[0].enabled);
        auto after = terms_now();
        QVERIFY(std::find(after.begin(), after.end(), "山田太郎") != after.end());
        // Removing the term gives exactly the list from before the decision. A second removal
        // finds nothing and returns false, so the caller can tell a removal from a term that was
        // not there.
        QVERIFY(remove_allowlist_term(app.policy_path, "山田太郎", app.audit_path));
        QCOMPARE(terms_now(), before);
        QVERIFY(!remove_allowlist_term(app.policy_path, "山田太郎", app.audit_path));

        const auto dict = std::filesystem::path(app.base_dir) / "resources" / "dict" /
                          "custom_companies.txt";
        fx.answer("常に社名としてマスクの確認", true);
        app._on_detection_action(app.detections[1], "ALWAYS_MASK_AS_COMPANY");
        QCOMPARE(fx.count_boxes("常に社名としてマスクの確認"), 1);
        auto companies = read_dictionary_terms(dict);
        QVERIFY(std::find(companies.begin(), companies.end(), "架空商事") != companies.end());
        // The dictionary is read back from the file before and after the removal, because the file
        // and not the window decides what later engines learn.
        QVERIFY(remove_dictionary_term(dict, "架空商事", app.audit_path));
        companies = read_dictionary_terms(dict);
        QVERIFY(std::find(companies.begin(), companies.end(), "架空商事") == companies.end());
        // Two records for three calls: one for the allow list and one for the dictionary. The
        // repeated removal that returned false left no trace in the log.
        const auto actions = testing::audit_actions(app.audit_path);
        QCOMPARE(static_cast<int>(std::count(actions.begin(), actions.end(), "learned_term_removed")),
                 2);
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void a_failed_policy_update_shows_its_error_and_keeps_the_decision() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, U"担当：山田太郎です", {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")},
             fx.write_file("a.txt", "x"));
        // The policy file becomes a folder: it can be neither read nor replaced.
        std::filesystem::remove(app.policy_path);
        // The folder inside matters as well: std::filesystem::remove deletes an empty folder, so
        // with something in it the path can't be cleared that way either.
        std::filesystem::create_directories(std::filesystem::path(app.policy_path) / "blocked");
        app._on_detection_action(app.detections[0], "ALWAYS_KEEP");
        // The name stays unmasked in this document although it could not be taught for the next
        // ones. The error box is about the policy file only, and the reviewer's decision is not
        // rolled back.
        QVERIFY(!app.detections[0].enabled);
        QCOMPARE(fx.count_boxes("エラー"), 1);
        QVERIFY(fx.boxes.back().text.startsWith("ALWAYS_KEEP 失敗: "));
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] ALWAYS_KEEP error: ")));
    }

    void edit_sets_and_clears_the_custom_replacement() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, U"担当：山田太郎です", {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")});
        app.detections[0].enabled = false;
        // The spaces around the answer are trimmed off, so the replacement is 甲社. The finding was
        // switched off just before, and setting a replacement switches it on again.
        fx.input_answers = {QString("  甲社  ")};
        app._edit_detection(app.detections[0]);
        QCOMPARE(fx.inputs.back().title, QString("置換文字の編集"));
        // The fixture notes the prompt and the value the dialog starts with, joined by "|".
        // Nothing follows it here because the finding has no replacement yet.
        QCOMPARE(fx.inputs.back().text, QString("置換したい文字（空欄で解除）|"));
        QCOMPARE(app.detections[0].mask_override, std::optional<std::string>("甲社"));
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(app.masked_pane->content(), std::u32string(U"担当：甲社です"));
        // Cancel changes nothing; the dialog is pre-filled with the replacement.
        app._edit_detection(app.detections[0]);
        QCOMPARE(fx.inputs.back().text, QString("置換したい文字（空欄で解除）|甲社"));
        QCOMPARE(app.detections[0].mask_override, std::optional<std::string>("甲社"));
        // An answer of spaces only is empty after trimming, and empty clears the replacement. This
        // differs from a cancelled dialog, which leaves it as it is.
        fx.input_answers = {QString("   ")};
        app._edit_detection(app.detections[0]);
        QVERIFY(!app.detections[0].mask_override);
        QCOMPARE(app.masked_pane->content(), std::u32string(U"担当：[PERSON]です"));
        // 編集 writes no audit record.
        QVERIFY(testing::audit_records(app.audit_path).empty());
    }

    void the_switch_rerenders_the_preview() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        load(app, U"担当：山田太郎です",
             {testing::make_detection(1, "PERSON", 3, 7, "山田太郎", true)});
        QTRY_VERIFY(app.det_items().count(1));
        app.det_items().at(1)->switch_button->click();
        QVERIFY(!app.detections[0].enabled);
        QCOMPARE(app.masked_pane->content(), std::u32string(U"担当：山田太郎です"));
        // The switch changes the state of the finding and the preview only. It is not one of the
        // recorded decisions, unlike the KEEP_ONCE button on the same card.
        QVERIFY(testing::audit_records(app.audit_path).empty());
    }

    // ---- manual additions ----

    void manual_add_needs_text_and_a_selection_then_asks_the_type() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The document is checked before the selection, so a window with no text gives the message
        // about opening a file and not the one about selecting a range.
        app._manual_add();
        QCOMPARE(fx.boxes.back().text, QString("先に文書を開いてください（原文がまだ読み込まれていません）"));
        const std::u32string text = U"第1条（目的）本業務を委託する。";
        load(app, text, {}, fx.write_file("a.txt", "x"));
        app._manual_add();
        QCOMPARE(fx.boxes.back().text, QString("原文から範囲選択してください"));

        QTextCursor c(app.orig_pane->document());
        // Code point offsets serve as cursor positions here only because all characters of this
        // text lie in the BMP. In general they have to go through the pane's position map.
        c.setPosition(find(text, U"本業務"));
        c.setPosition(find(text, U"を委託"), QTextCursor::KeepAnchor);
        app.orig_pane->setTextCursor(c);
        // An answer of nullopt stands for Cancel, which adds no finding. The dialog has been
        // opened all the same, so its title and its preset type can be checked.
        fx.input_answers = {std::nullopt};  // cancel
        app._manual_add();
        QVERIFY(app.detections.empty());
        QCOMPARE(fx.inputs.back().title, QString("手動追加"));
        QVERIFY(fx.inputs.back().text.endsWith("|任意 (CUSTOM)"));
        // The type is trimmed and turned to upper case, so " keyword " becomes KEYWORD. A type
        // typed in freely is accepted, not only those offered.
        fx.input_answers = {QString(" keyword ")};
        app._manual_add();
        QCOMPARE(app.detections.size(), size_t(1));
        const Detection& d = app.detections[0];
        QCOMPARE(d.entity_type, std::string("KEYWORD"));
        QCOMPARE(d.start, find(text, U"本業務"));
        QCOMPARE(d.end, find(text, U"を委託"));
        QCOMPARE(d.original, std::string("本業務"));
        QCOMPARE(d.span_id, "manual_" + std::to_string(d.start) + "_" + std::to_string(d.end));
        QCOMPARE(d.source, std::string("forced"));
        QVERIFY(!d.is_review);
        // Numbered like the engine's labels: the first KEYWORD.
        QVERIFY(app.masked_pane->content().find(U"[KEYWORD_01]を委託") != std::u32string::npos);
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] manual add: KEYWORD '本業務' [7:10]")));
        const auto recs = testing::audit_records(app.audit_path);
        QCOMPARE(recs.size(), size_t(1));
        QCOMPARE(recs[0]["action"].get<std::string>(), std::string("manual_add"));
        QCOMPARE(recs[0]["original"].get<std::string>(), std::string("本業務"));
    }

    void characters_outside_the_bmp_do_not_shift_a_selection() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // 𠮷 is one code point but two UTF-16 units, and Qt counts in units. With two of them in
        // front, 山田 is code point 8 and cursor position 10, so mixing the two counts would move
        // the selection by two characters.
        const std::u32string text = U"𠮷野家𠮷の担当：山田太郎";
        load(app, text, {}, fx.write_file("a.txt", "x"));
        // The pane's own map converts the offsets. The selection is then read back through the
        // window, which has to convert the other way for the finding to start at code point 8.
        const CodePointMap& map = app.orig_pane->positions();
        QTextCursor c(app.orig_pane->document());
        c.setPosition(map.to_utf16(find(text, U"山田")));
        c.setPosition(map.to_utf16(find(text, U"山田") + 4), QTextCursor::KeepAnchor);
        app.orig_pane->setTextCursor(c);
        QCOMPARE(app._get_selected_original(), QString("山田太郎"));
        app._quick_add(app._get_selected_original(), "PERSON");
        QCOMPARE(app.detections.size(), size_t(1));
        QCOMPARE(app.detections[0].start, find(text, U"山田"));
        QCOMPARE(app.detections[0].original, std::string("山田太郎"));
    }

    void right_click_in_a_company_name_offers_nine_types_and_adds_the_token() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const std::u32string text = U"委託者：株式会社テスト商事（以下「甲」）\n";
        load(app, text, {}, fx.write_file("a.txt", "x"));
        const QPoint at = point_of(app.orig_pane, find(text, U"テスト"));
        // Only the press is sent, and the menu has to be open straight after it. Waiting for a
        // release would be a different behaviour.
        QTest::mousePress(app.orig_pane->viewport(), Qt::RightButton, Qt::NoModifier, at);
        QVERIFY(app.ctx_menu->isVisible());
        QCOMPARE(texts_of(app.ctx_menu),
                 (QStringList{"氏名", "法人名", "住所", "ID/番号", "メール", "電話", "日付", "金額",
                              "任意", "|", "詳細設定…"}));
        // The token is selected in the pane and remembered.
        QCOMPARE(app._get_selected_original(), QString("株式会社テスト商事"));
        QVERIFY(app._ctx_range.has_value());
        // The range remembered is that of the token and not of the click: the click was on テスト,
        // the range starts four characters earlier at the legal form.
        QCOMPARE(std::get<0>(*app._ctx_range), find(text, U"株式会社"));
        action_named(app.ctx_menu, "法人名")->trigger();
        // Triggering an action from code doesn't close its menu as a click would, so the test
        // hides it itself.
        app.ctx_menu->hide();
        QCOMPARE(app.detections.size(), size_t(1));
        QCOMPARE(app.detections[0].entity_type, std::string("COMPANY"));
        QCOMPARE(app.detections[0].original, std::string("株式会社テスト商事"));
        QCOMPARE(app.detections[0].start, find(text, U"株式会社"));
        QCOMPARE(app.detections[0].end, find(text, U"（"));
        QCOMPARE(app.masked_pane->content(),
                 std::u32string(U"委託者：[COMPANY_01]（以下「甲」）\n"));
    }

    void control_click_opens_the_menu_and_a_stop_character_alone_does_not() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const std::u32string text = U"甲 乙\n\n\n丙丁";
        load(app, text, {}, fx.write_file("a.txt", "x"));
        // The click falls on the second character of 丙丁. The line break before it is a stop
        // character, so the token starts at 丙, and it ends with the text.
        QTest::mouseClick(app.orig_pane->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          point_of(app.orig_pane, find(text, U"丁")));
        QVERIFY(app.ctx_menu->isVisible());
        QCOMPARE(std::get<2>(*app._ctx_range), std::string("丙丁"));
        app.ctx_menu->hide();
        // "詳細設定…" goes to the dialog with the token selected.
        fx.input_answers = {QString("custom")};
        // The action works although the menu is hidden by now: the token stays selected in the
        // pane, and the dialog's path takes it from there.
        action_named(app.ctx_menu, "詳細設定…")->trigger();
        QCOMPARE(app.detections.size(), size_t(1));
        QCOMPARE(app.detections[0].original, std::string("丙丁"));
        QCOMPARE(app.detections[0].entity_type, std::string("CUSTOM"));
    }

    void company_selection_after_its_legal_form_is_widened_and_recorded_so() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::u32string text = U"委託者：株式会社テスト商事は、";
        load(app, text, {}, fx.write_file("a.txt", "x"));
        const long long s = find(text, U"テスト商事");
        // The type is given in lower case, and it still counts as COMPANY for taking in the legal
        // form. The range passed covers only テスト商事.
        app._quick_add_with_range(s, s + 5, "テスト商事", "company");
        QCOMPARE(app.detections.size(), size_t(1));
        QCOMPARE(app.detections[0].start, s - 4);
        QCOMPARE(app.detections[0].entity_type, std::string("COMPANY"));
        QCOMPARE(app.detections[0].original, std::string("株式会社テスト商事"));
        const auto recs = testing::audit_records(app.audit_path);
        QCOMPARE(recs.back()["original"].get<std::string>(), std::string("株式会社テスト商事"));
        // The record keeps the type as it was passed in, while the finding has it in upper case.
        // The text and the start are those of the widened range.
        QCOMPARE(recs.back()["entity_type"].get<std::string>(), std::string("company"));
        QCOMPARE(recs.back()["start"].get<long long>(), s - 4);
    }

    void adding_the_same_range_again_switches_it_on_instead_of_duplicating() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::u32string text = U"甲の担当：山田太郎";
        load(app, text, {}, fx.write_file("a.txt", "x"));
        app._quick_add_with_range(5, 9, "山田太郎", "PERSON");
        app._on_detection_action(app.detections[0], "KEEP_ONCE");
        const size_t records = testing::audit_records(app.audit_path).size();
        // The type is compared without regard to case, so person over 5 to 9 is the PERSON finding
        // that KEEP_ONCE switched off. It is switched on again, and since nothing was added, no
        // record is written.
        app._quick_add_with_range(5, 9, "山田太郎", "person");
        QCOMPARE(app.detections.size(), size_t(1));
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(testing::audit_records(app.audit_path).size(), records);
        // Another type over the same range is another finding.
        app._quick_add_with_range(5, 9, "山田太郎", "CUSTOM");
        QCOMPARE(app.detections.size(), size_t(2));
    }

    void the_selected_finding_follows_its_finding_when_ids_are_renumbered() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::u32string text = U"第1条 山田太郎 と 鈴木一郎";
        load(app, text,
             {testing::make_detection(1, "PERSON", 6, 10, "山田太郎"),
              testing::make_detection(2, "PERSON", 13, 17, "鈴木一郎")},
             fx.write_file("a.txt", "x"));
        // The two findings are not flagged for review, so the view of all findings is needed for
        // them to have cards that the keys can act on.
        app._change_view("全件");
        app._on_masked_span_click(2, QPoint(0, 0));
        QCOMPARE(app.selected_det_id, std::optional<int>(2));
        if (app.unmask_menu) app.unmask_menu->hide();
        // The new finding starts at 0 and is sorted to the front, so the two others move from 1
        // and 2 to 2 and 3. The selection has to move along from 2 to 3.
        app._quick_add_with_range(0, 3, "第1条", "CUSTOM");  // becomes id 1
        QCOMPARE(app.selected_det_id, std::optional<int>(3));
        QCOMPARE(app.detections[2].original, std::string("鈴木一郎"));
        // Delete now acts on 鈴木一郎, not on whatever took its old id.
        QVERIFY(app._shortcut_delete());
        QVERIFY(!app.detections[2].enabled);
        QVERIFY(app.detections[1].enabled);
    }

    // ---- bulk ----

    void bulk_keep_acts_on_the_cards_on_display_only_and_records_the_view() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::u32string text = U"甲：山田太郎 乙：鈴木一郎 甲社 乙社 甲乙丙";
        std::vector<Detection> list = {
            testing::make_detection(1, "PERSON", 2, 6, "山田太郎", true),
            testing::make_detection(2, "PERSON", 9, 13, "鈴木一郎", true),
            testing::make_detection(3, "COMPANY", 14, 16, "甲社", true),
            testing::make_detection(4, "COMPANY", 17, 19, "乙社", false),
            testing::make_detection(5, "CUSTOM", 20, 23, "甲乙丙", false)};
        load(app, text, list, fx.write_file("a.txt", "x"));
        app.search_entry->setText("甲");
        // No finding here is an EMAIL, so this changes nothing in the selection. It is set so that
        // the record below has a filter that differs from the default.
        app.entity_filters["EMAIL"] = false;
        // The refused run comes first: all findings stay enabled and no record is written. The
        // text of the box counts by type what would become readable, so the reviewer can judge
        // before agreeing.
        fx.answer("一括除外の確認", false);
        app._bulk_keep_displayed();
        for (const auto& d : app.detections) QVERIFY(d.enabled);
        QCOMPARE(fx.boxes.back().text,
                 QString("表示中の 1 件を今回マスク対象から外します。\n"
                         "マスクを外して読める状態になる候補:\n  会社: 1件\n\nよろしいですか？"));
        QVERIFY(testing::audit_records(app.audit_path).empty());

        fx.answer("一括除外の確認", true);
        app._bulk_keep_displayed();
        // Only the flagged finding whose text has 甲: 甲社. 山田太郎 is flagged
        // but matches nothing; 甲乙丙 matches but is not flagged.
        QVERIFY(app.detections[0].enabled);
        QVERIFY(app.detections[1].enabled);
        QVERIFY(!app.detections[2].enabled);
        QVERIFY(app.detections[4].enabled);
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] bulk KEEP: 1 candidates disabled")));
        const auto recs = testing::audit_records(app.audit_path);
        QCOMPARE(recs.size(), size_t(1));
        const json& r = recs[0];
        QCOMPARE(r["action"].get<std::string>(), std::string("bulk_keep_displayed"));
        QCOMPARE(r["doc_id"].get<std::string>(), std::string("a.txt"));
        QCOMPARE(r["count"].get<int>(), 1);
        QCOMPARE(r["search_query"].get<std::string>(), std::string("甲"));
        QCOMPARE(r["show_review_only"].get<bool>(), true);
        // The record holds the state of every filter and not just those switched off. Together
        // with the query and the view it shows which cards were on display when the decision was
        // made.
        QCOMPARE(r["filter_state"].size(), ENTITY_FILTER_TYPES.size());
        QCOMPARE(r["filter_state"].begin().key(), std::string("PERSON"));
        QCOMPARE(r["filter_state"]["EMAIL"].get<bool>(), false);
        QCOMPARE(r["filter_state"]["SIGN_BLOCK"].get<bool>(), true);

        // Bulk mask over "全件" without a search switches everything on.
        app.search_entry->setText("");
        app._change_view("全件");
        // Five findings are on display but only 甲社 was switched off before, so the box counts five
        // to adopt and one that is newly masked. The two numbers differ on purpose.
        app._bulk_mask_displayed();
        QCOMPARE(fx.boxes.back().title, QString("一括採用の確認"));
        QCOMPARE(fx.boxes.back().text,
                 QString("表示中の 5 件をマスク対象として採用します。\n"
                         "新たにマスクする候補:\n  会社: 1件\n\nよろしいですか？"));
        for (const auto& d : app.detections) QVERIFY(d.enabled);
        QCOMPARE(testing::audit_actions(app.audit_path).back(), std::string("bulk_mask_displayed"));

        // Nothing on display: a note, no question.
        app.search_entry->setText("存在しない語");
        app._bulk_mask_displayed();
        QCOMPARE(fx.boxes.back().text, QString("表示中の候補がありません"));
    }

    // ---- unmask menu ----

    void the_unmask_menu_switches_off_and_records_keep_once_then_span_unmask_once() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const std::u32string text = U"担当：山田太郎です";
        load(app, text, {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")},
             fx.write_file("a.txt", "x"));
        // Position 4 is counted in the masked text, which reads 担当：[PERSON]です. The label starts at
        // 3, so the click lands inside it and stands for finding 1.
        const QPoint at = point_of(app.masked_pane, 4);
        QTest::mouseClick(app.masked_pane->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QVERIFY(app.unmask_menu);
        QCOMPARE(texts_of(app.unmask_menu),
                 (QStringList{"マスキングを外す", "候補カードへ", "|", "閉じる"}));
        QCOMPARE(app.selected_det_id, std::optional<int>(1));
        action_named(app.unmask_menu, "マスキングを外す")->trigger();
        QVERIFY(!app.detections[0].enabled);
        // One click leaves two records. Unmasking goes through the ordinary KEEP_ONCE decision
        // first and then adds its own record with the span, so a count of KEEP_ONCE includes
        // these.
        QCOMPARE(testing::audit_actions(app.audit_path),
                 (std::vector<std::string>{"KEEP_ONCE", "span_unmask_once"}));
        const json last = testing::audit_records(app.audit_path).back();
        QCOMPARE(last["span_start"].get<long long>(), 3LL);
        QCOMPARE(last["span_end"].get<long long>(), 7LL);
        QCOMPARE(last["entity_type"].get<std::string>(), std::string("PERSON"));
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] span_unmask_once: 山田太郎 (det_id=1)")));
        // Unknown ids: nothing.
        app._unmask_span_once(42);
        QCOMPARE(testing::audit_records(app.audit_path).size(), size_t(2));
    }

    // ---- keyboard ----

    void delete_in_the_search_field_edits_the_field_and_no_finding() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        // Key events and focusWidget depend on the active window, so the tests of the keyboard
        // activate it and wait for that; being exposed is not enough.
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        load(app, U"担当：山田太郎です", {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")},
             fx.write_file("a.txt", "x"));
        app.selected_det_id = 1;
        app.search_entry->setText("abc");
        app.search_entry->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.search_entry));
        QVERIFY(app._is_text_input_focused());
        // With the cursor at the front, Delete has a character to remove. At the end of the field
        // it would change nothing, and the test could not tell whether the field got the key.
        app.search_entry->setCursorPosition(0);
        QTest::keyClick(app.search_entry, Qt::Key_Delete);
        QCOMPARE(app.search_entry->text(), QString("bc"));
        QTest::keyClick(app.search_entry, Qt::Key_Return);
        QVERIFY(app.detections[0].enabled);
        // The finding was enabled all along, so the flag can't show whether Return reached it. A
        // MASK_ONCE would have changed the source from analyzer to forced.
        QCOMPARE(app.detections[0].source, std::string("analyzer"));
        QVERIFY(testing::audit_records(app.audit_path).empty());
    }

    void delete_and_enter_on_a_clicked_finding_write_their_records_first() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        const std::u32string text = U"担当：山田太郎です";
        load(app, text, {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")},
             fx.write_file("a.txt", "x"));
        // The keys act on a card the list shows: the finding is not flagged,
        // so the list shows every card.
        app._change_view("全件");
        // Nothing selected: the keys do nothing.
        app.open_button->setFocus();
        QTest::keyClick(app.open_button, Qt::Key_Delete);
        QVERIFY(app.detections[0].enabled);

        QTest::mouseClick(app.masked_pane->viewport(), Qt::LeftButton, Qt::NoModifier,
                          point_of(app.masked_pane, 4));
        QVERIFY(app.unmask_menu);
        // The click on the label selects the finding and also opens the menu. An open popup takes
        // the key presses, so it is closed before the keys are tried.
        app.unmask_menu->close();
        QCOMPARE(app.selected_det_id, std::optional<int>(1));
        // Focus still in a pane: Delete keeps its ordinary meaning there.
        app.masked_pane->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.masked_pane));
        QTest::keyClick(app.masked_pane, Qt::Key_Delete);
        QVERIFY(app.detections[0].enabled);
        // Focus out of the text widgets.
        app.open_button->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.open_button));
        QTest::keyClick(app.open_button, Qt::Key_Delete);
        QVERIFY(!app.detections[0].enabled);
        // Qt has two codes for this key: Key_Return for the main one and Key_Enter for the keypad.
        // The keypad one has to reach the shortcut too.
        QTest::keyClick(app.open_button, Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(app.detections[0].source, std::string("forced"));
        // The record of the shortcut stands before the record of the decision it sets off, for
        // both keys. The log can thus be read in order: first the key, then its effect.
        QCOMPARE(testing::audit_actions(app.audit_path),
                 (std::vector<std::string>{"shortcut_delete", "KEEP_ONCE", "shortcut_enter",
                                           "MASK_ONCE"}));
        const json first = testing::audit_records(app.audit_path)[0];
        QCOMPARE(first["doc_id"].get<std::string>(), std::string("a.txt"));
        QCOMPARE(first["selected_det_id"].get<int>(), 1);
        QCOMPARE(first["original"].get<std::string>(), std::string("山田太郎"));
        const QString log = testing::flushed_log(app);
        QVERIFY(log.contains(testing::in_panel("] shortcut Delete -> KEEP_ONCE: 山田太郎")));
        QVERIFY(log.contains(testing::in_panel("] shortcut Enter -> MASK_ONCE: 山田太郎")));
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void ctrl_f_focuses_the_search_and_ctrl_s_f5_need_a_document() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        // The field has text and the focus is elsewhere, so the test can see both effects of
        // Ctrl+F: the focus moves, and the old query is selected, ready to be typed over.
        app.search_entry->setText("PERSON");
        app.open_button->setFocus();
        QTest::keyClick(&app, Qt::Key_F, Qt::ControlModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.search_entry));
        QCOMPARE(app.search_entry->selectedText(), QString("PERSON"));
        QCOMPARE(app.search_entry->text(), QString("PERSON"));  // the key itself is consumed

        // Without a document Ctrl+S and F5 do nothing at all.
        QTest::keyClick(&app, Qt::Key_S, Qt::ControlModifier);
        QTest::keyClick(&app, Qt::Key_F5);
        // Not even a message box appears. The save and analysis buttons may explain themselves,
        // but these keys stay silent while there is no document.
        QVERIFY(fx.boxes.empty());
        QVERIFY(fx.save_dialogs.empty());
        QVERIFY(!app._is_analyzing());

        // With a file not analysed yet, F5 runs it; Ctrl+S still waits.
        app.current_file = fx.write_file("a.txt", SMALL);
        QTest::keyClick(&app, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(fx.save_dialogs.empty());
        QTest::keyClick(&app, Qt::Key_F5);
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.original_text.empty());
        // Analysed: Ctrl+S saves (here: its dialog, cancelled).
        QTest::keyClick(&app, Qt::Key_S, Qt::ControlModifier);
        // No answer was prepared for the save dialog, so it counts as cancelled. That it was asked
        // for once is enough to show that Ctrl+S is active after the analysis.
        QCOMPARE(fx.save_dialogs.size(), size_t(1));
        // F5 now re-runs.
        QTest::keyClick(&app, Qt::Key_F5);
        WAIT_FOR_ENGINE(app);
        // The log line is what tells the two uses of F5 apart: the first press had no text to
        // start from, this one runs again with the overrides collected from the findings.
        QTRY_VERIFY(testing::flushed_log(app).contains(testing::in_panel("] re-analyzing with current overrides...")));
    }
};

}  // namespace mireval

// The macro supplies main with a QApplication, which the widgets need. The moc output is included
// below it because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(mireval::ReviewerActionsTest)
#include "reviewer_actions_test.moc"
