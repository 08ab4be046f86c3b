/*
 * Holds streamed JSON against the dump of an equivalent nlohmann tree, byte for byte. For the
 * writer alone, walk replays a tree as single calls; for reports, sample_report supplies the
 * records, and the expected tree is built beside them. The route cases make one change twice, on
 * records and on a tree, and the last test compares the two and reads the tree back into records.
 * Key order is part of the result, which is why the trees are ordered_json and additions on both
 * sides run in the same order.
 */
#include "mask_report_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "errors.h"
#include "json_writer.h"
#include "text/utf.h"

namespace mireval {
namespace {

using ojson = nlohmann::ordered_json;

// Writes `v` through the streaming writer, call by call, the way a serializer
// walks its records.
void walk(JsonWriter& w, const ojson& v) {
    if (v.is_object()) {
        w.begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            w.key(it.key());
            walk(w, it.value());
        }
        w.end_object();
    } else if (v.is_array()) {
        w.begin_array();
        for (const auto& item : v) walk(w, item);
        w.end_array();
    } else if (v.is_string()) {
        w.value(v.get_ref<const std::string&>());
    } else if (v.is_number_float()) {
        w.value(v.get<double>());
    } else if (v.is_number_unsigned()) {
        // Has to come before the is_number_integer branch, which is true for unsigned values as
        // well: there 18446744073709551615 would be read as int64_t and come out as -1.
        w.value(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        w.value(v.get<int64_t>());
    } else if (v.is_boolean()) {
        w.value(v.get<bool>());
    } else {
        w.null();
    }
}

// Returns what the writer produces for v; a negative indent means compact output, as it does for
// dump. The inner block ends the writer's life before the stream is read, so nothing can still be
// held back in it.
std::string streamed(const ojson& v, int indent) {
    std::ostringstream out;
    {
        JsonWriter w(out, indent);
        walk(w, v);
        EXPECT_TRUE(w.flush());
    }
    return out.str();
}

TEST(JsonWriter, WritesTheBytesOfDump) {
    const ojson cases[] = {
        ojson::object(),
        ojson::array(),
        ojson("plain"),
        ojson(std::string("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f bell \x07 us \x1f del \x7f")),
        ojson("日本語の契約書 😀 and U+3000:\u3000"),
        ojson(std::string("nul \0 inside", 13)),
        ojson::parse(R"({"a": [], "b": {}, "c": [1, [2, []], {"d": {}}], "e": "x"})"),
        ojson::parse(R"([{"k": null, "t": true, "f": false}, [], {}])"),
        ojson::array({0.1, 1.0, -0.0, 0.0, 1e300, 2.5e-300, 123456789.125, 0.85, 1.0 / 3.0}),
        ojson::array({std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                      std::numeric_limits<uint64_t>::max(), uint64_t{42}}),
        ojson::parse(R"({"hits": [{"doc_id": "契約.docx", "start": 0, "end": 4, "score": 0.9,
                          "original": "山田太郎", "review_flag": true}], "deep": {"a": {"b": {"c": [[[]]]}}}})"),
    };
    // Nested deeper than one block of indentation blanks.
    ojson nested = ojson::array({"bottom"});
    // Each round wraps the tree in one more object. With the innermost array that makes 91 levels,
    // so "bottom" stands behind 182 blanks at indent 2 and 273 at indent 3.
    for (int i = 0; i < 90; ++i) nested = ojson::object({{"level", nested}});
    EXPECT_EQ(streamed(nested, 2), nested.dump(2, ' ', false));
    EXPECT_EQ(streamed(nested, 3), nested.dump(3, ' ', false));
    for (const ojson& v : cases) {
        EXPECT_EQ(streamed(v, 2), v.dump(2, ' ', false)) << v.dump();
        EXPECT_EQ(streamed(v, 4), v.dump(4, ' ', false)) << v.dump();
        EXPECT_EQ(streamed(v, -1), v.dump()) << v.dump();
    }
}

