#include "text/pattern_anchors.h"

#include <algorithm>
#include <climits>

#include "text/pattern_cursor.h"

namespace mireval {

namespace {

// An unbounded width; sums and products saturate at it.
constexpr long INF = LONG_MAX / 4;

long add(long a, long b) { return a >= INF || b >= INF ? INF : std::min(INF, a + b); }
long mul(long a, long b) {
    if (a == 0 || b == 0) return 0;
    if (a >= INF || b >= INF) return INF;
    return a > INF / b ? INF : a * b;
}

// What a piece of a pattern matches: its least and greatest width, and the
// anchors every match of it holds, with offsets from where the piece starts.
struct Piece {
    long min = 0;
    long max = 0;
    std::vector<PatternAnchor> anchors;
};

void sort_unique(std::u32string& set) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
}

// Fewer starts to try: a start is tried for each place of the set and each
// offset of the span, and a set of more characters has more places.
bool better(const PatternAnchor& a, const PatternAnchor& b) {
    const long ca = static_cast<long>(a.set.size()) * (a.hi - a.lo + 1);
    const long cb = static_cast<long>(b.set.size()) * (b.hi - b.lo + 1);
    if (ca != cb) return ca < cb;
    return a.set.size() < b.set.size();
}

// The union of one anchor of each branch: every match goes through one
// branch, so it holds a character of the union somewhere in the hull of
// their spans. None when a branch has none.
std::vector<PatternAnchor> union_of_branches(const std::vector<Piece>& branches) {
    PatternAnchor u;
    u.lo = INF;
    u.hi = -INF;
    for (const Piece& b : branches) {
        const PatternAnchor* best = nullptr;
        for (const PatternAnchor& a : b.anchors)
            if (a.hi < INF && (!best || better(a, *best))) best = &a;
        if (!best) return {};
        u.set += best->set;
        u.lo = std::min(u.lo, best->lo);
        u.hi = std::max(u.hi, best->hi);
    }
    sort_unique(u.set);
    if (u.set.size() > MAX_ANCHOR_CHARS) return {};
    return {u};
}

class AnchorReader : PatternCursor {
  public:
    explicit AnchorReader(std::u32string_view pattern) : PatternCursor(pattern) {}

    bool read(Piece& out) {
        std::vector<Piece> branches;
        if (!alternation(branches)) return false;
        if (!at_end()) return false;
        out = combine(branches);
        return true;
    }

  private:
    static Piece combine(const std::vector<Piece>& branches) {
        if (branches.size() == 1) return branches.front();
        Piece out;
        out.min = INF;
        out.max = 0;
        for (const Piece& b : branches) {
            out.min = std::min(out.min, b.min);
            out.max = std::max(out.max, b.max);
        }
        out.anchors = union_of_branches(branches);
        return out;
    }

