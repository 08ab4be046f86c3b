#include "fast_regex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "errors.h"
#include "text/regex.h"
#include "text/utf.h"

namespace mireval {
namespace {

// A finding with its offsets replaced by the text they cover, so that the expected values can be
// written and read without counting characters.
struct Hit {
    std::string rule;
    std::string type;
    std::string text;
    bool operator==(const Hit&) const = default;
};

// Lets GoogleTest print a Hit in words when a comparison fails. It has to stay in the namespace of
// Hit, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << "{" << h.rule << ", " << h.type << ", \"" << h.text << "\"}";
}

// Built once, on the first call, so the catalogue is not compiled again for every test. The
// reference is const, so no test can change a setting that the others rely on.
const FastRegexAnalyzer& analyzer() {
    static const FastRegexAnalyzer a;
    return a;
}

// Keeps the order in which the analyzer reports. The end is exclusive and both offsets count code
// points, so end - start is the length to cut out before the conversion to UTF-8.
std::vector<Hit> hits_of(const std::u32string& text, const std::vector<std::u32string>& allow = {}) {
    std::vector<Hit> out;
    for (const auto& f : analyzer().analyze(text, allow)) {
        out.push_back({f.rule_id, f.entity_type, to_utf8(text.substr(f.start, f.end - f.start))});
    }
    return out;
}

TEST(Catalogue, HasAllRowsInOrderAndEveryRowCompiles) {
    const auto rows = all_patterns();
    ASSERT_EQ(rows.size(), 141u);
    ASSERT_EQ(BASE_PATTERNS().size(), BASE_PATTERN_COUNT);
    // Spot checks of positions across the interleaved groups.
    const std::pair<size_t, const char*> positions[] = {
        {1, "email_regex"},
        {2, "phone_regex"},
        {5, "hyphenated_id"},
        {6, "jp_name_line_with_space"},
        {48, "person_after_daihyo_shain_loose"},
        {49, "age_after_colon"},
        {53, "wareki"},
        {54, "addr_hint"},
        {64, "parties"},
        {65, "corporate_number"},
        {103, "contract_date_5char_padded"},
        {104, "sign_block_signature"},
        {112, "addr_strict_choume"},
        {114, "renmei_person"},
        {115, "person_self_introduction"},
        {116, "person_role1_colon"},
        {124, "person_with_role_paren"},
        {125, "person_after_name_field"},
        {126, "my_number"},
        {135, "credit_card_number"},
        {141, "phone_extension"},
    };
    for (auto [pos, name] : positions) EXPECT_EQ(rows[pos - 1].name, name) << pos;
    std::set<std::string> names;
    for (const auto& r : rows) {
        EXPECT_TRUE(names.insert(r.name).second) << "duplicate " << r.name;
        EXPECT_GE(r.score, 0.0);
        EXPECT_LE(r.score, 1.0);
        EXPECT_FALSE(r.description.empty()) << r.name;
        EXPECT_NO_THROW(Regex{std::u32string_view(r.regex)}) << r.name;
    }
    for (size_t i = 115; i < 124; ++i) {
        EXPECT_EQ(rows[i].entity_type, "PERSON");
        EXPECT_EQ(rows[i].description, "契約当事者ロール直後の漢字氏名 (Phase 2-1)");
    }
    EXPECT_EQ(analyzer().patterns().size(), 141u);
    EXPECT_EQ(default_patterns()[0].name, "email_regex");
}

struct Case {
    const char* what;
    std::u32string text;
    std::vector<Hit> expected;
};

// Compares whole lists, so an extra finding, a missing one or a changed order fails the row just
// as a wrong text does.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(hits_of(c.text), c.expected) << c.what;
    }
}

