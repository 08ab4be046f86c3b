/*
 * Checks the review payload, the JSON tree a review screen gets for one masked document, and the
 * files it is saved in. Most tests write a small report as JSON, parse it into a DocumentReport,
 * sometimes change that in place, and pass it with the document's text to build_review_payload.
 * The tree is then compared key by key. Other tests go through disk: save_review_payload streams a
 * payload without handing back a tree, and its bytes must equal those of the built tree once saved
 * or dumped. Failures to save or load must surface as Error.
 */
#include "ui_payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_policy.h"
#include "errors.h"
#include "mask_report_json.h"
#include "policy_loader.h"
#include "report_common.h"
#include "text/utf.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

// Returns the keys in iteration order, so comparing the result with a vector checks their order as
// well as their presence. This relies on json keeping insertion order. The argument must be an
// object, because array elements have no key.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// One finding in the form document_report_from_json reads, with only position, type and score left
// to choose. Its doc_id is fixed at "d", which lets a test tell whether a span's doc_id came from
// the hit or from the name given to build_review_payload.
json hit(int start, int end, const std::string& type, double score = 0.99) {
    return json{{"doc_id", "d"},       {"entity_type", type},
                {"start", start},      {"end", end},
                {"score", score},      {"original", "x"},
                {"replacement", "y"},  {"reason", "mask:stable_id"},
                {"source", "analyzer"}};
}

// A report as the routes hand it over, written in its JSON form.
DocumentReport report_of(const json& j) { return document_report_from_json(j); }

// A scratch folder that lives as long as the object. It must be created inside a running test,
// since the folder is named after the current one. Two objects in the same test would share a
// path, and the second would empty the first's folder.
class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("mireval_payload_" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The seed can repeat between runs, so a run that was cut short may have left this same
        // path behind. Clearing it first keeps old files out of the checks that look at the
        // folder's content.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The same hit goes into both lists, so there is one span and one review item whose keys can be
// read. Optional keys of the report are left out on purpose: the fifteen top-level keys must
// appear even then.
TEST(ReviewPayload, KeysAreInTheirFixedOrder) {
    json report = {{"hits", json::array({hit(0, 2, "PERSON")})},
                   {"review", json::array({hit(0, 2, "PERSON")})}};
    const json p = build_review_payload("doc.txt", U"山田太郎です", report_of(report));
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{
                              "doc_id", "party_auto", "summary", "spans", "review_items",
                              "warnings", "post_check", "pdf_engine", "pdf_stats", "input_file",
                              "output_file", "entity_stats", "user_actions_summary",
                              "post_check_summary", "audit_chain_summary"}));
    EXPECT_EQ(keys_of(p["spans"][0]),
              (std::vector<std::string>{"span_id", "mark_id", "doc_id", "entity_type", "start",
                                        "end", "original", "replacement", "score", "reason",
                                        "source", "rule_id", "description", "page_idx"}));
    EXPECT_EQ(
        keys_of(p["review_items"][0]),
        (std::vector<std::string>{"id", "span_id", "mark_id", "entity_type", "original",
                                  "replacement", "score", "reason", "context_preview", "offset"}));
    EXPECT_EQ(keys_of(p["warnings"]), (std::vector<std::string>{"docx", "pdf"}));
}

// The OCR keys differ from page_idx: without a value they are absent altogether, not null. When
// present they come last, so the fixed key order before them stays as it is.
TEST(ReviewPayload, OcrConfidenceAndPagesAreAppendedOnlyWhenPresent) {
    json read = hit(0, 2, "PERSON");
    read["page_idx"] = 1;
    read["ocr_confidence"] = 61.5;
    // The plain hit comes first and the OCR hit second, so one payload shows both that the
    // confidence is left out of spans[0] and that it is added to spans[1].
    json report = {{"hits", json::array({hit(3, 5, "PHONE"), read})}, {"ocr_pages", {2}}};
    const json p = build_review_payload("scan.pdf", U"山田太郎です", report_of(report));
    EXPECT_EQ(keys_of(p).back(), "ocr_pages");
    EXPECT_EQ(p["ocr_pages"], json::array({2}));
    EXPECT_FALSE(p["spans"][0].contains("ocr_confidence"));
    EXPECT_EQ(keys_of(p["spans"][1]).back(), "ocr_confidence");
    EXPECT_DOUBLE_EQ(p["spans"][1]["ocr_confidence"].get<double>(), 61.5);
    // The hit with a confidence is still in the report. Only the page list is gone, which shows
    // that ocr_pages depends on the report's own key and is not worked out from the hits.
    report.erase("ocr_pages");
    EXPECT_FALSE(build_review_payload("scan.pdf", U"", report_of(report)).contains("ocr_pages"));
}

