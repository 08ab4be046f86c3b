/*
 * Checks the functions that condense a masking run into summary records: entity counts, reasons,
 * input and output file data, the post-check result and the state of the audit log. Hits and
 * post-checks are written as JSON, turned into the program's own types by helpers, and passed to
 * the function under test. The result is then converted back to JSON by the to_json overloads and
 * compared, often as dumped text so that the order of the keys counts too. File tests create real
 * files in a temporary folder, since sizes, digests and times are read from disk.
 */
#include "report_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "audit_log.h"
#include "mask_report_json.h"
#include "tools/report_hits.h"
#include "tools/assemble_pdf.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Key = DocumentReport::Key;

// A summary record in its report JSON form.
template <class T>
json to_json(Key k, T RunSummaries::*member, T value) {
    // Puts the value into an otherwise default report, because the conversion works on a whole
    // DocumentReport. The key and the member pointer must name the same record: the pointer
    // decides what is stored and the key what is read back, so a mismatch would convert an
    // untouched default.
    DocumentReport d;
    d.summaries.*member = std::move(value);
    return run_summary_to_json(d, k);
}
json to_json(const InputFileMeta& m) { return to_json(Key::input_file, &RunSummaries::input_file, m); }
json to_json(const OutputFileMeta& m) {
    return to_json(Key::output_file, &RunSummaries::output_file, m);
}
json to_json(const EntityStats& s) {
    return to_json(Key::entity_stats, &RunSummaries::entity_stats, s);
}
// Has a name of its own so that the call site shows which record the plain counts are converted
// as.
json reasons_json(const NamedCounts& c) {
    return to_json(Key::user_actions_summary, &RunSummaries::user_actions_summary, c);
}
// An empty optional is a valid input and comes out as an empty object, as the case without a
// post-check expects.
json to_json(const std::optional<PostCheckSummary>& s) {
    return to_json(Key::post_check_summary, &RunSummaries::post_check_summary, s);
}
json to_json(const AuditChainSummary& s) {
    return to_json(Key::audit_chain_summary, &RunSummaries::audit_chain_summary, s);
}

// A report whose post-check, when given, reads as the mapping describes it.
DocumentReport with_post_check(const json& post_check, const char* pdf_engine = nullptr) {
    DocumentReport d;
    // A null engine leaves the key unregistered, which reads differently from a run that set an
    // engine; the output record then holds an empty engine string.
    if (pdf_engine) {
        d.add(Key::pdf_engine);
        d.pdf_engine = pdf_engine;
    }
    // A JSON null stands for a run without a post-check. An object with few keys is still a
    // post-check that ran, with defaults for the rest, and the expected image check differs
    // between the two: null in the first case, false in the second.
    if (!post_check.is_null()) {
        d.add(Key::post_check);
        d.post_check = post_check_from_dict(post_check);
    }
    return d;
}

