/*
 * Runs the DOCX masking route on packages built in memory, and checks some of its helpers on their
 * own. A typical test writes a package with the fixture functions, sends it through
 * process_docx_file with the engine shared by the suite, then reopens the result and compares
 * segments, raw entries, relationships and the report. Unreadable input must end in DocumentError
 * and a surviving masked term in PostCheckFailedError, both without an output file. Spans count
 * code points of the analysis text, where a line break follows each paragraph. Because the engine
 * is shared, a test that changes its policy has to undo that itself.
 */
#include "docx_pipeline.h"
#include "engine_policy.h"
#include "mask_report_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <set>

#include "catalogue_policy.h"
#include "docx_fixture.h"
#include "docx_allowlist.h"
#include "docx_places.h"
#include "docx_scrub.h"
#include "errors.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace fixture;

// --- pure helpers -------------------------------------------------------------

TEST(MapSpanToSegments, Pieces) {
    // Segment texts "abc", "" and "de": analysis text "abc\n\nde\n".
    std::vector<Segment> segs(3);
    // The last two numbers are the segment's half-open range in the analysis text. The break after
    // "abc" sits at position 3, so the next segment starts at 4.
    segs[0] = {"P000000", "P", {}, U"abc", 0, 3};
    // An empty segment has start equal to end. Its own break takes position 4, which is why "de"
    // starts at 5.
    segs[1] = {"P000001", "P", {}, U"", 4, 4};
    // A table cell segment takes part in the same numbering as paragraphs. Local offsets are
    // global ones minus 5 here.
    segs[2] = {"C000002", "C", {}, U"de", 5, 7};
    // Keeps the expected rows short. `overlap` is true when the span is not wholly inside the one
    // segment, be it because it reaches a neighbour, a break or a place outside the text.
    auto piece = [](const char* id, size_t a, size_t b, bool overlap) {
        return SegmentPiece{id, a, b, overlap};
    };
    // Signed bounds, so the table can hold a span that starts before the text.
    struct Case {
        long long start, end;
        std::vector<SegmentPiece> expected;
    };
    // Span 2-6 takes "c" as 2-3 of the first segment and "d" as 0-1 of the last (5 and 6 minus 5),
    // both marked as overlapping. Spans 3-4 and 3-5 touch only breaks and the empty segment and
    // give nothing. Span 6-20 is cut to 1-2 and -5 to 1 is cut to 0-1, and the cutting also sets
    // the overlap mark.
    const std::vector<Case> cases = {
        {0, 2, {piece("P000000", 0, 2, false)}},
        {1, 3, {piece("P000000", 1, 3, false)}},
        {2, 6, {piece("P000000", 2, 3, true), piece("C000002", 0, 1, true)}},
        {0, 7, {piece("P000000", 0, 3, true), piece("C000002", 0, 2, true)}},
        {3, 4, {}},
        {3, 5, {}},
        {5, 7, {piece("C000002", 0, 2, false)}},
        {6, 20, {piece("C000002", 1, 2, true)}},
        {-5, 1, {piece("P000000", 0, 1, true)}},
        {8, 9, {}},
    };
    for (const auto& c : cases) {
        const auto got = map_span_to_segments(c.start, c.end, segs);
        // The sizes must agree before the loop indexes both lists with one counter.
        ASSERT_EQ(got.size(), c.expected.size()) << c.start << "-" << c.end;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].seg_id, c.expected[i].seg_id) << c.start << "-" << c.end;
            EXPECT_EQ(got[i].local_start, c.expected[i].local_start) << c.start << "-" << c.end;
            EXPECT_EQ(got[i].local_end, c.expected[i].local_end) << c.start << "-" << c.end;
            EXPECT_EQ(got[i].overlap, c.expected[i].overlap) << c.start << "-" << c.end;
        }
    }
}

// A replacement made wholly of black boxes is resized to the number of characters it covers in
// this piece: three boxes over two characters become two, one box over four becomes four. Zero and
// negative lengths give an empty text. A label or a mixture such as "■a" is written as it stands,
// and the empty string does not count as black.
TEST(PieceReplacement, BlackBoxesAreRecounted) {
    const std::vector<std::tuple<std::u32string, long long, std::u32string, bool>> cases = {
        {U"■■■", 2, U"■■", true},
        {U"■", 4, U"■■■■", true},
        {U"■■■", 0, U"", true},
        {U"■■■", -1, U"", true},
        {U"[PERSON_01]", 3, U"[PERSON_01]", false},
        {U"■a", 2, U"■a", false},
        {U"", 2, U"", false},
        {U"東京都千代田区", 12, U"東京都千代田区", false},
    };
    // The length counts code points, as the pieces do. Both helpers are checked on the same row,
    // since the resizing must happen exactly for the texts that the second one calls black.
    for (const auto& [full, len, expected, black] : cases) {
        EXPECT_EQ(_piece_replacement(full, len), expected) << to_utf8(full) << " " << len;
        EXPECT_EQ(_is_black_replacement(full), black) << to_utf8(full);
    }
}

// --- with a real engine ---------------------------------------------------------

class DocxPipeline : public ::testing::Test {
  protected:
    // Builds one engine for all cases of this suite in the process. It needs a base folder with
    // the policy file and a dictionary folder, which are created first.
    static void SetUpTestSuite() {
        // One folder per process: ctest runs the cases of this suite in
        // parallel processes, each setting up and removing its own.
        base_ = new fs::path(fs::temp_directory_path() /
                             ("mireval_docx_pipeline_engine_" + std::to_string(::getpid())));
        // A folder left by an earlier process with the same id would otherwise mix its files into
        // this run.
        fs::remove_all(*base_);
        fs::create_directories(*base_ / "resources" / "dict");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the engine loads it.
        std::ofstream(*base_ / "resources" / "masking_policy.yaml") << catalogue_only_policy();
        engine_ = new MaskingEngine(load_masking_engine((*base_ / "resources" / "masking_policy.yaml").string(),
                                    base_->string()));
    }
    // Runs once after the last case of the suite. The engine is deleted before the folder it was
    // loaded from, and the path last, because remove_all still needs it.
    static void TearDownTestSuite() {
        delete engine_;
        fs::remove_all(*base_);
        delete base_;
    }
    // Puts the shared engine back to label output with no allow-list entries and no forced spans,
    // so a case does not inherit those from the one before. The policy's `docx` section is not
    // touched here; cases that set it erase it themselves.
    void SetUp() override {
        set_output(*engine_, "LABEL", std::nullopt);
        engine_->set_runtime_overrides({}, json::array());
    }
    static MaskingEngine& engine() { return *engine_; }

    // Reopens a written document through the extraction that the route itself uses and returns one
    // UTF-8 text per segment, in segment order.
    static std::vector<std::string> texts(const fs::path& docx) {
        std::vector<std::string> out;
        for (const auto& s : extract_docx_segments(docx.string()).segments)
            out.push_back(to_utf8(s.text));
        return out;
    }

  private:
    static inline fs::path* base_ = nullptr;
    static inline MaskingEngine* engine_ = nullptr;
};

// The search goes on behind the inserted text, so `to` may contain `from` without an endless loop.
// `from` must not be empty, since an empty text is found at each position.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Forces one span on a two-paragraph document and compares three results: the engine run directly
// on the text, the pipeline's report, and the paragraphs of the written file. In
// "ABCDEF\nGHIJKL\n" the first break is position 6 and G is 7, so span 3-10 covers DEF, the break
// and GHI.
TEST_F(DocxPipeline, ForcedSpansAreWrittenPieceByPiece) {
    struct Case {
        const char* name;
        const char* mode;
        size_t start, end;
        std::vector<std::string> expected;  // paragraph texts; {R} is the hit's replacement
        const char* reason;                 // nullptr: the engine's own reason
    };
    // A label is written whole into each paragraph that the span touches, while black boxes follow
    // the characters: three for DEF and three for GHI. Span 6-7 is the break alone, so no
    // paragraph changes and the hit says that no segment was found.
    const std::vector<Case> cases = {
        {"inside one paragraph", "LABEL", 1, 3, {"A{R}DEF", "GHIJKL"}, nullptr},
        {"across two paragraphs, label",
         "LABEL",
         3,
         10,
         {"ABC{R}", "{R}JKL"},
         "warning:segment_overlap_applied"},
        {"across two paragraphs, black",
         "BLACK",
         3,
         10,
         {"ABC■■■", "■■■JKL"},
         "warning:segment_overlap_applied"},
        {"two characters in black mode", "BLACK", 0, 2, {"■■CDEF", "GHIJKL"}, nullptr},
        {"separator only", "LABEL", 6, 7, {"ABCDEF", "GHIJKL"}, "warning:segment_not_found"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", {.body = para("ABCDEF") + para("GHIJKL")});
        set_output(engine(), c.mode, std::nullopt);
        // The engine keeps the forced span for both runs below, the direct one and the one through
        // the pipeline.
        engine().set_runtime_overrides({}, json::array({{{"start", c.start}, {"end", c.end}}}));
        // The reference run. Its text must equal what the extraction yields for this document,
        // including the final break, or the offsets and the comparisons below would not match.
        const MaskResult run = engine().mask_text_with_report(U"ABCDEF\nGHIJKL\n", "in.docx");
        const json direct = mask_report_to_json(run.report);

        // The folder "out" does not exist yet, so the route has to create it for the paragraphs to
        // be readable afterwards.
        const PipelineResult r = process_docx_file(
            (dir / "in.docx").string(), (dir / "out" / "masked.docx").string(), engine());
        const json r_report = pipeline_report_json(r);

        EXPECT_EQ(r.out_path, (dir / "out" / "masked.docx").string()) << c.name;
        EXPECT_EQ(to_utf8(r.original_text), "ABCDEF\nGHIJKL\n") << c.name;
        EXPECT_EQ(r.masked_text, run.masked_text) << c.name;
        EXPECT_EQ(r_report["original_text_used"], "ABCDEF\nGHIJKL\n") << c.name;
        EXPECT_EQ(r_report["masked_text_generated"], to_utf8(r.masked_text)) << c.name;
        EXPECT_EQ(r_report["docx_warnings"], json::array()) << c.name;
        EXPECT_EQ(r_report["review"], direct["review"]) << c.name;
        ASSERT_EQ(r_report["hits"].size(), 1u) << c.name;
        // The pipeline may rewrite the reason of a hit that crosses or misses a segment and flag
        // it for review. In the other rows the hit has to equal the engine's own in all its
        // fields.
        const json& hit = r_report["hits"][0];
        if (c.reason) {
            EXPECT_EQ(hit["reason"], c.reason) << c.name;
            EXPECT_EQ(hit["review_flag"], true) << c.name;
        } else {
            EXPECT_EQ(hit, direct["hits"][0]) << c.name;
        }
        // The label text is taken from the hit, so the table does not depend on how the engine
        // numbers its labels.
        std::vector<std::string> expected;
        for (const auto& e : c.expected)
            expected.push_back(replace_all(e, "{R}", hit["replacement"]));
        EXPECT_EQ(texts(dir / "out" / "masked.docx"), expected) << c.name;
    }
    // The engine's masked text keeps its minimum black length; the document does not.
    set_output(engine(), "BLACK", std::nullopt);
    // Two characters show three boxes in the engine's text, whereas the row for span 0-2 above
    // expects exactly two in the document.
    engine().set_runtime_overrides({}, json::array({{{"start", 0}, {"end", 2}}}));
    EXPECT_TRUE(
        starts_with(engine().mask_text_with_report(U"ABCDEF\nGHIJKL\n").masked_text, U"■■■CDEF"));
}

// A masked name left readable elsewhere in the package fails the document:
// no masked file, and the message names the part and the type, not the name.
TEST_F(DocxPipeline, ResidualTermsFailTheDocument) {
    // The name is kept in one variable because it is planted in different forms below and then
    // searched for in the error message, where it must not appear.
    const std::string name = "山田太郎";
    // The label and the name are in separate runs with different formatting. The label takes
    // positions 0-2, so the name is span 3-7, which is the one forced below.
    const std::string body = "<w:p><w:r><w:t>担当：</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>" +
                             name + "</w:t></w:r></w:p>";
    // A tracked deletion keeps its text in w:delText. Word does not show it as normal text, but it
    // is still in the part.
    const std::string deleted = R"(<w:p><w:del w:id="1" w:author="a"><w:r><w:delText>)" + name +
                                "</w:delText></w:r></w:del></w:p>";
    // The name is split over two runs, so a search through the raw XML does not find it. The check
    // has to join the runs of the paragraph first.
    const std::string text_box =
        "<w:p><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>山田</w:t></w:r><w:r><w:t>太郎</w:t>"
        "</w:r></w:p></w:txbxContent></w:pict></w:r></w:p>";
    // The name is followed by an honorific, so it is only a part of the run's text.
    const std::string footnotes = "<w:footnotes" + NS + R"(><w:footnote w:id="1"><w:p><w:r><w:t>)" +
                                  name + "様</w:t></w:r></w:p></w:footnote></w:footnotes>";
    const std::string core =
        R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator>)" +
        name + "</dc:creator></cp:coreProperties>";
    struct Case {
        const char* name;
        std::string extra_body;
        bool with_footnotes;
        bool with_creator;
        std::vector<std::string> warnings;
        // The part the name is left in, without propagation ("" for none);
        // with propagation the name is masked wherever it stands.
        std::string residual_part;
    };
    // The warnings apply to runs that pass. The footnote row also has the name as the document's
    // creator, yet only the footnote is expected as residue, because the creator property is
    // cleared in any case.
    const std::vector<Case> cases = {
        {"only in the body", "", false, false, {}, ""},
        {"tracked deletion",
         deleted,
         false,
         false,
         {"warning:track_changes_detected", "info:docx_revision_authors_replaced (1)"},
         "word/document.xml"},
        {"text box split over runs", text_box, false, false, {}, "word/document.xml"},
        {"footnote and document properties",
         "",
         true,
         true,
         {"info:docx_properties_cleared (1)"},
         "word/footnotes.xml"},
    };
    for (const auto& c : cases) {
        // The same document is run without and with propagation. Rows with a residual part must
        // fail in the first pass and succeed in the second.
        for (const bool propagate : {false, true}) {
            const std::string what = std::string(c.name) + (propagate ? " (propagated)" : "");
            TempDir dir;
            DocxLayout layout{.body = body + c.extra_body};
            if (c.with_footnotes) {
                layout.extra_parts.push_back({"word/footnotes.xml", footnotes});
                layout.extra_rels +=
                    R"(<Relationship Id="rIdFn" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes" Target="footnotes.xml"/>)";
            }
            // The entries are taken as a list instead of calling write_docx, so the core
            // properties can be swapped before the archive is written.
            auto entries = docx_entries(layout);
            for (auto& e : entries)
                if (c.with_creator && e.name == "docProps/core.xml") e.data = core;
            write_zip(dir / "in.docx", entries);
            set_output(engine(), std::nullopt, propagate);
            // Forces the name in the body alone; copies elsewhere are left for propagation or for
            // the check after the rewrite.
            engine().set_runtime_overrides(
                {}, json::array({{{"start", 3}, {"end", 7}, {"entity_type", "PERSON"}}}));

            const auto run = [&] {
                return process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(),
                                         engine());
            };
            // The expected failure: a name left in a part that is kept. The message may give the
            // part and the entity type, but must not repeat the text that was to be hidden.
            if (!propagate && !c.residual_part.empty()) {
                try {
                    run();
                    ADD_FAILURE() << what << ": the run passed";
                } catch (const PostCheckFailedError& e) {
                    const std::string message = e.what();
                    EXPECT_NE(message.find(c.residual_part + " (PERSON)"), std::string::npos)
                        << what << ": " << message;
                    EXPECT_EQ(message.find(name), std::string::npos) << what << ": " << message;
                    // Exactly one residue, so a second part reported by mistake, such as the
                    // cleared properties, would fail here.
                    ASSERT_EQ(e.result().residuals.size(), 1u) << what;
                    EXPECT_EQ(e.result().residuals[0].detail,
                              "warning:docx_residual_term (" + c.residual_part + ": PERSON)");
                    EXPECT_FALSE(e.result().passed);
                }
                // The engine outlives this case and SetUp does not switch propagation off, so it
                // is done here before `continue` and again on the passing path below.
                set_output(engine(), std::nullopt, false);
                EXPECT_FALSE(fs::exists(dir / "masked.docx")) << what;
                continue;
            }
            const PipelineResult r = run();
            const json r_report = pipeline_report_json(r);
            set_output(engine(), std::nullopt, false);
            EXPECT_EQ(r_report["hits"][0]["original"], name) << what;
            EXPECT_EQ(r_report["docx_warnings"], json(c.warnings)) << what;
            // The first segment is the body paragraph. The label before the name must still be
            // there, followed by the replacement from the report.
            EXPECT_EQ(texts(dir / "masked.docx").front(),
                      "担当：" + r_report["hits"][0]["replacement"].get<std::string>())
                << what;
        }
    }
}