// A long array written in blocks on two threads is the array written in turn,
// inside an object and at the top; a value the second thread cannot write
// fails the whole write.
TEST(JsonWriter, ArrayValuesOnTwoThreadsAreTheBytesOfDump) {
    // The index stored in each entry makes a block that is swapped, lost or written twice show up
    // in the comparison.
    ojson items = ojson::array();
    for (int i = 0; i < 9000; ++i)
        items.push_back(ojson{{"i", i}, {"text", "値" + std::to_string(i)}, {"nested", ojson::array({i, ojson::object()})}});
    const ojson doc{{"head", "x"}, {"items", items}, {"tail", true}};
    for (int indent : {2, -1}) {
        std::ostringstream out;
        {
            JsonWriter w(out, indent);
            w.begin_object();
            w.key("head");
            w.value("x");
            w.key("items");
            w.begin_array();
            // The callback writes to the writer it is handed, x, and not to w, because blocks are
            // produced apart from each other. It runs on two threads, so it may read items but
            // must not change shared state. The caller opens and closes the array itself; the key
            // that follows shows that w carries on with the right comma and depth.
            write_array_values(w, items.size(), [&](JsonWriter& x, size_t i) { walk(x, items[i]); });
            w.end_array();
            w.key("tail");
            w.value(true);
            w.end_object();
            ASSERT_TRUE(w.flush());
        }
        EXPECT_EQ(out.str(), indent < 0 ? doc.dump() : doc.dump(indent, ' ', false)) << indent;

        std::ostringstream top;
        {
            // The same values one level higher: their indentation must follow the depth of the
            // writer they go into, so at indent 2 each entry starts after two blanks here and
            // after four inside the object.
            JsonWriter w(top, indent);
            w.begin_array();
            write_array_values(w, items.size(), [&](JsonWriter& x, size_t i) { walk(x, items[i]); });
            w.end_array();
            ASSERT_TRUE(w.flush());
        }
        EXPECT_EQ(top.str(), indent < 0 ? items.dump() : items.dump(indent, ' ', false)) << indent;
    }
    std::ostringstream sink;
    JsonWriter w(sink, 2);
    w.begin_array();
    // The byte 0xff cannot occur in UTF-8, so the writer refuses that value. The error arises on
    // the other thread and has to be carried over to the calling one, or EXPECT_THROW would not
    // see it.
    EXPECT_THROW(write_array_values(w, 9000,
                                    [](JsonWriter& x, size_t i) {
                                        // Value 1500 falls in the second thread's first block.
                                        x.value(i == 1500 ? std::string_view("\xff") : std::string_view("ok"));
                                    }),
                 Error);
}

TEST(JsonWriter, NonFiniteNumbersAreNullAndWholeValuesSitAtTheirDepth) {
    std::ostringstream out;
    {
        JsonWriter w(out, 2);
        w.begin_object();
        w.key("nan");
        // JSON has no notation for NaN or infinity, and dump writes null for both.
        w.value(std::nan(""));
        w.key("inf");
        w.value(std::numeric_limits<double>::infinity());
        w.key("nested");
        // A complete tree given as one value: its inner lines have to be indented from the depth
        // of the key, not from the margin.
        w.value(ojson::parse(R"({"spans": [{"start": 1, "end": 2}], "empty": []})"));
        w.end_object();
    }
    const ojson expected = ojson::parse(R"({"nan": null, "inf": null,
                                            "nested": {"spans": [{"start": 1, "end": 2}], "empty": []}})");
    // No flush was called above, so this also needs the output to be complete once the writer is
    // destroyed.
    EXPECT_EQ(out.str(), expected.dump(2, ' ', false));
}

