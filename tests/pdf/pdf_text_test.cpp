/*
 * Checks how text and character boxes are taken from a PDF and carried over to image pixels.
 * _append_page builds the text with one CharPos per character, chars_to_pdf_rects turns a range of
 * those into rectangles, and pdf_bbox_to_image_bbox flips and scales them for a picture. These
 * steps are tested on hand-made records first; the ExtractTextWithPositions tests then run real
 * files. The tests rely on two conventions: PDF boxes have y growing upwards from the bottom, and
 * a character with four zero coordinates has no position. The last test joins both halves by
 * comparing the boxes with the page drawn by the renderer.
 */
#include "pdf_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "errors.h"
#include "pdf/pdf_fixtures.h"
#include "pdf_render.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace testpdf;

// Coordinates are in PDF points, with y0 the lower edge and y1 the upper one.
CharPos at(int page, char32_t c, double x0, double y0, double x1, double y1) {
    CharPos p;
    p.page_idx = page;
    p.ch = c;
    p.x0 = x0;
    p.y0 = y0;
    p.x1 = x1;
    p.y1 = y1;
    return p;
}

// Stands for blanks, line breaks and page separators, which take up an index in the text but have
// no place on the page.
CharPos synthetic(int page, char32_t c) { return at(page, c, 0, 0, 0, 0); }