// A paragraph's runs with their spans in the analysis text.
struct RunSpan {
    size_t start, end;
    std::string text, properties;
};

// Rebuilds which part of the analysis text each run covers, by walking the runs of a segment from
// its global start. The outer list has one element per segment, empty for a kind other than P or
// C, so its index fits the segment index.
std::vector<std::vector<RunSpan>> run_spans(const DocxExtraction& ex) {
    std::vector<std::vector<RunSpan>> out;
    const WordNames* w = &ex.document->main_part().w;
    for (const Segment& s : ex.segments) {
        std::vector<DocxParagraph> paragraphs;
        if (s.kind == "P") paragraphs.emplace_back(s.obj, w);
        // A cell is one segment but can hold several paragraphs, so its runs are gathered over all
        // of them.
        if (s.kind == "C") paragraphs = DocxCell(s.obj, w).paragraphs();
        std::vector<RunSpan> spans;
        size_t pos = s.global_start;
        for (const auto& p : paragraphs) {
            for (const auto& run : p.runs()) {
                const std::u32string t = run.text();
                // The properties are stored as serialised XML, which lets the caller compare
                // formatting by comparing strings.
                spans.push_back({pos, pos + t.size(), to_utf8(t), xml_to_string(run.properties())});
                pos += t.size();
            }
            // Steps over the line break between paragraphs of a cell. Without it the spans of the
            // second paragraph would be one position too low for each paragraph before it.
            ++pos;
        }
        out.push_back(std::move(spans));
    }
    return out;
}

// Checks both sides of the masking in one document: the masked terms are gone from the extracted
// text, and runs that no finding touches keep their text and their formatting.
TEST_F(DocxPipeline, MaskedOutputHoldsNoMaskedTermAndKeepsFormatting) {
    TempDir dir;
    DocxLayout layout;
    layout.header =
        "<w:p><w:r><w:rPr><w:sz "
        "w:val=\"18\"/></w:rPr><w:t>連絡先：info@kakuu-shoji.co.jp</w:t></w:r></w:p>";
    // Runs next to each other differ in bold, italics, underline, colour, font or highlight, so
    // merged runs or lost properties show up in the comparison. The table repeats this for text
    // inside cells.
    layout.body =
        R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>業務委託契約書</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:b/><w:color w:val="FF0000"/></w:rPr><w:t>メール：</w:t></w:r>)"
        R"(<w:r><w:rPr><w:i/></w:rPr><w:t>taro.yamada@example.com</w:t></w:r>)"
        R"(<w:r><w:rPr><w:u w:val="single"/></w:rPr><w:t>までご連絡ください。</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">電話：</w:t></w:r><w:r><w:rPr><w:rFonts w:ascii="Arial"/></w:rPr><w:t>03-1234-5678</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:highlight w:val="yellow"/></w:rPr><w:t>本契約は甲乙協議の上で締結する。</w:t></w:r></w:p>)" +
        table({row({para("ＦＡＸ"),
                    "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>03-9876-5432</w:t></w:r></w:p>"}),
               row({para("URL"), para("https://www.kakuu-shoji.co.jp/contact")})});
    write_docx(dir / "in.docx", layout);

    const PipelineResult r =
        process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
    const json r_report = pipeline_report_json(r);

    std::vector<std::pair<size_t, size_t>> masked_spans;
    std::vector<std::string> masked_terms;
    // Findings that the engine reports but keeps are left out, because their text is expected to
    // stay in the document.
    for (const auto& h : r_report["hits"]) {
        if (h["reason"].get<std::string>().starts_with("keep")) continue;
        masked_spans.emplace_back(h["start"].get<size_t>(), h["end"].get<size_t>());
        masked_terms.push_back(h["original"]);
    }
    // Guards against a run that finds little: with no terms the loops below would pass without
    // testing anything.
    ASSERT_GE(masked_terms.size(), 4u) << r_report["hits"].dump();
    EXPECT_EQ(r_report["docx_warnings"], json::array());

    const DocxExtraction in = extract_docx_segments((dir / "in.docx").string());
    const DocxExtraction out = extract_docx_segments((dir / "masked.docx").string());
    // The segments of both documents are compared by index from here on, so masking must neither
    // add nor remove one.
    ASSERT_EQ(out.segments.size(), in.segments.size());
    // A term of one character may well occur elsewhere in the text, so it is not searched for.
    for (const auto& term : masked_terms)
        if (from_utf8(term).size() >= 2) {
            EXPECT_EQ(to_utf8(out.text).find(term), std::string::npos) << term;
        }

    const auto before = run_spans(in);
    const auto after = run_spans(out);
    size_t checked = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        for (const RunSpan& run : before[i]) {
            // Two half-open ranges overlap when each starts before the other ends. A run 0-4 and a
            // finding 4-26 only meet at 4, since 4 < 4 is false, so that run counts as untouched.
            const bool touched = std::any_of(
                masked_spans.begin(), masked_spans.end(),
                [&](const auto& s) { return run.start < s.second && s.first < run.end; });
            if (touched || run.text.empty()) continue;
            ++checked;
            // Any run of the same segment may match. Positions are not compared, because a
            // replacement of another length moves the runs behind it.
            const bool kept = std::any_of(after[i].begin(), after[i].end(), [&](const RunSpan& o) {
                return o.text == run.text && o.properties == run.properties;
            });
            EXPECT_TRUE(kept) << in.segments[i].seg_id << ": " << run.text << " " << run.properties;
        }
    }
    // Shows that enough untouched runs were compared; otherwise a segment list without runs would
    // pass.
    EXPECT_GE(checked, 5u);
}

// A finding with a keep reason appears in the report but must not change the file: no review flag,
// no warning and the same bytes in each entry.
TEST_F(DocxPipeline, KeptFindingsLeaveTheDocumentUntouched) {
    // Forced masks carry the reason they are given, so each kind of kept
    // finding can be produced on purpose.
    for (const char* reason : {"keep:allowlist", "keep:parties", "keep:money_no_context"}) {
        TempDir dir;
        write_docx(dir / "in.docx", {.body = para("担当：山田太郎")});
        engine().set_runtime_overrides(
            {}, json::array({{{"start", 3}, {"end", 7}, {"reason", reason}}}));
        const PipelineResult r =
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        const json r_report = pipeline_report_json(r);
        ASSERT_EQ(r_report["hits"].size(), 1u) << reason;
        EXPECT_EQ(r_report["hits"][0]["reason"], reason);
        EXPECT_FALSE(r_report["hits"][0].contains("review_flag")) << reason;
        EXPECT_EQ(r_report["docx_warnings"], json::array()) << reason;
        // The raw form is compared, so a part that was parsed and saved again would differ even
        // where its content means the same.
        for (const auto& name : entry_names(dir / "in.docx"))
            EXPECT_EQ(read_entry(dir / "in.docx", name, true),
                      read_entry(dir / "masked.docx", name, true))
                << reason << ": " << name;
    }
}

// --- hostile and broken input ---------------------------------------------------

// A source of `size` blanks, so a bomb need not sit in memory while it is written.
struct BlankSource {
    // Number of bytes the source delivers in all. Only this count is stored, never the blanks
    // themselves.
    uint64_t size = 0;
    // Bytes delivered so far. It never exceeds `size`, so the subtraction in the read step cannot
    // wrap around.
    uint64_t pos = 0;
    zip_error_t error{};
};

// The callback through which libzip pulls the data during zip_close. It answers one command per
// call and keeps its place in the state object.
zip_int64_t blank_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<BlankSource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Rewinds, so the data can be read from the start again if the source is opened more
            // than once.
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Delivers at most what is left. At the end this is 0, which libzip takes as the end
            // of the data.
            const uint64_t n = std::min<uint64_t>(len, s->size - s->pos);
            std::memset(data, ' ', n);
            s->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        // Announces the uncompressed size and marks that field alone as valid.
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        // Lists the commands handled here, with -1 as the end mark. Seeking is not among them, so
        // libzip treats the source as readable from front to back.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            // An unknown command must set an error as well as return -1, because libzip then asks
            // for the reason with ZIP_SOURCE_ERROR.
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// A package whose word/document.xml inflates to 300 MB of blanks.
void write_bomb(const fs::path& path) {
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // zip_close reads the buffers, so the entries must outlive it.
    const std::vector<ZipEntry> entries = docx_entries({.body = para("x")});
    for (const auto& e : entries) {
        if (e.name == "word/document.xml") {
            // Static, because zip_close reads it after this block has ended. The assignment below
            // sets the position back to 0 if the function is called again.
            static BlankSource blanks;
            blanks = BlankSource{300ull * 1024 * 1024};
            zip_source_t* src = zip_source_function(z, blank_source, &blanks);
            const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, 0);
            ASSERT_GE(idx, 0);
            // Level 1 is the fastest, and blanks shrink to a small file even so.
            zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            ASSERT_GE(zip_file_add(z, e.name.c_str(), src, 0), 0);
        }
    }
    // All 300 MB are generated and deflated in this call, piece by piece.
    ASSERT_EQ(zip_close(z), 0);
}

// Reads four bytes, lowest first: 50 4B 03 04 gives 0x04034b50. The bytes are cast to unsigned
// first, since a char above 0x7F could count as negative, and the last one is widened before its
// shift by 24 so it does not overflow an int.
uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}

