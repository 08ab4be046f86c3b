// OrganisationFinder: names of companies and other legal entities wherever
// they stand, from the legal-entity forms of Japanese law (株式会社,
// 一般社団法人, 弁護士法人, ...) and their abbreviations (（株）, ㈱, ...),
// written before or after a name of kanji, kana, Latin letters with blanks,
// digits, & and -. A form with no name beside it (株式会社の機関, 第二編
// 株式会社) is legal prose, not a company, and is not reported.
//
// Pure and immutable; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "detector.h"

namespace mireval {

class OrganisationFinder : public Detector {
  public:
    std::vector<Finding> detect(const DetectionInput& in) const override;
    bool reads_repaired_text() const override { return false; }
};

// Every organisation name in `text` (allow-listed texts included), in text
// order, as COMPANY findings.
std::vector<Finding> find_organisations(std::u32string_view text);

// True when `text` holds a legal-entity form or its abbreviation.
bool contains_legal_form(std::u32string_view text);

// The rule ids of this finder's findings begin with this.
inline constexpr std::string_view ORGANISATION_RULE_PREFIX = "org_";

}  // namespace mireval