TEST(ImageRect, AsIntTupleMovesFractionalFarEdgesOutwards) {
    struct Case {
        ImageRect rect;
        std::array<int, 4> expected;
    };
    // Near edges are cut towards zero and far edges rounded up: 10.6 to 30.1 becomes 10 to 31. The
    // last row tells cutting from flooring, since -1.5 becomes -1 and not -2.
    const Case cases[] = {
        {{0, 10.0, 20.0, 30.0, 40.0}, {10, 20, 30, 40}},
        {{0, 10.6, 20.2, 30.1, 40.5}, {10, 20, 31, 41}},
        {{0, 0.0, 0.0, 0.999, 1.0}, {0, 0, 1, 1}},
        {{0, -1.5, -0.5, -0.5, 2.0}, {-1, 0, 1, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rect.as_int_tuple(), c.expected) << c.rect.x0 << "," << c.rect.y0;
    const ImageRect r{3, 1.0, 2.0, 4.5, 8.0};
    EXPECT_EQ(r.as_tuple(), (BBox{1.0, 2.0, 4.5, 8.0}));
    EXPECT_DOUBLE_EQ(r.width(), 3.5);
    EXPECT_DOUBLE_EQ(r.height(), 6.0);
}

// One non-zero coordinate is enough, and a box without area still counts as positioned.
TEST(CharPos, PositionedUnlessAllFourCoordinatesAreZero) {
    EXPECT_FALSE(synthetic(0, U' ').is_positioned());
    EXPECT_TRUE(at(0, U'a', 0, 0, 0, 1).is_positioned());
    EXPECT_TRUE(at(0, U'a', 5, 5, 5, 5).is_positioned());
}

TEST(CharsToPdfRects, OneRectanglePerLinePiece) {
    // Page 0: "ab" on one line, then "c" on the next line; page 1: "d".
    const std::vector<CharPos> chars = {
        at(0, U'a', 10, 700, 20, 712),
        at(0, U'b', 20, 700.5, 30, 712),
        synthetic(0, U'\n'),
        at(0, U'c', 10, 680, 20, 692),
        synthetic(0, U'\n'),
        synthetic(0, U'\n'),
        at(1, U'd', 50, 700, 60, 712),
        synthetic(1, U'\n'),
        synthetic(1, U'\n'),
        at(1, U'e', 100, 702, 110, 714),  // bottom edge exactly 2.0 above d's
        at(1, U'f', 400, 701, 410, 713),  // far right, same height as e: merged
    };
    using R = std::vector<std::pair<int, BBox>>;
    struct Case {
        // A half-open range of indices into chars: 0 to 2 takes a and b.
        long long start, end;
        R expected;
    };
    // Characters share a rectangle while they are on the same page and their bottom edges are
    // close. From 6 to 11, d at 700 and e at 702 stay apart, as a difference of exactly 2.0 is
    // already too much. f at 701 joins e despite the wide gap, giving x 100 to 410 and y 701 to
    // 714. A range that is empty, reversed or reaches outside the 11 records gives no rectangle at
    // all; it is not clipped to fit.
    const Case cases[] = {
        {0, 2, R{{0, {10, 700, 30, 712}}}},
        {0, 4, R{{0, {10, 700, 30, 712}}, {0, {10, 680, 20, 692}}}},
        {3, 7, R{{0, {10, 680, 20, 692}}, {1, {50, 700, 60, 712}}}},
        {2, 3, R{}},  // a line break alone
        {4, 6, R{}},  // the page separator
        {6, 11, R{{1, {50, 700, 60, 712}}, {1, {100, 701, 410, 714}}}},
        {-1, 2, R{}},
        {0, 12, R{}},
        {5, 5, R{}},
        {6, 5, R{}},
    };
    // After these cases, the range 6 to 10 is tried with a tolerance of 2.5. The difference of 2.0
    // between d and e now fits, and the line breaks between them do not split the result.
    for (const auto& c : cases)
        EXPECT_EQ(chars_to_pdf_rects(chars, c.start, c.end), c.expected)
            << c.start << ".." << c.end;
    // A wider tolerance joins what the default keeps apart.
    EXPECT_EQ(chars_to_pdf_rects(chars, 6, 10, 2.5), (R{{1, {50, 700, 110, 714}}}));
}

TEST(TextBoxes, KeepEveryBoxAndPageOfTheRecords) {
    // Two pages; blanks and line breaks between the characters of a line, a
    // line whose characters differ in height, a character with only x edges,
    // a page read again after another (its characters are not contiguous).
    const std::vector<CharPos> chars = {
        at(0, U'a', 10, 700, 20, 712),
        synthetic(0, U' '),
        at(0, U'b', 20, 700, 30, 712),
        at(0, U'c', 30, 700.5, 40, 712.25),
        synthetic(0, U'\n'),
        at(0, U'd', 10, 680, 20, 692),
        at(0, U'e', 20, 0, 30, 0),
        synthetic(0, U'\n'),
        at(2, U'f', 50.125, 700, 60, 712),
        synthetic(2, U'\n'),
        at(1, U'g', 100, 702, 110, 714),
        at(1, U'h', 400, 701, 410, 713),
        synthetic(1, U'\n'),
        at(2, U'i', 10, 700, 20, 712),
    };
    // The boxes as built, and the same after being held deflated.
    const auto check = [&chars](const TextBoxes& boxes) {
        ASSERT_EQ(boxes.size(), chars.size());
        for (size_t i = 0; i < chars.size(); ++i) {
            CharPos expected = chars[i];
            // TextBoxes holds the boxes and pages but not the characters, so at() is expected to
            // give 0 for ch.
            expected.ch = 0;
            const CharPos got = boxes.at(i);
            EXPECT_EQ(std::make_tuple(got.page_idx, got.ch, got.x0, got.y0, got.x1, got.y1),
                      std::make_tuple(expected.page_idx, expected.ch, expected.x0, expected.y0,
                                      expected.x1, expected.y1))
                << i;
        }
        // Tries every range from one before the start to one past the end, empty ones included.
        // The compact form must refuse the same bad ranges as the plain records and split lines at
        // the same places.
        for (long long s = -1; s <= static_cast<long long>(chars.size()); ++s)
            for (long long e = s; e <= static_cast<long long>(chars.size()) + 1; ++e)
                EXPECT_EQ(chars_to_pdf_rects(boxes, s, e), chars_to_pdf_rects(chars, s, e))
                    << s << ".." << e;
        for (int page = 0; page < 3; ++page) {
            std::vector<size_t> seen;
            // Each visited box is traced back to its index by page, x0 and y1. That is unique
            // here: no two positioned characters on one page share both values.
            boxes.for_each_on_page(page, [&](const CharPos& c) {
                EXPECT_EQ(c.page_idx, page);
                for (size_t i = 0; i < chars.size(); ++i)
                    if (chars[i].page_idx == page && chars[i].x0 == c.x0 && chars[i].y1 == c.y1)
                        seen.push_back(i);
            });
            std::vector<size_t> expected;
            for (size_t i = 0; i < chars.size(); ++i)
                if (chars[i].page_idx == page && chars[i].is_positioned()) expected.push_back(i);
            // Unpositioned records may be visited or skipped, so they are dropped before
            // comparing. The positioned ones must each come once and in ascending order. For page
            // 2 that means indices 8 and 13, although page 1 lies between them.
            std::vector<size_t> positioned_seen;
            for (size_t i : seen)
                if (chars[i].is_positioned()) positioned_seen.push_back(i);
            EXPECT_EQ(positioned_seen, expected) << "page " << page;
        }
    };
    {
        SCOPED_TRACE("as built");
        check(TextBoxes(chars));
    }
    {
        SCOPED_TRACE("deflated and back");
        check(DeflatedTextBoxes(TextBoxes(chars)).inflate());
    }
    // Without any boxes, a range such as 0 to 1 lies outside and gives nothing, and the deflated
    // form has to survive the round trip too.
    EXPECT_EQ(TextBoxes().size(), 0u);
    EXPECT_TRUE(chars_to_pdf_rects(TextBoxes(), 0, 1).empty());
    EXPECT_EQ(DeflatedTextBoxes(TextBoxes()).inflate().size(), 0u);
}

TEST(PdfBboxToImageBbox, FlipsTheYAxisAndScales) {
    struct Case {
        BBox pdf;
        double height, dpi;
        BBox expected;
    };
    // The upper PDF edge becomes the smaller image y: 792 - 712 = 80 and 792 - 700 = 92. At 300
    // dpi both are then multiplied by 300 / 72, giving 333.33 and 383.33. Swapped corners come out
    // in order. A height of 0 still flips the sign, so 10 to 20 at 144 dpi becomes -40 to -20.
    const Case cases[] = {
        {{72, 700, 144, 712}, 792, 72, {72, 80, 144, 92}},
        {{72, 700, 144, 712}, 792, 300, {300, 333.33333333333331, 600, 383.33333333333331}},
        {{144, 700, 72, 712}, 792, 72, {72, 80, 144, 92}},  // x1 < x0
        {{72, 712, 144, 700}, 792, 72, {72, 80, 144, 92}},  // y1 < y0
        {{10, 10, 20, 20}, 0, 144, {20, -40, 40, -20}},     // unknown page height
    };
    for (const auto& c : cases) {
        const BBox got = pdf_bbox_to_image_bbox(c.pdf, c.height, c.dpi);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << i;
    }
}

// The margin is 1 unless given, and a negative one shrinks the box.
TEST(PadRect, GrowsEverySide) {
    EXPECT_EQ(pad_rect({10, 20, 30, 40}), (BBox{9, 19, 31, 41}));
    EXPECT_EQ(pad_rect({10, 20, 30, 40}, 2.5), (BBox{7.5, 17.5, 32.5, 42.5}));
    EXPECT_EQ(pad_rect({10, 20, 30, 40}, -1), (BBox{11, 21, 29, 39}));
}

TEST(AppendPage, BuildsTheAnalysisTextWithSeparators) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::u32string, std::vector<BBox>>> pages;
        std::u32string expected_text;
        std::vector<bool> positioned;
    };
    const BBox b{10, 20, 22, 32};
    // In these cases a page with text ends in two line breaks, one closing its last line and one
    // separating pages, while a page without text adds just one. So "AB" and "C" take 4 + 3 = 7
    // records. A blank or line break stays unpositioned even when a box is supplied for it. With
    // two characters and one box, no character on the page gets a position. Radicals are replaced
    // one for one, which keeps the boxes lined up with the text.
    const Case cases[] = {
        {"two pages, last line without its break",
         {{U"AB", {b, b}}, {U"C", {b}}},
         U"AB\n\nC\n\n",
         {true, true, false, false, true, false, false}},
        {"inserted space and line break are unpositioned",
         {{U"A B\nC", {b, b, b, b, b}}},
         U"A B\nC\n\n",
         {true, false, true, false, true, false, false}},
        {"no text", {{U"", {}}, {U"", {}}}, U"\n\n", {false, false}},
        {"boxes that do not match the text are not trusted",
         {{U"AB", {b}}},
         U"AB\n\n",
         {false, false, false, false}},
        {"radical code points are read as the ideograph",
         {{U"\u2F2D\u2F65", {b, b}}},
         U"山田\n\n",
         {true, true, false, false}},
    };
    for (const auto& c : cases) {
        ExtractionResult r;
        for (size_t p = 0; p < c.pages.size(); ++p)
            _append_page(r, static_cast<int>(p), c.pages[p].first, c.pages[p].second, 842.0);
        EXPECT_EQ(r.full_text, c.expected_text) << c.name;
        // Text and records must run in step, since an index found in one is used in the other. The
        // loop below depends on it.
        ASSERT_EQ(r.chars.size(), r.full_text.size()) << c.name;
        for (size_t i = 0; i < r.chars.size(); ++i) {
            EXPECT_EQ(r.chars[i].ch, r.full_text[i]) << c.name << " " << i;
            EXPECT_EQ(r.chars[i].is_positioned(), c.positioned.at(i)) << c.name << " " << i;
        }
    }
    // Top-left boxes become bottom-left ones.
    ExtractionResult r;
    // The box comes in with y measured from the top, so 20 to 32 on a page 842 high becomes 810 to
    // 822 from the bottom.
    _append_page(r, 0, U"A", {BBox{10, 20, 22, 32}}, 842.0);
    EXPECT_EQ(r.chars[0].x0, 10);
    EXPECT_EQ(r.chars[0].x1, 22);
    EXPECT_EQ(r.chars[0].y0, 842.0 - 32);
    EXPECT_EQ(r.chars[0].y1, 842.0 - 20);
}

