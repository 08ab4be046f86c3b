/*
 * Tests the rules that shorten addresses and dates to a chosen granularity and decide whether a
 * number stands near a money word. Place-name lists are read from text files first, and their
 * entries then steer the address masking, which falls back to patterns where the lists do not
 * help. A missing file and an unreadable one are kept apart: the former gives an empty list, the
 * latter throws. Text that address or date masking cannot place ends as a fixed marker, so the
 * original is not passed through. The file-based tests work in temporary folders of their own.
 */
#include "render_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "errors.h"
#include "text/utf.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

using List = std::vector<std::u32string>;

// Cut-down versions of the installed dictionaries, in the same order rules:
// four-character prefectures first, municipalities with their prefecture.
constexpr const char* PREFECTURES_TXT =
    "# 都道府県一覧（長い順にソート）\n"
    "神奈川県\n和歌山県\n鹿児島県\n北海道\n千葉県\n東京都\n京都府\n大阪府\n";
// 八王子市, 堺市 and 鹿児島市 are left out, so addresses there reach the municipality pattern. Adding them
// would turn those cases into list lookups.
constexpr const char* MUNICIPALITIES_TXT =
    "# 主要市区町村（サンプル）\n"
    "東京都千代田区\n東京都中央区\n東京都港区\n東京都北区\n"
    "大阪府大阪市\n北海道札幌市\n神奈川県横浜市\n京都府京都市\n";

// Owns a folder for the lifetime of the object. The random suffix keeps test runs in parallel from
// sharing it, and paths handed out go stale once the object is destroyed.
class TempFolder {
  public:
    TempFolder() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("render_rules_test_" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The overload with an error code reports a failed removal without throwing a filesystem
        // error, which would end the program if it left a destructor.
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        const fs::path p = dir_ / name;
        // Binary mode keeps CR LF and byte-order marks exactly as given on every platform. The
        // temporary stream closes at the end of the statement, so the file is complete before its
        // path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // Builds the name without creating anything, which the missing-file test relies on.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

// Comparing as UTF-8 lets a failed check print readable text.
std::string u8(std::u32string_view s) { return to_utf8(s); }

TEST(LoadList, ReadsEntriesInFileOrder) {
    struct Case {
        const char* what;
        std::string bytes;
        List expected;
    };
    // The expected lists fix the order of the steps. The byte-order mark goes first, or the
    // comment behind it would become an entry. Blanks, including the ideographic one, go before
    // the test for #, so an indented comment is skipped as well. A # further inside stays part of
    // the entry.
    const Case cases[] = {
        {"template-like file",
         PREFECTURES_TXT,
         {U"神奈川県", U"和歌山県", U"鹿児島県", U"北海道", U"千葉県", U"東京都", U"京都府",
          U"大阪府"}},
        {"blanks stripped, blank and comment lines skipped",
         " 東京都 \n\n   \n# 大阪府\n　京都府　\n  # indented comment\n北海道",
         {U"東京都", U"京都府", U"北海道"}},
        {"a # inside an entry is kept", "東京都#1\n", {U"東京都#1"}},
        {"CR LF and lone CR end lines",
         "東京都\r\n大阪府\r京都府\r\n\r\n",
         {U"東京都", U"大阪府", U"京都府"}},
        {"a leading byte-order mark is not part of the first entry",
         "\xEF\xBB\xBF神奈川県\n東京都\n",
         {U"神奈川県", U"東京都"}},
        {"a commented first line behind a byte-order mark",
         "\xEF\xBB\xBF# comment\n東京都\n",
         {U"東京都"}},
        {"empty file", "", {}},
        {"comments only", "# 主要市区町村（サンプル）\n", {}},
    };
    TempFolder tmp;
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = tmp.write("list" + std::to_string(n++) + ".txt", c.bytes);
        EXPECT_EQ(load_list(path), c.expected) << c.what;
    }
}

// Absence of the file, or of its whole folder, is a normal state: the address rules then work
// without lists.
TEST(LoadList, MissingFileGivesEmptyList) {
    TempFolder tmp;
    EXPECT_TRUE(load_list(tmp.path("prefectures.txt")).empty());
    EXPECT_TRUE(load_list(tmp.path("no_such_folder/municipalities.txt")).empty());
}

// Decoding is strict here, unlike from_utf8, which puts U+FFFD in place of bad bytes. A damaged
// entry could never match an address, and nobody would notice.
TEST(LoadList, UnreadableFileThrows) {
    struct Case {
        const char* what;
        std::string bytes;  // empty: the path names a folder
    };
    const Case cases[] = {
        {"a truncated multi-byte sequence", "東京都\n\xE5\xA4\n"},
        {"a Shift_JIS file", "\x93\x8C\x8B\x9E\x93\x73\n"},
        {"an encoded surrogate", "\xED\xA0\x80\n"},
        {"a folder", ""},
    };
    TempFolder tmp;
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "bad" + std::to_string(n++);
        std::string path;
        // Empty bytes are the flag for a folder, so an empty file cannot be expressed in this
        // table; it is a valid list and is tested with the readable ones.
        if (c.bytes.empty()) {
            path = tmp.path(name);
            fs::create_directory(path);
        } else {
            path = tmp.write(name + ".txt", c.bytes);
        }
        EXPECT_THROW(load_list(path), Error) << c.what;
    }
}