TEST(Analyzer, ContactIdentifierMoneyAndDateRows) {
    run_cases({
        {"email", U"連絡先 taro.yamada@example.co.jp まで",
         {{"email_regex", "EMAIL", "taro.yamada@example.co.jp"}}},
        {"phone with hyphens", U"電話 03-1234-5678", {{"phone_regex", "PHONE", "03-1234-5678"}}},
        {"fax padded: phone and fax share the span", U"FAX: 03-1234-5678",
         {{"phone_regex", "PHONE", "03-1234-5678"}, {"fax_eng_padded", "FAX", "03-1234-5678"}}},
        {"url loses trailing ASCII punctuation", U"https://example.jp/a?b=1.",
         {{"url_http", "URL", "https://example.jp/a?b=1"}}},
        {"postal code", U"〒100-0005", {{"jp_postal", "ID", "100-0005"}}},
        {"corporate number", U"法人番号：1234567890123",
         {{"corporate_number", "CORPORATE_NUMBER", "1234567890123"}}},
        {"invoice number is not a corporate number", U"T1234567890123",
         {{"invoice_number", "INVOICE_NUMBER", "T1234567890123"}}},
        {"wareki is only the era year", U"令和5年4月1日", {{"wareki", "DATE", "令和5年"}}},
        {"ymd takes the trailing LF", U"2024/4/1\n次", {{"ymd", "DATE", "2024/4/1\n"}}},
        {"money", U"金550,000円を支払う", {{"money_amount", "MONEY", "550,000円"}}},
        {"period swallows the dates inside",
         U"契約期間：2024年4月1日から2025年3月31日まで",
         {{"period_date_compact", "PERIOD_DATE", "2024年4月1日から2025年3月31日まで"}}},
        {"age line above a gender line", U"氏名\n35\n男\n",
         {{"age_standalone_line_before_gender", "ID", "35"}}},
        {"age line needs a LF before it", U"35\n男\n", {}},
        // Seven bare digits also look like a postal code, which the account
        // swallows; the spaced row repeats the compact row's span and type and
        // is dropped as a repeat.
        {"bank account after label", U"口座番号：1234567",
         {{"bank_account_label_compact", "BANK_ACCOUNT", "1234567"}}},
        {"contract id is also a hyphenated id", U"契約番号：KS-2025-01",
         {{"hyphenated_id", "ID", "KS-2025-01"},
          {"contract_id_4ch_compact", "CONTRACT_ID", "KS-2025-01"}}},
    });
}

TEST(Analyzer, PersonCompanyAddressSignatureAndPartyRows) {
    // Hits are listed by where they start, so a label comes before the name after it: 乙 at 0, then
    // 山田太郎 at 2. The same label can go either way depending on what surrounds it: 甲 before a colon
    // or in brackets is reported, while 甲は乙に対し gives nothing.
    run_cases({
        {"tanto colon", U"担当：山田太郎", {{"tanto_single_surname", "PERSON", "山田太郎"}}},
        {"daihyo torishimariyaku and a blank", U"代表取締役 山田太郎",
         {{"person_after_daihyo_torishimariyaku_space", "PERSON", "山田太郎"}}},
        {"address kept only as the strict choume span", U"東京都千代田区丸の内一丁目1番1号",
         {{"addr_strict_choume", "ADDRESS", "東京都千代田区丸の内一丁目1番1号"}}},
        {"party label and company after it", U"甲：株式会社架空商事",
         {{"parties", "PARTIES", "甲"}, {"kabushiki_1", "COMPANY", "株式会社架空商事"}}},
        {"party labels inside words are not labels", U"甲は乙に対し", {}},
        {"party labels in brackets", U"「甲」と（乙）",
         {{"parties", "PARTIES", "甲"}, {"parties", "PARTIES", "乙"}}},
        {"party definition: the trailing-form row wins", U"架空商事株式会社（以下「甲」という。）",
         {{"kabushiki_2", "COMPANY", "架空商事株式会社"}, {"parties", "PARTIES", "甲"}}},
        {"name line", U"山田　太郎\n", {{"jp_name_line_with_space", "PERSON", "山田　太郎"}}},
        {"table cell", U"｜山田太郎｜", {{"person_in_table_cell", "PERSON", "山田太郎"}}},
        {"signature marker and seal line", U"署名：\n印\n",
         {{"sign_block_signature", "SIGN_BLOCK", "署名："},
          {"sign_block_stamp_standalone", "SIGN_BLOCK", "印"}}},
        {"role pattern after the catalogue", U"乙：山田太郎",
         {{"parties", "PARTIES", "乙"}, {"person_role1_colon", "PERSON", "山田太郎"}}},
        {"series of names", U"出席者：山田太郎、鈴木一郎",
         {{"renmei_person", "PERSON", "山田太郎、鈴木一郎"}}},
        {"role words are not names", U"乙：代表取締役", {{"parties", "PARTIES", "乙"}}},
        {"address label trimmed and floor added", U"住所：東京都千代田区丸の内1-1-1 架空ビル 12階",
         {{"sign_block_address_field", "SIGN_BLOCK", "住所："},
          {"addr_strict_banchi", "ADDRESS", "東京都千代田区丸の内1-1-1 架空ビル 12階"}}},
    });
}

