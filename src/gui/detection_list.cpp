/*
 * Turns findings into short card texts, shows them in a scrolling list that keeps widgets only for
 * the cards in view, and filters, searches and selects them for the window. _refresh_list passes
 * pointers into the window's detections to set_items, which stacks the card heights into running
 * offsets; layout_cards then binds pooled cards to the items between the viewport's edges. Those
 * pointers are raw, so the list has to be refreshed after the vector is rebuilt or grows. Clicks,
 * hovers and the switch travel back through the DetectionCallbacks, while selection and highlights
 * are remembered by id and so outlive a card that scrolls away.
 */
#include "detection_list.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "kept_findings.h"
#include "masking_app.h"
#include "page_view.h"
#include "text/utf.h"
#include "text_panes.h"
#include "ui_theme.h"

namespace mireval {

// ---------------------------------------------------------------------------
// Card texts

std::string _icon_for(const std::string& entity_type) {
    // The lookup ignores case, so "person" and "PERSON" both give 氏名, and a type outside the table
    // falls back to その他. The lambda takes unsigned char because std::toupper is undefined for
    // negative values, which bytes of non-ASCII text can be.
    std::string t = entity_type;
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A short Japanese name stands where a picture would: it reads on every
    // machine, with or without a colour-emoji font.
    static const std::map<std::string, const char*> names = {
        {"PERSON", "氏名"},         {"NAME", "氏名"},           {"COMPANY", "法人名"},
        {"ORG", "法人名"},          {"ADDRESS", "住所"},        {"LOCATION", "住所"},
        {"EMAIL", "メール"},        {"PHONE", "電話"},          {"ID", "ID/番号"},
        {"DATE", "日付"},           {"MONEY", "金額"},          {"CUSTOM", "任意"},
        {"KEYWORD", "キーワード"},  {"URL", "URL"},             {"FAX", "FAX"},
        {"CONTRACT_ID", "契約番号"}, {"CORPORATE_NUMBER", "法人番号"},
        {"INVOICE_NUMBER", "登録番号"}, {"BANK_ACCOUNT", "口座"}, {"PERIOD_DATE", "期間"},
        {"RENEWAL_DATE", "更新日"}, {"SIGN_BLOCK", "署名欄"},   {"PARTIES", "当事者"},
        {"MY_NUMBER", "個人番号"},  {"DRIVER_LICENSE", "免許証"}, {"PASSPORT", "旅券"},
        {"PENSION_NUMBER", "年金番号"}, {"RESIDENCE_CARD", "在留カード"},
        {"HEALTH_INSURANCE", "保険証"}, {"CREDIT_CARD", "カード番号"}, {"BIRTH_DATE", "生年月日"}};
    auto it = names.find(t);
    return it == names.end() ? "その他" : it->second;
}

// Each threshold belongs to the higher grade: 0.75 gives four stars, 0.74 three. A missing, NaN,
// zero or negative score gives an empty string, whereas any positive score below 0.4 still gets
// one star.
std::string _score_stars(std::optional<double> score) {
    if (!score || std::isnan(*score) || *score <= 0) return "";
    const double s = *score;
    if (s >= 0.9) return "★★★★★";
    if (s >= 0.75) return "★★★★☆";
    if (s >= 0.6) return "★★★☆☆";
    if (s >= 0.4) return "★★☆☆☆";
    return "★☆☆☆☆";
}

std::u32string _context_preview(const std::u32string& text, std::optional<long long> start,
                                std::optional<long long> end, long long window) {
    if (text.empty()) return {};
    const auto n = static_cast<long long>(text.size());
    // A missing offset counts as 0, so a missing end fails the e <= s test and yields an empty
    // preview. An end past the text is cut to its length instead: start 8 and end 15 in 10 code
    // points show 8 to 10.
    long long s = start.value_or(0), e = end.value_or(0);
    if (s < 0 || e <= s || s >= n) return {};
    e = std::min(e, n);
    // With 100 code points, a finding at 10 to 14 and a window of 5, the preview runs from 5 to 19
    // and has an ellipsis on both sides. An ellipsis appears only where text was really cut off.
    const long long b0 = std::max(0LL, s - window);
    const long long a1 = std::min(n, e + window);
    auto piece = [&](long long from, long long to) {
        std::u32string p = text.substr(from, to - from);
        // Each line break becomes one space, which keeps the preview on the single line that the
        // card's height measurement relies on.
        for (auto& c : p)
            if (c == U'\n' || c == U'\r') c = U' ';
        return p;
    };
    std::u32string out;
    if (b0 > 0) out += U'…';
    out += piece(b0, s);
    out += U'「';
    out += piece(s, e);
    out += U'」';
    out += piece(e, a1);
    if (a1 < n) out += U'…';
    return out;
}

std::string card_title_text(const Detection& d) {
    // Short enough for the narrowest column: the stars go to the tooltip.
    std::string t = "【" + _icon_for(d.entity_type) + "】";
    // The two marks exclude each other, and the second does not depend on is_review: a finding
    // that was never flagged but has been decided also shows as confirmed.
    if (awaits_review(d))
        t += " 要確認";
    else if (d.reviewed)
        t += " ✓確認済";
    if (d.score > 0 && !std::isnan(d.score)) {
        char num[32];
        std::snprintf(num, sizeof num, "%.2f", d.score);
        t += std::string("  確度 ") + num;
    } else {
        t += "  -";
    }
    return t;
}

std::string card_value_text(const Detection& d) {
    std::string v = _short(d.original, 32);
    // The arrow appears whenever an override is set, even an empty one, so that replacing by
    // nothing differs visibly from having no override.
    if (d.mask_override) v += " → " + _short(*d.mask_override, 20);
    return v;
}

std::string card_rule_text(const Detection& d) {
    // Rule ids and sources are the engine's words; the card says who found
    // the text (the id stays in the card's tooltip).
    std::vector<std::string> parts;
    // A card left readable says so and why, whoever kept it; a switch in
    // the "off" position alone does not tell the reviewer what leaves.
    if (!d.enabled) {
        // Being switched off is tested before the source, so a forced finding that is now off
        // shows why it is kept and not that it was specified by hand. The result is empty only for
        // a switched-on finding without rule id, source and description; bind then hides the line.
        parts.push_back("残す: " + kept_reason_text(kept_reason_of(d)));
    } else if (d.source == "forced")
        parts.push_back("手動で指定");
    else if (!d.rule_id.empty() || !d.source.empty())
        parts.push_back("自動検出");
    if (!d.description.empty()) parts.push_back(_short(d.description, 50));
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " • " : "") + parts[i];
    return out;
}

