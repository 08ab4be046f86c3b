// Strict UTF-8 reading shared by the policy module's writers and readers
// (the module sits below the engine and cannot use its text helpers).
// Ill-formed means: a bad lead or continuation byte, a truncated sequence,
// an overlong form, a surrogate or a value above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace mireval::utf8 {

// Decodes the code point at `i` and advances `i`; false on an ill-formed
// sequence (then `i` is unchanged).
inline bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

// Length in bytes of the well-formed sequence at `i`, or 0.
inline size_t sequence_length(std::string_view s, size_t i) {
    size_t j = i;
    char32_t cp;
    return next_code_point(s, j, cp) ? j - i : 0;
}

inline bool is_valid(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        if (!next_code_point(s, i, cp)) return false;
    }
    return true;
}

}  // namespace mireval::utf8
