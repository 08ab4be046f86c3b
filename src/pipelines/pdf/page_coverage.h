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

// `glyphs` in PDF points (origin bottom-left) on a page `page_height_pt`
// high, `page` rendered at `dpi` (any QImage format; transparent is paper).
TextCoverage measure_text_coverage(const QImage& page, const std::vector<CharPos>& glyphs,
                                   double page_height_pt, double dpi);
// The same for the characters of page `page_idx` of an analysis text.
TextCoverage measure_text_coverage(const QImage& page, const TextBoxes& boxes, int page_idx,
                                   double page_height_pt, double dpi);

// "warning:pdf_page_without_text (page 3)" or "(pages 1, 4)": the warning the
// route adds to pdf_warnings, page numbers counted from 1.
std::string page_without_text_warning(const std::vector<int>& page_numbers);

}  // namespace mireval