    bool alternation(std::vector<Piece>& branches) {
        while (true) {
            Piece seq;
            if (!sequence(seq)) return false;
            branches.push_back(std::move(seq));
            if (!at_end() && s_[pos_] == U'|') {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    bool sequence(Piece& out) {
        while (!at_end() && s_[pos_] != U'|' && s_[pos_] != U')') {
            Piece item;
            if (!atom(item)) return false;
            long qmin = 1, qmax = 1;
            if (!quantifier(qmin, qmax)) return false;
            // An item that may be left out holds nothing for certain; the
            // first of its repetitions starts where the item does.
            if (qmin == 0) item.anchors.clear();
            for (PatternAnchor& a : item.anchors) {
                a.lo = add(a.lo, out.min);
                a.hi = add(a.hi, out.max);
                out.anchors.push_back(std::move(a));
            }
            out.min = add(out.min, mul(item.min, qmin));
            out.max = add(out.max, mul(item.max, qmax));
        }
        return true;
    }

    // ?, *, +, {n}, {n,}, {n,m}, each lazy or possessive, or none. A brace
    // that is not one of those forms is refused rather than read as a literal.
    bool quantifier(long& qmin, long& qmax) {
        if (at_end()) return true;
        const char32_t c = s_[pos_];
        if (c == U'?') {
            qmin = 0, qmax = 1;
        } else if (c == U'*') {
            qmin = 0, qmax = INF;
        } else if (c == U'+') {
            qmin = 1, qmax = INF;
        } else if (c == U'{') {
            size_t p = pos_ + 1;
            auto number = [&](long& v) {
                const size_t from = p;
                v = 0;
                while (p < s_.size() && s_[p] >= U'0' && s_[p] <= U'9' && v < 100000)
                    v = v * 10 + static_cast<long>(s_[p++] - U'0');
                return p > from;
            };
            if (!number(qmin)) return false;
            qmax = qmin;
            if (p < s_.size() && s_[p] == U',') {
                ++p;
                if (!number(qmax)) qmax = INF;
            }
            if (p >= s_.size() || s_[p] != U'}' || qmax < qmin) return false;
            pos_ = p;
        } else {
            return true;
        }
        ++pos_;
        if (!at_end() && (s_[pos_] == U'?' || s_[pos_] == U'+')) ++pos_;
        return true;
    }

    bool group_body(std::vector<Piece>& branches) {
        if (!alternation(branches)) return false;
        if (at_end() || s_[pos_] != U')') return false;
        ++pos_;
        return true;
    }

    bool atom(Piece& out) {
        const char32_t c = s_[pos_];
        if (c == U'(') return group(out);
        out.min = out.max = 1;
        if (c == U'[') {
            const size_t start = pos_;
            std::vector<std::pair<char32_t, char32_t>> ranges;
            if (klass_ranges(ranges)) {
                size_t count = 0;
                for (const auto& [lo, hi] : ranges) count += static_cast<size_t>(hi - lo) + 1;
                if (count <= MAX_ANCHOR_CHARS) {
                    PatternAnchor a;
                    for (const auto& [lo, hi] : ranges)
                        for (char32_t x = lo; x <= hi; ++x) a.set.push_back(x);
                    sort_unique(a.set);
                    out.anchors.push_back(std::move(a));
                }
                return true;
            }
            // A negated class or one with class escapes: one character,
            // nothing known of it.
            pos_ = start;
            return skip_class();
        }
        if (c == U'\\') return escape_atom(out);
        if (c == U'^' || c == U'$') {
            out.min = out.max = 0;
            ++pos_;
            return true;
        }
        if (c == U'.') {
            ++pos_;
            return true;
        }
        if (c == U'*' || c == U'+' || c == U'?' || c == U'{' || c == U')') return false;
        ++pos_;
        out.anchors.push_back(PatternAnchor{std::u32string(1, c), 0, 0});
        return true;
    }

    bool escape_atom(Piece& out) {
        if (pos_ + 1 >= s_.size()) return false;
        const char32_t e = s_[pos_ + 1];
        switch (e) {
            // One character of a kind.
            case U'd': case U'D': case U'w': case U'W': case U's': case U'S':
            case U'h': case U'H': case U'v': case U'V': case U'N':
                pos_ += 2;
                return true;
            case U'p': case U'P': {
                pos_ += 2;
                if (!at_end() && s_[pos_] == U'{') {
                    while (!at_end() && s_[pos_] != U'}') ++pos_;
                    if (at_end()) return false;
                }
                if (at_end()) return false;
                ++pos_;
                return true;
            }
            // Assertions.
            case U'b': case U'B': case U'A': case U'Z': case U'z': case U'G':
                out.min = out.max = 0;
                pos_ += 2;
                return true;
            case U'r':
                pos_ += 2;
                out.anchors.push_back(PatternAnchor{U"\r", 0, 0});
                return true;
            case U'f':
                pos_ += 2;
                out.anchors.push_back(PatternAnchor{U"\f", 0, 0});
                return true;
            default: {
                char32_t lit;
                if (!escape(lit)) return false;  // \K, \R, \X, references, \x.., \Q and the rest
                out.anchors.push_back(PatternAnchor{std::u32string(1, lit), 0, 0});
                return true;
            }
        }
    }

    bool group(Piece& out) {
        std::vector<Piece> branches;
        if (at(U"(?=")) {
            pos_ += 3;
            if (!group_body(branches)) return false;
            out.anchors = combine(branches).anchors;  // what follows here must hold them
            return true;
        }
        if (at(U"(?!") || at(U"(?<!")) {
            pos_ += at(U"(?!") ? 3 : 4;
            return group_body(branches);  // read for its end; it holds nothing
        }
        if (at(U"(?<=")) {
            pos_ += 4;
            if (!group_body(branches)) return false;
            // Each branch of a lookbehind has one length and ends here.
            for (Piece& b : branches) {
                if (b.min != b.max || b.max >= INF) return false;
                for (PatternAnchor& a : b.anchors) {
                    a.lo -= b.max;
                    a.hi = a.hi >= INF ? INF : a.hi - b.max;
                }
            }
            out.anchors = combine(branches).anchors;
            return true;
        }
        if (at(U"(?:") || at(U"(?>") || at(U"(?|")) {
            pos_ += 3;
        } else if (at(U"(?<") || at(U"(?P<") || at(U"(?'")) {
            // A named group.
            const char32_t close = at(U"(?'") ? U'\'' : U'>';
            while (!at_end() && s_[pos_] != close) ++pos_;
            if (at_end()) return false;
            ++pos_;
        } else if (at(U"(?")) {
            // Inline options: only those that leave characters as they are.
            size_t p = pos_ + 2;
            while (p < s_.size() && (s_[p] == U'm' || s_[p] == U's' || s_[p] == U'-')) ++p;
            if (p >= s_.size()) return false;
            if (s_[p] == U')') {
                pos_ = p + 1;
                return true;
            }
            if (s_[p] != U':') return false;
            pos_ = p + 1;
        } else if (at(U"(*")) {
            return false;
        } else {
            ++pos_;
        }
        if (!group_body(branches)) return false;
        out = combine(branches);
        return true;
    }
};

}  // namespace

std::vector<PatternAnchor> required_anchors(std::u32string_view pattern) {
    Piece whole;
    if (!AnchorReader(pattern).read(whole)) return {};
    std::vector<PatternAnchor> out;
    for (PatternAnchor& a : whole.anchors) {
        if (a.hi >= INF || a.lo <= -INF || a.lo > a.hi) continue;
        // The same set twice: the narrower span.
        auto same = std::find_if(out.begin(), out.end(), [&](const PatternAnchor& b) { return b.set == a.set; });
        if (same == out.end()) {
            out.push_back(std::move(a));
        } else if (a.hi - a.lo < same->hi - same->lo) {
            *same = std::move(a);
        }
    }
    std::stable_sort(out.begin(), out.end(), better);
    return out;
}

}  // namespace mireval
