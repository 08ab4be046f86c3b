// The PDF route on pages set the way word processors and scanners make them:
// every finding the text holds is found, masked on every piece of it in the
// output image, and pages that cannot be read are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout.h"
#include "pdf/pdf_fixtures.h"
#include "pdf_pipeline.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace testpdf;

// Boxes are turned into pixels at the same resolution as the pages are rendered, so both sides
// must use this one value. SetUp writes it into the engine's policy as well.
constexpr int DPI = 100;

// Both texts are compared with blanks and line breaks removed, so a finding that runs over a wrap
// still matches its unbroken spelling. The first match wins. The result points into `report`, so
// the report must outlive it and stay unchanged; nullptr means no hit.
const json* find_hit(const json& report, const std::string& entity, const std::string& text) {
    for (const json& h : report["hits"])
        if (h.value("entity_type", "") == entity &&
            without_blanks(h.value("original", "")) == without_blanks(text))
            return &h;
    return nullptr;
}

std::vector<QImage> render_all(const fs::path& pdf) {
    // Images are pushed in page order, so an image's index is the page_idx that covered_share
    // looks up.
    std::vector<QImage> out;
    PageIterator pages = iter_render_pages(pdf.string(), DPI, true);
    while (std::optional<RenderedPage> p = pages.next()) out.push_back(p->image);
    return out;
}

// Share of the hit's glyphs whose middle is black in the output.
double covered_share(const json& hit, const ExtractionResult& ex, const std::vector<QImage>& out) {
    int glyphs = 0, black = 0;
    // start and end form a half-open range of indices into ex.chars, so `ex` has to come from the
    // same source PDF as the hit.
    for (long long i = hit["start"].get<long long>(); i < hit["end"].get<long long>(); ++i) {
        const CharPos& c = ex.chars[static_cast<size_t>(i)];
        // Characters without a box would have no pixel to test and are left out of both counts.
        if (!c.is_positioned()) continue;
        ++glyphs;
        // PDF heights count up from the bottom edge, hence the page height in the call. At 100 DPI
        // a glyph from x = 72 to 84 points has its middle at 78 points, near pixel 108.
        const BBox px =
            pdf_bbox_to_image_bbox({c.x0, c.y0, c.x1, c.y1}, ex.page_sizes[c.page_idx].second, DPI);
        const QImage& img = out.at(static_cast<size_t>(c.page_idx));
        const int x = static_cast<int>((px[0] + px[2]) / 2),
                  y = static_cast<int>((px[1] + px[3]) / 2);
        // value() is the largest of the three colour channels, 0 to 255, so a dark grey of 50
        // counts as black and a mid blue of 120 does not.
        black += img.pixelColor(x, y).value() < 60 ? 1 : 0;
    }
    // A hit with no positioned glyph yields 0.0, which avoids dividing by zero and fails the
    // checks for 1.0 instead of passing with nothing tested.
    return glyphs ? static_cast<double>(black) / glyphs : 0.0;
}

// GoogleTest builds a new fixture for each test, so a policy changed in one test does not reach
// the next.
class ReadingOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        // The folder must exist first, because make_engine writes the policy file below it and
        // loads the engine from there.
        engine_ = make_engine(dir_->path() / "base");
        engine_->policy["pdf"]["dpi"] = DPI;
    }
    fs::path at(const std::string& name) const { return *dir_ / name; }
    // Members are destroyed in reverse order, so the engine goes before the folder object it was
    // loaded from.
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<MaskingEngine> engine_;
};

// `text` is the spelling expected in the report, which may differ from the letters drawn on the
// page.
struct Expected {
    std::string entity;
    std::string text;
};

struct Case {
    const char* name;
    std::vector<Page> pages;
    std::vector<Expected> findings;
};

