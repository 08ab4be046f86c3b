/*
 * Runs the policy update and atomic file helpers against real files in a temporary folder and
 * compares the results byte by byte. Most tests walk a table of cases: each case clears the
 * folder, writes its starting files, makes one call, then checks the files, the returned JSON or
 * the error, and that no temporary file is left. Calls made through the fixture's apply helper
 * turn reviewer decisions into spans and actions joined by span_id, and two of the tests then
 * check the newest audit record. The fixture's four paths are the state the helpers share, so the
 * folder must be cleared before a case writes its files. Failure cases check that the old content
 * survives untouched.
 */
#include "policy_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atomic_io.h"
#include "audit_log.h"
#include "errors.h"
#include "policy_loader.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, the tests also ask fs::exists. Binary mode keeps CR LF visible to the
// comparisons.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders, so a case can write below a folder that reset() has just
// removed. It truncates in place and follows links, unlike the atomic writers under test, so it
// serves only to prepare files.
void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code a missing folder gives an end iterator instead of an exception, so the
    // result is then an empty list.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // rfind limited to position 0 is a starts-with test: ".tmp_x" matches, "a.tmp_x" does not.
        if (name.rfind(".tmp_", 0) == 0) names.push_back(name);
    }
    return names;
}

// The order of the keys matters: ordered_json keeps insertion order and compares objects in that
// order, so "op" must come before "term" here for an expected entry to equal the one returned.
json entry(const std::string& op, const std::string& term) {
    json e = json::object();
    e["op"] = op;
    e["term"] = term;
    return e;
}

// One decision: the operation and the finding's text.
struct Decision {
    std::string op;
    std::string original;
};

// Holds one private folder per test and the three paths below it. Cases within a test share that
// folder, which is why their loops call reset() first.
class PolicyUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random number keeps two runs of the same test, for example in parallel processes,
        // out of each other's folder. Only paths are set here; nothing is created on disk yet.
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               ("policy_update_test_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(rd()));
        policy_ = dir_ / "resources" / "masking_policy.yaml";
        companies_ = dir_ / "resources" / "dict" / "custom_companies.txt";
        audit_ = dir_ / "state" / "audit_log.jsonl";
    }
    void TearDown() override {
        // The error code form keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Returns the disk to a known start: only the "resources" folder exists, with no policy,
    // dictionary or audit log in it. A test that needs the "dict" folder has to create it,
    // directly or through write_bytes.
    void reset() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(policy_.parent_path());
    }

    // One span per decision ("span_000001", ...) and one action for each.
    json apply(const std::vector<Decision>& decisions, const json& extra_actions = json::array()) {
        json spans = json::array();
        json actions = json::array();
        for (size_t i = 0; i < decisions.size(); ++i) {
            // Builds the id from a fixed run of five zeros and the one-based index: i = 0 gives
            // "span_000001". Span and action must carry the same id, as that is how an operation
            // finds its text.
            const std::string id = "span_" + std::string(5, '0') + std::to_string(i + 1);
            // Type and offsets are the same for every span; the cases vary only the text and the
            // operation.
            spans.push_back(json{{"span_id", id},
                                 {"original", decisions[i].original},
                                 {"entity_type", "COMPANY"},
                                 {"start", 0},
                                 {"end", 1}});
            actions.push_back(json{{"span_id", id}, {"op", decisions[i].op}});
        }
        // These go in without a matching span, which lets a case send an action whose span_id is
        // unknown.
        for (const json& a : extra_actions) actions.push_back(a);
        const json user_actions = json{{"doc_id", "契約書.docx"}, {"actions", actions}};
        return apply_user_actions(policy_, spans, user_actions, companies_, audit_);
    }

    // The call's audit record: the doc_id and exactly the applied entries.
    void expect_audit_record(const json& applied) {
        const std::string log = read_bytes(audit_);
        // Stops this helper before size() - 2 is computed on an empty log. An ASSERT returns from
        // the helper only, so the calling test goes on.
        ASSERT_FALSE(log.empty());
        // Finds the start of the last line. The search begins before the final line break: in
        // "r1\nr2\n" (6 bytes) it starts at 4, finds the break at 2, and the record starts at 3.
        // With a single record there is no earlier break and the whole log is parsed.
        const size_t start = log.rfind('\n', log.size() - 2);
        const json record = json::parse(log.substr(start == std::string::npos ? 0 : start + 1));
        EXPECT_EQ(record["doc_id"], "契約書.docx");
        EXPECT_EQ(record["actions"], applied);
        // The call's entries belong in the one "actions" list; a record with a singular "action"
        // key would have another shape.
        EXPECT_FALSE(record.contains("action"));
        EXPECT_TRUE(verify_audit_log(audit_.string())["passed"].get<bool>());
    }

    // All three file paths lie below dir_, so removing dir_ clears everything a case made.
    fs::path dir_, policy_, companies_, audit_;
};

