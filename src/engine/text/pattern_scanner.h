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
//
// Any other pattern whose first consumed character can be read from the
// pattern (a literal, a plain class or an alternation of those, after
// zero-width assertions) is tried, with the anchored program, only where such
// a character stands; a leading negative lookbehind of one character (a
// value that may not continue a run of digits) is tested on the character
// before first. In Japanese text the regex library's own start test lets
// every kanji through, so this saves a call of the matcher per character.
//
// A pattern with required anchors (pattern_anchors.h) is tried, when the
// analyzer's position index holds an anchor's characters and their places
// are few, only at the starts those places allow: a 統 two characters
// before the start, a （ two to seven after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/pattern_anchors.h"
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

// The characters a match of a pattern can start with, and those it can
// never follow (from a leading negative lookbehind of one character; empty
// when there is none or it is not plain).
struct LeadingChars {
    std::u32string first;      // sorted
    std::u32string not_after;  // sorted
};

// The leading characters of `pattern`, or nothing when they cannot be read
// (class escapes such as \d or \s, negated classes, the dot, inline options,
// back references, or a start that may be empty).
std::optional<LeadingChars> leading_chars(std::u32string_view pattern);

// Where each of a few characters stands in one text. The analyzer builds it
// once for all its scanners, so that a scanner whose lookbehind ends in one of
// them visits only the places after those characters instead of testing
// every character of the text.
class CharPositions {
public:
    // `sets`: the character sets whose places are wanted (each sorted).
    CharPositions(std::u32string_view text, const std::vector<std::u32string>& sets);
    // The positions of the characters of `set`, ascending; nullptr when the
    // set was not indexed (nor any set, in a text of more than 2^32 - 1
    // characters).
    const std::vector<uint32_t>* of(const std::u32string& set) const;

private:
    std::vector<std::u32string> sets_;            // sorted
    std::vector<std::vector<uint32_t>> positions_;  // per entry of sets_
};

class PatternScanner {
public:
    // Throws RegexError when the pattern does not compile.
    explicit PatternScanner(std::u32string_view pattern);

    std::vector<Span> find_all(std::u32string_view text) const;
    // The same, visiting only the places `index` gives when it indexes every
    // last character of the lookbehind.
    std::vector<Span> find_all(std::u32string_view text, const CharPositions* index) const;
    // The characters a lookbehind-led pattern's match must follow (sorted),
    // when they are few enough to index; empty otherwise.
    const std::u32string& indexable_chars() const { return indexable_; }
    // The pattern's anchors; the analyzer indexes their sets too.
    const std::vector<PatternAnchor>& anchors() const { return anchors_; }
    // The matches found by trying only the starts that anchor `k`'s places
    // in `index` allow (the same matches as find_all); for tests and
    // benchmarks. Throws when the index does not hold the anchor's set.
    std::vector<Span> find_all_by_anchor(std::u32string_view text, const CharPositions& index,
                                         size_t k) const;
    bool uses_prefilter() const { return anchored_.has_value(); }
    bool uses_company_skip() const { return company_skip_; }
    bool uses_first_chars() const { return first_chars_; }

  private:
    // Whether a match can start at p (p >= 1) as far as the lookbehind's
    // last one or two characters tell.
    bool may_start_at(std::u32string_view text, size_t p) const;
    // The anchored match at p: on one, records it and moves p past it (at
    // least one on); else moves p one on.
    void match_and_advance(std::u32string_view text, size_t& p, std::vector<Span>& out) const;
    std::vector<Span> find_all_company(std::u32string_view text) const;
    std::vector<Span> find_all_first_chars(std::u32string_view text) const;
    std::vector<Span> find_all_near(std::u32string_view text, const std::vector<uint32_t>& places,
                                    const PatternAnchor& anchor) const;
    void set_up_modes(std::u32string_view pattern);
    void use_first_chars(std::u32string_view pattern);

    Regex regex_;
    std::optional<Regex> anchored_;
    std::vector<bool> bmp_;          // characters of the set below U+10000
    std::u32string astral_;          // the others
    // The two-character test, when the lookbehind's pairs are known: the
    // first characters of the pairs as a quick test, then the pairs.
    bool pairs_known_ = false;
    std::vector<bool> pair_first_bmp_;
    std::unordered_set<uint64_t> pairs_;
    std::u32string single_;
    std::u32string indexable_;
    bool company_skip_ = false;
    // The first-character test: `bmp_` and `astral_` then hold the
    // characters a match may start with, these the ones it may not follow.
    bool first_chars_ = false;
    std::vector<bool> not_after_bmp_;
    std::u32string not_after_astral_;
    std::vector<PatternAnchor> anchors_;
    // The anchored program, for the anchors, whatever else the scanner uses.
    std::optional<Regex> anchor_program_;
};

}  // namespace mireval
