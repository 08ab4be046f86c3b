/*
 * Shows a text and its masked counterpart side by side and keeps findings, scrolling, hover and
 * page view in step. Offsets are code points throughout; CodePointMap turns them into the UTF-16
 * positions Qt's document uses, at the moment a cursor is set. _render_texts places the findings
 * once and feeds that one placement to both panes and to the page boxes. Each pane then tints its
 * document, paints overlays from its tag table and answers pointer look-ups from its sorted spans.
 * Scroll syncing shares one flag between both directions, and page reading runs on a worker thread
 * whose result is checked before use.
 */
#include "text_panes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <QDesktopServices>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "analysis_worker.h"
#include "audit_log.h"
#include "detection_list.h"
#include "masking_app.h"
#include "ocr.h"
#include "page_view.h"
#include "pdf_pipeline.h"
#include "review_state.h"
#include "text/utf.h"

namespace mireval {

// ---------------------------------------------------------------------------
// Positions

void CodePointMap::build(const std::u32string& text) {
    size_ = static_cast<long long>(text.size());
    // The map can be rebuilt for another text, so the old offsets go first. The loop runs upwards,
    // which leaves astral_ sorted; both conversions search it by halving.
    astral_.clear();
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] > 0xFFFF) astral_.push_back(static_cast<long long>(i));
}

// Each character above U+FFFF takes two UTF-16 units, so the position is the offset plus the
// number of such characters before it. With size 3 and astral_ {1}, offset 1 gives 1 + 0 = 1 and
// offset 2 gives 2 + 1 = 3.
int CodePointMap::to_utf16(long long cp) const {
    cp = std::clamp(cp, 0LL, size_);
    const auto before = std::lower_bound(astral_.begin(), astral_.end(), cp) - astral_.begin();
    return static_cast<int>(cp + before);
}

long long CodePointMap::to_code_point(int utf16) const {
    if (utf16 <= 0) return 0;
    // The k-th astral character (0-based) starts at UTF-16 position
    // astral_[k] + k; count those starting before `utf16`.
    long long lo = 0, hi = static_cast<long long>(astral_.size());
    // astral_[k] + k strictly increases with k, so halving finds the first astral character that
    // starts at or after `utf16`; its index is the count of those starting earlier.
    while (lo < hi) {
        const long long mid = (lo + hi) / 2;
        if (astral_[mid] + mid < utf16)
            lo = mid + 1;
        else
            hi = mid;
    }
    const long long j = lo;
    long long cp;
    // With size 3 and astral_ {1}, the pair fills units 1 and 2. Position 2 gives j = 1 and 1 + 0
    // + 1 == 2, so the answer is offset 1; position 3 fails that test and gives 3 - 1 = 2.
    if (j > 0 && astral_[j - 1] + (j - 1) + 1 == utf16)
        cp = astral_[j - 1];  // between the halves of a pair
    else
        cp = utf16 - j;
    return std::clamp(cp, 0LL, size_);
}

QString to_qstring(const std::u32string& text) {
    // The length is passed explicitly, so a zero character inside the text does not end the
    // string.
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

// ---------------------------------------------------------------------------
// TextPane

TextPane::TextPane(const std::string& id_tag_prefix, QWidget* parent)
    : QPlainTextEdit(parent), id_prefix_(id_tag_prefix) {
    setReadOnly(true);
    // setReadOnly chooses interaction flags of its own, so these must be set after it or selection
    // by keyboard could be lost.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Without tracking, move events arrive just while a button is held, and hovering over a
    // finding would go unnoticed.
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::IBeamCursor);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { report_yview(); });
    // A resize or new content changes the visible fraction without moving the scroll value, so a
    // changed range is reported too.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { report_yview(); });
}

namespace {

// Strict order for the set differences in update_in_place. The tag takes part, so the same stretch
// under another tag counts as a different range and gets restyled.
bool before(const TextPane::StyledRange& a, const TextPane::StyledRange& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.tag < b.tag;
}

// Sorted by start and none overlapping another: the only ranges the
// in-place update handles (ranges that overlap depend on their order).
bool sorted_apart(const std::vector<TextPane::StyledRange>& ranges) {
    // Ranges that merely touch pass: {0, 3} and {3, 5} compare 3 < 3. A list of none or one passes
    // without a comparison.
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].start < ranges[i - 1].end) return false;
    return true;
}

}  // namespace

