/*
 * Checks the regular expression wrapper and the UTF-8 conversion by patterns, texts and expected
 * offsets. A pattern is compiled into a Regex, which is then asked to search, match or list spans;
 * the spans are half-open and count code points, so one kanji is one step. Patterns that cannot be
 * compiled must throw at construction. The last tests turn bytes into code points and back,
 * malformed input included.
 */
#include "text/regex.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "errors.h"
#include "text/utf.h"

namespace mireval {
namespace {

// start and end are compared in rows with found set; the zeros in the other rows are filler.
struct DialectCase {
    const char* what;
    const char32_t* pattern;
    const char32_t* text;
    bool found;
    size_t start;
    size_t end;
};

// The dialect every pattern of the system is written in.
TEST(RegexDialect, MatchesAsSpecified) {
    // In the first row a and b hold offsets 0 and 1 and the three full-width digits 2, 3 and 4,
    // hence 2 to 5.
    const DialectCase cases[] = {
        {"full-width digits are \\d", U"\\d+", U"ab１２３c", true, 2, 5},
        {"kanji are \\w", U"\\w+", U"、山田太郎。", true, 1, 5},
        {"kana are \\w", U"\\w+", U" やまだ ", true, 1, 4},
        {"U+3000 is \\s", U"\\s", U"山　田", true, 1, 2},
        {"$ before a final LF", U"田$", U"山田\n", true, 1, 2},
        {"$ not before an inner LF", U"田$", U"山田\n川", false, 0, 0},
        {"(?m)$ before an inner LF", U"(?m)田$", U"山田\n川", true, 1, 2},
        {"^ only at text start", U"^川", U"山\n川", false, 0, 0},
        {"(?m)^ at line start", U"(?m)^川", U"山\n川", true, 2, 3},
        {"dot never matches LF", U"山.田", U"山\n田", false, 0, 0},
        {"dot matches other chars", U"山.田", U"山　田", true, 0, 3},
        {"lookbehind, equal-width alternatives", U"(?<=(?:FAX|fax)[:：])\\d+", U"fax：0312", true, 4,
         8},
        {"lookbehind sees before start", U"(?<=担当[:：])[一-龥]{2,6}", U"担当：山田太郎", true, 3, 7},
        {"lazy quantifier", U"都.{1,30}?区", U"東京都千代田区中央区", true, 2, 7},
        {"first alternative wins", U"ab|abcd", U"abcd", true, 0, 2},
        {"case-sensitive", U"fax", U"FAX", false, 0, 0},
        {"named group", U"(?P<y>\\d{4})年", U"2024年", true, 0, 5},
        {"kanji range [一-龥]", U"[一-龥]+", U"かな漢字カナ", true, 2, 4},
        {"CR is not a blank", U"(?m)^[一-龥]{1,4}[ 　]+[一-龥]{1,4}[ 　]*$", U"山田 太郎\r\n", false,
         0, 0},
    };
    for (const auto& c : cases) {
        Regex re{std::u32string_view(c.pattern)};
        auto m = re.search(c.text);
        // Leaves the test on a mismatch, so m is not dereferenced while empty.
        ASSERT_EQ(m.has_value(), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(m->start, c.start) << c.what;
            EXPECT_EQ(m->end, c.end) << c.what;
        }
    }
}

TEST(RegexDialect, NamedGroupsAndAnchoredForms) {
    Regex re{std::u32string_view(U"(?P<year>\\d{4})年(?P<m>\\d{1,2})?")};
    std::vector<Span> g;
    ASSERT_TRUE(re.search_groups(U"令和 2024年", 0, g));
    // The whole match sits at index 0, followed by the two named groups.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[re.group_index("year")], (Span{3, 7}));
    // The text ends after 年, so the optional group takes no part and its start reads npos.
    EXPECT_EQ(g[re.group_index("m")].start, Regex::npos);
    EXPECT_EQ(re.group_index("nope"), -1);

    Regex word{std::u32string_view(U"[一-龥]+")};
    EXPECT_TRUE(word.full_match(U"山田"));
    EXPECT_FALSE(word.full_match(U"山田さん"));
    EXPECT_FALSE(word.match(U"さん山田").has_value());
    // The second argument moves the anchor, yet the span still counts from the start of the text:
    // 2 to 4, not 0 to 2.
    EXPECT_EQ(word.match(U"さん山田", 2), (Span{2, 4}));
}

TEST(RegexDialect, FindAllIsLeftToRightWithoutOverlap) {
    Regex re{std::u32string_view(U"\\d{3}")};
    auto all = re.find_all(U"1234567");
    // Seven digits yield 0 to 3 and 3 to 6; the single digit left over is too short.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (Span{0, 3}));
    EXPECT_EQ(all[1], (Span{3, 6}));

    Regex empty{std::u32string_view(U"x*")};
    auto spans = empty.find_all(U"axx");
    // Python's finditer gives (0,0), (1,3), (3,3).
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[1], (Span{1, 3}));
}

TEST(RegexDialect, BadPatternThrows) {
    // a+ has no upper bound on its width, which the lookbehind does not accept.
    EXPECT_THROW(Regex{std::u32string_view(U"(?<=a+)b")}, RegexError);
    EXPECT_THROW(Regex{std::u32string_view(U"[")}, RegexError);
}

TEST(RegexEscape, MatchesLiterally) {
    const std::u32string literals[] = {U"a.b*c", U"(株)架空", U"[x]{2}", U"a|b", U"ｆｕｌｌ－ｗｉｄｔｈ", U"$^\\"};
    for (const auto& lit : literals) {
        Regex re{std::u32string_view(regex_escape(lit))};
        EXPECT_TRUE(re.full_match(lit)) << to_utf8(lit);
    }
}

TEST(Utf8, DecodesWithReplacement) {
    // The literal is split because the hex escape would otherwise take the b as one more digit.
    EXPECT_EQ(from_utf8("a\xff" "b"), U"a\uFFFDb");
    EXPECT_EQ(from_utf8("\xe3\x81"), U"\uFFFD");              // truncated
    // A0 may not follow ED, so each of the three bytes is replaced by itself, unlike the truncated
    // pair above, which gives one.
    EXPECT_EQ(from_utf8("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(from_utf8("\xc0\xaf"), U"\uFFFD\uFFFD");          // overlong
    EXPECT_EQ(from_utf8("山田\xf0\x9f\x98\x80"), U"山田\U0001F600");
    EXPECT_EQ(to_utf8(U"山田\U0001F600"), "山田\xf0\x9f\x98\x80");
}

// Every width of UTF-8, and the code points written as U+FFFD, come out
// whole; the string holds no more room than its bytes need, so a short
// finding or label stays inside the string itself.
TEST(Utf8, EncodesIntoExactlyTheRoomItNeeds) {
    // Filled at run time, since a literal cannot name a surrogate or a value above 10FFFF.
    const std::u32string surrogate(1, static_cast<char32_t>(0xD800));
    const std::u32string too_large(1, static_cast<char32_t>(0x110000));
    const struct {
        std::u32string text;
        std::string bytes;
    } cases[] = {
        {U"", ""},
        {U"[PERSON_01]", "[PERSON_01]"},
        {U"03-1234-5678", "03-1234-5678"},
        {U"é", "\xc3\xa9"},
        {U"山田太郎", "山田太郎"},
        {U"\U0001F600x", "\xf0\x9f\x98\x80x"},
        {surrogate + U"a", "\xef\xbf\xbd" "a"},
        {too_large, "\xef\xbf\xbd"},
        {std::u32string(40, U'甲') + U"\U0001F600", [] {
             // 40 characters of three bytes and one of four make 124 bytes, well past what a short
             // string holds in itself.
             std::string s;
             for (int i = 0; i < 40; ++i) s += "甲";
             return s + "\xf0\x9f\x98\x80";
         }()},
    };
    for (const auto& c : cases) {
        const std::string out = to_utf8(c.text);
        EXPECT_EQ(out, c.bytes);
#ifdef __GLIBCXX__
        // libstdc++ keeps up to 15 bytes in the string itself.
        EXPECT_LE(out.capacity(), std::max<size_t>(15, c.bytes.size())) << c.bytes;
#endif
    }
}

}  // namespace
}  // namespace mireval