// Checks each case three ways: the returned entries, the policy as parsed, and the exact bytes.
// The parsed form shows the meaning is right, the bytes show that comments and layout survived.
TEST_F(PolicyUpdateTest, AlwaysKeepAddsToTheAllowList) {
    const std::string with_terms =
        "# reviewer terms\nglobal:\n  allowlist:\n    terms:\n      - 甲\n";
    struct Case {
        const char* what;
        std::string policy_yaml;
        std::vector<Decision> decisions;
        json extra_actions;
        json expected_policy;
        json expected_applied;
        std::string expected_bytes;  // the file's text is kept, one item line added
    };
    // Terms are taken literally. " 山田 " keeps its blanks, and so must be written in quotes, since
    // YAML drops blanks around a plain scalar. A term that is already listed, or empty, gives no
    // entry in the result, while an unknown operation does give one.
    const Case cases[] = {
        {"new term",
         with_terms,
         {{ALWAYS_KEEP, "山田太郎"}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["甲","山田太郎"]}}})"),
         json::array({entry(ALWAYS_KEEP, "山田太郎")}),
         with_terms + "      - 山田太郎\n"},
        {"term already listed: no entry, file still rewritten",
         with_terms,
         {{ALWAYS_KEEP, "甲"}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["甲"]}}})"),
         json::array(),
         with_terms},
        {"same term twice in one call is added once",
         with_terms,
         {{ALWAYS_KEEP, "山田"}, {ALWAYS_KEEP, "山田"}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["甲","山田"]}}})"),
         json::array({entry(ALWAYS_KEEP, "山田")}),
         with_terms + "      - 山田\n"},
        {"empty text changes nothing",
         with_terms,
         {{ALWAYS_KEEP, ""}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["甲"]}}})"),
         json::array(),
         with_terms},
        {"text kept untrimmed",
         with_terms,
         {{ALWAYS_KEEP, " 山田 "}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["甲"," 山田 "]}}})"),
         json::array({entry(ALWAYS_KEEP, " 山田 ")}),
         with_terms + "      - \" 山田 \"\n"},
        {"policy without a global section",
         "version: 1\noutput:\n  mode: LABEL\n",
         {{ALWAYS_KEEP, "乙社"}},
         json::array(),
         json::parse(
             R"({"version":1,"output":{"mode":"LABEL"},"global":{"allowlist":{"terms":["乙社"]}}})"),
         json::array({entry(ALWAYS_KEEP, "乙社")}),
         "version: 1\noutput:\n  mode: LABEL\nglobal:\n  allowlist:\n    terms:\n      - 乙社\n"},
        {"empty policy file",
         "",
         {{ALWAYS_KEEP, "乙社"}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["乙社"]}}})"),
         json::array({entry(ALWAYS_KEEP, "乙社")}),
         "global:\n  allowlist:\n    terms:\n      - 乙社\n"},
        {"unknown operation is recorded as skipped",
         with_terms,
         {{"ALWAYS_SOMETHING", "山田"}},
         json::array(),
         json::parse(R"({"global":{"allowlist":{"terms":["甲"]}}})"),
         json::array({[] {
             json e = entry("ALWAYS_SOMETHING", "山田");
             // Added after "op" and "term", because the comparison depends on key order.
             e["skipped"] = true;
             return e;
         }()}),
         with_terms},
        {"action for an unknown span leaves no trace",
         with_terms,
         {},
         json::array({json{{"span_id", "span_999999"}, {"op", ALWAYS_KEEP}}}),
         json::parse(R"({"global":{"allowlist":{"terms":["甲"]}}})"),
         json::array(),
         with_terms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        write_bytes(policy_, c.policy_yaml);
        const json result = apply(c.decisions, c.extra_actions);

        // "applied" has to be set before "policy_path" for the ordered comparison below to hold.
        json expected_result = json::object();
        expected_result["applied"] = c.expected_applied;
        expected_result["policy_path"] = policy_.string();
        EXPECT_EQ(result, expected_result);
        EXPECT_EQ(load_policy(policy_), c.expected_policy);
        EXPECT_EQ(read_bytes(policy_), c.expected_bytes);
        // Keeping a term concerns the policy alone, so the call must not create a dictionary.
        EXPECT_FALSE(fs::exists(companies_));
        EXPECT_TRUE(temp_files(policy_.parent_path()).empty());
        // A record is expected even when nothing was applied; its "actions" is then an empty list.
        expect_audit_record(c.expected_applied);
    }
}

