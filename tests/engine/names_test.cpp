#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "names/mecab_dictionary.h"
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
        // Signature blocks: a blank inside the name, a label in brackets, a
        // given name the dictionary reads as another word.
        {"　　代表取締役社長　山本　一郎", {{"山本　一郎", "name_after_role"}}},
        {"借主（乙）　石田　舞　印", {{"石田　舞", "name_after_role"}}},
        {"　　氏名　加藤　聡　㊞", {{"加藤　聡", "name_after_role"}}},
        // Foreign names: katakana in a table cell with no cue (flagged), Latin
        // letters after a label.
        {"｜マリア　サントス｜フィリピン｜", {{"マリア　サントス", "name_katakana_uncued"}}},
        {"カード名義：MAYUMI OKADA", {{"MAYUMI OKADA", "name_latin_after_role"}}},
        {"健康保険被保険者証　記号：58120", {}},
        // A place name the dictionary prefers, before a title.
        {"石川議長が回答した。", {{"石川", "name_honorific"}}},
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
