#include "text/pattern_scanner.h"

#include <algorithm>
#include <stdexcept>

#include "text/pattern_cursor.h"

namespace mireval {

namespace {

// A tiny reader of the lookbehind body: literals, escapes of punctuation,
// \n and \t, bracket classes without negation or class escapes, and
// non-capturing groups with alternatives; nothing may be quantified, so every
// alternative has a fixed length of at least one. Anything else makes the
// tail unreadable.
//
// For each fragment it collects the characters it can end with, the last two
// characters of its alternatives of two or more, and the characters of its
// one-character alternatives (whose second-to-last character is the one before
// the fragment).
struct Tail {
    std::u32string last;
    std::vector<std::pair<char32_t, char32_t>> pairs;
    std::u32string single;
};

// Beyond this many pairs the pair test is not worth its table.
constexpr size_t MAX_TAIL_PAIRS = 1 << 16;

class TailReader : PatternCursor {
public:
    explicit TailReader(std::u32string_view body) : PatternCursor(body) {}

    bool read(Tail& out) {
        if (!alternation(out)) return false;
        return pos_ == s_.size();
    }

    bool too_many_pairs() const { return too_many_; }

private:
    bool alternation(Tail& out) {
        while (true) {
            Tail alt;
            if (!sequence(alt)) return false;
            out.last += alt.last;
            out.single += alt.single;
            out.pairs.insert(out.pairs.end(), alt.pairs.begin(), alt.pairs.end());
            if (!at_end() && s_[pos_] == U'|') {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    // A sequence ends as its last item does; that item's one-character
    // alternatives pair with the characters the item before it ends with.
    bool sequence(Tail& tail) {
        bool any = false;
        while (!at_end() && s_[pos_] != U'|' && s_[pos_] != U')') {
            Tail next;
            if (!item(next)) return false;
            if (!at_end() && (s_[pos_] == U'*' || s_[pos_] == U'+' || s_[pos_] == U'?' || s_[pos_] == U'{'))
                return false;
            if (any && !next.single.empty()) {
                if (tail.last.size() * next.single.size() + next.pairs.size() > MAX_TAIL_PAIRS) {
                    too_many_ = true;
                } else {
                    for (char32_t a : tail.last)
                        for (char32_t b : next.single) next.pairs.emplace_back(a, b);
                }
                next.single.clear();
            }
            tail = std::move(next);
            any = true;
        }
        return any;
    }

    bool item(Tail& tail) {
        const char32_t c = s_[pos_];
        if (c == U'(') {
            if (s_.substr(pos_, 3) != U"(?:") return false;
            pos_ += 3;
            if (!alternation(tail)) return false;
            if (at_end() || s_[pos_] != U')') return false;
            ++pos_;
            return true;
        }
        std::u32string set;
        if (c == U'[') {
            if (!klass(set)) return false;
        } else if (c == U'\\') {
            char32_t lit;
            if (!escape(lit)) return false;
            set.push_back(lit);
        } else if (c == U'.' || c == U'^' || c == U'$') {
            return false;
        } else {
            set.push_back(c);
            ++pos_;
        }
        tail.last = set;
        tail.single = std::move(set);
        return true;
    }

    bool too_many_ = false;
};

void sort_unique(std::u32string& set) {
    // A class of all kanji reads tens of thousands of characters; marking
    // them in a table over their range and reading it back in order is
    // cheaper than sorting them, and gives the same set.
    if (set.size() > 1024) {
        const auto [lo, hi] = std::minmax_element(set.begin(), set.end());
        const char32_t base = *lo;
        std::vector<bool> seen(static_cast<size_t>(*hi - base) + 1, false);
        for (char32_t c : set) seen[c - base] = true;
        set.clear();
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i]) set.push_back(static_cast<char32_t>(base + i));
        return;
    }
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
}

}  // namespace

std::optional<LookbehindTail> leading_lookbehind_tail(std::u32string_view pattern) {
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
                Tail tail;
                TailReader reader(pattern.substr(4, i - 4));
                if (!reader.read(tail)) return std::nullopt;
                LookbehindTail out;
                out.last = std::move(tail.last);
                sort_unique(out.last);
                if (!reader.too_many_pairs()) {
                    out.pairs = std::move(tail.pairs);
                    std::sort(out.pairs.begin(), out.pairs.end());
                    out.pairs.erase(std::unique(out.pairs.begin(), out.pairs.end()), out.pairs.end());
                    out.single = std::move(tail.single);
                    sort_unique(out.single);
                    out.pairs_known = true;
                }
                return out;
            }
        }
    }
    return std::nullopt;
}

