/*
 * Exercises the page renderer through real PDFs written to a temporary directory. The
 * IterRenderPages tests open such a file with iter_render_pages, pull pages one at a time with
 * next(), and compare pixels and point sizes with numbers worked out by hand. An empty optional
 * from next() marks the end of the document. _open_document_count() is shared by the tests, so a
 * document left open in one would upset the counts in another. The last test needs no PDF: it
 * feeds a hand-made bitmap to both flatten functions and compares the results.
 */
#include "pdf_render.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "pdf/pdf_fixtures.h"

namespace mireval {
namespace {

using namespace testpdf;

// QRect's bottom() and right() are the last row and column inside the area, hence the <= in both
// loops: QRect(0, 0, 60, 60) covers 0 to 59. A value of 250 rather than 255 still counts as white.
// The area must lie within the image.
bool all_white(const QImage& img, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (img.pixelColor(x, y).value() < 250) return false;
    return true;
}

// value() is the largest of the three colour channels, so a pixel counts only when all of them are
// below 128. Pale edge pixels of a glyph are left out.
int dark_pixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).value() < 128) ++n;
    return n;
}

TEST(IterRenderPages, PixelSizeFollowsPageSizeAndDpi) {
    TempDir dir;
    struct Case {
        double width, height;
        int dpi;
        QSize pixels;
    };
    // Pixels are points * dpi / 72: 612 * 200 / 72 = 1700. The last row has fractions, 1652.8 by
    // 2338.9, and expects 1653 by 2339, so cutting them off would fail. It also ties DEFAULT_DPI
    // to 200.
    const Case cases[] = {
        {612, 792, 200, {1700, 2200}},
        {612, 792, 100, {850, 1100}},
        {595, 842, 72, {595, 842}},
        {595, 842, DEFAULT_DPI, {1653, 2339}},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file. The previous iterator is destroyed at the end of the
        // loop body, before the next write.
        const fs::path pdf = dir / "page.pdf";
        write_text_pdf(pdf, {{{"見本", 72, 100}}}, c.width, c.height);
        PageIterator pages = iter_render_pages(pdf.string(), c.dpi);
        std::optional<RenderedPage> page = pages.next();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->index, 0);
        EXPECT_EQ(page->image.size(), c.pixels) << c.width << "x" << c.height << "@" << c.dpi;
        // The reported size stays in points, whatever the dpi, and is compared with the size the
        // page was written with.
        EXPECT_NEAR(page->size.first, c.width, 0.01);
        EXPECT_NEAR(page->size.second, c.height, 0.01);
        EXPECT_FALSE(pages.next());
    }
}