std::string card_context_text(const Detection& d, const std::u32string& text) {
    const std::u32string preview = _context_preview(text, d.start, d.end);
    if (preview.empty()) return "";
    return "前後文脈: " + _short(to_utf8(preview), 90);
}

std::string card_page_text(const Detection& d, bool clickable) {
    if (!d.page_idx) return "";
    // page_idx counts from 0 and the label from 1, so index 0 reads "p.1".
    std::string t = "p." + std::to_string(*d.page_idx + 1);
    if (clickable) t += "  (クリックで該当ページを開く)";
    return t;
}

// ---------------------------------------------------------------------------
// Widgets

namespace {

// A label that acts on a left press. It accepts the press itself, so the event does not travel on
// to the card's mousePressEvent; the card has already seen it through its event filter.
class PageLabel : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> on_click;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        if (e->button() == Qt::LeftButton && on_click) on_click();
    }
};

QString q(const std::string& s) { return QString::fromStdString(s); }

// One decision button of a card. The width is a minimum in pixels that grows with the label, and
// action is the string handed to on_action, so changing it changes what the callback receives.
struct ActionSpec {
    const char* label;
    int width;
    const char* object_name;
    const char* action;
};
constexpr ActionSpec ACTIONS[4] = {
    {"残す(今回)", 68, "keepOnceButton", "KEEP_ONCE"},
    {"マスク（今回）", 68, "maskOnceButton", "MASK_ONCE"},
    {"常に残す", 62, "alwaysKeepButton", "ALWAYS_KEEP"},
    {"常に社名としてマスク", 82, "alwaysCompanyButton", "ALWAYS_MASK_AS_COMPANY"},
};

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(40, 20);
}

