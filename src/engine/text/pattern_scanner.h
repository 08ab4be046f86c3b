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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex.h"

namespace mireval {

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
    bool may_start_after(char32_t c) const;
    std::vector<Span> find_all_company(std::u32string_view text) const;

    Regex regex_;
    std::optional<Regex> anchored_;
    std::vector<bool> bmp_;          // characters of the set below U+10000
    std::u32string astral_;          // the others
    bool company_skip_ = false;
};

}  // namespace mireval
