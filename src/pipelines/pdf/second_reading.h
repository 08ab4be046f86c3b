// The second reading of a PDF's text pages: besides the layout's reading
// order (layout.h), the engine reads the characters in the order the PDF
// stores them, line by line as poppler's own text gives them. A layout fault
// (two lines merged, a column read across, a glyph put in the wrong line)
// then cannot hide a finding: whatever either reading finds is painted, and
// what only the stored order found is named in the report, so the fault is
// seen instead of leaking.
//
// The two readings share their glyph boxes exactly (both come from the same
// poppler rectangles), so a glyph is known in both by its page and box.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "mask_report.h"
#include "pdf_text.h"

namespace mireval {

// Glyphs (page and box) that the findings of one reading cover, held as a
// sorted list of 20-byte keys (boxes in single precision: the same glyph
// gives the same key in both readings). Not thread-safe: the first
// contains() after an add_range() sorts the list.
class GlyphSet {
  public:
    // Every positioned character of [start, end) of `boxes`.
    void add_range(const TextBoxes& boxes, size_t start, size_t end);
    bool contains(const CharPos& c) const;
    size_t size() const;

  private:
    struct Key {
        int32_t page;
        float x0, y0, x1, y1;
        // Spelled out rather than defaulted with <=>: the PDF worker that
        // includes this header is compiled as C++17 under clang (qpdf).
        bool operator<(const Key& o) const {
            return std::tie(page, x0, y0, x1, y1) < std::tie(o.page, o.x0, o.y0, o.x1, o.y1);
        }
        bool operator==(const Key& o) const {
            return std::tie(page, x0, y0, x1, y1) == std::tie(o.page, o.x0, o.y0, o.x1, o.y1);
        }
    };
    static Key key_of(const CharPos& c);
    mutable std::vector<Key> keys_;
    mutable bool sorted_ = true;
};

// A finding of the stored-order reading that the layout's reading does not
// hold: [start, end) of the stored-order text, its first page (from 0).
struct SecondReadingFinding {
    size_t start = 0;
    size_t end = 0;
    int page_idx = 0;
    std::string entity_type;
    std::string original;
};

// The hits of the stored-order reading (over `second_boxes`) to mask that
// have at least one glyph outside `first_reading` -- the glyphs the layout
// reading's findings cover, masked or kept, so that a finding the reviewer
// kept is not painted because the second reading found it again. Hits with
// no positioned glyph are left out: they have nothing to paint.
std::vector<SecondReadingFinding> findings_only_in_second_reading(
    const std::vector<Hit>& second_hits, const TextBoxes& second_boxes,
    const GlyphSet& first_reading);

// "info:pdf_second_reading_only (page 2)" or "(pages 1, 3)": pages numbered
// from 1, each once, in order.
std::string second_reading_note(const std::vector<SecondReadingFinding>& findings);

}  // namespace mireval