// Rewrites the uncompressed size that the local and central headers of
// `name` declare.
void declare_size(const fs::path& path, const std::string& name, uint32_t size) {
    // Works on the raw file because libzip itself would write correct sizes. The file is read
    // whole, patched in memory and written back with the same length.
    std::string b = slurp(path);
    int patched = 0;
    // Tries each offset for a header signature. Keeping 46 bytes in reserve holds the field reads
    // and the start of the name inside the file for both kinds of header.
    for (size_t i = 0; i + 46 < b.size(); ++i) {
        const uint32_t sig = le32(b, i);
        size_t size_at = 0, name_len_at = 0, name_at = 0;
        // The local header has the uncompressed size at +22, the name length at +26 and the name
        // at +30. The central one has them at +24, +28 and +46.
        if (sig == 0x04034b50) {
            size_at = i + 22, name_len_at = i + 26, name_at = i + 30;
        } else if (sig == 0x02014b50) {
            size_at = i + 24, name_len_at = i + 28, name_at = i + 46;
        } else {
            continue;
        }
        // The length is compared too, so word/document.xml does not match the start of a longer
        // entry name.
        if (le16(b, name_len_at) != name.size() || b.compare(name_at, name.size(), name) != 0)
            continue;
        // Writes the size lowest byte first: 2000 is 0x7D0 and becomes D0 07 00 00.
        for (int k = 0; k < 4; ++k) b[size_at + k] = static_cast<char>((size >> (8 * k)) & 0xFF);
        ++patched;
    }
    // One local and one central header. Another count would mean that the two places no longer
    // agree or that something else was overwritten.
    ASSERT_EQ(patched, 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

// Feeds broken packages to the three entry points (extracting, rewriting and the whole route). All
// must throw DocumentError, and the output folder must stay empty, without a partial or temporary
// file.
TEST_F(DocxPipeline, HostileInputFailsCleanly) {
    TempDir dir;
    // The sources lie apart from the output folder, so checking that the latter is empty is enough
    // to find leftovers.
    const fs::path sources = dir / "sources";
    fs::create_directories(sources);
    struct Case {
        std::string name;
        fs::path path;
        std::string message;  // part of the error text
    };
    std::vector<Case> cases;
    // Names the file after the number of cases so far, which keeps the paths distinct.
    auto add = [&](const std::string& name, const std::vector<ZipEntry>& entries,
                   const std::string& message) {
        const fs::path p = sources / (std::to_string(cases.size()) + ".docx");
        write_zip(p, entries);
        cases.push_back({name, p, message});
    };
    // Each of the blocks that starts from a copy of this package breaks one thing in it, so the
    // expected message can be tied to that one cause.
    const auto valid = docx_entries({.body = para("本文")});

    {
        const fs::path p = sources / "text.docx";
        std::ofstream(p) << "これは zip ではない";
        cases.push_back({"not a zip", p, "not a zip archive"});
        const fs::path empty = sources / "empty.docx";
        // Opening the stream creates the file; nothing is written, so it has a length of 0.
        std::ofstream(empty).flush();
        cases.push_back({"empty file", empty, "not a zip archive"});
    }
    {
        auto e = valid;
        // The content types and relationships still name the part, so this is a reference to
        // something absent from the archive.
        std::erase_if(e, [](const ZipEntry& x) { return x.name == "word/document.xml"; });
        add("no word/document.xml", e, "no word/document.xml");
    }
    {
        auto e = valid;
        // Index 2 is word/document.xml in the list from docx_entries. The paragraph is not closed
        // before the body ends.
        e[2].data = "<w:document" + NS + "><w:body><w:p></w:body></w:document>";
        add("malformed XML", e, "malformed XML in word/document.xml");
    }
    {
        auto e = valid;
        // Well-formed XML with the expected root, but the body element is missing. This gets past
        // the parser and has to be caught later.
        e[2].data = "<w:document" + NS + "><w:bodx/></w:document>";
        add("no body", e, "has no document body");
    }
    {
        auto e = valid;
        std::string deep;
        // 5000 levels of a container that may hold runs. The XML is valid in form, so the limit on
        // depth has to stop it, not the parser.
        for (int i = 0; i < 5000; ++i) deep += "<w:hyperlink>";
        for (int i = 0; i < 5000; ++i) deep += "</w:hyperlink>";
        e[2].data = "<w:document" + NS + "><w:body><w:p>" + deep + "</w:p></w:body></w:document>";
        add("containers nested without end", e, "nested too deeply");
    }
    {
        auto e = valid;
        e.push_back({"../evil.xml", "<x/>"});
        add("entry name with ..", e, "unsafe entry name: ../evil.xml");
    }
    {
        auto e = valid;
        e.push_back({"/etc/evil.xml", "<x/>"});
        add("entry name starting with /", e, "unsafe entry name: /etc/evil.xml");
    }
    {
        auto e = valid;
        // Adds as many entries as the limit allows on top of those the package already has, so the
        // total lies above it.
        for (uint64_t i = 0; i < DOCX_MAX_ENTRIES; ++i)
            e.push_back({"word/media/f" + std::to_string(i) + ".bin", ""});
        add("too many entries", e, "too many entries");
    }
    {
        // The first archive declares its 300 MB truthfully and can be refused from the headers
        // alone.
        const fs::path honest = sources / "bomb.docx";
        write_bomb(honest);
        cases.push_back({"zip bomb", honest, "word/document.xml is too large"});
        const fs::path lying = sources / "bomb_lying.docx";
        fs::copy_file(honest, lying);
        // The second one claims 2000 bytes, so the limit has to take effect while the entry is
        // being inflated. The different message shows which of the two checks worked.
        declare_size(lying, "word/document.xml", 2000);
        cases.push_back(
            {"zip bomb declaring a small size", lying, "inflates beyond the size limit"});
    }

    for (const auto& c : cases) {
        const fs::path out = dir / "out";
        // Created again for each case, because it is removed at the end of the loop.
        fs::create_directories(out);
        const std::string dst = (out / "masked.docx").string();
        EXPECT_THROW(extract_docx_segments(c.path.string()), DocumentError) << c.name;
        EXPECT_THROW(rewrite_docx_with_maps(c.path.string(), dst, {}), DocumentError) << c.name;
        try {
            process_docx_file(c.path.string(), dst, engine());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DocumentError& e) {
            const std::string what = e.what();
            // The message starts with the path of the input, so a user who runs many files can
            // tell which one failed.
            EXPECT_TRUE(what.starts_with(c.path.string() + ": ")) << c.name << ": " << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_TRUE(fs::is_empty(out)) << c.name;
        fs::remove_all(out);
    }
}

// --- every place of the package -------------------------------------------------

std::string insert_before(std::string s, const std::string& marker, const std::string& what) {
    // Inserts before the last occurrence, which for a closing tag is the end of the root element.
    // The marker must occur, as substr throws std::out_of_range otherwise.
    const size_t at = s.rfind(marker);
    return s.substr(0, at) + what + s.substr(at);
}

// `part` is the entry name without the leading slash; the slash that content type part names need
// is added here.
std::string override_for(const std::string& part, const std::string& type) {
    return R"(<Override PartName="/)" + part + R"(" ContentType=")" + type + R"("/>)";
}

// `type` is the last piece of the officeDocument relationship type, such as header. With
// `external` the target is an address outside the package instead of a part.
std::string word_rel(const std::string& id, const std::string& type, const std::string& target,
                     bool external = false) {
    return R"(<Relationship Id=")" + id +
           R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
           type + R"(" Target=")" + target + (external ? R"(" TargetMode="External"/>)" : R"("/>)");
}

// The label in front gives the engine the context in which it takes the words behind it for a
// person's name.
std::string labelled(const std::string& name) { return para("担当：" + name); }

// Ends in a dot, so a suffix such as "header+xml" completes the content type.
const std::string WML = "application/vnd.openxmlformats-officedocument.wordprocessingml.";

// A contract with a marked name in each place a Word file holds text, and
// personal names in its properties, authors, people and template path.
struct LeakFixture {
    std::vector<ZipEntry> entries;
    std::vector<std::string> names;  // must not survive anywhere
};

// Builds the package together with the list of what was planted in it, so the test can search for
// each value without a second list to maintain.
LeakFixture leak_fixture() {
    LeakFixture f;
    // Records a name and returns it for use in the XML. A name planted through this function
    // cannot be missing from the search list.
    auto name = [&](const std::string& n) {
        f.names.push_back(n);
        return n;
    };
    // The box is written twice, as a drawing and as the older fallback for programs that do not
    // know it. Both copies hold the same paragraph, so masking one of them is not enough.
    const std::string text_box_name = name("中村六郎");
    const std::string box_para = labelled(text_box_name);
    const std::string text_box =
        R"(<w:p><w:r><mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
        R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")"
        R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
        R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:v="urn:schemas-microsoft-com:vml">)"
        R"(<mc:Choice Requires="wps"><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">)"
        R"(<wp:extent cx="3000000" cy="600000"/><wp:docPr id="1" name="Text Box 1"/><a:graphic>)"
        R"(<a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp>)"
        R"(<wps:cNvSpPr txBox="1"/><wps:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="3000000" cy="600000"/></a:xfrm>)"
        R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></wps:spPr><wps:txbx><w:txbxContent>)" +
        box_para +
        R"(</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:inline>)"
        R"(</w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape style="width:236pt;height:47pt">)"
        R"(<v:textbox><w:txbxContent>)" +
        box_para +
        "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></"
        "w:r></w:p>";

    // Puts names into different wrappers around a run: insertion, content control, smart tag,
    // custom XML, simple field and deletion, and at the end a text box and a table inside a table.
    // A walk over the direct runs of a paragraph would miss them.
    const std::string body =
        labelled(name("山田太郎")) +
        R"(<w:p><w:r><w:t>担当：</w:t></w:r><w:ins w:id="11" w:author=")" + name("前田薫") +
        R"(" w:date="2025-01-01T00:00:00Z"><w:r><w:t>)" + name("佐藤花子") +
        "</w:t></w:r></w:ins></w:p>" +
        R"(<w:p><w:r><w:t>担当：</w:t></w:r><w:sdt><w:sdtPr><w:dataBinding w:xpath="/root/name[1]" w:storeItemID="{5E8B1D6A-0000-4000-8000-000000000001}"/></w:sdtPr><w:sdtContent><w:r><w:t>)" +
        name("鈴木一郎") + "</w:t></w:r></w:sdtContent></w:sdt></w:p>" +
        R"(<w:p><w:r><w:t>担当：</w:t></w:r><w:smartTag w:uri="urn:x" w:element="PersonName"><w:r><w:t>)" +
        name("井上信二") + R"(</w:t></w:r></w:smartTag></w:p><w:p><w:r><w:t>担当：</w:t></w:r>)" +
        R"(<w:customXml w:element="person"><w:r><w:t>)" + name("木村健一") +
        "</w:t></w:r></w:customXml></w:p>" +
        R"(<w:p><w:r><w:t>担当：</w:t></w:r><w:fldSimple w:instr=" AUTHOR "><w:r><w:t>)" +
        name("清水浩") + "</w:t></w:r></w:fldSimple></w:p>" +
        R"(<w:p><w:r><w:t>改訂前：</w:t></w:r><w:del w:id="12" w:author="前田薫" w:date="2025-01-01T00:00:00Z"><w:r><w:delText>担当：)" +
        name("松本和夫") + "</w:delText></w:r></w:del></w:p>" +
        R"(<w:p><w:commentRangeStart w:id="0"/><w:r><w:t>本契約</w:t></w:r><w:commentRangeEnd w:id="0"/>)"
        R"(<w:r><w:commentReference w:id="0"/></w:r><w:r><w:footnoteReference w:id="1"/></w:r>)"
        R"(<w:r><w:endnoteReference w:id="1"/></w:r></w:p>)" +
        text_box + table({row({para("外側の表") + table({row({labelled(name("山本十郎"))})})})});

    // Refers to a first-page header and an even-page footer. Their ids must match the
    // relationships added further down.
    const std::string sect_extra =
        R"(<w:headerReference w:type="first" r:id="rIdHFirst"/>)"
        R"(<w:footerReference w:type="even" r:id="rIdFEven"/><w:titlePg/>)";
    // The header has a harmless line, a labelled name and another name in a table, so header
    // tables have to be read too.
    const std::string header = para("株式会社サンプル 契約書") + labelled(name("高橋次郎")) +
                               table({row({labelled(name("渡辺五郎"))})});
    DocxLayout layout{
        .body = body, .header = header, .footer = para("1"), .sect_extra = sect_extra};

    // Wraps content in a root element with the prefix w. `root` is therefore given without it.
    auto part = [](const char* root, const std::string& inner) {
        return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
               "<w:" + root + NS + ">" + inner + "</w:" + root + ">";
    };
    // The two separator notes that Word puts before the real ones. %s stands for the kind of note
    // and is filled in below.
    const std::string separators =
        R"(<w:%s w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:%s>)"
        R"(<w:%s w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:%s>)";
    // The real note has id 1, which is the id the body refers to for both the footnote and the
    // endnote.
    auto notes = [&](const std::string& kind, const std::string& text) {
        std::string sep = separators;
        // Searches from the start again after each replacement and ends because the kind itself
        // contains no %s.
        for (size_t p = sep.find("%s"); p != std::string::npos; p = sep.find("%s"))
            sep.replace(p, 2, kind);
        return part((kind + "s").c_str(),
                    sep + "<w:" + kind + R"( w:id="1">)" + labelled(text) + "</w:" + kind + ">");
    };
    // Covers the parts beside the document that carry text or personal data: second header and
    // footer, notes, comments, people, settings with a local template path, properties, bound
    // custom XML and a thumbnail. The custom XML repeats the name of the content control bound to
    // it.
    layout.extra_parts = {
        {"word/header2.xml", part("hdr", labelled(name("田中三郎")))},
        {"word/footer2.xml", part("ftr", labelled(name("伊藤四郎")))},
        {"word/footnotes.xml", notes("footnote", name("小林七郎"))},
        {"word/endnotes.xml", notes("endnote", name("加藤八郎"))},
        {"word/comments.xml",
         part("comments", R"(<w:comment w:id="0" w:author=")" + name("石川悟") +
                              R"(" w:initials="IS" w:date="2025-01-01T00:00:00Z">)" +
                              labelled(name("吉田九郎")) + "</w:comment>")},
        {"word/people.xml",
         R"(<w15:people xmlns:w15="http://schemas.microsoft.com/office/word/2012/wordml"><w15:person w15:author=")" +
             name("藤田翔") +
             R"("><w15:presenceInfo w15:providerId="None" w15:userId="fujita@example.jp"/></w15:person></w15:people>)"},
        {"word/settings.xml",
         part("settings", R"(<w:attachedTemplate r:id="rIdTpl"/><w:evenAndOddHeaders/>)")},
        {"word/_rels/settings.xml.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
             word_rel("rIdTpl", "attachedTemplate",
                      "file:///C:\\Users\\okada\\AppData\\Templates\\keiyaku.dotm", true) +
             "</Relationships>"},
        {"docProps/app.xml",
         R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Template>keiyaku.dotm</Template><Manager>)" +
             name("森田勇") + "</Manager><Company>" + name("池田商事") + "</Company></Properties>"},
        {"docProps/custom.xml",
         R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
         R"(<property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid="2" name="Reviewer"><vt:lpwstr>)" +
             name("橋本直子") + "</vt:lpwstr></property></Properties>"},
        {"customXml/item1.xml", "<root><name>担当：" + name("鈴木一郎") + "</name></root>"},
        {"docProps/thumbnail.jpeg", "\xFF\xD8\xFF\xE0 not really a picture of page one"},
    };
    // These two values stand inside a longer path and an attribute, so they were not passed
    // through name() and are added by hand.
    f.names.push_back("okada");
    f.names.push_back("fujita@example.jp");
    // Without a relationship from the document these parts would be orphans and could be dropped
    // as such, which would not show that their content is masked.
    layout.extra_rels =
        word_rel("rIdHFirst", "header", "header2.xml") +
        word_rel("rIdFEven", "footer", "footer2.xml") +
        word_rel("rIdFn", "footnotes", "footnotes.xml") +
        word_rel("rIdEn", "endnotes", "endnotes.xml") +
        word_rel("rIdCm", "comments", "comments.xml") +
        R"(<Relationship Id="rIdPeople" Type="http://schemas.microsoft.com/office/2011/relationships/people" Target="people.xml"/>)" +
        word_rel("rIdSet", "settings", "settings.xml") +
        word_rel("rIdXml", "customXml", "../customXml/item1.xml");
    f.entries = docx_entries(layout);
    // The fixture registers only its own parts, so the types and package relationships of the
    // extra ones are patched into the finished entries.
    for (ZipEntry& e : f.entries) {
        if (e.name == "[Content_Types].xml")
            e.data = insert_before(
                e.data, "</Types>",
                R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)" +
                    override_for("word/header2.xml", WML + "header+xml") +
                    override_for("word/footer2.xml", WML + "footer+xml") +
                    override_for("word/footnotes.xml", WML + "footnotes+xml") +
                    override_for("word/endnotes.xml", WML + "endnotes+xml") +
                    override_for("word/comments.xml", WML + "comments+xml") +
                    override_for("word/people.xml", WML + "people+xml") +
                    override_for("word/settings.xml", WML + "settings+xml") +
                    override_for(
                        "docProps/app.xml",
                        "application/vnd.openxmlformats-officedocument.extended-properties+xml") +
                    override_for(
                        "docProps/custom.xml",
                        "application/vnd.openxmlformats-officedocument.custom-properties+xml"));
        if (e.name == "_rels/.rels")
            e.data = insert_before(
                e.data, "</Relationships>",
                R"(<Relationship Id="rIdApp" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
                R"(<Relationship Id="rIdCustom" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties" Target="docProps/custom.xml"/>)"
                R"(<Relationship Id="rIdThumb" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail" Target="docProps/thumbnail.jpeg"/>)");
        // Title, subject, description and category have the label before the name, while the
        // creator and the last editor hold the bare name. The first four can thus be masked as
        // text; the other two are personal by their field.
        if (e.name == "docProps/core.xml")
            e.data =
                R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>担当：)" +
                name("岡本優") + "</dc:title><dc:subject>担当：" + name("長谷川守") +
                "</dc:subject><dc:creator>" + name("斎藤誠") +
                "</dc:creator><cp:keywords>契約</cp:keywords><dc:description>担当：" +
                name("村上亮") + "</dc:description><cp:lastModifiedBy>" + name("山口恵") +
                "</cp:lastModifiedBy><cp:category>担当：" + name("近藤徹") +
                "</cp:category></cp:coreProperties>";
    }
    return f;
}

