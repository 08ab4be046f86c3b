#include "fields/labelled_identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "party_extractor.h"
#include "text/utf.h"

namespace mireval {
namespace {

// The value of an identifier's or an address's field, at a line's head or
// in a table cell, after a colon or blanks; nothing where the label runs on
// into a longer word, the field is empty or the label is not one of those.
TEST(LabelledIdentifiers, ValuesOfIdentifierFieldsAndNothingElse) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> found;  // value, type
    };
    const Case cases[] = {
        {"住民票コード：12345678901\n", {{"12345678901", "ID"}}},
        {"雇用保険被保険者番号 1234-567890-1", {{"1234-567890-1", "ID"}}},
        {"特別永住者証明書番号　AB1234567890", {{"AB1234567890", "RESIDENCE_CARD"}}},
        {"  社員番号：E-100234　　所属：総務部", {{"E-100234", "ID"}}},
        {"車両番号 品川 300 あ 12-34\n", {{"品川 300 あ 12-34", "ID"}}},
        {"｜氏名｜山田太郎｜学籍番号｜20210123｜\n", {{"20210123", "ID"}}},
        {"IPアドレス：192.168.10.23", {{"192.168.10.23", "ID"}}},
        {"社員番号一覧を配布する。", {}},
        {"会員番号：\n顧客番号：なし\n", {}},
        {"本件の会員番号：A1 は不要", {}},  // not at the head of a line or cell
        {"メール：taro@example.jp", {}},   // the patterns' own field
        // An address field's value from its city on, after its postal code;
        // one that starts at its prefecture is left to the patterns.
        {"住所：〒220-0012 横浜市西区みなとみらい2-3-1", {{"横浜市西区みなとみらい2-3-1", "ADDRESS"}}},
        {"所在地：港区六本木", {{"港区六本木", "ADDRESS"}}},
        {"現住所：東京都新宿区西新宿3-7-1", {}},
        // An address in running text that starts at its city: by its house
        // number; not a ward of prose without one.
        {"依頼者の自宅（横浜市青葉区美しが丘1-2-3）に訪問した。",
         {{"横浜市青葉区美しが丘1-2-3", "ADDRESS"}}},
        {"自宅は大阪市北区梅田3丁目4番5号です。", {{"大阪市北区梅田3丁目4番5号", "ADDRESS"}}},
        {"特別区の区域内において市町村が行う事務", {}},
        {"自宅は千代田区丸の内一丁目二番三号です。横浜市中区山下町１００番地",
         {{"千代田区丸の内一丁目二番三号", "ADDRESS"}, {"横浜市中区山下町１００番地", "ADDRESS"}}},
        // Accounts and their secrets.
        {"ID: taro_yamada88\nパスワード：Abc12345!\nLINE ID：yamada0808\n",
         {{"taro_yamada88", "ID"}, {"Abc12345!", "ID"}, {"yamada0808", "ID"}}},
        {"IDカードの再発行", {}},
        // Mail addresses the ASCII pattern does not read; not a plain one,
        // which is the pattern's.
        {"メール：taro＠example．jp\nmail: hanako [at] example.com\n",
         {{"taro＠example．jp", "EMAIL"}, {"hanako [at] example.com", "EMAIL"}}},
        {"連絡は taro@example.jp まで。3 at 5 p.m.", {}},
        // A name's reading.
        {"ふりがな　やまだ　たろう\n", {{"やまだ　たろう", "PERSON"}}},
        // A court case's number.
        {"東京地方裁判所令和5年（ワ）第12345号事件", {{"令和5年（ワ）第12345号", "ID"}}},
        {"2023年(ネ)第 77 号", {{"2023年(ネ)第 77 号", "ID"}}},
        {"令和5年4月1日（土）第1回", {}},
    };
    const LabelledIdentifierDetector detector;
    const PartyExtractionResult parties;
    const std::vector<std::u32string> allow;
    for (const Case& c : cases) {
        const std::u32string text = from_utf8(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        for (const Finding& f : detector.detect({text, allow, parties}))
            got.emplace_back(to_utf8(text.substr(f.start, f.end - f.start)), f.entity_type.str());
        EXPECT_EQ(got, c.found) << c.text;
    }
}

}  // namespace
}  // namespace mireval
