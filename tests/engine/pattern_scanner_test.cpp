#include "text/pattern_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "fast_regex.h"
#include "text/pattern_anchors.h"
#include "text/utf.h"

namespace mireval {
namespace {

TEST(LookbehindTail, ReadsPlainTailsAndRefusesOthers) {
    const std::pair<const char32_t*, std::optional<std::u32string>> cases[] = {
        {U"(?<=担当[:：])[一-龥]{2,6}", U":："},
        {U"(?<=(?:FAX|fax|ＦＡＸ)[:： 　])0", U" :　："},
        {U"(?<=部長)[ 　]+", U"長"},
        {U"(?m)(?<=\\n)\\d{1,3}", U"\n"},
        {U"(?<=(?:委託者|賃貸人))x", U"人者"},
        {U"(?<=案件No[:.][ 　])x", U" 　"},
        {U"(?<=[甲乙][:：])x", U":："},
        {U"(?<![A-Z])x", std::nullopt},    // negative lookbehind
        {U"(?<=\\d)x", std::nullopt},      // class escape at the end
        {U"(?<=ab+)x", std::nullopt},      // quantified tail
        {U"(?<=[^a])x", std::nullopt},     // negated class
        {U"x(?<=x)", std::nullopt},        // not leading
    };
    for (const auto& [pattern, expected] : cases) {
        const auto tail = leading_lookbehind_tail(pattern);
        auto got = tail ? std::optional<std::u32string>(tail->last) : std::nullopt;
        if (got) std::sort(got->begin(), got->end());
        auto want = expected;
        if (want) std::sort(want->begin(), want->end());
        EXPECT_EQ(got, want) << to_utf8(pattern);
    }
}

TEST(LookbehindTail, KnowsTheLastTwoCharacters) {
    using Pairs = std::vector<std::pair<char32_t, char32_t>>;
    struct Case {
        const char32_t* pattern;
        Pairs pairs;
        std::u32string single;
    };
    const Case cases[] = {
        {U"(?<=担当[:：])x", {{U'当', U':'}, {U'当', U'：'}}, U""},
        {U"(?<=(?:FAX|fax)：)0", {{U'X', U'：'}, {U'x', U'：'}}, U""},
        {U"(?<=(?:委託者|乙))x", {{U'託', U'者'}}, U"乙"},
        {U"(?<=[甲乙](?:様|殿|))x", {}, U""},  // an empty alternative is unreadable
        {U"(?<=部)x", {}, U"部"},
        {U"(?<=(?:甲|乙)(?:様|殿))x", {{U'乙', U'殿'}, {U'乙', U'様'}, {U'甲', U'殿'}, {U'甲', U'様'}}, U""},
    };
    for (const auto& c : cases) {
        const auto tail = leading_lookbehind_tail(c.pattern);
        if (c.pairs.empty() && c.single.empty()) {
            EXPECT_FALSE(tail) << to_utf8(c.pattern);
            continue;
        }
        ASSERT_TRUE(tail) << to_utf8(c.pattern);
        EXPECT_TRUE(tail->pairs_known) << to_utf8(c.pattern);
        Pairs want = c.pairs;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tail->pairs, want) << to_utf8(c.pattern);
        EXPECT_EQ(to_utf8(tail->single), to_utf8(c.single)) << to_utf8(c.pattern);
    }
    // A class of thousands before a colon is too many pairs: only the last
    // character is tested then.
    const auto wide = leading_lookbehind_tail(U"(?<=[一-龥][一-龥][:：])x");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->last, U":：");
    EXPECT_FALSE(wide->pairs_known);
}