QSize ToggleSwitch::sizeHint() const { return {40, 20}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At 40 by 20 the track is 38 by 16 and the knob 12 across, its left edge at x = 3 when off
    // and x = 25 when on. That leaves a margin of 2 inside the track on either side.
    const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? QColor("#1a237e") : QColor("#b0bec5"));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 4;
    const double x = isChecked() ? track.right() - d - 2 : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

DetectionListItem::DetectionListItem(QWidget* parent, Detection* detection,
                                     const DetectionCallbacks& callbacks,
                                     const std::u32string* original_text)
    : QFrame(parent), callbacks_(callbacks) {
    setObjectName("detectionCard");
    setFrameShape(QFrame::NoFrame);

    // Row 0 holds the text lines beside the edit button and the switch, row 1 the four decision
    // buttons, row 2 the separating line. Only column 0 stretches, so extra width goes to the
    // text.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(0, 1);

    auto* info = new QWidget(this);
    auto* info_box = new QVBoxLayout(info);
    info_box->setContentsMargins(10, 6, 5, 6);
    info_box->setSpacing(1);
    auto add_label = [&](QLabel* l, const char* name) {
        l->setObjectName(name);
        l->setTextFormat(Qt::PlainText);
        // Long lines are cut at the column's edge instead of widening it.
        l->setMinimumWidth(0);
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        info_box->addWidget(l);
        return l;
    };
    title_label = add_label(new QLabel(info), "cardTitle");
    value_label = add_label(new QLabel(info), "cardValue");
    rule_label = add_label(new QLabel(info), "cardRule");
    context_label = add_label(new QLabel(info), "cardContext");
    auto* page = new PageLabel(info);
    page->on_click = [this] {
        // An exception from the page jump is dropped here, because none may pass through Qt's
        // event handling. The test of detection_ matters because a pooled card can be without a
        // finding.
        try {
            if (detection_ && callbacks_.on_page_jump) callbacks_.on_page_jump(*detection_);
        } catch (...) {
        }
    };
    page_label = add_label(page, "cardPage");
    // The page line is the last of the block: keep it off the buttons below.
    page_label->setContentsMargins(0, 0, 0, 4);
    grid->addWidget(info, 0, 0);

    auto* actions = new QWidget(this);
    auto* action_box = new QHBoxLayout(actions);
    action_box->setContentsMargins(5, 6, 10, 6);
    action_box->setSpacing(6);
    edit_button = new QPushButton("編集", actions);
    edit_button->setObjectName("cardEditButton");
    edit_button->setToolTip("置換文字を編集");
    edit_button->setFixedSize(40, 24);
    connect(edit_button, &QPushButton::clicked, this, [this] {
        if (detection_ && callbacks_.on_edit) callbacks_.on_edit(*detection_);
    });
    switch_button = new ToggleSwitch(actions);
    connect(switch_button, &QAbstractButton::toggled, this, [this](bool on) {
        // bind also moves the switch, which emits toggled. Without the binding_ test, merely
        // scrolling a card into view would be reported as the reviewer's switching. The new state
        // is stored before the callback, which therefore sees the finding as it now stands.
        if (binding_ || !detection_) return;
        detection_->enabled = on;
        if (callbacks_.on_toggle) callbacks_.on_toggle(*detection_);
    });
    action_box->addWidget(edit_button, 0, Qt::AlignTop);
    action_box->addWidget(switch_button, 0, Qt::AlignTop);
    grid->addWidget(actions, 0, 1, Qt::AlignTop);

    auto* buttons = new QWidget(this);
    auto* button_box = new QHBoxLayout(buttons);
    button_box->setContentsMargins(6, 0, 6, 4);
    button_box->setSpacing(1);
    for (size_t i = 0; i < 4; ++i) {
        auto* b = new QPushButton(QString::fromUtf8(ACTIONS[i].label), buttons);
        b->setObjectName(ACTIONS[i].object_name);
        // Wide enough for the label in whatever font the machine has,
        // measured in the style sheet's font, with little room around it so
        // that the four fit the column beside its scroll bar.
        b->ensurePolished();
        b->setFixedSize(
            std::max(ACTIONS[i].width, b->fontMetrics().horizontalAdvance(b->text()) + 6), 22);
        // The action is copied into a string that the lambda owns, and the finding is looked up at
        // the time of the click, so a recycled card acts on the finding it shows now.
        const std::string action = ACTIONS[i].action;
        connect(b, &QPushButton::clicked, this, [this, action] {
            if (detection_ && callbacks_.on_action) callbacks_.on_action(*detection_, action);
        });
        action_buttons[i] = b;
        button_box->addWidget(b);
    }
    button_box->addStretch(1);
    grid->addWidget(buttons, 1, 0, 1, 2);

    auto* rule = new QFrame(this);
    rule->setObjectName("cardRuleLine");
    rule->setFixedHeight(1);
    grid->addWidget(rule, 2, 0, 1, 2);

    // A press anywhere on the card, its lines and its controls included,
    // selects it before the control acts, so that the keys and the
    // decision buttons always speak of the same card.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

    // Binding comes last because it writes to the labels and the switch, which must exist by then.
    bind(detection, original_text);
}

