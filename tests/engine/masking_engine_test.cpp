/*
 * Runs the masking engine end to end on short Japanese texts and compares the masked text and the
 * JSON report with expected values. The fixture lays out a temporary installation folder with a
 * policy and two small dictionaries; a test edits those files first, builds an engine from them,
 * and may then change the engine through apply_policy, set_output or set_runtime_overrides. Such
 * settings stay on the engine between runs, while label numbers start anew with each run. Offsets
 * in the overrides count characters of the UTF-32 text from zero, with the end excluded. Plain
 * tests beside the fixture cover label formatting and the lookup of line starts.
 */
#include "masking_engine.h"
#include "engine_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalogue_policy.h"
#include "errors.h"
#include "mask_report_json.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

// A throw-away installation folder with the policy template and the given
// policy edits.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name is part of the folder name, so two tests of this fixture that run at
        // the same time in separate processes do not write into one folder.
        base_ = fs::temp_directory_path() /
                ("mireval_engine_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, so a folder of the same name may still
        // hold its files.
        fs::remove_all(base_);
        fs::create_directories(base_ / "resources" / "dict");
        write("resources/masking_policy.yaml", catalogue_only_policy());
        write("resources/dict/prefectures.txt", "東京都\n大阪府\n");
        write("resources/dict/municipalities.txt", "東京都千代田区\n大阪府大阪市\n");
    }
    void TearDown() override { fs::remove_all(base_); }

    // Replaces the whole file, and the temporary stream is closed at the end of the statement, so
    // an engine made next reads the full text. The parent folder must exist already. Binary mode
    // keeps "\n" as one byte on each platform.
    void write(const std::string& rel, const std::string& text) {
        std::ofstream(base_ / rel, std::ios::binary) << text;
    }
    std::string policy_path() const { return (base_ / "resources" / "masking_policy.yaml").string(); }
    // Reads the policy path anew on each call, so a test that needs another policy or dictionary
    // writes it first. Passing true or false for ocr forces the repair on or off; without it no
    // choice is handed to the loader.
    MaskingEngine make(std::optional<bool> ocr = std::nullopt) {
        return load_masking_engine(policy_path(), base_.string(), {}, ocr);
    }
    // Masks the text once under the engine's present settings. A report passed in is overwritten
    // as a whole, so one json variable can serve several runs.
    static std::string run(MaskingEngine& e, const std::u32string& text, json* report = nullptr) {
        auto r = e.mask_text_with_report(text);
        if (report) *report = mask_report_to_json(r.report);
        return to_utf8(r.masked_text);
    }

    // Set in SetUp before anything is written; the fixture's files lie below it, so removing this
    // one folder clears them.
    fs::path base_;
};

TEST_F(EngineTest, StableLabelsPerNameAndRunAndBlackBoxes) {
    auto e = make();
    EXPECT_EQ(run(e, U"担当：山田太郎\n担当：山田太郎\n担当：鈴木一郎"),
              "担当：[PERSON_01]\n担当：[PERSON_01]\n担当：[PERSON_02]");
    // Numbering restarts with every run; blanks of any width share one label.
    EXPECT_EQ(run(e, U"担当：鈴木一郎"), "担当：[PERSON_01]");
    EXPECT_EQ(run(e, U"山田　太郎\n山田 太郎\n"), "[PERSON_01]\n[PERSON_01]\n");
    // The labels for mail addresses and phone numbers carry no number, so two different addresses
    // end up with the same text.
    EXPECT_EQ(run(e, U"メール a@example.com と b@example.com\nFAX：03-1234-5678"),
              "メール [EMAIL] と [EMAIL]\nFAX：[PHONE]");

    // The second argument is the mode, the third the propagation switch; nullopt leaves that
    // setting as it stands. The propagation test relies on this when it goes to BLACK with
    // propagation still on.
    set_output(e, "BLACK", std::nullopt);
    json report;
    // Counts characters, not bytes: one box takes three bytes in UTF-8, so the string is built box
    // by box.
    auto boxes = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "■";
        return s;
    };
    // The number of boxes is not simply the length: 山田 has two characters and gets three boxes,
    // while the company's 16 characters (4 + 4 + 8) get 16.
    EXPECT_EQ(run(e, U"担当：山田\n甲：株式会社架空商事ホールディングス", &report),
              "担当：" + boxes(3) + "\n甲：" + boxes(16));
    // The 甲 before the company may itself be reported as a PARTIES hit, which stays in clear; a
    // hit of another type must have been boxed.
    for (const auto& h : report["hits"]) {
        if (h["entity_type"] == "PARTIES") EXPECT_EQ(h["reason"], "keep:parties");
        else EXPECT_EQ(h["reason"], "mask:black");
    }
}

