// LabelledIdentifierDetector: the value of a field whose label names an
// identifier of a person that no pattern knows by its shape (住民票コード：…,
// 社員番号 E-100234, 車両番号　品川 300 あ 12-34), or an account or the
// secret that opens it (ID:, LINE ID：, パスワード：). The label stands at the head
// of a line or a table cell; a colon or blanks separate it from the value,
// which runs to the line's or the cell's end (or two blanks) and must hold
// two letters or digits (or kanji, for an address). The value is a finding
// of the label's type. Addresses that start at their city rather than their
// prefecture (横浜市青葉区美しが丘1-2-3) are found in running text too, by
// their house number, and so are the numbers of court cases (令和5年（ワ）
// 第12345号) and mail addresses in wide characters or with the at sign spelt
// out (taro＠example．jp, hanako [at] example.com).
//
// Pure and immutable; safe from any thread.
#pragma once

#include <string_view>

#include "detector.h"

namespace mireval {

inline constexpr std::string_view LABELLED_IDENTIFIER_RULE = "labelled_identifier";

class LabelledIdentifierDetector : public Detector {
  public:
    std::vector<Finding> detect(const DetectionInput& in) const override;
};

}  // namespace mireval