// The filter only watches: it passes on the base class's answer, so the pressed control still
// receives the event. With selected_ already set it stays silent, which spares a second selection,
// and its scrolling, when a button on the current card is pressed.
bool DetectionListItem::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && detection_ && callbacks_.on_select && !selected_)
            callbacks_.on_select(detection_->id);
    }
    return QFrame::eventFilter(watched, event);
}

// Shows another finding on the same widgets, or lets go of the current one when given null. Null
// leaves the old texts standing, so callers hide the card first or, like the measuring probe,
// never show it. The card does not own the finding, which must outlive the binding.
void DetectionListItem::bind(Detection* detection, const std::u32string* original_text) {
    detection_ = detection;
    if (!detection_) return;
    const Detection& d = *detection_;
    title_label->setText(q(card_title_text(d)));
    title_label->setToolTip(q(d.entity_type + (d.rule_id.empty() ? "" : " / " + d.rule_id) +
                              " / " + d.source + "  " + _score_stars(d.score)));
    value_label->setText(q(card_value_text(d)));
    const std::string rule = card_rule_text(d);
    rule_label->setText(q(rule));
    rule_label->setVisible(!rule.empty());
    const std::string context =
        original_text ? card_context_text(d, *original_text) : std::string();
    context_label->setText(q(context));
    context_label->setVisible(!context.empty());
    const bool clickable = static_cast<bool>(callbacks_.on_page_jump);
    const std::string page = card_page_text(d, clickable);
    page_label->setText(q(page));
    page_label->setVisible(!page.empty());
    page_label->setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Marks the following setChecked as the card's own doing, so that the toggled handler neither
    // writes to the finding nor calls on_toggle.
    binding_ = true;
    switch_button->setChecked(d.enabled);
    binding_ = false;
}

void DetectionListItem::set_highlight(bool active) {
    if (highlighted_ == active) return;
    highlighted_ = active;
    update();
}

void DetectionListItem::set_selected(bool active) {
    if (selected_ == active) return;
    selected_ = active;
    update();
}

void DetectionListItem::mousePressEvent(QMouseEvent* event) {
    // Unlike the event filter, this has no test of selected_, so a press on the bare surface of
    // the selected card selects it again and brings its finding back into view in the panes.
    if (event->button() == Qt::LeftButton && detection_ && callbacks_.on_select)
        callbacks_.on_select(detection_->id);
    event->accept();
}

void DetectionListItem::enterEvent(QEnterEvent* event) {
    if (detection_ && callbacks_.on_hover) callbacks_.on_hover(detection_->id);
    QFrame::enterEvent(event);
}

void DetectionListItem::leaveEvent(QEvent* event) {
    // No finding is needed to report the end of a hover, so it also gets through when the card has
    // been unbound in the meantime.
    if (callbacks_.on_leave) callbacks_.on_leave();
    QFrame::leaveEvent(event);
}

