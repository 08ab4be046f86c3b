#include "page_coverage.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <tuple>

namespace mireval {
namespace {

constexpr double DPI = 72.0;  // one pixel a point keeps the boxes readable
constexpr double PAGE_H = 400.0;

CharPos glyph(double x, double top, double size = 10.0) {
    CharPos c;
    c.ch = U'字';
    c.x0 = x;
    c.x1 = x + size;
    c.y1 = PAGE_H - top;
    c.y0 = PAGE_H - top - size;
    return c;
}

// A page of `lines` lines of 20 glyphs, inked where the glyphs are, and a
// picture area inked at (picture) when given.
struct PageCase {
    const char* name;
    QImage::Format format;
    int lines;         // lines of text, drawn and in the text layer
    int lines_unread;  // lines drawn but absent from the text layer
    QRect picture;     // a dark picture (a scan, a photo)
    bool lacks_text;
};

TEST(PageCoverage, TellsPagesWhoseTextLayerDoesNotCoverTheirInk) {
    const PageCase cases[] = {
        {"text page", QImage::Format_RGB888, 20, 0, {}, false},
        {"text page, rasteriser bitmap with alpha", QImage::Format_ARGB32, 20, 0, {}, false},
        {"text page with a seal", QImage::Format_Grayscale8, 20, 0, QRect(250, 300, 30, 30), false},
        {"blank page", QImage::Format_RGB888, 0, 0, {}, false},
        {"scan without text layer", QImage::Format_Grayscale8, 0, 20, {}, true},
        {"scan without text layer, alpha", QImage::Format_ARGB32, 0, 20, {}, true},
        {"one line of text over a scan", QImage::Format_RGB888, 1, 19, {}, true},
        {"text page with a large picture", QImage::Format_RGB888, 3, 0, QRect(20, 150, 260, 200),
         true},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        QImage page(300, static_cast<int>(PAGE_H), c.format);
        page.fill(c.format == QImage::Format_ARGB32 ? Qt::transparent : Qt::white);
        std::vector<CharPos> glyphs;
        {
            QPainter p(&page);
            for (int l = 0; l < c.lines + c.lines_unread; ++l) {
                for (int k = 0; k < 20; ++k) {
                    const CharPos g = glyph(20 + 12.0 * k, 20 + 18.0 * l);
                    // Strokes inside the box, as a glyph's ink is.
                    p.fillRect(QRectF(g.x0 + 2, PAGE_H - g.y1 + 2, 6, 6), Qt::black);
                    if (l < c.lines) glyphs.push_back(g);
                }
            }
            if (!c.picture.isNull()) p.fillRect(c.picture, Qt::black);
        }
        const TextCoverage cov = measure_text_coverage(page, glyphs, PAGE_H, DPI);
        // The same page as page 1 of an analysis text, between pages that
        // would cover everything, with the line breaks of a text.
        std::vector<CharPos> text;
        text.push_back(glyph(0, 0, 300));
        for (CharPos g : glyphs) {
            g.page_idx = 1;
            text.push_back(g);
            CharPos blank;
            blank.page_idx = 1;
            text.push_back(blank);
        }
        CharPos cover = glyph(0, 0, 400);
        cover.page_idx = 2;
        text.push_back(cover);
        const TextCoverage from_text =
            measure_text_coverage(page, TextBoxes(text), 1, PAGE_H, DPI);
        EXPECT_EQ(std::make_tuple(from_text.glyphs, from_text.samples, from_text.ink,
                                  from_text.ink_in_text),
                  std::make_tuple(cov.glyphs, cov.samples, cov.ink, cov.ink_in_text));
        EXPECT_EQ(cov.glyphs, glyphs.size());
        EXPECT_GT(cov.samples, 0);
        EXPECT_LE(cov.ink_in_text, cov.ink);
        EXPECT_EQ(cov.lacks_text(), c.lacks_text)
            << cov.ink << " ink, " << cov.ink_in_text << " in text";
    }
}

// The footprint of a page's characters covers exactly the sample cells that
// their grown boxes cover, whatever merges it made: characters of a line, of
// a vertical column, overlapping, apart, half off the page and wholly off it.
// Checked against a page whose every sample is ink, cell by cell.
TEST(PageCoverage, FootprintCoversTheCellsOfTheBoxesAndNoOthers) {
    constexpr int W = 300, H = static_cast<int>(PAGE_H);
    std::vector<CharPos> glyphs;
    for (int k = 0; k < 12; ++k) glyphs.push_back(glyph(20 + 10.0 * k, 30));     // a line
    for (int k = 0; k < 8; ++k) glyphs.push_back(glyph(250, 60 + 11.0 * k));     // a column
    for (int k = 0; k < 5; ++k) glyphs.push_back(glyph(20 + 40.0 * k, 200, 6));  // apart
    glyphs.push_back(glyph(100, 120, 30));                                       // large,
    glyphs.push_back(glyph(110, 125, 5));                                        // inside it
    glyphs.push_back(glyph(-12, 300));                                           // half off
    glyphs.push_back(glyph(292, 380, 20));  // off right, bottom
    glyphs.push_back(glyph(400, 50));       // wholly off
    glyphs.push_back(CharPos{});            // a blank
    const TextFootprint footprint = text_footprint(glyphs, PAGE_H, DPI);
    EXPECT_EQ(footprint.glyphs, glyphs.size() - 1);
    EXPECT_LT(footprint.cells.size(), glyphs.size() - 12);  // lines and columns merged

    QImage page(W, H, QImage::Format_Grayscale8);
    page.fill(0);
    const TextCoverage cov = measure_text_coverage(page, footprint);
    // Cell (gx, gy) is in a box grown by 2 px when the box's pixel edges,
    // grown and divided by the 8 px step, reach it.
    long long expected = 0;
    const int gw = (W + 7) / 8, gh = (H + 7) / 8;
    for (int gy = 0; gy < gh; ++gy) {
        for (int gx = 0; gx < gw; ++gx) {
            const bool in_box = std::any_of(glyphs.begin(), glyphs.end(), [&](const CharPos& c) {
                if (!c.is_positioned()) return false;
                const double left = c.x0, right = c.x1, top = PAGE_H - c.y1, bottom = PAGE_H - c.y0;
                return std::floor((left - 2) / 8) <= gx && gx <= std::ceil((right + 2) / 8) &&
                       std::floor((top - 2) / 8) <= gy && gy <= std::ceil((bottom + 2) / 8);
            });
            expected += in_box ? 1 : 0;
        }
    }
    EXPECT_EQ(cov.samples, static_cast<long long>(gw) * gh);
    EXPECT_EQ(cov.ink, cov.samples);
    EXPECT_EQ(cov.ink_in_text, expected);
    EXPECT_GT(expected, 0);
    EXPECT_LT(expected, cov.samples);
}

TEST(PageCoverage, WarningNamesThePages) {
    EXPECT_EQ(page_without_text_warning({3}), "warning:pdf_page_without_text (page 3)");
    EXPECT_EQ(page_without_text_warning({1, 4, 7}),
              "warning:pdf_page_without_text (pages 1, 4, 7)");
}

}  // namespace
}  // namespace mireval