// List order decides, not length, whatever the name suggests. A longer entry must therefore stand
// before any shorter one that begins it, as 東京都 hides 東京都千代田区 in the first case.
TEST(LongestPrefixMatch, TakesFirstFittingEntryInListOrder) {
    struct Case {
        const char* what;
        std::u32string s;
        List candidates;
        std::optional<std::u32string> expected;
    };
    // An empty string is a prefix of everything, so if it could fit it would hide all entries
    // after it.
    const Case cases[] = {
        {"first fit wins over a longer later one",
         U"東京都千代田区",
         {U"東京都", U"東京都千代田区"},
         U"東京都"},
        {"entries that do not fit are passed over",
         U"大阪府大阪市",
         {U"東京都", U"大阪府"},
         U"大阪府"},
        {"no fit", U"丸の内", {U"東京都", U"大阪府"}, std::nullopt},
        {"empty list", U"東京都", {}, std::nullopt},
        {"an entry longer than the text", U"東京", {U"東京都"}, std::nullopt},
        {"an empty entry never fits", U"東京都", {U"", U"東京都"}, U"東京都"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_longest_prefix_match(c.s, c.candidates), c.expected) << c.what;
    }
}

// Loads both lists from real files through load_list, so these tests cover reading and masking
// together. A new fixture, and with it a new folder, is made for each test.
class AddressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prefectures_ = load_list(tmp_.write("prefectures.txt", PREFECTURES_TXT));
        municipalities_ = load_list(tmp_.write("municipalities.txt", MUNICIPALITIES_TXT));
        // A fatal failure in SetUp skips the test body. Without these checks a short or empty list
        // would go unnoticed and the cases would run on the fallback patterns.
        ASSERT_EQ(prefectures_.size(), 8u);
        ASSERT_EQ(municipalities_.size(), 8u);
    }
    TempFolder tmp_;
    List prefectures_;
    List municipalities_;
};

struct AddressCase {
    const char* what;
    std::u32string original;
    const char* granularity;
    std::u32string expected;
};

