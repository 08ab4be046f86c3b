/*
 * Turns the characters of masked findings into pixel boxes per page, then counts the boxes that
 * still show a non-black pixel. Boxes gather while the pipeline builds its rectangles, and must
 * use the dpi the page is rendered at. The count runs after _paint_rects and before encoding, and
 * a nonzero one becomes an error residual.
 */
#include "paint_check.h"

#include <algorithm>
#include <cmath>

namespace mireval {

void add_glyph_pixels(GlyphPixelsByPage& out, const TextBoxes& boxes, size_t start, size_t end,
                      const std::vector<std::pair<double, double>>& page_sizes, int dpi) {
    end = std::min(end, boxes.size());
    for (size_t i = start; i < end; ++i) {
        const CharPos c = boxes.at(i);
        if (!c.is_positioned() || c.page_idx < 0 ||
            static_cast<size_t>(c.page_idx) >= page_sizes.size())
            continue;
        const BBox px = pdf_bbox_to_image_bbox(
            {c.x0, c.y0, c.x1, c.y1}, page_sizes[static_cast<size_t>(c.page_idx)].second, dpi);
        // Rounding inward leaves out edge pixels the glyph only partly covers: 10.2 to 14.7 gives
        // columns 11 to 13, while 10.2 to 11.9 gives 11 to 10, which is dropped below.
        const GlyphPixels g{static_cast<int>(std::ceil(px[0])), static_cast<int>(std::ceil(px[1])),
                            static_cast<int>(std::floor(px[2])) - 1,
                            static_cast<int>(std::floor(px[3])) - 1};
        if (g[0] <= g[2] && g[1] <= g[3]) out[c.page_idx].push_back(g);
    }
}

size_t count_unpainted_glyphs(const QImage& painted, const std::vector<GlyphPixels>& glyphs) {
    const QImage::Format f = painted.format();
    const int bpp = f == QImage::Format_Grayscale8 ? 1
                    : f == QImage::Format_RGB888   ? 3
                    : f == QImage::Format_RGB32    ? 4
                                                   : 0;
    if (bpp == 0 || painted.isNull()) return glyphs.size();
    size_t unpainted = 0;
    for (const GlyphPixels& g : glyphs) {
        // A box wholly outside the image ends up with an empty range and stays black.
        const int x0 = std::max(g[0], 0), y0 = std::max(g[1], 0);
        const int x1 = std::min(g[2], painted.width() - 1);
        const int y1 = std::min(g[3], painted.height() - 1);
        bool black = true;
        for (int y = y0; black && y <= y1; ++y) {
            const uchar* row = painted.constScanLine(y);
            if (bpp == 4) {
                const auto* px = reinterpret_cast<const QRgb*>(row);
                // The mask drops the alpha byte, which is 0xff in painted black.
                for (int x = x0; black && x <= x1; ++x) black = (px[x] & 0xffffff) == 0;
                continue;
            }
            const uchar* from = row + static_cast<size_t>(x0) * bpp;
            const uchar* to = row + static_cast<size_t>(x1 + 1) * bpp;
            // An empty column range must be caught first, as from would lie past to.
            black = x0 > x1 || std::all_of(from, to, [](uchar v) { return v == 0; });
        }
        unpainted += black ? 0 : 1;
    }
    return unpainted;
}

std::string unpainted_glyphs_detail(int page_number, size_t count) {
    return "page " + std::to_string(page_number) + ": " + std::to_string(count) +
           " glyph(s) of masked findings not painted over";
}

}  // namespace mireval
