// Pages whose layout once leaked a finding: lines set closer than the
// glyphs' boxes are tall, a real blank before an e-mail address at the end
// of a wrapped line, vertical columns with raised commas and turned
// brackets. For each, every glyph of every finding is black in the output,
// over its whole box, and the run reports nothing it did not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdf/pdf_fixtures.h"
#include "mask_report_json.h"
#include "pdf_pipeline.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace testpdf;

constexpr int DPI = 100;

// The boxes of the glyphs of `text` (blanks left out) as poppler reads the
// page in stored order, or none when it is not there.
std::vector<CharPos> glyphs_of(const ExtractionResult& ex, const std::string& text) {
    std::u32string plain;
    std::vector<size_t> at;
    for (size_t i = 0; i < ex.full_text.size(); ++i) {
        const char32_t c = ex.full_text[i];
        if (c == U' ' || c == U'\n' || c == 0x3000) continue;
        plain.push_back(c);
        at.push_back(i);
    }
    std::u32string want;
    for (char32_t c : from_utf8(text))
        if (c != U' ') want.push_back(c);
    const size_t k = plain.find(want);
    std::vector<CharPos> out;
    if (k == std::u32string::npos) return out;
    for (size_t j = k; j < k + want.size(); ++j) out.push_back(ex.chars[at[j]]);
    return out;
}

// Pixels of the glyph's box that are not black, shrunk by one pixel so that
// the rounding of the box's own edges does not count.
int unpainted_pixels(const QImage& img, const CharPos& c, double page_height) {
    const BBox px = pdf_bbox_to_image_bbox({c.x0, c.y0, c.x1, c.y1}, page_height, DPI);
    int n = 0;
    for (int y = static_cast<int>(px[1]) + 1; y < static_cast<int>(px[3]); ++y)
        for (int x = static_cast<int>(px[0]) + 1; x < static_cast<int>(px[2]); ++x)
            if (x >= 0 && y >= 0 && x < img.width() && y < img.height() &&
                img.pixelColor(x, y).value() > 60)
                ++n;
    return n;
}

struct Case {
    std::string name;
    Page page;
    std::vector<std::string> secrets;  // texts that must be black in the output
};

std::vector<Case> cases() {
    std::vector<Case> out;
    // A report writer's lines: 12-point glyphs at 14 to 30 points.
    for (double pitch : {14.0, 16.0, 18.0, 20.0, 24.0, 30.0}) {
        Case c{
            "12-point lines " + std::to_string(static_cast<int>(pitch)) + " points apart", {}, {}};
        const char* lines[] = {"連絡先メール：taro@example.jp",
                               "住所：東京都千代田区丸の内一丁目1番1号",
                               "メール：hanako@example.co.jp", "電話：03-1234-5678"};
        double y = 100;
        for (const char* l : lines) {
            add_autospaced_line(c.page, l, 72, y);
            y += pitch;
        }
        c.secrets = {"taro@example.jp", "東京都千代田区丸の内一丁目1番1号", "hanako@example.co.jp",
                     "03-1234-5678"};
        out.push_back(c);
    }
    {
        // A wrapped paragraph whose first line ends with a real blank and an
        // e-mail address in brackets; the next line continues it.
        Case c{"a real blank before an e-mail at a soft wrap", {}, {}};
        c.page.push_back({"本件の連絡は乙の担当者（メール yamada@example.co.jp）", 72, 100, 12.0});
        c.page.push_back({"乙の窓口に対して行うものとし、甲はこれに従う。以上の内容で合意した。",
                          72, 118, 12.0});
        c.page.push_back(
            {"本契約の有効期間は一年とし、期間満了の一か月前までに申出がない限り更新する。", 72,
             136, 12.0});
        c.secrets = {"yamada@example.co.jp"};
        out.push_back(c);
    }
    {
        // Vertical columns as a word processor sets them: digits turned, the
        // comma raised to the top right of its cell, brackets turned.
        Case c{"vertical columns with a raised comma and turned brackets", {}, {}};
        double x = 500;
        add_vertical_line(c.page, "電話：03-1234-5678", x, 80, 12, 12, true);
        // The raised comma right after the last digit.
        c.page.push_back({"、", x + 7, 80 + 12 * 3 + advance_of(U"03-1234-5678", 12) + 5, 12.0});
        x -= 24;
        add_vertical_line(c.page, "担当：山田太郎", x, 80, 12, 12);
        x -= 24;
        // Turned brackets around a word.
        double y = 80;
        add_vertical_line(c.page, "甲は", x, y, 12, 12);
        y += 24;
        c.page.push_back({"（", x + 0.12 * 12, y, 12.0, 90.0});
        y += 12;
        add_vertical_line(c.page, "秘密", x, y, 12, 12);
        y += 24;
        c.page.push_back({"）", x + 0.12 * 12, y, 12.0, 90.0});
        y += 12;
        add_vertical_line(c.page, "の保持に努める。", x, y, 12, 12);
        c.secrets = {"03-1234-5678", "山田太郎"};
        out.push_back(c);
    }
    return out;
}

TEST(LayoutFaultsTest, EveryGlyphOfEveryFindingIsPainted) {
    TempDir dir;
    std::unique_ptr<MaskingEngine> engine = make_engine(dir.path() / "base");
    engine->policy["pdf"]["dpi"] = DPI;
    int n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir.path() / ("fault" + std::to_string(n) + ".pdf");
        const fs::path dst = dir.path() / ("masked_fault" + std::to_string(n++) + ".pdf");
        write_text_pdf(src, {c.page});
        const PipelineResult r = process_pdf_file(src.string(), dst.string(), *engine);
        const json report = pipeline_report_json(r);
        // The layout's reading holds each finding whole: the stored-order
        // reading, which would paint it too, adds nothing.
        for (const std::string& secret : c.secrets) {
            const bool found =
                std::any_of(report["hits"].begin(), report["hits"].end(), [&](const json& h) {
                    return h.value("reason", "").rfind("mask", 0) == 0 &&
                           without_blanks(h.value("original", "")) == without_blanks(secret);
                });
            EXPECT_TRUE(found) << secret << " read as:\n" << to_utf8(r.original_text);
        }
        EXPECT_EQ(report["pdf_warnings"], json::array()) << report["pdf_warnings"].dump();
        const ExtractionResult stored = extract_text_with_positions(src.string());
        PageIterator pages = iter_render_pages(dst.string(), DPI, true);
        const std::optional<RenderedPage> page = pages.next();
        ASSERT_TRUE(page);
        for (const std::string& secret : c.secrets) {
            const std::vector<CharPos> glyphs = glyphs_of(stored, secret);
            ASSERT_FALSE(glyphs.empty()) << secret << " not drawn:\n" << to_utf8(stored.full_text);
            for (const CharPos& g : glyphs)
                EXPECT_EQ(unpainted_pixels(page->image, g, stored.page_sizes[0].second), 0)
                    << secret << ": " << to_utf8(std::u32string(1, g.ch))
                    << " unpainted\nread as:\n"
                    << to_utf8(r.original_text);
        }
    }
}

}  // namespace
}  // namespace mireval
