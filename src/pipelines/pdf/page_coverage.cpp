/*
 * Decides whether a rendered page shows ink that its text layer does not account for. Character
 * boxes are first reduced to rectangles of sample cells, which needs no image, so this can be done
 * well before rendering. The rendered page is then sampled on the same grid, and each dark sample
 * is counted as inside or outside those rectangles. The verdict is drawn from these counts alone,
 * and page numbers are formatted into a warning separately. Both halves share one cell size, and
 * the boxes must be converted at the resolution the page is rendered at, or the rectangles miss
 * their glyphs.
 */
#include "page_coverage.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace mireval {

namespace {

constexpr int STEP = 8;         // sample every 8th pixel in both directions
constexpr int INK_BELOW = 128;  // gray value of ink once over white paper
constexpr double BOX_GROWTH_PX = 2.0;

// The weights add up to 1000, so white stays exactly 255 and integer arithmetic is enough.
int luminance(int r, int g, int b) { return (r * 299 + g * 587 + b * 114) / 1000; }

// The gray value of pixel x of a scan line, composited over white.
int gray_at(const QImage& image, const uchar* line, int x) {
    // `line` must point into `image`'s own buffer: the default case recovers the row number from
    // its distance to the first byte.
    switch (image.format()) {
        case QImage::Format_Grayscale8:
            return line[x];
        case QImage::Format_RGB888: {
            const uchar* p = line + 3 * x;
            return luminance(p[0], p[1], p[2]);
        }
        case QImage::Format_ARGB32: {  // straight alpha, as the rasteriser draws
            // Black at alpha 128 over white gives 255 * 127 / 255 = 127, just dark enough for ink;
            // at alpha 127 it gives 128 and counts as paper.
            const QRgb v = reinterpret_cast<const QRgb*>(line)[x];
            const int a = qAlpha(v);
            if (a == 0) return 255;
            return luminance((qRed(v) * a + 255 * (255 - a)) / 255,
                             (qGreen(v) * a + 255 * (255 - a)) / 255,
                             (qBlue(v) * a + 255 * (255 - a)) / 255);
        }
        case QImage::Format_ARGB32_Premultiplied:
        case QImage::Format_RGB32: {
            const QRgb v = reinterpret_cast<const QRgb*>(line)[x];
            // Premultiplied colours already carry their alpha, so adding the white share 255 -
            // alpha completes the blend. RGB32 has no alpha, so nothing is added whatever its top
            // byte holds.
            const int paper = image.format() == QImage::Format_RGB32 ? 0 : 255 - qAlpha(v);
            return luminance(qRed(v) + paper, qGreen(v) + paper, qBlue(v) + paper);
        }
        default: {
            const QColor c = image.pixelColor(
                x, static_cast<int>((line - image.constBits()) / image.bytesPerLine()));
            const double a = c.alphaF();
            return luminance(static_cast<int>(c.red() * a + 255 * (1 - a)),
                             static_cast<int>(c.green() * a + 255 * (1 - a)),
                             static_cast<int>(c.blue() * a + 255 * (1 - a)));
        }
    }
}

}  // namespace

bool TextCoverage::lacks_text() const {
    // Without samples (a null image) the character count alone decides.
    if (samples <= 0) return glyphs == 0;
    if (glyphs == 0) return ink > 0;
    const long long outside = ink - ink_in_text;
    // Both tests must hold. With 10000 samples, 100 outside and 49 inside lack text (100 > 98),
    // while 100 outside and 50 inside do not.
    return outside * 100 >= samples && outside > 2 * ink_in_text;
}

std::string page_without_text_warning(const std::vector<int>& page_numbers) {
    return page_list_note("warning:pdf_page_without_text", page_numbers);
}

std::string page_list_note(const std::string& code, const std::vector<int>& page_numbers) {
    // Numbers are printed as given, so the caller passes them counted from 1 and in the order
    // wanted.
    std::string out = code + " (page";
    if (page_numbers.size() > 1) out += "s";
    for (size_t i = 0; i < page_numbers.size(); ++i)
        out += (i ? ", " : " ") + std::to_string(page_numbers[i]);
    return out + ")";
}