void DetectionListItem::paintEvent(QPaintEvent* event) {
    // Selection wins over hover: a card that is both gets the selection's colour and bar. The
    // background is painted before the base class draws, so it stays behind the frame.
    if (selected_) {
        QPainter p(this);
        p.fillRect(rect(), QColor("#bbdefb"));
        p.fillRect(QRect(0, 0, 4, height()), QColor("#1a237e"));
    } else if (highlighted_) {
        QPainter p(this);
        p.fillRect(rect(), QColor("#e3f2fd"));
    }
    QFrame::paintEvent(event);
}

// ---------------------------------------------------------------------------
// The list

DetectionListView::DetectionListView(QWidget* parent, DetectionCallbacks callbacks)
    : QAbstractScrollArea(parent), callbacks_(std::move(callbacks)) {
    setObjectName("detectionList");
    viewport()->setObjectName("detectionListViewport");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(24);
    // The notice sits on the viewport outside any layout, which is why it is placed by hand here
    // and resized whenever its text changes. set_items decides when it shows.
    empty_label_ = new QLabel(QStringLiteral("該当なし"), viewport());
    empty_label_->setObjectName("listEmptyLabel");
    empty_label_->move(10, 10);
    empty_label_->hide();
}

int DetectionListView::height_of(const Detection& d) {
    const bool rule = !card_rule_text(d).empty();
    const bool context = text_ && !card_context_text(d, *text_).empty();
    const bool page = d.page_idx.has_value();
    // Each optional line is one bit, so a card with rule and page lines but no context has shape 1
    // + 4 = 5. At most eight shapes exist, and each is measured once, however long the list is.
    const int shape = (rule ? 1 : 0) | (context ? 2 : 0) | (page ? 4 : 0);
    if (auto it = shape_heights_.find(shape); it != shape_heights_.end()) return it->second;
    // Every line of a card is one unwrapped line, so the card's height
    // follows from which lines it has; measure one card per shape.
    Detection sample = d;
    if (!probe_) {
        // The probe gets no callbacks and is not put into pool_, so layout_cards cannot hand it
        // out as a real card. Its page line lacks the click hint, which changes the width but not
        // the height.
        probe_ = new DetectionListItem(viewport(), &sample, {}, text_);
        probe_->hide();
    }
    probe_->bind(&sample, text_);
    probe_->ensurePolished();
    // The probe stays hidden, so the lines it shows or hides reach its
    // layouts only through posted events: without this every shape got the
    // height of the first one measured, and a card with more lines than that
    // had its lines squeezed under its buttons.
    for (QWidget* w : probe_->findChildren<QWidget*>()) {
        if (QLayout* l = w->layout()) l->invalidate();
        w->updateGeometry();  // drops the size its parent's layout cached
    }
    probe_->layout()->invalidate();
    const int h = std::max(1, probe_->sizeHint().height());
    // The sample is a local copy that dies on return, so the probe must let go of it here.
    probe_->bind(nullptr, nullptr);
    shape_heights_[shape] = h;
    return h;
}

void DetectionListView::set_items(std::vector<Detection*> items,
                                  const std::u32string* original_text, bool keep_scroll) {
    // The fraction has to be read before tops_ changes, since it is relative to the old total
    // height. A position of 500 in 2000 pixels is 0.25, and becomes 300 when the new list is 1200
    // high.
    const double fraction = keep_scroll ? scroll_fraction() : 0.0;
    items_ = std::move(items);
    text_ = original_text;
    // The bound cards may point to findings that no longer exist. They are only hidden and unbound
    // here, without reading the finding, and remain in pool_ for the next layout.
    for (auto& [index, card] : bound_) {
        card->hide();
        card->bind(nullptr, nullptr);
        card->set_highlight(false);
        card->set_selected(false);
    }
    bound_.clear();
    // tops_ has one entry more than items_: heights 90, 90 and 70 give 0, 90, 180, 250. Item i
    // spans tops_[i] to tops_[i + 1], and the last entry is the total height. An empty list still
    // has its single 0, so back() stays valid.
    tops_.assign(items_.size() + 1, 0);
    for (size_t i = 0; i < items_.size(); ++i) tops_[i + 1] = tops_[i] + height_of(*items_[i]);
    empty_label_->setVisible(items_.empty());
    if (items_.empty()) empty_label_->adjustSize();
    update_scrollbar();
    QScrollBar* bar = verticalScrollBar();
    const int target = static_cast<int>(std::lround(fraction * tops_.back()));
    if (bar->value() != std::clamp(target, bar->minimum(), bar->maximum()))
        bar->setValue(target);  // scrollContentsBy lays the cards out
    // Needed even after setValue: if the bar already stands at the target it emits nothing, and
    // the new items would have no cards.
    layout_cards();
}

