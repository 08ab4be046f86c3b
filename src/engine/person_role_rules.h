// Contract-role person patterns (names right after 甲：, 委託者：, 連帯保証人：
// and the like, or before a bracketed title) and the person false-positive
// test that every PERSON candidate of the system must pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mireval {

struct PersonRolePattern {
    std::string name;
    std::u32string regex;
    double score;
};

// The nine rows, in order; the analyzer appends them after the catalogue.
const std::vector<PersonRolePattern>& PERSON_ROLE_PATTERNS();

inline constexpr const char* PERSON_ROLE_DESCRIPTION = "契約当事者ロール直後の漢字氏名 (Phase 2-1)";

// True when `name` is not a person's name (role words, titles, clause
// markers, departments, vocabulary words, fewer than two characters).
bool is_person_false_positive(std::u32string_view name);

}  // namespace mireval