// Numbers start at 1 and are padded to six digits. Twelve hits take the counter past one digit:
// index 9 becomes span_000010 and m000010, and its start is 9 * 3 = 27.
TEST(ReviewPayload, SpansAreNumberedInHitOrder) {
    json hits = json::array();
    for (int i = 0; i < 12; ++i) hits.push_back(hit(i * 3, i * 3 + 2, "PERSON"));
    const json p =
        build_review_payload("a.txt", std::u32string(40, U'x'), report_of({{"hits", hits}}));
    ASSERT_EQ(p["spans"].size(), 12u);
    const struct {
        size_t index;
        const char* span_id;
        const char* mark_id;
        int start;
    } cases[] = {{0, "span_000001", "m000001", 0},
                 {9, "span_000010", "m000010", 27},
                 {11, "span_000012", "m000012", 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.span_id);
        const json& s = p["spans"][c.index];
        EXPECT_EQ(s["span_id"], c.span_id);
        EXPECT_EQ(s["mark_id"], c.mark_id);
        // The hits carry "d", so this holds only if the name passed to build_review_payload
        // replaces the hit's own doc_id.
        EXPECT_EQ(s["doc_id"], "a.txt");
        EXPECT_EQ(s["start"], c.start);
    }
}

// Each row changes one thing in a report with a single hit and names the span field that must show
// it. Rows with an empty change pin the defaults: an empty string for rule_id and description, but
// null for page_idx.
TEST(ReviewPayload, SpanFieldsComeFromTheHitAndItsExtras) {
    const struct {
        const char* name;
        std::function<void(DocumentReport&)> change;
        const char* key;
        json expected;
    } cases[] = {
        {"whole score stays real", [](DocumentReport& r) { r.mask.hits[0].score = 1.0; }, "score",
         1.0},
        {"score kept", [](DocumentReport& r) { r.mask.hits[0].score = 0.85; }, "score", 0.85},
        {"analyzer source", [](DocumentReport&) {}, "source", "analyzer"},
        {"forced source", [](DocumentReport& r) { r.mask.hits[0].forced = true; }, "source",
         "forced"},
        {"rule id kept", [](DocumentReport& r) { r.mask.hits[0].rule_id = "email_regex"; },
         "rule_id", "email_regex"},
        {"no rule id", [](DocumentReport&) {}, "rule_id", ""},
        {"no description", [](DocumentReport&) {}, "description", ""},
        {"description kept", [](DocumentReport& r) { r.mask.hits[0].description = "電話番号"; },
         "description", "電話番号"},
        {"no page index", [](DocumentReport&) {}, "page_idx", nullptr},
        {"page index kept", [](DocumentReport& r) { r.extras(0).set_page_idx(2); }, "page_idx", 2},
        {"a flag alone gives no page", [](DocumentReport& r) { r.extras(0).set_review_flag(); },
         "page_idx", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed anew for each row, so that a change made by one row cannot reach the next.
        DocumentReport report = report_of({{"hits", json::array({hit(0, 1, "PERSON")})}});
        c.change(report);
        const json p = build_review_payload("d", U"abcdef", report);
        const json& v = p["spans"][0][c.key];
        EXPECT_EQ(v, c.expected) << v.dump();
        // JSON equality treats 1 and 1.0 as the same number, so the comparison above would also
        // accept an integer. The type check is what makes a whole score stay real.
        if (std::string(c.key) == "score") {
            EXPECT_TRUE(v.is_number_float());
        }
    }
}

// A review entry is tied to a span by its offsets and type, and the first equal span wins. The
// number in its id is its place in the review list, counted before unmatched entries are dropped.
// With the list stray, b, the stray yields no item and b keeps rev_000002, pointing to span_000002
// because b is the second hit.
TEST(ReviewPayload, ReviewItemsMatchTheFirstEqualSpan) {
    const json a = hit(0, 2, "PERSON");
    const json b = hit(4, 6, "COMPANY");
    const json stray = hit(10, 12, "PERSON");
    const struct {
        const char* name;
        json report;
        std::vector<std::string> ids;
        std::vector<std::string> span_ids;
    } cases[] = {
        {"both entries of two identical spans point to the first",
         {{"hits", json::array({a, a})}, {"review", json::array({a, a})}},
         {"rev_000001", "rev_000002"},
         {"span_000001", "span_000001"}},
        {"an unmatched entry leaves a gap in the ids",
         {{"hits", json::array({a, b})}, {"review", json::array({stray, b})}},
         {"rev_000002"},
         {"span_000002"}},
        {"same offsets but another type do not match",
         {{"hits", json::array({a})}, {"review", json::array({hit(0, 2, "COMPANY")})}},
         {},
         {}},
        {"an explicit empty review list is kept",
         {{"hits", json::array({hit(0, 2, "PERSON", 0.5)})}, {"review", json::array()}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json p = build_review_payload("d", U"0123456789abcdef", report_of(c.report));
        std::vector<std::string> ids, span_ids;
        for (const json& item : p["review_items"]) {
            ids.push_back(item["id"]);
            span_ids.push_back(item["span_id"]);
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(span_ids, c.span_ids);
    }
}

// The report has no "review" key here, unlike the explicit empty list in the test above, which
// must stay empty. The flagged hits then form the list and are numbered among themselves: hits 1
// and 4 give rev_000001 and rev_000002, while their span ids keep the place in the full hit list,
// 2 and 5.
TEST(ReviewPayload, WithoutARouteListTheEnginesFlagsMakeTheReviewList) {
    json hits = json::array();
    for (int i = 0; i < 6; ++i) hits.push_back(hit(i * 2, i * 2 + 1, "PERSON"));
    DocumentReport report = report_of({{"hits", hits}});
    report.mask.hits[1].review = true;
    report.mask.hits[4].review = true;
    const json p = build_review_payload("d", U"0123456789abcdef", report);
    std::vector<std::string> ids, span_ids;
    for (const json& item : p["review_items"]) {
        ids.push_back(item["id"]);
        span_ids.push_back(item["span_id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"rev_000001", "rev_000002"}));
    EXPECT_EQ(span_ids, (std::vector<std::string>{"span_000002", "span_000005"}));
}

// The preview is the span with up to 24 characters on either side, cut at the ends of the text.
// For a hit at 30 to 31 it starts at 30 - 24 = 6 and has 24 + 1 + 24 = 49 characters. For a hit at
// 60 to 62 in this 62-character text it runs from 36 to the end. Positions count characters of the
// UTF-32 text, not UTF-8 bytes.
TEST(ReviewPayload, ContextPreviewTakes24CharactersAroundTheSpan) {
    const std::u32string alphabet =
        U"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const struct {
        const char* name;
        std::u32string text;
        int start, end;
        std::u32string expected;
    } cases[] = {
        {"hit at the very beginning", alphabet, 0, 2, alphabet.substr(0, 26)},
        {"cut at both sides", alphabet, 30, 31, alphabet.substr(6, 49)},
        {"cut at the end of the text", alphabet, 60, 62, alphabet.substr(36)},
        {"line feed becomes a blank, carriage return stays", U"甲は\r\n山田\n太郎と", 4, 7,
         U"甲は\r 山田 太郎と"},
        {"span past the end of the text", U"abc", 10, 12, U"abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json h = hit(c.start, c.end, "PERSON");
        const json p = build_review_payload(
            "d", c.text, report_of({{"hits", json::array({h})}, {"review", json::array({h})}}));
        ASSERT_EQ(p["review_items"].size(), 1u);
        EXPECT_EQ(p["review_items"][0]["context_preview"], to_utf8(c.expected));
        // The offsets are passed through uncut: the span at 10 to 12 in a three-character text
        // still reports 10 and 12, though its preview is the whole text.
        EXPECT_EQ(p["review_items"][0]["offset"], json::array({c.start, c.end}));
    }
}

// Runs a report with most sections filled and then an empty one. Defaults come in three kinds that
// a reader of the payload has to tell apart: lists become empty arrays, summaries become empty
// objects, and post_check, pdf_engine and pdf_stats become null.
TEST(ReviewPayload, ReportKeysAreCarriedOrDefaulted) {
    const json full = {
        {"party_auto", {{"self_names", {"甲社"}}, {"counter_names", json::array()}}},
        {"summary", {{"total_hits", 0}, {"review_hits", 0}, {"by_entity", json::object()}}},
        {"hits", json::array()},
        {"docx_warnings", {"warning:track_changes_detected"}},
        {"pdf_warnings", {"p"}},
        {"post_check", {{"passed", true}}},
        {"pdf_engine", "raster"},
        {"pdf_stats",
         {{"pages", 2},
          {"rects_drawn", 5},
          {"dpi", 200},
          {"image_format", "JPEG"},
          {"engine", "raster"},
          {"post_check_severity", "pass"},
          {"image_only_passed", true}}},
        {"entity_stats", json::object()}};
    DocumentReport report = report_of(full);
    // An optional section is marked present with add() and its fields are set separately.
    // output_file is not added, and comes out below as an empty object, whereas input_file shows
    // all eight of its fields although only one was set.
    report.add(DocumentReport::Key::input_file);
    report.summaries.input_file.input_filename = "a.pdf";
    const json p = build_review_payload("a.pdf", U"", report);
    EXPECT_EQ(p["party_auto"], full["party_auto"]);
    EXPECT_EQ(p["summary"], full["summary"]);
    EXPECT_EQ(p["warnings"]["docx"], full["docx_warnings"]);
    EXPECT_EQ(p["warnings"]["pdf"], full["pdf_warnings"]);
    // The source gives only "passed", so the expected value takes the same way through the parsed
    // form and back instead of being compared with the short input.
    EXPECT_EQ(p["post_check"], post_check_from_dict(full["post_check"]).to_dict());
    EXPECT_EQ(p["post_check"]["passed"], true);
    EXPECT_EQ(p["pdf_engine"], "raster");
    EXPECT_EQ(p["pdf_stats"], full["pdf_stats"]);
    EXPECT_EQ(p["input_file"]["input_filename"], "a.pdf");
    EXPECT_EQ(p["input_file"].size(), 8u);
    EXPECT_EQ(p["output_file"], json::object()) << "not computed";
    EXPECT_EQ(p["entity_stats"], json::object()) << "computed, no hits";

    const json empty = build_review_payload("b.txt", U"text", DocumentReport());
    EXPECT_EQ(empty["doc_id"], "b.txt");
    EXPECT_EQ(empty["party_auto"],
              (json{{"self_names", json::array()}, {"counter_names", json::array()}}));
    EXPECT_EQ(empty["summary"],
              (json{{"total_hits", 0}, {"review_hits", 0}, {"by_entity", json::object()}}));
    EXPECT_EQ(empty["spans"], json::array());
    EXPECT_EQ(empty["review_items"], json::array());
    EXPECT_EQ(empty["warnings"], (json{{"docx", json::array()}, {"pdf", json::array()}}));
    for (const char* key : {"input_file", "output_file", "entity_stats", "user_actions_summary",
                            "post_check_summary", "audit_chain_summary"})
        EXPECT_EQ(empty[key], json::object()) << key;
    for (const char* key : {"post_check", "pdf_engine", "pdf_stats"})
        EXPECT_TRUE(empty[key].is_null()) << key;
}

// Reads in binary mode, so line ends and a byte order mark reach the comparisons unchanged. A file
// that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReviewPayload, SaveAndLoadRoundTrip) {
    TempDir dir;
    const json report = {
        {"summary", {{"total_hits", 1}, {"review_hits", 1}, {"by_entity", {{"PERSON", 1}}}}},
        {"hits", json::array({hit(0, 4, "PERSON", 0.5)})},
        {"review", json::array({hit(0, 4, "PERSON", 0.5)})}};
    const json payload =
        build_review_payload("契約書.txt", U"山田太郎は\n甲である", report_of(report));
    // The "nested" folder does not exist yet, so save_json has to create it. The file name is not
    // ASCII, to take such a name through both saving and loading.
    const fs::path path = dir.path() / "nested" / "review_payload_契約書.txt.json";
    save_json(path.string(), payload);

    const json loaded = load_json(path.string());
    EXPECT_EQ(loaded, payload);
    EXPECT_EQ(keys_of(loaded), keys_of(payload));
    EXPECT_EQ(loaded["review_items"][0]["score"].get<double>(), 0.5);

    const std::string bytes = read_bytes(path);
    EXPECT_NE(bytes.find("\"doc_id\": \"契約書.txt\""), std::string::npos);
    EXPECT_EQ(bytes.find("\\u"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(bytes.rfind("{\n  \"doc_id\"", 0), 0u);
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
    // The folder was made for this one file, so any other entry would be a leftover of the save.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().filename(), path.filename()) << "temporary file left behind";
}

TEST(ReviewPayload, StreamedFileIsTheSavedTree) {
    TempDir dir;
    using Key = DocumentReport::Key;
    // Enough spans and review entries for the writer's two-thread blocks,
    // with the route's extras, a review entry without a span, a post-check
    // and summaries.
    json hits = json::array(), review = json::array();
    std::u32string text;
    // A line of text has 8 characters but the hits are 7 apart, so their contexts start at
    // shifting places in the line and take in the quote, the backslash and the line feed. The last
    // hit ends at 2599 * 7 + 4 = 18197, inside the 20800 characters of text.
    for (int i = 0; i < 2600; ++i) {
        text += U"甲\"山田\\太郎\n";
        json h = hit(i * 7, i * 7 + 4, i % 3 ? "PERSON" : "ORG", i % 5 ? 0.99 : 0.5);
        h["original"] = "山田\\太郎";
        if (i % 4 == 0) h["page_idx"] = i / 100;
        if (i % 6 == 0) h["ocr_confidence"] = 61.25;
        hits.push_back(h);
        if (i % 5 == 0) review.push_back(h);
    }
    // No hit has the type PHONE, so this entry matches no span and must be dropped alike by both
    // ways of writing.
    review.push_back(hit(3, 5, "PHONE"));
    DocumentReport report = report_of({{"hits", hits}, {"review", review}});
    report.add(Key::pdf_warnings);
    report.pdf_warnings = {"warning:pdf_page_without_text (page 2)"};
    report.add(Key::post_check);
    report.post_check.passed = true;
    report.post_check.residuals = {{"metadata", "/Title", "warning"}};
    report.add(Key::ocr_pages);
    report.ocr_pages = {2};
    report.add(Key::entity_stats);
    report.summaries.entity_stats = {{"PERSON", {3, 2, 1, 0, 0, 0}}};

    // The empty report goes second and overwrites the files of the full one, so the streamed file
    // must also shrink to the new content.
    for (const DocumentReport& r : {report, DocumentReport()}) {
        const fs::path streamed = dir.path() / "streamed.json";
        const fs::path saved = dir.path() / "saved.json";
        save_review_payload(streamed.string(), "scan.pdf", text, r);
        save_json(saved.string(), build_review_payload("scan.pdf", text, r));
        EXPECT_EQ(read_bytes(streamed), read_bytes(saved));
    }
    // saved.json now holds the payload of the empty report, the last one written, hence no spans.
    EXPECT_EQ(load_json((dir.path() / "saved.json").string())["spans"].size(), 0u);
}

// The engine's report of a contract: the bundled sample contract, repeated
// so that its names come back (propagated) and the spans fill several of the
// writer's two-thread blocks, through the first-run policy without its name
// finder (whose dictionary a test does not need).
DocumentReport engine_report_of_contract(const fs::path& base, std::u32string& text) {
    fs::create_directories(base / "resources" / "dict");
    std::string policy(POLICY_TEMPLATE);
    const std::string names = "detection:\n  names_in_text: true\n\n";
    // The block is removed only if it matches the template exactly, blank line included. Otherwise
    // the policy is used as it stands.
    if (const size_t at = policy.find(names); at != std::string::npos) policy.erase(at, names.size());
    // These streams are temporaries, so each file is closed at the end of its statement. The
    // engine loaded below therefore finds them complete.
    std::ofstream(base / "resources" / "masking_policy.yaml", std::ios::binary) << policy;
    std::ofstream(base / "resources" / "dict" / "prefectures.txt") << "東京都\n大阪府\n";
    std::ofstream(base / "resources" / "dict" / "municipalities.txt") << "東京都千代田区\n大阪府大阪市\n";
    MaskingEngine engine =
        load_masking_engine((base / "resources" / "masking_policy.yaml").string(), base.string());
    const std::string sample =
        read_bytes(fs::path(MIREVAL_SOURCE_DIR) / "samples" / "業務委託契約書_sample.txt");
    text.clear();
    // Each copy gets its own numbered heading, so the text is not one block repeated exactly.
    for (int copy = 0; copy < 140; ++copy)
        text += from_utf8("【第" + std::to_string(copy + 1) + "号】\n" + sample);
    // A name again in running text, where only propagation finds it.
    text += U"\nなお、山田太郎は本件の連絡責任者である。\n";
    // The offsets in the report refer to this very text, which is why it is handed back through
    // the parameter: the payload must be built from the same string.
    return DocumentReport(engine.mask_text_with_report(text, "contract.txt").report);
}

// Hits whose texts need every kind of escape, with the routes' extras, a
// review list of the route's own with an entry that matches no span, the
// pipelines' warnings, a post-check, page statistics and every summary.
DocumentReport report_with_every_key(std::u32string& text) {
    using Key = DocumentReport::Key;
    // The text has 18 characters while hits start as late as 19, so some previews are made for
    // spans that lie beyond its end.
    text = U"甲\"山田\\太郎\t\r\n\x01😀 \u3000 end";
    json hits = json::array(), review = json::array();
    const char* types[] = {"PERSON", "COMPANY", "ADDRESS", "PHONE", "EMAIL", "MONEY", "DATE", ""};
    const char* texts[] = {"山田\"太郎\"", "back\\slash", "tab\there", "cr\rlf\n",
                           "\x01\x1f control", "😀 outside the BMP", "", "<&>'"};
    // Chosen for how numbers are written: whole values that must stay real, a zero, a very small
    // value and one with many digits.
    const double scores[] = {0.99, 1.0, 0.5, 0.0, 0.85, 1e-7, 123456.789, 0.1};
    // The steps are chosen so that the optional fields turn up in changing combinations. 48 hits
    // over 8 types give 6 of each, and half of them have each reason, which are the counts put
    // into the summaries below. Offsets and type repeat after 40 hits, so hits 40 to 47 fall on
    // the same spans as hits 0 to 7.
    for (int i = 0; i < 48; ++i) {
        json h = hit(i % 20, i % 20 + 3, types[i % 8], scores[i % 8]);
        h["original"] = texts[i % 8];
        h["replacement"] = texts[(i + 3) % 8];
        h["reason"] = i % 2 ? "keep:unchanged" : "forced:ui_override";
        if (i % 3 == 0) h["rule_id"] = "rule_" + std::to_string(i);
        if (i % 4 == 0) h["description"] = "説明\n" + std::string(texts[i % 8]);
        if (i % 5 == 0) h["page_idx"] = i / 5;
        if (i % 7 == 0) h["ocr_confidence"] = 61.25 + i;
        hits.push_back(h);
        if (i % 3 == 1) review.push_back(h);
    }
    // Matches no hit, so the streamed review list has to skip an entry at its very end, where a
    // stray separator would show.
    review.push_back(hit(90, 95, "PHONE"));
    DocumentReport report = report_of({{"hits", hits}, {"review", review}});
    report.mask.party_auto.self_names = {"株式会社\"甲\""};
    report.mask.summary.total_hits = 48;
    report.mask.summary.by_entity = {{"PERSON", 6}, {"", 6}};
    report.add(Key::docx_warnings);
    report.docx_warnings = {"warning:segment_not_found \"x\""};
    report.add(Key::pdf_warnings);
    report.pdf_warnings = {"warning:pdf_page_without_text (page 2)", "info:\t"};
    report.add(Key::post_check);
    report.post_check.passed = false;
    report.post_check.severity_level = "fail";
    report.post_check.residuals = {{"metadata", "/Title \"山田\"", "warning"}};
    report.add(Key::pdf_engine);
    report.pdf_engine = "raster";
    report.add(Key::pdf_stats);
    report.pdf_stats.pages = 3;
    report.add(Key::ocr_pages);
    report.ocr_pages = {1, 3};
    report.add(Key::input_file);
    report.summaries.input_file.input_filename = "契約書.pdf";
    report.add(Key::output_file);
    report.summaries.output_file.image_only_passed = true;
    report.add(Key::entity_stats);
    report.summaries.entity_stats = {{"PERSON", {3, 2, 1, 0, 0, 0}}, {"UNKNOWN", {1, 0, 1, 1, 0, 0}}};
    report.add(Key::user_actions_summary);
    report.summaries.user_actions_summary = {{"forced:ui_override", 24}, {"keep:unchanged", 24}};
    report.add(Key::post_check_summary);
    // This summary is held as an optional, so emplace() gives it a default value. The add() alone
    // would leave it without one.
    report.summaries.post_check_summary.emplace();
    report.add(Key::audit_chain_summary);
    report.summaries.audit_chain_summary.audit_log_path = "/tmp/\"log\".jsonl";
    return report;
}

// The payload as it streams to its file is, byte for byte, the payload built
// whole as a tree and dumped (as the payload was written before it
// streamed), on reports with many findings of every type and every key.
TEST(ReviewPayload, StreamedFileIsTheWholeDocumentDump) {
    TempDir dir;
    const struct {
        const char* name;
        // Fills the text and returns the report whose offsets belong to it. Both are needed to
        // build the payload, so a row cannot supply one without the other.
        std::function<DocumentReport(std::u32string&)> make;
    } cases[] = {
        {"the engine's report of a long contract",
         [&](std::u32string& text) { return engine_report_of_contract(dir.path() / "base", text); }},
        {"every key, every escape", report_with_every_key},
        {"no findings",
         [](std::u32string& text) {
             text = U"何もない";
             return DocumentReport();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u32string text;
        const DocumentReport report = c.make(text);
        const fs::path streamed = dir.path() / "streamed.json";
        save_review_payload(streamed.string(), "契約書.txt", text, report);
        const json whole = build_review_payload("契約書.txt", text, report);
        // The expected bytes come straight from the dump, without save_json, so a mistake shared
        // by the two file writers would still show. Line ends are converted as the platform's
        // files have them.
        EXPECT_EQ(read_bytes(streamed),
                  report_detail::to_platform_newlines(whole.dump(2, ' ', false)));
        // Of the three rows only the contract has this many hits; the others have 48 and none.
        if (report.mask.hits.size() > 1000) {
            // What makes the fixture worth its time: findings of every kind.
            std::set<std::string> types, reasons;
            for (const Hit& h : report.mask.hits) {
                types.insert(h.entity_type.str());
                reasons.insert(h.reason);
            }
            // A floor on size and variety, so that a change to the sample or the policy cannot
            // quietly turn this into a small, uniform case that no longer exercises the block-wise
            // writing.
            EXPECT_GE(report.mask.hits.size(), 4096u);
            EXPECT_GE(types.size(), 12u);
            for (const char* reason : {"mask:stable_id", "mask:address_granular", "mask:propagated",
                                       "keep:unchanged"})
                EXPECT_TRUE(reasons.count(reason)) << reason << " in " << ::testing::PrintToString(reasons);
            EXPECT_FALSE(whole["review_items"].empty());
        }
    }
}

// Failures of the file system and of the JSON parser must both arrive as Error. An exception of an
// unrelated type fails the test just as a silent return does.
TEST(ReviewPayload, SaveAndLoadPropagateFailures) {
    TempDir dir;
    // A regular file standing where a folder is needed makes both saves fail without depending on
    // permissions, which would not stop a privileged user.
    const fs::path blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    const fs::path bad = dir.path() / "bad.json";
    // Cut off after the colon, so the file opens and reads normally and only the parsing fails.
    std::ofstream(bad) << "{\"a\": ";
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"save under a file", [&] { save_json((blocker / "p.json").string(), json::object()); }},
        {"stream under a file",
         [&] { save_review_payload((blocker / "p.json").string(), "d", U"", DocumentReport()); }},
        {"load a missing file", [&] { load_json((dir.path() / "missing.json").string()); }},
        {"load broken JSON", [&] { load_json(bad.string()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.call(), Error);
    }
}

}  // namespace
}  // namespace mireval