TEST(JsonWriter, RefusesWhatDumpRefusesAndMisplacedCalls) {
    // In turn: a byte that is never valid, a two-byte sequence cut short, an encoded surrogate
    // (U+D800), an overlong form of the slash, and U+110000, one past the last code point. Each
    // gets a fresh writer, so one refusal cannot influence the next.
    for (const char* bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        std::ostringstream out;
        JsonWriter w(out, 2);
        EXPECT_THROW(w.value(std::string_view(bad)), Error) << bad;
        EXPECT_THROW((void)ojson(std::string(bad)).dump(), ojson::type_error) << bad;
    }
    std::ostringstream out;
    JsonWriter w(out, 2);
    // From here on one writer takes all the misplaced calls. A refused call must leave its state
    // as it was: after the two refusals inside the object, key("k") still has to be accepted.
    EXPECT_THROW(w.key("outside"), Error);
    w.begin_object();
    EXPECT_THROW(w.value("no key"), Error);
    EXPECT_THROW(w.end_array(), Error);
    w.key("k");
    // The key still waits for its value, so the object cannot be closed yet.
    EXPECT_THROW(w.end_object(), Error);
}

// Three hits that differ in what gets written: a is plain, b is forced and up for review without a
// rule or description, and c is a copy of a, moved to 20-24, up for review and with its
// description emptied. The tests address them by index 0, 1 and 2.
MaskReport sample_report() {
    MaskReport r;
    r.doc_id = "業務委託契約書.docx";
    r.party_auto.self_names = {"株式会社みらい"};
    Hit a;
    a.entity_type = "PERSON";
    a.start = 3;
    a.end = 7;
    a.score = 0.85;
    a.original = "山田太郎";
    a.replacement = "[PERSON_01]";
    a.reason = "mask:stable_id";
    a.rule_id = "person_label";
    a.description = "担当者名 \"quoted\"";
    Hit b;
    b.entity_type = "CUSTOM";
    b.start = 10;
    b.end = 12;
    b.score = 1.0;
    b.original = "ab\nc";
    b.replacement = "■■■";
    b.reason = "forced:mask_once";
    b.forced = true;
    b.review = true;
    Hit c = a;
    c.start = 20;
    c.end = 24;
    c.review = true;
    c.description = "";
    r.hits = {a, b, c};
    // Set by hand, so these counts must change along with the hits: three in all, b and c for
    // review, a and c as PERSON.
    r.summary.total_hits = 3;
    r.summary.review_hits = 2;
    r.summary.by_entity = {{"PERSON", 2}, {"CUSTOM", 1}};
    r.review_threshold = 0.8;
    r.runtime_overrides.once_allowlist = {"甲"};
    // One mask without a label, expected as null, and one with a label. The reasons are expected
    // back unchanged, with or without the "forced:" prefix.
    r.runtime_overrides.forced_masks = {{10, 12, "CUSTOM", std::nullopt, "forced:mask_once"},
                                        {30, 31, "PERSON", std::string("X"), "manual_add"}};
    r.runtime_overrides.keep_spans = ojson::parse(R"([{"start": 40, "end": 44}])");
    r.ocr_normalize.enabled = true;
    r.ocr_normalize.applied = true;
    r.ocr_normalize.delta_chars = -2;
    return r;
}