// The part whose relationships a .rels entry holds ("" for the package).
std::string source_of(const std::string& rels) {
    // Turns word/_rels/document.xml.rels into word/document.xml: what stands before "_rels/" is
    // kept, those 6 characters and the 5 of ".rels" are cut.
    if (rels == "_rels/.rels") return "";
    const size_t at = rels.rfind("_rels/");
    return rels.substr(0, at) + rels.substr(at + 6, rels.size() - at - 6 - 5);
}

// Character data of a part joined (a paragraph's runs read as one text) and
// its attribute values, each on a line.
std::string searchable(const std::string& xml) {
    pugi::xml_document doc;
    // Bytes that do not parse are searched as they are instead of being skipped.
    if (!doc.load_buffer(xml.data(), xml.size())) return xml;
    struct Walker : pugi::xml_tree_walker {
        std::string out, attributes;
        bool for_each(pugi::xml_node& n) override {
            // Texts are joined without a separator, so a name split over two runs is found as one
            // word.
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
            // Attribute values are kept on separate lines, so two neighbours cannot form a match
            // that is in neither of them.
            for (pugi::xml_attribute a : n.attributes())
                attributes += std::string("\n") + a.value();
            // Returning false would end the walk at this node.
            return true;
        }
    } w;
    doc.traverse(w);
    return w.out + w.attributes;
}

// Masks the package from leak_fixture and then searches all entries of the result for the planted
// values. It also checks that the package still holds together: XML parses and internal
// relationships lead to entries that exist.
TEST_F(DocxPipeline, EveryPlaceOfThePackageIsMasked) {
    TempDir dir;
    const LeakFixture f = leak_fixture();
    write_zip(dir / "in.docx", f.entries);
    const fs::path out = dir / "masked.docx";
    const PipelineResult r = process_docx_file((dir / "in.docx").string(), out.string(), engine());
    const json r_report = pipeline_report_json(r);
    // With this variable set to an existing folder, the input and the result are kept there to be
    // opened in a word processor. It does not affect the checks.
    if (const char* keep = std::getenv("MIREVAL_KEEP_DOCX_FIXTURE")) {
        fs::copy_file(dir / "in.docx", fs::path(keep) / "leak_fixture.docx",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(out, fs::path(keep) / "leak_fixture_masked.docx",
                      fs::copy_options::overwrite_existing);
    }

    const std::vector<std::string> names = entry_names(out);
    std::set<std::string> present(names.begin(), names.end());
    // The thumbnail and the custom properties are dropped whole. Their types must go too, as the
    // content type checks further down confirm.
    EXPECT_EQ(present.count("docProps/thumbnail.jpeg"), 0u);
    EXPECT_EQ(present.count("docProps/custom.xml"), 0u);
    for (const std::string& name : names) {
        const std::string bytes = read_entry(out, name);
        const bool xml = name.ends_with(".xml") || name.ends_with(".rels");
        if (xml) {
            pugi::xml_document doc;
            EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size()))
                << name << " is not well-formed";
        }
        const std::string text = xml ? searchable(bytes) : bytes;
        for (const std::string& n : f.names) {
            // The raw bytes and the joined text are both searched: the first finds values in
            // places that the XML walk leaves out, the second finds values divided by markup.
            EXPECT_EQ(bytes.find(n), std::string::npos) << n << " left in " << name;
            EXPECT_EQ(text.find(n), std::string::npos) << n << " left in " << name;
        }
        if (!name.ends_with(".rels")) continue;
        pugi::xml_document rels;
        rels.load_buffer(bytes.data(), bytes.size());
        for (pugi::xml_node rel : rels.document_element().children()) {
            // An external target is no entry of the archive, so it cannot be looked up there.
            if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
            // Targets are relative to the part that owns the relationships, not to the .rels
            // entry, hence source_of.
            const auto target =
                docx_resolve_target(source_of(name), rel.attribute("Target").value());
            ASSERT_TRUE(target) << name;
            EXPECT_EQ(present.count(*target), 1u) << name << " points at the missing " << *target;
        }
    }
    const std::string types = read_entry(out, "[Content_Types].xml");
    EXPECT_EQ(types.find("thumbnail"), std::string::npos);
    EXPECT_EQ(types.find("custom.xml"), std::string::npos);
    // The settings part itself is kept with its harmless content; only the template link in it has
    // to go.
    EXPECT_NE(read_entry(out, "word/settings.xml").find("evenAndOddHeaders"), std::string::npos);
    // The masked content control no longer shows its bound data again.
    EXPECT_EQ(read_entry(out, "word/document.xml").find("dataBinding"), std::string::npos);

    // What was stripped is named in the report.
    const json& warnings = r_report["docx_warnings"];
    // The numbers come from the fixture. The revision author counts once although the same author
    // marks both an insertion and a deletion.
    for (const char* code :
         {"info:docx_thumbnail_removed", "info:docx_properties_cleared (4)",
          "info:docx_properties_masked (4)", "info:docx_custom_properties_dropped (1)",
          "info:docx_comment_authors_replaced (1)", "info:docx_revision_authors_replaced (1)",
          "info:docx_people_replaced (1)", "info:docx_local_links_removed (1)"})
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), json(code)), warnings.end())
            << code << " in " << warnings.dump();
    // The run succeeded, so no residue may be listed as a mere warning either.
    for (const auto& w : warnings)
        EXPECT_FALSE(w.get<std::string>().starts_with("warning:docx_residual_term")) << w.dump();
    // The described segments still come first: the analysis text begins with
    // the header's first line and the body.
    EXPECT_TRUE(r.original_text.starts_with(U"株式会社サンプル 契約書\n1\n担当：山田太郎\n"));
}

// A date followed by two line breaks: its finding ends before them, so the
// paragraphs stay apart and nothing is flagged as crossing.
TEST_F(DocxPipeline, FindingsStopAtTheParagraphBreak) {
    TempDir dir;
    // The empty paragraph in the middle puts two breaks in a row behind the date, which a date
    // pattern that takes in white space could swallow.
    write_docx(dir / "in.docx", {.body = para("更新日：2025/04/01") + para("") + para("第3条")});
    const PipelineResult r =
        process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
    const json r_report = pipeline_report_json(r);
    // Without a finding the loop below would check nothing.
    ASSERT_FALSE(r_report["hits"].empty());
    for (const auto& h : r_report["hits"])
        EXPECT_FALSE(h["reason"].get<std::string>().starts_with("warning:")) << h.dump();
    const std::vector<std::string> got = texts(dir / "masked.docx");
    // Still three paragraphs. The first has changed and the other two read as before.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0], "更新日：2025/04/01");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], "第3条");
}

