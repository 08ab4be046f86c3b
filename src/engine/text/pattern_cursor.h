// PatternCursor: a reading position in a pattern, with what the pattern
// readers of the scanner take alike: an escape standing for one literal
// character, and a class of literal characters and ranges. Anything else
// makes them give up (false). Internal to the scanner's readers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mireval {

class PatternCursor {
  protected:
    explicit PatternCursor(std::u32string_view s) : s_(s) {}

    bool at_end() const { return pos_ >= s_.size(); }
    bool at(std::u32string_view w) const { return s_.substr(pos_, w.size()) == w; }

    bool escape(char32_t& lit) {
        if (pos_ + 1 >= s_.size()) return false;
        const char32_t e = s_[pos_ + 1];
        pos_ += 2;
        if (e == U'n') lit = U'\n';
        else if (e == U't') lit = U'\t';
        else if ((e >= U'0' && e <= U'9') || (e >= U'a' && e <= U'z') || (e >= U'A' && e <= U'Z')) return false;
        else lit = e;
        return true;
    }

    // A class of literals and ranges, as its ranges (unsorted, possibly
    // overlapping), without spelling out a range of thousands of kanji.
    bool klass_ranges(std::vector<std::pair<char32_t, char32_t>>& ranges) {
        ++pos_;  // '['
        if (at_end() || s_[pos_] == U'^') return false;
        bool first = true;
        while (!at_end() && (s_[pos_] != U']' || first)) {
            first = false;
            char32_t lo;
            if (s_[pos_] == U'\\') {
                if (!escape(lo)) return false;
            } else if (s_[pos_] == U'[') {
                return false;  // POSIX classes and the like
            } else {
                lo = s_[pos_++];
            }
            char32_t hi = lo;
            if (pos_ + 1 < s_.size() && s_[pos_] == U'-' && s_[pos_ + 1] != U']') {
                ++pos_;
                if (s_[pos_] == U'\\') {
                    if (!escape(hi)) return false;
                } else {
                    hi = s_[pos_++];
                }
                if (hi < lo) return false;
            }
            ranges.emplace_back(lo, hi);
        }
        if (at_end()) return false;
        ++pos_;  // ']'
        return !ranges.empty();
    }

    // Steps over an escape (\x{..}, \p{..} and the like); \Q is refused.
    bool skip_escape() {
        if (pos_ + 1 >= s_.size()) return false;
        if (s_[pos_ + 1] == U'Q') return false;
        pos_ += 2;
        if (!at_end() && s_[pos_] == U'{') {
            while (!at_end() && s_[pos_] != U'}') ++pos_;
            if (at_end()) return false;
            ++pos_;
        }
        return true;
    }

    // Steps over a class of any kind (negated, with class escapes) but
    // POSIX classes.
    bool skip_class() {
        ++pos_;  // '['
        if (!at_end() && s_[pos_] == U'^') ++pos_;
        if (!at_end() && s_[pos_] == U']') ++pos_;  // a literal member
        while (!at_end() && s_[pos_] != U']') {
            if (s_[pos_] == U'\\') {
                if (!skip_escape()) return false;
            } else if (at(U"[:")) {
                return false;
            } else {
                ++pos_;
            }
        }
        if (at_end()) return false;
        ++pos_;
        return true;
    }

    // The same class spelt out, character by character.
    bool klass(std::u32string& set) {
        std::vector<std::pair<char32_t, char32_t>> ranges;
        if (!klass_ranges(ranges)) return false;
        for (const auto& [lo, hi] : ranges)
            for (char32_t x = lo; x <= hi; ++x) set.push_back(x);
        return true;
    }

    std::u32string_view s_;
    size_t pos_ = 0;
};

}  // namespace mireval
