/*
 * Runs the masking pipeline on small PDFs made in a temporary folder and compares the report, the
 * output file and its pixels with what the input calls for. The end-to-end cases make a PDF,
 * process it with the fixture's engine, turn the result into JSON and look hits up there. Where
 * pixels matter, the characters are extracted again and the hits' offsets mapped to rectangles,
 * which fit the output only with the run's own dpi and padding. A recording post-check can replace
 * the real one to steer the outcome. The last three tests call the option reader, the rectangle
 * builder and the painter directly, without a document.
 */
#include "pdf_pipeline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <functional>

#include "errors.h"
#include "image_pdf.h"
#include "layout.h"
#include "pdf/pdf_fixtures.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace testpdf;

// The post-check stand-in for the warn and fail paths; it remembers what it
// was asked to look for.
struct FakeCheck {
    // Set this before the check runs: "pass" adds no residual, "warn" adds two warnings, and
    // "fail" adds the same two warnings plus one error.
    std::string severity = "pass";
    std::vector<std::string> terms;
    std::string inspected;
    // The returned function holds `this`, so the FakeCheck must outlive the pipeline call. Each
    // call overwrites `terms` and `inspected`, so they describe the latest run.
    PostCheckFn fn() {
        return [this](const std::string& path, const std::vector<std::string>& t) {
            inspected = path;
            terms = t;
            PostCheckResult r;
            r.image_only_passed = true;
            if (severity != "pass") {
                r.residuals.push_back({"metadata", "producer present", "warning"});
                r.residuals.push_back({"metadata", "creation date present", "warning"});
            }
            if (severity == "fail")
                r.residuals.push_back({"text", "masked term still extractable: 山田太郎", "error"});
            // The level follows from the residuals, so this has to come after the last of them is
            // added.
            r.compute_severity();
            return r;
        };
    }
};

// True when `dst` is gone and no entry of `folder` has the name of `dst` inside its own. The
// substring search also catches working files named after the output: for masked_a.pdf, an entry
// such as masked_a.pdf.part would count. `folder` must exist, because directory_iterator throws
// otherwise.
bool no_leftovers(const fs::path& folder, const fs::path& dst) {
    if (fs::exists(dst)) return false;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(dst.filename().string()) != std::string::npos)
            return false;
    return true;
}

// Returns a pointer into `report`, or null when no hit has that original text; the first match
// wins. The report must outlive the pointer, which is why callers keep the JSON in a named
// variable instead of passing a temporary.
const json* find_hit(const json& report, const std::string& original) {
    for (const json& h : report["hits"])
        if (h.value("original", "") == original) return &h;
    return nullptr;
}

// Gives a null image when the document yields no page. Its width and height are 0, so a pixel loop
// over it would find nothing; callers need a check of their own that ink was there.
QImage render_first_page(const fs::path& pdf, int dpi) {
    PageIterator pages = iter_render_pages(pdf.string(), dpi, true);
    std::optional<RenderedPage> page = pages.next();
    return page ? page->image : QImage();
}

// The analysis text the route builds: the page's characters in reading order.
ExtractionResult reading_text(const fs::path& pdf) {
    // The start and end of a hit index into these characters, so rectangles come out right only if
    // the characters are in the order the pipeline analyzed.
    return layout_document(extract_page_glyphs(pdf.string())).text;
}

// Uses the HSV value, the largest of red, green and blue, so a pure red pixel counts as light. The
// threshold at half scale lets black that JPEG has slightly altered still count as dark.
bool is_dark(const QImage& img, int x, int y) { return img.pixelColor(x, y).value() < 128; }

// Builds a new folder and engine for each test, so policy changes and runtime overrides made in
// one test do not reach the next.
class PdfPipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        engine_ = make_engine(dir_->path() / "base");
        engine_->policy["pdf"]["dpi"] = 100;  // small pages keep the pixel checks quick
    }
    fs::path at(const std::string& name) const { return *dir_ / name; }
    // Declared before the engine, so it is destroyed after it: the folder object outlives the
    // engine whose base lies inside that folder.
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<MaskingEngine> engine_;
};