// A paragraph wrapped like a word processor does at a measure of `width`
// full-width characters; the lines start at (x, y) and are `pitch` apart.
void add_wrapped(Page& page, const std::string& text, size_t width, double x, double y,
                 double pitch = 18.0) {
    // The measure is in points at size 12: 30 characters make 360. Real font widths are summed
    // against it, so narrower Latin letters fit more to a line.
    const double measure = 12.0 * static_cast<double>(width);
    std::u32string line;
    for (char32_t c : from_utf8(text)) {
        // The test looks at the line with the next character added, so a full line is flushed
        // before that character starts the new one. A break can fall anywhere, even inside a name
        // or URL. `width` must be at least 1, or an empty line is pushed first.
        if (advance_of(line + c, 12.0) > measure) {
            page.push_back({to_utf8(line), x, y, 12.0});
            line.clear();
            y += pitch;
        }
        line.push_back(c);
    }
    if (!line.empty()) page.push_back({to_utf8(line), x, y, 12.0});
}

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        Page p;
        // The dates are drawn as separate runs, 2025, 年, 4, 月 and so on, with 3 points between
        // them, yet each must be found whole.
        add_autospaced_line(p, "契約期間：2025年4月1日から2026年3月31日まで", 72, 100);
        add_autospaced_line(p, "案件No: PRJ-778", 72, 120);
        add_autospaced_line(p, "次回更新：2026年4月1日", 72, 140);
        out.push_back({"autospacing between scripts",
                       {p},
                       {{"PERIOD_DATE", "2025年4月1日から2026年3月31日まで"},
                        {"CONTRACT_ID", "PRJ-778"},
                        {"RENEWAL_DATE", "2026年4月1日"}}});
    }
    {
        Page p;
        // The first line is full after 30 characters, which cuts 架空物産株式会社 after 株.
        add_wrapped(
            p,
            "本契約は、株式会社架空商事（以下「甲」という。）と架空物産株式会社（以下「乙」"
            "という。）との間で締結される。乙の所在地は東京都千代田区丸の内一丁目1番1号架"
            "空ビル3階とし、連絡先はhttps://www.kakuu-shoji.example.jp/contact、電話は後日定める。",
            30, 72, 100);
        p.push_back({"甲の担当：山田太郎", 72, 200, 12.0});
        out.push_back({"soft line wraps",
                       {p},
                       {{"COMPANY", "架空物産株式会社"},
                        {"URL", "https://www.kakuu-shoji.example.jp/contact"},
                        {"PERSON", "山田太郎"}}});
    }
    {
        // Two columns of 20 characters on shared baselines; a company cut
        // at the edge of the left column.
        Page p;
        p.push_back({"業務委託契約書", 250, 60, 14.0});
        // Twenty characters fill 240 points, so the first line ends with 架空物産 and 株式会社 opens the
        // next at y = 118. The right column has lines at the same heights, so reading straight
        // across the page would split the name.
        add_wrapped(p, "当事者は株式会社架空商事（甲）と架空物産株式会社（乙）とする。", 20, 56,
                    100);
        p.push_back({"甲の担当：山田太郎", 56, 136, 12.0});
        p.push_back({"乙の担当：鈴木一郎", 316, 100, 12.0});
        p.push_back({"電話：03-1234-5678", 316, 118, 12.0});
        add_wrapped(p, "本契約は、両当事者の記名押印により成立し、令和7年4月1日に発効する。", 20,
                    316, 136);
        out.push_back({"two columns",
                       {p},
                       {{"COMPANY", "架空物産株式会社"},
                        {"PERSON", "山田太郎"},
                        {"PERSON", "鈴木一郎"},
                        {"PHONE", "03-1234-5678"}}});
    }
    {
        // Vertical lines, one glyph per cell, read right to left, with the
        // vertical form of the full stop; a company runs on into the next
        // line.
        Page p;
        const char* columns[] = {"業務委託契約書",
                                 "甲の担当：山田太郎︒",
                                 "本契約の当事者は、次のとおりとする",
                                 "︒",
                                 "当事者は株式会社架空商事（甲）と架",
                                 "空物産株式会社（乙）とする︒"};
        double x = 500;
        // Each column stands 24 points left of the one before. The company is cut after 架, between
        // the columns at x = 404 and 380.
        for (const char* col : columns) {
            add_vertical_line(p, col, x, 80, 12, 14);
            x -= 24;
        }
        out.push_back({"vertical lines, one glyph per cell",
                       {p},
                       {{"PERSON", "山田太郎"}, {"COMPANY", "架空物産株式会社"}}});
    }
    {
        // A word processor's vertical page: kana and kanji upright, Latin
        // letters and digits turned, vertical forms for the punctuation.
        Page p;
        const char* columns[] = {"乙の担当：鈴木一郎︒", "電話：03-1234-5678",
                                 "メール：taro@example.jp"};
        double x = 500;
        for (const char* col : columns) {
            // The phone number and the mail address are each drawn as one turned run, not letter
            // by letter.
            add_vertical_line(p, col, x, 80, 12, 12, true);
            x -= 22;
        }
        out.push_back(
            {"vertical page with turned Latin",
             {p},
             {{"PERSON", "鈴木一郎"}, {"PHONE", "03-1234-5678"}, {"EMAIL", "taro@example.jp"}}});
    }
    {
        Page p;
        p.push_back({"甲の担当：山田太郎︒", 72, 100, 12.0});
        p.push_back({"乙の担当：⻑谷川一郎︒", 72, 120, 12.0});
        p.push_back({"住所：東京都⻄東京市⻘梅街道1番", 72, 140, 12.0});
        // The page draws the name with the radical ⻑, while the expected text has the ordinary 長.
        // find_hit evens out blanks but not letters, so the report itself must hold the ordinary
        // form.
        out.push_back({"presentation forms and radicals",
                       {p},
                       {{"PERSON", "山田太郎"}, {"PERSON", "長谷川一郎"}}});
    }
    return out;
}