TEST(MaskReportJson, KeysInTheirOrderAndTheReviewListFlagged) {
    const ojson j = mask_report_to_json(sample_report());
    std::vector<std::string> keys;
    // Iteration follows insertion order in ordered_json; the default json type would sort the keys
    // and hide a wrong order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"doc_id", "party_auto", "summary", "hits", "review", "review_threshold",
                                              "runtime_overrides", "ocr_normalize"}));
    EXPECT_EQ(j["hits"][0].dump(),
              R"({"doc_id":"業務委託契約書.docx","entity_type":"PERSON","start":3,"end":7,"score":0.85,)"
              R"("original":"山田太郎","replacement":"[PERSON_01]","reason":"mask:stable_id","source":"analyzer",)"
              R"("rule_id":"person_label","description":"担当者名 \"quoted\""})");
    // A forced mask has no rule; a hit without description has no such key.
    EXPECT_FALSE(j["hits"][1].contains("rule_id"));
    // The sample sets no source anywhere: b, with forced set, is expected as "forced", while a
    // came out as "analyzer" above.
    EXPECT_EQ(j["hits"][1]["source"], "forced");
    EXPECT_FALSE(j["hits"][2].contains("description"));
    // Asserted, because the entries are indexed next. They are b and c in hit order, hence the
    // starts 10 and 20.
    ASSERT_EQ(j["review"].size(), 2u);
    EXPECT_EQ(j["review"][0]["start"], 10);
    EXPECT_EQ(j["review"][1]["start"], 20);
    EXPECT_EQ(j["review"][1]["review_flag"], true);
    // The flag stands on the review entry of c, not on the same hit in the main list.
    EXPECT_FALSE(j["hits"][2].contains("review_flag"));
    EXPECT_EQ(j["summary"].dump(), R"({"total_hits":3,"review_hits":2,"by_entity":{"PERSON":2,"CUSTOM":1}})");
    EXPECT_EQ(j["runtime_overrides"].dump(),
              R"({"once_allowlist":["甲"],"forced_masks":[{"start":10,"end":12,"entity_type":"CUSTOM","label":null,)"
              R"("reason":"forced:mask_once"},{"start":30,"end":31,"entity_type":"PERSON","label":"X",)"
              R"("reason":"manual_add"}],"keep_spans":[{"start":40,"end":44}]})");
    EXPECT_EQ(j["ocr_normalize"]["ocr_normalize_delta_chars"], -2);
    // Comparing the text shows the digits: a threshold that had passed through a float would print
    // as 0.800000011920929.
    EXPECT_EQ(j["review_threshold"].dump(), "0.8");
}

TEST(MaskReportJson, StreamedOutputIsTheTreeDumped) {
    const MaskReport report = sample_report();
    // Longer than the pieces a UTF-32 text is converted in, with escapes and
    // characters outside the BMP across the piece boundaries.
    std::u32string masked;
    while (masked.size() < 50000) masked += U"甲の担当\t[PERSON_01]は\"■■■\"😀\n";
    // A control character, and code points that are no characters (written
    // as U+FFFD, as to_utf8 writes them).
    masked += U"\x01\\";
    // Appended as numbers, since a string literal cannot name a surrogate or a value above
    // U+10FFFF.
    masked.push_back(0xD800);
    masked.push_back(0x110000);
    for (int indent : {2, -1}) {
        std::ostringstream out;
        write_mask_text_output(out, masked, report, indent);
        ojson whole = ojson::object();
        // The expected text is converted in one go, so a character lost or broken where two pieces
        // meet shows up as a difference.
        whole["masked_text"] = to_utf8(masked);
        whole["report"] = mask_report_to_json(report);
        EXPECT_EQ(out.str(), indent < 0 ? whole.dump() : whole.dump(indent, ' ', false));
    }
    std::vector<Finding> findings(2);
    findings[0] = {1, 5, "PHONE", 0.9, "phone_jp", "phone_jp", "電話番号", "fast_regex"};
    findings[1] = {7, 9, "MONEY", 1.0, "money", "money", "", "fast_regex"};
    std::ostringstream out;
    write_findings_json(out, findings);
    // Each finding carries all eight keys. The second one has an empty description and still gets
    // the key, unlike a hit, where an empty description leaves it out.
    ojson list = ojson::array();
    for (const Finding& f : findings)
        list.push_back({{"start", f.start}, {"end", f.end}, {"entity_type", f.entity_type}, {"score", f.score},
                        {"pattern", f.pattern}, {"rule_id", f.rule_id}, {"description", f.description},
                        {"source", f.source}});
    EXPECT_EQ(out.str(), list.dump(2, ' ', false));
    std::ostringstream none;
    write_findings_json(none, {});
    // An empty list stays on one line although findings are otherwise indented by two.
    EXPECT_EQ(none.str(), "[]");
}

// A route's additions, made on the records and, for comparison, on the
// engine's report tree the way the routes once added them.
struct RouteCase {
    const char* name;
    // Both functions must make the same additions in the same order, since the results are
    // compared as text. They are plain function pointers, so the lambdas below cannot capture
    // anything.
    void (*on_records)(DocumentReport&);
    void (*on_tree)(ojson&);
};