// A link whose text is masked loses its target; other links keep theirs.
// A link keeps its target only when it is a web address the engine leaves
// alone (here: allow-listed for the run) and its text is not masked.
TEST_F(DocxPipeline, MaskedLinkKeepsNoTarget) {
    // The first link shows its address as text, as target and as tooltip. The second shows a
    // harmless word, so only its target can decide what happens to it.
    const std::string body =
        R"(<w:p><w:r><w:t>メール：</w:t></w:r><w:hyperlink r:id="rIdMail" w:tooltip="yamada@example.jp"><w:r><w:t>yamada@example.jp</w:t></w:r></w:hyperlink></w:p>)"
        R"(<w:p><w:hyperlink r:id="rIdWeb"><w:r><w:t>案内</w:t></w:r></w:hyperlink></w:p>)";
    // The pass without the allow-list has to come first, because an entry set for the second pass
    // stays on the engine until the next SetUp.
    for (const bool web_allowed : {false, true}) {
        TempDir dir;
        write_docx(
            dir / "in.docx",
            {.body = body,
             .extra_rels = word_rel("rIdMail", "hyperlink", "mailto:yamada@example.jp", true) +
                           word_rel("rIdWeb", "hyperlink", "https://example.org/guide", true)});
        if (web_allowed)
            engine().set_runtime_overrides({U"https://example.org/guide"}, json::array());
        const PipelineResult r =
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        const json r_report = pipeline_report_json(r);
        const std::string rels = read_entry(dir / "masked.docx", "word/_rels/document.xml.rels");
        const std::string doc = read_entry(dir / "masked.docx", "word/document.xml");
        EXPECT_EQ(rels.find("yamada"), std::string::npos) << rels;
        EXPECT_EQ(doc.find("yamada"), std::string::npos) << doc;
        // The reference in the body must go together with the relationship. An id left there
        // without its relationship would make the document invalid.
        EXPECT_EQ(doc.find("rIdMail"), std::string::npos) << doc;
        // The web address and its reference stay or go together, depending on the allow-list.
        EXPECT_EQ(rels.find("https://example.org/guide") != std::string::npos, web_allowed);
        EXPECT_EQ(doc.find("rIdWeb") != std::string::npos, web_allowed);
        // A link that loses its target keeps its text as normal content.
        EXPECT_NE(doc.find("案内"), std::string::npos);
        // The count is 2 when both targets go, and 1 when the web address is allowed and only the
        // mail link loses its target.
        const std::string code = web_allowed ? "info:docx_link_targets_removed (1)"
                                             : "info:docx_link_targets_removed (2)";
        const json& warnings = r_report["docx_warnings"];
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), json(code)), warnings.end())
            << warnings.dump();
    }
}

// Two names for one part (as OPC compares them) are refused, never copied.
TEST_F(DocxPipeline, AliasedPartNamesAreRefused) {
    // The spellings differ from the real name in case, a doubled slash, a "." step and a
    // backslash. libzip compares names literally and adds them as entries of their own.
    for (const std::string alias :
         {"WORD/document.xml", "word//document.xml", "word/./Document.xml", "word\\document.xml"}) {
        TempDir dir;
        auto entries = docx_entries({.body = para("本文")});
        // The second part has another text, so a reader that silently chose one of the two would
        // mask one and leave the other.
        entries.push_back({alias, "<w:document" + NS + "><w:body>" + para("別の本文") +
                                      "</w:body></w:document>"});
        write_zip(dir / "in.docx", entries);
        fs::create_directories(dir / "out");
        try {
            process_docx_file((dir / "in.docx").string(), (dir / "out" / "masked.docx").string(),
                              engine());
            ADD_FAILURE() << alias << ": no error";
        } catch (const DocumentError& e) {
            EXPECT_NE(std::string(e.what()).find("one part under two names"), std::string::npos)
                << alias << ": " << e.what();
        }
        EXPECT_TRUE(fs::is_empty(dir / "out")) << alias;
    }
}

// An entry copied unedited is checked first: a bad CRC or a false size fails
// the run with a clear error and no output.
TEST_F(DocxPipeline, DamagedEntriesAreRefused) {
    // `damage` gets the path of a finished, valid archive and changes it in place.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* message;
    };
    // styles.xml is stored, so its bytes can be changed in place.
    const std::string styles_marker = "Normal";
    const std::vector<Case> cases = {
        {"bad CRC",
         [&](const fs::path& p) {
             // Replaces one letter by another. All lengths and offsets stay valid, so the checksum
             // is the only thing that no longer fits.
             std::string b = slurp(p);
             // The other entries are deflated, so the first readable match is the one in the
             // stored styles.
             const size_t at = b.find(styles_marker);
             ASSERT_NE(at, std::string::npos);
             b[at] = 'X';
             std::ofstream(p, std::ios::binary) << b;
         },
         "word/styles.xml is damaged"},
        {"false size", [&](const fs::path& p) { declare_size(p, "word/styles.xml", 40); },
         "word/styles.xml"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The document has a name to mask, so the route has work to do in the body while the
        // styles are merely carried over.
        auto entries = docx_entries({.body = para("担当：山田太郎")});
        for (auto& e : entries)
            if (e.name == "word/styles.xml") e.store = true;
        write_zip(dir / "in.docx", entries);
        // Applied after writing, since libzip computes correct checksums and sizes when it closes
        // the archive.
        c.damage(dir / "in.docx");
        fs::create_directories(dir / "out");
        try {
            process_docx_file((dir / "in.docx").string(), (dir / "out" / "masked.docx").string(),
                              engine());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DocumentError& e) {
            // The error must name the input file and the damaged entry, so a user can see what is
            // wrong with which document.
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with((dir / "in.docx").string() + ": ")) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_TRUE(fs::is_empty(dir / "out")) << c.name;
    }
}

// Pictures are not read: they are counted in a warning, or replaced by grey
// pictures of the same size when the policy asks for it.
TEST_F(DocxPipeline, PicturesAreCountedOrReplaced) {
    // A PNG header of 7 x 3 pixels is enough to be measured.
    const std::string png = docx_grey_picture(
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x07\0\0\0\x03\x08\0\0\0\0", 29));
    ASSERT_FALSE(png.empty());
    // The length is given because the text contains zero bytes, at which a plain literal would
    // end. Width 5 and height 2 are stored lowest byte first.
    const std::string gif("GIF89a\x05\x00\x02\x00", 10);
    for (const bool replace : {false, true}) {
        TempDir dir;
        write_docx(dir / "in.docx", {.body = para("本文") + "<w:p>" + picture_run("rIdP1") +
                                             picture_run("rIdP2") + picture_run("rIdP3") + "</w:p>",
                                     .extra_parts = {{"word/media/image1.png", png},
                                                     {"word/media/image2.gif", gif},
                                                     {"word/media/image3.emf", "EMF"}},
                                     .extra_rels = image_rel("rIdP1", "media/image1.png") +
                                                   image_rel("rIdP2", "media/image2.gif") +
                                                   image_rel("rIdP3", "media/image3.emf")});
        // The option is set on the shared engine and erased right after the report is read, so the
        // other pass and later tests start without it.
        engine().policy["docx"]["replace_images"] = replace;
        const PipelineResult r =
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        const json r_report = pipeline_report_json(r);
        engine().policy.erase("docx");
        const json& warnings = r_report["docx_warnings"];
        // With replacement the PNG and the GIF become grey pictures. The third one has no readable
        // size, so it is left and still counted as not inspected. Without replacement all three
        // are counted.
        const json expected = replace ? json::array({"info:docx_images_replaced (2)",
                                                     "warning:docx_images_not_inspected (1)"})
                                      : json::array({"warning:docx_images_not_inspected (3)"});
        EXPECT_EQ(warnings, expected);
        const std::string gif_out = read_entry(dir / "masked.docx", "word/media/image2.gif");
        if (replace) {
            // The replacement depends on the picture's size alone, so the helper called on the
            // same input must give the same bytes.
            EXPECT_EQ(gif_out, docx_grey_picture(gif));
            EXPECT_TRUE(gif_out.starts_with("\x89PNG"));
            // 5 x 2 pixels, as the GIF said.
            EXPECT_EQ(gif_out.substr(16, 8), std::string("\0\0\0\x05\0\0\0\x02", 8));
            // The entry keeps its .gif name so the references stay valid. Its type therefore has
            // to be overridden, as the default for the extension would no longer fit the bytes.
            EXPECT_NE(read_entry(dir / "masked.docx", "[Content_Types].xml")
                          .find(R"(PartName="/word/media/image2.gif" ContentType="image/png")"),
                      std::string::npos);
        } else {
            EXPECT_EQ(gif_out, gif);
        }
    }
}

// --- deny by default ----------------------------------------------------------

const std::string PHONE = "090-1234-5678";
const std::string EMAIL = "taro.yamada@example.jp";
const std::string NAME = "山田太郎";  // masked where "担当：" stands before it

// Two bytes per character, lowest first: "@" becomes 40 00. The upper bits are cut off, so it fits
// characters up to U+FFFF, which covers the values planted here.
std::string utf16le(const std::string& utf8) {
    std::string out;
    for (char32_t c : from_utf8(utf8)) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return out;
}

// The test's own reader of a written package: every entry inflated with
// libzip, packages inside it opened the same way, XML read as character data
// and attribute values, everything else as bytes (UTF-8 and UTF-16).
void collect_leaks(zip_t* z, const std::string& prefix, const std::vector<std::string>& values,
                   std::vector<std::string>& leaks) {
    // Goes through the entries by index, so entries with unusual names are read like the others.
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        ASSERT_NE(f, nullptr) << prefix << name;
        std::string bytes;
        char buf[8192];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
        zip_fclose(f);
        // Recognises an inner package by its first bytes and not by its name, so documents,
        // workbooks and packed shapes are opened alike.
        if (bytes.starts_with("PK\x03\x04")) {
            zip_error_t error;
            zip_error_init(&error);
            // The source points into `bytes` without copying, so the inner archive has to be
            // closed before `bytes` goes out of scope.
            zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
            zip_t* inner = zip_open_from_source(src, ZIP_RDONLY, &error);
            if (inner) {
                // The prefix records the way in, for example word/embeddings/a.docx!/, so a leak
                // can be located in the nested package.
                collect_leaks(inner, prefix + name + "!/", values, leaks);
                zip_discard(inner);
            } else {
                // On success the opened archive owns the source and frees it on closing. Only
                // after a failed open does it still belong to this function.
                zip_source_free(src);
            }
            zip_error_fini(&error);
        }
        const bool xml = name.ends_with(".xml") || name.ends_with(".rels");
        // Well-formedness is required of the outermost package alone; XML inside nested packages
        // is searched but not judged.
        if (xml && prefix.empty()) {
            pugi::xml_document doc;
            EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size()))
                << name << " is not well-formed";
        }
        const std::string text = xml ? searchable(bytes) : bytes;
        // A value counts as left if it is in the joined text, in the plain bytes or in the bytes
        // as UTF-16. It is listed once per entry, however many of the three match.
        for (const std::string& v : values)
            if (text.find(v) != std::string::npos || bytes.find(v) != std::string::npos ||
                bytes.find(utf16le(v)) != std::string::npos)
                leaks.push_back(v + " in " + prefix + name);
    }
}

// Lists the values that can still be read in a package, with their entry. It is used on the input
// to prove that they were planted and on the output to prove that they are gone.
std::vector<std::string> leaks_in(const fs::path& docx, const std::vector<std::string>& values) {
    std::vector<std::string> leaks;
    int err = 0;
    zip_t* z = zip_open(docx.string().c_str(), ZIP_RDONLY, &err);
    // A package that cannot be opened is returned as a finding, so a test that expects an empty
    // list fails instead of passing on a missing file.
    if (!z) return {"cannot open " + docx.string()};
    collect_leaks(z, "", values, leaks);
    zip_discard(z);
    return leaks;
}

// Uses a TempDir of its own, which has the same path as any other in the running test and is
// removed on return. It must therefore be called before the test opens its folder.
std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    TempDir dir;
    write_zip(dir / "inner.zip", entries);
    return slurp(dir / "inner.zip");
}

// Encodes three bytes as four digits of 6 bits each and pads the last group.
std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Collects up to three bytes in the low 24 bits, the first one highest. Missing bytes
        // count as zero.
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        // With n bytes in the group, n + 1 digits carry data and the rest are "=". The single byte
        // 0x4D gives the values 19 and 16 and so "TQ==".
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        for (size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=');
    }
    return out;
}

// Takes the full relationship type, unlike word_rel, for types outside the officeDocument family.
std::string package_rel(const std::string& id, const std::string& type, const std::string& target) {
    return R"(<Relationship Id=")" + id + R"(" Type=")" + type + R"(" Target=")" + target +
           R"("/>)";
}

// Wraps relationship elements into the content of a .rels entry. Such an entry must be named after
// its source part to take effect.
std::string rels_part(const std::string& rels) {
    return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
           rels + "</Relationships>";
}

// NS binds only w and r, so each drawing or shape that uses other prefixes carries these
// declarations on its own element.
const std::string NS_DRAW =
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")"
    R"( xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart")"
    R"( xmlns:dgm="http://schemas.openxmlformats.org/drawingml/2006/diagram")"
    R"( xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office")";

// A run holding a DrawingML object; `inner` is the graphic data.
std::string drawing(const std::string& doc_pr, const std::string& uri, const std::string& inner) {
    // `uri` says what kind of object the graphic data holds, and `doc_pr` brings the alternative
    // text, so a caller can plant values in both.
    return "<w:r><w:drawing" + NS_DRAW + R"(><wp:inline><wp:extent cx="900000" cy="600000"/>)" +
           doc_pr + R"(<a:graphic><a:graphicData uri=")" + uri + R"(">)" + inner +
           "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

// Writes a complex field: begin, instruction, separator, shown result, end. Several pieces become
// several runs that form one instruction, so an address can be divided between them and appear
// whole in neither.
std::string field(const std::vector<std::string>& instruction_pieces, const std::string& shown) {
    std::string out = R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r>)";
    for (const auto& piece : instruction_pieces)
        out += R"(<w:r><w:instrText xml:space="preserve">)" + piece + "</w:instrText></w:r>";
    return out + R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>)" + shown +
           R"(</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)";
}

