// The base pattern catalogue: 115 detection rules in catalogue order. The
// order is part of the behaviour (the first of two equal findings survives)
// and never changes.
#pragma once

#include <string>
#include <vector>

#include "id_validators.h"

namespace mireval {

struct RulePattern {
    std::string name;  // becomes pattern and rule_id of each finding
    std::string entity_type;
    std::u32string regex;
    double score = 0.0;
    std::string description;
    // Set for identifier rows: decides on each match (label, check digit).
    IdCheck check = nullptr;
};

inline constexpr size_t BASE_PATTERN_COUNT = 115;

const std::vector<RulePattern>& BASE_PATTERNS();

// The identifiers of personal-data law (individual and corporate numbers,
// licences, passports, pension, residence and insurance cards, payment
// cards, birth dates) and the phone forms the first rows do not read. The
// analyzer runs them after every other row, so that of two equal findings
// the older rule's survives.
const std::vector<RulePattern>& IDENTIFIER_PATTERNS();

}  // namespace mireval
