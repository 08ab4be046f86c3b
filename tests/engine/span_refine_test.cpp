/*
 * Exercises the functions that adjust the borders of a found span and the one that removes
 * redundant findings. The span functions take the whole text with a start and an end in code
 * points and return new borders, so the tables compare the text that those borders cut out. The
 * reconciliation is tested on lists of findings, first by small cases and then against a simple
 * reference on random lists. Order in those lists matters, since it settles ties.
 */
#include "span_refine.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "text/utf.h"

namespace mireval {
namespace {

using Sv = std::u32string_view;

std::string u8(Sv s) { return to_utf8(s); }

// A span given by its context: the text is before + span + after, and the
// input span covers exactly `span`.
struct InContext {
    Sv before;
    Sv span;
    Sv after;

    // Builds a new string on each call, so a caller has to keep the result in a variable before
    // taking views into it.
    std::u32string text() const {
        return std::u32string(before) + std::u32string(span) + std::u32string(after);
    }
    size_t start() const { return before.size(); }
    size_t end() const { return before.size() + span.size(); }
};

TEST(TrimUrlTrailing, RemovesOnlyAsciiSentencePunctuation) {
    struct Case {
        const char* what;
        InContext in;
        Sv want;  // the span's text after trimming
    } cases[] = {
        {"full stop and question mark",
         {U"", U"https://example.jp/a.?", U""},
         U"https://example.jp/a"},
        {"all six characters", {U"", U"http://x.jp/;:,!.?", U""}, U"http://x.jp/"},
        {"full-width full stop stays",
         {U"", U"https://example.jp/a。", U""},
         U"https://example.jp/a。"},
        {"closing bracket stays", {U"(", U"https://example.jp/a)", U""}, U"https://example.jp/a)"},
        {"punctuation after the span is not looked at",
         {U"", U"https://example.jp", U". 次"},
         U"https://example.jp"},
        {"punctuation only empties the span", {U"x ", U"..", U""}, U""},
    };
    for (const auto& c : cases) {
        const std::u32string text = c.in.text();
        const size_t end = trim_url_trailing(text, c.in.start(), c.in.end());
        // end - start is unsigned and would wrap if the end fell before the start. The row with
        // punctuation only goes right to that border: start 2, end 4, result 2.
        ASSERT_GE(end, c.in.start()) << c.what;
        EXPECT_EQ(u8(Sv(text).substr(c.in.start(), end - c.in.start())), u8(c.want)) << c.what;
    }
}

// The end is peeled in several passes: in a name followed by 各位様 the 様 goes first, and only then
// does 各位 stand at the end. A closing bracket likewise comes free once the honorific behind it is
// gone. Labels at the front may follow one another with blanks between them.
TEST(TrimCompanySpan, TrimsMarkersHonorificsLabelsAndBrackets) {
    // A marker such as との cuts the span from offset 4 on: at offset 3 the text stays whole, at 4
    // the four characters before it remain. With several markers the earliest decides, so 及び at 4
    // wins over との at 10.
    struct Case {
        const char* what;
        // The surroundings count for the particle は at the front. It is dropped when a closing
        // bracket stands right before the span and the span has 6 or 7 characters, but kept with
        // 5, at the start of the text, or after an ordinary character.
        InContext in;
        Sv want;  // the remaining text; it lies inside the span
    } cases[] = {
        {"honorific", {U"", U"株式会社架空商事御中", U""}, U"株式会社架空商事"},
        {"blanks first, then the honorific",
         {U"", U"株式会社架空商事様　 \t", U""},
         U"株式会社架空商事"},
        {"one honorific per pass, several passes", {U"", U"架空商事各位様", U""}, U"架空商事"},
        {"honorific then closing bracket",
         {U"", U"株式会社架空商事」様", U""},
         U"株式会社架空商事"},
        {"party label with full-width colon",
         {U"", U"甲：株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"party label with ideographic space",
         {U"", U"乙　株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"role label", {U"", U"委託者：株式会社架空商事", U""}, U"株式会社架空商事"},
        {"role label with a blank", {U"", U"請負者 株式会社架空商事", U""}, U"株式会社架空商事"},
        {"prose prefix with its comma",
         {U"", U"本契約は、株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"prose prefix without comma",
         {U"", U"本覚書は株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"heading label", {U"", U"会社名：株式会社架空商事", U""}, U"株式会社架空商事"},
        {"leading conjunction", {U"", U"及び株式会社架空商事", U""}, U"株式会社架空商事"},
        {"date and party",
         {U"", U"2024年4月1日付甲と　株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"full-width date and party",
         {U"", U"２０２４年４月１日乙と株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"lone colon", {U"", U"：株式会社架空商事", U""}, U"株式会社架空商事"},
        {"brackets at both ends", {U"", U"「株式会社架空商事」", U""}, U"株式会社架空商事"},
        {"labels in a row, blanks after each",
         {U"", U"甲： 委託者：　株式会社架空商事", U""},
         U"株式会社架空商事"},
        {"cut before との", {U"", U"株式会社架空商事との間で", U""}, U"株式会社架空商事"},
        {"cut before a party definition",
         {U"", U"株式会社架空商事（以下「甲」という。）", U""},
         U"株式会社架空商事"},
        {"earliest marker wins", {U"", U"架空商事及び架空物産との", U""}, U"架空商事"},
        {"marker at offset 3 does not cut", {U"", U"架空商との取引", U""}, U"架空商との取引"},
        {"marker at offset 4 cuts", {U"", U"架空商事との取引", U""}, U"架空商事"},
        {"text after the span is not looked at",
         {U"", U"株式会社架空商事", U"御中"},
         U"株式会社架空商事"},
        {"particle after a closing bracket, 7 chars",
         {U"契約）", U"は株式会社架空", U""},
         U"株式会社架空"},
        {"particle after a closing bracket, 6 chars",
         {U"「甲」", U"は架空商事社", U""},
         U"架空商事社"},
        {"particle kept in a 5-char span", {U"契約）", U"は架空商事", U""}, U"は架空商事"},
        {"particle kept at the start of the text",
         {U"", U"は株式会社架空", U""},
         U"は株式会社架空"},
        {"particle kept after other characters",
         {U"契約あ", U"は株式会社架空", U""},
         U"は株式会社架空"},
        {"nothing left: input span kept (honorific)", {U"", U"様", U""}, U"様"},
        {"nothing left: input span kept (label)", {U"", U"甲：", U""}, U"甲："},
        {"nothing left: input span kept (brackets)", {U"", U"（）", U""}, U"（）"},
    };
    for (const auto& c : cases) {
        const std::u32string text = c.in.text();
        const auto [s, e] = trim_company_span(text, c.in.start(), c.in.end());
        // Holds also where trimming would leave nothing: the input span comes back then, so a lone
        // 様 at 0 to 1 stays 0 to 1.
        ASSERT_LT(s, e) << c.what;
        EXPECT_EQ(u8(Sv(text).substr(s, e - s)), u8(c.want)) << c.what;
        // Checks the place as well as the text. Behind a label of two characters find gives 2, so
        // s must be the span's start plus 2.
        EXPECT_EQ(s, c.in.start() + c.in.span.find(c.want)) << c.what;
    }
}

// A corporate form without a name is told apart from a span with nothing left: the result is
// empty, s equal to e, instead of the input span. The form counts as bare also with a label, an
// honorific, brackets or a cutting marker around it.
TEST(TrimCompanySpan, BareCorporateFormGivesEmptySpan) {
    struct Case {
        const char* what;
        InContext in;
        Sv bare;  // where the empty span sits: the start of this text in the span
    } cases[] = {
        {"party label and form", {U"", U"甲：株式会社", U""}, U"株式会社"},
        {"form and honorific", {U"x", U"株式会社様", U""}, U"株式会社"},
        {"old character form", {U"", U"乙：有限會社", U""}, U"有限會社"},
        {"cut at a marker", {U"", U"合同会社との間", U""}, U"合同会社"},
        {"full-width abbreviation alone", {U"", U"（株）", U""}, U"株"},
        {"ASCII abbreviation alone", {U"", U"(株)", U""}, U"株"},
        {"abbreviation after a label", {U"", U"甲：（株）", U""}, U"株"},
        {"abbreviation and honorific", {U"", U"（株）様", U""}, U"株"},
    };
    for (const auto& c : cases) {
        const std::u32string text = c.in.text();
        const auto [s, e] = trim_company_span(text, c.in.start(), c.in.end());
        EXPECT_EQ(s, e) << c.what;
        // The empty span keeps a place in the text: in 甲：（株） the 株 is the fourth character, so
        // both borders are 3.
        EXPECT_EQ(s, c.in.start() + c.in.span.find(c.bare)) << c.what;
    }
}

// The two ends are treated differently. Blanks and colons go from the front in any mix, while at
// the back just the blanks go and a colon stays. Line breaks stay at both ends.
TEST(TrimPersonSpan, StripsLeadingBlanksAndColonsTrailingBlanks) {
    struct Case {
        const char* what;
        InContext in;
        Sv want;
    } cases[] = {
        {"blank and full-width colon", {U"代表者", U" ：山田太郎", U""}, U"山田太郎"},
        {"ASCII colon and ideographic space", {U"", U":　山田太郎", U""}, U"山田太郎"},
        {"trailing blanks and tab", {U"", U"山田太郎 　\t", U""}, U"山田太郎"},
        {"colon at the end stays", {U"", U"山田太郎：", U""}, U"山田太郎："},
        {"line break is not white space here", {U"", U"\n山田\n", U""}, U"\n山田\n"},
        {"nothing left: input span kept", {U"", U" ：: ", U""}, U" ：: "},
    };
    for (const auto& c : cases) {
        const std::u32string text = c.in.text();
        const auto [s, e] = trim_person_span(text, c.in.start(), c.in.end());
        ASSERT_LT(s, e) << c.what;
        EXPECT_EQ(u8(Sv(text).substr(s, e - s)), u8(c.want)) << c.what;
        EXPECT_EQ(s, c.in.start() + c.in.span.find(c.want)) << c.what;
    }
}

// Blanks go together with the label before them; a blank with no label in front of it stays. In
// the row with two labels each takes three characters with its separator, so the start moves by 6.
TEST(TrimAddressSpan, RemovesLeadingLabels) {
    struct Case {
        const char* what;
        InContext in;
        Sv want;
    } cases[] = {
        {"label with full-width colon",
         {U"", U"住所：東京都千代田区丸の内1-1", U""},
         U"東京都千代田区丸の内1-1"},
        {"label with a blank",
         {U"", U"通知先 東京都千代田区丸の内1-1", U""},
         U"東京都千代田区丸の内1-1"},
        {"two labels in a row",
         {U"", U"住所：本店　東京都千代田区丸の内1-1", U""},
         U"東京都千代田区丸の内1-1"},
        {"blanks after a label", {U"", U"所在地:　 \t東京都港区", U""}, U"東京都港区"},
        {"label not at the start stays", {U"", U"東京都港区住所：", U""}, U"東京都港区住所："},
        {"blanks without a label stay", {U"", U" 東京都港区", U""}, U" 東京都港区"},
        {"nothing left: input span kept", {U"", U"住所： ", U""}, U"住所： "},
    };
    for (const auto& c : cases) {
        const std::u32string text = c.in.text();
        const auto [s, e] = trim_address_span(text, c.in.start(), c.in.end());
        ASSERT_LT(s, e) << c.what;
        EXPECT_EQ(u8(Sv(text).substr(s, e - s)), u8(c.want)) << c.what;
        EXPECT_EQ(s, c.in.start() + c.in.span.find(c.want)) << c.what;
        EXPECT_EQ(e, c.in.end()) << c.what;
    }
}

// The end moves back to the last character that still reads as part of the address. A blank is
// accepted when the house number follows it, but ends the address when a company name does. の is
// kept in 1番地の2 and inside a town name, while に or とする behind the number is cut off. Without a
// municipality the span is left as it is.
TEST(CutAddressRunOn, EndsWhereTheAddressGrammarEnds) {
    struct Case {
        const char* what;
        Sv span;
        Sv want;
    } cases[] = {
        {"particle after the house number", U"福岡県福岡市博多区若葉台5丁目30番14号とする",
         U"福岡県福岡市博多区若葉台5丁目30番14号"},
        {"closing bracket", U"愛知県豊田市本町4-28-17）は", U"愛知県豊田市本町4-28-17"},
        {"blank and a company", U"東京都千代田区丸の内1-1-1 株式会社架空商事 法務部",
         U"東京都千代田区丸の内1-1-1"},
        {"blank before the house number", U"東京都港区芝 1-2-3", U"東京都港区芝 1-2-3"},
        {"attached building and floor", U"東京都港区芝1-2-3架空ビル5F",
         U"東京都港区芝1-2-3架空ビル5F"},
        {"番地の", U"大阪府大阪市北区梅田1番地の2に", U"大阪府大阪市北区梅田1番地の2"},
        {"kana inside a town name", U"東京都千代田区丸の内一丁目", U"東京都千代田区丸の内一丁目"},
        {"kanji numerals inside a town name", U"東京都千代田区一番町", U"東京都千代田区一番町"},
        {"no house number: particle", U"東京都港区とする", U"東京都港区"},
        {"no house number: blank", U"東京都港区 株式会社架空商事", U"東京都港区"},
        {"number on the next line", U"東京都港区芝\n1-2-3", U"東京都港区芝\n1-2-3"},
        {"no municipality: unchanged", U"東京都とする", U"東京都とする"},
    };
    for (const auto& c : cases) {
        const std::u32string text(c.span);
        EXPECT_EQ(u8(Sv(text).substr(0, cut_address_run_on(text, 0, text.size()))), u8(c.want))
            << c.what;
    }
}

// A token joins only with a blank before it, and the blank is added along with it. In the row with
// three tokens the first takes 3 characters and the second 6, so the end moves by 9 and B2 stays
// outside.
TEST(ExtendAddressTrailing, AddsAtMostTwoBuildingFloorRoomTokens) {
    struct Case {
        const char* what;
        Sv after;  // text after the address
        Sv added;  // the part of `after` that joins the span
    } cases[] = {
        {"floor with F", U" 3F 以下", U" 3F"},
        {"floor with 階", U" 3階", U" 3階"},
        {"room with 号室", U" 301号室", U" 301号室"},
        {"building name and number", U" 架空ビル 12", U" 架空ビル 12"},
        {"ideographic space, building and floor", U"　架空タワー5F", U"　架空タワー5F"},
        {"floor with blank before F", U" 3 F", U" 3 F"},
        {"letter and digits", U" A101", U" A101"},
        {"floor then room", U" 3階 301号室", U" 3階 301号室"},
        {"a third token is not added", U" 3階 301号室 B2", U" 3階 301号室"},
        {"token directly after the address is not added", U"3階", U""},
        {"号 followed by a digit is not a room", U" 12号1", U""},
        {"ordinary word is not added", U" 以下同じ", U""},
    };
    // 14 code points long, so the floor 3F with its blank must bring the end to 17.
    const Sv address = U"東京都千代田区丸の内1番1号";
    for (const auto& c : cases) {
        const std::u32string text = std::u32string(address) + std::u32string(c.after);
        // Checks the table itself: the result is a mere offset, so added has to be the beginning
        // of after for the lengths to mean the same text.
        ASSERT_EQ(c.after.substr(0, c.added.size()), c.added) << c.what;
        EXPECT_EQ(extend_address_trailing(text, 0, address.size()), address.size() + c.added.size())
            << c.what;
        // start plays no part
        EXPECT_EQ(extend_address_trailing(text, 7, address.size()), address.size() + c.added.size())
            << c.what;
    }
}

// Borders that do not enclose a part of the text are handed back untouched, neither clamped nor
// swapped. Offsets are unsigned, so the length of a reversed span such as 5 to 2 would come out as
// a huge number.
TEST(SpanFunctions, EmptyOrOutsideSpanComesBackUnchanged) {
    const std::u32string text = U"住所：東京都 3階";  // 10 code points
    struct Case {
        const char* what;
        size_t start;
        size_t end;
    } cases[] = {
        {"empty span", 3, 3},
        {"reversed span", 5, 2},
        {"empty span at the end", 10, 10},
        {"end past the text", 3, 14},
        {"whole span past the text", 20, 30},
    };
    for (const auto& c : cases) {
        const std::pair<size_t, size_t> in{c.start, c.end};
        EXPECT_EQ(trim_url_trailing(text, c.start, c.end), c.end) << c.what;
        EXPECT_EQ(trim_company_span(text, c.start, c.end), in) << c.what;
        EXPECT_EQ(trim_person_span(text, c.start, c.end), in) << c.what;
        EXPECT_EQ(trim_address_span(text, c.start, c.end), in) << c.what;
        EXPECT_EQ(extend_address_trailing(text, c.start, c.end), c.end) << c.what;
    }
    // An address that ends where the text ends has nothing to gain.
    EXPECT_EQ(extend_address_trailing(text, 0, text.size()), text.size());
}

// The name goes into both pattern and rule_id; the table test reads it back from pattern.
Finding hit(const char* name, const char* type, size_t start, size_t end, double score = 0.9) {
    Finding f;
    f.start = start;
    f.end = end;
    f.entity_type = type;
    f.score = score;
    f.pattern = name;
    f.rule_id = name;
    return f;
}

// Three rules act together. A DATE inside a PERIOD_DATE or RENEWAL_DATE goes, equal borders
// included. An ADDRESS inside a longer one goes whatever its score, and of two with equal borders
// the higher score stays. Of other hits with the same type and borders the first stays, so the
// person rated 0.99 loses to the earlier one at 0.9.
TEST(ReconcileRedundantOverlaps, DropsSwallowedAndRepeatedHits) {
    struct Case {
        const char* what;
        std::vector<Finding> hits;
        std::vector<std::string> kept;  // rule names, in order
    } cases[] = {
        {"empty list", {}, {}},
        {"date inside a period",
         {hit("period", "PERIOD_DATE", 0, 20), hit("d1", "DATE", 0, 9), hit("d2", "DATE", 11, 20)},
         {"period"}},
        {"date listed before its period",
         {hit("d", "DATE", 2, 8), hit("period", "PERIOD_DATE", 0, 20)},
         {"period"}},
        {"date inside a renewal date",
         {hit("renew", "RENEWAL_DATE", 5, 15), hit("d", "DATE", 5, 15)},
         {"renew"}},
        {"date sticking out stays",
         {hit("period", "PERIOD_DATE", 5, 20), hit("d1", "DATE", 0, 9), hit("d2", "DATE", 18, 25)},
         {"period", "d1", "d2"}},
        {"other types are not reconciled",
         {hit("c", "COMPANY", 0, 10), hit("p", "PERSON", 2, 5)},
         {"c", "p"}},
        {"shorter address inside a longer one",
         {hit("short", "ADDRESS", 3, 8), hit("long", "ADDRESS", 0, 12)},
         {"long"}},
        {"longer address listed first",
         {hit("long", "ADDRESS", 0, 12), hit("short", "ADDRESS", 0, 8)},
         {"long"}},
        {"overlapping addresses both stay",
         {hit("a", "ADDRESS", 0, 8), hit("b", "ADDRESS", 5, 12)},
         {"a", "b"}},
        {"equal addresses, lower score first",
         {hit("low", "ADDRESS", 0, 10, 0.5), hit("high", "ADDRESS", 0, 10, 0.8)},
         {"high"}},
        {"equal addresses, lower score second",
         {hit("high", "ADDRESS", 0, 10, 0.8), hit("low", "ADDRESS", 0, 10, 0.5)},
         {"high"}},
        {"equal addresses, equal scores: the first stays",
         {hit("first", "ADDRESS", 0, 10, 0.7), hit("second", "ADDRESS", 0, 10, 0.7),
          hit("inner", "ADDRESS", 2, 6, 0.9)},
         {"first"}},
        {"repeated person: the earlier rule stays",
         {hit("row_a", "PERSON", 4, 8), hit("other", "COMPANY", 0, 3),
          hit("row_b", "PERSON", 4, 8, 0.99)},
         {"row_a", "other"}},
        {"same span, different types both stay",
         {hit("p", "PERSON", 4, 8), hit("c", "COMPANY", 4, 8)},
         {"p", "c"}},
    };
    for (const auto& c : cases) {
        const std::vector<Finding> out = reconcile_redundant_overlaps(c.hits);
        std::vector<std::string> names;
        // Names are gathered in output order, so the comparison also shows that the survivors keep
        // the order of the input.
        for (const Finding& f : out) names.push_back(f.pattern);
        EXPECT_EQ(names, c.kept) << c.what;
    }
}


// The reconciliation as a plain pairwise walk over the list, kept here as the
// reference that the indexed implementation must agree with.
std::vector<Finding> reconcile_reference(const std::vector<Finding>& hits) {
    const size_t n = hits.size();
    std::vector<bool> dropped(n, false);
    // Just DATE entries are marked in these passes, so the order of the two outer types has no
    // effect on the result.
    for (const char* outer : {"PERIOD_DATE", "RENEWAL_DATE"}) {
        for (size_t o = 0; o < n; ++o) {
            if (dropped[o] || hits[o].entity_type != outer) continue;
            for (size_t i = 0; i < n; ++i) {
                if (i == o || dropped[i] || hits[i].entity_type != "DATE") continue;
                // Equal borders count as inside: a DATE at 5 to 15 falls to a RENEWAL_DATE at 5 to
                // 15, while one at 0 to 9 sticks out of a period at 5 to 20 and stays.
                if (hits[o].start <= hits[i].start && hits[i].end <= hits[o].end) dropped[i] = true;
            }
        }
    }
    std::vector<size_t> addr;
    for (size_t k = 0; k < n; ++k)
        if (!dropped[k] && hits[k].entity_type == "ADDRESS") addr.push_back(k);
    for (size_t a : addr) {
        if (dropped[a]) continue;
        for (size_t b : addr) {
            // An address already dropped no longer removes others. Nothing is lost by that,
            // because whatever dropped it covers the same range or more.
            if (b == a || dropped[b]) continue;
            const bool same = hits[b].start == hits[a].start && hits[b].end == hits[a].end;
            const bool contains = hits[b].start <= hits[a].start && hits[a].end <= hits[b].end;
            // A strictly longer address wins regardless of score, an equal one needs a strictly
            // higher score. Two equal addresses at 0.7 therefore both pass here, and the repeat
            // check below removes the second.
            if ((contains && !same) || (same && hits[b].score > hits[a].score)) {
                dropped[a] = true;
                break;
            }
        }
    }
    std::vector<Finding> kept;
    for (size_t k = 0; k < n; ++k) {
        if (dropped[k]) continue;
        // Scores play no part here: the first entry of a type and range stays, which settles the
        // ties left by the address loop.
        bool repeat = false;
        for (const auto& f : kept)
            repeat |= f.entity_type == hits[k].entity_type && f.start == hits[k].start && f.end == hits[k].end;
        if (!repeat) kept.push_back(hits[k]);
    }
    return kept;
}

TEST(ReconcileRedundantOverlaps, AgreesWithThePairwiseWalkOnRandomLists) {
    // A constant seed and a generator whose sequence the C++ standard fixes make a failing round
    // repeatable.
    std::mt19937 rng(3);
    // ADDRESS stands twice, so about a third of the hits have the type with the most involved
    // rule.
    const char* types[] = {"DATE", "PERIOD_DATE", "RENEWAL_DATE", "ADDRESS", "ADDRESS", "PERSON"};
    const double scores[] = {0.45, 0.5, 0.55, 0.84, 0.86};
    for (int round = 0; round < 2000; ++round) {
        std::vector<Finding> hits(rng() % 14);
        for (auto& h : hits) {
            h.entity_type = types[rng() % 6];
            // Starts from 0 to 11 and lengths from 1 to 6 keep the spans within 17 characters, so
            // that nesting, overlap and equal borders come up often.
            h.start = rng() % 12;
            h.end = h.start + 1 + rng() % 6;
            h.score = scores[rng() % 5];
            // A random id tells hits with equal type and borders apart; comparing spans alone
            // would not show which of them was kept.
            h.rule_id = std::to_string(rng());
        }
        const auto want = reconcile_reference(hits);
        const auto got = reconcile_redundant_overlaps(hits);
        // Stops the test before the loop below could index past the shorter list.
        ASSERT_EQ(got.size(), want.size()) << round;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].rule_id, want[k].rule_id) << round;
        }
    }
}

}  // namespace
}  // namespace mireval
