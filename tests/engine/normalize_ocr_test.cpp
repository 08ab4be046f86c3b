/*
 * Checks the repair of line breaks and blanks that OCR leaves inside words, and the index maps
 * that lead from the repaired text back to the input. Tables pin single repairs and refusals;
 * after that, hits are searched in the repaired text, mapped back with remap_normalized_span and
 * passed to validate_remap. That order is fixed, because the validator takes the span that the
 * remapping produced. Random texts from seeded generators then check the same chain for properties
 * that hold whichever repairs fire, such as strictly increasing maps and a step count above zero
 * exactly when the text changed.
 */
#include "normalize_ocr.h"

#include <gtest/gtest.h>

#include <random>

#include "text/utf.h"

namespace mireval {
namespace {

// Encodes as UTF-8 so that a failed comparison prints readable text instead of code point numbers.
std::string show(std::u32string_view s) { return to_utf8(s); }

// steps counts the distinct kinds of repair that fired, not the places repaired: two legal-form
// breaks in one text still give 1.
struct NormalizeCase {
    const char* what;
    const char32_t* input;
    const char32_t* expected;
    int steps;
};

// Rows come in pairs around a boundary, so a change to one pattern should be read against its
// neighbours. A kanji chain needs three single kanji with a blank between each two: 田 太 郎 in "山田 太
// 郎" qualifies, "山田 太郎 様" does not. Digit runs need four digits on both sides and may not touch a
// currency sign or comma. In 円12345\n6789 the run can start at 2, leaving 2345, so it joins; in
// 円1234\n5678 starting one digit in leaves just 234, so it stays.
TEST(NormalizeOcr, RepairsOnlyTheBoundedBreaks) {
    const NormalizeCase cases[] = {
        {"empty text", U"", U"", 0},
        {"no break at all", U"東京都港区赤坂一丁目", U"東京都港区赤坂一丁目", 0},
        {"legal form with blanks around the break", U"株式 \n　会社架空商事", U"株式会社架空商事",
         1},
        {"legal form, old 會社", U"有限\n會社", U"有限會社", 1},
        {"legal form with tabs", U"合同\t\n\t会社", U"合同会社", 1},
        {"legal form with CR LF stays", U"株式\r\n会社", U"株式\r\n会社", 0},
        {"prefecture stem / suffix", U"東京\n都千代田区", U"東京都千代田区", 1},
        {"prefecture 北海 / 道", U"北海 \n道札幌市", U"北海道札幌市", 1},
        {"head ends with 都: left alone", U"東京都\n千代田区", U"東京都\n千代田区", 0},
        {"head ends with 県: left alone", U"埼玉県\n川口市", U"埼玉県\n川口市", 0},
        {"municipality head / 区", U"千代田\n区", U"千代田区", 1},
        {"municipality tail of several kanji", U"港\n南区", U"港南区", 1},
        {"municipality needs a suffix", U"千代田\n丸の内", U"千代田\n丸の内", 0},
        {"spaced kanji", U"山 田 太 郎", U"山田太郎", 1},
        {"spaced kanji, ideographic blanks", U"山　田　太　郎", U"山田太郎", 1},
        {"spaced kanji, three", U"氏名：山 田 太", U"氏名：山田太", 1},
        {"a chain takes in the kanji before it", U"氏名 山 田", U"氏名山田", 1},
        {"one gap stays", U"山田 太郎", U"山田 太郎", 0},
        {"two single gaps stay", U"山田 太郎 様", U"山田 太郎 様", 0},
        {"tab is no kanji gap", U"山\t田\t太", U"山\t田\t太", 0},
        {"a chain after two glued kanji", U"山田 太 郎", U"山田太郎", 1},
        {"a chain broken by a letter", U"山 田 a 太 郎", U"山 田 a 太 郎", 0},
        {"telephone, break after dash", U"03-1234-\n5678", U"03-1234-5678", 1},
        {"telephone, break before dash", U"03-1234\n-5678", U"03-1234-5678", 1},
        {"telephone, full width", U"０３－１２３４－ \n５６７８", U"０３－１２３４－５６７８", 1},
        {"telephone, long-vowel dash", U"03ー1234\n ー5678", U"03ー1234ー5678", 1},
        {"digit runs joined", U"1234 \n 5678", U"12345678", 1},
        {"digit runs too short", U"123\n4567", U"123\n4567", 0},
        {"full-width digit runs joined", U"１２３４\n５６７８", U"１２３４５６７８", 1},
        {"digit runs of another script joined", U"٠١٢٣\n٤٥٦٧", U"٠١٢٣٤٥٦٧", 1},
        {"after 円", U"円1234\n5678", U"円1234\n5678", 0},
        {"after ￥", U"￥1234\n5678", U"￥1234\n5678", 0},
        {"after ¥", U"¥1234\n5678", U"¥1234\n5678", 0},
        {"after a comma", U"1,1234\n5678", U"1,1234\n5678", 0},
        {"before 円", U"1234\n5678円", U"1234\n5678円", 0},
        {"before a wide comma", U"1234\n5678，", U"1234\n5678，", 0},
        {"longer run after 円 starts one digit in", U"円12345\n6789", U"円123456789", 1},
        {"longer run before 円 ends one digit in", U"1234\n56789円", U"123456789円", 1},
        {"e-mail split after @", U"taro.yamada@ \nexample.co.jp", U"taro.yamada@example.co.jp", 1},
        {"e-mail split before @", U"taro.yamada\t\n@example.co.jp", U"taro.yamada@example.co.jp",
         1},
        {"e-mail without domain stays", U"taro@\nexample", U"taro@\nexample", 0},
        {"four line feeds become two", U"甲\n\n\n\n乙", U"甲\n\n乙", 1},
        {"two line feeds stay", U"甲\n\n乙", U"甲\n\n乙", 0},
        {"CR LF blank lines stay", U"甲\r\n\r\n\r\n乙", U"甲\r\n\r\n\r\n乙", 0},
        {"several steps count once each", U"株式\n会社\n\n\n\n山 田 太\n03-1234-\n5678",
         U"株式会社\n\n山田太\n03-1234-5678", 4},
        {"each step counts once however often it fires", U"株式\n会社 合同\n会社",
         U"株式会社 合同会社", 1},
    };
    for (const auto& c : cases) {
        const OcrNormalizeResult r = normalize_ocr_text_with_map(c.input);
        EXPECT_EQ(show(r.text), show(c.expected)) << c.what;
        EXPECT_EQ(r.stats.steps_applied, c.steps) << c.what;
        // The view around the input makes this a comparison of characters; two bare pointers would
        // be compared by address.
        EXPECT_EQ(r.stats.any_change, std::u32string_view(c.input) != c.expected) << c.what;
        // The variant without maps has to give the same text, or callers would see different
        // repairs depending on which one they use.
        EXPECT_EQ(show(normalize_ocr_text(c.input)), show(r.text)) << c.what;
        // The engine skips the normalisation when the quick test says no.
        if (r.stats.any_change) {
            // The check runs in one direction: a yes for a text that then stays unchanged is
            // tolerated, while a no here would lose a repair.
            EXPECT_TRUE(ocr_normalize_may_change(c.input)) << c.what;
        }
    }
    // Texts in which no step can match are recognised without normalising.
    for (const char32_t* text : {U"", U"東京都港区赤坂一丁目", U"株式\r\n会社", U"山田 太郎 様", U"山\t田\t太",
                                 U"甲\n\n乙", U"第1条\n本契約は", U"住所：\n東京"})
        EXPECT_FALSE(ocr_normalize_may_change(text)) << show(text);
}

TEST(NormalizeOcr, JoinsEveryPrefectureStemWithEverySuffix) {
    // Pinning the size keeps the loop from passing with an empty or shortened table. With four
    // suffixes it makes 188 joins, including pairs that name no real prefecture, such as 東京 with
    // 県.
    ASSERT_EQ(PREFECTURE_STEMS.size(), 47u);
    for (std::u32string_view stem : PREFECTURE_STEMS) {
        for (char32_t suffix : {U'都', U'道', U'府', U'県'}) {
            const std::u32string input = std::u32string(stem) + U" \n" + suffix;
            const std::u32string joined = std::u32string(stem) + suffix;
            EXPECT_EQ(show(normalize_ocr_text(input)), show(joined));
        }
    }
}

// start_map[i] is the input index of output character i. The end map has no field because the test
// derives it from the start map.
struct MapCase {
    const char* what;
    const char32_t* input;
    std::vector<size_t> start_map;
};

// In "株式 \n 会社" the characters at 2, 3 and 4 are deleted, so 会 keeps its input index 5 and the map
// jumps from 1 to 5. In "a\n\n\n\nb" the first two line feeds survive as 1 and 2, and b stays at
// 5.
TEST(NormalizeOcr, MapsEveryCharacterToItsInputIndex) {
    const MapCase cases[] = {
        {"identity without change", U"甲乙", {0, 1}},
        {"legal-form break", U"株式\n会社", {0, 1, 3, 4}},
        {"blanks around the break", U"株式 \n 会社", {0, 1, 5, 6}},
        {"spaced kanji", U"山 田 太 郎", {0, 2, 4, 6}},
        {"blank-line run keeps its first two", U"a\n\n\n\nb", {0, 1, 2, 5}},
        {"telephone before dash", U"3\n-5", {0, 2, 3}},
    };
    for (const auto& c : cases) {
        const OcrNormalizeResult r = normalize_ocr_text_with_map(c.input);
        EXPECT_EQ(r.start_map, c.start_map) << c.what;
        // Must stop the test on a mismatch, since the loop below indexes end_map by the size of
        // the expected map.
        ASSERT_EQ(r.end_map.size(), c.start_map.size()) << c.what;
        for (size_t i = 0; i < c.start_map.size(); ++i) {
            // Repairs delete characters and never merge or replace them, so each output character
            // covers exactly one input character.
            EXPECT_EQ(r.end_map[i], c.start_map[i] + 1) << c.what;
        }
    }
}

TEST(NormalizeOcr, ReportsStats) {
    const OcrNormalizeResult empty = normalize_ocr_text_with_map(U"");
    EXPECT_TRUE(empty.text.empty());
    EXPECT_TRUE(empty.start_map.empty());
    EXPECT_TRUE(empty.end_map.empty());
    // Comparing the dumped string pins the key order and the number format as well as the values.
    EXPECT_EQ(
        empty.stats.to_json().dump(),
        R"({"length_before":0,"length_after":0,"delta_chars":0,"steps_applied":0,"any_change":false})");

    // Nine characters go in. The legal-form step removes the blank and the line feed, the
    // blank-line step removes one of three line feeds, which leaves six characters and two steps.
    const OcrNormalizeResult r = normalize_ocr_text_with_map(U"株式 \n会社\n\n\n");
    EXPECT_EQ(
        r.stats.to_json().dump(),
        R"({"length_before":9,"length_after":6,"delta_chars":-3,"steps_applied":2,"any_change":true})");
}

// The regex layer needs valid UTF-32; a stray surrogate must neither break the
// run nor be replaced in the output.
TEST(NormalizeOcr, KeepsInvalidCodePointsOfTheInput) {
    std::u32string input = U"株式\n会社";
    input.insert(input.begin(), static_cast<char32_t>(0xD800));
    const OcrNormalizeResult r = normalize_ocr_text_with_map(input);
    std::u32string expected = U"株式会社";
    expected.insert(expected.begin(), static_cast<char32_t>(0xD800));
    // Compared as UTF-32, because UTF-8 has no valid form for a lone surrogate and a conversion
    // could hide a replaced one.
    EXPECT_EQ(r.text, expected);
    // The surrogate takes index 0 and shifts the rest by one; the deleted line feed was at 3.
    EXPECT_EQ(r.start_map, (std::vector<size_t>{0, 1, 2, 4, 5}));
}

// [ns, ne) is a half-open span of the normalised text. The bounds are signed so that negative
// values can be passed and refused; nullopt stands for a refusal.
struct RemapCase {
    const char* what;
    int64_t ns;
    int64_t ne;
    std::vector<size_t> start_map;
    std::vector<size_t> end_map;
    std::optional<std::pair<size_t, size_t>> expected;
};

// These maps describe an input whose characters 2 and 5 were deleted. A span starts at
// start_map[ns] and ends at end_map[ne - 1], so [1, 3) gives 1 and 4 and takes in the deleted
// character 2. The bounds are checked against both maps, which may differ in length, and a result
// such as [5, 5) is refused even though the indexes are valid.
TEST(RemapNormalizedSpan, MapsOrRefuses) {
    const std::vector<size_t> s = {0, 1, 3, 4, 6};
    const std::vector<size_t> e = {1, 2, 4, 5, 7};
    const RemapCase cases[] = {
        {"whole text", 0, 5, s, e, std::make_pair<size_t, size_t>(0, 7)},
        {"over a deleted character", 1, 3, s, e, std::make_pair<size_t, size_t>(1, 4)},
        {"one character", 4, 5, s, e, std::make_pair<size_t, size_t>(6, 7)},
        {"empty start map", 0, 1, {}, e, std::nullopt},
        {"empty end map", 0, 1, s, {}, std::nullopt},
        {"empty span", 2, 2, s, e, std::nullopt},
        {"reversed span", 3, 2, s, e, std::nullopt},
        {"negative start", -1, 2, s, e, std::nullopt},
        {"end past the map", 0, 6, s, e, std::nullopt},
        {"end past a shorter end map", 0, 5, s, {1, 2, 4}, std::nullopt},
        {"maps that give an empty span", 0, 1, {5}, {5}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remap_normalized_span(c.ns, c.ne, c.start_map, c.end_map), c.expected) << c.what;
    }
}

// [os, oe) indexes the original and [ns, ne) the normalised text, both half-open and signed for
// the negative cases.
struct ValidateCase {
    const char* what;
    const char32_t* original;
    int64_t os;
    int64_t oe;
    const char32_t* normalized;
    int64_t ns;
    int64_t ne;
    bool expected;
};

// A pair is accepted when the original slice, normalised without its surroundings, gives the
// normalised slice. From index 3 the slice begins with 式, the legal form is no longer complete,
// the line feed stays and the texts differ. Likewise "太 郎" cut from four spaced kanji has one gap,
// which is no chain. Cutting 円 off before 12345\n6789 does no harm, as the digits join with or
// without it.
TEST(ValidateRemap, AcceptsOnlySelfContainedRepairs) {
    const char32_t* orig = U"甲：株式\n会社架空商事";
    const char32_t* norm = U"甲：株式会社架空商事";
    const ValidateCase cases[] = {
        {"repair inside the slice", orig, 2, 11, norm, 2, 10, true},
        {"equal slices", orig, 0, 2, norm, 0, 2, true},
        {"repair needs 株 outside the slice", orig, 3, 11, norm, 3, 10, false},
        {"different text", orig, 0, 2, norm, 2, 4, false},
        {"negative original start", orig, -1, 2, norm, 0, 2, false},
        {"original end past the text", orig, 2, 12, norm, 2, 10, false},
        {"empty original span", orig, 2, 2, norm, 2, 3, false},
        {"negative normalised start", orig, 0, 2, norm, -1, 2, false},
        {"normalised end past the text", orig, 2, 11, norm, 2, 11, false},
        {"empty normalised span", orig, 0, 2, norm, 1, 1, false},
        {"digits next to 円 are not an identifier", U"円12345\n6789", 1, 11, U"円123456789", 1, 10,
         true},
        {"spaced kanji", U"氏名：山 田 太 郎", 3, 10, U"氏名：山田太郎", 3, 7, true},
        {"half of the spaced kanji", U"山 田 太 郎", 4, 7, U"山田太郎", 2, 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_remap(c.original, c.os, c.oe, c.normalized, c.ns, c.ne), c.expected)
            << c.what;
    }
}

// mapped may be longer than hit, since it includes the characters that the repair deleted.
struct RoundTripCase {
    const char* what;
    const char32_t* input;
    const char32_t* hit;     // text found in the normalised text
    const char32_t* mapped;  // expected slice of the input
    bool validates;
};

// A hit found on the repaired text lands on the input over the deleted
// characters, and the engine may keep it only when validation holds.
TEST(NormalizeOcr, HitsMapBackOntoTheInput) {
    const RoundTripCase cases[] = {
        {"company over a line break", U"甲：株式\n会社架空商事（以下「甲」）", U"株式会社架空商事",
         U"株式\n会社架空商事", true},
        {"company with blanks and 會社", U"乙 有限 \n 會社山田商店", U"有限會社山田商店",
         U"有限 \n 會社山田商店", true},
        {"spaced name", U"担当：山 田 太 郎 まで", U"山田太郎", U"山 田 太 郎", true},
        {"address over a break", U"住所 東京\n都千代田\n区丸の内", U"東京都千代田区",
         U"東京\n都千代田\n区", true},
        {"telephone", U"TEL 03-1234\n-5678", U"03-1234-5678", U"03-1234\n-5678", true},
        {"e-mail", U"taro@\nexample.co.jp", U"taro@example.co.jp", U"taro@\nexample.co.jp", true},
        {"hit cutting into a repair", U"株式\n会社架空", U"式会社架空", U"式\n会社架空", false},
    };
    for (const auto& c : cases) {
        const std::u32string input = c.input;
        const OcrNormalizeResult r = normalize_ocr_text_with_map(input);
        // For the first row the hit starts at 2 and has 8 characters, giving [2, 10) in the
        // repaired text and [2, 11) in the input, one longer for the line feed.
        const size_t ns = r.text.find(c.hit);
        // Without this stop, adding the hit's length to npos would wrap around and produce a
        // meaningless span.
        ASSERT_NE(ns, std::u32string::npos) << c.what << ": " << show(r.text);
        const size_t ne = ns + std::u32string_view(c.hit).size();
        const auto span = remap_normalized_span(ns, ne, r.start_map, r.end_map);
        ASSERT_TRUE(span.has_value()) << c.what;
        EXPECT_EQ(show(input.substr(span->first, span->second - span->first)), show(c.mapped))
            << c.what;
        // A correct mapping is not enough: the last row maps as expected and is still rejected,
        // because its slice lacks 株.
        EXPECT_EQ(validate_remap(input, span->first, span->second, r.text, ns, ne), c.validates)
            << c.what;
    }
}

// ---- properties over random texts ----------------------------------------

// Pieces chosen so that every repair fires often, alone and overlapping its
// neighbours: halves of broken words next to plain characters and blanks.
const std::vector<std::u32string> PIECES = {
    U"株式",    U"有限 \n", U"\n会社",  U"會社",   U"東京\n", U"大阪", U"都",    U"\n府",
    U"千代田",  U"\n区",    U"港\n",    U"市",     U"山 ",    U"田　", U"太 ",   U"郎",
    U" ",       U"　",      U"\t",      U"\n",     U"\n\n\n", U"\r\n", U"03-\n", U"\n-",
    U"1234",    U"5678\n",  U"８",      U"－",     U"ー",     U"円",   U",",     U"¥",
    U"taro@\n", U"\n@",     U"example", U".co.jp", U"が",
};

// Draws the number of pieces first, from 0 to max_pieces inclusive, so the text can be empty and
// its length in characters varies. The texts depend on the order of the draws and on the size and
// order of PIECES; changing either gives other texts for the same seed. The standard leaves the
// algorithm of the distribution open, so another library may also produce other texts.
std::u32string random_piece_text(std::mt19937& rng, size_t max_pieces) {
    std::uniform_int_distribution<size_t> count(0, max_pieces);
    std::uniform_int_distribution<size_t> pick(0, PIECES.size() - 1);
    std::u32string out;
    for (size_t n = count(rng); n > 0; --n) out += PIECES[pick(rng)];
    return out;
}

// Has to return void for the ASSERT macros. A failed one leaves this helper but not the calling
// test, which goes on with the same result.
void expect_sound_maps(const std::u32string& input, const OcrNormalizeResult& r) {
    ASSERT_EQ(r.start_map.size(), r.text.size()) << show(input);
    ASSERT_EQ(r.end_map.size(), r.text.size()) << show(input);
    for (size_t i = 0; i < r.text.size(); ++i) {
        // Stops before the index is used to read the input two lines below.
        ASSERT_LT(r.start_map[i], input.size()) << show(input);
        EXPECT_EQ(r.end_map[i], r.start_map[i] + 1) << show(input);
        EXPECT_EQ(input[r.start_map[i]], r.text[i]) << show(input) << " at " << i;
        if (i > 0) {
            // Strictly increasing indexes rule out reordered and duplicated characters.
            EXPECT_LT(r.start_map[i - 1], r.start_map[i]) << show(input);
        }
    }
    EXPECT_EQ(r.stats.length_before, input.size());
    EXPECT_EQ(r.stats.length_after, r.text.size());
    // Both sizes are cast before the subtraction; unsigned arithmetic would wrap when the text got
    // shorter.
    EXPECT_EQ(r.stats.delta_chars,
              static_cast<int64_t>(r.text.size()) - static_cast<int64_t>(input.size()));
    EXPECT_EQ(r.stats.any_change, r.text != input);
    // A step counts when it alters the text, not when its pattern merely matches.
    EXPECT_EQ(r.stats.any_change, r.stats.steps_applied > 0);
}

TEST(NormalizeOcrProperty, MapsAreSoundForRandomTexts) {
    std::mt19937 rng(20240611);
    int changed = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const std::u32string input = random_piece_text(rng, 24);
        const OcrNormalizeResult r = normalize_ocr_text_with_map(input);
        expect_sound_maps(input, r);
        changed += r.stats.any_change;
        EXPECT_EQ(normalize_ocr_text(input), r.text);
        // An empty text has no span to map, and size() - 1 below would wrap to a huge upper bound.
        if (r.text.empty()) continue;

        // The whole normalised text always validates against its mapped slice.
        const auto whole = remap_normalized_span(0, r.text.size(), r.start_map, r.end_map);
        ASSERT_TRUE(whole.has_value());
        EXPECT_TRUE(validate_remap(input, whole->first, whole->second, r.text, 0, r.text.size()))
            << show(input);

        // Any span maps inside the input, onto the characters it was made of;
        // a span with nothing deleted inside it always validates.
        std::uniform_int_distribution<size_t> pos(0, r.text.size() - 1);
        for (int k = 0; k < 8; ++k) {
            size_t a = pos(rng), b = pos(rng);
            // Ordering the two positions and adding one to the later gives a half-open span of at
            // least one character.
            if (a > b) std::swap(a, b);
            const size_t ns = a, ne = b + 1;
            const auto span = remap_normalized_span(ns, ne, r.start_map, r.end_map);
            ASSERT_TRUE(span.has_value());
            EXPECT_LT(span->first, span->second);
            EXPECT_LE(span->second, input.size());
            EXPECT_EQ(span->first, r.start_map[ns]);
            // Deletions can make the input slice longer than the normalised span, never shorter.
            EXPECT_GE(span->second - span->first, ne - ns);
            // Equal lengths mean that nothing was deleted inside. For longer slices nothing is
            // claimed, as the repair may have depended on characters outside the span.
            if (span->second - span->first == ne - ns) {
                EXPECT_TRUE(validate_remap(input, span->first, span->second, r.text, ns, ne));
            }
        }
    }
    // The pieces must exercise the repairs, or the properties prove little.
    EXPECT_GT(changed, 1000);
}

// Texts made of blocks that no repair can cross (。 is in no pattern and no
// look-around): every span of the normalised text from one block boundary to
// another maps back to a slice that repairs to the same text on its own.
TEST(NormalizeOcrProperty, BlockAlignedSpansValidate) {
    // A seed of its own keeps these texts independent of the test above.
    std::mt19937 rng(7);
    int changed = 0;
    for (int iter = 0; iter < 1500; ++iter) {
        std::u32string input;
        std::uniform_int_distribution<int> blocks(1, 4);
        for (int n = blocks(rng); n > 0; --n) {
            // The separator is added once something precedes it, so empty leading blocks vanish
            // while a later empty block leaves 。 at the end or two in a row.
            if (!input.empty()) input += U"。";
            input += random_piece_text(rng, 10);
        }
        const OcrNormalizeResult r = normalize_ocr_text_with_map(input);
        expect_sound_maps(input, r);
        changed += r.stats.any_change;

        // Boundaries are taken from the normalised text, because deletions shift the indexes. For
        // "山。田" the starts are 0 and 2 and the ends 1 and 3, which yields the spans [0, 1), [0, 3)
        // and [2, 3).
        std::vector<size_t> starts = {0}, ends;
        for (size_t i = 0; i < r.text.size(); ++i) {
            if (r.text[i] == U'。') {
                ends.push_back(i);
                starts.push_back(i + 1);
            }
        }
        ends.push_back(r.text.size());
        for (size_t ns : starts) {
            for (size_t ne : ends) {
                // Drops pairs that run backwards and the empty span of an empty block.
                if (ne <= ns) continue;
                const auto span = remap_normalized_span(ns, ne, r.start_map, r.end_map);
                ASSERT_TRUE(span.has_value());
                // Stronger than the random-span property: validation must hold even with deletions
                // inside, since each repair lies wholly within the span.
                EXPECT_TRUE(validate_remap(input, span->first, span->second, r.text, ns, ne))
                    << show(input) << " [" << ns << ", " << ne << ")";
            }
        }
    }
    // Guards against a run in which hardly any text was repaired and the loop proved nothing.
    EXPECT_GT(changed, 300);
}

}  // namespace
}  // namespace mireval
