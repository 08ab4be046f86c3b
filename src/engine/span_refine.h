// Span trimming, address extension and overlap reconciliation: what turns a
// raw pattern match into a clean span. Pure functions of the analysed text and
// a half-open span [start, end) of code points; none reads outside the text.
// Every span function returns its input unchanged when end <= start.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "finding.h"

namespace mireval {

// New end: trailing ASCII . , ; : ! ? removed.
size_t trim_url_trailing(std::u32string_view text, size_t start, size_t end);

// Cuts a company match at a trailing marker, removes honorifics, brackets,
// leading party/role/heading labels, prose prefixes and the like. Returns the
// empty span (s, s) when what remains is a bare corporate form (the match is
// to be dropped), and the input span when trimming would leave nothing.
std::pair<size_t, size_t> trim_company_span(std::u32string_view text, size_t start, size_t end);

// Leading white space and colons, trailing white space, and a trailing
// honorific (様 殿 さん 氏 君 先生) when at least two characters remain.
std::pair<size_t, size_t> trim_person_span(std::u32string_view text, size_t start, size_t end);

// Leading address labels (住所：, 通知先 and the like).
std::pair<size_t, size_t> trim_address_span(std::u32string_view text, size_t start, size_t end);

// New end: where the address grammar ends. After the municipality an address
// runs through town names and house numbers (5丁目30番14号, 4-28-17, 1番地の2,
// 3F); it ends after its last house number before a bracket, punctuation, a
// blank not followed by a number, or (once a number is seen) a kana particle,
// and without a house number at the first of those or of a particle. Spans
// without a prefecture and municipality come back unchanged.
size_t cut_address_run_on(std::u32string_view text, size_t start, size_t end);

// New end: at most two following building / floor / room tokens, each after
// one blank.
size_t extend_address_trailing(std::u32string_view text, size_t start, size_t end);

// Drops DATE findings inside PERIOD_DATE / RENEWAL_DATE / BIRTH_DATE
// findings, PHONE findings inside MY_NUMBER / CREDIT_CARD / DRIVER_LICENSE /
// PENSION_NUMBER / HEALTH_INSURANCE findings, ID findings inside
// BANK_ACCOUNT findings, shorter or lower-scored ADDRESS
// findings inside other ADDRESS findings, and repeats of one (entity type,
// start, end); keeps the input order of the rest.
std::vector<Finding> reconcile_redundant_overlaps(const std::vector<Finding>& hits);
// The same, moving the kept records out of `hits`.
std::vector<Finding> reconcile_redundant_overlaps(std::vector<Finding>&& hits);
// One flag per hit: true when the reconciliation drops it.
std::vector<bool> _redundant_hits(const std::vector<Finding>& hits);

}  // namespace mireval