namespace {

// Beyond this many characters a first-character set lets through too much
// of a Japanese text (a class of all kanji) for the test to pay.
constexpr size_t MAX_FIRST_CHARS = 256;
// Up to this many, the JIT program looks for the first characters itself,
// with vector instructions, faster than a test per character.
constexpr size_t JIT_FIRST_CHARS = 5;

// Reads the characters a pattern's match can start with: the first consumed
// item of each alternative, and of the items after it while those may match
// nothing. Zero-width assertions before it are stepped over; the leading
// negative lookbehinds of one plain character give the characters a match
// never follows. What it cannot read for certain makes the whole unreadable.
class LeadReader : PatternCursor {
  public:
    explicit LeadReader(std::u32string_view pattern) : PatternCursor(pattern) {}

    bool read(LeadingChars& out) {
        if (s_.substr(0, 4) == U"(?m)") pos_ = 4;
        bool nullable = false;
        size_t alternatives = 0;
        if (!alternation(out.first, nullable, &out.not_after, &alternatives)) return false;
        if (nullable || !at_end()) return false;
        // A lookbehind in the first of several alternatives binds only that one.
        if (alternatives != 1) out.not_after.clear();
        return !out.first.empty();
    }

  private:

    bool alternation(std::u32string& first, bool& nullable, std::u32string* not_after,
                     size_t* alternatives = nullptr) {
        nullable = false;
        size_t count = 0;
        while (true) {
            bool alt_nullable = true;
            if (!sequence(first, alt_nullable, count == 0 ? not_after : nullptr)) return false;
            nullable = nullable || alt_nullable;
            ++count;
            if (!at_end() && s_[pos_] == U'|') {
                ++pos_;
                continue;
            }
            if (alternatives) *alternatives = count;
            return true;
        }
    }

    bool sequence(std::u32string& first, bool& nullable, std::u32string* not_after) {
        nullable = true;
        bool leading = true;  // nothing consumed yet
        while (!at_end() && s_[pos_] != U'|' && s_[pos_] != U')') {
            if (at(U"(?<!") || at(U"(?<=") || at(U"(?=") || at(U"(?!")) {
                const bool negative_behind = at(U"(?<!");
                const size_t body = pos_ + (negative_behind || at(U"(?<=") ? 4 : 3);
                if (!skip_group()) return false;
                if (negative_behind && leading && not_after) {
                    LeadReader inner(s_.substr(body, pos_ - 1 - body));
                    std::u32string set;
                    if (inner.single_char(set)) *not_after += set;
                }
                continue;
            }
            if (s_[pos_] == U'^') {
                ++pos_;
                continue;
            }
            std::u32string set;
            bool item_nullable = false;
            if (nullable) {
                if (!item(set, item_nullable)) return false;
            } else if (!skip_item()) {
                return false;
            }
            bool may_repeat_zero = false;
            if (!quantifier(may_repeat_zero)) return false;
            if (!nullable) continue;
            leading = false;
            first += set;
            if (!item_nullable && !may_repeat_zero) nullable = false;
        }
        return true;
    }

    // The whole text is one character of a literal or a plain class.
    bool single_char(std::u32string& set) {
        bool nullable = false;
        if (at_end() || s_[pos_] == U'(' || !item(set, nullable)) return false;
        return at_end();
    }

