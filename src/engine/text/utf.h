// UTF-8 <-> UTF-32 conversion and code-point helpers.
//
// The engine works on std::u32string: one element per code point, so every
// offset is a plain index. Conversion happens only at I/O boundaries. Every
// u32string produced here is valid UTF-32 (no surrogates, nothing above
// U+10FFFF), which is what the regex layer relies on.
#pragma once

#include <string>
#include <string_view>

namespace mireval {

inline constexpr char32_t REPLACEMENT_CHAR = U'\uFFFD';

// Decodes UTF-8; every ill-formed sequence becomes one U+FFFD (maximal
// subpart rule), so the result is always valid.
std::u32string from_utf8(std::string_view bytes);

// Encodes valid UTF-32; an invalid code point is written as U+FFFD.
std::string to_utf8(std::u32string_view text);

// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value above
// U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT_CHAR;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        const char b[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[] = {static_cast<char>(0xF0 | (c >> 18)),
                          static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

// Replaces surrogates and values above U+10FFFF by U+FFFD, in place.
// Returns the number of replacements.
size_t sanitize_utf32(std::u32string& text);

// White space as the engine's strip/split helpers understand it: the Unicode
// White_Space characters plus the ASCII separators U+001C..U+001F.
bool is_space(char32_t c);

// Kanji in the catalogue's sense: U+4E00..U+9FA5 (the class [一-龥]).
inline bool is_cjk_kanji(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }

// A decimal digit as forms write them: ASCII or full-width.
inline bool is_form_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９'); }

// Strips is_space characters at both ends.
std::u32string_view strip(std::u32string_view text);

bool starts_with(std::u32string_view text, std::u32string_view prefix);
bool ends_with(std::u32string_view text, std::u32string_view suffix);

}  // namespace mireval