TEST(IterRenderPages, ModesAndPaperBackground) {
    TempDir dir;
    const fs::path pdf = dir / "doc.pdf";
    write_text_pdf(
        pdf, {{{"第一条", 72, 100, 24}}, {{"第二条", 72, 100, 24}}, {{"第三条", 72, 100, 24}}});
    // At 72 dpi one pixel is one point, so the rectangles below can be read as page coordinates
    // from the top left. The text starts at x = 72, which keeps it clear of the corner square
    // ending at 59 and, at three characters of size 24, well left of x = 300.
    for (bool gray : {false, true}) {
        PageIterator pages = iter_render_pages(pdf.string(), 72, gray);
        EXPECT_EQ(pages.page_count(), 3);
        int expected_index = 0;
        while (std::optional<RenderedPage> page = pages.next()) {
            EXPECT_EQ(page->index, expected_index++);
            EXPECT_EQ(page->image.format(),
                      gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
            // The page is paper: white where nothing is drawn, ink where text is.
            EXPECT_TRUE(all_white(page->image, QRect(0, 0, 60, 60)));
            EXPECT_TRUE(all_white(page->image, QRect(300, 400, 200, 200)));
            EXPECT_GT(dark_pixels(page->image), 50);
        }
        // Catches an iterator that stops early, which the checks inside the loop would not notice.
        EXPECT_EQ(expected_index, 3);
    }
}

TEST(IterRenderPages, HandlesAreReleasedHoweverTheIterationEnds) {
    TempDir dir;
    const fs::path pdf = dir / "doc.pdf";
    write_text_pdf(pdf, {{{"一", 72, 100}}, {{"二", 72, 100}}, {{"三", 72, 100}}});
    // The later counts mean something only when starting from zero, so a leftover document ends
    // the test here.
    ASSERT_EQ(_open_document_count(), 0);
    {
        PageIterator pages = iter_render_pages(pdf.string(), 50);
        // The document is opened by iter_render_pages itself, before the first next().
        EXPECT_EQ(_open_document_count(), 1);
        ASSERT_TRUE(pages.next());  // the caller stops after the first page
    }
    // Two pages were never read, so here it is the iterator's destruction that closes the
    // document.
    EXPECT_EQ(_open_document_count(), 0);
    {
        PageIterator pages = iter_render_pages(pdf.string(), 50);
        int n = 0;
        while (pages.next()) ++n;
        EXPECT_EQ(n, 3);
        EXPECT_EQ(_open_document_count(), 0);  // released at the end, before the iterator goes
    }
    // The resolution may be refused on opening or in next(), as the expression covers both. At
    // 100000 dpi a 595 pt page would be about 826,000 pixels wide. The count afterwards shows that
    // the throw left nothing open.
    EXPECT_THROW(iter_render_pages(pdf.string(), -10).next(), DocumentError);
    EXPECT_THROW(iter_render_pages(pdf.string(), 100000).next(), DocumentError);
    EXPECT_EQ(_open_document_count(), 0);
    // There is no next() here: a missing file has to fail on opening.
    EXPECT_THROW(iter_render_pages((dir / "missing.pdf").string()), DocumentError);
    EXPECT_EQ(_open_document_count(), 0);
}

// With no page to render, the very first next() is already the end, and it releases the document
// while the iterator is still alive.
TEST(IterRenderPages, ZeroPagesYieldNothing) {
    TempDir dir;
    write_empty_pdf(dir / "empty.pdf");
    PageIterator pages = iter_render_pages((dir / "empty.pdf").string());
    EXPECT_EQ(pages.page_count(), 0);
    EXPECT_FALSE(pages.next());
    EXPECT_EQ(_open_document_count(), 0);
}

TEST(IterRenderPages, RotatedAndCroppedPagesAreRenderedAsDisplayed) {
    TempDir dir;
    write_text_pdf(dir / "base.pdf", {{{"見本", 72, 100}}});
    set_rotate(dir / "base.pdf", dir / "rot.pdf", 90);
    // The four numbers are the left, bottom, right and top edges, not a width and height: 350 - 50
    // = 300 and 700 - 100 = 600. Rotation by 90 swaps the sides of the 595 by 842 page.
    set_cropbox(dir / "base.pdf", dir / "crop.pdf", 50, 100, 350, 700);
    struct Case {
        const char* file;
        QSize pixels;
        PageSizePt size;
    };
    const Case cases[] = {
        {"rot.pdf", {842, 595}, {842, 595}},
        {"crop.pdf", {300, 600}, {300, 600}},
    };
    for (const auto& c : cases) {
        PageIterator pages = iter_render_pages((dir / c.file).string(), 72);
        std::optional<RenderedPage> page = pages.next();
        ASSERT_TRUE(page) << c.file;
        EXPECT_EQ(page->image.size(), c.pixels) << c.file;
        EXPECT_NEAR(page->size.first, c.size.first, 0.01) << c.file;
        EXPECT_NEAR(page->size.second, c.size.second, 0.01) << c.file;
    }
}

TEST(IterRenderPages, FormFieldsAreNotDrawn) {
    TempDir dir;
    write_text_pdf(dir / "base.pdf", {{{"申込書", 72, 60}}});
    add_black_widget(dir / "base.pdf", dir / "form.pdf");
    // At 72 dpi the widget's rows, counted from the top, are 842 - 200 = 642 to 742. The area
    // checked below starts at 647 and is 90 high, so it lies wholly inside the widget and would
    // turn black if the widget were drawn.
    PageIterator pages = iter_render_pages((dir / "form.pdf").string(), 72);
    std::optional<RenderedPage> page = pages.next();
    ASSERT_TRUE(page);
    // The widget's black appearance covers x 100..300, y 100..200 (from the bottom).
    EXPECT_TRUE(all_white(page->image, QRect(105, 842 - 195, 190, 90)));
}

TEST(IterRenderPages, UnreadableInputFailsBeforeAnyPage) {
    TempDir dir;
    write_text_pdf(dir / "plain.pdf", {{{"秘密", 72, 100}}});
    encrypt(dir / "plain.pdf", dir / "locked.pdf", "user-pw", "owner-pw");
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the file is opened.
    std::ofstream(dir / "junk.pdf") << "not a pdf";
    struct Case {
        std::string file;
        std::vector<std::string> any_of;
    };
    const Case cases[] = {
        {"locked.pdf", {"encrypted", "password"}},
        {"junk.pdf", {"corrupt", "invalid pdf"}},
        {"missing.pdf", {"cannot open"}},
    };
    for (const auto& c : cases) {
        try {
            // next() is not called, so the error must come from opening. If nothing is thrown, the
            // failure is recorded and the remaining cases still run.
            iter_render_pages((dir / c.file).string());
            ADD_FAILURE() << c.file << " was opened";
        } catch (const DocumentError& e) {
            const std::string msg = e.what();
            bool found = false;
            for (const auto& word : c.any_of) found = found || msg.find(word) != std::string::npos;
            EXPECT_TRUE(found) << c.file << ": " << msg;
        }
        EXPECT_EQ(_open_document_count(), 0);
    }
}

}  // namespace
}  // namespace mireval

