// Regular expressions in the system's one dialect, on PCRE2 with 32-bit code
// units: UTF + UCP (Unicode-aware \d \w \s), newline LF only, case-sensitive,
// backtracking with first-alternative-wins, JIT-compiled once.
//
// Subjects are std::u32string views that must be valid UTF-32 (every string
// made by from_utf8 is; see sanitize_utf32 for others): matching passes
// PCRE2_NO_UTF_CHECK, so the subject is validated once by whoever made it,
// never per match. Offsets are code-point indices. Matching always sees the
// whole subject, so lookbehinds can look before the start offset.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

struct Span {
    size_t start = 0;
    size_t end = 0;
    bool operator==(const Span&) const = default;
};

class Regex {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Compiles the pattern; throws RegexError naming the pattern's offset of
    // the fault when it does not compile.
    explicit Regex(std::u32string_view pattern);
    explicit Regex(std::string_view utf8_pattern);
    // `anchored`: every match must start exactly at the start offset (compiled
    // in, so the JIT program is used for anchored matching too).
    Regex(std::u32string_view pattern, bool anchored);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // First match starting at or after `pos` (Python's search with pos).
    std::optional<Span> search(std::u32string_view text, size_t pos = 0) const;
    // A match that starts exactly at `pos` (Python's match with pos).
    std::optional<Span> match(std::u32string_view text, size_t pos = 0) const;
    // A match covering the whole text (Python's fullmatch).
    bool full_match(std::u32string_view text) const;

    // Like search, and also fills `groups`: index 0 is the whole match, then
    // one entry per capture group; unset groups are {npos, npos}.
    bool search_groups(std::u32string_view text, size_t pos, std::vector<Span>& groups) const;
    // Index of a named group, or -1.
    int group_index(std::string_view name) const;

    // Every match left to right without overlaps: after a match the search
    // goes on at its end; after an empty match, a further empty match at the
    // same place is refused (Python's finditer).
    std::vector<Span> find_all(std::u32string_view text) const;

    template <class F>
    void for_each_match(std::u32string_view text, F&& fn) const {
        for (const Span& s : find_all(text)) fn(s);
    }

    const std::u32string& pattern() const { return pattern_; }
    // The least number of characters any match has.
    size_t min_length() const;
    // Whether the library narrows down where a match may start by itself: a
    // known first character, a start of line, or a start table that rules
    // out every character above U+00FF (which it cannot tell apart).
    bool has_start_filter() const;

  private:
    struct Impl;
    std::u32string pattern_;
    std::unique_ptr<Impl> impl_;
};

// Escapes every character that has a meaning in the dialect, so that the
// result matches `literal` exactly.
std::u32string regex_escape(std::u32string_view literal);

}  // namespace mireval
