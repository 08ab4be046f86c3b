// The two text panes: the original text with every switched-on finding
// underlined on a tinted background, and the preview of the masked text that
// the window computes from the review list.
//
// A pane is a read-only QPlainTextEdit with a small model of named tags over
// code-point ranges of its content. Two kinds of tag exist: document tags
// (the review/normal tints of the original pane) become QTextCharFormat
// ranges of the document when the content is set; overlay tags (hover,
// highlight, selection) become extra selections, painted in the order the
// tags were configured, so a tag configured later wins where backgrounds
// overlap. Per-finding tags (`o_det_<id>`, `det_<id>`) carry no display and
// are kept as a sorted span list for pointer look-ups.
//
// QString counts UTF-16 units while every offset of the system counts code
// points; CodePointMap converts between the two so that characters outside
// the BMP never shift a finding.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>

#include "detection.h"
#include "review_state.h"

namespace mireval {

// Position conversion for one text: code-point offsets <-> UTF-16 positions.
class CodePointMap {
public:
    CodePointMap() = default;
    explicit CodePointMap(const std::u32string& text) { build(text); }
    void build(const std::u32string& text);

    long long size() const { return size_; }
    // Both clamp to the text. A UTF-16 position between the two halves of a
    // surrogate pair maps to the code point of that pair.
    int to_utf16(long long cp) const;
    long long to_code_point(int utf16) const;

private:
    long long size_ = 0;
    std::vector<long long> astral_;  // code-point offsets of characters above U+FFFF
};

QString to_qstring(const std::u32string& text);

struct CpRange {
    long long start = 0;
    long long end = 0;
    bool operator==(const CpRange&) const = default;
};

class TextPane : public QPlainTextEdit {
    Q_OBJECT
public:
    // `id_tag_prefix` names the per-finding tags ("o_det_" or "det_").
    TextPane(const std::string& id_tag_prefix, QWidget* parent = nullptr);

    struct StyledRange {
        long long start;
        long long end;
        std::string tag;  // a document tag
    };
    struct IdSpan {
        long long start;
        long long end;
        int id;
    };

    // Replaces the whole content. Every overlay range and every per-finding
    // span of the previous content is dropped; `styled` ranges of document
    // tags are applied; `spans` (sorted, non-overlapping) become the
    // per-finding tags.
    void set_content(const std::u32string& text, const std::vector<StyledRange>& styled,
                     std::vector<IdSpan> spans);
    const std::u32string& content() const { return content_; }
    const CodePointMap& positions() const { return map_; }

    // Configures a tag anew: a reconfigured tag also moves to the end of the
    // paint order.
    void tag_configure(const std::string& name, const QTextCharFormat& format,
                       bool document_tag = false);
    void tag_add(const std::string& name, long long start, long long end);
    void tag_remove(const std::string& name);  // everywhere
    std::vector<CpRange> tag_ranges(const std::string& name) const;
    // Names of every tag covering the character at `cp`, per-finding tags
    // included.
    std::vector<std::string> tag_names_at(long long cp) const;

    std::optional<CpRange> id_range(int id) const;
    std::optional<int> id_at(long long cp) const;
    const std::vector<IdSpan>& id_spans() const { return spans_; }

    // Views as (first, last) visible fractions of the content.
    std::pair<double, double> yview() const;
    std::pair<double, double> xview() const;
    void yview_moveto(double first);
    void xview_moveto(double first);
    // Scrolls so that the character at `cp` is visible.
    void see(long long cp);

    // Code point under a viewport position (the nearest one on its line),
    // -1 for an empty pane.
    long long index_at(const QPoint& viewport_pos) const;
    // Viewport rectangle of the character at `cp`.
    QRect char_rect(long long cp) const;

    // Pointer bindings of the per-finding tags, and pane-wide ones.
    std::function<void(int)> on_span_enter;
    std::function<void(int)> on_span_leave;
    std::function<void(int, const QPoint& global_pos)> on_span_click;
    std::function<void(const QPoint& viewport_pos)> on_motion;
    std::function<void()> on_pointer_leave;
    // Vertical view reports (first, last) whenever the view moves.
    std::function<void(double, double)> on_yscroll;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Tag {
        QTextCharFormat format;
        bool document = false;
        int order = 0;
        std::vector<CpRange> ranges;
    };
    void refresh_overlays();
    // The whole text set anew, then `styled` applied.
    void replace_content(const std::u32string& text, const std::vector<StyledRange>& styled);
    // The same result by replacing the one stretch where `text` differs from
    // the content and restyling the ranges that changed; false (nothing
    // done) when that is not the cheaper way.
    bool update_in_place(const std::u32string& text, const std::vector<StyledRange>& styled);
    void set_hovered(std::optional<int> id);
    void report_yview();

    std::string id_prefix_;
    std::u32string content_;
    CodePointMap map_;
    std::map<std::string, Tag> tags_;
    int next_order_ = 0;
    std::vector<IdSpan> spans_;
    // The document-tag ranges the content carries, sorted as given.
    std::vector<StyledRange> applied_;
    std::optional<int> hovered_;
};

}  // namespace mireval