namespace {

// for_each_glyph(fn) calls fn(const CharPos&) for every character of the page.
template <class ForEachGlyph>
TextFootprint footprint_of(ForEachGlyph&& for_each_glyph, double page_height_pt, double dpi) {
    TextFootprint out;
    for_each_glyph([&](const CharPos& c) {
        if (!c.is_positioned()) return;
        // Counted before any merging, so the total stays one per positioned character however few
        // rectangles result.
        ++out.glyphs;
        // Edges grow by 2 pixels and then outward to whole cells: a box from pixel 100 to 112
        // gives floor(98 / 8) = 12 to ceil(114 / 8) = 15.
        const BBox px = pdf_bbox_to_image_bbox({c.x0, c.y0, c.x1, c.y1}, page_height_pt, dpi);
        const std::array<int, 4> cell = {
            std::max(0, static_cast<int>(std::floor((px[0] - BOX_GROWTH_PX) / STEP))),
            std::max(0, static_cast<int>(std::floor((px[1] - BOX_GROWTH_PX) / STEP))),
            static_cast<int>(std::ceil((px[2] + BOX_GROWTH_PX) / STEP)),
            static_cast<int>(std::ceil((px[3] + BOX_GROWTH_PX) / STEP))};
        // A rectangle that overlaps or touches the previous one along the
        // same rows (or columns) joins it: the union covers the same cells,
        // and clipping the union later clips each part alike.
        if (!out.cells.empty()) {
            std::array<int, 4>& last = out.cells.back();
            // Only identical rows may join, otherwise the union would cover cells of neither box.
            // Columns 12-15 and 16-19 become 12-19; a next box starting at 17 stays separate.
            if (cell[1] == last[1] && cell[3] == last[3] && cell[0] <= last[2] + 1 &&
                cell[2] >= last[0] - 1) {
                last[0] = std::min(last[0], cell[0]);
                last[2] = std::max(last[2], cell[2]);
                return;
            }
            if (cell[0] == last[0] && cell[2] == last[2] && cell[1] <= last[3] + 1 &&
                cell[3] >= last[1] - 1) {
                last[1] = std::min(last[1], cell[1]);
                last[3] = std::max(last[3], cell[3]);
                return;
            }
        }
        out.cells.push_back(cell);
    });
    out.cells.shrink_to_fit();
    return out;
}

}  // namespace

TextFootprint text_footprint(const std::vector<CharPos>& glyphs, double page_height_pt,
                             double dpi) {
    return footprint_of(
        [&glyphs](auto&& fn) {
            for (const CharPos& c : glyphs) fn(c);
        },
        page_height_pt, dpi);
}

TextFootprint text_footprint(const TextBoxes& boxes, int page_idx, double page_height_pt,
                             double dpi) {
    return footprint_of([&](auto&& fn) { boxes.for_each_on_page(page_idx, fn); }, page_height_pt,
                        dpi);
}

TextCoverage measure_text_coverage(const QImage& page, const TextFootprint& footprint) {
    TextCoverage cov;
    cov.glyphs = footprint.glyphs;
    // Samples stay 0 here, which `lacks_text` handles on its own.
    if (page.isNull()) return cov;
    // Rounded up so that a partial last cell is sampled too: a width of 17 gives 3 columns, at
    // pixels 0, 8 and 16, all within the image.
    const int gw = (page.width() + STEP - 1) / STEP, gh = (page.height() + STEP - 1) / STEP;
    std::vector<unsigned char> in_text(static_cast<size_t>(gw) * static_cast<size_t>(gh), 0);
    for (const auto& [x0, y0, last_x, last_y] : footprint.cells) {
        // Clipping waits until here because the grid's size comes from the image. A box wholly
        // left of the page has a last column below 0, so its fill count becomes 0.
        const int x1 = std::min(gw - 1, last_x);
        const int y1 = std::min(gh - 1, last_y);
        for (int y = y0; y <= y1; ++y)
            std::fill_n(in_text.begin() + static_cast<long>(y) * gw + x0, std::max(0, x1 - x0 + 1),
                        1);
    }
    for (int gy = 0; gy < gh; ++gy) {
        const uchar* line = page.constScanLine(gy * STEP);
        for (int gx = 0; gx < gw; ++gx) {
            ++cov.samples;
            if (gray_at(page, line, gx * STEP) >= INK_BELOW) continue;
            ++cov.ink;
            // The mask holds 0 or 1, so adding it counts a sample once even where rectangles
            // overlap.
            cov.ink_in_text += in_text[static_cast<size_t>(gy) * gw + gx];
        }
    }
    return cov;
}

TextCoverage measure_text_coverage(const QImage& page, const std::vector<CharPos>& glyphs,
                                   double page_height_pt, double dpi) {
    return measure_text_coverage(page, text_footprint(glyphs, page_height_pt, dpi));
}

TextCoverage measure_text_coverage(const QImage& page, const TextBoxes& boxes, int page_idx,
                                   double page_height_pt, double dpi) {
    return measure_text_coverage(page, text_footprint(boxes, page_idx, page_height_pt, dpi));
}

}  // namespace mireval
