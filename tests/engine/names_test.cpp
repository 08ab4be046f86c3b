#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "names/mecab_dictionary.h"
#include "names/name_columns.h"
#include "names/name_finder.h"
#include "names/organisation_finder.h"
#include "party_extractor.h"
#include "text/utf.h"

namespace mireval {
namespace {

std::vector<std::string> texts_of(std::u32string_view text, const std::vector<Finding>& found) {
    std::vector<std::string> out;
    for (const Finding& f : found) out.push_back(to_utf8(text.substr(f.start, f.end - f.start)));
    return out;
}

TEST(OrganisationFinder, NamesBesideEveryFormAndNoBareForms) {
    struct Case {
        const char* text;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"委託者　株式会社ミライテック", {"株式会社ミライテック"}},
        {"有限会社TK Partners（以下「乙」という。）", {"有限会社TK Partners"}},
        {"乙：架空物産株式会社", {"架空物産株式会社"}},
        {"山田太郎と株式会社架空商事", {"株式会社架空商事"}},
        {"ABC Holdings株式会社及び合同会社K-Lab", {"ABC Holdings株式会社", "合同会社K-Lab"}},
        {"一般社団法人日本架空協会、医療法人社団健康会、弁護士法人東京中央",
         {"一般社団法人日本架空協会", "医療法人社団健康会", "弁護士法人東京中央"}},
        {"㈱ミライ、（株）架空商事、架空物産(株)", {"㈱ミライ", "（株）架空商事", "架空物産(株)"}},
        {"株式会社ABC　代表取締役　山田太郎", {"株式会社ABC"}},
        {"司法書士法人つばさ総合事務所\n", {"司法書士法人つばさ総合事務所"}},
        // Firms without a form: a firm's field, a name before 社 or a word of
        // business, the kana of an account's holder; not the words of prose
        // or of old statutes that end alike.
        {"本件は、ミライテック社との共同開発に関する。", {"ミライテック社"}},
        {"当社、本社、弊社及び各社", {}},
        {"取引先：サンプル電機\n勤務先：なし\n屋号：やまだ屋\n｜会社名｜ミライ工業｜",
         {"サンプル電機", "やまだ屋", "ミライ工業"}},
        {"売上の大半はABCホールディングスに依存する。佐藤商事と取引する。",
         {"ABCホールディングス", "佐藤商事"}},
        {"鉱工業製品、国土開発及び商事法定利率", {}},
        {"ソフトウェア開発、データ通信、ロボット工業、ワーキンググループ、ペット保険", {}},
        {"口座名義　カ）カクウショウジ", {"カ）カクウショウジ"}},
        {"有スルヤハ証券ヲ交付ス", {}},
        // Schools and hospitals by name; not the kinds of them the law names.
        {"2004年3月　東京都立架空高等学校　卒業\n架空大学法学部\n主治医：東京架空病院　精神科",
         {"東京都立架空高等学校", "架空大学", "東京架空病院"}},
        {"国立大学法人、特定機能病院、当該病院、工学関係大学及び近くの病院", {}},
        // Legal prose: the form alone, or a kind of company.
        {"第二編　株式会社\n株式会社の機関", {}},
        {"清算株式会社は、当該株式会社の株主に対し", {}},
        {"取締役会設置会社及び特例有限会社", {}},
        {"吸収合併存続株式会社又は株式会社以外の法人、有限会社法第四十六条", {}},
        {"一般社団法人等、合同会社　業務執行社員、株式会社が", {}},
    };
    for (const Case& c : cases) {
        const std::u32string text = from_utf8(c.text);
        EXPECT_EQ(texts_of(text, find_organisations(text)), c.found) << c.text;
    }
}

TEST(NameColumns, CellsUnderANameHeadingToTheTablesEnd) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> cells;
    };
    const Case cases[] = {
        {"framed rows, names of every kind",
         "｜No.｜氏名｜生年月日｜\n｜1｜青木　翔｜昭和52年3月4日｜\n｜4｜江口　沙織｜1984/5/30｜\n"
         "｜7｜菊地　亮｜H5.10.3｜\n｜8｜Tran Thi Lan｜1990/1/2｜\n",
         {"青木　翔", "江口　沙織", "菊地　亮", "Tran Thi Lan"}},
        {"a heading with a blank, half-width bars, no frame",
         "番号 | 氏　名 | 備考\n1 | 王　偉 | \n2 | Kim Minji | 同上\n",
         {"王　偉", "Kim Minji"}},
        {"tabs, a heading ending as names do",
         "番号\t従業員名\t所属\n1\t大塚　誠\t営業\n",
         {"大塚　誠"}},
        {"a markdown rule under the heading",
         "| 被保険者氏名 | 生年月日 |\n|---|---|\n| 菊地　亮 | 1970/8/19 |\n",
         {"菊地　亮"}},
        {"cells with no name",
         "｜担当者｜内線｜\n｜菊地　亮｜100｜\n｜同上｜101｜\n｜｜102｜\n｜03-1234｜103｜\n",
         {"菊地　亮"}},
        {"columns of departments and of ticks", "｜担当｜本人｜\n｜総務部｜あり｜\n", {}},
        {"the table ends at a line that is no row",
         "｜氏名｜部署｜\n｜江口　沙織｜総務｜\n\n｜総務部｜人事｜\n",
         {"江口　沙織"}},
        {"headings that name no person",
         "｜会社名｜法人名｜品名｜\n｜架空商事｜架空会｜机｜\n",
         {}},
        {"a heading row must hold no digits", "｜氏名｜2024年｜\n｜江口　沙織｜済｜\n", {}},
    };
    for (const Case& c : cases) {
        const std::u32string text = from_utf8(c.text);
        std::vector<std::string> cells;
        for (const names::NameColumn& column : names::find_name_columns(text))
            for (const auto& [a, b] : column.cells) cells.push_back(to_utf8(text.substr(a, b - a)));
        EXPECT_EQ(cells, c.cells) << c.what;
    }
}