// The reading above the characters is a text of its own next to the base. A masked name could
// still be guessed from its reading, so both have to go.
std::string ruby(const std::string& base, const std::string& reading) {
    return R"(<w:r><w:ruby><w:rubyPr><w:rubyAlign w:val="distributeSpace"/></w:rubyPr><w:rt><w:r><w:t>)" +
           reading + "</w:t></w:r></w:rt><w:rubyBase><w:r><w:rPr><w:b/></w:rPr><w:t>" + base +
           "</w:t></w:r></w:rubyBase></w:ruby></w:r>";
}

// A valid small picture with values planted in two kinds of text chunk. Apart from them it equals
// the plain grey picture, which another test uses for an exact comparison.
std::string png_with_text() {
    std::string png = docx_grey_picture(
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x04\0\0\0\x02\x08\0\0\0\0", 29));
    // tEXt and iTXt before IEND; CRCs are not checked by the route.
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string c;
        // The chunk length is written highest byte first and counts the data alone, without the
        // type and the checksum.
        for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((data.size() >> s) & 0xFF));
        return c + type + data + std::string(4, '\0');
    };
    // The closing IEND chunk is 12 bytes long: length, type and checksum of 4 each, with no data.
    // The text chunks have to come before it.
    const size_t iend = png.size() - 12;
    // A zero byte ends the keyword. The second kind of chunk has further fields before its text,
    // which are all empty or zero here.
    return png.substr(0, iend) + chunk("tEXt", "Author" + std::string(1, '\0') + EMAIL) +
           chunk("iTXt", "XML:com.adobe.xmp" + std::string(5, '\0') + "<x:xmpmeta>" + PHONE +
                             "</x:xmpmeta>") +
           png.substr(iend);
}

std::string jpeg_with_exif() {
    auto segment = [](uint8_t marker, const std::string& data) {
        // The length field of a JPEG segment counts its own two bytes: 14 bytes of data give 16.
        // It is written highest byte first.
        const size_t len = data.size() + 2;
        return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8),
                           static_cast<char>(len & 0xFF)} +
               data;
    };
    // Metadata segments come first, then the frame and scan headers, a few bytes of image data and
    // the end mark. In the image data FF 00 stands for a plain FF, so a reader must not take it
    // for a marker.
    return std::string("\xFF\xD8", 2) +
           segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
           segment(0xE1,
                   std::string("Exif\0\0", 6) + "Artist=" + EMAIL + " XPAuthor=" + utf16le(EMAIL)) +
           segment(0xFE, PHONE) + segment(0xC0, std::string("\x08\0\x01\0\x01\x01\x01\x11\0", 9)) +
           segment(0xDA, std::string("\x01\x01\0\0\x3F\0", 6)) +
           std::string("\x12\x34\xFF\x00", 4) + std::string("\xFF\xD9", 2);
}

// One hiding place of a Word file, written the way Word writes it.
struct HidingPlace {
    // Also the key by which another test picks single places, and the base of file names when
    // fixtures are kept.
    const char* name;
    DocxLayout layout;
    // Searched for in the input as well, where at least one of them must be found. An encoded
    // piece can be listed too if the plain value would not be visible.
    std::vector<std::string> values;        // none of them may survive
    std::vector<ZipEntry> package_extra{};  // more entries outside word/
    std::string package_rels{};             // more relationships of the package
    std::string settings{};                 // children of w:settings (a settings part when set)
    std::string settings_rels{};
    std::string code{};  // a docx_warnings entry that names what was done
};

std::vector<ZipEntry> hiding_place_entries(const HidingPlace& h) {
    // Works on a copy, so the same place can be turned into a package more than once.
    DocxLayout layout = h.layout;
    // The settings part is written only when there is something to put in it. Relationships for
    // the settings are ignored without it.
    if (!h.settings.empty()) {
        layout.extra_parts.push_back(
            {"word/settings.xml", "<w:settings" + NS + ">" + h.settings + "</w:settings>"});
        layout.extra_rels += word_rel("rIdSettings", "settings", "settings.xml");
        if (!h.settings_rels.empty())
            layout.extra_parts.push_back(
                {"word/_rels/settings.xml.rels", rels_part(h.settings_rels)});
    }
    std::vector<ZipEntry> entries = docx_entries(layout);
    // Parts such as the extended properties hang on the package and not on the document, so their
    // relationships go into the root entry.
    for (ZipEntry& e : entries)
        if (e.name == "_rels/.rels")
            e.data = insert_before(e.data, "</Relationships>", h.package_rels);
    for (const ZipEntry& e : h.package_extra) entries.push_back(e);
    return entries;
}

