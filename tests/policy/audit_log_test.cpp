/*
 * Exercises a hash-chained audit log through its public calls and a few underscore-named helpers.
 * The expected text and digests are mostly built by hand, so the library is not simply compared
 * with itself. The tests first pin the canonical JSON text that is hashed, then the appended line,
 * then what verification reports, and finally repair, a cached chain head and parallel writers.
 * Fixture tests share one pattern: append records to a log in a private folder, rewrite the file's
 * raw bytes, then call the library again. A record's prev_hash is the entry_hash of the chained
 * record before it, or GENESIS at a start, and the tests follow that link through each kind of
 * damage.
 */
#include "audit_log.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include "errors.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Computed here with OpenSSL directly, not through the code under test.
std::string sha256_hex(std::string_view bytes) {
    // EVP_MAX_MD_SIZE fits the largest digest OpenSSL can produce; only the first `size` bytes are
    // filled, which is 32 for SHA-256 and so gives 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md;
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr), 1);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // The high four bits come first and the digits are lower case, so the byte 0xAF becomes
        // "af". Stored hashes are compared as text, so the case matters.
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 0xF];
    }
    return out;
}

// Binary mode keeps CR LF and invalid UTF-8 exactly as stored, which the byte-for-byte comparisons
// rely on. A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file, and the stream closes on return, so the bytes are there for the next
// call. Folders are not created: tests that write to log_ do so only after an append has made its
// parent folder.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Splits at line feeds without keeping them. A final line feed adds no extra entry, so "a\nb" and
// "a\nb\n" both give two lines, while a blank line in between is kept as an empty string so that
// positions still match line numbers. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        // Without a further line feed nl is npos, and the huge count that results is cut by substr
        // to the rest of the text.
        lines.push_back(text.substr(from, nl - from));
        from = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// The line end follows the last line too, so a log rebuilt with it ends in a complete line and is
// not taken for a torn one.
std::string join_lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string out;
    for (const std::string& line : lines) out += line + end;
    return out;
}

// Verification messages quote only the first 16 of a hash's 64 digits, so the expected texts are
// shortened the same way.
std::string first16(const std::string& s) { return s.substr(0, 16); }

// Keys keep this insertion order in ordered_json and therefore in the log line. The number makes
// records distinguishable both in doc_id and in n, and the Japanese prefix puts multi-byte
// characters in the line, which the torn-line test cuts through.
json payload(int n) {
    json p = json::object();
    p["action"] = "process_file";
    p["doc_id"] = "契約書_" + std::to_string(n);
    p["n"] = n;
    return p;
}

// Gives each test its own folder and a log path inside it. The log itself does not exist until the
// test appends.
class AuditLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random number is added to the test name so that two runs of the same test at once do
        // not share a folder.
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               ("audit_log_test_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(rd()));
        fs::create_directories(dir_);
        // The "state" folder is deliberately left uncreated here, so the first append has to
        // create it along with the log.
        log_ = (dir_ / "state" / "audit_log.jsonl").string();
    }
    void TearDown() override {
        // With an error code, remove_all reports failure there and does not throw, so a failed
        // clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Every line after the first chains to the line before it; a GENESIS in
    // the middle would mean the chain was restarted (forked) somewhere.
    void expect_one_unbroken_chain(size_t expected_lines) {
        // Passing verification is not enough on its own, because a log with a second segment that
        // starts from GENESIS also passes. The walk below rules that out.
        const json result = verify_audit_log(log_);
        EXPECT_TRUE(result["passed"].get<bool>()) << result.dump();
        EXPECT_EQ(result["checked_lines"], expected_lines);
        const std::vector<std::string> lines = split_lines(read_bytes(log_));
        // A fatal assertion leaves only this helper, not the calling test, which is why the calls
        // to it come last.
        ASSERT_EQ(lines.size(), expected_lines);
        // Starting from GENESIS_HASH makes the first record prove that it opens the chain; after
        // that, each record must name the hash stored in the line directly above it.
        std::string previous = GENESIS_HASH;
        for (size_t i = 0; i < lines.size(); ++i) {
            const json record = json::parse(lines[i]);
            ASSERT_EQ(record["prev_hash"], previous) << "line " << i + 1;
            previous = record["entry_hash"].get<std::string>();
        }
    }

    fs::path dir_;
    std::string log_;
};

// ------------------------------------------------------------ canonical form