TEST_F(AddressTest, WithPlaceNameLists) {
    // By pattern, the municipality runs to the nearest ending that has at least one character
    // before it: 堺市堺区 gives 堺市, while 市川市 is not cut at its leading 市. The ending may be at most
    // the eleventh character, so ten kana plus 市 pass and eleven do not. A prefecture counts only
    // at the start of the stripped text. Blank text gives an empty result even under FULL_MASK, so
    // that rule outranks the marker.
    const AddressCase cases[] = {
        {"municipality list", U"東京都千代田区丸の内1-1-1", "UNTIL_CITY", U"東京都千代田区"},
        {"municipality pattern", U"東京都八王子市元本郷町3丁目", "UNTIL_CITY", U"東京都八王子市"},
        {"four-character prefecture, listed city", U"神奈川県横浜市中区", "UNTIL_CITY",
         U"神奈川県横浜市"},
        {"four-character prefecture, city by pattern", U"鹿児島県鹿児島市山下町11-1", "UNTIL_CITY",
         U"鹿児島県鹿児島市"},
        {"city whose name begins with 市", U"千葉県市川市八幡1-1-1", "UNTIL_CITY", U"千葉県市川市"},
        {"shortest municipality by pattern", U"大阪府堺市堺区南瓦町3-1", "UNTIL_CITY",
         U"大阪府堺市"},
        {"a district is cut at its first 市", U"北海道余市郡余市町黒川町", "UNTIL_CITY",
         U"北海道余市"},
        {"line break after the prefecture", U"東京都\n千代田区丸の内1-1-1", "UNTIL_CITY",
         U"東京都"},
        {"surrounding blanks stripped", U" 　東京都港区芝公園4-2-8\n", "UNTIL_CITY", U"東京都港区"},
        {"區 is not a municipality ending", U"東京都千代田區丸の内", "UNTIL_CITY", U"東京都"},
        {"no municipality ending within eleven characters", U"北海道あいうえおかきくけこさ市",
         "UNTIL_CITY", U"北海道"},
        {"municipality ending as the eleventh character", U"北海道あいうえおかきくけこ市",
         "UNTIL_CITY", U"北海道あいうえおかきくけこ市"},
        {"prefecture alone", U"京都府", "UNTIL_CITY", U"京都府"},
        {"unknown granularity acts as UNTIL_CITY", U"大阪府大阪市北区中之島1-3-20", "CITY",
         U"大阪府大阪市"},
        {"empty granularity acts as UNTIL_CITY", U"東京都北区王子本町1-15-22", "", U"東京都北区"},
        {"UNTIL_PREF", U"大阪府大阪市北区", "UNTIL_PREF", U"大阪府"},
        {"UNTIL_PREF, four characters", U"和歌山県和歌山市七番丁23", "UNTIL_PREF", U"和歌山県"},
        {"FULL_MASK", U"東京都千代田区丸の内1-1-1", "FULL_MASK", U"[ADDRESS]"},
        {"FULL_MASK without a prefecture", U"丸の内1-1-1", "FULL_MASK", U"[ADDRESS]"},
        {"no prefecture at the start", U"丸の内1-1-1 東京都", "UNTIL_CITY", U"[ADDRESS]"},
        {"granularity values are case-sensitive", U"大阪府大阪市北区", "until_pref",
         U"大阪府大阪市"},
        {"blank text", U" \t　\n", "UNTIL_CITY", U""},
        {"blank text under FULL_MASK", U"　", "FULL_MASK", U""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            u8(mask_address_granular(c.original, c.granularity, prefectures_, municipalities_)),
            u8(c.expected))
            << c.what;
    }
}

TEST(MaskAddressGranular, WithoutPlaceNameLists) {
    // The fallback prefecture pattern allows at most three characters and
    // stops at the first of 都道府県 it can reach.
    const AddressCase cases[] = {
        {"three-character prefecture", U"東京都港区芝公園4-2-8", "UNTIL_CITY", U"東京都港区"},
        {"four-character prefecture is not found", U"鹿児島県鹿児島市山下町11-1", "UNTIL_CITY",
         U"[ADDRESS]"},
        {"two-character prefecture", U"京府京都市", "UNTIL_CITY", U"京府京都市"},
        {"the shortest prefecture wins", U"京都府京都市左京区", "UNTIL_PREF", U"京都"},
        {"rest stops at the line break", U"大阪府\n大阪市北区", "UNTIL_CITY", U"大阪府"},
        {"no municipality ending", U"北海道札幌", "UNTIL_CITY", U"北海道"},
        {"UNTIL_PREF", U"大阪府大阪市北区", "UNTIL_PREF", U"大阪府"},
        {"no prefecture", U"千代田区丸の内1-1-1", "UNTIL_CITY", U"[ADDRESS]"},
    };
    for (const auto& c : cases) {
        // Empty lists are also what load_list returns for missing files.
        EXPECT_EQ(u8(mask_address_granular(c.original, c.granularity, {}, {})), u8(c.expected))
            << c.what;
    }
}