TEST(Analyzer, CrLfLinesDefeatEndAnchoredRows) {
    // The CR before each LF is neither a blank nor a tab.
    EXPECT_EQ(hits_of(U"山田 太郎\r\n印\r\n"), std::vector<Hit>{});
    // The same two lines with a bare LF do give both findings, which shows that the CR alone made
    // the difference above.
    EXPECT_EQ(hits_of(U"山田 太郎\n印\n"),
              (std::vector<Hit>{{"jp_name_line_with_space", "PERSON", "山田 太郎"},
                                {"sign_block_stamp_standalone", "SIGN_BLOCK", "印"}}));
}

TEST(Analyzer, AllowListIsExactAndSitsBetweenTheTrims) {
    // An exact e-mail on the allow-list is dropped; its full-width form is not.
    EXPECT_TRUE(hits_of(U"a@example.com", {U"a@example.com"}).empty());
    // A company is compared after trimming.
    EXPECT_EQ(hits_of(U"甲：株式会社架空商事", {U"株式会社架空商事"}),
              (std::vector<Hit>{{"parties", "PARTIES", "甲"}}));
    // A person is compared before trimming: the blanks after 部長 are still part
    // of the span, so the bare name on the allow-list does not drop it.
    auto person = hits_of(U"部長  山田太郎", {U"山田太郎"});
    // The finding survives although its final text equals the allowed name, because the blanks
    // were cut off only after the comparison.
    ASSERT_EQ(person.size(), 1u);
    EXPECT_EQ(person[0], (Hit{"person_after_bucho_multispace", "PERSON", "山田太郎"}));
}

TEST(Analyzer, ExplicitPatternsIgnoreTheDictionaryFolder) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "mireval_fast_regex_dict";
    fs::create_directories(dir);
    std::ofstream(dir / "custom_keywords.txt") << "機密\n";
    std::vector<FastPattern> only{_from_rule(BASE_PATTERNS()[0])};
    FastRegexAnalyzer explicit_list(only, dir.string());
    EXPECT_EQ(explicit_list.patterns().size(), 1u);
    EXPECT_TRUE(explicit_list.analyze(U"機密情報").empty());

    FastRegexAnalyzer with_dict(std::nullopt, dir.string());
    ASSERT_EQ(with_dict.patterns().size(), 142u);
    EXPECT_EQ(with_dict.patterns().back().name, "DICT_CUSTOM_KEYWORD");
    auto found = with_dict.analyze(U"機密情報");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].entity_type, "KEYWORD");
    fs::remove_all(dir);
}

TEST(Analyzer, BadPatternFailsConstruction) {
    FastPattern bad;
    bad.entity_type = "ID";
    bad.name = "bad";
    // The lookbehind has no upper limit on its length, which PCRE2 refuses to compile. The error
    // must come from the constructor, before any text is analysed.
    bad.regex = U"(?<=a+)b";
    EXPECT_THROW(FastRegexAnalyzer(std::vector<FastPattern>{bad}), RegexError);
}