// Builds the list of places. It calls zip_bytes, so it has to run before the caller creates its
// own TempDir.
std::vector<HidingPlace> hiding_places() {
    // The name has its label here because the engine would not recognise it otherwise. The phone
    // number and the mail address are used without one.
    const std::string person = "担当：" + NAME;
    const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    // Alternative text can stand in two elements of one picture, and a title beside it. None of it
    // is visible on the page.
    const std::string picture = drawing(
        R"(<wp:docPr id="5" name="図 1" descr=")" + PHONE + R"(" title=")" + EMAIL + R"("/>)",
        "http://schemas.openxmlformats.org/drawingml/2006/picture",
        R"(<pic:pic><pic:nvPicPr><pic:cNvPr id="0" name="図" descr=")" + person +
            R"("/></pic:nvPicPr><pic:blipFill><a:blip r:embed="rIdPic"/></pic:blipFill></pic:pic>)");
    const std::string grey = docx_grey_picture(
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\0\0\x02\x08\0\0\0\0", 29));
    // The values are in the help text, the status text and the default of the form field. What the
    // page shows is only a harmless word.
    const std::string form_field =
        R"(<w:r><w:fldChar w:fldCharType="begin"><w:ffData><w:name w:val="Text1"/><w:helpText w:type="text" w:val=")" +
        PHONE + R"("/><w:statusText w:type="text" w:val=")" + EMAIL +
        R"("/><w:textInput><w:default w:val=")" + person +
        R"("/></w:textInput></w:ffData></w:fldChar></w:r><w:r><w:instrText> FORMTEXT </w:instrText></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>入力</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)";
    // A whole document inside the document, with its own body text to be masked.
    const std::string inner_docx =
        zip_bytes(docx_entries({.body = para("連絡先 " + EMAIL) + para(person)}));
    // The values are in deflated entries of an inner archive, so a search through the outer bytes
    // does not find them.
    const std::string workbook =
        zip_bytes({{"xl/sharedStrings.xml",
                    "<sst><si><t>" + PHONE + "</t></si><si><t>" + person + "</t></si></sst>"},
                   {"docProps/core.xml", "<cp:coreProperties><dc:creator>" + EMAIL +
                                             "</dc:creator></cp:coreProperties>"}});
    // Shared by the places with an embedded object. The ids rIdOle and rIdEmf must be defined by
    // each layout that uses it: the object and its preview picture.
    const std::string ole_object =
        R"(<w:r><w:object)" + NS_DRAW +
        R"(><v:shape id="_x0000_i1025" type="#_x0000_t75" style="width:40pt;height:30pt"><v:imagedata r:id="rIdEmf" o:title=""/></v:shape>)"
        R"(<o:OLEObject Type="Embed" ProgID="Package" ShapeID="_x0000_i1025" DrawAspect="Icon" ObjectID="_1" r:id="rIdOle"/></w:object></w:r>)";
    // Besides the content it holds a local path, whose user folder is personal data too and is
    // listed as a value of its own.
    const std::string ole10 = std::string("\x01\x00\x00\x00", 4) + "Ole10Native " +
                              "C:\\Users\\yamada\\" + EMAIL + ".txt" + std::string(1, '\0') +
                              "連絡先 " + PHONE;

    // Rows give their members by position, so empty braces stand for the ones skipped before
    // `code`. The packed shape also lists the first 40 characters of its base64 text, since its
    // content is not readable as such. Some names are looked up by another test and must stay in
    // step with it.
    return {
        {"picture alt text and title",
         {.body = "<w:p>" + picture + "</w:p>",
          .extra_parts = {{"word/media/image1.png", grey}},
          .extra_rels = image_rel("rIdPic", "media/image1.png")},
         {PHONE, EMAIL, NAME}},
        {"shape alt text and WordArt in the header",
         {.body = para("本文"),
          .header =
              "<w:p><w:r><w:pict" + NS_DRAW + R"(><v:shape id="WordArt1" alt=")" + PHONE +
              R"(" style="position:absolute;width:300pt;height:60pt"><v:textpath style="font-family:&quot;MS Gothic&quot;" string=")" +
              EMAIL + R"("/></v:shape></w:pict></w:r></w:p>)"},
         {PHONE, EMAIL}},
        {"packed copy of a shape",
         {.body = "<w:p><w:r><w:pict" + NS_DRAW +
                  R"(><v:shape id="Box1" style="width:100pt;height:20pt" o:gfxdata=")" +
                  base64(zip_bytes({{"drs/shapexml.xml", "<a:t>" + EMAIL + "</a:t>"}})) +
                  R"("/></w:pict></w:r></w:p>)"},
         {EMAIL,
          base64(zip_bytes({{"drs/shapexml.xml", "<a:t>" + EMAIL + "</a:t>"}})).substr(0, 40)},
         {},
         {},
         {},
         {},
         "info:docx_packed_shape_copies_removed (1)"},
        {"simple field instruction",
         {.body = R"(<w:p><w:fldSimple w:instr=" HYPERLINK &quot;mailto:)" + EMAIL +
                  R"(&quot; "><w:r><w:t>連絡先</w:t></w:r></w:fldSimple></w:p>)"},
         {EMAIL}},
        {"form field in a table cell",
         {.body = table({row({"<w:p>" + form_field + "</w:p>", para("欄")})})},
         {PHONE, EMAIL, NAME}},
        {"content-control list items",
         {.body =
              R"(<w:p><w:sdt><w:sdtPr><w:alias w:val="担当者"/><w:dropDownList><w:listItem w:displayText=")" +
              EMAIL + R"(" w:value=")" + PHONE +
              R"("/></w:dropDownList></w:sdtPr><w:sdtContent><w:r><w:t>選択</w:t></w:r></w:sdtContent></w:sdt></w:p>)"},
         {EMAIL, PHONE}},
        {"table caption and description",
         {.body = R"(<w:tbl><w:tblPr><w:tblCaption w:val=")" + PHONE +
                  R"("/><w:tblDescription w:val=")" + person + R"("/></w:tblPr>)" +
                  row({para("欄")}) + "</w:tbl>"},
         {PHONE, NAME}},
        {"tooltip, bookmark, permission editor and smart tag",
         {.body =
              R"(<w:p><w:bookmarkStart w:id="0" w:name=")" + PHONE +
              R"("/><w:permStart w:id="1" w:ed=")" + EMAIL +
              R"("/><w:hyperlink w:anchor="_Toc1" w:tooltip=")" + person +
              R"("><w:r><w:t>目次</w:t></w:r></w:hyperlink><w:smartTag w:uri="urn:schemas-microsoft-com:office:smarttags" w:element="address"><w:smartTagPr><w:attr w:name="phone" w:val=")" +
              PHONE +
              R"("/></w:smartTagPr><w:r><w:t>連絡先</w:t></w:r></w:smartTag><w:bookmarkEnd w:id="0"/></w:p>)"},
         {PHONE, EMAIL, NAME}},
        {"document variables and mail merge",
         {.body = para("本文")},
         {EMAIL, PHONE},
         {},
         {},
         R"(<w:docVars><w:docVar w:name="owner" w:val=")" + EMAIL +
             R"("/></w:docVars><w:mailMerge><w:mainDocumentType w:val="formLetters"/><w:connectString w:val="Provider=Microsoft.ACE.OLEDB.12.0;User ID=)" +
             EMAIL + R"(;"/><w:query w:val="SELECT * FROM `)" + PHONE + R"(`"/></w:mailMerge>)"},
        {"field instructions split over runs, in the header and a cell",
         {.body =
              "<w:p>" + field({" HYPERLINK \"mailto:taro.", "yamada@example.jp\" "}, "メール") +
              "</w:p>" +
              table({row({"<w:p>" + field({" MERGEFIELD 氏名 \\b \"" + EMAIL + "\" "}, "«氏名»") +
                          "</w:p>"})}),
          .header = "<w:p>" + field({" XE \"" + PHONE + "\" "}, "") + "</w:p>"},
         {EMAIL, PHONE}},
        {"chart with its workbook",
         {.body = "<w:p>" +
                  drawing(R"(<wp:docPr id="7" name="グラフ 1"/>)",
                          "http://schemas.openxmlformats.org/drawingml/2006/chart",
                          R"(<c:chart r:id="rIdChart"/>)") +
                  "</w:p>",
          .extra_parts =
              {{"word/charts/chart1.xml",
                R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart><c:title><c:tx><c:v>)" +
                    person + "</c:v></c:tx></c:title><c:ser><c:cat><c:v>" + PHONE +
                    "</c:v></c:cat></c:ser></c:chart></c:chartSpace>"},
               {"word/charts/_rels/chart1.xml.rels",
                rels_part(
                    word_rel("rIdWb", "package", "../embeddings/Microsoft_Excel_Worksheet.xlsx"))},
               {"word/embeddings/Microsoft_Excel_Worksheet.xlsx", workbook}},
          .extra_rels = word_rel("rIdChart", "chart", "charts/chart1.xml")},
         {NAME, PHONE, EMAIL},
         {},
         {},
         {},
         {},
         "info:docx_part_dropped (word/charts/chart1.xml: chart)"},
        {"SmartArt",
         {.body = "<w:p>" +
                  drawing(R"(<wp:docPr id="8" name="図表 1"/>)",
                          "http://schemas.openxmlformats.org/drawingml/2006/diagram",
                          R"(<dgm:relIds r:dm="rIdDm" r:lo="rIdLo" r:qs="rIdQs" r:cs="rIdCs"/>)") +
                  "</w:p>",
          .extra_parts =
              {{"word/diagrams/data1.xml",
                R"(<dgm:dataModel xmlns:dgm="http://schemas.openxmlformats.org/drawingml/2006/diagram" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><dgm:ptLst><dgm:pt><dgm:t><a:p><a:r><a:t>)" +
                    PHONE + "</a:t></a:r></a:p></dgm:t></dgm:pt></dgm:ptLst></dgm:dataModel>"},
               {"word/diagrams/drawing1.xml",
                "<dsp:drawing><a:t>" + EMAIL + "</a:t></dsp:drawing>"}},
          .extra_rels =
              word_rel("rIdDm", "diagramData", "diagrams/data1.xml") +
              package_rel("rIdDd",
                          "http://schemas.microsoft.com/office/2007/relationships/diagramDrawing",
                          "diagrams/drawing1.xml")},
         {PHONE, EMAIL},
         {},
         {},
         {},
         {},
         "info:docx_part_dropped (word/diagrams/data1.xml: SmartArt)"},
        {"glossary with its own header",
         {.body = para("本文"),
          .extra_parts = {{"word/glossary/document.xml",
                           "<w:glossaryDocument" + NS + "><w:docParts><w:docPart><w:docPartBody>" +
                               para("定型文") +
                               "</w:docPartBody></w:docPart></w:docParts></w:glossaryDocument>"},
                          {"word/glossary/_rels/document.xml.rels",
                           rels_part(word_rel("rIdGh", "header", "header9.xml"))},
                          {"word/glossary/header9.xml",
                           "<w:hdr" + NS + ">" + para(EMAIL + " " + person) + "</w:hdr>"}},
          .extra_rels = word_rel("rIdGl", "glossaryDocument", "glossary/document.xml")},
         {EMAIL, NAME},
         {},
         {},
         {},
         {},
         "info:docx_part_dropped (word/glossary/header9.xml: not referenced)"},
        {"altChunk",
         {.body = para("本文") + R"(<w:altChunk r:id="rIdAlt"/>)",
          .extra_parts = {{"word/afchunk.htm",
                           "<html><body><p>" + EMAIL + " " + person + "</p></body></html>"}},
          .extra_rels = word_rel("rIdAlt", "aFChunk", "afchunk.htm")},
         {EMAIL, NAME},
         {},
         {},
         {},
         {},
         "warning:docx_altchunk_dropped (word/afchunk.htm)"},
        {"extended properties: link list and link base",
         {.body = para("本文")},
         {EMAIL, PHONE},
         {{"docProps/app.xml",
           R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"><Pages>1</Pages><Application>Microsoft Office Word</Application><HyperlinkBase>\\files\)" +
               PHONE +
               R"(</HyperlinkBase><HLinks><vt:vector size="1" baseType="variant"><vt:variant><vt:lpwstr>mailto:)" +
               EMAIL + "</vt:lpwstr></vt:variant></vt:vector></HLinks></Properties>"}},
         package_rel("rIdApp", REL + "extended-properties", "docProps/app.xml")},
        {"OLE package with a local path, in a cell",
         {.body = table({row({"<w:p>" + ole_object + "</w:p>"})}),
          .extra_parts = {{"word/embeddings/oleObject1.bin", ole10},
                          {"word/media/image9.emf", "EMF " + utf16le("連絡先 " + PHONE)}},
          .extra_rels = word_rel("rIdOle", "oleObject", "embeddings/oleObject1.bin") +
                        image_rel("rIdEmf", "media/image9.emf")},
         {EMAIL, PHONE, "yamada"},
         {},
         {},
         {},
         {},
         "info:docx_part_dropped (word/embeddings/oleObject1.bin: embedded object)"},
        {"embedded Word document",
         {.body = "<w:p>" + ole_object + "</w:p>",
          .extra_parts = {{"word/embeddings/Microsoft_Word_Document.docx", inner_docx},
                          {"word/media/image9.emf", "EMF"}},
          .extra_rels = word_rel("rIdOle", "package", "embeddings/Microsoft_Word_Document.docx") +
                        image_rel("rIdEmf", "media/image9.emf")},
         {EMAIL, NAME}},
        {"ActiveX control and web extension",
         {.body =
              R"(<w:p><w:r><w:object><w:control r:id="rIdAx" w:name="TextBox1"/></w:object></w:r></w:p>)",
          .extra_parts =
              {{"word/activeX/activeX1.xml",
                R"(<ax:ocx xmlns:ax="http://schemas.microsoft.com/office/2006/activeX"><ax:ocxPr ax:name="Value" ax:value=")" +
                    EMAIL + R"("/></ax:ocx>)"}},
          .extra_rels = word_rel("rIdAx", "control", "activeX/activeX1.xml")},
         {EMAIL, PHONE},
         {{"word/webextensions/webextension1.xml",
           R"(<we:webextension xmlns:we="http://schemas.microsoft.com/office/webextensions/webextension/2010/11"><we:properties><we:property name="owner" value=")" +
               PHONE + R"("/></we:properties></we:webextension>)"}},
         package_rel("rIdWe", "http://schemas.microsoft.com/office/2011/relationships/webextension",
                     "word/webextensions/webextension1.xml")},
        {"names written with ruby, in the body and a cell",
         {.body = "<w:p><w:r><w:t>担当：</w:t></w:r>" + ruby(NAME, "やまだたろう") + "</w:p>" +
                  table({row({"<w:p><w:r><w:t>連絡先：</w:t></w:r>" +
                              ruby(PHONE, "ぜろきゅうぜろ") + "</w:p>"})})},
         {NAME, "やまだたろう", PHONE, "ぜろきゅうぜろ"}},
        {"external targets: mail link and template",
         {.body =
              R"(<w:p><w:hyperlink r:id="rIdMail"><w:r><w:t>お問い合わせ</w:t></w:r></w:hyperlink></w:p>)",
          .extra_rels = word_rel("rIdMail", "hyperlink", "mailto:" + EMAIL, true)},
         {EMAIL, PHONE},
         {},
         {},
         R"(<w:attachedTemplate r:id="rIdTpl"/>)",
         word_rel("rIdTpl", "attachedTemplate", "https://example.jp/users/" + PHONE + "/tpl.dotx",
                  true)},
        {"link to a part inside the package",
         {.body =
              R"(<w:p><w:hyperlink r:id="rIdIn"><w:r><w:t>添付</w:t></w:r></w:hyperlink></w:p>)",
          .extra_parts = {{"word/attachment.txt", EMAIL + " " + PHONE}},
          .extra_rels = word_rel("rIdIn", "hyperlink", "attachment.txt")},
         {EMAIL, PHONE},
         {},
         {},
         {},
         {},
         "info:docx_part_dropped (word/attachment.txt: not understood)"},
        {"SharePoint properties in custom XML",
         {.body = para("本文"),
          .extra_parts =
              {{"customXml/item1.xml",
                R"(<p:properties xmlns:p="http://schemas.microsoft.com/office/2006/metadata/properties"><documentManagement><Owner><UserInfo><DisplayName>)" +
                    person +
                    "</DisplayName></UserInfo></Owner></documentManagement></p:properties>"}},
          .extra_rels = word_rel("rIdCx", "customXml", "../customXml/item1.xml")},
         {NAME}},
        {"picture metadata",
         {.body = "<w:p>" + picture_run("rIdP1") + picture_run("rIdP2") + "</w:p>",
          .extra_parts = {{"word/media/image1.png", png_with_text()},
                          {"word/media/image2.jpeg", jpeg_with_exif()}},
          .extra_rels =
              image_rel("rIdP1", "media/image1.png") + image_rel("rIdP2", "media/image2.jpeg")},
         {EMAIL, PHONE},
         {},
         {},
         {},
         {},
         "info:docx_image_metadata_removed (2)"},
    };
}

// Every hiding place is masked, dropped or proven clean: the test's own
// reader finds none of the planted values in the written package, every
// kept relationship names a kept part, and the run succeeds.
TEST_F(DocxPipeline, EveryHidingPlaceIsMaskedOrDropped) {
    // The list is built before the loop body runs, and each pass then has the temporary folder to
    // itself.
    for (const HidingPlace& h : hiding_places()) {
        TempDir dir;
        write_zip(dir / "in.docx", hiding_place_entries(h));
        // Proves that the reader can see planted values in the input. Without this, a reader that
        // overlooks a place would report a clean output for it.
        ASSERT_FALSE(leaks_in(dir / "in.docx", h.values).empty()) << h.name << ": nothing planted";
        const fs::path out = dir / "masked.docx";
        PipelineResult r;
        try {
            r = process_docx_file((dir / "in.docx").string(), out.string(), engine());
        } catch (const std::exception& e) {
            // An unexpected error is recorded with the name of the place, and the remaining places
            // are still tested.
            ADD_FAILURE() << h.name << ": " << e.what();
            continue;
        }
        for (const std::string& leak : leaks_in(out, h.values))
            ADD_FAILURE() << h.name << ": " << leak;
        const json report = pipeline_report_json(r);
        // An empty code means that the row makes no claim about the report.
        if (!h.code.empty()) {
            const json& warnings = report["docx_warnings"];
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), json(h.code)), warnings.end())
                << h.name << ": " << warnings.dump();
        }
        const std::vector<std::string> names = entry_names(out);
        const std::set<std::string> present(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!name.ends_with(".rels")) continue;
            pugi::xml_document rels;
            const std::string bytes = read_entry(out, name);
            rels.load_buffer(bytes.data(), bytes.size());
            for (pugi::xml_node rel : rels.document_element().children()) {
                if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
                const auto target =
                    docx_resolve_target(source_of(name), rel.attribute("Target").value());
                // Both conditions matter: the target must resolve to a name inside the package,
                // and that entry must have been kept.
                EXPECT_TRUE(target && present.count(*target))
                    << h.name << ": " << name << " -> " << rel.attribute("Target").value();
            }
        }
        if (const char* keep = std::getenv("MIREVAL_KEEP_DOCX_FIXTURE"); keep && *keep) {
            // The description becomes a file name, so blanks, commas and colons are replaced.
            std::string file = h.name;
            for (char& c : file)
                if (c == ' ' || c == ',' || c == ':') c = '_';
            fs::copy_file(dir / "in.docx", fs::path(keep) / (file + ".docx"),
                          fs::copy_options::overwrite_existing);
            fs::copy_file(out, fs::path(keep) / (file + "_masked.docx"),
                          fs::copy_options::overwrite_existing);
        }
    }
}

// A fault in the rewrite that leaves a masked term in a kept part is caught
// by the route's own check: the run fails, no masked file is left, and the
// message names the part and the type but not the term.
TEST_F(DocxPipeline, TermLeftByTheRewriteFailsTheRun) {
    struct Case {
        const char* name;
        // Gets the opened package and may change it in any way. It is installed as a hook that the
        // rewrite calls.
        std::function<void(DocxPackage&)> fault;
        std::string part;
    };
    // The number is put back as text, as an attribute and as bytes of a picture, so the check has
    // to cover all three forms.
    const std::vector<Case> cases = {
        {"body text",
         [](DocxPackage& d) {
             XmlPart& main = d.main_part();
             // Adds a further run to the first paragraph, in addition to the masked text that is
             // already there.
             DocxParagraph(main.xml.document_element().child("w:body").child("w:p"), &main.w)
                 .add_run(U"090-1234-5678");
             d.mark_edited(main);
         },
         "word/document.xml"},
        {"attribute of the styles",
         [](DocxPackage& d) {
             XmlPart& styles = d.part("word/styles.xml");
             // The number stands within a longer attribute value, in a part that has no text of
             // the document.
             styles.xml.document_element().append_attribute("w:x") = "tel 090-1234-5678";
             d.mark_edited(styles);
         },
         "word/styles.xml"},
        {"a new binary part",
         [](DocxPackage& d) { d.replace_entry("word/media/image1.png", "\x89PNG 090-1234-5678"); },
         "word/media/image1.png"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx",
                   {.body = para("電話：090-1234-5678") + "<w:p>" + picture_run("rIdP") + "</w:p>",
                    .extra_parts = {{"word/media/image1.png", "\x89PNG"}},
                    .extra_rels = image_rel("rIdP", "media/image1.png")});
        // Without the fault the same document passes.
        EXPECT_NO_THROW(
            process_docx_file((dir / "in.docx").string(), (dir / "clean.docx").string(), engine()))
            << c.name;
        // Removed so that the count at the end finds nothing but the input.
        fs::remove(dir / "clean.docx");
        // The fault is not bound to one call, so it stays installed until it is cleared below.
        // Otherwise the run without a fault in the next pass would fail.
        _set_rewrite_fault(c.fault);
        try {
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
            ADD_FAILURE() << c.name << ": the run passed";
        } catch (const PostCheckFailedError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.part + " (PHONE)"), std::string::npos)
                << c.name << ": " << message;
            // Looks for a piece of the number, so a partly shortened form in the message would be
            // noticed too.
            EXPECT_EQ(message.find("1234"), std::string::npos) << c.name << ": " << message;
            EXPECT_FALSE(e.result().passed) << c.name;
        }
        _set_rewrite_fault({});
        EXPECT_FALSE(fs::exists(dir / "masked.docx")) << c.name;
        // Exactly one entry is left, the input. A temporary file next to the missing output would
        // raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
            << c.name << ": debris left";
    }
}