// Filters the ranges, brings the document to the new text by the cheaper way that works, then
// rebuilds the tag table, the spans and the overlays to match it.
void TextPane::set_content(const std::u32string& text, const std::vector<StyledRange>& styled,
                           std::vector<IdSpan> spans) {
    std::vector<StyledRange> applied;
    // Empty ranges and names that were not configured are dropped here. The later tags_.at
    // look-ups rely on this, since they throw on an unknown name.
    for (const auto& r : styled)
        if (r.end > r.start && tags_.count(r.tag)) applied.push_back(r);
    // update_in_place compares against applied_ as the record of the current styling, so applied_
    // may be replaced only after this call.
    if (!update_in_place(text, applied)) replace_content(text, applied);
    applied_ = std::move(applied);
    // Clears overlay tags as well as document tags: their offsets counted in the old text. The
    // refresh at the end then takes their painting away.
    for (auto& [name, tag] : tags_) tag.ranges.clear();
    for (const auto& r : applied_) tags_[r.tag].ranges.push_back({r.start, r.end});
    spans_ = std::move(spans);
    // Forgotten without calling on_span_leave. The next pointer move over a finding reports a
    // fresh enter, even for the same id.
    hovered_.reset();
    {
        // The cursor at the start, without a selection, as after a new text.
        QTextCursor start(document());
        setTextCursor(start);
        setCurrentCharFormat(QTextCharFormat());
    }
    refresh_overlays();
}