// Random texts built from contract pieces: every finding lies inside the text,
// is not empty, and the list is sorted by start, longer first.
TEST(Analyzer, FindingsAreInsideNonEmptyAndSorted) {
    // The mix includes CR LF beside LF, both widths of blanks and digits, a lone T and a character
    // outside the BMP, so that pieces meet in ways the fixed rows do not cover.
    const std::vector<std::u32string> pieces = {
        U"担当：", U"山田太郎", U"代表取締役", U" ", U"　", U"\n", U"\r\n", U"株式会社", U"架空商事",
        U"（以下「甲」という。）", U"東京都", U"千代田区", U"丸の内一丁目1番1号", U"03-1234-5678",
        U"２０２４年４月１日", U"2024/4/1", U"契約期間：", U"から", U"法人番号：", U"1234567890123",
        U"ＦＡＸ：", U"印", U"、", U"甲", U"乙", U"¥1,000", U"https://x.jp/。", U"｜", U"\t", U"第3条",
        U"a@b.jp", U"T", U"\U0001F600", U"署名：", U"委託者：", U"佐藤"};
    // The output of mt19937 is laid down by the C++ standard and is used here directly with %, so
    // every platform builds the same texts.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::u32string text;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        const auto found = analyzer().analyze(text);
        for (size_t i = 0; i < found.size(); ++i) {
            const auto& f = found[i];
            ASSERT_LT(f.start, f.end) << to_utf8(text);
            // The end is exclusive and may therefore equal the size of the text.
            ASSERT_LE(f.end, text.size()) << to_utf8(text);
            if (i > 0) {
                const auto& p = found[i - 1];
                // Equal spans are allowed next to each other, because two rules of different types
                // can report the same one, as with phone and fax.
                ASSERT_TRUE(p.start < f.start || (p.start == f.start && p.length() >= f.length()))
                    << to_utf8(text);
            }
        }
    }
}

// A caller that masks several documents at once holds the analyzer to one
// thread; a long text then gives the very findings that two threads give.
TEST(Analyzer, OneThreadFindsWhatTwoThreadsFind) {
    const std::vector<std::u32string> pieces = {
        U"担当：山田太郎", U"株式会社架空商事", U"東京都千代田区丸の内一丁目1番1号", U"03-1234-5678",
        U"２０２４年４月１日", U"yamada@example.co.jp", U"金1,000,000円", U"\n", U"　", U"佐藤"};
    std::mt19937 rng(11);
    // Each length is a lower bound. Whole pieces are added until it is reached, so a text can be a
    // little longer. The generator runs on from one length to the next, which gives each its own
    // sequence.
    for (const size_t length : {size_t{50}, size_t{25000}, size_t{60000}}) {
        std::u32string text;
        while (text.size() < length) text += pieces[rng() % pieces.size()];
        // The shared analyzer is const, so the thread limit is set on a separate instance with the
        // same patterns.
        FastRegexAnalyzer alone;
        alone.set_max_threads(1);
        EXPECT_EQ(alone.max_threads(), 1u);
        // A value of 0 means that no limit was set, so the shared analyzer remains the other side
        // of the comparison.
        EXPECT_EQ(analyzer().max_threads(), 0u);
        const auto a = analyzer().analyze(text), b = alone.analyze(text);
        // Two empty lists would agree without proving anything.
        ASSERT_FALSE(a.empty());
        // The loop reads both lists by the same index, so their sizes must match first.
        ASSERT_EQ(a.size(), b.size()) << length;
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(std::tie(a[i].start, a[i].end, a[i].rule_id, a[i].entity_type),
                      std::tie(b[i].start, b[i].end, b[i].rule_id, b[i].entity_type))
                << length << " #" << i;
        }
    }
}

// Where an account's label stands, its seven digits are the account and not
// a postal code of the same shape.
TEST(Analyzer, AccountNumberIsNoPostalCode) {
    run_cases({
        {"type and number field", U"口座種別・番号：普通 3847261",
         {{"bank_account_type_compact", "BANK_ACCOUNT", "3847261"}}},
        {"account number label", U"　口座番号：5520381",
         {{"bank_account_label_compact", "BANK_ACCOUNT", "5520381"}}},
        {"current account after the branch", U"架空銀行　新宿支店　当座　1234567",
         {{"bank_account_type_compact", "BANK_ACCOUNT", "1234567"}}},
        {"colon and blank after the type", U"普通： 7712345",
         {{"bank_account_type_padded", "BANK_ACCOUNT", "7712345"}}},
        {"a postal code stays one", U"〒1000005 東京都", {{"jp_postal", "ID", "1000005"}}},
        {"a postal code beside an account", U"〒100-0005　普通 1234567",
         {{"jp_postal", "ID", "100-0005"},
          {"bank_account_type_compact", "BANK_ACCOUNT", "1234567"}}},
    });
}

}  // namespace
}  // namespace mireval