    bool item(std::u32string& set, bool& nullable) {
        nullable = false;
        const char32_t c = s_[pos_];
        if (c == U'(') {
            if (at(U"(?:")) {
                pos_ += 3;
            } else if (pos_ + 1 < s_.size() && s_[pos_ + 1] == U'?') {
                return false;  // named groups, options, atomic groups and the like
            } else {
                ++pos_;
            }
            if (!alternation(set, nullable, nullptr)) return false;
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
        if (c == U'.' || c == U'$' || c == U'*' || c == U'+' || c == U'?' || c == U'{')
            return false;
        set.push_back(c);
        ++pos_;
        return true;
    }

    // Steps over one item without reading it.
    bool skip_item() {
        const char32_t c = s_[pos_];
        if (c == U'(') return skip_group();
        if (c == U'[') return skip_class();
        if (c == U'\\') return skip_escape();
        ++pos_;
        return true;
    }

    bool skip_group() {
        ++pos_;  // '('
        while (!at_end() && s_[pos_] != U')') {
            if (!skip_item()) return false;
        }
        if (at_end()) return false;
        ++pos_;
        return true;
    }

    // ?, *, +, {n}, {n,}, {n,m}, each lazy or possessive, or none.
    bool quantifier(bool& may_repeat_zero) {
        may_repeat_zero = false;
        if (at_end()) return true;
        const char32_t c = s_[pos_];
        if (c == U'?' || c == U'*') {
            may_repeat_zero = true;
            ++pos_;
        } else if (c == U'+') {
            ++pos_;
        } else if (c == U'{') {
            size_t p = pos_ + 1, min = 0;
            bool digits = false;
            while (p < s_.size() && s_[p] >= U'0' && s_[p] <= U'9') {
                min = min * 10 + (s_[p] - U'0');
                digits = true;
                ++p;
            }
            if (!digits) return false;
            if (p < s_.size() && s_[p] == U',') {
                ++p;
                while (p < s_.size() && s_[p] >= U'0' && s_[p] <= U'9') ++p;
            }
            if (p >= s_.size() || s_[p] != U'}') return false;
            pos_ = p + 1;
            may_repeat_zero = min == 0;
        } else {
            return true;
        }
        if (!at_end() && (s_[pos_] == U'?' || s_[pos_] == U'+')) ++pos_;
        return true;
    }
};

}  // namespace

std::optional<LeadingChars> leading_chars(std::u32string_view pattern) {
    LeadingChars out;
    if (!LeadReader(pattern).read(out)) return std::nullopt;
    sort_unique(out.first);
    sort_unique(out.not_after);
    return out;
}

namespace {

uint64_t pair_key(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

constexpr size_t MAX_SCANNER_ANCHORS = 2;

// A lookbehind ending in more characters than this is scanned character by
// character: merging many position lists costs more than it saves.
constexpr size_t MAX_INDEXED_CHARS = 8;

// The name run that starts the company rows, and the corporate forms that
// every one of those rows requires after it.
constexpr std::u32string_view COMPANY_NAME_RUN = U"[^\\s（）()「」『』【】［］\\n。、；;]{1,30}";
constexpr std::u32string_view CORPORATE_FORMS = U"株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社";

// Characters that can stand neither in the name run nor in the blanks after
// it. Only characters that the dialect's \s certainly matches are listed as
// white space, so nothing that could start a match is ever skipped.
bool ends_name_stretch(char32_t c) {
    switch (c) {
        case U'\n': case U'\v': case U'\f': case U'\r':
        case U'（': case U'）': case U'(': case U')': case U'「': case U'」': case U'『': case U'』':
        case U'【': case U'】': case U'［': case U'］': case U'。': case U'、': case U'；': case U';':
        case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

PatternScanner::PatternScanner(std::u32string_view pattern) : regex_(pattern) {
    if (regex_.min_length() == 0) return;
    anchors_ = required_anchors(pattern);
    // Each anchor's places are held for the whole text (four bytes a place):
    // the two likeliest to pay are enough.
    if (anchors_.size() > MAX_SCANNER_ANCHORS) anchors_.resize(MAX_SCANNER_ANCHORS);
    set_up_modes(pattern);
    if (!anchors_.empty() && !anchored_) anchor_program_.emplace(pattern, true);
}

void PatternScanner::set_up_modes(std::u32string_view pattern) {
    if (pattern.substr(0, COMPANY_NAME_RUN.size()) == COMPANY_NAME_RUN &&
        pattern.find(CORPORATE_FORMS) != std::u32string_view::npos) {
        anchored_.emplace(pattern, true);
        company_skip_ = true;
        return;
    }
    auto tail = leading_lookbehind_tail(pattern);
    if (!tail) {
        use_first_chars(pattern);
        return;
    }
    anchored_.emplace(pattern, true);
    bmp_.assign(0x10000, false);
    for (char32_t c : tail->last) {
        if (c < 0x10000) bmp_[c] = true;
        else astral_.push_back(c);
    }
    if (tail->last.size() <= MAX_INDEXED_CHARS) indexable_ = tail->last;
    if (tail->pairs_known) {
        pairs_known_ = true;
        pairs_.reserve(tail->pairs.size());
        pair_first_bmp_.assign(0x10000, false);
        for (const auto& [a, b] : tail->pairs) {
            pairs_.insert(pair_key(a, b));
            if (a < 0x10000) pair_first_bmp_[a] = true;
        }
        single_ = std::move(tail->single);
    }
}

void PatternScanner::use_first_chars(std::u32string_view pattern) {
    if (regex_.has_start_filter()) return;
    const auto lead = leading_chars(pattern);
    if (!lead || lead->first.size() <= JIT_FIRST_CHARS || lead->first.size() > MAX_FIRST_CHARS)
        return;
    anchored_.emplace(pattern, true);
    first_chars_ = true;
    bmp_.assign(0x10000, false);
    for (char32_t c : lead->first) {
        if (c < 0x10000)
            bmp_[c] = true;
        else
            astral_.push_back(c);
    }
    not_after_bmp_.assign(0x10000, false);
    for (char32_t c : lead->not_after) {
        if (c < 0x10000)
            not_after_bmp_[c] = true;
        else
            not_after_astral_.push_back(c);
    }
}

std::vector<Span> PatternScanner::find_all_first_chars(std::u32string_view text) const {
    std::vector<Span> out;
    const size_t n = text.size();
    auto in = [](const std::vector<bool>& bmp, const std::u32string& astral, char32_t c) {
        return c < 0x10000 ? bmp[c] : astral.find(c) != std::u32string::npos;
    };
    size_t p = 0;
    while (p < n) {
        if (!in(bmp_, astral_, text[p]) ||
            (p > 0 && in(not_after_bmp_, not_after_astral_, text[p - 1]))) {
            ++p;
            continue;
        }
        match_and_advance(text, p, out);
    }
    return out;
}

bool PatternScanner::may_start_at(std::u32string_view text, size_t p) const {
    const char32_t c = text[p - 1];
    if (c < 0x10000 ? !bmp_[c] : astral_.find(c) == std::u32string::npos) return false;
    if (!pairs_known_) return true;
    if (!single_.empty() && std::binary_search(single_.begin(), single_.end(), c)) return true;
    if (p < 2) return false;
    const char32_t b = text[p - 2];
    // Astral first characters are not in the quick table.
    if (b < 0x10000 && !pair_first_bmp_[b]) return false;
    return pairs_.count(pair_key(b, c)) > 0;
}

void PatternScanner::match_and_advance(std::u32string_view text, size_t& p, std::vector<Span>& out) const {
    if (auto m = anchored_->match(text, p)) {
        out.push_back(*m);
        p = std::max(m->end, p + 1);
    } else {
        ++p;
    }
}

std::vector<Span> PatternScanner::find_all_company(std::u32string_view text) const {
    std::vector<Span> out;
    const size_t n = text.size();
    size_t stop = 0;    // first stretch end at or after p
    size_t sha = 0;     // first 社 at or after p + 4
    size_t p = 0;
    while (p < n) {
        if (stop < p) stop = p;
        while (stop < n && !ends_name_stretch(text[stop])) ++stop;
        if (sha < p + 4) sha = p + 4;
        while (sha < n && text[sha] != U'社') ++sha;
        // The form's 社 stands at p + 4 or later and before the stretch ends;
        // without one there, no start up to the stretch's end can match.
        if (sha >= stop) {
            p = stop + 1;
            continue;
        }
        match_and_advance(text, p, out);
    }
    return out;
}

CharPositions::CharPositions(std::u32string_view text, const std::vector<std::u32string>& sets) : sets_(sets) {
    std::sort(sets_.begin(), sets_.end());
    sets_.erase(std::unique(sets_.begin(), sets_.end()), sets_.end());
    positions_.resize(sets_.size());
    // Each character's sets, then one walk over the text.
    std::u32string chars;
    for (const auto& set : sets_) chars += set;
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    std::vector<std::vector<size_t>> sets_of(chars.size());
    for (size_t k = 0; k < sets_.size(); ++k)
        for (char32_t c : sets_[k])
            sets_of[static_cast<size_t>(std::lower_bound(chars.begin(), chars.end(), c) - chars.begin())].push_back(k);
    std::vector<bool> wanted(0x10000, false);
    bool astral = false;
    for (char32_t c : chars) {
        if (c < 0x10000) wanted[c] = true;
        else astral = true;
    }
    // Places are held in 32 bits; a text longer than that is not indexed, and
    // the scanners then walk it themselves.
    if (text.size() > UINT32_MAX) {
        sets_.clear();
        positions_.clear();
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c < 0x10000 ? !wanted[c] : !astral) continue;
        const auto it = std::lower_bound(chars.begin(), chars.end(), c);
        if (it == chars.end() || *it != c) continue;
        for (size_t k : sets_of[static_cast<size_t>(it - chars.begin())]) positions_[k].push_back(static_cast<uint32_t>(i));
    }
}

const std::vector<uint32_t>* CharPositions::of(const std::u32string& set) const {
    const auto it = std::lower_bound(sets_.begin(), sets_.end(), set);
    if (it == sets_.end() || *it != set) return nullptr;
    return &positions_[static_cast<size_t>(it - sets_.begin())];
}

namespace {

// Trying a start near an anchor costs a call of the matcher, where the other
// ways of scanning cost a table test per character and a call only where
// one passes: the anchors are used when their starts are fewer than this
// part of the characters (or of the lookbehind's places) the other way
// visits.
constexpr size_t ANCHOR_GAIN = 8;

}  // namespace

std::vector<Span> PatternScanner::find_all_near(std::u32string_view text, const std::vector<uint32_t>& places,
                                                const PatternAnchor& anchor) const {
    const Regex& program = anchored_ ? *anchored_ : *anchor_program_;
    std::vector<Span> out;
    const long n = static_cast<long>(text.size());
    long next = 0;  // no match may start before it
    for (uint32_t q : places) {
        // A start s holds the anchor at q when s + lo <= q <= s + hi.
        const long last = std::min(static_cast<long>(q) - anchor.lo, n - 1);
        for (long s = std::max(static_cast<long>(q) - anchor.hi, next); s <= last; s = next) {
            if (auto m = program.match(text, static_cast<size_t>(s))) {
                out.push_back(*m);
                next = std::max(static_cast<long>(m->end), s + 1);
            } else {
                next = s + 1;
            }
        }
    }
    return out;
}

std::vector<Span> PatternScanner::find_all_by_anchor(std::u32string_view text, const CharPositions& index,
                                                     size_t k) const {
    const std::vector<uint32_t>* places = k < anchors_.size() ? index.of(anchors_[k].set) : nullptr;
    if (!places) throw std::invalid_argument("PatternScanner: the index does not hold the anchor");
    return find_all_near(text, *places, anchors_[k]);
}

std::vector<Span> PatternScanner::find_all(std::u32string_view text, const CharPositions* index) const {
    if (index && !anchors_.empty()) {
        // What the other way visits: the lookbehind's places when indexed,
        // else every character.
        size_t other = text.size();
        if (!indexable_.empty() && !company_skip_ && !first_chars_)
            if (const std::vector<uint32_t>* starts = index->of(indexable_)) other = starts->size();
        const PatternAnchor* best = nullptr;
        const std::vector<uint32_t>* best_places = nullptr;
        size_t best_cost = other / ANCHOR_GAIN;
        for (const PatternAnchor& a : anchors_) {
            const std::vector<uint32_t>* places = index->of(a.set);
            if (!places) continue;
            const size_t cost = places->size() * static_cast<size_t>(a.hi - a.lo + 1);
            if (cost < best_cost || (cost == 0 && !best)) {
                best = &a;
                best_places = places;
                best_cost = cost;
            }
        }
        if (best) return find_all_near(text, *best_places, *best);
    }
    if (!index || indexable_.empty() || company_skip_ || first_chars_) return find_all(text);
    // The places right after one of the characters, ascending: the same
    // starts the character-by-character walk would try.
    const std::vector<uint32_t>* starts = index->of(indexable_);
    if (!starts) return find_all(text);
    std::vector<Span> out;
    size_t next = 1;  // no match may start before it
    for (uint32_t q : *starts) {
        const size_t p = q + 1;
        if (p < next || !may_start_at(text, p)) continue;
        if (auto m = anchored_->match(text, p)) {
            out.push_back(*m);
            next = std::max(m->end, p + 1);
        }
    }
    return out;
}

std::vector<Span> PatternScanner::find_all(std::u32string_view text) const {
    if (!anchored_) return regex_.find_all(text);
    if (company_skip_) return find_all_company(text);
    if (first_chars_) return find_all_first_chars(text);
    std::vector<Span> out;
    // Matches are never empty here, so after a match the next one can start at
    // its end at the earliest, and every start has a character before it.
    size_t p = 1;
    const size_t n = text.size();
    while (p <= n) {
        if (!may_start_at(text, p)) {
            ++p;
            continue;
        }
        match_and_advance(text, p, out);
    }
    return out;
}

}  // namespace mireval
