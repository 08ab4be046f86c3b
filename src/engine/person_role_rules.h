// Contract-role person patterns (names right after 甲：, 委託者：, 連帯保証人：
// and the like, or before a bracketed title) and the person false-positive
// test that every PERSON candidate of the system must pass.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "id_validators.h"

namespace mireval {

struct PersonRolePattern {
    std::string name;
    std::u32string regex;
    double score;
    // Set for a row that matches its label with the name: where the name starts.
    IdCheck check = nullptr;
};

// The nine rows, in order; the analyzer appends them after the catalogue.
const std::vector<PersonRolePattern>& PERSON_ROLE_PATTERNS();

// The name after a signature or name field (署名：, 氏名（自署）：, ご担当者様：,
// 担当：), taken with its given name; the analyzer appends it after the role
// rows.
const std::vector<PersonRolePattern>& PERSON_FIELD_PATTERNS();

inline constexpr const char* PERSON_FIELD_DESCRIPTION =
    "署名・氏名・担当欄の氏名 (姓名、空白の有無を問わない)";

// A surname or full name introducing its writer after a department or
// company (総務の大野です, 株式会社架空商事の山田と申します), and the row check that
// starts the finding after の and takes a bare です only after a greeting.
const std::u32string& PERSON_SELF_INTRODUCTION_REGEX();
IdVerdict check_self_introduction(std::u32string_view text, size_t start, size_t end, double score);

inline constexpr const char* PERSON_ROLE_DESCRIPTION = "契約当事者ロール直後の漢字氏名 (Phase 2-1)";

// The words a role-pattern name may not start with (legal-entity forms,
// titles, departments, clause markers, self-references, 以下 / 以上), as an
// alternation tried at the name's first character.
std::u32string_view PERSON_ROLE_NAME_EXCLUSIONS();

// The bracketed titles that row person_with_role_paren accepts after a name,
// and the word lists of is_person_false_positive.
std::span<const std::u32string_view> _PERSON_TRAILING_ROLES();
std::span<const std::u32string_view> _PERSON_NAME_EXACT_REJECT();
std::span<const std::u32string_view> _PERSON_NAME_BAD_SUFFIXES();

// True when `name` is not a person's name (role words, titles, clause
// markers, departments, vocabulary words, the headings of a form's fields,
// fewer than two characters).
bool is_person_false_positive(std::u32string_view name);

}  // namespace mireval