void TextPane::replace_content(const std::u32string& text, const std::vector<StyledRange>& styled) {
    content_ = text;
    // Built before any range is applied, because to_utf16 clamps to the size of the text it was
    // last built for.
    map_.build(content_);

    // setPlainText inserts the new text with the format at the widget's
    // cursor; a cursor left inside a tinted finding (a selection made for a
    // manual addition) would tint the whole pane. Start from a plain cursor.
    {
        QTextCursor all(document());
        all.select(QTextCursor::Document);
        all.setCharFormat(QTextCharFormat());
        all.clearSelection();
        all.movePosition(QTextCursor::Start);
        setTextCursor(all);
        setCurrentCharFormat(QTextCharFormat());
    }
    setPlainText(to_qstring(content_));
    if (!styled.empty()) {
        QTextCursor cursor(document());
        // The edit block groups the format changes, so the document reports one change at its end
        // instead of one for each range.
        cursor.beginEditBlock();
        for (const auto& r : styled) {
            cursor.setPosition(map_.to_utf16(r.start));
            cursor.setPosition(map_.to_utf16(r.end), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(tags_.at(r.tag).format);
        }
        cursor.endEditBlock();
    }
}

// A decision changes one finding of a long document: the text differs from
// the pane's in one stretch at most (the finding's replacement), and the
// styled ranges in a few. Only that stretch is replaced and only the ranges
// that changed are restyled, which costs a small part of laying out the
// whole text anew. The result is the one replace_content gives.
bool TextPane::update_in_place(const std::u32string& text, const std::vector<StyledRange>& styled) {
    // Both range lists must be sorted and apart, the old as well as the new, because both go
    // through set_difference below.
    if (content_.empty() || text.empty() || !sorted_apart(styled) || !sorted_apart(applied_))
        return false;
    // The document holds the content it was last given, and no other text.
    if (document()->characterCount() - 1 != map_.to_utf16(static_cast<long long>(content_.size())))
        return false;
    const size_t old_size = content_.size(), new_size = text.size();
    size_t prefix = 0;
    const size_t shorter = std::min(old_size, new_size);
    while (prefix < shorter && content_[prefix] == text[prefix]) ++prefix;
    size_t suffix = 0;
    // The suffix may not reach into the prefix. From "aa" to "aaa" the prefix is 2 and the limit
    // for the suffix 0, which leaves an insertion at [2, 3); without the limit the stretch would
    // have a negative length.
    while (suffix < shorter - prefix && content_[old_size - 1 - suffix] == text[new_size - 1 - suffix])
        ++suffix;
    const size_t old_end = old_size - suffix, new_end = new_size - suffix;
    // A text changed over most of its length is laid out anew.
    if ((old_end - prefix) + (new_end - prefix) > new_size / 2 + 64) return false;
    // Line breaks other than LF are read by the document's own text setter;
    // a stretch that holds one, or ends beside one, goes the same way.
    const auto is_break = [](char32_t c) { return c == U'\r' || c == 0x2028 || c == 0x2029; };
    // Looks one character past the stretch on both sides, in the new text here and in the old one
    // below. A CR beside the edit could otherwise pair up with an LF, or lose it.
    for (size_t i = prefix == 0 ? 0 : prefix - 1; i < std::min(new_size, new_end + 1); ++i)
        if (is_break(text[i])) return false;
    for (size_t i = prefix == 0 ? 0 : prefix - 1; i < std::min(old_size, old_end + 1); ++i)
        if (is_break(content_[i])) return false;
    // Signed, because a shorter text gives a negative shift.
    const long long delta = static_cast<long long>(new_size) - static_cast<long long>(old_size);
    const long long from = static_cast<long long>(prefix);
    const long long old_to = static_cast<long long>(old_end), new_to = static_cast<long long>(new_end);

    // The ranges styled now, in the new text's positions; one that touches
    // the replaced stretch keeps only its parts outside it.
    std::vector<StyledRange> now;
    // Say [10, 15) became 8 characters, so new_to is 18 and delta 3. Then {5, 12} becomes {5, 10},
    // {12, 20} becomes {18, 23} and {30, 34} becomes {33, 37}. The order is kept and no piece is
    // empty, as set_difference needs.
    for (const auto& r : applied_) {
        if (r.end <= from) {
            now.push_back(r);
        } else if (r.start >= old_to) {
            now.push_back({r.start + delta, r.end + delta, r.tag});
        } else {
            if (r.start < from) now.push_back({r.start, from, r.tag});
            if (r.end > old_to) now.push_back({new_to, r.end + delta, r.tag});
        }
    }

    QTextCursor cursor(document());
    cursor.beginEditBlock();
    // The document still holds the old text here, so the selection is made with the old map;
    // rebuilding map_ first would select the wrong characters. When neither side has a stretch,
    // just the styling differs.
    if (old_to > from || new_to > from) {
        cursor.setPosition(map_.to_utf16(from));
        cursor.setPosition(map_.to_utf16(old_to), QTextCursor::KeepAnchor);
        std::u32string middle = text.substr(prefix, new_end - prefix);
        // The selection is replaced, so an empty middle simply deletes it. The plain format keeps
        // the tint of a neighbouring finding from spreading into the new characters.
        cursor.insertText(to_qstring(middle), QTextCharFormat());
    }
    content_ = text;
    // From here on offsets are converted in the new text, which the document now holds.
    map_.build(content_);

    // Ranges styled now and not wanted lose their format, then the wanted
    // ones not styled yet get theirs. Neither list overlaps itself, so no
    // range cleared shares a character with one kept.
    std::vector<StyledRange> gone, added;
    std::set_difference(now.begin(), now.end(), styled.begin(), styled.end(),
                        std::back_inserter(gone), before);
    std::set_difference(styled.begin(), styled.end(), now.begin(), now.end(),
                        std::back_inserter(added), before);
    const auto select = [&](long long a, long long b) {
        cursor.setPosition(map_.to_utf16(a));
        cursor.setPosition(map_.to_utf16(b), QTextCursor::KeepAnchor);
    };
    // Clearing must come before styling. If {5, 10} grows to {5, 14}, the old range is in `gone`
    // and the new one in `added`; the other order would wipe the tint from 5 to 10 again.
    for (const auto& r : gone) {
        select(r.start, r.end);
        cursor.setCharFormat(QTextCharFormat());
    }
    for (const auto& r : added) {
        select(r.start, r.end);
        cursor.mergeCharFormat(tags_.at(r.tag).format);
    }
    cursor.endEditBlock();
    return true;
}

void TextPane::tag_configure(const std::string& name, const QTextCharFormat& format,
                             bool document_tag) {
    // An existing tag keeps its ranges and gets a new format and order; an unknown name starts
    // with no ranges.
    Tag& t = tags_[name];
    t.format = format;
    t.document = document_tag;
    t.order = next_order_++;
    // Overlays are repainted at once. A document tag's format is read when ranges are styled, so
    // text already tinted is not touched here.
    if (!document_tag) refresh_overlays();
}

// Ranges are appended, not replaced: a caller that wants a single range calls tag_remove first, as
// _on_orig_span_enter does.
void TextPane::tag_add(const std::string& name, long long start, long long end) {
    auto it = tags_.find(name);
    if (it == tags_.end() || end <= start) return;
    it->second.ranges.push_back({start, end});
    if (it->second.document) {
        QTextCursor cursor(document());
        cursor.setPosition(map_.to_utf16(start));
        cursor.setPosition(map_.to_utf16(end), QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(it->second.format);
    } else {
        refresh_overlays();
    }
}

void TextPane::tag_remove(const std::string& name) {
    auto it = tags_.find(name);
    // Leaves early when there is nothing to remove, which spares rebuilding the overlays when
    // hover handlers clear tags repeatedly.
    if (it == tags_.end() || it->second.ranges.empty()) return;
    // Document tags are only ever replaced with the whole content.
    it->second.ranges.clear();
    if (!it->second.document) refresh_overlays();
}

std::vector<CpRange> TextPane::tag_ranges(const std::string& name) const {
    // Per-finding tags are not in tags_; the number after the prefix is looked up in the spans.
    // With prefix "det_", "det_12" asks for id 12. stoi throws when no number follows, and the
    // answer is then an empty list.
    if (name.rfind(id_prefix_, 0) == 0) {
        try {
            const int id = std::stoi(name.substr(id_prefix_.size()));
            if (auto r = id_range(id)) return {*r};
        } catch (const std::exception&) {
        }
        return {};
    }
    auto it = tags_.find(name);
    return it == tags_.end() ? std::vector<CpRange>{} : it->second.ranges;
}

std::vector<std::string> TextPane::tag_names_at(long long cp) const {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& [name, tag] : tags_)
        for (const auto& r : tag.ranges)
            if (r.start <= cp && cp < r.end) {
                // The order comes first in the pair, so sorting gives paint order. The break lists
                // a tag once even if several of its ranges cover `cp`. A per-finding name is put
                // ahead of them all.
                found.emplace_back(tag.order, name);
                break;
            }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    if (auto id = id_at(cp)) names.push_back(id_prefix_ + std::to_string(*id));
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
}

std::optional<CpRange> TextPane::id_range(int id) const {
    // A linear search, because the spans are sorted by position and not by id.
    for (const auto& s : spans_)
        if (s.id == id) return CpRange{s.start, s.end};
    return std::nullopt;
}

std::optional<int> TextPane::id_at(long long cp) const {
    // Finds the first span that starts after `cp`; with sorted, non-overlapping spans, just the
    // one before it can hold `cp`. The end is exclusive: {5, 9} covers 8 but not 9.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), cp,
                               [](long long v, const IdSpan& s) { return v < s.start; });
    if (it == spans_.begin()) return std::nullopt;
    --it;
    if (cp >= it->start && cp < it->end) return it->id;
    return std::nullopt;
}

