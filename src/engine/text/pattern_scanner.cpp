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

namespace {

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
    if (pattern.substr(0, COMPANY_NAME_RUN.size()) == COMPANY_NAME_RUN &&
        pattern.find(CORPORATE_FORMS) != std::u32string_view::npos) {
        anchored_.emplace(pattern, true);
        company_skip_ = true;
        return;
    }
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
        if (auto m = anchored_->match(text, p)) {
            out.push_back(*m);
            p = std::max(m->end, p + 1);
        } else {
            ++p;
        }
    }
    return out;
}

std::vector<Span> PatternScanner::find_all(std::u32string_view text) const {
    if (!anchored_) return regex_.find_all(text);
    if (company_skip_) return find_all_company(text);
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