// Every pattern of the analyzer finds through the scanner exactly what the
// plain program finds, on random texts rich in labels, separators and names.
TEST(PatternScanner, GivesThePlainMatchesForEveryCatalogueRow) {
    const std::vector<std::u32string> pieces = {
        U"担当", U"：", U":", U" ", U"　", U"\n", U"山田太郎", U"代表取締役", U"部長", U"委託者",
        U"連帯保証人", U"甲", U"乙", U"ＦＡＸ", U"FAX", U"03-1234-5678", U"法人番号", U"1234567890123",
        U"登録番号", U"T", U"契約期間", U"2024年4月1日", U"から", U"2025/3/31", U"まで", U"更新日",
        U"口座番号", U"普通", U"1234567", U"｜", U"株式会社", U"架空", U"（", U"）", U"案件No", U".",
        U"ABC-12", U"年齢", U"35", U"男", U"氏名", U"\t", U"連絡先", U"窓口", U"\U0001F600",
        U"有限會社", U"合同会社", U"社", U"会社", U"商事", U"。", U"、", U"\u00A0", U"\u2003",
        U"（以下「甲」という。）", U"以下", U"「", U"」", U"\u0085", U"\r", U"通知期限", U"支払期日",
        U"有効期間", U"受託者", U"賃借人", U"売主", U"次回更新", U"効力発生日", U"性別", U"統括",
        U"東京都", U"大阪府", U"県", U"千代田区", U"市", U"町", U"一丁目", U"２番", U"3号", U"室",
        U"（代表取締役）", U"(部長)", U"¥", U"1,200", U"円", U"〒", U"-", U"ー", U"、", U"・"};
    std::mt19937 rng(11);
    std::vector<std::u32string> texts;
    for (int i = 0; i < 500; ++i) {
        std::u32string t;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
        texts.push_back(std::move(t));
    }
    // The position index as the analyzer builds it: every row's characters.
    std::vector<std::u32string> indexed;
    for (const auto& rule : all_patterns()) {
        const PatternScanner scanner(rule.regex);
        indexed.push_back(scanner.indexable_chars());
        for (const PatternAnchor& a : scanner.anchors()) indexed.push_back(a.set);
    }
    std::vector<CharPositions> indexes;
    std::vector<CharPositions> unindexed;
    for (const auto& t : texts) {
        indexes.emplace_back(t, indexed);
        unindexed.emplace_back(t, std::vector<std::u32string>{});
    }
    size_t prefiltered = 0, company_skips = 0, indexable = 0, total_matches = 0;
    size_t anchored = 0, anchored_matches = 0;
    for (const auto& rule : all_patterns()) {
        PatternScanner scanner(rule.regex);
        Regex plain(std::u32string_view(rule.regex));
        prefiltered += scanner.uses_prefilter();
        company_skips += scanner.uses_company_skip();
        indexable += !scanner.indexable_chars().empty();
        anchored += !scanner.anchors().empty();
        for (size_t k = 0; k < texts.size(); ++k) {
            const auto& t = texts[k];
            const auto want = plain.find_all(t);
            total_matches += want.size();
            ASSERT_EQ(scanner.find_all(t), want) << rule.name << " on " << to_utf8(t);
            ASSERT_EQ(scanner.find_all(t, &indexes[k]), want) << rule.name << " (indexed) on " << to_utf8(t);
            // An index without the row's characters is not used.
            ASSERT_EQ(scanner.find_all(t, &unindexed[k]), want) << rule.name << " (unindexed) on " << to_utf8(t);
            // Each anchor alone, whether or not the scanner would choose it.
            for (size_t a = 0; a < scanner.anchors().size(); ++a) {
                ASSERT_EQ(scanner.find_all_by_anchor(t, indexes[k], a), want)
                    << rule.name << " (anchor " << to_utf8(scanner.anchors()[a].set) << ") on " << to_utf8(t);
                anchored_matches += want.size();
            }
        }
    }
    EXPECT_GT(prefiltered, 60u);      // most label rows take the fast path
    EXPECT_GT(indexable, 60u);        // and visit only the places their index gives
    EXPECT_EQ(company_skips, 2u);     // kabushiki_2 and party_def_company_kabushiki
    EXPECT_GT(total_matches, 2000u);  // the texts do exercise the rows
    EXPECT_GT(anchored, 40u);         // many rows hold a rare character somewhere
    EXPECT_GT(anchored_matches, 1000u);
}