// One document covers a term wrapped over two lines, a term on a later page, and the page indices
// and rectangles that follow from both.
TEST_F(PdfPipelineTest, NameOnSecondPageAndPhoneOverTwoLines) {
    write_text_pdf(
        at("contract.pdf"),
        {{{"業務委託契約書", 72, 100, 16}, {"電話：03-1234-", 72, 140}, {"5678", 72, 160}},
         {{"担当：山田太郎", 100, 200}}});
    // The folder "out" does not exist yet, so the run has to create it.
    const PipelineResult r = process_pdf_file(at("contract.pdf").string(),
                                              at("out/masked_contract.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    const json& report = r_report;
    EXPECT_EQ(r.out_path, at("out/masked_contract.pdf").string());
    // The number cut by the wrap is read as one.
    EXPECT_EQ(r.original_text, U"業務委託契約書\n電話：03-1234-5678\n\n担当：山田太郎\n\n");
    EXPECT_EQ(report["original_text_used"], to_utf8(r.original_text));
    EXPECT_EQ(report["masked_text_generated"], to_utf8(r.masked_text));
    EXPECT_EQ(report["pdf_engine"], "raster");
    EXPECT_EQ(report["doc_id"], "contract.pdf");

    const json* name = find_hit(report, "山田太郎");
    const json* phone = find_hit(report, "03-1234-5678");
    ASSERT_TRUE(name) << report["hits"].dump();
    ASSERT_TRUE(phone) << report["hits"].dump();
    EXPECT_EQ((*name)["page_idx"], 1);
    EXPECT_EQ((*phone)["page_idx"], 0);
    EXPECT_FALSE(name->contains("review_flag"));

    // One rectangle per line piece: two for the phone number, one for the name.
    const ExtractionResult ex = reading_text(at("contract.pdf"));
    // Resolution and padding repeat the run's values; with others the boxes would not match the
    // painted pixels checked at the end.
    const auto phone_rects = _build_image_rects_for_hit(*phone, ex.chars, ex.page_sizes, 100, 1.0);
    const auto name_rects = _build_image_rects_for_hit(*name, ex.chars, ex.page_sizes, 100, 1.0);
    ASSERT_EQ(phone_rects.size(), 2u);
    // Pixel rows count downward, so the bottom of the first piece must lie above the top of the
    // second.
    EXPECT_LT(phone_rects[0].y1, phone_rects[1].y0);
    ASSERT_EQ(name_rects.size(), 1u);
    EXPECT_EQ(name_rects[0].page_idx, 1);

    const json& stats = report["pdf_stats"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : stats.items()) keys.push_back(k);
    // The expected order is not alphabetical, so this also requires the JSON type to keep keys in
    // the order they were inserted.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"pages", "rects_drawn", "dpi", "image_format", "engine",
                                        "post_check_severity", "image_only_passed"}));
    EXPECT_EQ(stats["pages"], 2);
    // Two rectangles for the phone number and one for the name make three. It is a lower bound, so
    // further hits in the text do not break the test.
    EXPECT_GE(stats["rects_drawn"].get<int>(), 3);
    EXPECT_EQ(stats["dpi"], 100);
    EXPECT_EQ(stats["image_format"], "JPEG");
    EXPECT_EQ(stats["engine"], "raster");
    // No check is passed in, so the pipeline's own one runs here; a warning is acceptable, a
    // failure is not.
    EXPECT_NE(stats["post_check_severity"], "fail");
    EXPECT_EQ(report["post_check"]["severity_level"], stats["post_check_severity"]);
    EXPECT_TRUE(report["pdf_warnings"].is_array());

    // The output: two image pages, no text, the name blacked out.
    ASSERT_TRUE(fs::exists(r.out_path));
    EXPECT_EQ(page_count_of(r.out_path), 2);
    const std::string text = run_capture("pdftotext -q '" + r.out_path + "' -");
    // pdftotext ends pages with a form feed even when they hold no text, so whitespace is allowed
    // and any other character is an error.
    EXPECT_EQ(text.find_first_not_of(" \t\r\n\f"), std::string::npos) << text;
    PageIterator pages = iter_render_pages(r.out_path, 100, true);
    // Steps over page 0, because the iterator yields pages in order and the name is on page 1.
    pages.next();
    const std::optional<RenderedPage> second = pages.next();
    ASSERT_TRUE(second);
    const auto [x0, y0, x1, y1] = name_rects[0].as_int_tuple();
    // The centre and two opposite corners, taken one pixel inside the edges, tell a filled box
    // from mere glyph strokes.
    EXPECT_TRUE(is_dark(second->image, (x0 + x1) / 2, (y0 + y1) / 2));
    EXPECT_TRUE(is_dark(second->image, x0 + 1, y0 + 1));
    EXPECT_TRUE(is_dark(second->image, x1 - 1, y1 - 1));
}

