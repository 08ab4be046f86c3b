// User dictionary patterns: custom_companies.txt and custom_keywords.txt in
// the dictionary folder each become one literal alternation of their terms
// (longest escaped term first, file order among equals), optionally fenced by
// ASCII word boundaries.
//
// Matching a 50,000-term alternation with a backtracking engine is slow, so a
// DictMatcher finds exactly the matches of that alternation with a trie: at
// each position the first term in alternation order that matches there (and
// passes the boundary test) wins; the scan is left to right without overlaps.
//
// TermOccurrences uses the same trie for the other question: every place
// where any of a set of terms occurs, overlaps included (the further mentions
// of masked names).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_fn.h"
#include "text/regex.h"

namespace mireval {

inline constexpr size_t DICT_TERM_LIMIT = 50000;

class DictMatcher {
public:
    // `terms` in alternation order (already sorted longest escaped term first).
    DictMatcher(std::vector<std::u32string> terms, bool use_boundaries);
    ~DictMatcher();
    DictMatcher(const DictMatcher&) = delete;
    DictMatcher& operator=(const DictMatcher&) = delete;

    // Every match, as Regex::find_all of the alternation pattern would give.
    std::vector<Span> find_all(std::u32string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every occurrence of every term in a text, overlapping ones included, in one
// left-to-right pass (Aho-Corasick over the trie of the terms): for each term
// exactly the places that searching the text for it again one character
// after each hit would give, for all the terms at once. The cost is the
// length of the text plus the number of occurrences, whatever the number of
// terms.
class TermOccurrences {
public:
    struct Occurrence {
        size_t start;  // in the text
        size_t term;   // index into the terms as given
    };

    // Terms may repeat (each copy is reported); an empty term is never reported.
    explicit TermOccurrences(const std::vector<std::u32string>& terms);
    ~TermOccurrences();
    TermOccurrences(const TermOccurrences&) = delete;
    TermOccurrences& operator=(const TermOccurrences&) = delete;

    // In the order their ends are reached; of those ending at one place, the
    // longer term first, and equal terms in the order given.
    std::vector<Occurrence> find_all(std::u32string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct DictPattern {
    std::string name;
    std::string entity_type;
    std::u32string regex;
    double score = 0.0;
    std::string description;
    size_t term_count = 0;
    std::shared_ptr<const DictMatcher> matcher;  // gives exactly the matches of `regex`
};

// Terms of one file: stripped lines, empty lines and lines starting with '#'
// skipped, at most `limit`; a missing or unreadable file gives none.
std::vector<std::u32string> _load_terms(const std::string& path, size_t limit = DICT_TERM_LIMIT);

// The alternation pattern for `terms` (escaped, sorted longest first, joined).
std::u32string _build_alternation_regex(const std::vector<std::u32string>& terms,
                                        bool use_boundaries);

std::optional<DictPattern> build_dict_pattern(const std::string& entity_type,
                                              const std::string& dict_path, double score,
                                              const std::string& name, bool use_boundaries = true,
                                              const std::optional<std::string>& description = {},
                                              size_t limit = DICT_TERM_LIMIT,
                                              const LogFn& log_fn = {});

// DICT_CUSTOM_COMPANY then DICT_CUSTOM_KEYWORD, each only when it has terms.
// Throws Error naming the file and the limit when one holds more than
// DICT_TERM_LIMIT terms.
std::vector<DictPattern> build_dict_patterns(const std::string& dict_dir, const LogFn& log_fn = {});

}  // namespace mireval