void DetectionListView::update_scrollbar() {
    QScrollBar* bar = verticalScrollBar();
    const int total = tops_.empty() ? 0 : tops_.back();
    const int page = viewport()->height();
    bar->setPageStep(std::max(1, page));
    // A height of 1000 in a viewport of 400 scrolls from 0 to 600, which puts the last card's end
    // on the bottom edge. Shrinking the range can move the bar and so run layout_cards at once,
    // hence items_ and tops_ must already match when this is called.
    bar->setRange(0, std::max(0, total - page));
}

void DetectionListView::layout_cards() {
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    const int width = viewport()->width();
    // Items in view: the first whose bottom lies below the top edge, up to the
    // last whose top lies above the bottom edge.
    size_t first = 0, last = 0;
    if (!items_.empty()) {
        // The search runs over the items' bottoms. With tops_ 0, 100, 180, 300 and a view from 100
        // to 250, the first bottom above 100 is 180, so first is 1 and last becomes 3. An item
        // ending exactly at the top edge is left out.
        first = static_cast<size_t>(std::upper_bound(tops_.begin() + 1, tops_.end(), top) -
                                    (tops_.begin() + 1));
        last = first;
        while (last < items_.size() && tops_[last] < bottom) ++last;
    }
    // Return cards that left the view to the pool.
    std::set<DetectionListItem*> in_use;
    for (auto it = bound_.begin(); it != bound_.end();) {
        if (it->first < static_cast<int>(first) || it->first >= static_cast<int>(last)) {
            it->second->hide();
            it->second->bind(nullptr, nullptr);
            it->second->set_highlight(false);
            it->second->set_selected(false);
            it = bound_.erase(it);
        } else {
            in_use.insert(it->second);
            ++it;
        }
    }
    // Cards still bound keep their finding and are only moved. New widgets are created only when
    // no free card is left, so the pool grows to the largest number of cards seen at one time.
    std::vector<DetectionListItem*> free_cards;
    for (auto* card : pool_)
        if (!in_use.count(card)) free_cards.push_back(card);
    for (size_t i = first; i < last; ++i) {
        DetectionListItem* card;
        auto it = bound_.find(static_cast<int>(i));
        if (it != bound_.end()) {
            card = it->second;
        } else {
            if (!free_cards.empty()) {
                card = free_cards.back();
                free_cards.pop_back();
                card->bind(items_[i], text_);
            } else {
                card = new DetectionListItem(viewport(), items_[i], callbacks_, text_);
                pool_.push_back(card);
            }
            bound_[static_cast<int>(i)] = card;
            // A recycled card knows nothing of its new finding's state, so highlight and selection
            // are restored from the remembered ids. Without this, a selected card would come back
            // plain after scrolling.
            card->set_highlight(highlighted_ids_.count(items_[i]->id) > 0);
            card->set_selected(selected_ && *selected_ == items_[i]->id);
        }
        // Positions are relative to the viewport, so every card in view is placed anew on each
        // scroll, including those that stay bound.
        card->setGeometry(0, tops_[i] - top, width, tops_[i + 1] - tops_[i]);
        card->show();
    }
}

std::map<int, DetectionListItem*> DetectionListView::det_items() const {
    std::map<int, DetectionListItem*> out;
    for (const auto& [index, card] : bound_)
        if (card->detection()) out[card->detection()->id] = card;
    return out;
}