// Rebuilds the whole list from the tag table. setExtraSelections replaces the previous list, so an
// empty one removes all overlays. The pointers into tags_ hold because the map does not change
// meanwhile.
void TextPane::refresh_overlays() {
    std::vector<const Tag*> ordered;
    for (const auto& [name, tag] : tags_)
        if (!tag.document && !tag.ranges.empty()) ordered.push_back(&tag);
    std::sort(ordered.begin(), ordered.end(),
              [](const Tag* a, const Tag* b) { return a->order < b->order; });
    QList<QTextEdit::ExtraSelection> selections;
    for (const Tag* tag : ordered)
        for (const auto& r : tag->ranges) {
            QTextEdit::ExtraSelection sel;
            sel.cursor = QTextCursor(document());
            sel.cursor.setPosition(map_.to_utf16(r.start));
            sel.cursor.setPosition(map_.to_utf16(r.end), QTextCursor::KeepAnchor);
            sel.format = tag->format;
            selections.append(sel);
        }
    setExtraSelections(selections);
}

namespace {

// The bar's range plus one page stands for the whole content. With range 0 to 80, page 20 and
// value 40 the total is 100 and the view {0.4, 0.6}. With nothing to scroll the view is {0, 1}.
std::pair<double, double> view_of(const QScrollBar* bar) {
    const double total = static_cast<double>(bar->maximum() - bar->minimum() + bar->pageStep());
    if (total <= 0 || bar->maximum() <= bar->minimum()) return {0.0, 1.0};
    const double first = (bar->value() - bar->minimum()) / total;
    const double last = (bar->value() - bar->minimum() + bar->pageStep()) / total;
    return {first, std::min(1.0, last)};
}

// Inverse of view_of's first value: 0.4 of a total of 100 sets 40. A fraction of 1.0 asks for 100,
// which setValue limits to the maximum of 80.
void moveto(QScrollBar* bar, double first) {
    const double total = static_cast<double>(bar->maximum() - bar->minimum() + bar->pageStep());
    bar->setValue(bar->minimum() + static_cast<int>(std::lround(std::clamp(first, 0.0, 1.0) * total)));
}

}  // namespace