// A page holding only a masked term comes out with no ink outside the
// painted rectangles, whatever the page's rotation or crop box.
TEST_F(PdfPipelineTest, NothingOfAMaskedTermShowsOutsideItsRectangles) {
    // The baseline is 300 points below the top of an 842 point page, so at y = 542 in PDF space,
    // and the text starts at x = 120. That lies inside the crop box (100, 400)-(450, 600) used
    // below, so cropping does not remove the term by itself.
    write_text_pdf(at("base.pdf"), {{{"yamada.taro@example.co.jp", 120, 300, 14}}});
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> make;
    };
    const Case cases[] = {
        {"upright", [](const fs::path& in, const fs::path& out) { fs::copy_file(in, out); }},
        {"rotate 90", [](const fs::path& in, const fs::path& out) { set_rotate(in, out, 90); }},
        {"rotate 270", [](const fs::path& in, const fs::path& out) { set_rotate(in, out, 270); }},
        {"crop box offset",
         [](const fs::path& in, const fs::path& out) { set_cropbox(in, out, 100, 400, 450, 600); }},
        {"rotate 90 and crop box offset",
         [this](const fs::path& in, const fs::path& out) {
             // Goes through an intermediate file because each helper applies one edit from an
             // input to an output; the rotation step leaves the crop box entry in place.
             set_cropbox(in, at("tmp.pdf"), 100, 400, 450, 600);
             set_rotate(at("tmp.pdf"), out, 90);
         }},
    };
    for (const auto& c : cases) {
        const fs::path src = at(std::string(c.name) + ".pdf");
        const fs::path dst = at(std::string("masked_") + c.name + ".pdf");
        c.make(at("base.pdf"), src);
        const PipelineResult r = process_pdf_file(src.string(), dst.string(), *engine_);
        const json r_report = pipeline_report_json(r);
        const json* email = find_hit(r_report, "yamada.taro@example.co.jp");
        ASSERT_TRUE(email) << c.name << " " << r_report["hits"].dump();
        const ExtractionResult ex = reading_text(src);
        std::vector<std::array<int, 4>> painted;
        for (const json& h : r_report["hits"]) {
            // A reason that starts with "keep" marks a hit that is not painted. Counting its box
            // as painted would let ink there pass as covered.
            if (h.value("reason", "").rfind("keep", 0) == 0) continue;
            for (const ImageRect& rect :
                 _build_image_rects_for_hit(h, ex.chars, ex.page_sizes, 100, 1.0))
                painted.push_back(rect.as_int_tuple());
        }
        ASSERT_FALSE(painted.empty()) << c.name;

        const QImage before = render_first_page(src, 100);
        const QImage after = render_first_page(dst, 100);
        // Both pages are rendered at 100 dpi, so equal sizes mean the output kept the visible size
        // after rotation and cropping. The loops below also rely on it when they read both images
        // at the same x and y.
        ASSERT_EQ(before.size(), after.size()) << c.name;
        int ink_before = 0, stray = 0, painted_dark = 0;
        for (int y = 0; y < after.height(); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                if (is_dark(before, x, y)) ++ink_before;
                if (!is_dark(after, x, y)) continue;
                bool inside = false;
                // Both edges are inclusive, matching the painter, which fills the pixels at the
                // far edges too.
                for (const auto& b : painted)
                    inside = inside || (x >= b[0] && x <= b[2] && y >= b[1] && y <= b[3]);
                if (inside)
                    ++painted_dark;
                else
                    ++stray;
            }
        }
        // These two lower bounds give the stray count its meaning: a blank source or an output
        // with nothing painted would also have no stray ink.
        EXPECT_GT(ink_before, 100) << c.name;
        EXPECT_GT(painted_dark, 100) << c.name;
        EXPECT_EQ(stray, 0) << c.name;
    }
}