TEST(CanonicalJson, WritesTheFixedForm) {
    struct Case {
        const char* what;
        json value;
        std::string expected;
    };
    // The cases sit on both sides of each boundary: 1e15 is written in full but 1e16 with an
    // exponent, and 0.0001 in full but 1e-05 with an exponent. 12345678901234567.0 is beyond 2^53,
    // where doubles are two apart, so it is already ...568 before it is written. In the last case
    // UTF-16 order would put the emoji first, as its leading surrogate 0xD83D is below 0xFF61; by
    // code point, U+FF61 comes before U+1F600.
    const Case cases[] = {
        {"fraction kept on whole floats", 1.0, "1.0"},
        {"shortest digits", 0.8, "0.8"},
        {"shortest digits that read back", 0.1 + 0.2, "0.30000000000000004"},
        {"large fixed", 1e15, "1000000000000000.0"},
        {"exponent from 1e16", 1e16, "1e+16"},
        {"exponent with fraction", 12345678901234567.0, "1.2345678901234568e+16"},
        {"three exponent digits", 1.5e300, "1.5e+300"},
        {"smallest fixed", 0.0001, "0.0001"},
        {"exponent below 0.0001", 1e-05, "1e-05"},
        {"negative small", -2.5e-07, "-2.5e-07"},
        {"subnormal", 5e-324, "5e-324"},
        {"negative zero", -0.0, "-0.0"},
        {"mixed fixed", 123.456, "123.456"},
        {"no NaN in JSON", std::numeric_limits<double>::quiet_NaN(), "null"},
        {"no infinity in JSON", std::numeric_limits<double>::infinity(), "null"},
        {"integers", json::array({0, -5, 18446744073709551615ULL}), "[0,-5,18446744073709551615]"},
        {"literals", json::array({true, false, nullptr}), "[true,false,null]"},
        {"empty containers", json::array({json::object(), json::array()}), "[{},[]]"},
        {"escapes", "q\"b\\n\nr\rt\tb\bf\f", R"("q\"b\\n\nr\rt\tb\bf\f")"},
        {"other controls as lower-case \\u00xx", "\x01\x1f", R"("\u0001\u001f")"},
        {"DEL, slash and line separator as themselves", "\x7f/\u2028", "\"\x7f/\u2028\""},
        {"Japanese as itself", "山田太郎", "\"山田太郎\""},
        {"keys sorted by code point at every level",
         json::parse(R"({"b":1,"a":{"d":[1,{"z":1,"y":2}],"c":null},"あ":true,"Z":false})"),
         R"({"Z":false,"a":{"c":null,"d":[1,{"y":2,"z":1}]},"b":1,"あ":true})"},
        {"code point order, not UTF-16 order", json::parse(R"({"😀":1,"｡":2})"), R"({"｡":2,"😀":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = _canonical_json(c.value);
        EXPECT_EQ(text, c.expected);
        // Finite floats must also read back to the same double. NaN and infinity are left out
        // because they are written as null, which has no way back.
        if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
            const double back = json::parse(text).get<double>();
            EXPECT_EQ(back, c.value.get<double>());
            // The sign is compared separately because -0.0 == 0.0 holds, so the equality above
            // would not notice a lost minus sign.
            EXPECT_EQ(std::signbit(back), std::signbit(c.value.get<double>()));
        }
    }
}

TEST(CanonicalJson, RejectsWhatJsonCannotCarry) {
    // Bad bytes are tried in a value and in a key, since both end up in the hashed text. The third
    // case is a binary value, a type the JSON library has in memory but JSON text has no form for.
    const json cases[] = {
        json{{"name", std::string("\xff\xfe")}},
        json{{std::string("\xc0\xaf"), 1}},  // overlong form
        json{{"data", json::binary({1, 2})}},
    };
    for (const json& value : cases) {
        EXPECT_THROW(_canonical_json(value), Error);
    }
}

TEST(CanonicalJson, EntryHashIsTheDigestOfHandBuiltCanonicalBytes) {
    json record = json::object();
    record["text"] = "山田太郎\x07様";
    record["scores"] = json::array({0.8, 1.0, 1e-05});
    record["ok"] = true;
    record["count"] = 3;
    record["nested"] = json{{"b", nullptr}, {"a", "x\"y"}};
    record["entry_hash"] = "left out of its own hash";

    const std::string canonical =
        R"({"count":3,"nested":{"a":"x\"y","b":null},"ok":true,"scores":[0.8,1.0,1e-05],)"
        R"("text":"山田太郎\u0007様"})";
    json without = record;
    without.erase("entry_hash");
    EXPECT_EQ(_canonical_json(without), canonical);
    // The digest is the same with and without entry_hash in the record, because that field cannot
    // be part of the text it is computed from. This is what lets a stored record be checked
    // without removing the field first.
    EXPECT_EQ(_compute_entry_hash(record), sha256_hex(canonical));
    EXPECT_EQ(_compute_entry_hash(without), sha256_hex(canonical));
}

// ---------------------------------------------------------------- appending

TEST_F(AuditLogTest, AppendWritesTheLineFormatAndChains) {
    // The payload supplies ts, app_version, operator and hostname itself, so nothing depends on
    // the clock or the machine and the whole line can be compared as text.
    json first = json::object();
    first["doc_id"] = "契約書.docx";
    first["total_hits"] = 2;
    first["score"] = 0.8;
    first["ts"] = "2024-01-02T03:04:05+00:00";
    first["chain_version"] = 1;
    first["app_version"] = "t";
    first["operator"] = "o";
    first["hostname"] = "h";
    const json written = append_audit_log(log_, first);
    const json second = append_audit_log(log_, payload(2));

    ASSERT_TRUE(fs::exists(log_));
    const std::vector<std::string> lines = split_lines(read_bytes(log_));
    ASSERT_EQ(lines.size(), 2u);
    // The hashed text differs from the line in the file: sorted keys, no spaces and no entry_hash,
    // but with prev_hash included. Covering prev_hash ties a record to its place in the chain.
    const std::string canonical =
        R"({"app_version":"t","chain_version":1,"doc_id":"契約書.docx","hostname":"h",)"
        R"("operator":"o","prev_hash":"GENESIS","score":0.8,"total_hits":2,)"
        R"("ts":"2024-01-02T03:04:05+00:00"})";
    const std::string hash = sha256_hex(canonical);
    // The line itself keeps the payload's key order, puts a space after each comma and colon, and
    // ends with prev_hash and entry_hash.
    EXPECT_EQ(lines[0], R"({"doc_id": "契約書.docx", "total_hits": 2, "score": 0.8, )"
                        R"("ts": "2024-01-02T03:04:05+00:00", "chain_version": 1, )"
                        R"("app_version": "t", "operator": "o", "hostname": "h", )"
                        R"("prev_hash": "GENESIS", "entry_hash": ")" +
                            hash + "\"}");
    EXPECT_EQ(written["entry_hash"], hash);
    EXPECT_EQ(second["prev_hash"], hash);
    // The returned record is what was written, so callers can take the hash from it without
    // reading the log again.
    EXPECT_EQ(json::parse(lines[1]), second);
    EXPECT_EQ(_read_last_entry_hash(log_), second["entry_hash"]);
}