std::pair<double, double> TextPane::yview() const { return view_of(verticalScrollBar()); }
std::pair<double, double> TextPane::xview() const { return view_of(horizontalScrollBar()); }
void TextPane::yview_moveto(double first) { moveto(verticalScrollBar(), first); }
void TextPane::xview_moveto(double first) { moveto(horizontalScrollBar(), first); }

void TextPane::see(long long cp) {
    QTextCursor cursor(document());
    cursor.setPosition(map_.to_utf16(cp));
    // ensureCursorVisible follows the widget's own cursor, so that has to move first; any
    // selection in the pane is lost by it.
    setTextCursor(cursor);
    ensureCursorVisible();
}

long long TextPane::index_at(const QPoint& viewport_pos) const {
    if (content_.empty()) return -1;
    const QTextCursor cursor = cursorForPosition(viewport_pos);
    int pos = cursor.position();
    // cursorForPosition gives the nearest boundary; the character under the
    // pointer is the one before it when the pointer is left of that boundary.
    const QRect r = cursorRect(cursor);
    // The block test keeps the step back from landing on the line break of the previous paragraph.
    // Stepping back over a surrogate pair ends between its halves, which to_code_point maps to
    // that character.
    if (viewport_pos.x() < r.left() && pos > cursor.block().position()) pos -= 1;
    // The boundary after the last character maps to the size of the content, one past the last
    // valid offset.
    return std::min(map_.to_code_point(pos), static_cast<long long>(content_.size()) - 1);
}

QRect TextPane::char_rect(long long cp) const {
    QTextCursor a(document());
    a.setPosition(map_.to_utf16(cp));
    QTextCursor b(document());
    b.setPosition(map_.to_utf16(cp + 1));
    const QRect ra = cursorRect(a);
    const QRect rb = cursorRect(b);
    // The next boundary is no use as a right edge when it lies on another line or not to the
    // right, as at a wrap or a line's end; an average width stands in.
    if (rb.top() != ra.top() || rb.left() <= ra.left())
        return QRect(ra.left(), ra.top(), fontMetrics().averageCharWidth(), ra.height());
    return QRect(ra.left(), ra.top(), rb.left() - ra.left(), ra.height());
}

void TextPane::set_hovered(std::optional<int> id) {
    if (id == hovered_) return;
    const auto old = hovered_;
    // Stored before the callbacks run, so one that looks back into the pane meets the new state.
    // Leave goes before enter: _on_orig_span_leave clears the tag that _on_orig_span_enter sets,
    // and the reverse order would wipe the new hover.
    hovered_ = id;
    if (old && on_span_leave) on_span_leave(*old);
    if (id && on_span_enter) on_span_enter(*id);
}

void TextPane::mouseMoveEvent(QMouseEvent* event) {
    QPlainTextEdit::mouseMoveEvent(event);
    const QPoint p = event->position().toPoint();
    const long long cp = index_at(p);
    // An empty pane gives -1 and a pointer off every finding gives no id; both end the current
    // hover.
    set_hovered(cp < 0 ? std::nullopt : id_at(cp));
    if (on_motion) on_motion(p);
}

void TextPane::mousePressEvent(QMouseEvent* event) {
    // The base class goes first, so its cursor and selection handling is done before a click
    // callback acts.
    QPlainTextEdit::mousePressEvent(event);
    if (event->button() != Qt::LeftButton || !on_span_click) return;
    const long long cp = index_at(event->position().toPoint());
    if (cp < 0) return;
    if (auto id = id_at(cp)) on_span_click(*id, event->globalPosition().toPoint());
}

