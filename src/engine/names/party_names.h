// PartyNameDetector: every mention of a name the contract defines at its head
// (…と山田太郎（以下「乙」という。）), wherever it stands in the document.
// The other parties' names are findings to mask; the first party's own names,
// which the policy keeps readable, are findings with the rule id
// FIRST_PARTY_RULE that the run renders as kept, so that the reviewer sees
// them and can switch them on.
//
// Pure and immutable; safe from any thread.
#pragma once

#include <string_view>

#include "detector.h"

namespace mireval {

inline constexpr std::string_view FIRST_PARTY_RULE = "party_first_party";

class PartyNameDetector : public Detector {
  public:
    std::vector<Finding> detect(const DetectionInput& in) const override;
    bool reads_repaired_text() const override { return false; }
};

}  // namespace mireval