TEST_F(AuditLogTest, AppendAddsMissingFieldsAndReplacesChainFields) {
    // The fraction is optional, but when present it has exactly six digits, and the offset must be
    // UTC.
    const std::regex ts_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    const char* env_version = std::getenv("MIREVAL_MASKING_APP_VERSION");
    // Without the variable: the build's version, the one `--version` prints.
    const std::string expected_version = env_version ? env_version : MIREVAL_VERSION;
    EXPECT_EQ(APP_VERSION(), expected_version);

    struct Case {
        const char* what;
        json payload;
        std::vector<std::string> keys;
        std::string ts;  // empty: the current time
    };
    // Keys are listed in the order they must appear. Fields missing from the payload are added at
    // the end, while a prev_hash or entry_hash that the caller supplied keeps its position but
    // gets a computed value.
    const Case cases[] = {
        {"all added after the payload's keys",
         json{{"action", "keep"}, {"term", "甲"}},
         {"action", "term", "ts", "chain_version", "app_version", "operator", "hostname",
          "prev_hash", "entry_hash"},
         ""},
        {"own ts kept, own chain fields replaced in place",
         json{{"entry_hash", "forged"}, {"ts", "2020-01-01T00:00:00+00:00"}, {"prev_hash", "x"}},
         {"entry_hash", "ts", "prev_hash", "chain_version", "app_version", "operator", "hostname"},
         "2020-01-01T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before the append, as this is the value the new record must carry as prev_hash:
        // GENESIS in the first case, and the first record's hash in the second.
        const std::string before = _read_last_entry_hash(log_);
        const json original = c.payload;
        const json record = append_audit_log(log_, c.payload);
        // The added and replaced fields must show up in the returned record only, not in the
        // caller's payload.
        EXPECT_EQ(c.payload, original);

        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys);
        if (c.ts.empty()) {
            EXPECT_TRUE(std::regex_match(record["ts"].get<std::string>(), ts_form)) << record["ts"];
        } else {
            EXPECT_EQ(record["ts"], c.ts);
        }
        EXPECT_EQ(record["chain_version"], CHAIN_VERSION);
        EXPECT_EQ(record["app_version"], expected_version);
        // Operator and host name depend on the machine, so only their presence is checked.
        EXPECT_FALSE(record["operator"].get<std::string>().empty());
        EXPECT_FALSE(record["hostname"].get<std::string>().empty());
        EXPECT_EQ(record["prev_hash"], before);
        // Recomputes the hash from the returned record without entry_hash. The canonical text
        // comes from the library here, which is sound because the CanonicalJson tests pin that
        // text separately.
        EXPECT_EQ(record["entry_hash"], sha256_hex(_canonical_json([&] {
                      json r = record;
                      r.erase("entry_hash");
                      return r;
                  }())));
    }
    const json result = verify_audit_log(log_);
    EXPECT_TRUE(result["passed"].get<bool>()) << result.dump();
}

