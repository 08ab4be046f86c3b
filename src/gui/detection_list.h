// The detection list: one card per finding on display, with what was found,
// by which rule, how sure the rule is and where, and the controls for the
// reviewer's decisions.
//
// DetectionListView builds cards only for the findings in view and reuses
// them while scrolling, so a list of thousands of findings costs a handful of
// widgets. Card heights depend only on which optional lines a card has, so
// the whole list's height is known without building its cards, and a scroll
// position kept across a rebuild lands where it was.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFrame>

#include "detection.h"

class QLabel;
class QPushButton;

namespace mireval {

// "👤" for PERSON/NAME and so on; "🔎" for any other type.
std::string _icon_for(const std::string& entity_type);
// Five stars by score band; "" for a score that is missing, NaN or ≤ 0.
std::string _score_stars(std::optional<double> score);
// Up to `window` characters either side of the finding, the finding in
// 「」, "…" where the text goes on; "" for an empty text or a range that
// does not start inside it.
std::u32string _context_preview(const std::u32string& text, std::optional<long long> start,
                                std::optional<long long> end, long long window = 32);

// The lines of a card as shown ("" for a line the card does not have).
std::string card_title_text(const Detection& d);
std::string card_value_text(const Detection& d);
std::string card_rule_text(const Detection& d);
std::string card_context_text(const Detection& d, const std::u32string& text);
std::string card_page_text(const Detection& d, bool clickable);

struct DetectionCallbacks {
    std::function<void(Detection&)> on_toggle;
    std::function<void(int)> on_select;
    std::function<void(Detection&)> on_edit;
    std::function<void(int)> on_hover;
    std::function<void()> on_leave;
    std::function<void(Detection&, const std::string&)> on_action;
    std::function<void(Detection&)> on_page_jump;
};

// A two-state switch without a label.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// One card. A card can be bound to another detection and reused.
class DetectionListItem : public QFrame {
    Q_OBJECT
public:
    DetectionListItem(QWidget* parent, Detection* detection, const DetectionCallbacks& callbacks,
                      const std::u32string* original_text);
    void bind(Detection* detection, const std::u32string* original_text);
    Detection* detection() const { return detection_; }
    void set_highlight(bool active);
    bool highlighted() const { return highlighted_; }
    // The card Delete and Enter act on: drawn apart from a hovered one.
    void set_selected(bool active);
    bool selected() const { return selected_; }

    QLabel* title_label = nullptr;
    QLabel* value_label = nullptr;
    QLabel* rule_label = nullptr;
    QLabel* context_label = nullptr;
    QLabel* page_label = nullptr;
    QPushButton* edit_button = nullptr;
    ToggleSwitch* switch_button = nullptr;
    // "残す(今回)", "マスク（今回）", "常に残す", "常に社名としてマスク".
    std::array<QPushButton*, 4> action_buttons{};

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Detection* detection_ = nullptr;
    DetectionCallbacks callbacks_;
    bool highlighted_ = false;
    bool selected_ = false;
    bool binding_ = false;
};

class DetectionListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    DetectionListView(QWidget* parent, DetectionCallbacks callbacks);

    // Shows `items` in order. Pointers must stay valid until the next call
    // (the window rebuilds the list after every change to its vector).
    // `keep_scroll`: keep the fraction of the content above the visible top;
    // otherwise show the list from its top.
    void set_items(std::vector<Detection*> items, const std::u32string* original_text,
                   bool keep_scroll);
    const std::vector<Detection*>& items() const { return items_; }

    // Cards now built, by detection id.
    std::map<int, DetectionListItem*> det_items() const;
    DetectionListItem* card_for(int det_id) const;
    // Highlight of a card on display; remembered for a card built later.
    void set_card_highlight(int det_id, bool active);
    void clear_highlights();
    // The one selected card (none: nullopt); remembered for a card built
    // later. `selected_id` is set only while that finding is listed.
    void set_selected(std::optional<int> det_id);
    std::optional<int> selected_id() const;
    bool is_listed(int det_id) const;
    // Scrolls the least distance that brings the card into view.
    void ensure_visible(int det_id);

    double scroll_fraction() const;
    void scroll_to_fraction(double fraction);
    // The text shown when no card is on display.
    void set_empty_text(const QString& text);
    bool showing_empty_label() const;
    int card_widget_count() const { return static_cast<int>(pool_.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int height_of(const Detection& d);
    void update_scrollbar();
    void layout_cards();

    DetectionCallbacks callbacks_;
    const std::u32string* text_ = nullptr;
    std::vector<Detection*> items_;
    std::vector<int> tops_;  // tops_[i] = y of item i; tops_.back() = total height
    std::vector<DetectionListItem*> pool_;
    std::map<int, DetectionListItem*> bound_;  // item index -> card
    std::set<int> highlighted_ids_;
    std::optional<int> selected_;
    std::map<int, int> shape_heights_;
    DetectionListItem* probe_ = nullptr;
    QLabel* empty_label_ = nullptr;
};

}  // namespace mireval