TEST_F(EngineTest, ReportKeysAndOrder) {
    auto e = make();
    json report;
    run(e, U"", &report);
    std::vector<std::string> keys;
    // Iteration follows the order in which the keys were put in. The expected list is not
    // alphabetical (summary comes before hits), so this check holds only with a json type that
    // keeps insertion order.
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"doc_id", "party_auto", "summary", "hits", "review",
                                              "review_threshold", "runtime_overrides", "ocr_normalize"}));
    // Empty input is no special case for a reader of the report: each key is present, with a count
    // of zero and empty lists.
    EXPECT_EQ(report["summary"]["total_hits"], 0);
    EXPECT_TRUE(report["summary"]["by_entity"].empty());
    EXPECT_TRUE(report["hits"].empty());

    run(e, U"担当者 佐藤", &report);
    // ASSERT rather than EXPECT, because the lines below index the first hit and must not run
    // without one.
    ASSERT_EQ(report["hits"].size(), 1u);
    std::vector<std::string> hit_keys;
    for (auto it = report["hits"][0].begin(); it != report["hits"][0].end(); ++it) hit_keys.push_back(it.key());
    EXPECT_EQ(hit_keys, (std::vector<std::string>{"doc_id", "entity_type", "start", "end", "score", "original",
                                                  "replacement", "reason", "source", "rule_id", "description"}));
}

TEST_F(EngineTest, ContractPartiesStayUnmasked) {
    auto e = make();
    json report;
    const std::string masked = run(
        e, U"株式会社架空商事（以下「甲」という。）と架空物産株式会社（以下「乙」という。）は", &report);
    // The defined label decides the side: the company called 甲 goes to self_names, the one called
    // 乙 to counter_names.
    EXPECT_EQ(report["party_auto"]["self_names"], json::array({"株式会社架空商事"}));
    EXPECT_EQ(report["party_auto"]["counter_names"], json::array({"架空物産株式会社"}));
    // A company's span must stop before the bracket that follows it, or the definition of 甲 and 乙
    // would vanish from the contract.
    EXPECT_NE(masked.find("（以下「甲」という。）"), std::string::npos) << masked;
    EXPECT_NE(masked.find("（以下「乙」という。）"), std::string::npos) << masked;
}

TEST_F(EngineTest, OverridesForceKeepAndReview) {
    auto e = make();
    const std::u32string text = U"担当：山田太郎 と 担当：鈴木一郎 の件";
    // Forced mask overlapping the first name, keep span over the second.
    e.set_runtime_overrides({}, json::array({{{"start", 3}, {"end", 5}, {"label", ""}}}),
                            json::array({{{"start", 13}, {"end", 15}}}));
    json report;
    const std::string masked = run(e, text, &report);
    // The finding 山田太郎 covers 3 to 7 and the forced mask 3 to 5. The forced mask wins and the
    // overlapped finding is dropped whole, not trimmed, so 太郎 stays readable. In the same way the
    // keep span 13 to 15 frees all of 鈴木一郎 (13 to 17). The empty label falls back to a numbered
    // one of type CUSTOM.
    EXPECT_EQ(masked, "担当：[CUSTOM_01]太郎 と 担当：鈴木一郎 の件");
    ASSERT_EQ(report["hits"].size(), 1u);
    EXPECT_EQ(report["hits"][0]["reason"], "forced:mask_once");
    EXPECT_EQ(report["hits"][0]["source"], "forced");
    // A forced mask comes from no rule, so its hit leaves the key out instead of holding an empty
    // value.
    EXPECT_FALSE(report["hits"][0].contains("rule_id"));
    ASSERT_EQ(report["review"].size(), 1u);
    EXPECT_EQ(report["review"][0]["review_flag"], true);

    // A forced mask inside a keep span is dropped; invalid forced masks are skipped.
    e.set_runtime_overrides({U"山田太郎"},
                            json::array({{{"start", 3}, {"end", 7}, {"label", "[X]"}},
                                         {{"start", 5}, {"end", 5}},
                                         {{"start", "a"}, {"end", 9}}}),
                            json::array({{{"start", 0}, {"end", 4}}}));
    // The keep span 0 to 4 and the forced mask 3 to 7 share only character 3, and that overlap is
    // enough to drop the mask.
    run(e, text, &report);
    // The report lists the forced masks that passed validation, whether or not they took effect.
    // Of the three, the one of zero length (5 to 5) and the one whose start is not a number are
    // missing.
    EXPECT_EQ(report["runtime_overrides"]["forced_masks"].size(), 1u);
    for (const auto& h : report["hits"]) EXPECT_NE(h["source"], "forced");

    // A malformed keep span throws, unlike a malformed forced mask, which is skipped.
    EXPECT_THROW(e.set_runtime_overrides({}, json::array(), json::array({{{"start", "x"}, {"end", 2}}})), Error);

    // An end beyond the integer range reaches past the text: the keep span
    // holds everything from its start (it once wrapped to a negative end and
    // was dropped).
    e.set_runtime_overrides({}, json::array(), json::array({{{"start", 10}, {"end", 1.4e46}}}));
    // Each call replaces the former overrides as a whole: 山田太郎 was allowed in the earlier call and
    // is masked again here, since this call passes an empty allow list.
    EXPECT_EQ(run(e, text, &report), "担当：[PERSON_01] と 担当：鈴木一郎 の件");
}

