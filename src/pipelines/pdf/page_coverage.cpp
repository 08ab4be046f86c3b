#include "page_coverage.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace mireval {

namespace {

constexpr int STEP = 8;         // sample every 8th pixel in both directions
constexpr int INK_BELOW = 128;  // gray value of ink once over white paper
constexpr double BOX_GROWTH_PX = 2.0;

int luminance(int r, int g, int b) { return (r * 299 + g * 587 + b * 114) / 1000; }

// The gray value of pixel x of a scan line, composited over white.
int gray_at(const QImage& image, const uchar* line, int x) {
    switch (image.format()) {
        case QImage::Format_Grayscale8:
            return line[x];
        case QImage::Format_RGB888: {
            const uchar* p = line + 3 * x;
            return luminance(p[0], p[1], p[2]);
        }
        case QImage::Format_ARGB32: {  // straight alpha, as the rasteriser draws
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
    if (samples <= 0) return glyphs == 0;
    if (glyphs == 0) return ink > 0;
    const long long outside = ink - ink_in_text;
    return outside * 100 >= samples && outside > 2 * ink_in_text;
}

std::string page_without_text_warning(const std::vector<int>& page_numbers) {
    std::string out = "warning:pdf_page_without_text (page";
    if (page_numbers.size() > 1) out += "s";
    for (size_t i = 0; i < page_numbers.size(); ++i)
        out += (i ? ", " : " ") + std::to_string(page_numbers[i]);
    return out + ")";
}

namespace {

// for_each_glyph(fn) calls fn(const CharPos&) for every character of the page.
template <class ForEachGlyph>
TextCoverage coverage_of(const QImage& page, ForEachGlyph&& for_each_glyph, double page_height_pt,
                         double dpi) {
    TextCoverage cov;
    for_each_glyph([&cov](const CharPos& c) { cov.glyphs += c.is_positioned() ? 1 : 0; });
    if (page.isNull()) return cov;
    const int gw = (page.width() + STEP - 1) / STEP, gh = (page.height() + STEP - 1) / STEP;
    std::vector<unsigned char> in_text(static_cast<size_t>(gw) * static_cast<size_t>(gh), 0);
    for_each_glyph([&](const CharPos& c) {
        if (!c.is_positioned()) return;
        const BBox px = pdf_bbox_to_image_bbox({c.x0, c.y0, c.x1, c.y1}, page_height_pt, dpi);
        const int x0 = std::max(0, static_cast<int>(std::floor((px[0] - BOX_GROWTH_PX) / STEP)));
        const int y0 = std::max(0, static_cast<int>(std::floor((px[1] - BOX_GROWTH_PX) / STEP)));
        const int x1 =
            std::min(gw - 1, static_cast<int>(std::ceil((px[2] + BOX_GROWTH_PX) / STEP)));
        const int y1 =
            std::min(gh - 1, static_cast<int>(std::ceil((px[3] + BOX_GROWTH_PX) / STEP)));
        for (int y = y0; y <= y1; ++y)
            std::fill_n(in_text.begin() + static_cast<long>(y) * gw + x0, std::max(0, x1 - x0 + 1),
                        1);
    });
    for (int gy = 0; gy < gh; ++gy) {
        const uchar* line = page.constScanLine(gy * STEP);
        for (int gx = 0; gx < gw; ++gx) {
            ++cov.samples;
            if (gray_at(page, line, gx * STEP) >= INK_BELOW) continue;
            ++cov.ink;
            cov.ink_in_text += in_text[static_cast<size_t>(gy) * gw + gx];
        }
    }
    return cov;
}

}  // namespace

TextCoverage measure_text_coverage(const QImage& page, const std::vector<CharPos>& glyphs,
                                   double page_height_pt, double dpi) {
    return coverage_of(
        page,
        [&glyphs](auto&& fn) {
            for (const CharPos& c : glyphs) fn(c);
        },
        page_height_pt, dpi);
}

TextCoverage measure_text_coverage(const QImage& page, const TextBoxes& boxes, int page_idx,
                                   double page_height_pt, double dpi) {
    return coverage_of(
        page, [&](auto&& fn) { boxes.for_each_on_page(page_idx, fn); }, page_height_pt, dpi);
}

}  // namespace mireval