// Searches only the cards in view; null means that the finding is scrolled away or filtered out,
// not that it does not exist.
DetectionListItem* DetectionListView::card_for(int det_id) const {
    for (const auto& [index, card] : bound_)
        if (card->detection() && card->detection()->id == det_id) return card;
    return nullptr;
}

void DetectionListView::set_card_highlight(int det_id, bool active) {
    // The id is recorded whether or not a card shows it, so a finding outside the view appears
    // highlighted once it scrolls in.
    if (active)
        highlighted_ids_.insert(det_id);
    else
        highlighted_ids_.erase(det_id);
    if (auto* card = card_for(det_id)) card->set_highlight(active);
}

void DetectionListView::clear_highlights() {
    highlighted_ids_.clear();
    for (const auto& [index, card] : bound_) card->set_highlight(false);
}

void DetectionListView::set_selected(std::optional<int> det_id) {
    selected_ = det_id;
    for (const auto& [index, card] : bound_)
        card->set_selected(det_id && card->detection() && card->detection()->id == *det_id);
}

std::optional<int> DetectionListView::selected_id() const {
    // A selection hidden by a filter reads as none, but selected_ is kept, so it returns when the
    // filter lets the finding through again.
    if (selected_ && is_listed(*selected_)) return selected_;
    return std::nullopt;
}

bool DetectionListView::is_listed(int det_id) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const Detection* d) { return d->id == det_id; });
}

void DetectionListView::ensure_visible(int det_id) {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]->id != det_id) continue;
        QScrollBar* bar = verticalScrollBar();
        const int h = viewport()->height();
        // Scrolls by the least amount and not at all if the card is fully in view. A card from 500
        // to 590 in a viewport of 300 at position 0 moves the bar to 290. An id that is not listed
        // changes nothing.
        if (tops_[i] < bar->value())
            bar->setValue(tops_[i]);
        else if (tops_[i + 1] > bar->value() + h)
            bar->setValue(tops_[i + 1] - h);
        return;
    }
}

double DetectionListView::scroll_fraction() const {
    const int total = tops_.empty() ? 0 : tops_.back();
    if (total <= 0) return 0.0;
    return static_cast<double>(verticalScrollBar()->value()) / total;
}

void DetectionListView::scroll_to_fraction(double fraction) {
    const int total = tops_.empty() ? 0 : tops_.back();
    verticalScrollBar()->setValue(static_cast<int>(std::lround(fraction * total)));
}

// isHidden tells whether the label itself was hidden, so the answer also holds while the window is
// not on screen, where isVisible would be false.
bool DetectionListView::showing_empty_label() const { return !empty_label_->isHidden(); }

void DetectionListView::set_empty_text(const QString& text) {
    empty_label_->setText(text);
    empty_label_->adjustSize();
}

void DetectionListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The range comes first because the layout reads the bar's value, which a taller viewport may
    // reduce. The explicit layout is needed since a change of width alone does not scroll. Heights
    // are kept, as no line wraps.
    update_scrollbar();
    layout_cards();
}

// The deltas are ignored: layout_cards works out every position from the bar's current value, so
// no rounding or missed step can add up.
void DetectionListView::scrollContentsBy(int, int) { layout_cards(); }

// ---------------------------------------------------------------------------
// The window's list operations

std::vector<Detection*> MaskingApp::_filtered_detections() {
    std::string query = QString::fromStdString(search_query).trimmed().toLower().toStdString();
    auto lower = [](const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); };
    std::vector<Detection*> out;
    for (auto& d : detections) {
        // Only a type that is explicitly switched off is dropped; one without an entry in
        // entity_filters stays listed.
        if (auto it = entity_filters.find(std::string(filter_type_of(d.entity_type)));
            it != entity_filters.end() && !it->second)
            continue;
        // This tests is_review and not awaits_review, so a flagged finding stays in the review
        // view after it is decided.
        if (show_review_only && !d.is_review) continue;
        if (!query.empty()) {
            // The query matches as a substring of any one of five fields. Both sides are
            // lowercased through QString, which also handles letters beyond ASCII.
            const bool hit = lower(d.entity_type).find(query) != std::string::npos ||
                             lower(d.original).find(query) != std::string::npos ||
                             lower(d.reason).find(query) != std::string::npos ||
                             lower(d.rule_id).find(query) != std::string::npos ||
                             lower(d.description).find(query) != std::string::npos;
            if (!hit) continue;
        }
        out.push_back(&d);
    }
    return out;
}