TEST(ExtractTextWithPositions, JapaneseDocumentOverTwoPages) {
    TempDir dir;
    write_text_pdf(
        dir / "doc.pdf",
        {{{"業務委託契約書", 72, 100, 16}, {"電話：03-1234-", 72, 140}, {"5678", 72, 160}},
         {{"担当：山田太郎", 100, 200}}});
    const ExtractionResult r = extract_text_with_positions((dir / "doc.pdf").string());
    ASSERT_EQ(r.chars.size(), r.full_text.size());
    ASSERT_EQ(r.page_sizes.size(), 2u);
    for (const auto& [w, h] : r.page_sizes) {
        EXPECT_NEAR(w, 595.0, 0.5);
        EXPECT_NEAR(h, 842.0, 0.5);
    }
    // The phone number broken after its hyphen keeps its line break; extraction does not join the
    // two halves.
    EXPECT_EQ(r.full_text, U"業務委託契約書\n電話：03-1234-\n5678\n\n担当：山田太郎\n\n");
    const size_t name = r.full_text.find(U"山田太郎");
    // Three characters come before the name on its line, so it must start right of x = 100. The
    // upper limit allows 12.5 pt for each of the seven characters, 187.5 in all.
    for (size_t i = name; i < name + 4; ++i) {
        const CharPos& c = r.chars[i];
        EXPECT_EQ(c.page_idx, 1);
        EXPECT_TRUE(c.is_positioned());
        EXPECT_GT(c.x0, 100.0);
        EXPECT_LT(c.x1, 100.0 + 7 * 12.5);
        // Baseline 200 pt from the top: the glyph box straddles y = 642.
        EXPECT_LT(c.y0, 842.0 - 200 + 4);
        EXPECT_GT(c.y1, 842.0 - 200);
    }
    // Characters on page 0 say so, and separators carry their page too.
    EXPECT_EQ(r.chars[0].page_idx, 0);
    EXPECT_EQ(r.chars.back().page_idx, 1);
}