TEST_F(EngineTest, AllowListIsNormalisedAtRendering) {
    write("resources/masking_policy.yaml",
          catalogue_only_policy() + "\n");  // keep the template, then add a term
    auto e = make();
    // The policy is changed on a copy and handed over with apply_policy, which checks it before
    // the engine takes it.
    Policy p = e.policy;
    // The term is written in full-width letters and the text in half-width ones; they match only
    // because both are brought to one form before the comparison.
    p["global"]["allowlist"]["terms"].push_back("ａ＠ｅｘａｍｐｌｅ．ｃｏｍ");
    apply_policy(e, p);
    json report;
    EXPECT_EQ(run(e, U"連絡 a@example.com", &report), "連絡 a@example.com");
    // An allowed finding still counts as a hit. Its reason tells that it was kept, and its
    // replacement equals the text found.
    ASSERT_EQ(report["hits"].size(), 1u);
    EXPECT_EQ(report["hits"][0]["reason"], "keep:allowlist");
    EXPECT_EQ(report["hits"][0]["replacement"], "a@example.com");
}

TEST_F(EngineTest, SeriesAndNameLineTests) {
    auto e = make();
    // After a field label the list of names is one finding, so two people share one label here.
    EXPECT_EQ(run(e, U"出席者：山田太郎、鈴木一郎"), "出席者：[PERSON_01]");
    // Without the field label, names joined by a comma are not enough evidence, and the same list
    // stays as it is.
    EXPECT_EQ(run(e, U"山田太郎、鈴木一郎"), "山田太郎、鈴木一郎");
    // One item that does not pass as a name, 山田報告, rejects the whole series, so 鈴木一郎 stays
    // readable too.
    EXPECT_EQ(run(e, U"出席者：山田報告、鈴木一郎"), "出席者：山田報告、鈴木一郎");
    // Two groups of kanji with a blank between them look like a surname and a given name, but
    // these words are refused on a line of their own. Under an empty 担当者 field the label outweighs
    // that, and the same line is masked.
    EXPECT_EQ(run(e, U"点検 表\n"), "点検 表\n");
    EXPECT_EQ(run(e, U"担当者：\n点検 表\n"), "担当者：\n[PERSON_01]\n");
}

TEST_F(EngineTest, ReviewThresholdAndBrokenPolicy) {
    auto e = make();
    json report;
    run(e, U"｜山田太郎｜", &report);  // score 0.72
    // The score of 0.72 lies below the threshold of 0.8, which puts the hit on the review list.
    ASSERT_EQ(report["review"].size(), 1u);
    EXPECT_EQ(report["review"][0]["review_flag"], true);
    // The flag is set on the review entry only; the entry in hits stays without it, so the two
    // lists differ in their keys.
    EXPECT_FALSE(report["hits"][0].contains("review_flag"));

    // A wrong setting is refused when the policy is handed over, and the
    // engine goes on with the policy it had.
    Policy bad = e.policy;
    bad["review"]["threshold"] = "high";
    EXPECT_THROW(apply_policy(e, bad), PolicyError);
    EXPECT_EQ(e.policy["review"]["threshold"], 0.8);
    run(e, U"｜山田太郎｜", &report);
    EXPECT_EQ(report["review"].size(), 1u);
    // Starts from the good policy again, so that the refusal below is due to the output setting
    // and not to the threshold left in the former copy.
    bad = e.policy;
    bad["output"] = "LABEL";
    EXPECT_THROW(apply_policy(e, bad), PolicyError);

    // From here on the fault lies in the file, so building the engine throws. Broken YAML, an
    // absent file and a priority that is no number all give PolicyError, which lets a caller
    // handle one type.
    write("resources/masking_policy.yaml", "output: [unclosed\n");
    EXPECT_THROW(make(), PolicyError);
    fs::remove(policy_path());
    EXPECT_THROW(make(), PolicyError);
    write("resources/masking_policy.yaml", "entities:\n  - name: PERSON\n    priority: high\n");
    EXPECT_THROW(make(), PolicyError);
}

TEST_F(EngineTest, OcrRepairIsMappedBackOverTheLineBreak) {
    auto e = make(true);
    json report;
    const std::u32string text = U"本日、架空商事株式\n会社。";
    // The break falls inside 株式会社, and the company is recognised once the two halves are joined.
    // Its span must then be moved back to the text as given: with the break taken out it would end
    // at 11, in the text it ends at 12.
    const std::string masked = run(e, text, &report);
    bool found = false;
    for (const auto& h : report["hits"]) {
        if (h["entity_type"] == "COMPANY") {
            found = true;
            // The break belongs to the reported text, because the span is cut from the input and
            // not from the repaired copy.
            EXPECT_EQ(h["original"], "架空商事株式\n会社");
        }
    }
    EXPECT_TRUE(found) << masked;
    EXPECT_EQ(report["ocr_normalize"]["ocr_normalize_applied"], true);

    auto off = make(false);
    run(off, text, &report);
    EXPECT_EQ(report["ocr_normalize"]["ocr_normalize_enabled"], false);
    EXPECT_EQ(report["ocr_normalize"]["ocr_normalize_applied"], false);
}

