#include "id_validators.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fast_regex.h"
#include "text/utf.h"

namespace mireval {
namespace {

TEST(CheckDigits, IndividualCorporateAndLuhn) {
    struct Row {
        const char* what;
        bool (*check)(std::string_view);
        const char* digits;
        bool ok;
    };
    const Row rows[] = {
        {"my number, check digit 8", my_number_check_ok, "123456789018", true},
        {"my number, remainder above 1", my_number_check_ok, "987654321093", true},
        {"my number, remainder 0 or 1 gives 0", my_number_check_ok, "000000000000", true},
        {"my number, wrong check digit", my_number_check_ok, "123456789012", false},
        {"my number, eleven digits", my_number_check_ok, "12345678901", false},
        {"my number, not digits", my_number_check_ok, "12345678901a", false},
        {"corporate number of a tax office", corporate_number_check_ok, "7000012050002", true},
        {"corporate number, made up", corporate_number_check_ok, "6012345678901", true},
        {"corporate number, wrong check digit", corporate_number_check_ok, "1234567890123", false},
        {"corporate number, twelve digits", corporate_number_check_ok, "700001205000", false},
        {"luhn, visa test number", luhn_ok, "4111111111111111", true},
        {"luhn, fifteen digits", luhn_ok, "378282246310005", true},
        {"luhn, fourteen digits", luhn_ok, "30569309025904", true},
        {"luhn, last digit off by one", luhn_ok, "4111111111111112", false},
        {"luhn, one digit", luhn_ok, "0", false},
    };
    for (const Row& r : rows) EXPECT_EQ(r.check(r.digits), r.ok) << r.what;
    EXPECT_EQ(id_digits(U"１２３４-5678 ９"), "123456789");
}

TEST(IdLabelBefore, NearestLabelColumnHeaderOrLineAbove) {
    struct Row {
        const char* what;
        std::u32string text;  // the value starts at the first '#'
        IdLabel label;
    };
    const Row rows[] = {
        {"label and colon", U"個人番号：#", IdLabel::my_number},
        {"nearest of two labels", U"運転免許証番号（個人番号ではない）　#", IdLabel::my_number},
        {"a label governs the next value only", U"FAX 03-1234-5678 / #", IdLabel::none},
        {"bare field 番号", U"番号 #", IdLabel::my_number},
        {"番号 ending another word", U"注文番号 #", IdLabel::other},
        {"card number is not the individual number", U"カード番号：#", IdLabel::credit_card},
        {"label alone on the line above", U"基礎年金番号：\n#", IdLabel::pension},
        {"a sentence above is no label", U"年金手帳を添付のうえ提出してください。\n#",
         IdLabel::none},
        {"header cell of the column", U"｜氏名｜旅券番号｜\n｜山田太郎｜#｜", IdLabel::passport},
        {"header of another column", U"｜旅券番号｜氏名｜\n｜#｜山田太郎｜", IdLabel::passport},
        {"nothing before", U"#", IdLabel::none},
    };
    for (const Row& r : rows) {
        const size_t at = r.text.find(U'#');
        EXPECT_EQ(id_label_before(r.text, at), r.label) << r.what;
    }
}

const FastRegexAnalyzer& analyzer() {
    static const FastRegexAnalyzer a;
    return a;
}

const std::set<std::string>& identifier_types() {
    static const std::set<std::string> types = {
        "MY_NUMBER",      "CORPORATE_NUMBER", "DRIVER_LICENSE", "PASSPORT",  "PENSION_NUMBER",
        "RESIDENCE_CARD", "HEALTH_INSURANCE", "CREDIT_CARD",    "BIRTH_DATE"};
    return types;
}

// The texts of the findings of `type` in `text`.
std::set<std::string> found(const std::u32string& text, const std::string& type) {
    std::set<std::string> out;
    for (const auto& f : analyzer().analyze(text))
        if (f.entity_type == type) out.insert(to_utf8(text.substr(f.start, f.end - f.start)));
    return out;
}

struct Positive {
    const char* what;
    std::u32string text;
    std::string type;
    std::string value;
};

void expect_found(const std::vector<Positive>& rows) {
    for (const Positive& r : rows) EXPECT_TRUE(found(r.text, r.type).count(r.value)) << r.what;
}

TEST(IdentifierRows, PositiveFormsAreFound) {
    expect_found({
        {"my number, label", U"個人番号：123456789018", "MY_NUMBER", "123456789018"},
        {"my number, 4-4-4", U"マイナンバー 1234-5678-9018", "MY_NUMBER", "1234-5678-9018"},
        {"my number, full-width spaced", U"個人番号　１２３４　５６７８　９０１８", "MY_NUMBER",
         "１２３４　５６７８　９０１８"},
        {"my number, data-sheet field", U"番号：987654321093", "MY_NUMBER", "987654321093"},
        {"my number, no label, check digit passes", U"123456789018", "MY_NUMBER", "123456789018"},
        {"my number, label, mistyped", U"個人番号：123456789012", "MY_NUMBER", "123456789012"},
        {"my number, column", U"｜氏名｜個人番号｜\n｜山田太郎｜5550 1234 5676｜", "MY_NUMBER",
         "5550 1234 5676"},
        {"corporate number, no label, check digit", U"7000012050002", "CORPORATE_NUMBER",
         "7000012050002"},
        {"corporate number, label, any digits", U"法人番号 1234567890123", "CORPORATE_NUMBER",
         "1234567890123"},
        {"driver's licence", U"運転免許証番号：123456789012", "DRIVER_LICENSE", "123456789012"},
        {"driver's licence, 第…号 and full-width", U"免許証番号 第１２３４５６７８９０１２号",
         "DRIVER_LICENSE", "１２３４５６７８９０１２"},
        {"driver's licence, spaced", U"運転免許証 1234 5678 9012", "DRIVER_LICENSE",
         "1234 5678 9012"},
        {"passport", U"旅券番号：TK1234567", "PASSPORT", "TK1234567"},
        {"passport, full-width", U"パスポート番号 ＴＫ１２３４５６７", "PASSPORT",
         "ＴＫ１２３４５６７"},
        {"passport, no label", U"TZ7654321を提示", "PASSPORT", "TZ7654321"},
        {"pension", U"基礎年金番号：1234-567890", "PENSION_NUMBER", "1234-567890"},
        {"pension, full-width", U"年金番号 １２３４－５６７８９０", "PENSION_NUMBER",
         "１２３４－５６７８９０"},
        {"pension, digits only with label", U"基礎年金番号 1234567890", "PENSION_NUMBER",
         "1234567890"},
        {"residence card", U"在留カード番号：AB12345678CD", "RESIDENCE_CARD", "AB12345678CD"},
        {"residence card, full-width, no label", U"ＡＢ１２３４５６７８ＣＤ", "RESIDENCE_CARD",
         "ＡＢ１２３４５６７８ＣＤ"},
        {"health insurance symbol", U"健康保険被保険者証　記号：1234　番号：56", "HEALTH_INSURANCE",
         "1234"},
        {"health insurance number", U"健康保険被保険者証　記号：1234　番号：56", "HEALTH_INSURANCE",
         "56"},
        {"health insurance pair", U"保険証 記号・番号 ５６７８・１２", "HEALTH_INSURANCE",
         "５６７８・１２"},
        {"health insurer", U"保険者番号：06130012", "HEALTH_INSURANCE", "06130012"},
        {"card, label", U"クレジットカード番号：4111-1111-1111-1111", "CREDIT_CARD",
         "4111-1111-1111-1111"},
        {"card, full-width", U"カード番号 ４２４２ ４２４２ ４２４２ ４２４２", "CREDIT_CARD",
         "４２４２ ４２４２ ４２４２ ４２４２"},
        {"card, no label, grouped", U"5555 5555 5555 4444", "CREDIT_CARD", "5555 5555 5555 4444"},
        {"card, fifteen digits", U"カード番号：3782 822463 10005", "CREDIT_CARD",
         "3782 822463 10005"},
        {"birth date, era", U"生年月日：昭和55年1月15日", "BIRTH_DATE", "昭和55年1月15日"},
        {"birth date, western", U"誕生日 1980/1/15", "BIRTH_DATE", "1980/1/15"},
        {"birth date, full-width and note", U"生年月日（西暦）：１９８０年１月１５日", "BIRTH_DATE",
         "１９８０年１月１５日"},
        {"birth date, kanji numerals, 生", U"昭和五十五年一月十五日生", "BIRTH_DATE",
         "昭和五十五年一月十五日"},
        {"birth date, era letter, 生まれ", U"S55.1.15生まれ", "BIRTH_DATE", "S55.1.15"},
        {"birth date, column", U"｜氏名｜生年月日｜\n｜山田太郎｜平成2年3月4日｜", "BIRTH_DATE",
         "平成2年3月4日"},
        {"birth date, label line above", U"生年月日\n1990年12月1日", "BIRTH_DATE", "1990年12月1日"},
    });
}

TEST(IdentifierRows, PhoneFormsInEveryLabelPosition) {
    expect_found({
        {"area code in brackets", U"TEL（03）1234-5678", "PHONE", "（03）1234-5678"},
        {"local code in brackets", U"電話：03(1234)5678", "PHONE", "03(1234)5678"},
        {"country code", U"連絡先 +81-3-1234-5678", "PHONE", "+81-3-1234-5678"},
        {"country code, mobile, blanks", U"携帯：+81 90 1234 5678", "PHONE", "+81 90 1234 5678"},
        {"full-width", U"電話番号　０３－１２３４－５６７８", "PHONE", "０３－１２３４－５６７８"},
        {"no separators", U"携帯09012345678", "PHONE", "09012345678"},
        {"blanks", U"携帯番号：080 1234 5678", "PHONE", "080 1234 5678"},
        {"unicode hyphens", U"TEL：03‐1234‐5678", "PHONE", "03‐1234‐5678"},
        {"extension", U"03-1234-5678（内線 123）", "PHONE", "123"},
        {"fax in brackets", U"FAX（03）1234-5679", "FAX", "（03）1234-5679"},
    });
}

TEST(IdentifierRows, NegativesAreNotIdentifiers) {
    const std::u32string rows[] = {
        U"受付番号 123456789012 の件",    // order number, wrong check digit
        U"請求書No.123456789013",         // invoice number, wrong check digit
        U"注文番号：123456789018",        // passes the check digit, but an order's label
        U"123456789012",                  // bare, wrong check digit
        U"1234567890123",                 // 13 digits, wrong corporate check digit
        U"品番 AB1234567 を10個",         // article number
        U"型番：XY12345678ZZ",            // article number of a residence card's shape
        U"金1,234,567,890円を支払う",     // amount
        U"代金 123456789012円",           // amount of twelve digits
        U"令和6年4月1日",                 // a date, no birth label
        U"契約日：2024年4月1日",          // a date under another label
        U"（平成十五年法律第五十七号）",  // statute number
        U"令和5年法律第47号第3条第2項",   // statute number and article
        U"記号 12 を付す",                // 記号 without an insurance card
        U"4111 1111 1111 1112",           // card shape, Luhn fails, no label
        U"1234567890",                    // ten digits, no pension label
    };
    for (const auto& text : rows) {
        for (const auto& f : analyzer().analyze(text))
            EXPECT_FALSE(identifier_types().count(f.entity_type))
                << to_utf8(text) << ": " << f.entity_type.str() << " "
                << to_utf8(text.substr(f.start, f.end - f.start));
    }
}

TEST(IdentifierRows, ShapeWithoutLabelIsLeftForReview) {
    // The check digit alone is no proof: the number is masked, under the
    // review threshold; under its label it is not.
    auto score_of = [](const std::u32string& text) {
        for (const auto& f : analyzer().analyze(text))
            if (f.entity_type == "MY_NUMBER") return f.score;
        return -1.0;
    };
    EXPECT_EQ(score_of(U"123456789018"), UNLABELLED_ID_SCORE);
    EXPECT_GE(score_of(U"個人番号：123456789018"), 0.9);
}

}  // namespace
}  // namespace mireval
