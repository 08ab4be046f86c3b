// The two safety nets of the PDF route: findings of the stored-order reading
// that the layout's reading does not cover, and the check that every glyph
// of a masked finding is black in the written image.
#include "second_reading.h"

#include <gtest/gtest.h>

#include "paint_check.h"
#include "pdf/pdf_fixtures.h"
#include "pdf_pipeline.h"

namespace mireval {
namespace {

using namespace testpdf;

CharPos glyph(int page, double x0, double y0, char32_t ch = U'字') {
    CharPos c;
    c.page_idx = page;
    c.ch = ch;
    c.x0 = x0;
    c.y0 = y0;
    c.x1 = x0 + 10;
    c.y1 = y0 + 12;
    return c;
}

Hit hit(size_t start, size_t end, const std::string& reason = "mask:email_regex") {
    Hit h;
    h.entity_type = "EMAIL";
    h.start = start;
    h.end = end;
    h.reason = reason;
    h.original = "x";
    return h;
}

TEST(SecondReading, KeepsOnlyFindingsWithAGlyphTheFirstReadingDidNotDecideOn) {
    // Stored order: four glyphs on page 0, a line break, one glyph on page 1.
    std::vector<CharPos> chars = {glyph(0, 10, 700), glyph(0, 20, 700), glyph(0, 30, 700),
                                  glyph(0, 40, 700), CharPos{},         glyph(1, 10, 700)};
    chars[4].page_idx = 0;
    const TextBoxes stored(chars);
    GlyphSet first;
    first.add_range(stored, 0, 2);  // the first reading covered the first two glyphs
    struct Case {
        const char* what;
        Hit h;
        bool listed;
        int page;
    } cases[] = {
        {"all glyphs decided by the first reading", hit(0, 2), false, 0},
        {"one glyph beyond them", hit(1, 3), true, 0},
        {"a finding the second reading keeps", hit(2, 4, "keep:allowlist"), false, 0},
        {"only a line break", hit(4, 5), false, 0},
        {"on the next page", hit(4, 6), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = findings_only_in_second_reading({c.h}, stored, first);
        ASSERT_EQ(found.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(found[0].page_idx, c.page);
            EXPECT_EQ(found[0].start, c.h.start);
            EXPECT_EQ(found[0].end, c.h.end);
            EXPECT_EQ(found[0].entity_type, "EMAIL");
        }
    }
    // The same box on another page is another glyph.
    EXPECT_FALSE(first.contains(glyph(1, 10, 700)));
    EXPECT_TRUE(first.contains(glyph(0, 10, 700)));
    EXPECT_EQ(second_reading_note(
                  {{0, 1, 2, "EMAIL", "a"}, {1, 2, 0, "PHONE", "b"}, {2, 3, 2, "EMAIL", "c"}}),
              "info:pdf_second_reading_only (pages 1, 3)");
    EXPECT_EQ(second_reading_note({{0, 1, 0, "EMAIL", "a"}}),
              "info:pdf_second_reading_only (page 1)");
}

TEST(PaintCheck, AGlyphCountsAsPaintedOnlyWhenItsWholeBoxIsBlack) {
    // One glyph from (72, 700) to (82, 712) points on a page 842 high; at 72
    // dpi its pixels are columns 72-81, rows 130-141.
    std::vector<CharPos> chars = {glyph(0, 72, 700)};
    GlyphPixelsByPage glyphs;
    add_glyph_pixels(glyphs, TextBoxes(chars), 0, 1, {{595.0, 842.0}}, 72);
    ASSERT_EQ(glyphs[0].size(), 1u);
    EXPECT_EQ(glyphs[0][0], (GlyphPixels{72, 130, 81, 141}));
    struct Case {
        const char* what;
        QImage::Format format;
        QRect black;  // painted area
        size_t unpainted;
    } cases[] = {
        {"box painted, grey", QImage::Format_Grayscale8, QRect(72, 130, 10, 12), 0},
        {"box painted, colour", QImage::Format_RGB888, QRect(72, 130, 10, 12), 0},
        {"box painted, 32-bit", QImage::Format_RGB32, QRect(72, 130, 10, 12), 0},
        {"only its centre painted", QImage::Format_Grayscale8, QRect(74, 132, 6, 8), 1},
        {"last column left", QImage::Format_RGB888, QRect(72, 130, 9, 12), 1},
        {"not painted", QImage::Format_Grayscale8, QRect(), 1},
        {"a format the route does not paint", QImage::Format_ARGB32, QRect(0, 0, 595, 842), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QImage page(595, 842, c.format);
        page.fill(Qt::white);
        if (!c.black.isNull()) {
            QPainter p(&page);
            p.fillRect(c.black, Qt::black);
        }
        EXPECT_EQ(count_unpainted_glyphs(page, glyphs[0]), c.unpainted);
    }
    // The part of a box outside the image cannot show.
    QImage small(80, 842, QImage::Format_Grayscale8);
    small.fill(0);
    EXPECT_EQ(count_unpainted_glyphs(small, glyphs[0]), 0u);
}

TEST(PaintCheck, AGlyphLeftVisibleFailsTheDocumentAndLeavesNoFile) {
    TempDir dir;
    std::unique_ptr<MaskingEngine> engine = make_engine(dir.path() / "base");
    engine->policy["pdf"]["dpi"] = 100;
    const fs::path src = dir.path() / "in.pdf", dst = dir.path() / "masked.pdf";
    // Four pages: the second one is rendered and checked by the second
    // rendering process.
    const Page line = {{"メール：taro@example.jp", 72, 100, 12.0}};
    write_text_pdf(src, {line, line, {}, {}});
    // Rectangles shrunk by three pixels on every side leave the glyphs'
    // edges visible.
    engine->policy["pdf"]["rect_pad_px"] = -3.0;
    try {
        process_pdf_file(src.string(), dst.string(), *engine);
        FAIL() << "a document with visible glyphs of a finding passed";
    } catch (const PostCheckFailedError& e) {
        std::vector<std::string> pages;
        for (const Residual& r : e.result().residuals)
            if (r.category == "paint" && r.severity == "error")
                pages.push_back(r.detail.substr(0, r.detail.find(':')));
        EXPECT_EQ(pages, (std::vector<std::string>{"page 1", "page 2"})) << e.what();
    }
    EXPECT_FALSE(fs::exists(dst));
    // With the rectangles as configured by default, the same page passes.
    engine->policy["pdf"].erase("rect_pad_px");
    EXPECT_NO_THROW(process_pdf_file(src.string(), dst.string(), *engine));
    EXPECT_TRUE(fs::exists(dst));
}

}  // namespace
}  // namespace mireval