// A pattern tail may take the white space after a finding; no finding ends
// in white space, so the line breaks after it stay in the masked text.
TEST_F(EngineTest, FindingsNeverEndInWhiteSpace) {
    auto e = make();
    const std::vector<std::pair<std::u32string, std::string>> cases = {
        {U"更新日：2025/04/01\n\n第3条", "\n\n第3条"},
        {U"更新日：2025/04/01\r\n\r\n第3条", "\r\n\r\n第3条"},
        {U"更新日：2025/04/01　\t\n第3条", "　\t\n第3条"},
        {U"担当：山田太郎　\n次の行", "　\n次の行"},
    };
    // Both modes run over the same cases, since a span that is too long would swallow the line
    // breaks in either of them.
    for (const std::string mode : {"LABEL", "BLACK"}) {
        set_output(e, mode, std::nullopt);
        for (const auto& [text, tail] : cases) {
            json report;
            const std::string masked = run(e, text, &report);
            EXPECT_TRUE(masked.ends_with(tail)) << mode << " " << masked;
            // Without a hit, the loop below would check nothing and the case would pass for the
            // wrong reason.
            ASSERT_FALSE(report["hits"].empty()) << to_utf8(text);
            for (const auto& h : report["hits"]) {
                const std::u32string original = from_utf8(h["original"].get<std::string>());
                // Calling back() on an empty string is undefined, so the test stops here first.
                ASSERT_FALSE(original.empty());
                for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u3000'})
                    EXPECT_NE(original.back(), c) << to_utf8(text);
            }
        }
    }
}

// With output.propagate, every further occurrence of a masked PERSON or
// COMPANY text is masked with the same replacement; without it, only the
// finding itself.
TEST_F(EngineTest, PropagationMasksFurtherOccurrences) {
    struct Case {
        const char* what;
        std::u32string text;
        std::string plain;       // without propagation
        std::string propagated;  // with it
    };
    const std::vector<Case> cases = {
        {"the two-line case", U"甲の担当：山田太郎\n本件について山田太郎が説明した。",
         "甲の担当：[PERSON_01]\n本件について山田太郎が説明した。",
         "甲の担当：[PERSON_01]\n本件について[PERSON_01]が説明した。"},
        {"an occurrence before the finding", U"山田太郎が来た。\n担当：山田太郎",
         "山田太郎が来た。\n担当：[PERSON_01]", "[PERSON_01]が来た。\n担当：[PERSON_01]"},
        {"not inside a longer run of kanji; an honorific is no part of it",
         U"担当：山田太郎\n北山田太郎町と山田太郎様",
         "担当：[PERSON_01]\n北山田太郎町と山田太郎様",
         "担当：[PERSON_01]\n北山田太郎町と[PERSON_01]様"},
    };
    for (const auto& c : cases) {
        // A fresh engine for each case, since the setting changed below would otherwise reach the
        // plain run of the next one.
        auto e = make();
        EXPECT_EQ(run(e, c.text), c.plain) << c.what;
        set_output(e, std::nullopt, true);
        json report;
        EXPECT_EQ(run(e, c.text, &report), c.propagated) << c.what;
        size_t propagated = 0;
        for (const auto& h : report["hits"])
            if (h["reason"] == "mask:propagated") {
                ++propagated;
                EXPECT_TRUE(h["entity_type"] == "PERSON" || h["entity_type"] == "COMPANY") << c.what;
                bool in_review = false;
                // Review entries are matched to hits by their start. A propagated mask rests on a
                // text match and not on a finding of its own, so each one must be flagged for a
                // reviewer.
                for (const auto& r : report["review"])
                    in_review = in_review || (r["start"] == h["start"] && r["review_flag"] == true);
                EXPECT_TRUE(in_review) << c.what;
            }
        // Each case holds at most one further mention that may be masked, so the count is 0 where
        // both results are equal and 1 otherwise. A case with two such mentions would need its own
        // number.
        EXPECT_EQ(propagated, c.plain == c.propagated ? 0u : 1u) << c.what;
        // Black mode: boxes of the occurrence's own length.
        set_output(e, "BLACK", std::nullopt);
        EXPECT_EQ(run(e, U"担当：山田太郎\n山田太郎が来た。"), "担当：■■■■\n■■■■が来た。");
    }
}

TEST_F(EngineTest, PropagationCarriesAForcedMasksLabelAndReason) {
    auto e = make();
    set_output(e, std::nullopt, true);
    // 山田花子 is no finding of the rules: the reviewer masks it by hand.
    const std::u32string text = U"甲の山田花子は、\n後日、山田花子に連絡する。";
    // The span 2 to 6 is 山田花子. The entity type has to be given, as only PERSON and COMPANY texts
    // are propagated. The label holds no number and is repeated word for word at the second
    // mention.
    e.set_runtime_overrides({},
                            json::array({{{"start", 2},
                                          {"end", 6},
                                          {"entity_type", "PERSON"},
                                          {"label", "[担当者]"},
                                          {"reason", "manual_add"}}}),
                            json::array());
    json report;
    EXPECT_EQ(run(e, text, &report), "甲の[担当者]は、\n後日、[担当者]に連絡する。");
    ASSERT_EQ(report["hits"].size(), 2u);
    EXPECT_EQ(report["hits"][0]["reason"], "manual_add");
    EXPECT_EQ(report["hits"][0]["source"], "forced");
    // The further mention takes over the label but not the reviewer's reason or source: it is
    // reported as propagated and as coming from the analyzer.
    EXPECT_EQ(report["hits"][1]["reason"], "mask:propagated");
    EXPECT_EQ(report["hits"][1]["source"], "analyzer");
}

