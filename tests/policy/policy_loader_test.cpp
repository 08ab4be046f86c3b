/*
 * Exercises the two directions between YAML text and the ordered Policy tree: load_policy reads a
 * file, while dump_policy and dump_policy_text write one back. Loading tests put exact bytes into
 * a folder that belongs to the running test, load them and compare the result with same_policy,
 * which is stricter than == because it also looks at types and key order. Dumping tests compare
 * exact text, and the round-trip test joins both halves by dumping, reading the bytes and loading
 * again. Failure tests expect a PolicyError and check its message or what is left on disk. Many
 * tests are tables run in a loop, where SCOPED_TRACE names the row that failed.
 */
#include "policy_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "errors.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

// Same type, same value (NaN equal to NaN) and, for mappings, same key order.
::testing::AssertionResult same_policy(const Policy& a, const Policy& b, const std::string& at) {
    // Whether an integer is held signed or unsigned is not a difference.
    if (a.type() != b.type() && !(a.is_number_integer() && b.is_number_integer()))
        return ::testing::AssertionFailure()
               << at << ": type " << a.type_name() << " vs " << b.type_name() << " (" << a.dump()
               << " vs " << b.dump() << ")";
    // Both sides are floats here, since the type check above has already refused 3 against 3.0,
    // which a plain == on JSON values would accept.
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        // NaN compares unequal even to itself, so without this line a correctly loaded .nan would
        // count as a difference.
        if (std::isnan(x) && std::isnan(y)) return ::testing::AssertionSuccess();
        // -0.0 == 0.0 is true, so the sign bit is compared as well; a lost minus sign on zero is
        // then reported.
        if (x == y && std::signbit(x) == std::signbit(y)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << at << ": " << x << " vs " << y;
    }
    if (a.is_object()) {
        // Equal sizes are also what lets the loop below advance ib without an end check of its
        // own.
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
            // Entries are paired by position, not looked up by key: {"a", "b"} against {"b", "a"}
            // fails at the first entry.
            if (ia.key() != ib.key())
                return ::testing::AssertionFailure()
                       << at << ": key '" << ia.key() << "' vs '" << ib.key() << "'";
            // The location grows on the way down, so a mismatch deep inside is reported with a
            // path such as v/a/0.
            auto r = same_policy(ia.value(), ib.value(), at + "/" + ia.key());
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
        for (size_t i = 0; i < a.size(); ++i) {
            auto r = same_policy(a[i], b[i], at + "/" + std::to_string(i));
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    // What is left are texts, booleans, null, integers and binary data. Integers compare by value
    // here, so a signed 3 equals an unsigned 3.
    if (a == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
}

// Reads in binary mode so that no platform translates line breaks; a CR LF in the file would reach
// the caller as it is. A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Cuts at LF alone and keeps blank lines, but adds no empty last line for a final break:
// "a\n\nb\n" gives "a", "" and "b". A CR would stay at the end of its line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        // Without a further break, nl is npos and nl - from is a huge count, which substr cuts
        // down to the rest of the text. The break below must follow, because npos + 1 wraps to 0
        // and would start over.
        lines.emplace_back(text.substr(from, nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return lines;
}

// GoogleTest builds a new fixture object for each test, so dir_ and the files in it are not shared
// between tests. Table rows within one test do share the folder and have to clear or overwrite
// what the previous row left.
class PolicyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The test name makes a leftover folder easy to recognize, and the random number keeps
        // simultaneous runs of the same test apart.
        dir_ = fs::temp_directory_path() /
               ("mireval_policy_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports trouble through ec instead of throwing, so a file that
        // cannot be deleted does not fail a test that has otherwise passed.
        fs::remove_all(dir_, ec);
    }

    // Replaces any earlier content of the file. Binary mode matters because tests pass CR LF,
    // byte-order marks and invalid UTF-8 that must reach the disk unchanged. The stream closes
    // when the function returns, so the caller can load the path right away.
    fs::path write(const std::string& name, std::string_view bytes) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Reuses one file name, so each call overwrites the text of the previous one.
    Policy load_text(std::string_view yaml) { return load_policy(write("policy.yaml", yaml)); }

    // Lists what an unfinished dump could leave behind. An entry counts as temporary by its
    // ".tmp_" prefix alone, and subfolders are not searched, so the check fits targets that lie
    // directly in dir_.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".tmp_", 0) == 0) names.push_back(name);
        }
        return names;
    }

    fs::path dir_;
};

// ------------------------------------------------------------------ template

TEST_F(PolicyFileTest, TemplateLoadsToItsDocumentedValues) {
    const Policy p = load_policy(write("masking_policy.yaml", POLICY_TEMPLATE));

    // The keys are gathered into a vector so that the comparison covers their order as well as
    // their presence.
    std::vector<std::string> top;
    for (const auto& item : p.items()) top.push_back(item.key());
    EXPECT_EQ(top, (std::vector<std::string>{"version", "global", "output", "detection", "review",
                                             "address", "pdf", "entities"}));

    // The pointer is a JSON pointer into the loaded tree. The type of the expected value counts
    // too: 1 must load as an integer and 0.8 as a float.
    struct Value {
        const char* pointer;
        Policy expected;
    };
    const Value values[] = {
        {"/version", 1},
        {"/global/allowlist/terms", Policy::array({"甲", "乙", "丙", "丁"})},
        {"/output/mode", "LABEL"},
        {"/output/black_min_len", 3},
        {"/output/propagate", true},
        {"/detection/names_in_text", true},
        {"/review/threshold", 0.8},
        {"/address/granularity", "UNTIL_CITY"},
        {"/pdf", Policy::parse(R"({"japanese_ratio_threshold": 0.2, "max_rects_per_term": 50,
                                  "min_term_length": 2})")},
    };
    for (const Value& v : values) {
        EXPECT_TRUE(same_policy(p.at(Policy::json_pointer(v.pointer)), v.expected, v.pointer));
    }

    struct Label {
        const char* type;
        const char* format;
    };
    const Label labels[] = {
        {"PERSON", "[PERSON_{n:02d}]"},
        {"COMPANY", "[COMPANY_{n:02d}]"},
        {"ADDRESS", "[ADDRESS]"},
        {"EMAIL", "[EMAIL]"},
        {"PHONE", "[PHONE]"},
        {"MONEY", "[MONEY]"},
        {"DATE", "[DATE]"},
        {"ID", "[ID]"},
        {"MY_NUMBER", "[MY_NUMBER]"},
        {"DRIVER_LICENSE", "[DRIVER_LICENSE]"},
        {"PASSPORT", "[PASSPORT]"},
        {"PENSION_NUMBER", "[PENSION_NUMBER]"},
        {"RESIDENCE_CARD", "[RESIDENCE_CARD]"},
        {"HEALTH_INSURANCE", "[HEALTH_INSURANCE]"},
        {"CREDIT_CARD", "[CREDIT_CARD]"},
        {"BIRTH_DATE", "[BIRTH_DATE]"},
        {"PARTIES", ""},
    };
    const Policy& formats = p.at("output").at("label_format");
    // This has to stop the test: with fewer formats than labels, the loop below would move the
    // iterator past the end.
    ASSERT_EQ(formats.size(), std::size(labels));
    auto it = formats.begin();
    // Table and mapping advance together, so a label that moved fails just as a changed one does.
    for (const Label& l : labels) {
        EXPECT_EQ(it.key(), l.type);
        EXPECT_EQ(it.value(), l.format) << l.type;
        ++it;
    }

    struct Entity {
        const char* name;
        bool enabled;
        int tier;
        int priority;
    };
    const Entity entities[] = {
        {"EMAIL", true, 1, 100},  {"PHONE", true, 1, 100},  {"ID", true, 1, 100},
        {"MY_NUMBER", true, 1, 100},
        {"DRIVER_LICENSE", true, 1, 100},
        {"PASSPORT", true, 1, 100},
        {"PENSION_NUMBER", true, 1, 100},
        {"RESIDENCE_CARD", true, 1, 100},
        {"HEALTH_INSURANCE", true, 1, 100},
        {"CREDIT_CARD", true, 1, 100},
        {"BIRTH_DATE", true, 1, 100},
        {"PERSON", true, 1, 90},  {"ADDRESS", true, 1, 90}, {"COMPANY", true, 2, 80},
        {"MONEY", true, 2, 70},   {"DATE", true, 2, 70},    {"KEYWORD", true, 3, 60},
        {"PARTIES", true, 0, 10},
    };
    const Policy& listed = p.at("entities");
    // Fatal for the same reason as above: listed[i] must not be read beyond the list.
    ASSERT_EQ(listed.size(), std::size(entities));
    for (size_t i = 0; i < std::size(entities); ++i) {
        // The order of these assignments is part of the check, because same_policy compares keys
        // by position. An entity written with tier before enabled would fail, and so would one
        // with an additional key.
        Policy expected = Policy::object();
        expected["name"] = entities[i].name;
        expected["enabled"] = entities[i].enabled;
        expected["tier"] = entities[i].tier;
        expected["priority"] = entities[i].priority;
        EXPECT_TRUE(same_policy(listed[i], expected, entities[i].name));
    }
}

// The written layout matters to whoever edits the file by hand.
TEST(PolicyTemplate, KeepsItsHandWrittenLayout) {
    // These checks work on the raw template text, because loading drops comments, quotes, blank
    // lines and trailing zeros.
    const std::vector<std::string> lines = split_lines(POLICY_TEMPLATE);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(POLICY_TEMPLATE.back(), '\n');
    EXPECT_EQ(POLICY_TEMPLATE.find('\r'), std::string_view::npos);
    EXPECT_EQ(POLICY_TEMPLATE.find('\t'), std::string_view::npos);

    // Sections separated by exactly one blank line, in this order.
    std::vector<std::vector<std::string>> blocks(1);
    // Groups the lines into blocks, opening a new one at each blank line. A second blank line in a
    // row finds the newest block still empty and is reported. A blank line at the very end would
    // leave an empty tenth block and fail the count of nine below.
    for (const std::string& line : lines) {
        if (line.empty()) {
            EXPECT_FALSE(blocks.back().empty()) << "two blank lines in a row";
            blocks.emplace_back();
        } else {
            blocks.back().push_back(line);
            // A line of nothing but spaces gives npos, which is odd, so it fails the even-indent
            // check instead of slipping through.
            const size_t indent = line.find_first_not_of(' ');
            EXPECT_EQ(indent % 2, 0u) << line;
            EXPECT_NE(line.back(), ' ') << line;
        }
    }
    const char* const heads[] = {
        "version: 1", "global:", "output:", "detection:", "review:", "address:", "pdf:", "entities:",
        "#"};
    // Must be fatal, since the loop indexes heads by block number.
    ASSERT_EQ(blocks.size(), std::size(heads));
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_FALSE(blocks[i].empty());
        // rfind with position 0 tests for a prefix: "global:" has to start the block, though more
        // text may follow on the line.
        EXPECT_EQ(blocks[i][0].rfind(heads[i], 0), 0u) << blocks[i][0];
    }

    // The last block is the trailing comment; its lines are joined so that the search below does
    // not depend on which line names a key.
    const std::vector<std::string>& comment = blocks.back();
    EXPECT_EQ(comment.size(), 6u);
    std::string comment_text;
    for (const std::string& line : comment) {
        EXPECT_EQ(line[0], '#') << line;
        comment_text += line + "\n";
    }
    for (const char* key :
         {"force_fast", "fast_threshold_chars", "nlp_chunk_size", "nlp_chunk_overlap"}) {
        EXPECT_NE(comment_text.find(key), std::string::npos) << key;
    }

    // Strings in double quotes, numbers bare, two decimals where given.
    const char* const verbatim[] = {
        "      - \"甲\"",
        "  mode: \"LABEL\"",
        "  black_min_len: 3",
        "    PERSON: \"[PERSON_{n:02d}]\"",
        "    PARTIES: \"\"",
        "  threshold: 0.80",
        "  granularity: \"UNTIL_CITY\"",
        "  japanese_ratio_threshold: 0.20",
        "  - name: \"EMAIL\"",
        "    enabled: true",
        "    priority: 100",
    };
    // Whole lines are compared, indentation included. This is where 0.80 differs from 0.8,
    // although both load to the same number.
    for (const char* line : verbatim) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

// ----------------------------------------------------------------- loading

TEST_F(PolicyFileTest, ResolvesScalarsAsYaml11SafeLoad) {
    // The yaml text is placed after "v: " to form a one-key document, so an empty string here
    // means a key without a value, not an empty file.
    struct Case {
        const char* yaml;
        Policy expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers follow YAML 1.1. A leading 0 means octal, so 017 is 8 + 7 = 15, while 09 has a digit
    // that is not octal and stays text. Colons separate base-60 places: 1:30 is 60 + 30 = 90,
    // 10:30:00 is 36000 + 1800 = 37800, and 1:60 stays text because a later place must be below
    // 60. Integers beyond the unsigned 64-bit range become floats, as with 1e20. A float needs a
    // dot, and its exponent a sign, so 1e3 and 1.0e3 are text but 1.0e+3 is 1000.
    const Case cases[] = {
        // null
        {"", nullptr},
        {"~", nullptr},
        {"null", nullptr},
        {"Null", nullptr},
        {"NULL", nullptr},
        {"nUll", "nUll"},
        // booleans in the three case forms; y/n and mixed case stay text
        {"true", true},
        {"True", true},
        {"TRUE", true},
        {"false", false},
        {"False", false},
        {"FALSE", false},
        {"yes", true},
        {"Yes", true},
        {"YES", true},
        {"no", false},
        {"No", false},
        {"NO", false},
        {"on", true},
        {"On", true},
        {"ON", true},
        {"off", false},
        {"Off", false},
        {"OFF", false},
        {"tRUE", "tRUE"},
        {"y", "y"},
        {"n", "n"},
        // integers
        {"3", 3},
        {"0", 0},
        {"-3", -3},
        {"+3", 3},
        {"1_000", 1000},
        {"017", 15},
        {"0x1F", 31},
        {"-0x10", -16},
        {"0b101", 5},
        {"1:30", 90},
        {"-1:00:01", -3601},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"100000000000000000000", 1e20},
        {"09", "09"},
        {"0o17", "0o17"},
        {"1:60", "1:60"},
        {"0x", "0x"},
        // floats
        {"0.80", 0.8},
        {"0.20", 0.2},
        {"1.", 1.0},
        {"-2.5", -2.5},
        {".5", 0.5},
        {"1_0.5", 10.5},
        {"1.0e+3", 1000.0},
        {"6.02E-2", 0.0602},
        {"1:30.5", 90.5},
        {".inf", inf},
        {"-.Inf", -inf},
        {"+.INF", inf},
        {".nan", std::numeric_limits<double>::quiet_NaN()},
        {".NaN", std::numeric_limits<double>::quiet_NaN()},
        {"1e3", "1e3"},
        {"1.0e3", "1.0e3"},
        {"-.5", "-.5"},
        {".", "."},
        {"1.2.3", "1.2.3"},
        // text, quoted scalars and explicit tags
        {"high", "high"},
        {"甲", "甲"},
        {"\"[PERSON_{n:02d}]\"", "[PERSON_{n:02d}]"},
        {"2024-01-01", "2024-01-01"},
        {"10:30:00", 37800},
        {"'true'", "true"},
        {"\"3\"", "3"},
        {"'0.80'", "0.80"},
        {"\"\"", ""},
        {"'~'", "~"},
        {"\"甲\\t乙\"", "甲\t乙"},
        {"!!str 3", "3"},
        {"!!int \"3\"", 3},
        {"!!float 3", 3.0},
        {"!!bool \"yes\"", true},
        {"!!null x", nullptr},
        {"! 3", "3"},
        {"[1, a, no]", Policy::array({1, "a", false})},
        {"{}", Policy::object()},
        {"[]", Policy::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Policy p = load_text(std::string("v: ") + c.yaml + "\n");
        // Fatal because p is const: operator[] on a const JSON object requires that the key
        // exists.
        ASSERT_TRUE(p.contains("v"));
        EXPECT_TRUE(same_policy(p["v"], c.expected, "v"));
    }
}

// The expected JSON is parsed into the same ordered type, so the order of its keys is part of what
// each row checks.
TEST_F(PolicyFileTest, BuildsMappingsAsYamlSafeLoad) {
    struct Case {
        const char* what;
        const char* yaml;
        const char* expected_json;
    };
    // In the first merge row, m takes a: 1 and b: 2 from d before its own keys, although c is
    // written first. Its own a: 9 then replaces the value but keeps the place, and c follows,
    // giving a: 9, b: 2, c: 3. Keys keep their written text, so yes does not turn into a boolean;
    // the exception in the table is ~, which becomes "null".
    const Case cases[] = {
        {"key order as written", "z: 1\nあ: 2\na: 3\n", R"({"z": 1, "あ": 2, "a": 3})"},
        {"a repeated key keeps its first place and last value", "a: 1\nb: 2\na: 3\n",
         R"({"a": 3, "b": 2})"},
        {"keys are their text", "1: a\nyes: b\n~: c\n\"q\": d\n",
         R"({"1": "a", "yes": "b", "null": "c", "q": "d"})"},
        {"aliases copy the anchored value", "base: &b {x: 1}\ncopy: *b\n",
         R"({"base": {"x": 1}, "copy": {"x": 1}})"},
        {"merge keys come first, own keys win",
         "d: &d {a: 1, b: 2}\nm:\n  c: 3\n  <<: *d\n  a: 9\n",
         R"({"d": {"a": 1, "b": 2}, "m": {"a": 9, "b": 2, "c": 3}})"},
        {"of merged mappings the first wins",
         "x: &x {a: 1}\ny: &y {a: 2, b: 2}\nm:\n  <<: [*x, *y]\n",
         R"({"x": {"a": 1}, "y": {"a": 2, "b": 2}, "m": {"a": 1, "b": 2}})"},
        {"a quoted << is a plain key", "\"<<\": 1\n", R"({"<<": 1})"},
        {"list of mappings", "entities:\n  - name: EMAIL\n    priority: 100\n  - name: ID\n",
         R"({"entities": [{"name": "EMAIL", "priority": 100}, {"name": "ID"}]})"},
        {"a leading byte-order mark is skipped",
         "\xEF\xBB\xBF"
         "a: 1\n",
         R"({"a": 1})"},
        {"CR LF line breaks", "a: 1\r\nb: 甲\r\n", R"({"a": 1, "b": "甲"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(same_policy(load_text(c.yaml), Policy::parse(c.expected_json), "/"));
    }
}

// A null document counts as a policy without settings, even when the null is written out as ~.
// This holds for the top level alone: a null below a key stays null, as the scalar table shows.
TEST_F(PolicyFileTest, EmptyDocumentIsAnEmptyMapping) {
    const char* const texts[] = {"", "\n", "# only a comment\n", "---\n", "~\n", "\xEF\xBB\xBF"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Policy p = load_text(text);
        EXPECT_TRUE(p.is_object());
        EXPECT_TRUE(p.empty());
    }
}

// Keys of the wrong shape are not the loader's business: they load as written
// and fail, if at all, where they are read.
TEST_F(PolicyFileTest, LoadsValuesOfTheWrongShapeAsWritten) {
    struct Case {
        const char* yaml;
        const char* pointer;
        Policy expected;
    };
    // The performance row uses a section that the template does not have, so the loader must also
    // let unknown keys through.
    const Case cases[] = {
        {"review:\n  threshold: high\n", "/review/threshold", "high"},
        {"performance:\n  fast_threshold_chars: fast\n", "/performance/fast_threshold_chars",
         "fast"},
        {"global: 甲\n", "/global", "甲"},
        {"output:\n  mode: BLACK\n", "/output/mode", "BLACK"},
        {"output:\n  label_format:\n    PERSON: \"{n}\"\n", "/output/label_format/PERSON", "{n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Policy p = load_text(c.yaml);
        EXPECT_TRUE(same_policy(p.at(Policy::json_pointer(c.pointer)), c.expected, c.pointer));
    }
}

TEST_F(PolicyFileTest, FailuresNameTheFile) {
    // Builds a short text that grows tenfold per level when aliases are expanded: a0 holds 10
    // texts, a1 holds 100, and a7 would hold 10^8. The loader has to stop during expansion, as the
    // size of the file gives no hint.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 8; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
        bomb += "]\n";
    }
    // The expected text is a fragment of the message, so wording around it may change. The content
    // is a std::string because some rows are computed.
    struct Case {
        const char* what;
        std::string content;  // unused for the missing file and the folder
        const char* expected;
    };
    // Each input has to reach the limit it is meant for. The nested one has 200,000 brackets, far
    // below 4 MB, so depth is what stops it; the large one is 4 MB of x plus six more bytes. The
    // comma after --- shows which check comes first: the second document is reported, not the
    // comma.
    const Case cases[] = {
        {"missing file", "", "policy file not found"},
        {"a folder", "", "cannot read policy file"},
        {"unclosed list", "a: [1, 2\n", "not valid YAML"},
        {"broken indentation", "a: 1\n  b: 2\n", "line 2"},
        {"unclosed quote", "a: \"甲\n", "not closed"},
        {"unclosed quote after a tag", "a: 1\nb: !!str 'x''\n", "not closed"},
        {"unclosed quote in the last key", "a: 1\n\"b\n", "not valid YAML"},
        {"undefined alias", "a: *nothing\n", "not valid YAML"},
        {"top-level list", "- a\n- b\n", "not hold a mapping at the top level"},
        {"top-level text", "hello\n", "not hold a mapping at the top level"},
        {"two documents", "a: 1\n---\nb: 2\n", "more than one YAML document"},
        // yaml-cpp yields empty documents at a stray ',' without end.
        {"a stray comma", ",", "line 1, column 1: a ',' stands where a value should start"},
        {"a stray comma after a comment", "# note\n, a\n", "line 2, column 1"},
        {"a stray comma in a later document", "a: 1\n---\n,\n", "more than one YAML document"},
        {"not UTF-8", "a: \xff\xfe\n", "not valid UTF-8"},
        {"list as a key", "? [1]\n: z\n", "mapping key"},
        {"unknown tag", "a: !secret x\n", "unsupported tag"},
        {"tag that does not fit", "a: !!int abc\n", "cannot be read as"},
        {"binary digits missing", "a: 0b_\n", "not a valid integer"},
        {"alias containing itself", "a: &x [*x]\n", "levels deep"},
        {"aliases multiplying", bomb, "expanding aliases"},
        {"nested 100,000 deep", "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
         "nested too deeply"},
        {"over 4 MB", "a: \"" + std::string(4 * 1024 * 1024, 'x') + "\"\n", "larger than 4 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        fs::path path = dir_ / "policy.yaml";
        // Clears what the previous row left. Without it, the folder from the folder row would
        // still be in the way when the next row tries to write a file of that name, and the
        // missing-file row would depend on its place in the table.
        fs::remove_all(path);
        // The missing-file row takes neither branch, so nothing exists at the path when it is
        // loaded.
        if (what == "a folder") {
            fs::create_directories(path);
        } else if (what != "missing file") {
            path = write("policy.yaml", c.content);
        }
        try {
            load_policy(path);
            // Reached only if load_policy returned. The failure is not fatal, so the remaining
            // rows still run. An exception of another type is not caught here and ends the test as
            // a failure.
            ADD_FAILURE() << "no PolicyError";
        } catch (const PolicyError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            // The caller sees nothing but the message, so it must carry the path along with the
            // reason.
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        }
    }
}

// A list too long to be a policy says so, without blaming aliases it does not use.
TEST_F(PolicyFileTest, TooManyValuesWithoutAliasesAreNamedAsSuch) {
    std::string yaml = "a: [";
    // The inclusive bound gives 1,000,001 items, one above the number in the message. At two bytes
    // per item the text is about 2 MB, so the 4 MB size limit does not fire first. The comma after
    // the last item is valid in a flow list and adds no value.
    for (int i = 0; i <= 1000000; ++i) yaml += "0,";
    yaml += "]\n";
    try {
        load_text(yaml);
        ADD_FAILURE() << "no PolicyError";
    } catch (const PolicyError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("more than 1000000 values"), std::string::npos) << message;
        EXPECT_EQ(message.find("aliases"), std::string::npos) << message;
    }
}

// ----------------------------------------------------------------- dumping

TEST(PolicyDump, WritesBlockStyleInTheMappingsOrder) {
    const Policy p = Policy::parse(R"({
        "version": 1,
        "global": {"allowlist": {"terms": ["甲", "株式会社テスト", "yes", "3"]}},
        "output": {"mode": "LABEL", "label_format": {"PERSON": "[PERSON_{n:02d}]", "PARTIES": ""}},
        "review": {"threshold": 0.8},
        "entities": [{"name": "EMAIL", "enabled": true, "priority": 100}, [1, [2]]],
        "empty_map": {},
        "empty_list": [],
        "nothing": null
    })");
    // Lists are indented two spaces below their key, and the first entry of a nested mapping or
    // list shares the line of its dash, hence "- - 1". Empty containers need the {} and [] forms,
    // since a bare key would load as null. The texts yes and 3 are quoted because they would
    // otherwise load as a boolean and a number.
    const std::string expected =
        "version: 1\n"
        "global:\n"
        "  allowlist:\n"
        "    terms:\n"
        "      - 甲\n"
        "      - 株式会社テスト\n"
        "      - \"yes\"\n"
        "      - \"3\"\n"
        "output:\n"
        "  mode: LABEL\n"
        "  label_format:\n"
        "    PERSON: \"[PERSON_{n:02d}]\"\n"
        "    PARTIES: \"\"\n"
        "review:\n"
        "  threshold: 0.8\n"
        "entities:\n"
        "  - name: EMAIL\n"
        "    enabled: true\n"
        "    priority: 100\n"
        "  - - 1\n"
        "    - - 2\n"
        "empty_map: {}\n"
        "empty_list: []\n"
        "nothing: null\n";
    EXPECT_EQ(dump_policy_text(p), expected);
    // An empty policy still writes an explicit mapping instead of an empty file.
    EXPECT_EQ(dump_policy_text(Policy::object()), "{}\n");
}

TEST(PolicyDump, QuotesExactlyTheTextsThatWouldNotReadBackAsText) {
    struct Case {
        // Has to be a std::string: one row contains a NUL character, at which a plain C string
        // would end.
        std::string text;
        const char* written;
    };
    // A colon forces quotes when a space or the end of the text follows, so a:b stays plain while
    // "a: b" and "end:" do not. Quoting also goes further than this loader needs: y, tRUE, 1e3 and
    // 2024-01-01 load as text without quotes but are written with them. An ASCII space at either
    // end needs quotes, whereas the full-width space does not. Control characters, line separators
    // and the byte-order mark are written as escapes.
    const Case cases[] = {
        {"甲", "甲"},
        {"UNTIL_CITY", "UNTIL_CITY"},
        {"全角　", "全角　"},
        {"a:b", "a:b"},
        {"say \"hi\"", "say \"hi\""},
        {"", "\"\""},
        {"yes", "\"yes\""},
        {"Off", "\"Off\""},
        {"y", "\"y\""},
        {"tRUE", "\"tRUE\""},
        {"~", "\"~\""},
        {"null", "\"null\""},
        {"3", "\"3\""},
        {"0.80", "\"0.80\""},
        {"1e3", "\"1e3\""},
        {"10:30", "\"10:30\""},
        {"2024-01-01", "\"2024-01-01\""},
        {".inf", "\".inf\""},
        {"<<", "\"<<\""},
        {"[ID]", "\"[ID]\""},
        {"- x", "\"- x\""},
        {"# note", "\"# note\""},
        {"&a", "\"&a\""},
        {"a: b", "\"a: b\""},
        {"a #b", "\"a #b\""},
        {"end:", "\"end:\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"tab\there", "\"tab\\there\""},
        {"甲\n乙", "\"甲\\n乙\""},
        {"back\\slash \"q\"\r", "\"back\\\\slash \\\"q\\\"\\r\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"del\x7f", "\"del\\x7F\""},
        {"nel\u0085", "\"nel\\x85\""},
        {"ls\u2028", "\"ls\\u2028\""},
        {"bom\ufeff", "\"bom\\uFEFF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Policy p = Policy::object();
        p["v"] = c.text;
        EXPECT_EQ(dump_policy_text(p), std::string("v: ") + c.written + "\n");
    }
}

// The broadest check of the writer against the reader: whatever is dumped must load back with the
// same types, values and key order. A new value that is hard to write belongs in one of the groups
// below.
TEST_F(PolicyFileTest, DumpThenLoadGivesTheSamePolicy) {
    Policy texts = Policy::array();
    for (const char* t : {"甲",
                          "株式会社テスト",
                          "",
                          "yes",
                          "Off",
                          "NULL",
                          "~",
                          "0x1F",
                          "1_000",
                          "10:30",
                          "2024-01-01",
                          ".inf",
                          "-.5",
                          "1e3",
                          "<<",
                          "=",
                          "- x",
                          "? x",
                          ": x",
                          "a: b",
                          "a #b",
                          "# c",
                          "&a",
                          "*a",
                          "!t",
                          "|",
                          ">",
                          "%",
                          "@",
                          "`",
                          "[x]",
                          "{x}",
                          "全角　",
                          "　先頭",
                          "甲\n乙",
                          "\r\n",
                          "\t",
                          "\x01\x7f",
                          "\u0085\u2028\u2029\ufeff\uffff",
                          "😀",
                          "[PERSON_{n:02d}]",
                          " lead",
                          "trail ",
                          "back\\slash",
                          "\"q\"",
                          "'s'"}) {
        texts.push_back(t);
    }
    // Has to be added before the loop below, so that the 5000-character text is tested as a key
    // too and not just as a value.
    texts.push_back(std::string(5000, 'x'));
    Policy keys = Policy::object();
    // Text that is harmless as a value can have a meaning as a key: an unquoted << would be read
    // as a merge.
    for (const Policy& t : texts) keys[t.get<std::string>()] = t;
    std::string long_key;
    // Two characters of three UTF-8 bytes each, 400 times, make a key of 800 characters and 2400
    // bytes. It carries a nested value, so the structure after a long key is tested as well.
    for (int i = 0; i < 400; ++i) long_key += "キー";
    keys[long_key] = Policy::parse(R"({"nested": [1, {"a": []}]})");

    Policy numbers = Policy::array();
    for (int64_t v : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()}) {
        numbers.push_back(v);
    }
    // Exceeds the signed range, so it is held as unsigned, unlike the integers above.
    numbers.push_back(std::numeric_limits<uint64_t>::max());
    // Each of these can be lost in its own way: 3.0 and 100000.0 must not return as integers, 1e20
    // has to be written with a dot and a signed exponent or it loads as text, -0.0 must keep its
    // sign, and 0.1 + 0.2 needs 17 digits to return as the same double.
    for (double v :
         {0.8, 0.2, 3.0, -0.0, 1e20, 1e-7, 100000.0, 1.5e300, 5e-324, 0.1 + 0.2,
          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        numbers.push_back(v);
    }

    const Policy template_policy = load_policy(write("template.yaml", POLICY_TEMPLATE));
    // The keys are deliberately out of alphabetical order, and empty containers sit inside nested
    // lists, where block style leaves little room for mistakes.
    Policy shapes = Policy::parse(R"({
        "z": {"y": {"x": {"w": [[[], {}], [[1]], [{"k": [{"k": null}]}]]}}},
        "あ": true, "a": false, "empty": {}, "none": null
    })");

    struct Case {
        const char* what;
        Policy policy;
    };
    // Policy{{"texts", texts}} becomes a mapping with one key, because a brace list made up of
    // pairs that start with a text is taken as an object. The wrapping is needed since a list is
    // not accepted as a top-level policy.
    const Case cases[] = {
        {"template", template_policy},
        {"texts", Policy{{"texts", texts}}},
        {"keys", keys},
        {"numbers", Policy{{"numbers", numbers}}},
        {"shapes", shapes},
        {"empty", Policy::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing here creates the "out" folder, so the first row also requires dump_policy to
        // make missing parent folders. Later rows replace the existing file.
        const fs::path path = dir_ / "out" / "masking_policy.yaml";
        dump_policy(c.policy, path);
        const std::string bytes = read_bytes(path);
        // Ties the two writers together, so that the exact-text tests of dump_policy_text hold for
        // files too.
        EXPECT_EQ(bytes, dump_policy_text(c.policy));
        EXPECT_EQ(bytes.find('\r'), std::string::npos);  // LF only, whatever the platform
        EXPECT_TRUE(same_policy(load_policy(path), c.policy, c.what));
    }
}

TEST_F(PolicyFileTest, RewrittenTemplateLosesCommentsAndKeepsJapanese) {
    const Policy loaded = load_policy(write("template.yaml", POLICY_TEMPLATE));
    const std::string text = dump_policy_text(loaded);
    // No value in the template contains a #, so finding one would mean that a comment survived.
    EXPECT_EQ(text.find('#'), std::string::npos);
    // Looks for a backslash followed by u, the start of an escape; Japanese text must stay
    // readable in the file.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    const char* const lines[] = {"      - 甲", "  threshold: 0.8",
                                 "  japanese_ratio_threshold: 0.2", "  mode: LABEL",
                                 "    PARTIES: \"\""};
    const std::vector<std::string> written = split_lines(text);
    for (const char* line : lines) {
        EXPECT_NE(std::find(written.begin(), written.end(), line), written.end()) << line;
    }
}

TEST_F(PolicyFileTest, DumpReplacesTheFileAndLeavesNoTemporary) {
    const fs::path path = write("masking_policy.yaml", "old: content\n");
    Policy p = load_policy(path);
    // The loaded file has no "global" key; operator[] on a mutable policy creates the missing
    // levels. The old key stays, so the saved policy holds both.
    p["global"]["allowlist"]["terms"] = Policy::array({"甲", "山田太郎"});
    dump_policy(p, path);
    EXPECT_TRUE(same_policy(load_policy(path), p, "/"));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PolicyFileTest, FailedDumpLeavesTheOldFileAndNoTemporary) {
    Policy bad_text = Policy::object();
    // The valid first item means that the failure comes partway through the list. The bytes FF and
    // FE cannot occur in UTF-8.
    bad_text["terms"] = Policy::array({"ok", std::string("\xff\xfe")});
    Policy binary = Policy::object();
    binary["data"] = Policy::binary({1, 2, 3});

    struct Case {
        const char* what;
        Policy policy;
        bool target_is_folder;
    };
    const Case cases[] = {
        {"text that is not UTF-8", bad_text, false},
        {"binary data", binary, false},
        {"not a mapping", Policy::array({"甲"}), false},
        {"target is a folder", Policy{{"a", 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir_ / "masking_policy.yaml";
        // Each row starts from a known target, whether the previous one left a file or a folder.
        fs::remove_all(path);
        if (c.target_is_folder) {
            // The inner folder shows whether a failed dump emptied the target: the check below
            // would miss it even if the outer folder had been recreated.
            fs::create_directories(path / "inside");
        } else {
            write("masking_policy.yaml", "old: content\n");
        }
        EXPECT_THROW(dump_policy(c.policy, path), PolicyError);
        if (c.target_is_folder) {
            EXPECT_TRUE(fs::is_directory(path / "inside"));
        } else {
            // Compares the complete old content, so a target that was truncated or partly
            // overwritten before the failure is noticed.
            EXPECT_EQ(read_bytes(path), "old: content\n");
        }
        // Runs for the folder row too: even when it is the target that cannot be replaced, no
        // temporary may remain beside it.
        EXPECT_TRUE(temp_files().empty());
    }
}

}  // namespace
}  // namespace mireval
