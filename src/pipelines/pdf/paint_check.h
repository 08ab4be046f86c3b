// The paint check: after a page is painted, every glyph of every masked
// finding must be black over its whole box in the image that is written.
// The rectangles are built to cover the glyphs, so this holds by
// construction; the check is the witness that catches a rectangle lost,
// clipped or put on the wrong page, which would otherwise leave part of a
// finding readable in a run that reports success. A glyph left unpainted
// fails the document the way a failed post-check does.
#pragma once

#include <QImage>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pdf_text.h"

namespace mireval {

// Pixels wholly inside one glyph's box: first column, first row, last
// column, last row, all included. A box narrower than a pixel has none.
using GlyphPixels = std::array<int, 4>;

// Page index (from 0) -> the glyph boxes to find black on that page.
using GlyphPixelsByPage = std::map<int, std::vector<GlyphPixels>>;

// The boxes of the positioned characters [start, end) of `boxes`, on pages
// of the given sizes (points) rendered at `dpi`.
void add_glyph_pixels(GlyphPixelsByPage& out, const TextBoxes& boxes, size_t start, size_t end,
                      const std::vector<std::pair<double, double>>& page_sizes, int dpi);

// How many of `glyphs` have a pixel inside `painted` that is not black.
// Parts of a box outside the image are not drawn and so cannot show.
// `painted` is Grayscale8, RGB888 or RGB32 as the route paints them; any
// other format counts every glyph as unpainted.
size_t count_unpainted_glyphs(const QImage& painted, const std::vector<GlyphPixels>& glyphs);

// The post-check error residual's detail for `count` glyphs left visible on
// page `page_number` (from 1).
std::string unpainted_glyphs_detail(int page_number, size_t count);

}  // namespace mireval