namespace mireval {
namespace {

// Flattening in place must give the colours of the copying flatten, pixel for
// pixel, for every kind of straight-alpha pixel the rasteriser leaves.
TEST(FlattenPageInPlace, SameColoursAsTheCopyingFlatten) {
    // With seven columns and seven samples, (x + y) % 7 puts each sample once in every row,
    // shifted by one column from the row above. A mistake that depends on the position in a row is
    // therefore met by several samples.
    QImage bitmap(7, 5, QImage::Format_ARGB32);
    // The samples include the edges of the alpha range: 0 with and without a colour beneath, 1,
    // 254 and 255.
    const QRgb samples[] = {0u,          qRgba(10, 200, 30, 0), qRgba(0, 0, 0, 255),
                            qRgba(255, 0, 0, 128), qRgba(12, 34, 56, 1), qRgba(90, 90, 90, 254),
                            qRgba(255, 255, 255, 255)};
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x)
            bitmap.setPixel(x, y, samples[static_cast<size_t>(x + y) % std::size(samples)]);
    for (const bool grayscale : {false, true}) {
        const QImage expected = _flatten_page(bitmap, grayscale);
        // The in-place version gets pixels of its own, so bitmap stays intact for the second round
        // and for the reuse check.
        QImage working = bitmap.copy();
        // The grayscale result lives in this buffer and got may refer to it, so it has to outlast
        // got.
        QImage gray_buffer;
        const QImage& got = _flatten_page_in_place(working, grayscale, gray_buffer);
        EXPECT_EQ(got.format(), grayscale ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
        ASSERT_EQ(got.size(), expected.size());
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x) {
                // pixel() gives a QRgb for either format, so the two results can be compared even
                // if they are stored differently.
                EXPECT_EQ(got.pixel(x, y), expected.pixel(x, y))
                    << grayscale << " " << x << "," << y;
                EXPECT_EQ(qAlpha(got.pixel(x, y)), 255);
            }
        // A second page of the same size reuses the grayscale buffer.
        if (grayscale) {
            // constBits() does not detach the image as bits() could, so the address can be
            // compared across the two calls.
            const uchar* first = gray_buffer.constBits();
            QImage again = bitmap.copy();
            EXPECT_EQ(_flatten_page_in_place(again, true, gray_buffer).constBits(), first);
        }
    }
}

}  // namespace
}  // namespace mireval