// Which occurrence a further mention goes to when names begin, end or repeat
// one another, stand at the edges of the text, or are kept by the reviewer:
// longer names claim their places first, then left to right.
TEST_F(EngineTest, PropagationTakesLongerNamesFirstAndLeavesKeptPlaces) {
    struct Case {
        const char* what;
        std::u32string text;
        json forced;    // forced masks
        json keep;      // keep spans
        std::vector<std::u32string> allow;  // allowed for this run
        std::string masked;
        size_t propagated;  // hits with the reason mask:propagated
    };
    const json none = json::array();
    // Builds a list with one forced PERSON mask. Both ends count characters of the case's text, so
    // a change to that text means counting them again.
    auto forced_person = [](size_t s, size_t e, const char* label) {
        return json::array({{{"start", s}, {"end", e}, {"entity_type", "PERSON"}, {"label", label}}});
    };
    // In さささ at 6 to 9 the keep span 6 to 7 refuses the mention 6 to 8, and the search goes on at
    // 7, not 8, so 7 to 9 is masked. In ささささ the mention 6 to 8 is taken, which rules out 7 to 9
    // and leaves 8 to 10. A partial overlap with a keep span is enough: 17 to 21 refuses the
    // mention at 16 to 20.
    const std::vector<Case> cases = {
        {"names at both edges of the text", U"山田太郎\n担当：山田太郎\n山田太郎", none, none, {},
         "[PERSON_01]\n担当：[PERSON_01]\n[PERSON_01]", 2},
        {"a name that begins a longer one: the longer one keeps its places",
         U"担当：山田太郎\n甲の山田は、山田太郎と山田に会う。", forced_person(10, 12, "[担当者]"), none, {},
         "担当：[PERSON_01]\n甲の[担当者]は、[PERSON_01]と[担当者]に会う。", 2},
        {"a name that begins a longer one, with no kanji after it in the longer one",
         U"甲の山田さくらと乙の山田は、山田さくらに会う。",
         json::array({{{"start", 2}, {"end", 7}, {"entity_type", "PERSON"}, {"label", "[A]"}},
                      {{"start", 10}, {"end", 12}, {"entity_type", "PERSON"}, {"label", "[B]"}}}),
         none, {}, "甲の[A]と乙の[B]は、[A]に会う。", 1},
        {"a name repeated without a break is inside a run of kanji", U"担当：山田太郎\n山田太郎山田太郎",
         none, none, {}, "担当：[PERSON_01]\n山田太郎山田太郎", 0},
        {"overlapping mentions: one the keep span refuses leaves room for the next",
         U"甲のささは、さささ。", forced_person(2, 4, "[X]"), json::array({{{"start", 6}, {"end", 7}}}), {},
         "甲の[X]は、さ[X]。", 1},
        {"overlapping mentions: the first claims the place", U"甲のささは、ささささ。",
         forced_person(2, 4, "[X]"), none, {}, "甲の[X]は、[X][X]。", 2},
        {"a keep span leaves its occurrence in clear",
         U"担当：山田太郎\n山田太郎が来た。山田太郎が帰った。", none,
         json::array({{{"start", 17}, {"end", 21}}}), {},
         "担当：[PERSON_01]\n[PERSON_01]が来た。山田太郎が帰った。", 1},
        {"an allowed name is no source of further mentions", U"担当：山田太郎\n山田太郎が来た。", none,
         none, {U"山田太郎"}, "担当：山田太郎\n山田太郎が来た。", 0},
        {"an allowed finding first, a forced mask of the same name after it",
         U"担当：山田太郎\n甲の山田太郎は、山田太郎に会う。", forced_person(10, 14, "[担当者]"), none,
         {U"山田太郎"}, "担当：山田太郎\n甲の[担当者]は、[担当者]に会う。", 1},
        {"a forced mask of an allowed name still reaches its mentions", U"甲の山田太郎は、山田太郎に会う。",
         forced_person(2, 6, "[担当者]"), none, {U"山田太郎"}, "甲の[担当者]は、[担当者]に会う。", 1},
    };
    for (const auto& c : cases) {
        // Adds the case's description to a failure of any check in this round of the loop.
        SCOPED_TRACE(c.what);
        auto e = make();
        set_output(e, std::nullopt, true);
        e.set_runtime_overrides(c.allow, c.forced, c.keep);
        json report;
        EXPECT_EQ(run(e, c.text, &report), c.masked);
        size_t propagated = 0;
        for (const auto& h : report["hits"]) propagated += h["reason"] == "mask:propagated";
        EXPECT_EQ(propagated, c.propagated);
    }
}