// Published digests of "abc", of no bytes and of a million letters "a". Fixed values from outside
// the program catch an error that a digest computed by the same code would repeat.
const char* const SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const SHA256_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const SHA256_MILLION_A =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Holds the files of one test and deletes them at scope exit. The folder is named after the test,
// so a test may have one instance at a time.
class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("mireval_summary_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path p = path_ / name;
        // Binary mode writes the exact bytes that the size and digest checks count on. The
        // temporary stream closes at the end of the statement, so the file is complete before its
        // path is handed out.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A minimal well-formed PDF with `pages` empty pages and a correct xref table.
std::string minimal_pdf(int pages) {
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    for (int i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    return fixture::assemble_pdf(objects);
}

// The keys are listed in the order in which the report writes them, because the ordered JSON type
// keeps insertion order and the dumps are compared.
json counters(int total, int masked, int kept, int review, int forced, int manual) {
    return {{"total", total},   {"masked", masked}, {"kept", kept},
            {"review", review}, {"forced", forced}, {"manual", manual}};
}

// In these cases total equals masked plus kept, while review, forced and manual are counted on
// top: one manual addition gives total 1, masked 1, forced 1 and manual 1. A "keep:" reason counts
// as kept even when the hit is enabled, so the two PHONE hits split into 1 masked and 1 kept. A
// hit without a type and one with an empty type share the UNKNOWN entry, which reaches 2.
TEST(EntityStats, CountsEachHitByTypeAndDecision) {
    const struct {
        const char* name;
        json hits;
        json expected;
    } cases[] = {
        {"no hits", json::array(), json::object()},
        {"absent hit list", nullptr, json::object()},
        {"disabled masked hit counts as kept",
         {{{"entity_type", "PERSON"}, {"reason", "mask:stable_id"}, {"enabled", false}}},
         {{"PERSON", counters(1, 0, 1, 0, 0, 0)}}},
        {"keep reason without enabled key counts as kept",
         {{{"entity_type", "PARTIES"}, {"reason", "keep:parties"}}},
         {{"PARTIES", counters(1, 0, 1, 0, 0, 0)}}},
        {"missing or empty type counts as UNKNOWN",
         {{{"reason", "mask:stable_id"}}, {{"entity_type", ""}, {"review_flag", true}}},
         {{"UNKNOWN", counters(2, 2, 0, 1, 0, 0)}}},
        {"manual addition counts as forced, manual and masked",
         {{{"entity_type", "CUSTOM"}, {"reason", "forced:manual_add"}, {"source", "forced"}}},
         {{"CUSTOM", counters(1, 1, 0, 0, 1, 1)}}},
        {"types in the order of their first hit",
         {{{"entity_type", "PHONE"}, {"reason", "mask:stable_id"}},
          {{"entity_type", "EMAIL"}, {"reason", "mask:stable_id"}, {"review_flag", true}},
          {{"entity_type", "PHONE"}, {"reason", "keep:allowlist"}, {"enabled", true}}},
         {{"PHONE", counters(2, 1, 1, 0, 0, 0)}, {"EMAIL", counters(1, 1, 0, 1, 0, 0)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json stats = to_json(compute_entity_stats(fixture::hits_of(c.hits)));
        EXPECT_EQ(stats, c.expected) << stats.dump();
        // The dump exposes the order of the types, so a container that sorts them would put EMAIL
        // before PHONE and fail here.
        EXPECT_EQ(stats.dump(), c.expected.dump()) << "key order";
    }
}

// A reason keeps the place of its first appearance while its count grows: the third hit raises
// "mask:stable_id" to 2 without moving it. Missing, null and empty reasons are treated alike and
// leave no entry. Sorting by count is left to the HTML card.
TEST(UserActionsSummary, CountsNonEmptyReasonsInOrderOfFirstAppearance) {
    const struct {
        const char* name;
        json hits;
        json expected;
    } cases[] = {
        {"no hits", json::array(), json::object()},
        {"empty and missing reasons are skipped",
         {{{"reason", ""}}, json::object(), {{"reason", nullptr}}},
         json::object()},
        {"first appearance order",
         {{{"reason", "mask:stable_id"}},
          {{"reason", "forced:manual_add"}},
          {{"reason", "mask:stable_id"}},
          {{"reason", "keep:money_no_context"}}},
         {{"mask:stable_id", 2}, {"forced:manual_add", 1}, {"keep:money_no_context", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json summary = reasons_json(compute_user_actions_summary(fixture::hits_of(c.hits)));
        EXPECT_EQ(summary.dump(), c.expected.dump());
    }
}

// The order of the rules matters where several fit. A manual addition stays "manual_add" even when
// disabled, so that rule has to run before the one for kept hits. A forced source with a
// "warning:" reason gives "forced_other", which shows that the source counts without a "forced:"
// prefix. A hit with no fields falls through to "masked".
TEST(ActionState, FirstApplicableRuleDecides) {
    const struct {
        json hit;
        const char* expected;
    } cases[] = {
        {{{"reason", "forced:manual_add"}, {"source", "forced"}}, "manual_add"},
        {{{"reason", "forced:manual_add"}, {"enabled", false}}, "manual_add"},
        {{{"reason", "forced:mask_once"}, {"source", "forced"}}, "forced_mask"},
        {{{"reason", "forced:ui_override"}, {"source", "forced"}}, "forced_mask"},
        {{{"reason", "warning:docx_segment_not_found"}, {"source", "forced"}}, "forced_other"},
        {{{"reason", "mask:stable_id"}, {"enabled", false}}, "kept"},
        {{{"reason", "keep:allowlist"}}, "kept"},
        {{{"reason", "mask:stable_id"}}, "masked"},
        {json::object(), "masked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hit.dump());
        EXPECT_EQ(derive_action_state(fixture::hit_of(c.hit)), c.expected);
    }
}

// A record is produced for any path: what cannot be read is left empty or 0 instead of raising an
// error. The broken PDF shows that this goes field by field, since it keeps its size, digest and
// time and loses just the page count.
TEST(InputFileMeta, DescribesTheFileOrFallsBack) {
    TempDir dir;
    // The capital letters check that the extension is lower-cased while the file name keeps its
    // spelling.
    const fs::path text = dir.write("Contract.TXT", "abc");
    const fs::path pdf = dir.write("scan.PDF", minimal_pdf(3));
    // Sixteen bytes with a PDF extension, so the page count is attempted and fails.
    const fs::path fake_pdf = dir.write("broken.pdf", "not a pdf at all");
    const fs::path docx = dir.write("a.docx", "PK");
    // Large enough to need repeated reads with any ordinary buffer, so an error in carrying the
    // digest over from block to block would show.
    const fs::path big = dir.write("big.bin", std::string(1000000, 'a'));
    const struct {
        const char* name;
        std::string path;
        const char* filename;
        const char* ext;
        int64_t size;
        // Left empty where the digest is not pinned; its length is still checked below.
        std::string sha;
        int64_t pages;
        bool has_mtime;
    } cases[] = {
        {"text file", text.string(), "Contract.TXT", ".txt", 3, SHA256_ABC, 0, true},
        {"PDF counted in any case", pdf.string(), "scan.PDF", ".pdf",
         static_cast<int64_t>(minimal_pdf(3).size()), "", 3, true},
        {"unreadable PDF has no pages", fake_pdf.string(), "broken.pdf", ".pdf", 16, "", 0, true},
        {"DOCX has no page count", docx.string(), "a.docx", ".docx", 2, "", 0, true},
        {"hashed across many blocks", big.string(), "big.bin", ".bin", 1000000, SHA256_MILLION_A, 0,
         true},
        {"missing file", (dir.path() / "gone.Pdf").string(), "gone.Pdf", ".pdf", 0, "", 0, false},
        {"no path", "", "", "", 0, "", 0, false},
    };
    // Accepts times in UTC with either no fraction or exactly six digits.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json m = to_json(compute_input_file_meta(c.path));
        std::vector<std::string> keys;
        for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
        // Compares names and order of the keys, which also fails when a key is added or dropped.
        EXPECT_EQ(keys, (std::vector<std::string>{"input_filename", "input_ext", "input_size",
                                                  "input_sha256", "input_mtime", "input_page_count",
                                                  "processed_at", "app_version"}));
        EXPECT_EQ(m["input_filename"], c.filename);
        EXPECT_EQ(m["input_ext"], c.ext);
        EXPECT_EQ(m["input_size"], c.size);
        if (!c.sha.empty()) {
            EXPECT_EQ(m["input_sha256"], c.sha);
        }
        // The flag for a modification time doubles as "the file exists": a readable file has a
        // digest of 64 hex digits, a missing file or an empty path has none.
        EXPECT_EQ(m["input_sha256"].get<std::string>().size(), c.has_mtime ? 64u : 0u);
        EXPECT_EQ(m["input_page_count"], c.pages);
        EXPECT_EQ(std::regex_match(m["input_mtime"].get<std::string>(), iso), c.has_mtime);
        if (!c.has_mtime) {
            EXPECT_EQ(m["input_mtime"], "");
        }
        // The processing time is filled in for missing files as well, since it describes the run
        // and not the file.
        EXPECT_TRUE(std::regex_match(m["processed_at"].get<std::string>(), iso));
        EXPECT_EQ(m["app_version"], APP_VERSION());
    }
}

// The fraction is left out for whole seconds and otherwise padded to six digits, so one
// microsecond becomes ".000001". Without the padding it would read as a tenth of a second.
TEST(InputFileMeta, ModificationTimeIsUtcWithMicrosecondsOnlyWhenNonZero) {
    TempDir dir;
    const fs::path p = dir.write("a.txt", "");
    using namespace std::chrono;
    const sys_days day = 2024y / January / 2;
    const struct {
        sys_time<microseconds> when;
        const char* expected;
    } cases[] = {
        {day + 3h + 4min + 5s + 123456us, "2024-01-02T03:04:05.123456+00:00"},
        {day + 23h + 59min + 59s, "2024-01-02T23:59:59+00:00"},
        {day + 1us, "2024-01-02T00:00:00.000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // File times use a clock of their own whose epoch may differ from the system clock's, so
        // the value is converted before it is set.
        fs::last_write_time(p, file_clock::from_sys(c.when));
        EXPECT_EQ(_safe_file_mtime_iso(p.string()), c.expected);
    }
    // The file was created without content and changing its time adds none, so the digest must be
    // that of zero bytes.
    EXPECT_EQ(_safe_file_sha256(p.string()), SHA256_EMPTY);
    EXPECT_EQ(_safe_file_sha256(dir.path().string()), "") << "a folder is not hashed";
}

// A field of the post-check is used when it is set, and the file on disk fills the gap when the
// digest is empty or the size is 0. The image check is null when no post-check ran and false when
// one ran without passing it, so the two must not be merged.
TEST(OutputFileMeta, PrefersThePostCheckDigestAndSize) {
    TempDir dir;
    const fs::path out = dir.write("masked_a.txt", "abc");
    // Differs from the digest of the file's real content, as 4096 differs from its real size of 3,
    // so the expected record reveals which source was used.
    const std::string pc_sha(64, 'f');
    const struct {
        const char* name;
        std::string path;
        DocumentReport report;
        json expected;
    } cases[] = {
        {"text run hashes the written file",
         out.string(),
         DocumentReport{},
         {{"output_filename", "masked_a.txt"},
          {"output_size", 3},
          {"output_sha256", SHA256_ABC},
          {"pdf_engine", ""},
          {"post_check_severity", ""},
          {"image_only_passed", nullptr}}},
        {"PDF run takes the post-check's values",
         out.string(),
         with_post_check({{"sha256", pc_sha},
                          {"file_size", 4096},
                          {"severity_level", "warn"},
                          {"image_only_passed", true}},
                         "raster"),
         {{"output_filename", "masked_a.txt"},
          {"output_size", 4096},
          {"output_sha256", pc_sha},
          {"pdf_engine", "raster"},
          {"post_check_severity", "warn"},
          {"image_only_passed", true}}},
        {"unset post-check values fall back to the file",
         out.string(),
         with_post_check({{"sha256", ""}, {"file_size", 0}, {"severity_level", "fail"}}),
         {{"output_filename", "masked_a.txt"},
          {"output_size", 3},
          {"output_sha256", SHA256_ABC},
          {"pdf_engine", ""},
          {"post_check_severity", "fail"},
          {"image_only_passed", false}}},
        {"missing output file",
         (dir.path() / "none.txt").string(),
         DocumentReport{},
         {{"output_filename", "none.txt"},
          {"output_size", 0},
          {"output_sha256", ""},
          {"pdf_engine", ""},
          {"post_check_severity", ""},
          {"image_only_passed", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(compute_output_file_meta(c.path, c.report)).dump(), c.expected.dump());
    }
}

// Residuals are grouped by category, with empty and missing categories together under "unknown":
// four residuals give metadata 2 and unknown 2. The failed case has one error and no residuals, so
// the error count must be copied from the post-check and not derived from the list.
TEST(PostCheckSummary, SummarisesThePostCheck) {
    const struct {
        const char* name;
        json post_check;
        json expected;
    } cases[] = {
        {"no post-check", nullptr, json::object()},
        {"full post-check",
         {{"passed", true},
          {"residuals",
           {{{"category", "metadata"}, {"detail", "d"}, {"severity", "warning"}},
            {{"category", ""}, {"severity", "warning"}},
            {{"category", "metadata"}, {"severity", "warning"}},
            {{"detail", "x"}}}},
          {"sha256", "abc"},
          {"severity_level", "warn"},
          {"warnings_count", 3},
          {"errors_count", 0},
          {"image_only_passed", true}},
         {{"severity_level", "warn"},
          {"passed", true},
          {"warnings_count", 3},
          {"errors_count", 0},
          {"image_only_passed", true},
          {"residuals_count", 4},
          {"residuals_by_category", {{"metadata", 2}, {"unknown", 2}}},
          {"output_sha256", "abc"}}},
        {"failed post-check",
         {{"passed", false}, {"severity_level", "fail"}, {"errors_count", 1}},
         {{"severity_level", "fail"},
          {"passed", false},
          {"warnings_count", 0},
          {"errors_count", 1},
          {"image_only_passed", false},
          {"residuals_count", 0},
          {"residuals_by_category", json::object()},
          {"output_sha256", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a named variable so that the post-check handed to the summary on the next line
        // still exists while it is read.
        const DocumentReport report = with_post_check(c.post_check);
        EXPECT_EQ(to_json(compute_post_check_summary(report.post_check_if_run())).dump(),
                  c.expected.dump());
    }
}

// A log that exists but has no hashed entry reports GENESIS as its latest hash, while a missing
// log reports an empty string, so a reader can tell the two apart.
TEST(AuditChainSummary, ReportsWhereTheChainStands) {
    TempDir dir;
    const fs::path empty = dir.write("empty.jsonl", "");
    // The second entry's prev_hash repeats the first one's entry_hash, which makes one segment.
    // The hashes are plain repeated digits, so the summary has to report the stored value of the
    // last entry without recomputing it.
    const fs::path chained = dir.write(
        "log.jsonl", "{\"action\": \"a\", \"prev_hash\": \"GENESIS\", \"entry_hash\": \"" +
                         std::string(64, '1') + "\"}\n{\"action\": \"b\", \"prev_hash\": \"" +
                         std::string(64, '1') + "\", \"entry_hash\": \"" + std::string(64, '2') +
                         "\"}\n");
    // A line without an entry_hash before any chain has begun. It starts no segment and is not
    // counted as unhashed after the chain.
    const fs::path legacy = dir.write("legacy.jsonl", "{\"action\": \"old\"}\n");
    // A second segment from GENESIS and an unhashed line inside the chain.
    const fs::path restarted = dir.write(
        "restarted.jsonl", "{\"action\": \"a\", \"entry_hash\": \"" + std::string(64, '1') +
                               "\"}\n{\"action\": \"inserted\"}\n{\"action\": \"b\", \"prev_hash\": "
                               "\"GENESIS\", \"entry_hash\": \"" + std::string(64, '3') + "\"}\n");
    const struct {
        const char* name;
        std::string path;
        bool exists;
        std::string latest;
        // For the restarted log the first hashed line opens segment 1, the inserted line adds 1 to
        // the unhashed count, and the entry that points back to GENESIS opens segment 2. For paths
        // without a log these two values are not compared.
        int segments, unhashed_after;
    } cases[] = {
        {"no path", "", false, "", 0, 0},
        {"missing log", (dir.path() / "none.jsonl").string(), false, "", 0, 0},
        {"empty log", empty.string(), true, "GENESIS", 0, 0},
        {"log with legacy lines only", legacy.string(), true, "GENESIS", 0, 0},
        {"chained log", chained.string(), true, std::string(64, '2'), 1, 0},
        {"restarted log", restarted.string(), true, std::string(64, '3'), 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built in the order of the real record, with the two chain fields appended last, because
        // the final comparison is between dumped texts.
        json expected = {{"audit_log_path", c.path},
                         {"audit_log_exists", c.exists},
                         {"latest_entry_hash", c.latest}};
        // The chain's shape is added only for a log that exists.
        if (c.exists) {
            expected["chained_segments"] = c.segments;
            expected["unhashed_after_chain"] = c.unhashed_after;
        }
        EXPECT_EQ(to_json(compute_audit_chain_summary(c.path)).dump(), expected.dump());
    }
}

}  // namespace
}  // namespace mireval