TEST_F(AuditLogTest, FailedAppendLeavesTheLogAsItWas) {
    append_audit_log(log_, payload(1));
    const std::string before = read_bytes(log_);
    // A regular file used as a parent folder makes folder creation fail whatever rights the test
    // runs with, root included, which removing permissions would not do.
    const fs::path blocker = dir_ / "a_file";
    write_bytes(blocker, "x");

    struct Case {
        const char* what;
        std::string path;
        json payload;
    };
    const Case cases[] = {
        {"payload not a mapping", log_, json::array({1})},
        {"text not UTF-8", log_, json{{"doc_id", std::string("\xff")}}},
        {"folder cannot be created", (blocker / "sub" / "audit_log.jsonl").string(), payload(2)},
        {"log is a folder", dir_.string(), payload(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(append_audit_log(c.path, c.payload), Error);
        // log_ is compared in each case, including those that target another path.
        EXPECT_EQ(read_bytes(log_), before);
    }
}

// -------------------------------------------------------------- verification

TEST_F(AuditLogTest, VerificationOfAFreshChain) {
    // A missing log passes with a warning and not an error. Comparing the dumped text fixes the
    // order of the report's keys as well as their values.
    EXPECT_EQ(verify_audit_log(log_).dump(),
              R"({"passed":true,"total_lines":0,"checked_lines":0,"legacy_lines":0,)"
              R"("broken_lines":[],"errors":[],"last_hash":"GENESIS",)"
              R"("chained_segments":0,"unhashed_after_chain":0,)"
              R"("warnings":["the audit log does not exist"]})");
    EXPECT_EQ(_read_last_entry_hash(log_), GENESIS_HASH);

    std::vector<json> records;
    for (int i = 1; i <= 3; ++i) records.push_back(append_audit_log(log_, payload(i)));
    EXPECT_EQ(records[0]["prev_hash"], GENESIS_HASH);
    EXPECT_EQ(records[1]["prev_hash"], records[0]["entry_hash"]);
    EXPECT_EQ(records[2]["prev_hash"], records[1]["entry_hash"]);

    const json result = verify_audit_log(log_);
    // The keys are added in the order of the report, because the dumps compared below keep
    // insertion order.
    json expected = json::object();
    expected["passed"] = true;
    expected["total_lines"] = 3;
    expected["checked_lines"] = 3;
    expected["legacy_lines"] = 0;
    expected["broken_lines"] = json::array();
    expected["errors"] = json::array();
    expected["last_hash"] = records[2]["entry_hash"];
    expected["chained_segments"] = 1;
    expected["unhashed_after_chain"] = 0;
    expected["warnings"] = json::array();
    EXPECT_EQ(result.dump(), expected.dump());
}

TEST_F(AuditLogTest, VerificationFindsEditsAndToleratesLegacyLines) {
    std::vector<json> r;
    for (int i = 1; i <= 3; ++i) r.push_back(append_audit_log(log_, payload(i)));
    const std::vector<std::string> original = split_lines(read_bytes(log_));
    const auto h = [&](size_t i) { return r[i]["entry_hash"].get<std::string>(); };

    struct Case {
        const char* what;
        // Takes the original lines by value and returns the complete new file text, so the edits
        // of one case do not reach the next.
        std::function<std::string(std::vector<std::string>)> edit;
        bool passed;
        // Total counts the lines that are not blank, checked those that carry an entry_hash, and
        // legacy the objects whose entry_hash is missing or empty. A line that does not parse, or
        // is not an object, counts in total only, so the parts need not add up: 4, 3, 0.
        int total, checked, legacy;
        std::vector<int> broken;
        std::function<std::vector<std::string>()> errors;  // exact messages
        std::function<std::string()> last_hash;
    };
    const std::string edited_value = "契約書_X";
    // Fetches the parser's own message for a text, so the expected error does not hard-code
    // library wording. The library's messages begin with a bracketed name such as
    // "[json.exception.parse_error.101] "; the part up to and including "] " is dropped, as it is
    // in the report.
    const auto parse_message = [](const std::string& text) {
        try {
            [[maybe_unused]] const json value = json::parse(text);
        } catch (const json::exception& e) {
            const std::string what = e.what();
            return what.substr(what.find("] ") + 2);
        }
        return std::string("no parse error");
    };
    const std::string forged_prev(64, 'f');
    // A hand-made second segment with correct hashes. Each entry_hash is computed once the other
    // fields are in place, and after_restart needs the finished hash of restart as its prev_hash,
    // so the order of these lines matters.
    json restart = json{{"restart", true}, {"prev_hash", "GENESIS"}};
    restart["entry_hash"] = _compute_entry_hash(restart);
    json after_restart = json{{"n", 9}, {"prev_hash", restart["entry_hash"]}};
    after_restart["entry_hash"] = _compute_entry_hash(after_restart);
    const Case cases[] = {
        {"one value edited in the middle line",
         [&](std::vector<std::string> lines) {
             const size_t at = lines[1].find("契約書_2");
             lines[1].replace(at, std::string("契約書_2").size(), edited_value);
             return join_lines(lines);
         },
         false,
         3,
         3,
         0,
         {2},
         [&] {
             json edited = r[1];
             edited["doc_id"] = edited_value;
             return std::vector<std::string>{"line 2: entry_hash mismatch (stored " +
                                             first16(h(1)) + "..., computed " +
                                             first16(_compute_entry_hash(edited)) + "...)"};
         },
         [&] { return h(2); }},
        {"middle line deleted",
         [](std::vector<std::string> lines) {
             lines.erase(lines.begin() + 1);
             return join_lines(lines);
         },
         false,
         2,
         2,
         0,
         {2},
         [&] {
             return std::vector<std::string>{"line 2: prev_hash mismatch (expected " +
                                             first16(h(0)) + "..., got " + first16(h(1)) + "...)"};
         },
         [&] { return h(2); }},
        {"first line deleted",
         [](std::vector<std::string> lines) {
             // The new first line names h(0) where a chain must open with GENESIS, which has a
             // message of its own. The line after it still links correctly to h(1).
             lines.erase(lines.begin());
             return join_lines(lines);
         },
         false,
         2,
         2,
         0,
         {1},
         [&] {
             return std::vector<std::string>{"line 1: first chained entry has prev_hash='" +
                                             first16(h(0)) + "' (expected GENESIS)"};
         },
         [&] { return h(2); }},
        {"legacy lines between and before chained ones",
         [](std::vector<std::string> lines) {
             // The later position is inserted first, so that index 2 still means "before the third
             // record". The file becomes older, r1, r2, old, r3, and r3 links to r2 across the
             // unhashed line.
             lines.insert(lines.begin() + 2, R"({"action": "old", "entry_hash": ""})");
             lines.insert(lines.begin(), R"({"action": "older"})");
             return join_lines(lines);
         },
         true,
         5,
         3,
         2,
         {},
         [] { return std::vector<std::string>{}; },
         [&] { return h(2); }},
        {"blank lines count in the numbering only",
         [&](std::vector<std::string> lines) {
             // The file becomes r1, an empty line, a line of spaces, r2, r3, "not json". The bad
             // line is therefore number 6, although only 4 lines are counted.
             lines.insert(lines.begin() + 1, "   ");
             lines.insert(lines.begin() + 1, "");
             lines.push_back("not json");
             return join_lines(lines);
         },
         false,
         4,
         3,
         0,
         {6},
         [&] {
             return std::vector<std::string>{"line 6: JSON parse error: " +
                                             parse_message("not json")};
         },
         [&] { return h(2); }},
        {"a number that JSON cannot hold",
         [](std::vector<std::string> lines) {
             // 1e999 is valid JSON syntax but too large for a double, so the parser refuses it and
             // the line counts as a parse error. The next record still links to the one before
             // this line.
             lines.insert(lines.begin() + 1, R"({"n": 1e999})");
             return join_lines(lines);
         },
         false,
         4,
         3,
         0,
         {2},
         [&] {
             return std::vector<std::string>{"line 2: JSON parse error: " +
                                             parse_message(R"({"n": 1e999})")};
         },
         [&] { return h(2); }},
        {"two failures on one line list it once",
         [&](std::vector<std::string> lines) {
             // prev_hash is part of the hashed text, so changing it breaks both the link and the
             // record's own hash. That gives two messages but a single 2 in broken_lines. The
             // replacement has 64 characters like a real hash.
             lines[1].replace(lines[1].find(h(0)), h(0).size(), forged_prev);
             return join_lines(lines);
         },
         false,
         3,
         3,
         0,
         {2},
         [&] {
             json edited = r[1];
             edited["prev_hash"] = forged_prev;
             return std::vector<std::string>{
                 "line 2: prev_hash mismatch (expected " + first16(h(0)) + "..., got " +
                     first16(forged_prev) + "...)",
                 "line 2: entry_hash mismatch (stored " + first16(h(1)) + "..., computed " +
                     first16(_compute_entry_hash(edited)) + "...)"};
         },
         [&] { return h(2); }},
        {"a JSON value that is not an object",
         [](std::vector<std::string> lines) {
             lines.insert(lines.begin() + 1, "[1, 2]");
             return join_lines(lines);
         },
         false,
         4,
         3,
         0,
         {2},
         [] { return std::vector<std::string>{"line 2: not a JSON object"}; },
         [&] { return h(2); }},
        {"CR LF line ends",
         [](std::vector<std::string> lines) { return join_lines(lines, "\r\n"); },
         true,
         3,
         3,
         0,
         {},
         [] { return std::vector<std::string>{}; },
         [&] { return h(2); }},
        {"a new segment started with GENESIS",
         [&](std::vector<std::string> lines) {
             // Since prev_hash is GENESIS, the record opens a new segment and is not a broken
             // link. The last hash then comes from the new segment.
             lines.push_back(restart.dump());
             lines.push_back(after_restart.dump());
             return join_lines(lines);
         },
         true,
         5,
         5,
         0,
         {},
         [] { return std::vector<std::string>{}; },
         [&] { return after_restart["entry_hash"].get<std::string>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(log_, c.edit(original));
        const json result = verify_audit_log(log_);
        EXPECT_EQ(result["passed"], c.passed);
        EXPECT_EQ(result["total_lines"], c.total);
        EXPECT_EQ(result["checked_lines"], c.checked);
        EXPECT_EQ(result["legacy_lines"], c.legacy);
        // An empty vector converts to an empty JSON array, not to null, so cases without broken
        // lines compare correctly with [].
        EXPECT_EQ(result["broken_lines"], json(c.broken));
        EXPECT_EQ(result["errors"], json(c.errors()));
        EXPECT_EQ(result["last_hash"], c.last_hash());
    }
}

// What the chain accepts on purpose is still counted and named.
TEST_F(AuditLogTest, VerificationCountsSegmentsAndLateUnhashedLines) {
    std::vector<json> r;
    for (int i = 1; i <= 3; ++i) r.push_back(append_audit_log(log_, payload(i)));
    const std::vector<std::string> original = split_lines(read_bytes(log_));
    json restart = json{{"restart", true}, {"prev_hash", "GENESIS"}};
    restart["entry_hash"] = _compute_entry_hash(restart);
    const std::string restart_line = restart.dump();

    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int segments, unhashed_after;
        std::vector<std::string> warnings;
    };
    // Inserts are applied in the order given, each to the result of the one before. Listing the
    // later position first keeps the indexes meaningful: {3, x}, {1, x} turns r1, r2, r3 into r1,
    // x, r2, r3, x.
    const auto with = [&](std::vector<std::pair<size_t, std::string>> inserts) {
        std::vector<std::string> lines = original;
        for (const auto& [at, line] : inserts) lines.insert(lines.begin() + at, line);
        return lines;
    };
    const Case cases[] = {
        {"one chain", original, 1, 0, {}},
        {"unhashed lines before the chain only",
         with({{0, R"({"old": 1})"}, {0, R"({"old": 2})"}}),
         1,
         0,
         {}},
        {"an unhashed record inserted in the chain",
         with({{2, R"({"inserted": true})"}}),
         1,
         1,
         {"1 line(s) without entry_hash after the chain began (first at line 3)"}},
        {"an empty entry_hash counts as none",
         with({{3, R"({"entry_hash": ""})"}, {1, "{}"}}),
         1,
         2,
         {"2 line(s) without entry_hash after the chain began (first at line 2)"}},
        {"a GENESIS segment in the middle and at the end",
         with({{3, restart_line}, {1, restart_line}}),
         3,
         0,
         {"3 chained segments: the chain starts again from GENESIS at line(s) 2, 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(log_, join_lines(c.lines));
        const json result = verify_audit_log(log_);
        EXPECT_EQ(result["chained_segments"], c.segments);
        EXPECT_EQ(result["unhashed_after_chain"], c.unhashed_after);
        EXPECT_EQ(result["warnings"], json(c.warnings));
        // audit_chain_shape gives the two counts by a separate call, and they must agree with the
        // full verification.
        const json shape = audit_chain_shape(log_);
        EXPECT_EQ(shape["chained_segments"], c.segments);
        EXPECT_EQ(shape["unhashed_after_chain"], c.unhashed_after);
    }
}

// A line nested deep enough to exhaust the stack of a recursive reader is a
// broken line; the lines around it are still checked and chained to.
TEST_F(AuditLogTest, DeeplyNestedLineIsABrokenLine) {
    const json first = append_audit_log(log_, payload(1));
    const size_t depth = 200000;
    const std::string deep_array = std::string(depth, '[') + std::string(depth, ']');
    // The first line has a non-empty entry_hash of its own. It must not become the chain head,
    // because the line as a whole is refused.
    const std::string deep_lines[] = {
        "{\"entry_hash\": \"x\", \"v\": " + deep_array + "}",
        "{\"v\": " + std::string(depth, '[') + "}",  // unbalanced as well
        deep_array,
    };
    for (const std::string& deep : deep_lines) {
        // Keeps only the first record from whatever the previous round left, then adds the next
        // deep line, so each round starts with the same two-line log.
        write_bytes(log_, split_lines(read_bytes(log_))[0] + "\n" + deep + "\n");
        EXPECT_EQ(_read_last_entry_hash(log_), first["entry_hash"]);
        const json result = verify_audit_log(log_);
        EXPECT_FALSE(result["passed"].get<bool>());
        EXPECT_EQ(result["checked_lines"], 1);
        EXPECT_EQ(result["broken_lines"], json::array({2}));
        // The new record links past the refused line to the last good one, just as it does with
        // other foreign lines.
        const json next = append_audit_log(log_, payload(2));
        EXPECT_EQ(next["prev_hash"], first["entry_hash"]);
    }
    // Brackets inside text do not count as nesting.
    const json quoted = append_audit_log(log_, json{{"note", std::string(depth, '[')}});
    EXPECT_EQ(_read_last_entry_hash(log_), quoted["entry_hash"]);
}

// An append never starts a new segment because the log could not be read.
TEST_F(AuditLogTest, AppendToUnreadableLogFails) {
    append_audit_log(log_, payload(1));
    // The bad line is complete, with its line end. Without one it would be a torn tail, which an
    // append removes and records; a finished line that cannot be read stops the append.
    const std::string bad = read_bytes(log_) + "{\"doc_id\": \"\xff\"}\n";
    write_bytes(log_, bad);
    try {
        append_audit_log(log_, payload(2));
        FAIL() << "appended to a log that is not UTF-8";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read audit log"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_bytes(log_), bad);
    // The two readers differ on purpose: for this kind of log the plain one returns GENESIS, while
    // the one used for appending throws, because GENESIS here would start a second segment. A
    // missing log is the case where GENESIS is the right answer for both.
    EXPECT_THROW(_read_last_entry_hash_for_append(log_), Error);
    EXPECT_THROW(_read_last_entry_hash_for_append(dir_.string()), Error);
    EXPECT_EQ(_read_last_entry_hash_for_append((dir_ / "none.jsonl").string()), GENESIS_HASH);
}

TEST_F(AuditLogTest, UnreadableLogStopsVerification) {
    const json first = append_audit_log(log_, payload(1));
    const std::string line = split_lines(read_bytes(log_))[0];

    struct Case {
        const char* what;
        std::string path;
        std::string content;  // written to `path` unless empty
        int checked;
    };
    const std::string folder = (dir_ / "folder.jsonl").string();
    fs::create_directories(folder);
    // The good line is repeated after the bad one, yet only 1 line is checked: reading stops at
    // invalid UTF-8, unlike at a line that merely fails to parse.
    const Case cases[] = {
        {"invalid UTF-8 after a good line", log_, line + "\n{\"a\": \"\xff\"}\n" + line + "\n", 1},
        {"a folder", folder, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.content.empty()) write_bytes(c.path, c.content);
        const json result = verify_audit_log(c.path);
        EXPECT_FALSE(result["passed"].get<bool>());
        EXPECT_EQ(result["checked_lines"], c.checked);
        ASSERT_EQ(result["errors"].size(), 1u);
        // rfind with position 0 can match only at the start, so this tests the beginning of the
        // message and leaves the rest open.
        EXPECT_EQ(result["errors"][0].get<std::string>().rfind("file read error: ", 0), 0u)
            << result["errors"][0];
        // A read error concerns the file and not one line, so no line number is listed.
        EXPECT_EQ(result["broken_lines"], json::array());
    }
}

TEST_F(AuditLogTest, LastHashSkipsWhatIsNotAChainedRecord) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    };
    // Hashes such as "a" show that this reader returns the stored text without checking it. Lines
    // it cannot use are stepped over back to the last usable one, but invalid UTF-8 gives GENESIS
    // even though a good record stands before it.
    const Case cases[] = {
        {"last of several", "{\"entry_hash\": \"a\"}\n{\"entry_hash\": \"b\"}\n", "b"},
        {"foreign and legacy lines after it",
         "{\"entry_hash\": \"a\"}\n[1, 2]\n{broken\n\"text\"\n{\"x\": 1}\n{\"entry_hash\": \"\"}\n "
         " \n",
         "a"},
        {"CR LF and no final line break", "{\"entry_hash\": \"a\"}\r\n{\"entry_hash\": \"b\"}",
         "b"},
        {"only legacy lines", "{\"x\": 1}\n", "GENESIS"},
        {"number JSON cannot hold",
         "{\"entry_hash\": \"a\"}\n{\"entry_hash\": \"b\", \"n\": 1e999}\n", "a"},
        {"not UTF-8", "{\"entry_hash\": \"a\"}\n\xff\n", "GENESIS"},
        {"empty log", "", "GENESIS"},
        {"blank lines first and last", "\n\n{\"entry_hash\": \"a\"}\n\n", "a"},
        {"only the first line has one", "{\"entry_hash\": \"a\"}\n{\"x\": 1}\n{\"y\": 2}", "a"},
        {"a line nested too deeply after it",
         "{\"entry_hash\": \"a\"}\n{\"entry_hash\": " + std::string(1000, '[') + "\n", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate file is used, so log_ does not exist yet when the append further down writes
        // its first record.
        write_bytes(dir_ / "log.jsonl", c.content);
        EXPECT_EQ(_read_last_entry_hash((dir_ / "log.jsonl").string()), c.expected);
    }

    // An append after a foreign line still chains to the last real record.
    const json first = append_audit_log(log_, payload(1));
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the next append reads it.
    std::ofstream(log_, std::ios::app) << "[1, 2]\n";
    const json second = append_audit_log(log_, payload(2));
    EXPECT_EQ(second["prev_hash"], first["entry_hash"]);
}

// ------------------------------------------------------- failures and repair

// A log the last write left torn is mended before the next record: the torn
// bytes are removed (or the line is ended, when it is a whole record) by a
// record of its own, and the chain verifies again.
TEST_F(AuditLogTest, TornLastLineIsRepairedByARecordedStep) {
    append_audit_log(log_, payload(1));
    const json second = append_audit_log(log_, payload(2));
    const std::string sound = read_bytes(log_);
    const std::string last = split_lines(sound)[1];
    // Everything before the last line: its length and one line feed are taken off the end, which
    // leaves the first record with its line end.
    const std::string lead = sound.substr(0, sound.size() - last.size() - 1);

    struct Case {
        const char* what;
        std::string tail;    // after the first record's line
        const char* repair;  // the repair step recorded
        std::string chained_to;
    };
    // In UTF-8 the character takes three bytes, and adding 1 keeps just the first of them, so the
    // tail is not even valid UTF-8. It must still be treated as a torn line and not as an
    // unreadable log.
    const std::string cut_in_a_character = last.substr(0, last.find("契") + 1);
    const Case cases[] = {
        {"a record cut in the middle", last.substr(0, last.size() / 2), "torn_line_removed",
         json::parse(split_lines(lead)[0])["entry_hash"]},
        {"cut inside a multi-byte character", cut_in_a_character, "torn_line_removed",
         json::parse(split_lines(lead)[0])["entry_hash"]},
        {"a whole record without its line end", last, "line_end_added", second["entry_hash"]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(log_, lead + c.tail);
        // The head is already the one the repair record will link to: the first record when the
        // tail is to be dropped, the second when it is whole and only lacks its line end.
        EXPECT_EQ(_read_last_entry_hash_for_append(log_), c.chained_to);
        // This one call adds two records, the repair step and then the payload, in that order.
        const json next = append_audit_log(log_, payload(3));

        const std::vector<std::string> lines = split_lines(read_bytes(log_));
        const bool kept = std::string(c.repair) == "line_end_added";
        // A kept tail gives first, second, repair and new record, so 4 lines; a removed one gives
        // first, repair and new record, so 3.
        ASSERT_EQ(lines.size(), kept ? 4u : 3u);
        const json repair = json::parse(lines[lines.size() - 2]);
        EXPECT_EQ(repair["action"], "audit_log_repair");
        EXPECT_EQ(repair["repair"], c.repair);
        EXPECT_EQ(repair["line"], 2);
        EXPECT_EQ(repair["prev_hash"], c.chained_to);
        if (!kept) {
            // The size and digest of the dropped bytes stay in the chain, so the removal can be
            // matched later against a copy of the torn log.
            EXPECT_EQ(repair["removed_bytes"], c.tail.size());
            EXPECT_EQ(repair["removed_sha256"], sha256_hex(c.tail));
        } else {
            EXPECT_EQ(lines[1], last);
        }
        EXPECT_EQ(next["prev_hash"], repair["entry_hash"]);
        EXPECT_EQ(json::parse(lines.back()), next);
        const json result = verify_audit_log(log_);
        EXPECT_TRUE(result["passed"].get<bool>()) << result.dump();
        EXPECT_EQ(result["checked_lines"], lines.size());
    }
}

// A write cut short by the file size limit is what a full disk does to an
// append: the log must be left exactly as it was, and the next append with
// room must land whole.
TEST_F(AuditLogTest, AppendCutShortLeavesTheLogAsItWas) {
    append_audit_log(log_, payload(1));
    const std::string whole = read_bytes(log_);
    // Adds the first 40 bytes of a record without a line end, so the append would have to repair
    // the log first and must undo that as well when it fails.
    const std::string torn = whole + split_lines(whole)[0].substr(0, 40);

    struct Case {
        const char* what;
        std::string before;
    };
    const Case cases[] = {{"a sound log", whole}, {"a log with a torn last line", torn}};
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with an error that append_audit_log can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(log_, c.before);
        // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
        // without special rights.
        rlimit small = saved;
        // The new record holds two hashes, and the second record's prev_hash and entry_hash alone
        // take 128 characters, so 100 bytes cannot hold it.
        small.rlim_cur = c.before.size() + 100;  // room for part of a record only
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool threw = false;
        try {
            append_audit_log(log_, payload(2));
        } catch (const Error& e) {
            threw = true;
            EXPECT_NE(std::string(e.what()).find("cannot write audit log"), std::string::npos)
                << e.what();
        }
        // Restored before anything else is written, since the limit applies to the whole process.
        // This is why the error is caught by hand and checked afterwards through a flag.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_TRUE(threw);
        // For the torn log this means the torn bytes are back as well, not just that no new record
        // was added.
        EXPECT_EQ(read_bytes(log_), c.before);

        append_audit_log(log_, payload(3));
        const json result = verify_audit_log(log_);
        EXPECT_TRUE(result["passed"].get<bool>()) << result.dump();
    }
    std::signal(SIGXFSZ, old_handler);
}

// The same on a real full file system: a small tmpfs, filled up by appends.
// Mounting needs root (CAP_SYS_ADMIN); elsewhere the size-limit test above
// stands for it.
TEST_F(AuditLogTest, FullDiskNeverBreaksTheChain) {
    const fs::path mnt = dir_ / "small";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The destructor unmounts on every way out of the test, including a failed ASSERT, and does so
    // before TearDown deletes the folder. MNT_DETACH lets it succeed even if something in the
    // mount is still in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};

    const std::string log = (mnt / "audit_log.jsonl").string();
    json big = payload(0);
    // With over 3000 bytes in each record, 64 KB has room for at most 21, so the limit of 1000
    // tries below only guards against a mount that does not fill up.
    big["note"] = std::string(3000, 'x');
    int appended = 0;
    std::string failure;
    while (failure.empty() && appended < 1000) {
        try {
            append_audit_log(log, big);
            ++appended;
        } catch (const Error& e) {
            failure = e.what();
        }
    }
    ASSERT_FALSE(failure.empty()) << "the tmpfs never filled up";
    EXPECT_NE(failure.find(std::strerror(ENOSPC)), std::string::npos) << failure;
    ASSERT_GT(appended, 0);
    const std::string full = read_bytes(log);
    EXPECT_EQ(full.back(), '\n');
    json result = verify_audit_log(log);
    EXPECT_TRUE(result["passed"].get<bool>()) << result.dump();
    // The count equals the number of calls that returned, so an append that succeeded is in the
    // log and the one that failed left nothing.
    EXPECT_EQ(result["checked_lines"], appended);
    // Another try on the full disk changes nothing either.
    EXPECT_THROW(append_audit_log(log, big), Error);
    EXPECT_EQ(read_bytes(log), full);

    // With room again, the next record lands and the chain verifies.
    const std::vector<std::string> lines = split_lines(full);
    // Cutting the log back to two records frees the space. The side index was written for a longer
    // log at this point, so the append must also notice that; the result is 3 checked lines.
    write_bytes(log, join_lines({lines.begin(), lines.begin() + 2}));
    append_audit_log(log, big);
    result = verify_audit_log(log);
    EXPECT_TRUE(result["passed"].get<bool>()) << result.dump();
    EXPECT_EQ(result["checked_lines"], 3);
    // Only the log and its index may remain, so a failed append must not leave temporary files
    // behind to use up the little space there is.
    for (const auto& entry : fs::directory_iterator(mnt)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "audit_log.jsonl" || name == "audit_log.jsonl.index") << name;
    }
}

// --------------------------------------------------------------- chain head

// The side index is a cache: whatever happened to the log behind its back,
// the head it gives is the one a full reading of the log gives.
TEST_F(AuditLogTest, ChainHeadAgreesWithTheLogWhateverHappenedToIt) {
    for (int i = 1; i <= 3; ++i) append_audit_log(log_, payload(i));
    ASSERT_TRUE(fs::exists(log_ + ".index"));
    const std::string original = read_bytes(log_);
    const std::vector<std::string> lines = split_lines(original);
    json restart = json{{"restart", true}, {"prev_hash", "GENESIS"}};
    restart["entry_hash"] = _compute_entry_hash(restart);
    std::string same_length_last = lines[2];
    // entry_hash is the last key, so the last quote in the line closes it and the character before
    // is its final hex digit. Changing that digit alters the head but not the file's length, which
    // a comparison of sizes would miss.
    const size_t digit = same_length_last.rfind('"') - 1;
    same_length_last[digit] = same_length_last[digit] == '0' ? '1' : '0';

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"lines appended by another writer",
         [&] { write_bytes(log_, original + restart.dump() + "\n{\"old\": 1}\n"); }},
        {"cut back to its first line", [&] { write_bytes(log_, lines[0] + "\n"); }},
        {"the last line replaced by one as long",
         [&] {
             write_bytes(log_, join_lines({lines[0], lines[1], same_length_last}));
         }},
        {"a restart put first",
         [&] {
             // Overwrites the start of the log with the restart line and keeps the rest from the
             // same offset on, so the file's size stays equal to the original. What remains of the
             // first record is a fragment that cannot be read as a record.
             write_bytes(log_, restart.dump() + "\n" + original.substr(restart.dump().size() + 1));
         }},
        {"replaced by an empty log", [&] { write_bytes(log_, ""); }},
        {"the index damaged", [&] { write_bytes(log_ + ".index", "{\"version\": 1, \"cov"); }},
        {"the index from another log",
         [&] {
             // Copies an index that is well formed but describes a different log, so it must be
             // compared with the log's content and not just parsed.
             const std::string other = (dir_ / "other.jsonl").string();
             append_audit_log(other, payload(9));
             fs::copy_file(other + ".index", log_ + ".index", fs::copy_options::overwrite_existing);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(log_, original);
        append_audit_log(log_, payload(4));  // the index now describes the log
        // The index now covers four records while the log has three again, so even the case named
        // "nothing" starts with an index that is ahead of its log.
        write_bytes(log_, original);
        c.change();
        // Serves as the reference for the calls below, and is taken before the next append changes
        // the log.
        const json full = verify_audit_log(log_);
        EXPECT_EQ(_read_last_entry_hash(log_), full["last_hash"]);
        EXPECT_EQ(_read_last_entry_hash_for_append(log_), full["last_hash"]);
        const json shape = audit_chain_shape(log_);
        EXPECT_EQ(shape["chained_segments"], full["chained_segments"]);
        EXPECT_EQ(shape["unhashed_after_chain"], full["unhashed_after_chain"]);
        const json next = append_audit_log(log_, payload(5));
        EXPECT_EQ(next["prev_hash"], full["last_hash"]);
        // After an append the end offset must equal the file's size, whatever state the index was
        // in before.
        EXPECT_EQ(audit_log_end_offset(log_), fs::file_size(log_));
    }
}

TEST_F(AuditLogTest, RecordIsFoundOnlyAfterTheOffsetGiven) {
    append_audit_log(log_, payload(1));
    // Taken between the two appends, this offset is the end of the first record and the start of
    // the second.
    const uint64_t middle = audit_log_end_offset(log_);
    EXPECT_EQ(middle, fs::file_size(log_));
    append_audit_log(log_, payload(2));
    // Builds a predicate that matches records by n. Records without n count as 0, which neither
    // payload uses.
    const auto is = [](int n) { return [n](const json& r) { return r.value("n", 0) == n; }; };
    EXPECT_TRUE(audit_log_has_record_after(log_, 0, is(1)));
    EXPECT_FALSE(audit_log_has_record_after(log_, middle, is(1)));
    EXPECT_TRUE(audit_log_has_record_after(log_, middle, is(2)));
    // An offset at the end of the log leaves nothing to search, and a missing log gives false and
    // not an error.
    EXPECT_FALSE(audit_log_has_record_after(log_, fs::file_size(log_), is(2)));
    EXPECT_FALSE(audit_log_has_record_after((dir_ / "none.jsonl").string(), 0, is(1)));
}

// ---------------------------------------------------------------- concurrency

TEST_F(AuditLogTest, ConcurrentThreadsKeepOneChain) {
    constexpr int THREADS = 8, APPENDS = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The threads take no lock here, so append_audit_log itself has to keep reading the head
        // and writing the record together. Two threads that saw the same head would produce two
        // records with the same prev_hash.
        threads.emplace_back([this, t] {
            for (int i = 0; i < APPENDS; ++i) append_audit_log(log_, payload(t * APPENDS + i));
        });
    }
    for (std::thread& t : threads) t.join();
    expect_one_unbroken_chain(THREADS * APPENDS);
}

// Repeats the check across processes, where a lock held only in one process's memory would not
// help.
TEST_F(AuditLogTest, ConcurrentProcessesKeepOneChain) {
    constexpr int PROCESSES = 2, APPENDS = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            // An exception must not leave the child's block, or the copy of the test runner in the
            // child would go on running. It is turned into exit status 1 for the parent to see.
            try {
                for (int i = 0; i < APPENDS; ++i) append_audit_log(log_, payload(p * APPENDS + i));
            } catch (...) {
                status = 1;
            }
            // _exit ends the child without returning to the fixture, whose TearDown would delete
            // the folder while the other processes are still using it.
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Requires a normal exit with status 0, so a child ended by a signal fails the test too.
        // All children are waited for before the log is read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_one_unbroken_chain(PROCESSES * APPENDS);
}

}  // namespace
}  // namespace mireval