const RouteCase ROUTE_CASES[] = {
    {"docx: warnings first, a hit across segments",
     [](DocumentReport& d) {
         using Key = DocumentReport::Key;
         // add records that a key is present and where it stands; its value may be filled in
         // later, as the second warning is here. For the two text keys that is all the record side
         // does, because the texts are passed in when the report is written.
         d.add(Key::docx_warnings);
         d.docx_warnings = {"info:docx_comments_removed"};
         d.add(Key::original_text_used);
         d.add(Key::masked_text_generated);
         d.extras(2).set_review_flag();
         // Changes the reason of hit 2 in the main list. Its entry in the review list is a
         // separate one and keeps "mask:stable_id", so the tree side leaves t["review"] alone.
         d.set_reason(2, "warning:segment_overlap_applied");
         d.docx_warnings.push_back("warning:docx_residual_term (word/document.xml)");
     },
     [](ojson& t) {
         t["docx_warnings"] = ojson::array({"info:docx_comments_removed"});
         // Has to equal the UTF-32 text that the test hands to document_report_to_json, here as
         // UTF-8.
         t["original_text_used"] = "原文😀";
         t["masked_text_generated"] = "■■";
         t["hits"][2]["review_flag"] = true;
         // Assigning to an existing key keeps its place, so reason stays in the middle of the hit
         // while the new review_flag goes to its end.
         t["hits"][2]["reason"] = "warning:segment_overlap_applied";
         t["docx_warnings"].push_back("warning:docx_residual_term (word/document.xml)");
     }},
    {"pdf: pages, OCR confidences, a new review entry, post-check and stats",
     [](DocumentReport& d) {
         using Key = DocumentReport::Key;
         d.add(Key::original_text_used);
         d.add(Key::masked_text_generated);
         d.add(Key::pdf_warnings);
         d.add(Key::pdf_engine);
         d.pdf_engine = "raster";
         // The order of the setters on one hit decides the order of its keys: hit 0 gets page_idx,
         // then ocr_confidence, then review_flag.
         d.extras(0).set_page_idx(2);
         d.extras(1).set_review_flag();
         d.set_reason(1, "warning:pdf_no_coord_for_hit");
         d.extras(2).set_page_idx(0);
         d.extras(0).set_ocr_confidence(61.3);
         d.extras(0).set_review_flag();
         auto& review = d.review_items();
         // Copies hit 0 together with the extras set so far, so it has to follow them; otherwise
         // the new entry would lack page, confidence and flag.
         review.insert(review.begin(), ReviewItem{d.mask.hits[0], d.hit_extras[0]});
         // The summary is not assumed to follow the list: with the inserted entry the count goes
         // from 2 to 3.
         d.mask.summary.review_hits = review.size();
         d.extras(2).set_ocr_confidence(40.0);
         // The last entry belongs to hit 2 but is a copy, so the confidence is set on both. The
         // page set on the hit is not repeated here, and the expected entry has no page_idx
         // either.
         review.back().extras.set_ocr_confidence(40.0);
         d.add(Key::ocr_pages);
         d.ocr_pages = {1, 3};
         d.pdf_warnings.push_back("warning:pdf_page_without_text (p.2)");
         d.add(Key::post_check);
         d.post_check.passed = true;
         d.post_check.residuals = {{"metadata", "/Title", "warning"}};
         d.post_check.sha256 = "ab";
         d.post_check.file_size = 1234;
         d.post_check.page_count = 3;
         d.post_check.inspection_ts = "2026-12-15T10:00:00+00:00";
         d.post_check.severity_level = "warn";
         d.post_check.warnings_count = 1;
         d.post_check.image_only_check = {{"pages", 3}};
         d.post_check.image_only_passed = true;
         d.add(Key::pdf_stats);
         // Filled by position, in the order of the keys the tree side lists: pages, rects_drawn,
         // dpi, image_format, engine, post_check_severity, image_only_passed.
         d.pdf_stats = {3, 7, 200, "JPEG", "raster", "pass", true};
     },
     [](ojson& t) {
         t["original_text_used"] = "原文😀";
         t["masked_text_generated"] = "■■";
         // Created empty to fix its place ahead of pdf_engine; the warning is pushed later.
         t["pdf_warnings"] = ojson::array();
         t["pdf_engine"] = "raster";
         t["hits"][0]["page_idx"] = 2;
         t["hits"][1]["review_flag"] = true;
         t["hits"][1]["reason"] = "warning:pdf_no_coord_for_hit";
         t["hits"][2]["page_idx"] = 0;
         t["hits"][0]["ocr_confidence"] = 61.3;
         t["hits"][0]["review_flag"] = true;
         t["review"].insert(t["review"].begin(), t["hits"][0]);
         t["summary"]["review_hits"] = t["review"].size();
         t["hits"][2]["ocr_confidence"] = 40.0;
         t["review"].back()["ocr_confidence"] = 40.0;
         t["ocr_pages"] = ojson::array({1, 3});
         t["pdf_warnings"].push_back("warning:pdf_page_without_text (p.2)");
         // inspector_version and errors_count are not set on the record side, so "1.1" and 0 have
         // to be the defaults of the record. A change of either default must be repeated here.
         t["post_check"] = ojson::parse(
             R"({"passed": true, "residuals": [{"category": "metadata", "detail": "/Title", )"
             R"("severity": "warning"}], "sha256": "ab", "file_size": 1234, "page_count": 3, )"
             R"("inspection_ts": "2026-12-15T10:00:00+00:00", "inspector_version": "1.1", )"
             R"("severity_level": "warn", "warnings_count": 1, "errors_count": 0, )"
             R"("image_only_check": {"pages": 3}, "image_only_passed": true})");
         ojson stats = ojson::object();
         stats["pages"] = 3;
         stats["rects_drawn"] = 7;
         stats["dpi"] = 200;
         stats["image_format"] = "JPEG";
         stats["engine"] = "raster";
         stats["post_check_severity"] = "pass";
         stats["image_only_passed"] = true;
         t["pdf_stats"] = stats;
     }},
    {"controller: the run's summaries",
     [](DocumentReport& d) {
         using Key = DocumentReport::Key;
         RunSummaries& s = d.summaries;
         d.add(Key::input_file);
         s.input_file = {"a.pdf", ".pdf", 2048, "cd", "2026-12-01T00:00:00+00:00", 3,
                         "2026-12-15T10:00:00.5+00:00", "1.0"};
         d.add(Key::output_file);
         s.output_file = {"masked_a.pdf", 4096, "ef", "raster", "pass", true};
         d.add(Key::entity_stats);
         // The six numbers are total, masked, kept, review, forced and manual. PERSON reads as two
         // hits, one masked and one kept, with one of them up for review.
         s.entity_stats = {{"PERSON", {2, 1, 1, 1, 0, 0}}, {"CUSTOM", {1, 1, 0, 0, 1, 1}}};
         d.add(Key::user_actions_summary);
         s.user_actions_summary = {{"mask:stable_id", 2}, {"forced:manual_add", 1}};
         d.add(Key::post_check_summary);
         s.post_check_summary = PostCheckSummary{"warn", true, 1, 0, true, 1, {{"metadata", 1}}, "ef"};
         d.add(Key::audit_chain_summary);
         s.audit_chain_summary = {"/x/audit.jsonl", true, "GENESIS", 1, 0};
     },
     [](ojson& t) {
         t["input_file"] = ojson::parse(
             R"({"input_filename": "a.pdf", "input_ext": ".pdf", "input_size": 2048, )"
             R"("input_sha256": "cd", "input_mtime": "2026-12-01T00:00:00+00:00", )"
             R"("input_page_count": 3, "processed_at": "2026-12-15T10:00:00.5+00:00", )"
             R"("app_version": "1.0"})");
         t["output_file"] = ojson::parse(
             R"({"output_filename": "masked_a.pdf", "output_size": 4096, "output_sha256": "ef", )"
             R"("pdf_engine": "raster", "post_check_severity": "pass", "image_only_passed": true})");
         t["entity_stats"] = ojson::parse(
             R"({"PERSON": {"total": 2, "masked": 1, "kept": 1, "review": 1, "forced": 0, )"
             R"("manual": 0}, "CUSTOM": {"total": 1, "masked": 1, "kept": 0, "review": 0, )"
             R"("forced": 1, "manual": 1}})");
         t["user_actions_summary"] =
             ojson::parse(R"({"mask:stable_id": 2, "forced:manual_add": 1})");
         t["post_check_summary"] = ojson::parse(
             R"({"severity_level": "warn", "passed": true, "warnings_count": 1, )"
             R"("errors_count": 0, "image_only_passed": true, "residuals_count": 1, )"
             R"("residuals_by_category": {"metadata": 1}, "output_sha256": "ef"})");
         t["audit_chain_summary"] = ojson::parse(
             R"({"audit_log_path": "/x/audit.jsonl", "audit_log_exists": true, )"
             R"("latest_entry_hash": "GENESIS", "chained_segments": 1, "unhashed_after_chain": 0})");
     }},
    {"controller: summaries of a text run",
     [](DocumentReport& d) {
         using Key = DocumentReport::Key;
         d.add(Key::output_file);
         // The empty optional for image_only_passed is written as null, and empty strings are
         // written as they are.
         d.summaries.output_file = {"masked_a.txt", 3, "ab", "", "", std::nullopt};
         d.add(Key::entity_stats);
         // Added but left unset, like entity_stats above: both are expected as empty objects, not
         // as null or a missing key.
         d.add(Key::post_check_summary);
         d.add(Key::audit_chain_summary);
         // Here an empty optional means no key at all: chained_segments and unhashed_after_chain
         // are absent from the expected object, unlike image_only_passed in output_file.
         d.summaries.audit_chain_summary = {"", false, "", std::nullopt, std::nullopt};
     },
     [](ojson& t) {
         t["output_file"] = ojson::parse(
             R"({"output_filename": "masked_a.txt", "output_size": 3, "output_sha256": "ab", )"
             R"("pdf_engine": "", "post_check_severity": "", "image_only_passed": null})");
         t["entity_stats"] = ojson::object();
         t["post_check_summary"] = ojson::object();
         t["audit_chain_summary"] = ojson::parse(
             R"({"audit_log_path": "", "audit_log_exists": false, "latest_entry_hash": ""})");
     }},
};

