#include "fields/labelled_identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "party_extractor.h"
#include "text/utf.h"

namespace mireval {
namespace {

// The value of an identifier's field, at a line's head or in a table cell,
// after a colon or blanks; nothing where the label runs on into a longer
// word, the field is empty or the label is not an identifier's.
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
