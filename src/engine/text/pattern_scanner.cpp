#include "text/pattern_scanner.h"

#include <algorithm>

namespace mireval {

namespace {

// A tiny reader of the lookbehind body: literals, escapes of punctuation,
// \n and \t, bracket classes without negation or class escapes, and
// non-capturing groups with alternatives; nothing may be quantified at the end
// of an alternative. Anything else makes the tail unreadable.
class TailReader {
public:
    explicit TailReader(std::u32string_view body) : s_(body) {}

    bool read(std::u32string& out) {
        if (!alternation(out)) return false;
        return pos_ == s_.size();
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }

    bool alternation(std::u32string& out) {
        while (true) {
            std::u32string last;
            if (!sequence(last)) return false;
            out += last;
            if (!at_end() && s_[pos_] == U'|') {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    // The last-character set of a sequence of items is that of its last item.
    bool sequence(std::u32string& last) {
        bool any = false;
        while (!at_end() && s_[pos_] != U'|' && s_[pos_] != U')') {
            std::u32string set;
            if (!item(set)) return false;
            if (!at_end() && (s_[pos_] == U'*' || s_[pos_] == U'+' || s_[pos_] == U'?' || s_[pos_] == U'{'))
                return false;
            last = std::move(set);
            any = true;
        }
        return any;
    }

    bool item(std::u32string& set) {
        const char32_t c = s_[pos_];
        if (c == U'(') {
            if (s_.substr(pos_, 3) != U"(?:") return false;
            pos_ += 3;
            if (!alternation(set)) return false;
            if (at_end() || s_[pos_] != U')') return false;
            ++pos_;
            return true;
        }
        if (c == U'[') return klass(set);
        if (c == U'\\') {
            char32_t lit;
            if (!escape(lit)) return false;
            set.push_back(lit);
            return true;
        }
        if (c == U'.' || c == U'^' || c == U'$') return false;
        set.push_back(c);
        ++pos_;
        return true;
    }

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

    bool klass(std::u32string& set) {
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
            if (pos_ + 1 < s_.size() && s_[pos_] == U'-' && s_[pos_ + 1] != U']') {
                ++pos_;
                char32_t hi;
                if (s_[pos_] == U'\\') {
                    if (!escape(hi)) return false;
                } else {
                    hi = s_[pos_++];
                }
                if (hi < lo) return false;
                for (char32_t x = lo; x <= hi; ++x) set.push_back(x);
            } else {
                set.push_back(lo);
            }
        }
        if (at_end()) return false;
        ++pos_;  // ']'
        return !set.empty();
    }

    std::u32string_view s_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<std::u32string> leading_lookbehind_last_chars(std::u32string_view pattern) {
    if (pattern.substr(0, 4) == U"(?m)") pattern.remove_prefix(4);
    if (pattern.substr(0, 4) != U"(?<=") return std::nullopt;
    // Find the parenthesis that closes the lookbehind.
    size_t depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        if (c == U'\\') {
            ++i;
            continue;
        }
        if (in_class) {
            if (c == U']') in_class = false;
            continue;
        }
        if (c == U'[') {
            in_class = true;
            // A ']' right after '[' is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == U']') ++i;
        } else if (c == U'(') {
            ++depth;
        } else if (c == U')') {
            if (--depth == 0) {
                std::u32string set;
                TailReader reader(pattern.substr(4, i - 4));
                if (!reader.read(set)) return std::nullopt;
                std::sort(set.begin(), set.end());
                set.erase(std::unique(set.begin(), set.end()), set.end());
                return set;
            }
        }
    }
    return std::nullopt;
}

PatternScanner::PatternScanner(std::u32string_view pattern) : regex_(pattern) {
    if (regex_.min_length() == 0) return;
    auto set = leading_lookbehind_last_chars(pattern);
    if (!set) return;
    anchored_.emplace(pattern, true);
    bmp_.assign(0x10000, false);
    for (char32_t c : *set) {
        if (c < 0x10000) bmp_[c] = true;
        else astral_.push_back(c);
    }
}

bool PatternScanner::may_start_after(char32_t c) const {
    if (c < 0x10000) return bmp_[c];
    return astral_.find(c) != std::u32string::npos;
}

std::vector<Span> PatternScanner::find_all(std::u32string_view text) const {
    if (!anchored_) return regex_.find_all(text);
    std::vector<Span> out;
    // Matches are never empty here, so after a match the next one can start at
    // its end at the earliest, and every start has a character before it.
    size_t p = 1;
    const size_t n = text.size();
    while (p <= n) {
        if (!may_start_after(text[p - 1])) {
            ++p;
            continue;
        }
        if (auto m = anchored_->match(text, p)) {
            out.push_back(*m);
            p = std::max(m->end, p + 1);
        } else {
            ++p;
        }
    }
    return out;
}

}  // namespace mireval
