// PartyNameDetector: every mention of a name the contract defines at its head
// (…と山田太郎（以下「乙」という。）), wherever it stands in the document.
// The other parties' names are findings to mask; the first party's own names,
// which the policy keeps readable, are findings with the rule id
// FIRST_PARTY_RULE that the run renders as kept, so that the reviewer sees
// them and can switch them on.
//
// A label the head gives another party by part of its own name
// (株式会社ミライテック（以下「ミライテック」という。）, 山田太郎（以下「山田」
// という。）) is that party's name, not structure: it is no label to keep
// readable (party_short_names), and its mentions are findings of the party's
// kind, with the rule id SHORT_NAME_RULE.
//
// Pure and immutable; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detector.h"

namespace mireval {

inline constexpr std::string_view FIRST_PARTY_RULE = "party_first_party";
inline constexpr std::string_view SHORT_NAME_RULE = "party_short_name";

struct PartyShortName {
    std::u32string label;  // as defined
    std::u32string name;   // the party's name it shortens
};

// The labels of `parties` (read from `text`) that shorten the name of a
// party other than the first, in the order defined.
std::vector<PartyShortName> party_short_names(std::u32string_view text,
                                              const PartyExtractionResult& parties);

class PartyNameDetector : public Detector {
  public:
    std::vector<Finding> detect(const DetectionInput& in) const override;
    bool reads_repaired_text() const override { return false; }
};

}  // namespace mireval
