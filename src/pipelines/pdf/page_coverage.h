// Whether a page's text layer covers what is drawn on it: a page whose text
// layer is empty, or whose ink lies mostly outside its characters' boxes (a
// scan, a picture of a signed page), cannot be masked from its text and is
// reported instead of being passed through silently.
//
// The rendered page is sampled on a coarse grid (every 8th pixel both ways);
// ink is a sample darker than mid-gray once composited over white. A page
// "lacks text" when it has no character and some ink, or when the ink outside
// the (slightly grown) character boxes is at least 1% of the page and more
// than twice the ink inside them -- so table rules, a seal or a logo on a
// text page do not count, a scanned page among text pages does.
#pragma once

#include <QImage>
#include <array>
#include <string>
#include <vector>

#include "pdf_text.h"

namespace mireval {

struct TextCoverage {
    size_t glyphs = 0;          // positioned characters on the page
    long long samples = 0;      // grid samples taken
    long long ink = 0;          // samples with ink
    long long ink_in_text = 0;  // ... inside a character box

    bool lacks_text() const;
};

// All that the check needs of one page's text: the sample cells that its
// characters' grown boxes cover, as rectangles of cells (the characters of a
// line or a column merge into one), and how many positioned characters it
// has. A few hundred bytes a page where the boxes take 20 bytes a character,
// so a long document keeps these through the rendering instead of its boxes.
struct TextFootprint {
    size_t glyphs = 0;
    // First column, first row, last column, last row of sample cells, both
    // ends included; the last ones are not yet clipped to the page image.
    std::vector<std::array<int, 4>> cells;
};

// `glyphs` in PDF points (origin bottom-left) on a page `page_height_pt`
// high that is rendered at `dpi`.
TextFootprint text_footprint(const std::vector<CharPos>& glyphs, double page_height_pt,
                             double dpi);
// The same for the characters of page `page_idx` of an analysis text.
TextFootprint text_footprint(const TextBoxes& boxes, int page_idx, double page_height_pt,
                             double dpi);

// `page` as rendered at the footprint's `dpi` (any QImage format;
// transparent is paper).
TextCoverage measure_text_coverage(const QImage& page, const TextFootprint& footprint);
// The same from the characters themselves.
TextCoverage measure_text_coverage(const QImage& page, const std::vector<CharPos>& glyphs,
                                   double page_height_pt, double dpi);
TextCoverage measure_text_coverage(const QImage& page, const TextBoxes& boxes, int page_idx,
                                   double page_height_pt, double dpi);

// "warning:pdf_page_without_text (page 3)" or "(pages 1, 4)": the warning the
// route adds to pdf_warnings, page numbers counted from 1.
std::string page_without_text_warning(const std::vector<int>& page_numbers);

// `code` followed by the pages in the same form: "<code> (page 3)",
// "<code> (pages 1, 4)".
std::string page_list_note(const std::string& code, const std::vector<int>& page_numbers);

}  // namespace mireval