class NameFinderTest : public ::testing::Test {
  protected:
    static std::vector<std::pair<std::string, std::string>> find(const std::string& s) {
        static const NameFinder finder(MecabDictionary::open());
        const std::u32string text = from_utf8(s);
        const PartyExtractionResult parties;
        const std::vector<std::u32string> allow;
        std::vector<std::pair<std::string, std::string>> out;
        for (const Finding& f : finder.detect({text, allow, parties}))
            out.emplace_back(to_utf8(text.substr(f.start, f.end - f.start)), f.rule_id.str());
        return out;
    }
};

TEST_F(NameFinderTest, NamesByTheirCues) {
    using Found = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* text;
        Found found;
    };
    const Case cases[] = {
        {"本件の窓口は甲の佐藤花子とする。", {{"佐藤花子", "name_pair"}}},
        {"和田さくら様に送付する。", {{"和田さくら", "name_honorific"}}},
        {"高橋氏が立ち会う。", {{"高橋", "name_honorific"}}},
        {"連帯保証人　伊集院光彦", {{"伊集院光彦", "name_after_role"}}},
        {"口座名義　ヤマダ　タロウ", {{"ヤマダ　タロウ", "name_katakana_after_role"}}},
        {"マリア・ガルシア様", {{"マリア・ガルシア", "name_katakana_honorific"}}},
        {"cc：田中一郎、佐藤花子",
         {{"田中一郎", "name_after_role"}, {"佐藤花子", "name_after_role"}}},
        // A later mention of the surname alone, once the full name was seen.
        {"鈴木一郎が説明した。鈴木は同意した。",
         {{"鈴木一郎", "name_pair"}, {"鈴木", "name_repeat_surname"}}},
        // No cue: found, with a score that flags it for review.
        {"和田さくらが出席した。", {{"和田さくら", "name_uncued"}}},
        // A surname alone as a word of its own: before a particle, a comma
        // or a bracket; not inside a compound, not a numeral and 又は.
        {"担当の吉田が明日伺います。", {{"吉田", "name_uncued_surname"}}},
        {"会議には渡辺、伊藤、加藤の三名が出席した。",
         {{"渡辺", "name_uncued_surname"},
          {"伊藤", "name_uncued_surname"},
          {"加藤", "name_uncued_surname"}}},
        {"弊社の中村（営業部）から連絡します。", {{"中村", "name_uncued_surname"}}},
        {"中村区役所及び吉田町に届け出る。", {}},
        {"山田家の家族構成と佐藤邸の所在", {{"山田", "name_uncued_surname"}, {"佐藤", "name_uncued_surname"}}},
        {"東さんに確認し、皆さん、お客様、奥さんに伝える。", {{"東", "name_uncued_surname"}}},
        {"二又は三以上の者", {}},
        {"乙（以下「木村」という。）は通知する。木村は報告する。",
         {{"木村", "name_uncued_surname"}, {"木村", "name_uncued_surname"}}},
        // Variant kanji that names keep, read as their common forms; the
        // reading in brackets after a name; a signature line of a surname
        // and a given name the dictionary reads as a word.
        {"髙橋健一様、山﨑花子様、渡邉恵子が出席した。",
         {{"髙橋健一", "name_honorific"}, {"山﨑花子", "name_honorific"}, {"渡邉恵子", "name_pair"}}},
        {"山崎花子（やまさき　はなこ）と山田太郎（ヤマダ・タロウ）",
         {{"山崎花子", "name_pair"},
          {"やまさき　はなこ", "name_reading"},
          {"山田太郎", "name_pair"},
          {"ヤマダ・タロウ", "name_reading"}}},
        {"山田太郎（代表）", {{"山田太郎", "name_pair"}}},
        {"　　　　野村　誠\n", {{"野村　誠", "name_uncued"}}},
        {"野村　誠実に対応する。", {}},
        // Court and family matters: the person after their role.
        {"証人　清水　裕子", {{"清水　裕子", "name_after_role"}}},
        {"被告人山崎は公判に出頭した。", {{"山崎", "name_after_role"}}},
        {"裁判所書記官　田中　実", {{"田中　実", "name_after_role"}}},
        // A staff member after their department; who wrote or approved.
        {"ご不明点は経理部・森本までお問い合わせください。\n文責：河合\n作成：人事課　令和6年6月1日",
         {{"森本", "name_after_role"}, {"河合", "name_after_role"}}},
        // English parts: after a title, a label or under a closing; not the
        // headings of an English contract.
        {"Dear Mr. Tanaka,\nBest regards,\nHiroshi Sato\nLegal Department\n",
         {{"Tanaka", "name_latin_title"}, {"Hiroshi Sato", "name_latin_signature"}}},
        {"Attn: Mary Jones\nGoverning Law\nEntire Agreement\nBest regards,\nABC Holdings Inc.\n",
         {{"Mary Jones", "name_latin_after_role"}}},
        // Minutes: who wrote them, a member by their title.
        {"記録者　伊藤\n【質疑】鈴木委員より質問があった。",
         {{"伊藤", "name_after_role"}, {"鈴木", "name_honorific"}}},
        // Signature blocks: a blank inside the name, a label in brackets, a
        // given name the dictionary reads as another word.
        {"　　代表取締役社長　山本　一郎", {{"山本　一郎", "name_after_role"}}},
        {"借主（乙）　石田　舞　印", {{"石田　舞", "name_after_role"}}},
        {"　　氏名　加藤　聡　㊞", {{"加藤　聡", "name_after_role"}}},
        // Foreign names: katakana in a table cell with no cue (flagged), Latin
        // letters after a label.
        {"｜マリア　サントス｜フィリピン｜", {{"マリア　サントス", "name_katakana_uncued"}}},
        {"カード名義：MAYUMI OKADA", {{"MAYUMI OKADA", "name_latin_after_role"}}},
        // Before an honorific: a one-kanji given name the dictionary reads as
        // another word, Latin names of two or three words; not a firm.
        {"2　王　偉様　書類：在留カード", {{"王　偉", "name_honorific"}}},
        {"張　偉殿", {{"張　偉", "name_honorific"}}},
        {"3　Kim Minji様　書類：運転免許証", {{"Kim Minji", "name_latin_honorific"}}},
        {"8　Tran Thi Lan様", {{"Tran Thi Lan", "name_latin_honorific"}}},
        {"JOHN SMITH 様へ送付", {{"JOHN SMITH", "name_latin_honorific"}}},
        {"ABC Holdings様との取引", {}},
        {"Kim Minji作成の資料", {}},
        {"健康保険被保険者証　記号：58120", {}},
        // A name column: every cell, whatever the dictionary reads; a later
        // mention of the surname of a cell.
        {"｜No.｜氏名｜生年月日｜\n｜4｜江口　沙織｜1984/5/30｜\n｜5｜大塚　誠｜平成8年1月16日｜\n"
         "江口は退職した。",
         {{"江口　沙織", "name_table_column"},
          {"大塚　誠", "name_table_column"},
          {"江口", "name_repeat_surname"}}},
        // The whole cell, in place of the part the morphemes gave.
        {"｜氏名｜部署｜\n｜佐藤　花子（サトウ）｜総務｜\n｜王　偉｜営業｜\n",
         {{"佐藤　花子（サトウ）", "name_table_column"}, {"王　偉", "name_table_column"}}},
        // The heading cues a name that had none.
        {"｜氏名｜所属｜\n｜マイケル　ジョーダン｜営業｜\n",
         {{"マイケル　ジョーダン", "name_table_column"}}},
        // A key-value table has rows of the shape of a heading: the labels
        // below the name are no names.
        {"｜氏名｜林秀樹｜\n｜所属｜総務｜\n", {{"林秀樹", "name_after_role"}}},
        // A place name the dictionary prefers, before a title.
        {"石川議長が回答した。", {{"石川", "name_honorific"}}},
        // The writer's own surname, at the head of a clause or after a
        // particle; not a word that ends as one does.
        {"お疲れさまです。総務の大野です。", {{"大野", "name_self_introduction"}}},
        {"人事部の中村でございます。", {{"中村", "name_self_introduction"}}},
        {"山田と申します。", {{"山田", "name_self_introduction"}}},
        {"本件の担当は佐藤です。", {{"佐藤", "name_self_introduction"}}},
        {"こちらは箱の中です。返却は原則として不要です。", {}},
        // Words that are no names.
        {"情報システム課長に報告し、販売管理システムを改修する。", {}},
        {"差異アルトキハ文字ヲ以テ", {}},
        {"第百十一条及び原裁判所の決定", {}},
        {"甲は乙に対し、本業務の対価を支払う。", {}},
        {"佐藤商事と取引する。", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(find(c.text), c.found) << c.text;
}

TEST(MecabDictionaryTest, AMissingDictionaryIsAClearError) {
    try {
        MecabDictionary::open("/nonexistent/mecab-dic");
        FAIL() << "no error";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("/nonexistent/mecab-dic"), std::string::npos) << what;
        EXPECT_NE(what.find("mecab-ipadic-utf8"), std::string::npos) << what;
    }
    // One dictionary per folder, shared while held.
    const auto held = MecabDictionary::open();
    EXPECT_EQ(held.get(), MecabDictionary::open().get());
}

}  // namespace
}  // namespace mireval
