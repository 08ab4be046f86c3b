// The base pattern catalogue: 114 detection rules in catalogue order. The
// order is part of the behaviour (the first of two equal findings survives)
// and never changes.
#pragma once

#include <string>
#include <vector>

namespace mireval {

struct RulePattern {
    std::string name;  // becomes pattern and rule_id of each finding
    std::string entity_type;
    std::u32string regex;
    double score = 0.0;
    std::string description;
};

inline constexpr size_t BASE_PATTERN_COUNT = 114;

const std::vector<RulePattern>& BASE_PATTERNS();

}  // namespace mireval