// Covers how a term joins the dictionary: one term per line, a missing final line break supplied
// first, and no second copy of a term that is already there.
TEST_F(PolicyUpdateTest, AlwaysMaskAsCompanyAppendsToTheDictionary) {
    struct Case {
        const char* what;
        // No value means that no dictionary exists before the call; an empty string would mean an
        // empty file.
        std::optional<std::string> dictionary;
        std::vector<std::string> terms;
        // No value means that the call must not create the dictionary.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"missing dictionary is created", std::nullopt, {"株式会社テスト"}, "株式会社テスト\n"},
        {"appended after the last line", "A社\n", {"B社"}, "A社\nB社\n"},
        {"last line without a line break", "A社", {"B社"}, "A社\nB社\n"},
        {"same term twice in one call is written once", "A社\n", {"B社", "B社"}, "A社\nB社\n"},
        {"already held with other white space", "  B社 \nC社\n", {"B社"}, "  B社 \nC社\n"},
        {"CR LF dictionary already holding it", "A社\r\n", {"A社"}, "A社\r\n"},
        {"written without surrounding blanks", "A社\n", {" \u3000B社\t"}, "A社\nB社\n"},
        {"blank term is not written", std::nullopt, {" \u3000 "}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        write_bytes(policy_, "global:\n  allowlist:\n    terms:\n      - 甲\n");
        if (c.dictionary) write_bytes(companies_, *c.dictionary);

        std::vector<Decision> decisions;
        json expected_applied = json::array();
        for (const std::string& term : c.terms) {
            decisions.push_back({ALWAYS_MASK_AS_COMPANY, term});
            // One entry is expected per decision, with the text untrimmed, even when the term is a
            // duplicate or blank and the dictionary does not change. This differs from
            // ALWAYS_KEEP, where such a term gives no entry.
            expected_applied.push_back(entry(ALWAYS_MASK_AS_COMPANY, term));
        }
        const json result = apply(decisions);

        EXPECT_EQ(result["applied"], expected_applied);
        if (c.expected) {
            EXPECT_EQ(read_bytes(companies_), *c.expected);
        } else {
            EXPECT_FALSE(fs::exists(companies_));
        }
        // Masking a company must leave the allow-list as it was.
        EXPECT_EQ(load_policy(policy_),
                  json::parse(R"({"global":{"allowlist":{"terms":["甲"]}}})"));
        expect_audit_record(expected_applied);
    }
}

// A link planted at the dictionary is replaced by the new dictionary, never
// written through: the file it pointed at keeps its bytes.
TEST_F(PolicyUpdateTest, AlwaysMaskAsCompanyNeverWritesThroughALink) {
    reset();
    write_bytes(policy_, "global:\n  allowlist:\n    terms:\n      - 甲\n");
    const fs::path victim = dir_ / "victim.txt";
    write_bytes(victim, "A社\n");
    // reset() makes only "resources", and create_symlink needs the "dict" folder to exist.
    fs::create_directories(companies_.parent_path());
    fs::create_symlink(victim, companies_);
    apply({{ALWAYS_MASK_AS_COMPANY, "B社"}});
    EXPECT_EQ(read_bytes(victim), "A社\n");
    EXPECT_FALSE(fs::is_symlink(companies_));
    // The new file holds A社 as well: the old terms were read through the link, and only the write
    // replaces the link itself.
    EXPECT_EQ(read_bytes(companies_), "A社\nB社\n");
}

// Each case must fail with an Error and leave the disk as it was before the call, whether the
// cause is the disk, the policy's structure, the term or the span.
TEST_F(PolicyUpdateTest, FailedCallLeavesThePolicyAndWritesNoAuditRecord) {
    const std::string good_policy = "global:\n  allowlist:\n    terms:\n      - 甲\n";
    struct Case {
        const char* what;
        std::optional<std::string> policy_yaml;
        json spans;
        bool file_size_limit;  // the temporary policy file cannot be written
    };
    const json keep_span = json::array({json{{"span_id", "s1"}, {"original", "山田"}}});
    // The bytes FF FE never occur in UTF-8, so that term cannot be stored as YAML text. For the
    // structure cases, a key that is present with the wrong kind of value, or with none, is an
    // error; only an absent key is filled in, as other tests show.
    const Case cases[] = {
        {"policy write fails", good_policy, keep_span, true},
        {"term that YAML text cannot carry", good_policy,
         json::array({json{{"span_id", "s1"}, {"original", std::string("\xff\xfe")}}}), false},
        {"missing policy file", std::nullopt, keep_span, false},
        {"global is not a mapping", "global: 5\n", keep_span, false},
        {"global is empty", "global:\n", keep_span, false},
        {"allowlist is not a mapping", "global:\n  allowlist: [1]\n", keep_span, false},
        {"terms is not a list", "global:\n  allowlist:\n    terms: x\n", keep_span, false},
        {"span without span_id", good_policy, json::array({json{{"original", "山田"}}}), false},
    };
    const json user_actions = json{
        {"doc_id", "d"}, {"actions", json::array({json{{"span_id", "s1"}, {"op", ALWAYS_KEEP}}})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Written before the fork, so the size limit in the child does not touch the setup.
        if (c.policy_yaml) write_bytes(policy_, *c.policy_yaml);

        if (c.file_size_limit) {
            // A file size limit binds root too, unlike a read-only folder; it
            // is set in a child so that this process keeps its limits.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // By default SIGXFSZ kills the process that passes the limit. Ignored, it lets the
                // write fail with EFBIG, which the code under test can report as an error.
                std::signal(SIGXFSZ, SIG_IGN);
                // 16 bytes is less than any version of the policy: its first two lines, "global:"
                // and "  allowlist:", already take 21 bytes.
                const rlimit limit{16, 16};
                setrlimit(RLIMIT_FSIZE, &limit);
                // Stays 2 if the call returns without throwing, so a missing failure is told apart
                // from a wrong exception type.
                int status = 2;
                try {
                    apply_user_actions(policy_, c.spans, user_actions, companies_, audit_);
                } catch (const Error&) {
                    status = 0;
                } catch (...) {
                    status = 3;
                }
                // Leaves the child at once. A normal return would carry on with the test loop and
                // run TearDown in the child, removing the folder the parent still checks.
                _exit(status);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // WEXITSTATUS means something only after a normal exit, so a child killed by a signal
            // is reported here.
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure, 3: not an Error";
        } else {
            EXPECT_THROW(apply_user_actions(policy_, c.spans, user_actions, companies_, audit_),
                         Error);
        }

        if (c.policy_yaml) {
            EXPECT_EQ(read_bytes(policy_), *c.policy_yaml);
        } else {
            EXPECT_FALSE(fs::exists(policy_));
        }
        EXPECT_TRUE(temp_files(policy_.parent_path()).empty());
        // reset() removed any earlier log, so a file here could only come from the failed call.
        EXPECT_FALSE(fs::exists(audit_));
    }
}

// A change of the allow-list edits the one list item line (or the one line of
// a flow list) and leaves every other byte of the user's file: the comments
// above, inside and after the list, the other keys, the line breaks. The file
// then reads as before plus the change.
TEST_F(PolicyUpdateTest, AllowListChangeKeepsTheRestOfTheFile) {
    const std::string commented =
        "# 設定ファイル\n"
        "version: 1   # 版\n"
        "global:\n"
        "  # 許可リスト\n"
        "  allowlist:\n"
        "    terms:\n"
        "      # 当事者の呼び名\n"
        "      - 甲\n"
        "      - 乙  # 相手方\n"
        "    # リストの後\n"
        "    other: x\n"
        "# 末尾\n";
    // Applied after the replacement in the expected texts, so the search strings can be written
    // with plain line breaks.
    const auto crlf = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // Replaces the first match only. It runs while the table is being built, before any case name
    // is traced, so a search text that is not found is printed with the failure.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string flow = "# 上\nglobal:\n  allowlist:\n    terms: [甲, 乙]  # 流れ\n# 下\n";
    const std::string flow_mapping =
        "# 上\nversion: 1\nglobal: {allowlist: {terms: [甲]}}\n# 下\noutput:\n  mode: LABEL\n";
    struct Case {
        const char* what;
        std::string before;
        bool add;  // otherwise remove
        std::string term;
        std::string after;
    };
    // Items are quoted only where plain text would read differently: "a: b" would become a
    // mapping, and "A,B" inside a flow list would become two items. Removing the only item has to
    // write "[]", since a key with nothing after it reads as null, not as a list.
    const Case cases[] = {
        {"comments above, inside and after the list: add", commented, true, "山田",
         replaced(commented, "      - 乙  # 相手方\n", "      - 乙  # 相手方\n      - 山田\n")},
        {"comments above, inside and after the list: remove the first", commented, false, "甲",
         replaced(commented, "      - 甲\n", "")},
        {"comments above, inside and after the list: remove the one with a comment", commented,
         false, "乙", replaced(commented, "      - 乙  # 相手方\n", "")},
        {"CR LF line breaks: add", crlf(commented), true, "山田",
         crlf(replaced(commented, "      - 乙  # 相手方\n", "      - 乙  # 相手方\n      - 山田\n"))},
        {"CR LF line breaks: remove", crlf(commented), false, "甲",
         crlf(replaced(commented, "      - 甲\n", ""))},
        {"items at the key's own indent", "global:\n  allowlist:\n    terms:\n    - 甲\n# 後\n", true,
         "山田", "global:\n  allowlist:\n    terms:\n    - 甲\n    - 山田\n# 後\n"},
        {"last line without a break", "global:\n  allowlist:\n    terms:\n      - 甲", true, "山田",
         "global:\n  allowlist:\n    terms:\n      - 甲\n      - 山田\n"},
        {"unterminated last item removed", "global:\n  allowlist:\n    terms:\n      - 甲\n      - 乙",
         false, "乙", "global:\n  allowlist:\n    terms:\n      - 甲"},
        {"the only item removed leaves an empty list",
         "global:\n  allowlist:\n    terms:  # 語句\n      - 甲\n# 後\n", false, "甲",
         "global:\n  allowlist:\n    terms: [] # 語句\n# 後\n"},
        {"a quoted item is found for removal", "global:\n  allowlist:\n    terms:\n      - \"甲\"\n      - 'no'\n",
         false, "no", "global:\n  allowlist:\n    terms:\n      - \"甲\"\n"},
        {"a term that needs quotes", commented, true, "a: b",
         replaced(commented, "      - 乙  # 相手方\n", "      - 乙  # 相手方\n      - \"a: b\"\n")},
        {"flow list: add", flow, true, "山田", replaced(flow, "[甲, 乙]", "[甲, 乙, 山田]")},
        {"flow list: remove the first", flow, false, "甲", replaced(flow, "[甲, 乙]", "[乙]")},
        {"flow list: remove the last", flow, false, "乙", replaced(flow, "[甲, 乙]", "[甲]")},
        {"flow list: a term with a comma is quoted", flow, true, "A,B",
         replaced(flow, "[甲, 乙]", "[甲, 乙, \"A,B\"]")},
        {"empty flow list", "global:\n  allowlist:\n    terms: []\n  x: 1\n", true, "山田",
         "global:\n  allowlist:\n    terms: [山田]\n  x: 1\n"},
        {"list missing", "# 上\nglobal:\n  allowlist:\n    other: 1\n# 下\n", true, "山田",
         "# 上\nglobal:\n  allowlist:\n    other: 1\n    terms:\n      - 山田\n# 下\n"},
        {"allow-list missing", "global:\n  # 中\n  other: 1\nversion: 1\n", true, "山田",
         "global:\n  # 中\n  other: 1\n  allowlist:\n    terms:\n      - 山田\nversion: 1\n"},
        {"global missing", "# 上\nversion: 1\n", true, "山田",
         "# 上\nversion: 1\nglobal:\n  allowlist:\n    terms:\n      - 山田\n"},
        {"the first-start policy: add", std::string(POLICY_TEMPLATE), true, "山田",
         replaced(std::string(POLICY_TEMPLATE), "      - \"丁\"\n", "      - \"丁\"\n      - 山田\n")},
        {"the first-start policy: remove a quoted role", std::string(POLICY_TEMPLATE), false, "甲",
         replaced(std::string(POLICY_TEMPLATE), "      - \"甲\"\n", "")},
        {"flow mapping: only the global section is written anew", flow_mapping, true, "山田",
         replaced(flow_mapping, "global: {allowlist: {terms: [甲]}}\n",
                  "global:\n  allowlist:\n    terms:\n      - 甲\n      - 山田\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        write_bytes(policy_, c.before);
        // Has to be read before the update, as it is the base for the expected result.
        const json before = load_policy(policy_);
        // The callback edits the list in place, and update_allowlist returns the whole resulting
        // policy, not just the terms.
        const json written = update_allowlist(policy_, [&](json& terms) {
            if (c.add) {
                terms.push_back(c.term);
            } else {
                // Erases every item equal to the term. The comparison is between JSON values, so
                // the term is wrapped as a JSON string.
                terms.erase(std::remove(terms.begin(), terms.end(), json(c.term)), terms.end());
            }
            return true;
        });
        EXPECT_EQ(read_bytes(policy_), c.after);
        EXPECT_EQ(load_policy(policy_), written);
        // What the file held before, plus the change and nothing else.
        json expected = before;
        // operator[] adds the missing keys at the end, which is also where the writer puts them:
        // "version: 1" becomes version, then global. The ordered comparison relies on this match.
        json& terms = expected["global"]["allowlist"]["terms"];
        // A path that was just created holds null, which must become an empty list before a term
        // can be added.
        if (!terms.is_array()) terms = json::array();
        if (c.add) {
            terms.push_back(c.term);
        } else {
            terms.erase(std::remove(terms.begin(), terms.end(), json(c.term)), terms.end());
        }
        EXPECT_EQ(written, expected);
        EXPECT_TRUE(temp_files(policy_.parent_path()).empty());
    }
}

// --------------------------------------------------------------- atomic write

TEST_F(PolicyUpdateTest, AtomicWriteReplacesTheWholeFile) {
    struct Case {
        const char* what;
        std::string relative;
        std::optional<std::string> existing;
        std::string data;
        std::string encoding;
    };
    // The long name has 240 + 5 = 245 bytes, 10 short of the usual limit of 255, so a temporary
    // name made by adding much to the target's name would not fit. The encoding column also shows
    // that "utf-8", "UTF-8" and "utf8" are all accepted.
    const Case cases[] = {
        {"new file in a new folder", "a/b/new.txt", std::nullopt, "一行目\n", "utf-8"},
        {"existing file replaced", "old.txt", "old content that is longer\n", "新\n", "utf-8"},
        {"line breaks written as given", "breaks.txt", std::nullopt, "a\nb\r\nc", "UTF-8"},
        {"empty text", "empty.txt", "something\n", "", "utf8"},
        {"long file name", std::string(240, 'p') + ".yaml", "x\n", "y\n", "utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const fs::path path = dir_ / c.relative;
        if (c.existing) write_bytes(path, *c.existing);
        atomic_write_text(path, c.data, c.encoding);
        EXPECT_EQ(read_bytes(path), c.data);
        EXPECT_TRUE(temp_files(path.parent_path()).empty());
    }
}

TEST_F(PolicyUpdateTest, FailedAtomicWriteLeavesTheOldFileAndNoTemporary) {
    // Selects the obstacle: File is an ordinary file that could be replaced, Folder puts a folder
    // at the target path, and UnderAFile uses a regular file as the target's parent.
    enum class Target { File, Folder, UnderAFile };
    struct Case {
        const char* what;
        Target target;
        std::string data;
        std::string encoding;
    };
    const Case cases[] = {
        {"target is a folder", Target::Folder, "new\n", "utf-8"},
        {"folder is a file", Target::UnderAFile, "new\n", "utf-8"},
        {"unsupported encoding", Target::File, "new\n", "shift_jis"},
        {"text not UTF-8", Target::File, "new \xff\n", "utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const fs::path file = dir_ / "masking_policy.yaml";
        fs::path target = file;
        if (c.target == Target::Folder) {
            // The inner folder makes the target a folder with content, and its survival shows that
            // nothing was removed to make room.
            fs::create_directories(file / "inside");
        } else {
            write_bytes(file, "old: content\n");
        }
        if (c.target == Target::UnderAFile) target = file / "child.yaml";

        // Bad data and a bad encoding name must raise the same error type as a failure on disk.
        EXPECT_THROW(atomic_write_text(target, c.data, c.encoding), FileWriteError);
        if (c.target == Target::Folder) {
            EXPECT_TRUE(fs::is_directory(file / "inside"));
        } else {
            EXPECT_EQ(read_bytes(file), "old: content\n");
        }
        EXPECT_TRUE(temp_files(dir_).empty());
    }
}

TEST_F(PolicyUpdateTest, StreamedAtomicWriteReplacesWholeOrNothing) {
    const fs::path file = dir_ / "payload.json";
    write_bytes(file, "old\n");
    // Larger than any buffer on the way, written in many small pieces.
    std::string expected;
    // The 200000 pieces come to 1,888,890 bytes. The same loop builds the expected text, so a lost
    // or repeated piece shows up in the comparison.
    atomic_write_stream(file, [&](std::ostream& out) {
        for (int i = 0; i < 200000; ++i) {
            const std::string piece = "行" + std::to_string(i) + "\n";
            out << piece;
            expected += piece;
        }
    });
    EXPECT_EQ(read_bytes(file), expected);
    EXPECT_TRUE(temp_files(dir_).empty());

    // A writer that fails half-way, by exception or by failing its stream.
    EXPECT_THROW(atomic_write_stream(file,
                                     [](std::ostream& out) {
                                         // Enough output to reach the temporary file before the
                                         // exception, so both the cleanup and the untouched target
                                         // are put to the test.
                                         out << std::string(100000, 'x');
                                         throw Error("serialisation failed");
                                     }),
                 Error);
    EXPECT_EQ(read_bytes(file), expected);
    EXPECT_THROW(atomic_write_stream(file,
                                     [](std::ostream& out) {
                                         out << "partial";
                                         // This writer returns normally, so the stream's state is
                                         // the only sign that it failed; it must be checked before
                                         // the target is replaced.
                                         out.setstate(std::ios::badbit);
                                     }),
                 FileWriteError);
    EXPECT_EQ(read_bytes(file), expected);
    EXPECT_TRUE(temp_files(dir_).empty());
}

}  // namespace
}  // namespace mireval

namespace mireval {
namespace {

// The source is copied to a new file that takes the link's place, so the linked file is not
// written. The fixture is visible here because the unnamed namespace is the same one throughout a
// translation unit.
TEST_F(PolicyUpdateTest, CopyReplacesALinkAtTheTargetAndKeepsTheTime) {
    const fs::path from = dir_ / "masked.txt";
    const fs::path victim = dir_ / "victim.txt";
    const fs::path to = dir_ / "saved.txt";
    write_bytes(from, std::string("[PERSON_01] 様\n") + std::string(200000, 'x'));
    write_bytes(victim, "untouched\n");
    // Moves the source two days into the past, so a copied time cannot be confused with the time
    // of the copy.
    fs::last_write_time(from, fs::last_write_time(from) - std::chrono::hours(48));
    fs::create_symlink(victim, to);

    atomic_copy_file(from, to);
    EXPECT_FALSE(fs::is_symlink(to));
    EXPECT_EQ(read_bytes(to), read_bytes(from));
    EXPECT_EQ(read_bytes(victim), "untouched\n");
    EXPECT_EQ(fs::last_write_time(to), fs::last_write_time(from));

    // An empty file copies as an empty file; a missing one is an error that
    // leaves the target as it was.
    write_bytes(from, "");
    atomic_copy_file(from, to);
    EXPECT_EQ(read_bytes(to), "");
    write_bytes(to, "kept\n");
    // The target holds new text by now, so an early truncation caused by the missing source would
    // show in the next check.
    EXPECT_THROW(atomic_copy_file(dir_ / "missing.txt", to), FileWriteError);
    EXPECT_EQ(read_bytes(to), "kept\n");
    EXPECT_TRUE(temp_files(dir_).empty());
}

}  // namespace
}  // namespace mireval
