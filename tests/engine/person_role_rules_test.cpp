/*
 * Checks the role-word patterns that find Japanese person names, first as data and then by what
 * they match. The early tests fix row order, scores, regex text and word lists. The next ones run
 * the compiled rows over short texts and compare character offsets. The last group goes through
 * persons_in, which runs a whole FastRegexAnalyzer and keeps its PERSON findings, so its
 * expectations cover the combined result and not one row. Rows are addressed by index in places,
 * so reordering the table breaks several tests at once.
 */
#include "person_role_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "fast_regex.h"
#include "text/regex.h"
#include "text/utf.h"

namespace mireval {
namespace {

// The raw-string delimiter is re, so the text begins with a closing parenthesis. It ends the
// negative lookahead that name_block() opens; the class after it then takes two to six kanji.
const char32_t* const NAME_TAIL = UR"re()[一-龥]{2,6})re";

// Gives (?!EXCLUSIONS)[一-龥]{2,6}: the lookahead tests the excluded words at the position where the
// name would begin and consumes nothing. An excluded word later in the run does not stop the
// match.
std::u32string name_block() {
    return U"(?!" + std::u32string(PERSON_ROLE_NAME_EXCLUSIONS()) + NAME_TAIL;
}

TEST(PersonRolePatterns, RowsInOrder) {
    const std::pair<const char*, double> expected[] = {
        {"person_role1_colon", 0.8},          {"person_role1_space", 0.78},
        {"person_w3_role1cs_or_role2c", 0.8}, {"person_w4_role2cs_or_role3c", 0.8},
        {"person_w5_role3cs", 0.8},           {"person_role3_space", 0.78},
        {"person_role5_colon", 0.8},          {"person_role5_colon_space", 0.8},
        {"person_with_role_paren", 0.78},
    };
    const auto& rows = PERSON_ROLE_PATTERNS();
    // Must be fatal, because the loop indexes expected by the row count and would read past its
    // end if the table had grown.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(rows[i].score, expected[i].second) << rows[i].name;
        EXPECT_NO_THROW(Regex{std::u32string_view(rows[i].regex)}) << rows[i].name;
    }
}

TEST(PersonRolePatterns, WrittenOutTexts) {
    const std::u32string name = name_block();
    // The first member is an index into PERSON_ROLE_PATTERNS(), so these numbers have to follow
    // the order fixed by RowsInOrder.
    const std::pair<size_t, std::u32string> cases[] = {
        {0, UR"re((?<=[甲乙丙丁戊己庚辛壬癸][:：]))re" + name},
        {2,
         UR"re((?<=(?:[甲乙丙丁戊己庚辛壬癸][:：][ 　]|(?:売主|買主|貸主|借主)[:：])))re" + name},
        {3,
         UR"re((?<=(?:(?:売主|買主|貸主|借主)[:：][ 　]|(?:委託者|受託者|委任者|受任者|賃貸人|賃借人|保証人|担当者|代表者|責任者|発注者|受注者|出資者|運営者)[:：])))re" +
             name},
        {6, UR"re((?<=連帯保証人[:：]))re" + name},
    };
    const auto& rows = PERSON_ROLE_PATTERNS();
    for (const auto& [row, text] : cases) {
        // Both sides are turned into UTF-8 so that a mismatch prints as readable text.
        EXPECT_EQ(to_utf8(rows[row].regex), to_utf8(text)) << rows[row].name;
    }
    // The whole list sits in one (?:...) group. 第 has two alternatives: one needs a numeral run
    // and a unit such as 条, the other a single numeral. The second is what turns away 第三者, where
    // no unit follows 三.
    EXPECT_EQ(
        to_utf8(PERSON_ROLE_NAME_EXCLUSIONS()),
        to_utf8(
            UR"re((?:株式会社|有限会社|合同会社|合名会社|合資会社|一般社団|一般財団|公益社団|公益財団|学校法人|医療法人|宗教法人|特定非営利|社会福祉|代表取締役|代表理事|代表者|取締役|執行役|監査役|理事長|会長|社長|副社長|専務|常務|本部長|部長|次長|課長|室長|店長|工場長|主任|係長|主査|主幹|顧問|相談役|営業部|経理部|法務部|総務部|人事部|企画部|開発部|製造部|管理部|広報部|第[一二三四五六七八九十百千万億兆〇\d０-９]+(?:条|項|号|節|章|編|目|款)|第[一二三四五六七八九十百千〇\d０-９]|本契約|本規約|本書|本件|本条|本項|本号|本節|本章|本協定|本覚書|本合意|以下|以上))re"));

    // The bracketed-title row lists every trailing role, in order.
    std::u32string roles = U"(?:";
    // Built from the live list, so this check follows an added role by itself; the count and the
    // end words in WordListsHaveTheirSizes do not.
    for (size_t i = 0; i < _PERSON_TRAILING_ROLES().size(); ++i) {
        if (i) roles += U'|';
        roles += _PERSON_TRAILING_ROLES()[i];
    }
    roles += U")";
    // The lookbehind stops a name from starting in the middle of a kanji or ASCII alphanumeric
    // run, and the lookahead leaves the bracketed title out of the match. It allows at most one
    // blank before the bracket, and the two brackets may differ in width.
    EXPECT_EQ(to_utf8(rows[8].regex), to_utf8(UR"re((?<![一-龥A-Za-z0-9]))re" + name +
                                              UR"re((?=[ 　]?[（(])re" + roles + UR"re([)）]))re"));
}

TEST(PersonRolePatterns, WordListsHaveTheirSizes) {
    const std::tuple<const char*, std::span<const std::u32string_view>, size_t> cases[] = {
        {"_PERSON_TRAILING_ROLES", _PERSON_TRAILING_ROLES(), 46},
        {"_PERSON_NAME_EXACT_REJECT", _PERSON_NAME_EXACT_REJECT(), 28},
        {"_PERSON_NAME_BAD_SUFFIXES", _PERSON_NAME_BAD_SUFFIXES(), 34},
    };
    for (const auto& [name, list, expected] : cases) {
        EXPECT_EQ(list.size(), expected) << name;
        // A set drops repeats, so an equal size shows that no word is listed twice.
        EXPECT_EQ(std::set<std::u32string_view>(list.begin(), list.end()).size(), expected) << name;
    }
    EXPECT_EQ(_PERSON_TRAILING_ROLES().front(), U"代表取締役");
    EXPECT_EQ(_PERSON_TRAILING_ROLES().back(), U"乙側");
}

// One match of one row, as a half-open range counted in UTF-32 characters: in 乙：山田太郎 the name is 2
// to 6.
struct Hit {
    std::string row;
    size_t start;
    size_t end;
    // std::set needs the ordering, and defaulting it also supplies the equality that EXPECT_EQ
    // uses.
    auto operator<=>(const Hit&) const = default;
};

struct MatchCase {
    const char32_t* text;
    // Holds the full expected result, so a hit from a row not listed here fails the case too.
    std::set<Hit> hits;
};

TEST(PersonRolePatterns, FindNamesAfterRolesAndBeforeTitles) {
    // 連帯保証人： is hit by two rows because it ends in 保証人, which row 3 accepts in its lookbehind. A
    // run of seven kanji after 乙： gives 2 to 8, since the class stops at six and the lookbehind
    // fits no later start. 株式会社山田太郎 gives nothing: the exclusion blocks the first position and a
    // preceding kanji blocks the others.
    const MatchCase cases[] = {
        {U"乙：山田太郎", {{"person_role1_colon", 2, 6}}},
        {U"甲 山田", {{"person_role1_space", 2, 4}}},
        {U"甲： 山田太郎", {{"person_w3_role1cs_or_role2c", 3, 7}}},
        {U"売主：山田", {{"person_w3_role1cs_or_role2c", 3, 5}}},
        {U"売主： 山田", {{"person_w4_role2cs_or_role3c", 4, 6}}},
        {U"委託者：佐藤花子", {{"person_w4_role2cs_or_role3c", 4, 8}}},
        {U"委託者： 佐藤花子", {{"person_w5_role3cs", 5, 9}}},
        {U"担当者 佐藤", {{"person_role3_space", 4, 6}}},
        {U"連帯保証人：鈴木一郎",
         {{"person_w4_role2cs_or_role3c", 6, 10}, {"person_role5_colon", 6, 10}}},
        {U"連帯保証人：　鈴木一郎",
         {{"person_w5_role3cs", 7, 11}, {"person_role5_colon_space", 7, 11}}},
        {U"甲:山田\n乙：佐藤花子", {{"person_role1_colon", 2, 4}, {"person_role1_colon", 7, 11}}},
        {U"乙：山田太郎次郎三", {{"person_role1_colon", 2, 8}}},
        {U"乙：山", {}},
        {U"乙：株式会社架空商事", {}},
        {U"甲：代表取締役", {}},
        {U"乙：第3条", {}},
        {U"乙：第三者", {}},
        {U"甲：以下", {}},
        {U"甲：本契約", {}},
        {U"山田太郎（代表取締役）", {{"person_with_role_paren", 0, 4}}},
        {U"山田太郎 (部長)", {{"person_with_role_paren", 0, 4}}},
        {U"担当：山田太郎（営業担当)", {{"person_with_role_paren", 3, 7}}},
        {U"甲：山田一郎（代表取締役）",
         {{"person_role1_colon", 2, 6}, {"person_with_role_paren", 2, 6}}},
        {U"株式会社山田太郎（代表取締役）", {}},
        {U"A山田太郎（社長）", {}},
        {U"山田太郎（会計士）", {}},
        {U"山田太郎  （社長）", {}},
    };
    // Compiled once here and reused for every text.
    std::vector<std::pair<std::string, Regex>> rows;
    for (const auto& row : PERSON_ROLE_PATTERNS()) {
        rows.emplace_back(row.name, Regex{std::u32string_view(row.regex)});
    }
    for (const auto& c : cases) {
        std::set<Hit> found;
        for (const auto& [name, re] : rows) {
            for (const Span& s : re.find_all(c.text)) found.insert({name, s.start, s.end});
        }
        EXPECT_EQ(found, c.hits) << to_utf8(c.text);
    }
}

// The name-field row, on its own: where the name begins (after the label the
// row's check leaves out) and ends.
TEST(PersonFieldPattern, NameAfterASignatureOrNameField) {
    const PersonRolePattern& row = PERSON_FIELD_PATTERNS().at(0);
    const Regex re{std::u32string_view(row.regex)};
    // The check is called for each match below, so an empty one has to end the test here.
    ASSERT_TRUE(row.check);
    const std::pair<std::u32string, std::vector<std::u32string>> cases[] = {
        {U"署名：山田　太郎", {U"山田　太郎"}},
        {U"氏名（自署）：高橋　健一", {U"高橋　健一"}},
        {U"ご担当者様：鈴木一郎 様", {U"鈴木一郎"}},
        {U"担当：西村 千尋", {U"西村 千尋"}},
        {U"氏名：山田太郎様", {U"山田太郎"}},
        {U"氏名：山田太郎　印", {U"山田太郎"}},
        {U"署名　山田　太郎", {U"山田　太郎"}},
        {U"担当：山田太郎部長代理", {}},  // no name ends inside a run of kanji
        {U"氏名　住所　電話番号", {}},    // a form's header row
        {U"氏名 生年月日 性別", {}},
        {U"担当：株式会社架空", {}},
        {U"当該業務を担当する", {}},
    };
    for (const auto& [text, want] : cases) {
        std::vector<std::u32string> got;
        for (const Span& s : re.find_all(text)) {
            const IdVerdict v = row.check(text, s.start, s.end, row.score);
            ASSERT_TRUE(v.keep) << to_utf8(text);
            got.push_back(text.substr(s.start + v.label_length, s.end - s.start - v.label_length));
        }
        EXPECT_EQ(got, want) << to_utf8(text);
    }
}

TEST(PersonFalsePositive, RejectsWhatIsNoName) {
    // The suffix cases come with counterexamples: 山田営業部 is rejected, while 宇部 and 阿部・木村 pass
    // although they also contain 部. A change to the department rules has to keep both sides.
    const std::tuple<const char32_t*, bool, const char*> cases[] = {
        {U"", true, "empty"},
        {U" \u3000\n", true, "blank"},
        {U"山", true, "one character"},
        {U"　山\n", true, "one character after stripping"},
        {U"代表者", true, "exact role word"},
        {U" 本項 ", true, "exact self-reference after stripping"},
        {U"山田部長", true, "title suffix"},
        {U"田中会長", true, "title suffix"},
        {U"山田営業部", true, "department suffix"},
        {U"第５条", true, "clause marker"},
        {U"資材調達部", true, "department rule of the vocabularies"},
        {U"技術情報", true, "vocabulary word"},
        {U"当社・山田", true, "vocabulary word in a joined name"},
        {U"宇部", false, "single department character"},
        {U"田部井", false, "department character inside"},
        {U"阿部・木村", false, "joined names"},
        {U"佐藤花子", false, "ordinary name"},
        {U" 佐藤花子\n", false, "ordinary name with blanks"},
    };
    for (const auto& [text, rejected, why] : cases) {
        EXPECT_EQ(is_person_false_positive(text), rejected) << to_utf8(text) << " (" << why << ")";
    }
}

// The PERSON findings of the whole catalogue on `text`, as texts in order.
std::vector<std::u32string> persons_in(std::u32string_view text) {
    // Built on the first call and shared by the later ones, so the catalogue is not set up again
    // for each case.
    static const FastRegexAnalyzer analyzer;
    std::vector<std::u32string> out;
    for (const Finding& f : analyzer.analyze(text)) {
        // Offsets index text directly, and the slice is copied into an owning string, so the
        // result does not depend on the caller's buffer.
        if (f.entity_type == "PERSON") out.emplace_back(text.substr(f.start, f.end - f.start));
    }
    return out;
}

struct PersonsCase {
    const char* what;
    std::u32string text;
    std::vector<std::u32string> persons;
};

void expect_persons(std::span<const PersonsCase> cases) {
    for (const auto& c : cases) {
        std::vector<std::string> got, want;
        for (const auto& p : persons_in(c.text)) got.push_back(to_utf8(p));
        for (const auto& p : c.persons) want.push_back(to_utf8(p));
        EXPECT_EQ(got, want) << c.what << ": " << to_utf8(c.text);
    }
}

TEST(PersonFalsePositive, FormHeaderRowHoldsNoName) {
    // 住所 is not among the excluded words pinned in WrittenOutTexts, so that lookahead is not what
    // keeps it from being reported.
    const PersonsCase cases[] = {
        {"label after the name label", U"氏名　住所　電話番号\n", {}},
        {"header row of two words", U"氏名　住所\n", {}},
        {"ASCII blanks", U"氏名 住所 生年月日 性別\n", {}},
        {"a name after the label", U"氏名　山田太郎　印\n", {U"山田太郎"}},
        {"a party label before the field", U"甲　住所\n", {}},
    };
    expect_persons(cases);
}

TEST(PersonFalsePositive, TableHeadingCellsAreNoNames) {
    // The cell after 氏名 may be another heading or the value: 住所 must give nothing, while 林秀樹 in
    // the same position is a name.
    const PersonsCase cases[] = {
        {"header row of field words", U"｜氏名｜住所｜電話番号｜生年月日｜\n", {}},
        {"compound headings", U"｜No.｜氏名｜生年月日｜個人番号｜連絡先電話｜\n", {}},
        {"relationship column", U"｜氏名｜個人番号｜続柄｜生年月日｜\n", {}},
        {"key and value columns", U"｜項目｜内容｜\n｜氏名｜林秀樹｜\n", {U"林秀樹"}},
        {"the rows under the header are names", U"｜氏名｜住所｜\n｜青木翔｜\n", {U"青木翔"}},
    };
    expect_persons(cases);
}

TEST(PersonSpan, NameEndsBeforeItsHonorific) {
    // The last case is the limit of the trimming: cutting 様 from 林様 would leave one character,
    // which is_person_false_positive rejects, so the honorific stays in the span.
    const PersonsCase cases[] = {
        {"様 after a name field", U"氏名：山田太郎様\n", {U"山田太郎"}},
        {"殿", U"氏名：山田太郎殿\n", {U"山田太郎"}},
        {"先生", U"氏名：山田太郎先生\n", {U"山田太郎"}},
        {"氏", U"氏名：山田太郎氏\n", {U"山田太郎"}},
        {"君", U"氏名：山田太郎君\n", {U"山田太郎"}},
        {"blank before the field's name", U"氏名： 鈴木一郎様\n", {U"鈴木一郎"}},
        {"after a role word", U"担当：佐藤様\n", {U"佐藤"}},
        {"on a name line", U"山田　太郎様\n", {U"山田　太郎"}},
        {"a one-character name keeps it", U"担当：林様\n", {U"林様"}},
    };
    expect_persons(cases);
}

TEST(PersonSelfIntroduction, SurnameAfterADepartmentOrCompany) {
    // The plain です cases that give a name all have a greeting, on the same line or the one above,
    // while と申します and でございます work without one. The empty cases each lack something else: a unit
    // before の, a name before です, or an end to the sentence after it.
    const PersonsCase cases[] = {
        {"after a greeting", U"お疲れさまです。総務の大野です。\n", {U"大野"}},
        {"greeting on the line above",
         U"お世話になっております。\n人事部の木村です。\n",
         {U"木村"}},
        {"full name", U"お疲れ様です。経理課の大野千尋です。\n", {U"大野千尋"}},
        {"humble form needs no greeting", U"株式会社架空商事の山田と申します。\n", {U"山田"}},
        {"company before the form", U"架空商事株式会社の鈴木でございます。\n", {U"鈴木"}},
        {"no greeting: a plain statement", U"営業部の方針です。\n", {}},
        {"a department's business", U"お疲れさまです。法務部の担当です。\n", {}},
        {"inside a sentence", U"お疲れさまです。本件は総務の所管です。\n", {}},
        {"です starting a verb", U"受託者の利害関係人の計算ですること\n", {}},
        {"no unit before の", U"お疲れさまです。今回の目的です。\n", {}},
    };
    expect_persons(cases);
}

}  // namespace
}  // namespace mireval