bool TextPane::viewportEvent(QEvent* event) {
    // No move event follows once the pointer is outside, so a finding at the edge would otherwise
    // stay hovered.
    if (event->type() == QEvent::Leave) {
        set_hovered(std::nullopt);
        if (on_pointer_leave) on_pointer_leave();
    }
    return QPlainTextEdit::viewportEvent(event);
}

void TextPane::report_yview() {
    if (!on_yscroll) return;
    const auto [first, last] = yview();
    on_yscroll(first, last);
}

// ---------------------------------------------------------------------------
// The window's pane operations

namespace {

QTextCharFormat tag_format(bool underline, const char* background) {
    QTextCharFormat f;
    if (underline) f.setFontUnderline(true);
    // A null background stays unset rather than white, so an underline-only tag leaves a tint
    // beneath it visible.
    if (background) f.setBackground(QColor(background));
    return f;
}

}  // namespace

void MaskingApp::configure_pane_tags() {
    orig_pane->tag_configure("mask_span_normal", tag_format(true, "#fff8cc"), true);
    orig_pane->tag_configure("mask_span_review", tag_format(true, "#fff1f1"), true);
    orig_pane->tag_configure("selected", tag_format(true, nullptr));
    masked_pane->tag_configure("highlight", tag_format(true, nullptr));
    masked_pane->tag_configure("mask_span_hover", tag_format(false, "#fff7bf"));
    // Configured last, so its background wins over the hover tint when a finding is both selected
    // and hovered.
    masked_pane->tag_configure("mask_span_selected", tag_format(true, "#fff3a3"));
}

std::u32string MaskingApp::_replacement_for(const Detection& d) const {
    return mireval::_replacement_for(d, use_blackout, black_min_len);
}

void MaskingApp::_render_texts(bool keep_scroll) {
    std::map<std::string, std::pair<double, double>> views;
    // Read before the panes change, because set_content moves the cursor to the start and can
    // relayout the text.
    if (keep_scroll) views = _capture_text_scroll_positions();

    // Tags are configured anew on every render, in their fixed order, so the
    // later tag keeps winning where backgrounds overlap.
    configure_pane_tags();

    PlacedText placed = place_findings(original_text, detections, use_blackout, black_min_len);
    std::vector<TextPane::StyledRange> styled;
    std::vector<TextPane::IdSpan> orig_spans, masked_spans;
    // The spans keep the order in which place_findings returns them; id_at relies on that being
    // sorted and free of overlaps.
    for (const Placement& p : placed.placed) {
        const Detection* d = p.detection;
        masked_spans.push_back({p.masked_start, p.masked_end, d->id});
        styled.push_back({p.start, p.end, d->is_review ? "mask_span_review" : "mask_span_normal"});
        // A finding with an empty range in the original gets no span there but still has one in
        // the masked pane. Its styled entry is dropped by set_content.
        if (p.end > p.start) orig_spans.push_back({p.start, p.end, d->id});
    }
    std::u32string& masked = placed.masked_text;

    orig_pane->set_content(original_text, styled, std::move(orig_spans));
    masked_pane->set_content(masked, {}, std::move(masked_spans));
    // Uses the same placement as the panes, so boxes and text show the same findings.
    _refresh_page_boxes(placed);

    if (keep_scroll) {
        _restore_text_scroll_positions(views);
    } else {
        orig_pane->yview_moveto(0);
        masked_pane->yview_moveto(0);
    }
}

long long MaskingApp::_offset_from_index(int index) const {
    return orig_pane->positions().to_code_point(index);
}

std::map<std::string, std::pair<double, double>> MaskingApp::_capture_text_scroll_positions() const {
    std::map<std::string, std::pair<double, double>> state;
    // The keys are read by position when restoring: character 0 names the pane, character 2 the
    // axis. A pane that does not exist leaves no entry.
    if (orig_pane) {
        state["o_yview"] = orig_pane->yview();
        state["o_xview"] = orig_pane->xview();
    }
    if (masked_pane) {
        state["m_yview"] = masked_pane->yview();
        state["m_xview"] = masked_pane->xview();
    }
    return state;
}

