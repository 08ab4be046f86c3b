/*
 * Checks how contract parties are read from defining phrases such as （以下「甲」という。）, from single
 * matches up to the JSON result. Each extraction yields definitions, from which the name lists for
 * the two sides and the label allowlist are checked separately. The helpers turn UTF-32 results
 * into UTF-8 values that can be compared and printed. Further tests cover the scan limit, the
 * fixed vocabularies and the cleaning of names.
 */
#include "party_extractor.h"

#include <gtest/gtest.h>

#include <set>

#include "text/utf.h"

namespace mireval {
namespace {

using Texts = std::vector<std::string>;

// Keeps order and repeats, so the comparisons also pin the sequence of the names.
Texts utf8_list(const std::vector<std::u32string>& items) {
    Texts out;
    for (const auto& item : items) out.push_back(to_utf8(item));
    return out;
}

// label / entity_name / position of one definition, as UTF-8.
struct Def {
    std::string label;
    std::string name;
    std::string position;
    // Comparing whole vectors of Def with EXPECT_EQ needs this operator.
    bool operator==(const Def&) const = default;
};

// Lets the test library print a Def in failure messages; it is found because it lives in the same
// namespace as the type.
std::ostream& operator<<(std::ostream& os, const Def& d) {
    return os << "{" << d.label << ", " << d.name << ", " << d.position << "}";
}

// Leaves out the match offsets, which RecordsTheDefiningMatch checks.
std::vector<Def> defs_of(const PartyExtractionResult& r) {
    std::vector<Def> out;
    for (const auto& d : r.definitions) {
        out.push_back({to_utf8(d.label), to_utf8(d.entity_name), to_utf8(d.position)});
    }
    return out;
}

// 10 traditional labels plus 55 structural terms give 65. The sum is the size of the list only
// while the two tables share no entry.
constexpr size_t FIXED_LABEL_COUNT =
    party::TRADITIONAL_LABELS.size() + party::STRUCTURAL_TERMS.size();

struct ExtractCase {
    const char* what;
    std::string text;
    std::vector<Def> defs;
    Texts self_names;
    Texts counter_names;
    Texts all_entity_names;
    Texts labels_head;  // the first entries of allowlist_labels
};

// A name goes to self_names for 甲 or for the first role label, and to counter_names for 乙. A
// second role, 丙, custom labels and reverse definitions reach all_entity_names alone. When the
// name cannot be read, the label is kept with an empty name, and 甲 then gets the position "role"
// instead of "甲". A name that cleaning cuts below two characters is dropped in the same way, but
// there the position stays: 、甲Ａ leaves just Ａ.
TEST(ExtractPartiesFull, FindsDefinitionsAndNames) {
    const ExtractCase cases[] = {
        {"甲 and 乙 defined by name",
         "株式会社架空商事（以下「甲」という。）と架空物産株式会社（以下「乙」という。）は、次のと"
         "おり契約する。",
         {{"甲", "株式会社架空商事", "甲"}, {"乙", "架空物産株式会社", "乙"}},
         {"株式会社架空商事"},
         {"架空物産株式会社"},
         {"株式会社架空商事", "架空物産株式会社"},
         {"甲", "乙", "丙"}},
        {"first role is the only self name",
         "株式会社架空商事（以下「委託者」という。）と架空物産株式会社（以下「受託者」という。）は",
         {{"委託者", "株式会社架空商事", "role"}, {"受託者", "架空物産株式会社", "role"}},
         {"株式会社架空商事"},
         {},
         {"株式会社架空商事", "架空物産株式会社"},
         {"委託者", "受託者", "甲"}},
        {"乙 before any role: counter, then the role is self",
         "架空物産株式会社（以下「乙」という。）と株式会社架空商事（以下「委託者」という。）",
         {{"乙", "架空物産株式会社", "乙"}, {"委託者", "株式会社架空商事", "role"}},
         {"株式会社架空商事"},
         {"架空物産株式会社"},
         {"架空物産株式会社", "株式会社架空商事"},
         {"乙", "委託者", "甲"}},
        {"blank inside the name: label only",
         "株式会社 架空商事（以下「甲」という。）",
         {{"甲", "", "role"}},
         {},
         {},
         {},
         {"甲", "乙"}},
        {"reverse definition names no self",
         "「甲」（株式会社架空商事）",
         {{"甲", "株式会社架空商事", "甲"}},
         {},
         {},
         {"株式会社架空商事"},
         {"甲", "乙"}},
        {"reverse definition with a role label is custom",
         "「委託者」（株式会社架空商事）",
         {{"委託者", "株式会社架空商事", "custom"}},
         {},
         {},
         {"株式会社架空商事"},
         {"委託者", "甲"}},
        {"label defined twice keeps the first",
         "株式会社架空商事（以下「甲」という。）\n架空物産株式会社（以下「甲」という。）",
         {{"甲", "株式会社架空商事", "甲"}},
         {"株式会社架空商事"},
         {},
         {"株式会社架空商事"},
         {"甲", "乙"}},
        {"ASCII brackets and quotes, name after a line break",
         "前文\n架空商事合同会社(以下\"丙\"という)",
         {{"丙", "架空商事合同会社", "丙"}},
         {},
         {},
         {"架空商事合同会社"},
         {"丙", "甲", "乙", "丁"}},
        {"name cleaned below two characters",
         "、甲Ａ（以下「丙」という。）",
         {{"丙", "", "丙"}},
         {},
         {},
         {},
         {"丙", "甲"}},
        {"structural and custom labels only",
         "本書において、以下「本契約」という。また以下『本件システム』という。",
         {{"本契約", "", "structural"}, {"本件システム", "", "custom"}},
         {},
         {},
         {},
         {"本契約", "本件システム", "甲"}},
        {"blank label is skipped",
         "株式会社架空商事（以下「　」という。）",
         {},
         {},
         {},
         {},
         {"甲", "乙"}},
        {"custom label by name",
         "株式会社架空商事（以下「当社」という。）",
         {{"当社", "株式会社架空商事", "custom"}},
         {},
         {},
         {"株式会社架空商事"},
         {"当社", "甲"}},
    };
    for (const auto& c : cases) {
        const PartyExtractionResult r = extract_parties_full(from_utf8(c.text));
        EXPECT_EQ(defs_of(r), c.defs) << c.what;
        EXPECT_EQ(utf8_list(r.self_names), c.self_names) << c.what;
        EXPECT_EQ(utf8_list(r.counter_names), c.counter_names) << c.what;
        EXPECT_EQ(utf8_list(r.all_entity_names), c.all_entity_names) << c.what;
        const Texts labels = utf8_list(r.allowlist_labels);
        // Has to hold before the next check, which would otherwise build an iterator past the end.
        ASSERT_GE(labels.size(), c.labels_head.size()) << c.what;
        // Labels found in the text come first, in text order, followed by the fixed ones that are
        // not yet listed.
        EXPECT_EQ(Texts(labels.begin(), labels.begin() + c.labels_head.size()), c.labels_head)
            << c.what;
        EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size())
            << c.what << ": allowlist_labels has repeats";
    }
}

TEST(ExtractPartiesFull, RecordsTheDefiningMatch) {
    const std::u32string text = U"前文\n株式会社架空商事（以下「甲」という。）と「乙」（架空物産）";
    const PartyExtractionResult r = extract_parties_full(text);
    // The offsets count UTF-32 characters, not bytes, and end is exclusive, hence the subtraction
    // for the length.
    ASSERT_EQ(r.definitions.size(), 2u);
    // The match starts at the line start before the name and ends after 。.
    EXPECT_EQ(text.substr(r.definitions[0].start, r.definitions[0].end - r.definitions[0].start),
              U"\n株式会社架空商事（以下「甲」という。");
    EXPECT_EQ(text.substr(r.definitions[1].start, r.definitions[1].end - r.definitions[1].start),
              U"「乙」（架空物産）");
}

struct ScanCase {
    const char* what;
    size_t padding;  // characters before the definition
    size_t max_scan_chars;
    size_t definitions;
    bool named;  // whether the name was read
};

// A limit cuts the text before matching, so a definition can be lost in part. With 7983 characters
// of padding 17 remain, which end right before 。: the label is still found, the name is not. With
// 7990 just 10 remain, ending inside （以下, and nothing matches.
TEST(ExtractPartiesFull, ReadsOnlyTheHead) {
    // The definition is 19 characters: the name (8) and （以下「甲」という。） (11),
    // whose match ends after 。 at offset 18.
    const ScanCase cases[] = {
        {"well inside the default head", 100, 8000, 1, true},
        {"after the first 8000 characters", 8000, 8000, 0, false},
        {"straddling the default limit: label only", 7983, 8000, 1, false},
        {"straddling the default limit: nothing", 7990, 8000, 0, false},
        {"cut off by a small limit", 100, 50, 0, false},
        {"limit right after 。", 0, 18, 1, true},
        {"limit before 。: label only", 0, 17, 1, false},
        {"limit inside the label", 0, 12, 0, false},
    };
    for (const auto& c : cases) {
        std::u32string text(c.padding, U'あ');
        // The last padding character becomes a line feed so that the name begins a line and does
        // not run on from the padding. back() must not be called on an empty string.
        if (c.padding > 0) text.back() = U'\n';
        text += U"株式会社架空商事（以下「甲」という。）";
        const PartyExtractionResult r = extract_parties_full(text, c.max_scan_chars);
        EXPECT_EQ(r.definitions.size(), c.definitions) << c.what;
        // A named 甲 is a self name, so an empty list shows that the name was not read.
        EXPECT_EQ(r.self_names.empty(), !c.named) << c.what;
        // 甲 is already a fixed label, so finding it moves no count.
        EXPECT_EQ(r.allowlist_labels.size(), FIXED_LABEL_COUNT) << c.what;
    }
}

TEST(ExtractPartiesFull, EmptyTextYieldsOnlyTheFixedLabels) {
    const PartyExtractionResult r = extract_parties_full(U"");
    EXPECT_TRUE(r.definitions.empty());
    EXPECT_TRUE(r.self_names.empty());
    EXPECT_TRUE(r.counter_names.empty());
    EXPECT_TRUE(r.all_entity_names.empty());
    // Traditional labels come before structural terms, and the comparison depends on that order.
    std::vector<std::u32string> expected;
    for (auto l : party::TRADITIONAL_LABELS) expected.emplace_back(l);
    for (auto t : party::STRUCTURAL_TERMS) expected.emplace_back(t);
    EXPECT_EQ(r.allowlist_labels, expected);
    EXPECT_EQ(r.allowlist_labels.size(), 65u);
    EXPECT_EQ(std::set<std::u32string>(expected.begin(), expected.end()).size(), 65u);
}

// A repeated entry would shrink the set. The literal counts make a change to a table visible here,
// and they have to be updated with it.
TEST(ExtractPartiesFull, VocabulariesHaveDistinctMembers) {
    auto distinct = [](const auto& table) {
        return std::set<std::u32string_view>(table.begin(), table.end()).size();
    };
    EXPECT_EQ(distinct(party::TRADITIONAL_LABELS), 10u);
    EXPECT_EQ(distinct(party::KNOWN_ROLE_NAMES), 28u);
    EXPECT_EQ(distinct(party::STRUCTURAL_TERMS), 55u);
}

// Prefixes and trailing particles are removed repeatedly: "  甲・ 架空商事 " loses the blanks, 甲, the
// dot and the next blank in turn. The limits differ by kind: a lone と stays, while a lone 甲 leaves
// nothing.
TEST(CleanEntityName, StripsPrefixesAndParticles) {
    const std::pair<const char*, const char*> cases[] = {
        {"委託者：株式会社架空商事", "株式会社架空商事"},
        {"と株式会社架空商事は", "株式会社架空商事"},
        {"及び架空物産", "架空物産"},
        {"および架空物産が", "架空物産"},
        {"  甲・ 架空商事 ", "架空商事"},
        {"乙:架空物産", "架空物産"},
        {"売主　架空物産", "架空物産"},
        {"）と架空商事の", "架空商事"},  // needs a second pass for the と
        {"ととと架空商事", "架空商事"},
        {"架空商事はが", "架空商事"},
        {"、，・架空商事に", "架空商事"},
        {"山は", "山は"},  // a 2-character name keeps its last character
        {"と", "と"},      // a prefix alone is not removed
        {"甲", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_utf8(_clean_entity_name(from_utf8(in))), out) << in;
    }
}

TEST(PartyExtractionResult, JsonKeepsKeyOrder) {
    const PartyExtractionResult r = extract_parties_full(
        U"株式会社架空商事（以下「甲」という。）と架空物産株式会社（以下「乙」という。）");
    // ordered_json keeps the order of insertion; the default json type would sort the keys and the
    // expectations below would fail.
    const nlohmann::ordered_json j = r.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"definitions", "allowlist_labels", "self_names",
                                              "counter_names", "all_entity_names"}));
    // Stops before element 0 is read from a list that might be empty.
    ASSERT_EQ(j["definitions"].size(), 2u);
    const auto& d = j["definitions"][0];
    keys.clear();
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "entity_name", "position", "start", "end"}));
    EXPECT_EQ(d["entity_name"], "株式会社架空商事");
    EXPECT_EQ(d["start"], 0);
    // The name has 8 characters and the phrase up to and including 。 has 10; the closing bracket
    // is outside the match.
    EXPECT_EQ(d["end"], 18);
    EXPECT_EQ(j["counter_names"], nlohmann::ordered_json::array({"架空物産株式会社"}));
    EXPECT_EQ(j["allowlist_labels"].size(), FIXED_LABEL_COUNT);
}

}  // namespace
}  // namespace mireval