// The anchors read from a pattern: which characters a match must hold and
// how far from its start, or none where the pattern does not promise one.
TEST(PatternAnchors, ReadsRequiredCharactersAndTheirSpans) {
    // An empty set: no anchors at all; ABSENT: no anchor of that set.
    constexpr long ABSENT = LONG_MIN;
    struct Case {
        std::u32string pattern;
        std::u32string set;
        long lo, hi;
    };
    const std::vector<Case> cases = {
        {U"[一-龥]{2,6}(?=[ 　]?[（(]部長[)）])", U"(（", 2, 7},
        {U"(?<=[一-龥]{2}統括)[ 　]+[一-龥]{2,6}", U"統", -2, -2},
        {U"(?<=[一-龥]{2}統括)[ 　]+[一-龥]{2,6}", U"括", -1, -1},
        {U"(?<=ab|c)d", U"ac", -2, -1},  // one of each lookbehind branch
        {U"(?<=ab|c)d", U"d", 0, 0},
        {U"(?:abc|ab)d", U"a", 0, 0},
        {U"(?:abc|ab)d", U"d", 2, 3},
        {U"(?:東京|大阪)[都府]", U"大東", 0, 0},
        {U"x?y{2}z", U"z", 2, 3},
        {U"(?:a|\\d)b", U"b", 1, 1},
        {U"[^a]b", U"b", 1, 1},
        {U"\\d{3}-\\d{4}", U"-", 3, 3},
        {U"(?m)^甲：", U"：", 1, 1},
        {U"(?<name>山|川)田", U"山川", 0, 0},
        {U"(?>abc)+d", U"d", ABSENT, ABSENT},  // after an unbounded run: not an anchor
        {U"x?y", U"x", ABSENT, ABSENT},        // an optional item: not an anchor
        {U"a*b", U"", 0, 0},
        {U"(?:a|\\d)", U"", 0, 0},
        {U"(?i)abc", U"", 0, 0},
        {U"(a)\\1", U"", 0, 0},
        {U"a\\Kb", U"", 0, 0},
        {U"a{,3}b", U"", 0, 0},
        {U"(*UTF)ab", U"", 0, 0},
        {U"[一-龥]{2,6}", U"", 0, 0},  // a class of all kanji is everywhere
    };
    for (const Case& c : cases) {
        const std::vector<PatternAnchor> anchors = required_anchors(c.pattern);
        const std::string what = to_utf8(c.pattern) + " / " + to_utf8(c.set);
        if (c.set.empty()) {
            EXPECT_TRUE(anchors.empty()) << what;
            continue;
        }
        const auto it = std::find_if(anchors.begin(), anchors.end(),
                                     [&](const PatternAnchor& a) { return a.set == c.set; });
        if (c.lo == ABSENT) {
            EXPECT_EQ(it, anchors.end()) << what;
            continue;
        }
        ASSERT_NE(it, anchors.end()) << what;
        EXPECT_EQ(it->lo, c.lo) << what;
        EXPECT_EQ(it->hi, c.hi) << what;
    }
    // Fewest starts to try first: characters times offsets.
    const auto ordered = required_anchors(U"(?:東京|大阪)[都府]x.{0,5}y");
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].set, U"x");
    EXPECT_EQ(ordered[1].set, U"大東");
    EXPECT_EQ(ordered[2].set, U"府都");
    EXPECT_EQ(ordered[3].set, U"y");
}