void MaskingApp::_restore_text_scroll_positions(
    const std::map<std::string, std::pair<double, double>>& state) {
    // Restoring one pane reports to the other; the captured state already
    // says where both belong.
    const bool was = scroll_syncing_;
    scroll_syncing_ = true;
    for (const auto& [key, view] : state) {
        TextPane* pane = key[0] == 'o' ? orig_pane : masked_pane;
        if (!pane) continue;
        if (key[2] == 'y')
            pane->yview_moveto(view.first);
        else
            pane->xview_moveto(view.first);
    }
    scroll_syncing_ = was;
}

void MaskingApp::_leave_all() {
    masked_pane->tag_remove("highlight");
    masked_pane->tag_remove("mask_span_hover");
    list_view->clear_highlights();
}

void MaskingApp::_on_orig_span_enter(int det_id) {
    // tag_add appends, so without this the previous finding would stay highlighted beside the new
    // one.
    masked_pane->tag_remove("mask_span_hover");
    if (auto r = masked_pane->id_range(det_id))
        masked_pane->tag_add("mask_span_hover", r->start, r->end);
}

void MaskingApp::_on_orig_span_leave(int) { masked_pane->tag_remove("mask_span_hover"); }

void MaskingApp::_on_orig_span_click(int det_id, const QPoint& global_pos) {
    // Exceptions must not travel up through Qt's event handling. If the selection throws, the id
    // is not stored and no menu opens.
    try {
        _select_detection(det_id);
        selected_det_id = det_id;
        _show_unmask_menu(det_id, "orig", global_pos);
    } catch (const std::exception&) {
    }
}

void MaskingApp::_on_masked_span_click(int det_id, const QPoint& global_pos) {
    try {
        _select_detection(det_id);
        selected_det_id = det_id;
        _show_unmask_menu(det_id, "masked", global_pos);
    } catch (const std::exception&) {
    }
}

void MaskingApp::_masked_hover(const QPoint& viewport_pos) {
    const long long cp = masked_pane->index_at(viewport_pos);
    const std::optional<int> id = cp < 0 ? std::nullopt : masked_pane->id_at(cp);
    // Cleared before the new highlight is set, and also when the pointer is over no finding, so
    // nothing lingers.
    _leave_all();
    if (id) _hover_from_list(*id);
}

void MaskingApp::_sync_scroll_o(double first, double) {
    if (scroll_syncing_) return;
    // Moving the other pane makes its scroll bar report in turn; the flag makes that report return
    // at once instead of bouncing back. Fractions are passed, not pixels, so texts of different
    // length move in proportion.
    scroll_syncing_ = true;
    masked_pane->yview_moveto(first);
    scroll_syncing_ = false;
}

void MaskingApp::_sync_scroll_m(double first, double) {
    if (scroll_syncing_) return;
    scroll_syncing_ = true;
    orig_pane->yview_moveto(first);
    scroll_syncing_ = false;
}

void MaskingApp::_on_page_jump_request(Detection* d) {
    if (!d || !d->page_idx) return;
    namespace fs = std::filesystem;
    const std::string doc_id = current_file ? fs::path(*current_file).filename().string() : "";
    // A failed audit write is swallowed, so it does not stop the jump.
    auto record = [&](json r) {
        try {
            append_audit_log(audit_path, r);
        } catch (const std::exception&) {
        }
    };
    // The page view shows the page as it will be saved; an outside viewer
    // would show the original, unmasked.
    if (page_reading) {
        _show_page_view(true);
        page_view->show_page(static_cast<int>(*d->page_idx));
        _select_detection(d->id);
        // page_idx counts from 0 and people count from 1: index 0 is logged as p.1.
        log("page jump: p." + std::to_string(*d->page_idx + 1) + " in the page view");
        record(json{{"action", "page_jump_request"},
                    {"doc_id", doc_id},
                    {"page_idx", *d->page_idx},
                    {"result", "page_view"}});
        return;
    }
    // The error_code overloads report a file system failure through `ec` instead of throwing;
    // exists then yields false and the jump is recorded as skipped.
    std::error_code ec;
    if (!current_file || !fs::exists(*current_file, ec)) {
        log("page jump: source file not available");
        record(json{{"action", "page_jump_request"},
                    {"doc_id", doc_id},
                    {"page_idx", *d->page_idx},
                    {"result", "skipped:source_unavailable"}});
        return;
    }
    const long long page = *d->page_idx + 1;
    std::string path = fs::absolute(*current_file, ec).string();
    std::replace(path.begin(), path.end(), '\\', '/');
    // An absolute POSIX path already starts with "/"; "file:///" plus it
    // would give four slashes, which no viewer reads as a local file.
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    const std::string address = "file:///" + path + "#page=" + std::to_string(page);
    try {
        const QUrl url(QString::fromStdString(address));
        const bool ok = options.open_url ? options.open_url(url) : QDesktopServices::openUrl(url);
        // A refused address is turned into an exception, so it is logged and recorded by the same
        // handler as a thrown error.
        if (!ok) throw std::runtime_error("no handler opened " + address);
        log("page jump: opened p." + std::to_string(page) + " (viewer support varies)");
        record(json{{"action", "page_jump_request"},
                    {"doc_id", doc_id},
                    {"page_idx", *d->page_idx},
                    {"page_no_1indexed", page},
                    {"entity_type", d->entity_type},
                    {"result", "opened"}});
    } catch (const std::exception& e) {
        log(std::string("page jump failed: ") + e.what());
        record(json{{"action", "page_jump_request"},
                    {"doc_id", doc_id},
                    {"page_idx", *d->page_idx},
                    {"result", std::string("error:") + e.what()}});
    }
}