TEST(MaskAddressGranular, OnlyTheFirstFittingMunicipalityCounts) {
    struct Case {
        const char* what;
        List prefectures;
        List municipalities;
        std::u32string original;
        std::u32string expected;
    };
    // In the first case 東京 is the first fit but does not begin with the prefecture 東京都, so it is
    // dropped. The longer entry after it is not tried, and the pattern supplies 八王子市. In the
    // third, the fallback finds just 京都, yet the listed 京都府京都市 begins with that and is taken
    // whole, which restores the 府.
    const Case cases[] = {
        {"a first fit that does not begin with the prefecture falls back to the pattern",
         {U"東京都"},
         {U"東京", U"東京都八王子市元本郷町"},
         U"東京都八王子市元本郷町3丁目",
         U"東京都八王子市"},
        {"the listed municipality is taken whole",
         {U"東京都"},
         {U"東京都八王子市元本郷町"},
         U"東京都八王子市元本郷町3丁目",
         U"東京都八王子市元本郷町"},
        {"a fallback prefecture still takes a listed municipality",
         {},
         {U"京都府京都市"},
         U"京都府京都市左京区",
         U"京都府京都市"},
        {"an unlisted prefecture uses the fallback, then the list",
         {U"東京都"},
         {U"大阪府大阪市"},
         U"大阪府大阪市北区",
         U"大阪府大阪市"},
        {"an empty prefecture entry is passed over",
         {U"", U"北海道"},
         {},
         U"北海道札幌",
         U"北海道"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            u8(mask_address_granular(c.original, "UNTIL_CITY", c.prefectures, c.municipalities)),
            u8(c.expected))
            << c.what;
    }
}