TEST_F(PdfPipelineTest, ScannedInputIsCopiedWithAWarning) {
    write_scanned_pdf(at("scan.pdf"), 2);
    const PipelineResult r =
        process_pdf_file(at("scan.pdf").string(), at("masked_scan.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    // A page without characters still adds its separator, one line break per page, so two pages
    // give two.
    EXPECT_EQ(r.original_text, U"\n\n");
    EXPECT_TRUE(r_report["hits"].empty());
    ASSERT_FALSE(r_report["pdf_warnings"].empty());
    EXPECT_EQ(r_report["pdf_warnings"][0], "warning:pdf_no_text_layer");
    EXPECT_EQ(r_report["pdf_stats"]["rects_drawn"], 0);
    EXPECT_EQ(r_report["pdf_stats"]["pages"], 2);
    EXPECT_NE(r_report["pdf_stats"]["post_check_severity"], "fail");
    EXPECT_EQ(page_count_of(at("masked_scan.pdf")), 2);
    // The picture survives: its dark blocks are still there.
    const QImage out = render_first_page(at("masked_scan.pdf"), 100);
    // The first block covers x 72 to 472 and y 80 to 92 in points. At 100 dpi the probe is at x =
    // 100 + 50 = 150 and y = 8600 / 72 = 119 after integer division, inside the block's rows of
    // about 111 to 127. The second probe, at (20, 20), is in the white margin.
    EXPECT_TRUE(is_dark(out, 72 * 100 / 72 + 50, (80 + 6) * 100 / 72));
    EXPECT_FALSE(is_dark(out, 20, 20));
}

TEST_F(PdfPipelineTest, UnusableInputFailsClearlyAndLeavesNoOutput) {
    write_text_pdf(at("plain.pdf"), {{{"担当：山田太郎", 72, 100}}});
    encrypt(at("plain.pdf"), at("locked.pdf"), "user-pw", "owner-pw");
    add_xfa(at("plain.pdf"), at("xfa.pdf"));
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the pipeline opens it.
    std::ofstream(at("junk.pdf")) << "%PDF-1.4\n garbage garbage\n";
    {
        std::ifstream in(at("plain.pdf"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeps the first third of a valid file: the header survives, but the cross-reference
        // table and trailer at the end are lost.
        std::ofstream(at("truncated.pdf"), std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    }
    write_empty_pdf(at("empty.pdf"));
    struct Case {
        std::string file;
        // One of these words in the message is enough.
        std::vector<std::string> any_of;
    };
    // missing.pdf is never created, which tests the open itself. empty.pdf is a valid document
    // with zero pages, so it opens normally and fails for lack of rendered pages; its full
    // message, source path included, is pinned.
    const Case cases[] = {
        {"locked.pdf", {"encrypted", "password"}},
        {"junk.pdf", {"corrupt", "invalid pdf"}},
        {"truncated.pdf", {"corrupt", "invalid pdf"}},
        {"xfa.pdf", {"unsupported"}},
        {"missing.pdf", {"cannot open"}},
        {"empty.pdf",
         {"pdf_pipeline_raster: no pages were rendered (src='" + at("empty.pdf").string() + "')"}},
    };
    for (const auto& c : cases) {
        const fs::path dst = at("out/masked_" + c.file);
        fs::create_directories(dst.parent_path());
        // Plants an old output at the destination. A failed run must remove it too, or it could be
        // mistaken for the result of this run; no_leftovers reports it if it stays.
        std::ofstream(dst) << "output of an earlier run";
        try {
            process_pdf_file(at(c.file).string(), dst.string(), *engine_);
            ADD_FAILURE() << c.file << " was processed";
        } catch (const DocumentError& e) {
            // Other exception types are not caught here and would end the test as a failure, so
            // the error type is checked along with the wording.
            const std::string msg = e.what();
            bool found = false;
            for (const auto& word : c.any_of) found = found || msg.find(word) != std::string::npos;
            EXPECT_TRUE(found) << c.file << ": " << msg;
        }
        EXPECT_TRUE(no_leftovers(dst.parent_path(), dst)) << c.file;
        // The count must return to zero on error paths as well, which shows that a failed run
        // closes the document it opened.
        EXPECT_EQ(_open_document_count(), 0) << c.file;
    }
    // A document whose only protection is an owner password opens without one.
    encrypt(at("plain.pdf"), at("restricted.pdf"), "", "owner-pw");
    const PipelineResult r = process_pdf_file(at("restricted.pdf").string(),
                                              at("masked_restricted.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    EXPECT_TRUE(find_hit(r_report, "山田太郎"));
}

TEST_F(PdfPipelineTest, BadDestinationsFailWithoutHarm) {
    write_text_pdf(at("a.pdf"), {{{"担当：山田太郎", 72, 100}}});
    // Source and destination are the same path, so writing the output would replace the input. The
    // call must throw and leave the file where it is.
    EXPECT_THROW(process_pdf_file(at("a.pdf").string(), at("a.pdf").string(), *engine_),
                 DocumentError);
    EXPECT_TRUE(fs::exists(at("a.pdf")));
    // A folder that cannot be created: its "parent" is a file.
    const fs::path dst = at("a.pdf") / "masked_a.pdf";
    EXPECT_THROW(process_pdf_file(at("a.pdf").string(), dst.string(), *engine_), DocumentError);
    EXPECT_TRUE(fs::is_regular_file(at("a.pdf")));
    EXPECT_EQ(_open_document_count(), 0);
}

TEST_F(PdfPipelineTest, PostCheckDecidesWhetherTheOutputStays) {
    write_text_pdf(at("a.pdf"), {{{"担当：山田太郎", 72, 100}}});
    struct Case {
        std::string severity;
        bool output_kept;
        std::string last_warning;
    };
    // The 2 in the expected warning is the number of warning residuals FakeCheck adds, and True
    // reflects the image_only_passed flag it sets.
    const Case cases[] = {
        {"pass", true, ""},
        {"warn", true, "warning:post_check_warn (2 warning(s); image_only_passed=True)"},
        {"fail", false, ""},
    };
    for (const auto& c : cases) {
        // A folder per severity keeps the files of one case out of the leftover search of another.
        const fs::path dst = at("out_" + c.severity + "/masked_a.pdf");
        FakeCheck check;
        check.severity = c.severity;
        try {
            const PipelineResult r =
                process_pdf_file(at("a.pdf").string(), dst.string(), *engine_, check.fn());
            const json r_report = pipeline_report_json(r);
            // Reached only when nothing was thrown, while the matching check in the handler is
            // reached only after a throw. Together they catch a wrong outcome in either direction.
            EXPECT_TRUE(c.output_kept) << c.severity;
            EXPECT_EQ(r_report["pdf_stats"]["post_check_severity"], c.severity);
            EXPECT_EQ(r_report["post_check"]["severity_level"], c.severity);
            // A passing check must add no warning at all; otherwise the post-check warning is
            // expected as the last entry, after any from earlier steps.
            if (c.last_warning.empty())
                EXPECT_TRUE(r_report["pdf_warnings"].empty());
            else
                EXPECT_EQ(r_report["pdf_warnings"].back(), c.last_warning);
        } catch (const PostCheckFailedError& e) {
            EXPECT_FALSE(c.output_kept) << c.severity;
            EXPECT_EQ(std::string(e.what()).rfind("post_check failed", 0), 0u) << e.what();
            EXPECT_EQ(e.result().errors_count, 1);
        }
        EXPECT_EQ(fs::exists(dst), c.output_kept) << c.severity;
        EXPECT_EQ(check.terms, std::vector<std::string>{"山田太郎"}) << c.severity;
        // The file was inspected before it took the output's name.
        EXPECT_NE(check.inspected, dst.string());
        // Working in the destination's folder keeps the final rename within one file system.
        EXPECT_EQ(fs::path(check.inspected).parent_path(), dst.parent_path());
        if (!c.output_kept) {
            EXPECT_TRUE(no_leftovers(dst.parent_path(), dst));
        }
    }
}

TEST_F(PdfPipelineTest, KeptHitsAreNeitherPaintedNorExpected) {
    write_text_pdf(at("parties.pdf"),
                   {{{"メール：taro@example.com", 40, 100}, {"担当：山田太郎", 40, 120}}});
    // The full-width form keeps the address without the analyzer dropping it.
    engine_->set_runtime_overrides({U"ｔａｒｏ@example.com"}, json::array());
    FakeCheck check;
    const PipelineResult r = process_pdf_file(
        at("parties.pdf").string(), at("masked_parties.pdf").string(), *engine_, check.fn());
    const json r_report = pipeline_report_json(r);
    std::vector<std::string> expected;
    int kept = 0;
    for (const json& h : r_report["hits"]) {
        const std::string reason = h["reason"];
        if (reason.rfind("keep", 0) == 0) {
            ++kept;
            // A kept hit is not placed on a page, so it carries neither a page index nor a request
            // for review.
            EXPECT_FALSE(h.contains("page_idx")) << h.dump();
            EXPECT_FALSE(h.contains("review_flag")) << h.dump();
        } else {
            EXPECT_EQ(h["page_idx"], 0) << h.dump();
            expected.push_back(h["original"]);
        }
    }
    EXPECT_EQ(kept, 1) << to_utf8(r.original_text) << r_report["hits"].dump();
    EXPECT_EQ(expected, std::vector<std::string>{"山田太郎"});
    // The check is asked for the masked originals alone, in report order. If the kept address were
    // among them, its remaining visible would look like a leak.
    EXPECT_EQ(check.terms, expected);
    // The name sits on one line and gives one rectangle; the kept address adds none.
    EXPECT_EQ(r_report["pdf_stats"]["rects_drawn"], 1);
}

TEST_F(PdfPipelineTest, HitsWithoutCoordinatesAreFlaggedForReview) {
    write_text_pdf(at("a.pdf"), {{{"第一条", 72, 100}}, {{"第二条", 72, 100}}});
    // "第一条\n\n第二条\n\n": [3, 5) is the first page's line break and separator.
    const json forced = json::parse(R"([
        {"start": 3, "end": 5},
        {"start": 8, "end": 10, "reason": "warning:reviewer_note"}
    ])");
    // The first argument lists terms to keep, the second ranges to mask. The range [8, 10) is the
    // second page's line break and separator, so neither range covers a character that has a box.
    engine_->set_runtime_overrides({}, forced);
    FakeCheck check;
    const PipelineResult r =
        process_pdf_file(at("a.pdf").string(), at("masked_a.pdf").string(), *engine_, check.fn());
    const json r_report = pipeline_report_json(r);
    ASSERT_EQ(r_report["hits"].size(), 2u) << r_report["hits"].dump();
    // The hit forced without a reason reports the missing coordinates, while the one that brought
    // its own warning keeps that text. Both are flagged for review.
    EXPECT_EQ(r_report["hits"][0]["reason"], "warning:pdf_no_coord_for_hit");
    EXPECT_EQ(r_report["hits"][0]["review_flag"], true);
    EXPECT_EQ(r_report["hits"][1]["reason"], "warning:reviewer_note");
    EXPECT_EQ(r_report["hits"][1]["review_flag"], true);
    EXPECT_FALSE(r_report["hits"][0].contains("page_idx"));
    // Nothing was painted for these hits, so the check is not told to expect their text to be
    // gone.
    EXPECT_TRUE(check.terms.empty());
    EXPECT_EQ(r_report["pdf_stats"]["rects_drawn"], 0);
}

TEST_F(PdfPipelineTest, GrayscaleRunWritesGrayPagesWithBlackRectangles) {
    // Set before the run, because the pipeline takes its PDF options from the engine's policy.
    engine_->policy["pdf"]["grayscale_default"] = true;
    write_text_pdf(at("a.pdf"), {{{"担当：山田太郎", 72, 100, 14}}});
    const PipelineResult r =
        process_pdf_file(at("a.pdf").string(), at("masked_a.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    QPDF out;
    out.processFile(at("masked_a.pdf").string().c_str());
    int images = 0;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(out).getAllPages()) {
        for (auto& [name, image] : page.getImages()) {
            ++images;
            EXPECT_EQ(image.getDict().getKey("/ColorSpace").unparse(), "/DeviceGray") << name;
        }
    }
    // One page must hold exactly one image; the count also proves that the colour space check
    // above ran.
    EXPECT_EQ(images, 1);
    const json* name = find_hit(r_report, "山田太郎");
    ASSERT_TRUE(name);
    // These characters come from plain extraction instead of reading_text. The hit's offsets fit
    // them as long as both give this single line in the same order.
    const ExtractionResult ex = extract_text_with_positions(at("a.pdf").string());
    const auto rects = _build_image_rects_for_hit(*name, ex.chars, ex.page_sizes, 100, 1.0);
    ASSERT_EQ(rects.size(), 1u);
    const auto [x0, y0, x1, y1] = rects[0].as_int_tuple();
    const QImage img = render_first_page(at("masked_a.pdf"), 100);
    // Stricter than is_dark: the box must be nearly black, with a little room for JPEG rounding.
    EXPECT_LT(img.pixelColor((x0 + x1) / 2, (y0 + y1) / 2).value(), 16);
}

// Writing page by page gives the file that assembling all painted pages at
// once gives, also when a second process renders every other page (from 4
// pages on) and when a caller holds the run to one renderer.
TEST_F(PdfPipelineTest, StreamingMatchesWholeSequenceAssembly) {
    const std::vector<Page> three = {
        {{"担当：山田太郎", 72, 100}}, {{"電話：03-1234-5678", 72, 300}}, {{"以上", 72, 100}}};
    std::vector<Page> seven = three;
    seven.insert(seven.end(), {{{"担当：鈴木花子", 72, 200}},
                               {{"以上", 72, 100}},
                               {{"電話：06-9876-5432", 72, 400}},
                               {{"担当：佐藤一郎", 72, 500}}});
    PdfRunOptions one_renderer;
    one_renderer.second_renderer = false;
    // Three pages stay below the limit for a second renderer and seven are above it; the last case
    // repeats the seven with that renderer turned off.
    const std::pair<std::vector<Page>, PdfRunOptions> cases[] = {
        {three, {}}, {seven, {}}, {seven, one_renderer}};
    for (const auto& [pages_in, run] : cases) {
        // Gives a3, a7 and a7_alone, so the runs do not share files. whole.pdf is written anew in
        // each round.
        const std::string name = "a" + std::to_string(pages_in.size()) +
                                 (run.second_renderer ? "" : "_alone");
        write_text_pdf(at(name + ".pdf"), pages_in);
        const PipelineResult r =
            process_pdf_file(at(name + ".pdf").string(), at("masked_" + name + ".pdf").string(),
                             *engine_, LogFn{}, run);
        const json r_report = pipeline_report_json(r);
        const ExtractionResult ex = extract_text_with_positions(at(name + ".pdf").string());
        std::map<int, std::vector<ImageRect>> by_page;
        for (const json& h : r_report["hits"]) {
            if (h.value("reason", "").rfind("keep", 0) == 0) continue;
            for (const ImageRect& rect :
                 _build_image_rects_for_hit(h, ex.chars, ex.page_sizes, 100, 1.0))
                by_page[rect.page_idx].push_back(rect);
        }
        ASSERT_FALSE(by_page.empty());
        std::vector<QImage> images;
        PageIterator pages = iter_render_pages(at(name + ".pdf").string(), 100, false);
        while (std::optional<RenderedPage> page = pages.next()) {
            // The map lookup creates an empty list for a page without rectangles, so such a page
            // is collected unpainted and the page order stays complete.
            _paint_rects(page->image, by_page[page->index]);
            images.push_back(page->image);
        }
        ImagePdfOptions opts;
        // Must equal the dpi the images were rendered at, since it sets the page size that the
        // pixels are turned into.
        opts.resolution = 100.0;
        assemble_image_pdf(images, at("whole.pdf").string(), opts);
        // The same file, byte for byte.
        std::ifstream a(at("masked_" + name + ".pdf"), std::ios::binary),
            b(at("whole.pdf"), std::ios::binary);
        const std::string streamed_bytes((std::istreambuf_iterator<char>(a)), {}),
            whole_bytes((std::istreambuf_iterator<char>(b)), {});
        // Equal bytes also mean that nothing tied to the run, such as a time or a file name, may
        // enter the output. EXPECT_TRUE keeps a mismatch from printing binary data, and the test
        // goes on to show which page differs.
        EXPECT_TRUE(streamed_bytes == whole_bytes) << name;

        PageIterator streamed = iter_render_pages(at("masked_" + name + ".pdf").string(), 100, false);
        PageIterator whole = iter_render_pages(at("whole.pdf").string(), 100, false);
        size_t n = 0;
        for (;;) {
            std::optional<RenderedPage> pa = streamed.next(), pb = whole.next();
            // Stops the test if one file runs out of pages first, so the image comparison below
            // never reads an empty optional.
            ASSERT_EQ(pa.has_value(), pb.has_value());
            if (!pa) break;
            EXPECT_TRUE(pa->image == pb->image) << name << " page " << pa->index;
            ++n;
        }
        EXPECT_EQ(n, pages_in.size());
    }
}

TEST(GetPdfOptions, ReadsThePdfSectionWithItsFallbacks) {
    TempDir dir;
    auto engine = make_engine(dir.path());
    struct Case {
        const char* pdf;  // JSON of the section; "absent" removes it
        int dpi;
        std::string image_format;
        bool grayscale;
        double pad;
    };
    // Zero, an empty string and null count as not set and give the default, as does a section that
    // is not an object. A negative padding is kept, 300.9 is cut to 300, and " 150 " is read as a
    // number despite its spaces. Grayscale goes by truthiness, so the string "false" turns it on.
    const Case cases[] = {
        {"absent", 200, "JPEG", false, 1.0},
        {"null", 200, "JPEG", false, 1.0},
        {"{}", 200, "JPEG", false, 1.0},
        {"[1, 2]", 200, "JPEG", false, 1.0},
        {R"({"dpi": 300, "image_format": "PNG", "grayscale_default": true, "rect_pad_px": 2.5})",
         300, "PNG", true, 2.5},
        {R"({"dpi": 300.9, "rect_pad_px": -0.5})", 300, "JPEG", false, -0.5},
        {R"({"dpi": " 150 ", "rect_pad_px": "3"})", 150, "JPEG", false, 3.0},
        {R"({"dpi": 0, "image_format": "", "grayscale_default": 0, "rect_pad_px": 0})", 200, "JPEG",
         false, 1.0},
        {R"({"dpi": null, "image_format": null, "grayscale_default": null, "rect_pad_px": null})",
         200, "JPEG", false, 1.0},
        {R"({"grayscale_default": "false"})", 200, "JPEG", true, 1.0},
        {R"({"grayscale_default": 2, "japanese_ratio_threshold": 0.2, "max_rects_per_term": 50})",
         200, "JPEG", true, 1.0},
    };
    for (const auto& c : cases) {
        if (std::string(c.pdf) == "absent")
            engine->policy.erase("pdf");
        else
            engine->policy["pdf"] = json::parse(c.pdf);
        const PdfOptions o = _get_pdf_options(*engine);
        EXPECT_EQ(o.dpi, c.dpi) << c.pdf;
        EXPECT_EQ(o.image_format, c.image_format) << c.pdf;
        EXPECT_EQ(o.grayscale, c.grayscale) << c.pdf;
        EXPECT_DOUBLE_EQ(o.rect_pad_px, c.pad) << c.pdf;
    }
    // Unusable values raise an error instead of falling back to the default. The string "300.5" is
    // refused although the number 300.9 is accepted and cut, because a string has to hold a whole
    // number.
    for (const char* bad : {R"({"dpi": "high"})", R"({"dpi": "300.5"})", R"({"dpi": [300]})",
                            R"({"rect_pad_px": "wide"})", R"({"rect_pad_px": {"x": 1}})"}) {
        engine->policy["pdf"] = json::parse(bad);
        EXPECT_THROW(_get_pdf_options(*engine), PolicyError) << bad;
    }
}

TEST(BuildImageRectsForHit, MapsPaddedBoxesOfExistingPages) {
    // A and B touch at x = 144 on page 0, so a range over both should merge into one box. The line
    // break is given no coordinates.
    CharPos a, b, nl, c;
    a.ch = U'A';
    a.x0 = 72, a.y0 = 700, a.x1 = 144, a.y1 = 712;
    b = a;
    b.ch = U'B', b.x0 = 144, b.x1 = 150;
    nl.ch = U'\n';
    c = a;
    c.page_idx = 5, c.ch = U'C';  // a page no size is known for
    const std::vector<CharPos> chars = {a, b, nl, c};
    const std::vector<std::pair<double, double>> sizes = {{612, 792}};
    struct Case {
        const char* hit;
        int dpi;
        double pad;
        std::vector<BBox> expected;
    };
    // PDF y runs upward and pixel y downward, so on the 792 point page A's top is 792 - 712 = 80
    // and its bottom 792 - 700 = 92. At 300 dpi the scale is 300 / 72: x becomes 300 to 600 and y
    // 333.33 to 383.33, and one pixel of padding on each side gives the first expected box.
    const Case cases[] = {
        {R"({"start": 0, "end": 1})",
         300,
         1.0,
         {{299, 332.33333333333331, 601, 384.33333333333331}}},
        {R"({"start": 0, "end": 2})", 72, 0.5, {{71.5, 79.5, 150.5, 92.5}}},
        {R"({"start": 0.9, "end": 1.2})",
         72,
         1.0,
         {{71, 79, 145, 93}}},  // offsets truncated: [0, 1)
        {R"({"start": 2, "end": 3})", 72, 1.0, {}},
        {R"({"start": 3, "end": 4})", 72, 1.0, {}},
        {R"({"end": 1})", 72, 1.0, {{71, 79, 145, 93}}},
        {R"({"start": 1})", 72, 1.0, {}},
        {R"({"start": 2, "end": 1})", 72, 1.0, {}},
        {R"({"start": 0, "end": 99})", 72, 1.0, {}},
    };
    // A missing start counts as 0, while a missing end gives no box here. A reversed range gives
    // none either, and a range that runs past the last character is dropped whole, not clipped.
    for (const auto& c : cases) {
        const auto rects =
            _build_image_rects_for_hit(json::parse(c.hit), chars, sizes, c.dpi, c.pad);
        // Fatal on mismatch, because the loop below indexes `expected` with the positions of
        // `rects`.
        ASSERT_EQ(rects.size(), c.expected.size()) << c.hit;
        for (size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].page_idx, 0);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(rects[i].as_tuple()[k], c.expected[i][k], 1e-9) << c.hit << " " << k;
        }
    }
}

TEST(PaintRects, FillsWholePixelsIncludingFarEdges) {
    struct Case {
        QImage::Format format;
        ImageRect rect;
        QRect expected;  // pixels that must be black; all others stay white
    };
    // Low edges round down, high edges round up, and the pixel at the high edge is painted too:
    // 2.5 to 5.1 covers pixels 2 to 6, and 2.0 to 5.0 covers 2 to 5. The result is then clipped to
    // the 10 x 10 image, so 8 to 40 ends at 9 and -4 starts at 0.
    const Case cases[] = {
        {QImage::Format_Grayscale8, {0, 2.0, 3.0, 5.0, 6.0}, QRect(QPoint(2, 3), QPoint(5, 6))},
        {QImage::Format_RGB888, {0, 2.5, 3.2, 5.1, 6.0}, QRect(QPoint(2, 3), QPoint(6, 6))},
        {QImage::Format_RGB888, {0, -4.0, -4.0, 1.0, 1.0}, QRect(QPoint(0, 0), QPoint(1, 1))},
        {QImage::Format_Grayscale8, {0, 8.0, 8.0, 40.0, 40.0}, QRect(QPoint(8, 8), QPoint(9, 9))},
        {QImage::Format_Grayscale8, {0, 6.0, 6.0, 4.0, 4.0}, QRect()},  // inverted: nothing
        {QImage::Format_RGB32, {0, 2.5, 3.2, 5.1, 6.0}, QRect(QPoint(2, 3), QPoint(6, 6))},
        {QImage::Format_RGB32, {0, 8.0, -3.0, 40.0, 0.0}, QRect(QPoint(8, 0), QPoint(9, 0))},
    };
    for (const auto& c : cases) {
        QImage img(10, 10, c.format);
        img.fill(Qt::white);
        _paint_rects(img, {c.rect});
        // Painting works on the image in place and must not convert it to another pixel format.
        EXPECT_EQ(img.format(), c.format);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                const QColor px = img.pixelColor(x, y);
                // Black and white are tested exactly, so a blended grey pixel at an edge fails
                // whichever side it is on.
                const bool black = px.red() == 0 && px.green() == 0 && px.blue() == 0;
                const bool white = px.red() == 255 && px.green() == 255 && px.blue() == 255;
                // 32-bit pages stay opaque where they are painted.
                EXPECT_EQ(px.alpha(), 255) << x << "," << y;
                // An empty QRect contains no point, so the inverted rectangle requires the whole
                // image to stay white.
                if (c.expected.contains(x, y))
                    EXPECT_TRUE(black) << x << "," << y;
                else
                    EXPECT_TRUE(white) << x << "," << y;
            }
    }
}

}  // namespace
}  // namespace mireval