TEST(LeadingChars, ReadsFirstCharactersAndRefusesOthers) {
    struct Case {
        const char32_t* pattern;
        std::optional<std::u32string> first;  // sorted
        std::u32string not_after;             // sorted
        const char* what;
    };
    const Case cases[] = {
        {U"abc", U"a", U"", "a literal"},
        {U"[0-3]x", U"0123", U"", "a class"},
        {U"(?:ab|cd|)e", U"ace", U"", "an empty alternative lets the next item through"},
        {U"a?b*c", U"abc", U"", "optional items"},
        {U"x{0,2}y", U"xy", U"", "a counted item that may be absent"},
        {U"(?<![0-9])[0-9]{4}", U"0123456789", U"0123456789", "a one-character lookbehind"},
        {U"(?<!\\d)(?<!T)[5-7]", U"567", U"T", "only the readable lookbehind is kept"},
        {U"(?<!ab)c", U"c", U"", "a longer lookbehind is only stepped over"},
        {U"(?<![a])b|c", U"bc", U"", "a lookbehind of one alternative binds only that one"},
        {U"(?m)^[ 　]*氏名", U" 　氏", U"", "start of line and blanks"},
        {U"(?=x)[xy]", U"xy", U"", "a lookahead is stepped over"},
        {U"((?:ab)+|c)d", U"ac", U"", "nested and capturing groups"},
        {U"[\\-.]x", U"-.", U"", "escaped punctuation"},
        {U"\\d+", std::nullopt, U"", "a class escape"},
        {U"[^a]b", std::nullopt, U"", "a negated class"},
        {U".x", std::nullopt, U"", "the dot"},
        {U"(?i)ab", std::nullopt, U"", "inline options"},
        {U"a?", std::nullopt, U"", "a match that may be empty"},
        {U"(?:a|)", std::nullopt, U"", "a group that may be empty"},
        {U"(?<name>a)", std::nullopt, U"", "a named group"},
        {U"\\Qa\\E", std::nullopt, U"", "quoting"},
    };
    for (const Case& c : cases) {
        const auto got = leading_chars(c.pattern);
        if (!c.first) {
            EXPECT_FALSE(got) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(to_utf8(got->first), to_utf8(*c.first)) << c.what;
        EXPECT_EQ(to_utf8(got->not_after), to_utf8(c.not_after)) << c.what;
    }
}

// Classes of thousands of characters, overlapping and repeated, and ones
// outside the BMP: each first character once, in order.
TEST(LeadingChars, LargeClassesGiveEachCharacterOnceInOrder) {
    auto range = [](char32_t a, char32_t b) {
        std::u32string s;
        for (char32_t c = a; c <= b; ++c) s.push_back(c);
        return s;
    };
    const struct {
        const char32_t* pattern;
        std::u32string first;
    } cases[] = {
        {U"[一-龥]x", range(U'一', U'龥')},
        {U"(?:[一-龥]|[丁-丙]|[ぁ-ゖ]|[一-七])x", range(U'ぁ', U'ゖ') + range(U'一', U'龥')},
        {U"[𠀀-𡿿ア]|[a-z]|[一-万]", range(U'a', U'z') + range(U'ア', U'ア') + range(U'一', U'万') +
                                         range(U'𠀀', U'𡿿')},
    };
    for (const auto& c : cases) {
        const auto got = leading_chars(c.pattern);
        ASSERT_TRUE(got) << to_utf8(c.pattern);
        EXPECT_EQ(got->first.size(), c.first.size()) << to_utf8(c.pattern);
        EXPECT_TRUE(got->first == c.first) << to_utf8(c.pattern);
    }
}

// The identifier rows, which the first-character test serves, find through
// the scanner exactly what the plain program finds, on texts of digits of
// both widths, separators, letters, brackets and their labels.
TEST(PatternScanner, GivesThePlainMatchesForIdentifierTexts) {
    const std::vector<std::u32string> pieces = {
        U"1234",       U"５６７８", U"0",        U"０",     U"9",         U"-",    U"－",
        U"ー",         U"‐",        U" ",        U"　",     U"\n",        U"/",    U"．",
        U".",          U"・",       U"AB",       U"ＡＢ",   U"Z",         U"x",    U"（",
        U"）",         U"(",        U")",        U"+",      U"＋",        U"81",   U"８１",
        U"内線",       U"ext.",     U"EXT",      U"記号",   U"枝番",      U"番号", U"整理",
        U"保険者番号", U"：",       U"生年月日", U"誕生日", U"生",        U"まれ", U"昭和",
        U"平成",       U"令和",     U"元",       U"年",     U"月",        U"日",   U"S",
        U"Ｈ",         U"一",       U"二",       U"十",     U"〇",        U"零",   U"個人番号",
        U"法人番号",   U"T",        U"｜",       U"\t",     U"山田",      U"甲",   U"\U0001F600",
        U"1980",       U"12",       U"31",       U"03",     U"0312345678"};
    std::mt19937 rng(29);
    std::vector<std::u32string> texts;
    for (int i = 0; i < 1500; ++i) {
        std::u32string t;
        const int n = 1 + static_cast<int>(rng() % 50);
        for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
        texts.push_back(std::move(t));
    }
    size_t first_chars = 0, exercised = 0;
    for (const auto& rule : all_patterns()) {
        PatternScanner scanner(rule.regex);
        Regex plain(std::u32string_view(rule.regex));
        size_t matches = 0;
        for (const auto& t : texts) {
            const auto want = plain.find_all(t);
            matches += want.size();
            ASSERT_EQ(scanner.find_all(t), want) << rule.name << " on " << to_utf8(t);
        }
        if (scanner.uses_first_chars()) {
            ++first_chars;
            exercised += matches > 0;
        }
    }
    EXPECT_GE(first_chars, 8u);  // the digit- and letter-led identifier rows
    EXPECT_GE(exercised, 6u);    // and the texts do give most of them matches
}

}  // namespace
}  // namespace mireval