TEST(LabelFormat, FillsTheNumber) {
    EXPECT_EQ(format_label(U"[P_{n:02d}]", 1), U"[P_01]");
    // The width is a minimum: a number with more digits is written in full, never cut.
    EXPECT_EQ(format_label(U"[P_{n:02d}]", 123), U"[P_123]");
    EXPECT_EQ(format_label(U"[P_{n}]", 7), U"[P_7]");
    EXPECT_EQ(format_label(U"[EMAIL]", 3), U"[EMAIL]");
    // Doubled braces stand for literal ones, so no number is filled in.
    EXPECT_EQ(format_label(U"{{n}}", 3), U"{n}");
    // A field other than n and a format type other than d are errors, not text to be copied
    // through.
    EXPECT_THROW(format_label(U"[{x}]", 1), Error);
    EXPECT_THROW(format_label(U"[{n:q}]", 1), Error);
}

TEST(LineStarts, AgreesWithSearchingBack) {
    const std::u32string texts[] = {U"", U"abc", U"\n", U"a\nb", U"\n\nab\n", U"ab\ncd\n\nef"};
    for (const auto& text : texts) {
        const LineStarts lines(text);
        // Runs up to and including the size of the text, since a position just past the last
        // character must have a line as well.
        for (size_t pos = 0; pos <= text.size(); ++pos) {
            // The plain search that the lookup is measured against. It starts at pos - 1 because a
            // line break belongs to the line it ends: in "a\nb" position 1 gives line start 0 and
            // position 2 gives 2. Position 0 is taken apart, as 0 - 1 would wrap to the largest
            // value.
            const size_t nl = pos == 0 ? std::u32string::npos : text.rfind(U'\n', pos - 1);
            EXPECT_EQ(lines.line_start(pos), nl == std::u32string::npos ? 0 : nl + 1)
                << to_utf8(text) << " at " << pos;
        }
    }
}

// One line of several megabytes: every finding's line is looked up, never
// searched back for, and the result is the short line's repeated.
TEST_F(EngineTest, OneLongLineIsMaskedLikeItsParts) {
    auto e = make(false);
    const std::u32string unit = U"担当：山田、鈴木、佐藤の三名は修理、交換、点検を行う。";
    json unit_report;
    const std::string unit_masked = run(e, unit, &unit_report);
    // Counted in UTF-8 bytes: the unit has 27 characters of three bytes each, so 3,145,728 / 81
    // gives 38,836 copies.
    const size_t copies = (3u << 20) / to_utf8(unit).size();
    std::u32string line;
    for (size_t i = 0; i < copies; ++i) line += unit;
    json report;
    const std::string masked = run(e, line, &report);
    EXPECT_EQ(report["hits"].size(), copies * unit_report["hits"].size());
    // The ends can be compared with a single unit because the same names keep their numbers
    // however often they recur within a run, so the last copy reads like the first.
    EXPECT_EQ(masked.substr(0, unit_masked.size()), unit_masked);
    EXPECT_EQ(masked.substr(masked.size() - unit_masked.size()), unit_masked);
}

TEST(LabelFormat, WidthIsCapped) {
    // The widest format still accepted; the result has exactly as many characters as the cap, and
    // one more digit of width is refused below.
    EXPECT_EQ(format_label(U"{n:064d}", 5).size(), MAX_LABEL_WIDTH);
    // Widths just above the cap, far above it, and too large for 64 bits. The last is 2^64 + 1,
    // which would wrap to 1 in unsigned 64-bit arithmetic and pass as a valid width if overflow
    // went unnoticed.
    const std::u32string too_wide[] = {U"{n:065d}", U"{n:0999999999d}", U"{n:099999999999999999999d}",
                                       U"{n:18446744073709551617}"};
    for (const auto& fmt : too_wide) EXPECT_THROW(format_label(fmt, 1), PolicyError) << to_utf8(fmt);
}

TEST_F(EngineTest, PolicyWithTooWideLabelIsRefused) {
    Policy p = load_policy(policy_path());
    p["output"]["label_format"]["PERSON"] = "[P_{n:0999999999d}]";
    dump_policy(p, policy_path());
    try {
        make();
        FAIL() << "the engine accepted a label width above the cap";
    } catch (const PolicyError& e) {
        // The message has to name the setting at fault, which a mere check of the exception's type
        // would not show.
        EXPECT_NE(std::string(e.what()).find("label_format.PERSON"), std::string::npos) << e.what();
    }
    // A format fault other than the width still shows only where it is used.
    p["output"]["label_format"]["PERSON"] = "[P_{x}]";
    dump_policy(p, policy_path());
    // The unknown field x does not stop the engine from loading; format_label throws once such a
    // format is filled in.
    EXPECT_NO_THROW(make());
}

// Former faults, each from a document where a personal item stayed readable.

TEST_F(EngineTest, PeriodEndingInWhiteSpaceIsMaskedWhole) {
    auto e = make();
    // The tails run from the end of the text to blanks and line breaks of several kinds. The
    // second date must be taken to its last digit in each case, with the tail left outside the
    // label.
    for (const std::u32string tail : {U"", U"\n", U" 次", U"\r\n次", U"　\n"}) {
        const std::string masked = run(e, U"契約期間：2024年4月1日〜2025/3/31" + tail);
        EXPECT_EQ(masked, "契約期間：[PERIOD_DATE_01]" + to_utf8(tail)) << to_utf8(tail);
    }
}

