// What the name detectors share: the scripts of a character as names use
// them, and the record of one of their findings.
#pragma once

#include <cstddef>

#include "finding.h"

namespace mireval::names {

inline bool is_kanji(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF) || c == U'々' ||
           c == U'〆' || c == U'ヶ';
}
inline bool is_hiragana(char32_t c) { return c >= 0x3041 && c <= 0x3096; }
// Wide and half-width katakana with the long-vowel and repeat marks.
inline bool is_katakana(char32_t c) {
    return (c >= 0x30A1 && c <= 0x30FA) || c == U'ー' || c == U'ヽ' || c == U'ヾ' ||
           (c >= 0xFF66 && c <= 0xFF9F);
}
inline bool is_latin_upper(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= 0xFF21 && c <= 0xFF3A);
}
inline bool is_latin_letter(char32_t c) {
    return is_latin_upper(c) || (c >= U'a' && c <= U'z') || (c >= 0xFF41 && c <= 0xFF5A);
}
inline bool is_latin_or_digit(char32_t c) {
    return is_latin_letter(c) || (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19);
}
// A blank within a line.
inline bool is_blank(char32_t c) { return c == U' ' || c == U'\u3000' || c == U'\t'; }

// A finding of a name detector over [start, end).
inline Finding finding_of(const SharedText& entity_type, size_t start, size_t end, double score,
                          const SharedText& rule, const SharedText& description) {
    static const SharedText source = "names";
    return finding_of_rule(entity_type, start, end, score, rule, description, source);
}

}  // namespace mireval::names