// Macro-enabled documents and templates come out as plain documents, and a
// main part named by the package relationship is read wherever it lies.
TEST_F(DocxPipeline, MacroAndTemplatePackagesBecomePlainDocuments) {
    // The main part's content type is what tells these kinds of package apart; the body looks the
    // same in all of them.
    const std::string macro = "application/vnd.ms-word.document.macroEnabled.main+xml";
    const std::string dotx =
        "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";
    const std::string dotm = "application/vnd.ms-word.template.macroEnabledTemplate.main+xml";
    struct Case {
        const char* name;
        std::string main_type;
        std::string main_part;
        bool macros;
    };
    // The last row has the normal type but another part name, so the main part must be found
    // through the package relationship and not by a fixed path.
    const std::vector<Case> cases = {
        {"docm", macro, "word/document.xml", true},
        {"dotx", dotx, "word/document.xml", false},
        {"dotm", dotm, "word/document.xml", true},
        {"main part elsewhere", DOCX_DOCUMENT_CONTENT_TYPE, "word/document2.xml", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DocxLayout layout{.body = para("担当：" + NAME)};
        if (c.macros) {
            // The macro project hangs on the document, and its data part hangs on the project.
            // Dropping the first must take the second and the relationships between them along.
            layout.extra_parts = {
                {"word/vbaProject.bin", "VBA Attribute VB_Name = \"" + EMAIL + "\""},
                {"word/vbaData.xml",
                 "<wne:vbaSuppData "
                 "xmlns:wne=\"http://schemas.microsoft.com/office/word/2006/wordml\"/>"},
                {"word/_rels/vbaProject.bin.rels",
                 rels_part(package_rel(
                     "rIdD", "http://schemas.microsoft.com/office/2006/relationships/wordVbaData",
                     "vbaData.xml"))}};
            layout.extra_rels = package_rel(
                "rIdVba", "http://schemas.microsoft.com/office/2006/relationships/vbaProject",
                "vbaProject.bin");
        }
        // The main part is named in several places: content types, package relationship, its own
        // entry and the entry with its relationships. All are changed together so the package
        // stays consistent.
        std::vector<ZipEntry> entries = docx_entries(layout);
        for (ZipEntry& e : entries) {
            if (e.name == "[Content_Types].xml") {
                e.data = replace_all(e.data, "/word/document.xml", "/" + c.main_part);
                e.data = replace_all(e.data, std::string(DOCX_DOCUMENT_CONTENT_TYPE), c.main_type);
                if (c.macros)
                    e.data = insert_before(
                        e.data, "</Types>",
                        R"(<Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/>)"
                        R"(<Override PartName="/word/vbaData.xml" ContentType="application/vnd.ms-word.vbaData+xml"/>)");
            }
            if (e.name == "_rels/.rels")
                e.data = replace_all(e.data, "word/document.xml", c.main_part);
            if (e.name == "word/document.xml") e.name = c.main_part;
            // The relationships entry takes its name from its part, so it has to be renamed with
            // it or the styles and the macro project would lose their link.
            if (e.name == "word/_rels/document.xml.rels") e.name = docx_rels_name(c.main_part);
        }
        write_zip(dir / "in.docx", entries);
        const PipelineResult r =
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        // Shows that the body was really read from the given part.
        EXPECT_EQ(r.original_text, from_utf8("担当：" + NAME + "\n")) << c.name;
        const fs::path out = dir / "masked.docx";
        const std::string types = read_entry(out, "[Content_Types].xml");
        // The main part keeps its name but is declared as a plain document, since a file with a
        // macro or template type would not open as .docx.
        EXPECT_NE(types.find(R"(PartName="/)" + c.main_part + R"(" ContentType=")" +
                             std::string(DOCX_DOCUMENT_CONTENT_TYPE) + "\""),
                  std::string::npos)
            << c.name << ": " << types;
        // Nothing about macros or templates may stay in the content types, including the default
        // for .bin, which has no entry left to describe.
        for (const char* gone :
             {"macroEnabled", "template", "vbaProject", "vbaData", "Extension=\"bin\""})
            EXPECT_EQ(types.find(gone), std::string::npos) << c.name << ": " << gone;
        for (const std::string& name : entry_names(out))
            EXPECT_EQ(name.find("vba"), std::string::npos) << c.name << ": " << name;
        const std::string main = read_entry(out, c.main_part);
        EXPECT_EQ(main.find(NAME), std::string::npos) << c.name;
        // The label remains, so the body was masked and not emptied.
        EXPECT_NE(main.find("担当："), std::string::npos) << c.name;
        EXPECT_TRUE(leaks_in(out, {NAME, EMAIL}).empty()) << c.name;
    }
}

// Tells values that are part of the format from values that could hold a text of the author.
// Whatever is not recognised as structure has to be treated as content.
TEST(DocxPlaces, StructureValues) {
    struct Case {
        const char* value;
        bool structure;
    };
    // Ids, hexadecimal and short numbers, keywords, dates and identifiers in braces pass. Blanks,
    // non-Latin letters, addresses and paths do not. Digits alone are not enough: 5943600 passes
    // as a measure, while twelve digits could be a phone or account number.
    const Case cases[] = {
        {"rId12", true},
        {"00A1B2C3", true},
        {"5943600", true},
        {"center", true},
        {"#_x0000_t75", true},
        {"2024-01-01T00:00:00Z", true},
        {"{28A0092B-C50C-407E-A947-70E740481C1C}", true},
        {"http://schemas.openxmlformats.org/x", false},
        {"Text Box 1", false},
        {"taro@example.jp", false},
        {"090-1234-5678", false},
        {"(03)12345678", false},
        {"123456789012", false},
        {"mailto:taro", false},
        {"C:\\Users\\taro", false},
        {"山田", false},
        {"file:x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(docx_is_structure_value(c.value), c.structure) << c.value;
}

// Metadata goes, the picture's own chunks and image data stay as they were.
TEST(DocxPictures, MetadataIsStrippedAndPixelsKept) {
    const std::string png = png_with_text();
    const auto clean_png = docx_strip_picture_metadata(png);
    ASSERT_TRUE(clean_png);
    // The text chunks were added to exactly this picture, so removing them must give it back byte
    // for byte.
    EXPECT_EQ(*clean_png,
              docx_grey_picture(std::string(
                  "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x04\0\0\0\x02\x08\0\0\0\0", 29)));
    const std::string jpeg = jpeg_with_exif();
    // Text behind the end mark is not part of the image, but it is in the file, so it has to be
    // cut off as well.
    const auto clean_jpeg = docx_strip_picture_metadata(jpeg + "trailing " + EMAIL);
    ASSERT_TRUE(clean_jpeg);
    EXPECT_EQ(clean_jpeg->find(EMAIL), std::string::npos);
    EXPECT_EQ(clean_jpeg->find(utf16le(EMAIL)), std::string::npos);
    EXPECT_EQ(clean_jpeg->find(PHONE), std::string::npos);
    // The segment that describes the format is kept; only the metadata segments go.
    EXPECT_NE(clean_jpeg->find("JFIF"), std::string::npos);
    // From the frame header on, everything up to the end of the image stays.
    const size_t sof = jpeg.find("\xFF\xC0");
    EXPECT_TRUE(clean_jpeg->ends_with(jpeg.substr(sof))) << "image data changed";
    // A picture that has already been stripped gives no result, so a second pass changes nothing.
    // Neither does the start of a GIF.
    EXPECT_FALSE(docx_strip_picture_metadata(*clean_png));
    EXPECT_FALSE(docx_strip_picture_metadata("GIF89a"));
}

// With docx.keep_embedded an embedded Word document stays, masked through
// the same route, its preview grey; anything else embedded is refused.
TEST_F(DocxPipeline, KeptEmbeddedDocumentsAreMaskedOthersRefused) {
    const std::vector<HidingPlace> places = hiding_places();
    // Finds a place by its description. The name must exist in the list, because the result is
    // dereferenced without a check.
    auto place = [&](std::string_view name) {
        return *std::find_if(places.begin(), places.end(),
                             [&](const HidingPlace& h) { return name == h.name; });
    };
    // Stays on for the three blocks below and is erased at the end, because SetUp does not reset
    // it.
    engine().policy["docx"]["keep_embedded"] = true;
    {
        TempDir dir;
        const HidingPlace h = place("embedded Word document");
        write_zip(dir / "in.docx", hiding_place_entries(h));
        const fs::path out = dir / "masked.docx";
        process_docx_file((dir / "in.docx").string(), out.string(), engine());
        // The embedded document keeps its entry name, so the reference in the body still leads to
        // it.
        const std::string inner = read_entry(out, "word/embeddings/Microsoft_Word_Document.docx");
        ASSERT_TRUE(inner.starts_with("PK")) << "the embedded document was dropped";
        // Written to disk because the extraction takes a path. The stream is closed at the end of
        // the statement.
        std::ofstream(dir / "inner.docx", std::ios::binary) << inner;
        const std::string inner_text =
            to_utf8(extract_docx_segments((dir / "inner.docx").string()).text);
        // The label shows that the inner text went through the engine and was not merely removed.
        EXPECT_NE(inner_text.find("連絡先 [EMAIL]"), std::string::npos) << inner_text;
        for (const std::string& leak : leaks_in(out, h.values)) ADD_FAILURE() << leak;
        // The preview may show the content of the object, so it is replaced. The entry keeps its
        // .emf name although it holds a PNG now.
        EXPECT_TRUE(read_entry(out, "word/media/image9.emf").starts_with("\x89PNG"));
        EXPECT_NE(read_entry(out, "word/document.xml").find("OLEObject"), std::string::npos);
        // The workbench's save from its review state keeps the same package.
        const DocxRewriteOptions again = docx_rewrite_options(engine().policy, out.string());
        // Runs the embedded documents of the finished file through the route again and expects the
        // same bytes, so a repeated save does not alter a masked document. A missing entry would
        // make at() throw.
        EXPECT_EQ(again.embedded_documents.at("word/embeddings/Microsoft_Word_Document.docx"),
                  inner);
    }
    {
        TempDir dir;
        write_zip(dir / "in.docx",
                  hiding_place_entries(place("OLE package with a local path, in a cell")));
        // An object that cannot be masked must not be kept unread, and with this option it is not
        // dropped silently either: the run stops.
        EXPECT_THROW(
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine()),
            DocumentError);
        EXPECT_FALSE(fs::exists(dir / "masked.docx"));
    }
    {
        // A chart is no embedded object of the document: it still becomes a
        // placeholder, and its workbook goes with it.
        TempDir dir;
        const HidingPlace h = place("chart with its workbook");
        write_zip(dir / "in.docx", hiding_place_entries(h));
        process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        for (const std::string& leak : leaks_in(dir / "masked.docx", h.values))
            ADD_FAILURE() << leak;
    }
    engine().policy.erase("docx");
}

// A name masked in the document's title is searched for in the whole
// package too: left in a bookmark name, where alone it reads as no name, it
// fails the document.
TEST_F(DocxPipeline, TermsMaskedInThePropertiesAreSearchedToo) {
    TempDir dir;
    std::vector<ZipEntry> entries =
        docx_entries({.body = R"(<w:p><w:bookmarkStart w:id="0" w:name=")" + NAME +
                              R"("/><w:r><w:t>本文</w:t></w:r><w:bookmarkEnd w:id="0"/></w:p>)"});
    for (ZipEntry& e : entries)
        if (e.name == "docProps/core.xml") e.data = replace_all(e.data, "契約書", "担当：" + NAME);
    write_zip(dir / "in.docx", entries);
    try {
        process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        ADD_FAILURE() << "the run passed";
    } catch (const PostCheckFailedError& e) {
        // The part reported is the one that still holds the name, not the properties in which it
        // was first found.
        EXPECT_NE(std::string(e.what()).find("word/document.xml (PERSON)"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "masked.docx"));
}

}  // namespace
}  // namespace mireval
