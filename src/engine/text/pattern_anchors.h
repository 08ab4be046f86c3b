// Required anchors of a pattern: a small set of characters of which every
// match must hold one at a bounded distance from where the match starts.
// In `[一-龥]{2,6}(?=[ 　]?[（(]役職)` a （ or ( stands 2 to 7 characters after
// the start; in `(?<=[一-龥]{2}統括)[ 　]+…` a 統 stands 2 characters before
// it. Scanning a Japanese text for such a pattern tries a match at every
// kanji; only the few places near an anchor character can start one.
//
// What is read: literals, escapes, classes, groups of every kind that
// consumes what it matches (plain, non-capturing, named, atomic), bounded
// and unbounded quantifiers, lookaheads and fixed-length lookbehinds (whose
// contents are required too), and zero-width assertions. An alternation has
// an anchor only when each of its branches has one (their union). Anything
// that could make a reading wrong (case-folding or extended options, back
// references, \K, \R, \X, verbs, callouts, conditionals) gives no anchors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mireval {

struct PatternAnchor {
    std::u32string set;  // sorted, at most MAX_ANCHOR_CHARS
    // One of `set` stands at start + lo .. start + hi (lo <= hi, both may be
    // negative: before the start, in a lookbehind).
    long lo = 0;
    long hi = 0;
};

// Sets larger than this are not anchors: their places would be most of a text.
inline constexpr size_t MAX_ANCHOR_CHARS = 16;

// The pattern's anchors, fewest starts first (characters of the set times
// the offsets of the span); empty when it has none or cannot be read.
std::vector<PatternAnchor> required_anchors(std::u32string_view pattern);

}  // namespace mireval