TEST_F(EngineTest, AddressEndsWhereTheAddressEnds) {
    // These lists replace the fixture's before the engine is made. They decide where the granular
    // form of an address is cut: 福岡県福岡市 is listed, so the ward and all that follows it are left
    // out of the masked text.
    write("resources/dict/prefectures.txt", "東京都\n福岡県\n愛知県\n");
    write("resources/dict/municipalities.txt", "東京都千代田区\n福岡県福岡市\n愛知県豊田市\n");
    auto e = make();
    EXPECT_EQ(run(e, U"乙の住所は福岡県福岡市博多区若葉台5丁目30番14号とする。"),
              "乙の住所は福岡県福岡市とする。");
    EXPECT_EQ(run(e, U"（住所：愛知県豊田市本町4-28-17）は、"), "（住所：愛知県豊田市）は、");
    // In a notice line the company and the addressee after the address are
    // found on their own.
    json report;
    const std::string masked =
        run(e, U"通知先：東京都千代田区丸の内1-1-1 株式会社架空商事 法務部 山田太郎 様", &report);
    EXPECT_EQ(masked, "通知先：東京都千代田区 [COMPANY_01] 法務部 [PERSON_01] 様");
    bool address = false;
    for (const auto& h : report["hits"]) {
        if (h["entity_type"] != "ADDRESS") continue;
        address = true;
        // The finding reaches to the house number although the masked text shows only the city. A
        // shorter finding would leave the rest of the address readable.
        EXPECT_EQ(h["original"], "東京都千代田区丸の内1-1-1");
    }
    EXPECT_TRUE(address);
}

TEST_F(EngineTest, NameAfterASignatureOrNameFieldKeepsItsGivenName) {
    auto e = make();
    // 千尋 and 部長 both follow a surname and a blank, but only the given name joins the finding; the
    // title stays outside the label. Where 署名 or a 氏名 line with a seal mark opens a signature
    // block, the field label itself is replaced by a label of its own.
    const std::pair<std::u32string, std::string> cases[] = {
        {U"署名：山田　太郎", "[SIGN_BLOCK_01][PERSON_01]"},
        {U"氏名（自署）：高橋　健一", "氏名（自署）：[PERSON_01]"},
        {U"ご担当者様：鈴木一郎 様", "ご担当者様：[PERSON_01] 様"},
        {U"担当：西村 千尋", "担当：[PERSON_01]"},
        {U"担当：西村 部長", "担当：[PERSON_01] 部長"},
        {U"氏名：山田太郎　印", "[SIGN_BLOCK_01][PERSON_01]　印"},
        {U"担当 上野 千尋　電話 03-1234-5678", "担当 [PERSON_01]　電話 [PHONE]"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(run(e, text), masked) << to_utf8(text);
}

TEST_F(EngineTest, EmailNextToJapaneseTextIsFound) {
    auto e = make();
    // No blank parts the address from the kana after it, so the address has to end at the last
    // ASCII letter, before ま.
    EXPECT_EQ(run(e, U"taro@example.jpまでご連絡ください"), "[EMAIL]までご連絡ください");
    EXPECT_EQ(run(e, U"メールyamada@example.co.jp）乙の窓口"), "メール[EMAIL]）乙の窓口");
    EXPECT_EQ(run(e, U"連絡先はtaro@example.jp。"), "連絡先は[EMAIL]。");
}

TEST_F(EngineTest, GranularFormEqualToTheOriginalIsReportedAsKept) {
    auto e = make();
    json report;
    EXPECT_EQ(run(e, U"令和6年度の報告", &report), "令和6年度の報告");
    ASSERT_EQ(report["hits"].size(), 1u);
    // The coarser form of 令和6年度 is the same text, so the report must not call it masked.
    EXPECT_EQ(report["hits"][0]["reason"], "keep:unchanged");
    // A date the granular form does change is still masked.
    run(e, U"2024年4月1日", &report);
    ASSERT_EQ(report["hits"].size(), 1u);
    EXPECT_EQ(report["hits"][0]["reason"], "mask:date_granular");
}

// A policy written before the identifier types existed names none of them:
// it still loads, and the identifiers are masked whole, also where a phone
// number's shape lies inside one and the phone type has the higher priority.
TEST_F(EngineTest, PolicyWithoutTheIdentifierTypesStillMasksThem) {
    std::string legacy(POLICY_TEMPLATE);
    for (const std::string t :
         {"MY_NUMBER", "DRIVER_LICENSE", "PASSPORT", "PENSION_NUMBER", "RESIDENCE_CARD",
          "HEALTH_INSURANCE", "CREDIT_CARD", "BIRTH_DATE"}) {
        for (const std::string& entry :
             {"    " + t + ": \"[" + t + "]\"\n",
              "  - name: \"" + t + "\"\n    enabled: true\n    tier: 1\n    priority: 100\n"}) {
            // The entry is searched for by its exact text, so a change to the template's layout
            // makes the assertion below fail instead of leaving the type in the policy unnoticed.
            const size_t at = legacy.find(entry);
            ASSERT_NE(at, std::string::npos) << entry;
            legacy.erase(at, entry.size());
        }
    }
    write("resources/masking_policy.yaml", legacy);
    auto e = make();
    // A type the policy does not name has priority 0, so the identifiers cannot win against the
    // phone type by priority.
    EXPECT_EQ(e.priority_of("MY_NUMBER"), 0);
    // Both numbers carry correct check digits: the card's Luhn sum is 80, and the personal
    // number's weighted sum of 212 leaves 3 modulo 11, so its last digit is 11 - 3 = 8.
    EXPECT_EQ(
        run(e,
            U"個人番号：1234 5678 9018\nカード番号 4980 0123 4567 8909\n生年月日：1980年1月15日"),
        "個人番号：[MY_NUMBER_01]\nカード番号 [CREDIT_CARD_01]\n生年月日：[BIRTH_DATE_01]");
}

}  // namespace
}  // namespace mireval