TEST(DateGranular, ReducesToYear) {
    struct Case {
        const char* what;
        std::u32string original;
        const char* mode;
        std::u32string expected;
    };
    // An era year is looked for anywhere in the text and wins over a Western date, even one that
    // stands earlier. A Western date needs year, month and day, so 2024年4月 becomes the marker. The
    // year is copied as written but the month is rewritten as a number: ２０２４年０４月０１日 gives ２０２４年4月
    // in YM mode. An unknown mode masks a Western date completely, in contrast to the address
    // rule, where an unknown granularity acts as UNTIL_CITY.
    const Case cases[] = {
        {"era year unchanged", U"令和5年", "YEAR", U"令和5年"},
        {"era blanks dropped", U"令和 5 年4月1日", "YEAR", U"令和5年"},
        {"era with a line break inside", U"平成\n30年", "YEAR", U"平成30年"},
        {"first year of an era", U"平成元年1月8日", "YEAR", U"平成元年"},
        {"era letter", U"H30年", "YEAR", U"H30年"},
        {"era letter with full-width digits", U"S６３年", "YEAR", U"S６３年"},
        {"era found inside the text", U"締結日：昭和64年1月7日", "YEAR", U"昭和64年"},
        {"era year wins over a Western date", U"2024年4月1日（令和6年）", "YEAR", U"令和6年"},
        {"era year in YM mode has no month", U"令和6年4月1日", "YM", U"令和6年"},
        {"era letters are case-sensitive", U"r5年", "YEAR", U"[DATE]"},
        {"three-digit era year", U"令和100年", "YEAR", U"[DATE]"},
        {"Western date in kanji", U"2024年4月1日", "YEAR", U"2024年"},
        {"slashes", U"2024/04/01", "YEAR", U"2024年"},
        {"dots, blanks stripped", U"  2024.4.1 ", "YEAR", U"2024年"},
        {"hyphens", U"2024-12-31", "YEAR", U"2024年"},
        {"full-width year kept as written", U"２０２４年４月１日", "YEAR", U"２０２４年"},
        {"YM", U"2024/04/01", "YM", U"2024年4月"},
        {"YM two-digit month", U"2024年12月31日", "YM", U"2024年12月"},
        {"YM full-width month by value", U"２０２４年０４月０１日", "YM", U"２０２４年4月"},
        {"YM blanks after separators", U"2024年 4月 1日", "YM", U"2024年4月"},
        {"year and month only", U"2024年4月", "YEAR", U"[DATE]"},
        {"month and day only", U"4月1日", "YEAR", U"[DATE]"},
        {"empty text", U"", "YEAR", U"[DATE]"},
        {"FULL_MASK with era", U"令和5年", "FULL_MASK", U"[DATE]"},
        {"FULL_MASK with Western date", U"2024/04/01", "FULL_MASK", U"[DATE]"},
        {"other mode with Western date", U"2024/04/01", "DAY", U"[DATE]"},
        {"modes are case-sensitive", U"2024/04/01", "year", U"[DATE]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u8(date_granular(c.original, c.mode)), u8(c.expected)) << c.what;
    }
}

TEST(DateGranular, DefaultModeIsYear) {
    // The three inputs take different ways through the function: a Western date, an era year and
    // text with no year.
    for (std::u32string_view date : {U"2024/04/01", U"令和 5 年", U"4月1日"}) {
        EXPECT_EQ(u8(date_granular(date)), u8(date_granular(date, "YEAR"))) << u8(date);
    }
    // Comparing two calls cannot tell whether both are wrong, so one result is fixed as well.
    EXPECT_EQ(u8(date_granular(U"2024/04/01")), "2024年");
}

TEST(HasMoneyContext, LooksAroundAndInsideTheSpan) {
    // A 4-character amount at [3, 7) with padding of known length around it.
    const std::u32string pad12 = U"あいうえおかきくけこさし";
    // None of the pads contains a money word. After 11 characters of padding the next character is
    // the twelfth from the amount, which is the last one inside the default window.
    const std::u32string pad11 = U"あいうえおかきくけこさ";
    const std::u32string pad13 = U"あいうえおかきくけこさしす";
    struct Case {
        const char* what;
        std::u32string text;
        size_t start;
        size_t end;
        size_t window;
        bool expected;
    };
    // A word must lie wholly inside the window. With the amount at [3, 7) and window 12, positions
    // 7 to 18 are searched after it: 円 behind pad11 sits at 18 and counts, behind pad12 at 19 it
    // does not. 総額 behind pad11 covers 18 and 19 and is cut. Both sides are clamped to the text,
    // so the largest size_t must not wrap when added to the end or taken from the start, and a
    // start past the text gives false.
    const Case cases[] = {
        {"円 right after the amount", U"金額は1,000円", 3, 8, 12, true},
        {"money word inside the span", U"番号￥1000", 2, 7, 0, true},
        {"yen sign U+00A5", U"¥1000", 1, 5, 12, true},
        {"money word before the amount", U"報酬として1000を払う", 5, 9, 12, true},
        {"no money word", U"番号は1000です", 3, 7, 12, false},
        {"money word 12 after the end", U"番号は1000" + pad11 + U"円", 3, 7, 12, true},
        {"money word 13 after the end", U"番号は1000" + pad12 + U"円", 3, 7, 12, false},
        {"money word partly outside the window", U"番号は1000" + pad11 + U"総額", 3, 7, 12, false},
        {"money word 12 before the start", U"円" + pad11 + U"1000", 12, 16, 12, true},
        {"money word 13 before the start", U"円" + pad12 + U"1000", 13, 17, 12, false},
        {"money word starting 13 before, ending inside", U"総額" + pad11 + U"1000", 13, 17, 12,
         false},
        {"window 0, word outside", U"1000円", 0, 4, 0, false},
        {"window 0, word inside", U"1000円", 0, 5, 0, true},
        {"wide window", U"円" + pad13 + U"1000", 14, 18, 20, true},
        {"end past the text", U"1000円", 0, 99, 12, true},
        {"huge window cannot wrap", U"1000円", 0, 4, static_cast<size_t>(-1), true},
        {"start past the text", U"1000円", 50, 60, 12, false},
        {"empty text", U"", 0, 0, 12, false},
        {"similar but different word", U"税率1000", 2, 6, 12, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_money_context(c.text, c.start, c.end, c.window), c.expected) << c.what;
    }
}

// Together the two texts fix the default exactly: a smaller window would fail the first check and
// a larger one the second.
TEST(HasMoneyContext, DefaultWindowIsTwelve) {
    const std::u32string near = U"1000あいうえおかきくけこさ円";   // 円 the 12th after the end
    const std::u32string far = U"1000あいうえおかきくけこさし円";  // 円 the 13th after the end
    EXPECT_TRUE(has_money_context(near, 0, 4));
    EXPECT_FALSE(has_money_context(far, 0, 4));
}

TEST(MoneyCtxWords, EveryWordIsContext) {
    // Catches a word added or removed, which the loop alone would accept.
    ASSERT_EQ(MONEY_CTX_WORDS.size(), 19u);
    for (std::u32string_view word : MONEY_CTX_WORDS) {
        // 番号 is not a money word, so a true result can only come from the word appended right
        // after the amount, which ends at 6. The default window also means that a word longer than
        // twelve characters would fail here.
        const std::u32string text = U"番号1000" + std::u32string(word);
        EXPECT_TRUE(has_money_context(text, 2, 6)) << u8(word);
    }
}

}  // namespace
}  // namespace mireval