TEST_F(ReadingOrderTest, EveryCauseIsFoundAndMaskedOnEveryPiece) {
    int n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path src = at("case" + std::to_string(n) + ".pdf");
        const fs::path dst = at("masked_case" + std::to_string(n++) + ".pdf");
        write_text_pdf(src, c.pages);
        const PipelineResult r = process_pdf_file(src.string(), dst.string(), *engine_);
        const json r_report = pipeline_report_json(r);
        const ExtractionResult ex = layout_document(extract_page_glyphs(src.string())).text;
        // Hit positions refer to the run's own text. Equal texts show that they also index this
        // second extraction, which supplies the boxes.
        ASSERT_EQ(ex.full_text, r.original_text);
        const std::vector<QImage> out = render_all(dst);
        for (const Expected& e : c.findings) {
            const json* hit = find_hit(r_report, e.entity, e.text);
            ASSERT_TRUE(hit) << e.entity << " " << e.text << "\n"
                             << to_utf8(r.original_text) << "\n"
                             << r_report["hits"].dump();
            EXPECT_FALSE(hit->contains("review_flag")) << hit->dump();
            // Exact comparison works because equal counts divide to exactly 1.0; one uncovered
            // glyph in a name of four gives 0.75.
            EXPECT_EQ(covered_share(*hit, ex, out), 1.0) << hit->dump();
        }
        EXPECT_EQ(r_report["pdf_warnings"], json::array()) << r_report["pdf_warnings"].dump();
    }
}

TEST_F(ReadingOrderTest, PagesWithoutTextAreReportedByNumber) {
    // With OCR on, a page without a text layer is read instead of reported;
    // these are the pages a run with OCR switched off must name.
    engine_->policy["pdf"]["ocr"] = false;
    const Page text = {{"甲の担当：山田太郎", 72, 100, 12.0}};
    // `scanned` counts pages from 0, while the warnings count from 1: {1, 3, 4} is reported as
    // pages 2, 4, 5.
    struct {
        const char* name;
        std::vector<Page> pages;
        std::vector<int> scanned;
        std::vector<std::string> warnings;
    } cases[] = {
        {"one scanned page among text pages",
         {text, {}, text},
         {1},
         {"warning:pdf_page_without_text (page 2)"}},
        {"a scanned page with a line of text on it",
         {text, text},
         {0},
         {"warning:pdf_page_without_text (page 1)"}},
        {"scanned only",
         {{}, {}},
         {0, 1},
         {"warning:pdf_no_text_layer", "warning:pdf_page_without_text (pages 1, 2)"}},
        {"text only, one blank page", {text, {}}, {}, {}},
        // Long enough for the second rendering process, which renders the
        // odd pages (from 0).
        {"scanned pages rendered by both processes",
         {text, {}, text, {}, {}, text},
         {1, 3, 4},
         {"warning:pdf_page_without_text (pages 2, 4, 5)"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = at("mixed" + std::to_string(n) + ".pdf");
        const fs::path dst = at("masked_mixed" + std::to_string(n++) + ".pdf");
        write_text_pdf(src, c.pages, 595, 842, c.scanned);
        const PipelineResult r = process_pdf_file(src.string(), dst.string(), *engine_);
        const json r_report = pipeline_report_json(r);
        // Arrays compare in order, so the warnings must come in the order listed, and a case
        // without warnings needs an empty array rather than null.
        json expected = json::array();
        for (const auto& w : c.warnings) expected.push_back(w);
        EXPECT_EQ(r_report["pdf_warnings"], expected);
        const json* name = find_hit(r_report, "PERSON", "山田太郎");
        // The scanned-only pages carry no drawn text, so no name is required there. Wrapping the
        // literal in std::string compares characters; two plain char pointers would compare
        // addresses.
        if (c.name != std::string("scanned only")) {
            ASSERT_TRUE(name);
            EXPECT_EQ(covered_share(*name, layout_document(extract_page_glyphs(src.string())).text,
                                    render_all(dst)),
                      1.0);
        }
    }
}

}  // namespace
}  // namespace mireval
