// PatternScanner: every match of a pattern, left to right without overlaps,
// exactly as Regex::find_all gives them, but faster for the many patterns
// that begin with a lookbehind (a field label such as 担当： before a name).
// A match of `(?<=X)R` can only start right after a character with which X can
// end, so only those positions are tried, with an anchored program. Patterns
// whose lookbehind tail cannot be read (quantified, negated or \d-like
// endings), or that can match the empty string, are scanned plainly.
//
// Company names before a corporate form (a run of up to 30 name characters,
// optional blanks, then 株式会社 and its kin) are the other costly shape: a
// plain scan tries the 30-character run at every position. A match can only
// start where a 社 follows within the same stretch of name characters and
// blanks, so stretches without one are skipped whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/regex.h"

namespace mireval {

// What the text before a match of a pattern with a leading positive
// lookbehind must end with.
struct LookbehindTail {
    std::u32string last;  // its last character, sorted
    // When pairs_known: the last two characters when the lookbehind matched
    // two or more, or the last alone (in `single`) when it matched one.
    bool pairs_known = false;
    std::vector<std::pair<char32_t, char32_t>> pairs;  // sorted
    std::u32string single;                             // sorted
};

// The tail of the leading positive lookbehind of `pattern`, or nothing when
// the pattern has none or its body is not plain.
std::optional<LookbehindTail> leading_lookbehind_tail(std::u32string_view pattern);

// The characters with which the leading positive lookbehind of `pattern` can
// end, or nothing when the pattern has none or its tail is not plain.
std::optional<std::u32string> leading_lookbehind_last_chars(std::u32string_view pattern);

class PatternScanner {
public:
    // Throws RegexError when the pattern does not compile.
    explicit PatternScanner(std::u32string_view pattern);

    std::vector<Span> find_all(std::u32string_view text) const;
    bool uses_prefilter() const { return anchored_.has_value(); }
    bool uses_company_skip() const { return company_skip_; }

private:
    // Whether a match can start at p (p >= 1) as far as the lookbehind's
    // last one or two characters tell.
    bool may_start_at(std::u32string_view text, size_t p) const;
    std::vector<Span> find_all_company(std::u32string_view text) const;

    Regex regex_;
    std::optional<Regex> anchored_;
    std::vector<bool> bmp_;          // characters of the set below U+10000
    std::u32string astral_;          // the others
    // The two-character test, when the lookbehind's pairs are known.
    bool pairs_known_ = false;
    std::unordered_set<uint64_t> pairs_;
    std::u32string single_;
    bool company_skip_ = false;
};

}  // namespace mireval