namespace mireval {
namespace {

// With the name finder's switch in the policy: the parties' names wherever
// they stand, the first party's own name as a kept finding, organisations by
// their legal forms; a dictionary that cannot be opened stops the engine.
TEST_F(EngineTest, NamesInTextMaskPartiesAndKeepTheFirstPartyAsAFinding) {
    // The switch is present but set to false, and the hits below still come from the party names
    // and the legal forms.
    write("resources/masking_policy.yaml",
          catalogue_only_policy() + "\ndetection:\n  names_in_text: false\n");
    auto e = make();
    const std::u32string text =
        U"株式会社架空商事（以下「甲」という。）と山田太郎（以下「乙」という。）は契約する。\n"
        U"乙山田太郎は、甲の株式会社架空商事に報告する。\n委託者　株式会社ミライテック\n"
        U"第二編　株式会社";
    json report;
    EXPECT_EQ(run(e, text, &report),
              "株式会社架空商事（以下「甲」という。）と[PERSON_01]（以下「乙」という。）は契約する。\n"
              "乙[PERSON_01]は、甲の株式会社架空商事に報告する。\n委託者　[COMPANY_01]\n"
              "第二編　株式会社");
    std::vector<std::tuple<std::string, std::string, std::string>> hits;
    size_t last_start = 0;
    for (const auto& h : report["hits"]) {
        // Reading rule_id relies on there being no forced mask in this run, as those hits lack the
        // key.
        hits.emplace_back(h["original"], h["reason"], h["rule_id"]);
        // Hits must be listed in the order of their place in the text, although the rules that
        // found them differ.
        EXPECT_LE(last_start, h["start"].get<size_t>());
        last_start = h["start"].get<size_t>();
    }
    using Hit = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(hits, (std::vector<Hit>{
                        {"株式会社架空商事", "keep:first_party", "party_first_party"},
                        {"山田太郎", "mask:stable_id", "party_name"},
                        {"山田太郎", "mask:stable_id", "party_name"},
                        {"株式会社架空商事", "keep:first_party", "party_first_party"},
                        {"株式会社ミライテック", "mask:stable_id", "org_form_name"},
                    }));
    // A kept first party is listed, not flagged for review.
    for (const auto& r : report["review"]) EXPECT_NE(r["reason"], "keep:first_party") << r.dump();

    // A label that shortens another party's name is that party's name
    // wherever it stands, the definition included; the first party's short
    // name stays readable like the first party.
    EXPECT_EQ(run(e, U"株式会社架空商事（以下「架空商事」という。）と株式会社ミライテック（以下「ミライ社」という。）"
                     U"及び山田太郎（以下「山田」という。）は契約する。\n"
                     U"ミライ社は、架空商事に報告し、山田は保証する。山田町の物件は除く。"),
              "株式会社架空商事（以下「架空商事」という。）と[COMPANY_01]（以下「[COMPANY_02]」という。）"
              "及び[PERSON_01]（以下「[PERSON_02]」という。）は契約する。\n"
              "[COMPANY_02]は、架空商事に報告し、[PERSON_02]は保証する。山田町の物件は除く。");

    // A name the finder read, whose head a pattern's match took over a line
    // break (岡田様…野村), keeps the rest of it masked (誠).
    write("resources/masking_policy.yaml", catalogue_only_policy() + "\ndetection:\n  names_in_text: true\n");
    // The policy file has changed, so a second engine is needed; the first one keeps the settings
    // it was loaded with.
    auto with_finder = make();
    const std::string minutes =
        run(with_finder, U"宛先：株式会社架空商事　総務部　岡田様\n　　　　　　　　　野村　誠\n");
    EXPECT_EQ(minutes.find("誠"), std::string::npos) << minutes;
    EXPECT_EQ(minutes.find("野村"), std::string::npos) << minutes;

    write("resources/masking_policy.yaml",
          catalogue_only_policy() +
              "\ndetection:\n  names_in_text: true\n  mecab_dictionary: /nonexistent/dic\n");
    try {
        make();
        FAIL() << "an engine without its dictionary";
    } catch (const Error& err) {
        // The message must name the dictionary package, so that whoever installs the engine learns
        // what to add.
        EXPECT_NE(std::string(err.what()).find("mecab-ipadic-utf8"), std::string::npos) << err.what();
    }
}

}  // namespace
}  // namespace mireval