// A page with pictures but no text still adds its separator and its size, so page numbers keep
// matching the document.
TEST(ExtractTextWithPositions, ScannedDocumentHasOnlySeparators) {
    TempDir dir;
    write_scanned_pdf(dir / "scan.pdf", 3);
    const ExtractionResult r = extract_text_with_positions((dir / "scan.pdf").string());
    EXPECT_EQ(r.full_text, U"\n\n\n");
    ASSERT_EQ(r.chars.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(r.chars[i].is_positioned());
        EXPECT_EQ(r.chars[i].page_idx, static_cast<int>(i));
    }
    EXPECT_EQ(r.page_sizes.size(), 3u);
}

TEST(ExtractTextWithPositions, UnreadableInputFailsClearly) {
    TempDir dir;
    write_text_pdf(dir / "plain.pdf", {{{"秘密保持契約", 72, 100}}});
    encrypt(dir / "plain.pdf", dir / "locked.pdf", "user-pw", "owner-pw");
    // This junk starts with a proper PDF header, so it has to be rejected for what follows the
    // header.
    std::ofstream(dir / "junk.pdf") << "%PDF-1.7\nthis is not a pdf at all\n";
    {
        // Read and written in binary mode so that the bytes stay as they are. A PDF keeps its
        // cross-reference data towards the end, and the first 200 bytes leave that out. The block
        // closes the input stream before the cases run.
        std::ifstream in(dir / "plain.pdf", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(dir / "truncated.pdf", std::ios::binary) << bytes.substr(0, 200);
    }
    struct Case {
        std::string file;
        std::vector<std::string> any_of;
    };
    const Case cases[] = {
        {"locked.pdf", {"encrypted", "password"}},
        {"junk.pdf", {"corrupt", "invalid pdf"}},
        {"truncated.pdf", {"corrupt", "invalid pdf"}},
        {"missing.pdf", {"cannot open"}},
    };
    for (const auto& c : cases) {
        try {
            extract_text_with_positions((dir / c.file).string());
            ADD_FAILURE() << c.file << " was read";
        } catch (const DocumentError& e) {
            const std::string msg = e.what();
            bool found = false;
            // One matching word is enough. The search is case-sensitive, so the messages must
            // contain these words in lower case.
            for (const auto& word : c.any_of) found = found || msg.find(word) != std::string::npos;
            EXPECT_TRUE(found) << c.file << ": " << msg;
        }
    }
}

// The text boxes and the rendered pictures must describe the same page:
// every dark pixel lies in some character's box and every box holds ink,
// whatever the page's rotation or crop-box origin.
TEST(ExtractTextWithPositions, BoxesAgreeWithTheRenderedPage) {
    TempDir dir;
    // All three lines stay inside the crop box used below: their baselines at 260, 300 and 520
    // from the top are y = 582, 542 and 322, between 250 and 620. The same text can therefore be
    // expected in every case.
    write_text_pdf(dir / "base.pdf", {{{"甲野花子様", 120, 260, 14},
                                       {"東京都港区芝公園四丁目", 150, 300},
                                       {"〒105-0011", 300, 520, 10}}});
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> make;
        double width, height;
    };
    // Width and height are those of the page as displayed. The crop box gives 500 - 90 = 410 by
    // 620 - 250 = 370, and a quarter turn swaps the two.
    const Case cases[] = {
        {"upright", [](const fs::path& in, const fs::path& out) { fs::copy_file(in, out); }, 595,
         842},
        {"rotate 90", [](const fs::path& in, const fs::path& out) { set_rotate(in, out, 90); }, 842,
         595},
        {"rotate 180", [](const fs::path& in, const fs::path& out) { set_rotate(in, out, 180); },
         595, 842},
        {"rotate 270", [](const fs::path& in, const fs::path& out) { set_rotate(in, out, 270); },
         842, 595},
        {"crop box offset",
         [](const fs::path& in, const fs::path& out) { set_cropbox(in, out, 90, 250, 500, 620); },
         410, 370},
        {"rotate 90 and crop box offset",
         [&dir](const fs::path& in, const fs::path& out) {
             // Crop first, then rotate the cropped file. The intermediate file is needed because
             // each helper reads one file and writes another.
             set_cropbox(in, dir / "tmp.pdf", 90, 250, 500, 620);
             set_rotate(dir / "tmp.pdf", out, 90);
         },
         370, 410},
    };
    const int dpi = 100;
    for (const auto& c : cases) {
        const fs::path pdf = dir / (std::string(c.name) + ".pdf");
        c.make(dir / "base.pdf", pdf);
        const ExtractionResult r = extract_text_with_positions(pdf.string());
        ASSERT_EQ(r.page_sizes.size(), 1u) << c.name;
        EXPECT_NEAR(r.page_sizes[0].first, c.width, 0.5) << c.name;
        EXPECT_NEAR(r.page_sizes[0].second, c.height, 0.5) << c.name;
        EXPECT_NE(r.full_text.find(U"甲野花子様"), std::u32string::npos) << c.name;

        PageIterator pages = iter_render_pages(pdf.string(), dpi, true);
        std::optional<RenderedPage> page = pages.next();
        ASSERT_TRUE(page) << c.name;
        // Extraction and rendering must agree on the page size much more closely than with the
        // expected numbers, because the boxes are flipped with the one and drawn over the other.
        EXPECT_NEAR(page->size.first, r.page_sizes[0].first, 0.01) << c.name;
        EXPECT_NEAR(page->size.second, r.page_sizes[0].second, 0.01) << c.name;
        const QImage& img = page->image;

        std::vector<std::array<int, 4>> boxes;
        for (const CharPos& ch : r.chars) {
            // A separator's zero box would land at the bottom left corner of the picture and be
            // counted as a box without ink.
            if (!ch.is_positioned()) continue;
            // The flip uses the displayed height reported for this page, not the 842 of the base
            // file, or rotated and cropped pages would be shifted.
            const BBox px =
                pdf_bbox_to_image_bbox({ch.x0, ch.y0, ch.x1, ch.y1}, r.page_sizes[0].second, dpi);
            boxes.push_back(ImageRect{0, px[0], px[1], px[2], px[3]}.as_int_tuple());
        }
        ASSERT_FALSE(boxes.empty()) << c.name;
        auto dark = [&img](int x, int y) { return img.pixelColor(x, y).value() < 128; };
        int ink = 0, stray = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                if (!dark(x, y)) continue;
                ++ink;
                bool inside = false;
                // One extra pixel on each side allows for rounding and for glyph edges that spill
                // slightly over their box.
                for (const auto& b : boxes)
                    inside = inside ||
                             (x >= b[0] - 1 && x <= b[2] + 1 && y >= b[1] - 1 && y <= b[3] + 1);
                if (!inside) ++stray;
            }
        }
        // A blank picture would have no stray pixels either, so a minimum amount of ink is
        // required first.
        EXPECT_GT(ink, 100) << c.name;
        EXPECT_EQ(stray, 0) << c.name;
        int empty_boxes = 0;
        for (const auto& b : boxes) {
            bool has_ink = false;
            // A box may reach past the picture, as far edges are rounded up, so the loops are
            // clamped to valid pixels. Both stop at the first dark pixel, because one is enough to
            // show that the box holds ink.
            for (int y = std::max(0, b[1]); y <= std::min(img.height() - 1, b[3]) && !has_ink; ++y)
                for (int x = std::max(0, b[0]); x <= std::min(img.width() - 1, b[2]) && !has_ink;
                     ++x)
                    has_ink = dark(x, y);
            if (!has_ink) ++empty_boxes;
        }
        EXPECT_EQ(empty_boxes, 0) << c.name;
    }
}

}  // namespace
}  // namespace mireval
