#include "text/pattern_scanner.h"

#include <gtest/gtest.h>

#include <random>

#include "fast_regex.h"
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
        U"有効期間", U"受託者", U"賃借人", U"売主", U"次回更新", U"効力発生日", U"性別", U"統括"};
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
    for (const auto& rule : all_patterns()) indexed.push_back(PatternScanner(rule.regex).indexable_chars());
    std::vector<CharPositions> indexes;
    std::vector<CharPositions> unindexed;
    for (const auto& t : texts) {
        indexes.emplace_back(t, indexed);
        unindexed.emplace_back(t, std::vector<std::u32string>{});
    }
    size_t prefiltered = 0, company_skips = 0, indexable = 0, total_matches = 0;
    for (const auto& rule : all_patterns()) {
        PatternScanner scanner(rule.regex);
        Regex plain(std::u32string_view(rule.regex));
        prefiltered += scanner.uses_prefilter();
        company_skips += scanner.uses_company_skip();
        indexable += !scanner.indexable_chars().empty();
        for (size_t k = 0; k < texts.size(); ++k) {
            const auto& t = texts[k];
            const auto want = plain.find_all(t);
            total_matches += want.size();
            ASSERT_EQ(scanner.find_all(t), want) << rule.name << " on " << to_utf8(t);
            ASSERT_EQ(scanner.find_all(t, &indexes[k]), want) << rule.name << " (indexed) on " << to_utf8(t);
            // An index without the row's characters is not used.
            ASSERT_EQ(scanner.find_all(t, &unindexed[k]), want) << rule.name << " (unindexed) on " << to_utf8(t);
        }
    }
    EXPECT_GT(prefiltered, 60u);      // most label rows take the fast path
    EXPECT_GT(indexable, 60u);        // and visit only the places their index gives
    EXPECT_EQ(company_skips, 2u);     // kabushiki_2 and party_def_company_kabushiki
    EXPECT_GT(total_matches, 2000u);  // the texts do exercise the rows
}

}  // namespace
}  // namespace mireval