TEST(DocumentReportJson, RouteAdditionsAreWrittenAsTheRoutesAddedThemAndReadBack) {
    const std::u32string original = U"原文😀";
    const std::u32string masked = U"■■";
    for (const RouteCase& c : ROUTE_CASES) {
        SCOPED_TRACE(c.name);
        // Records and tree both start from a new sample report, so no case sees the additions of
        // another.
        DocumentReport records(sample_report());
        c.on_records(records);
        ojson tree = mask_report_to_json(sample_report());
        c.on_tree(tree);

        const ojson written = document_report_to_json(records, {original, masked});
        // Compared as text because tree equality would accept 40 for 40.0.
        EXPECT_EQ(written.dump(2, ' ', false), tree.dump(2, ' ', false));
        // The engine's review entry of a re-reasoned hit keeps its reason.
        EXPECT_EQ(written["review"].size(), tree["review"].size());

        // Reads the hand-built tree, not the output just checked. Writing it again must give the
        // same bytes, so the reader has to keep the order of added keys and the difference between
        // absent, null and empty. The two texts are supplied anew for the second write.
        const DocumentReport back = document_report_from_json(tree);
        EXPECT_EQ(document_report_to_json(back, {original, masked}).dump(), tree.dump());
        EXPECT_EQ(back.review_count(), tree["review"].size());
    }
    // A key it does not know is refused rather than dropped.
    ojson odd = mask_report_to_json(sample_report());
    // The name is close to page_idx but unknown, and it sits inside a hit, so the refusal has to
    // reach nested objects and not just the top level.
    odd["hits"][0]["page"] = 1;
    EXPECT_THROW(document_report_from_json(odd), Error);
}

}  // namespace
}  // namespace mireval