void MaskingApp::_start_page_reading() {
    if (!current_file || !engine) return;
    // Everything the worker needs is copied here, so the other thread reads no member of the
    // window. The QPointer becomes null if the window is destroyed in the meantime.
    const std::string file = *current_file;
    const int generation = document_generation;
    const PdfOptions opts = _get_pdf_options(*engine);
    const bool ocr = _get_ocr_options(engine->policy).enabled;
    const QPointer<MaskingApp> window(this);
    auto bus = log_bus;
    auto worker = [window, file, generation, opts, ocr, bus] {
        std::shared_ptr<PageReading> reading;
        std::string error;
        // An exception leaving a thread's function ends the program, so the message is carried to
        // the window instead.
        try {
            reading = read_pages(file, ocr, [bus](const std::string& l) { bus->emit(l); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        post_to_window(window, [reading, error, generation, opts](MaskingApp& w) {
            // A different number means the document has changed since the reading began, and the
            // result is dropped without a message.
            if (w.document_generation != generation) return;
            if (!reading) {
                w.log("page view unavailable: " + error);
                return;
            }
            // Offsets that do not count in the analysed text would paint
            // boxes in the wrong places: no page view rather than a wrong one.
            if (reading->text != w.original_text) {
                w.log("page view unavailable: the page reading differs from the analysed text");
                return;
            }
            // Must be set before the calls below: _refresh_page_boxes, reached through
            // _render_texts, and _show_page_view both return early while it is empty.
            w.page_reading = reading;
            w.page_view->set_reading(reading, opts.dpi, opts.grayscale);
            w.page_toggle_button->show();
            w._render_texts(true);
            w._show_page_view(w.page_mode);
            w.log("page view ready: " + std::to_string(w.page_view->page_count()) + " page(s)");
        });
    };
    try {
        // Starting a thread can itself throw, for instance when the system has no more to give;
        // the text panes go on without a page view.
        std::thread(std::move(worker)).detach();
    } catch (const std::exception& e) {
        log(std::string("page view unavailable: ") + e.what());
    }
}

void MaskingApp::_refresh_page_boxes(const PlacedText& placed) {
    if (!page_reading || !engine) return;
    const PdfOptions opts = _get_pdf_options(*engine);
    page_view->set_boxes(page_boxes(*page_reading, placed, opts.dpi, opts.rect_pad_px));
    // The selection is passed on again after the new boxes are in place.
    if (selected_det_id) page_view->set_selected(selected_det_id);
}

void MaskingApp::_show_page_view(bool on) {
    // Remembered even when no page can be shown yet; _start_page_reading applies it once the
    // reading arrives. The empty card is left in front while it is the current widget.
    page_mode = on;
    if (!page_reading || masked_stack->currentWidget() == masked_empty_card) return;
    // The cast gives both branches a common pointer type, which the conditional operator needs.
    masked_stack->setCurrentWidget(on ? static_cast<QWidget*>(page_view) : masked_pane);
    // The label names the view a press would switch to, not the one on show.
    page_toggle_button->setText(on ? "テキストで表示" : "ページで表示");
}

}  // namespace mireval