void MaskingApp::_refresh_list(bool keep_scroll) {
    list_view->set_items(_filtered_detections(), &original_text, keep_scroll);
    // The counts follow the list, manual additions and decisions included.
    if (!original_text.empty()) {
        // Counted over all findings and not the filtered ones, so the line does not change with a
        // search: 12 findings with 9 switched on read 9 masked and 3 kept under any filter.
        long long on = 0, left = 0;
        for (const auto& d : detections) {
            on += d.enabled ? 1 : 0;
            left += awaits_review(d) ? 1 : 0;
        }
        detail_label->setText(QString("検出 %1件（マスク %2件・残す %3件）/ 要確認 残り %4件")
                                  .arg(detections.size())
                                  .arg(on)
                                  .arg(static_cast<long long>(detections.size()) - on)
                                  .arg(left));
    }
}

void MaskingApp::_on_search() {
    search_query = search_entry->text().trimmed().toStdString();
    // A new query starts the list at the top, as the old position means little among other
    // results. The type filters below pass true and keep the relative position.
    _refresh_list(false);
}

void MaskingApp::_change_view(const QString& value) {
    show_review_only = value == QStringLiteral("要確認");
    view_review_button->setChecked(show_review_only);
    view_all_button->setChecked(!show_review_only);
    _refresh_list(false);
}

void MaskingApp::_on_filter_change() {
    for (const auto& [type, box] : filter_checks) entity_filters[type] = box->isChecked();
    _refresh_list(true);
}

void MaskingApp::_filter_select_all() {
    for (const auto& [type, box] : filter_checks) {
        // Blocking the box's signals keeps setChecked from setting off a handler for each box. The
        // filter map is therefore written here by hand, and the list is rebuilt once after the
        // loop.
        const QSignalBlocker block(box);
        box->setChecked(true);
        entity_filters[type] = true;
    }
    _refresh_list(true);
}

void MaskingApp::_filter_clear_all() {
    for (const auto& [type, box] : filter_checks) {
        const QSignalBlocker block(box);
        box->setChecked(false);
        entity_filters[type] = false;
    }
    _refresh_list(true);
}

void MaskingApp::_select_detection(int det_id) {
    Detection* d = find_detection(det_id);
    if (!d) return;
    // The two panes are placed one by one here; letting each move drag the
    // other along would scroll the first one away from its finding again.
    const bool was = scroll_syncing_;
    scroll_syncing_ = true;
    orig_pane->see(d->start);
    orig_pane->tag_remove("selected");
    orig_pane->tag_add("selected", d->start, d->end);
    _leave_all();
    // Replacements can differ in length from the original, so offsets in the masked text are
    // looked up by id; d->start and d->end fit only the original pane.
    if (auto r = masked_pane->id_range(det_id)) {
        masked_pane->tag_add("highlight", r->start, r->end);
        masked_pane->tag_remove("mask_span_selected");
        masked_pane->tag_add("mask_span_selected", r->start, r->end);
        masked_pane->see(r->start);
    }
    scroll_syncing_ = was;
    list_view->set_card_highlight(det_id, true);
    selected_det_id = det_id;
    list_view->set_selected(det_id);
    if (page_reading) page_view->set_selected(det_id);
}

void MaskingApp::_hover_from_list(int det_id) {
    // Hovering marks the finding in the masked pane without scrolling it, whereas selecting also
    // brings it into view.
    if (auto r = masked_pane->id_range(det_id)) masked_pane->tag_add("highlight", r->start, r->end);
    list_view->set_card_highlight(det_id, true);
}

}  // namespace mireval
