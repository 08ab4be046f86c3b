// Fixed vocabularies of Japanese contract language and the predicates that
// decide whether a candidate text must not be taken for a person or a
// company. Immutable data and pure functions; safe from any thread.
//
// Every predicate first strips white space (is_space) at both ends and then
// compares code points exactly: no NFKC, no width or case folding. A true
// result always means "reject the candidate".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace mireval {

using TermSet = std::unordered_set<std::u32string>;

const TermSet& LEGAL_TERMS();
const TermSet& CONTRACT_STRUCTURE_TERMS();
const TermSet& BUSINESS_CONCEPT_TERMS();
const TermSet& STRUCTURAL_TERMS();  // union of the three above
const TermSet& ROLE_ONLY_TERMS();
inline const TermSet& ROLE_TITLE_TERMS() { return ROLE_ONLY_TERMS(); }
const TermSet& DEPARTMENT_TERMS();
const TermSet& DOCUMENT_TERMS();
const TermSet& COMMON_FALSE_PERSON_TERMS();
const TermSet& COMMON_FALSE_COMPANY_TERMS();
const TermSet& NON_PERSON_JOINED_TERMS();  // structural, role, department, document, false-person

// The endings behind has_business_concept_suffix and looks_like_department;
// their order is immaterial, since any one ending suffices.
std::span<const std::u32string_view> _CONCEPT_SUFFIXES();
std::span<const std::u32string_view> _DEPT_LIKE_SUFFIXES();

bool has_business_concept_suffix(std::u32string_view text);
bool looks_like_department(std::u32string_view text);
bool is_clause_marker(std::u32string_view text);
bool _matches_non_person_joined_set(std::u32string_view text);
bool is_person_false_positive_extended(std::u32string_view text);
bool is_company_false_positive(std::u32string_view text);

}  // namespace mireval
