/*
 * Judges whether decoded text is really text, and gives a reason in words when it is not.
 * not_text_reason cuts the text into pieces, and piece_reason counts doubtful, foreign and space
 * characters in each; the first piece that fails decides, and an empty string means no objection.
 */
#include "text_checks.h"

#include <algorithm>

namespace mireval {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
// Below this many characters a piece says too little to be judged: a short
// text's stray bytes are not taken for a binary file.
constexpr size_t MIN_PIECE_CHARS = 256;
constexpr size_t DOUBTFUL_MIN = 16;
constexpr size_t DOUBTFUL_SHARE = 16;
constexpr size_t SPACE_SHARE = 64;

bool is_space_or_break(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == 0x3000 ||
           c == 0x00A0;
}

std::string piece_reason(std::u32string_view piece, size_t at) {
    size_t doubtful = 0, foreign = 0, spaces = 0;
    for (char32_t c : piece) {
        doubtful += is_doubtful_char(c);
        foreign += !is_japanese_text_char(c);
        spaces += is_space_or_break(c);
    }
    const std::string where = std::to_string(piece.size()) + " characters from character " +
                              std::to_string(at);
    // Both limits must be passed: 256 characters need 17 doubtful ones (17 * 16 = 272), and 1600
    // need 101.
    if (doubtful > DOUBTFUL_MIN && doubtful * DOUBTFUL_SHARE > piece.size())
        return "the file is not readable text: " + std::to_string(doubtful) + " of the " + where +
               " on are undecodable bytes or control characters (a part of it is not text)";
    // Of 640 characters, 321 foreign ones with at most 9 spaces or breaks fail; a tenth space (10
    // * 64 = 640) lets the piece pass.
    if (foreign * 2 > piece.size() && spaces * SPACE_SHARE < piece.size())
        return "the file is not readable text: the " + where +
               " on are mostly neither ASCII nor Japanese and hardly ever a space or a line break "
               "(its encoding cannot be told, or it is not a text file)";
    return "";
}

}  // namespace

bool is_dropped_control(char32_t c) {
    if (c < 0x20) return c != U'\t' && c != U'\n' && c != U'\f' && c != U'\r';
    return c >= 0x7F && c <= 0x9F;
}

// Escape (0x1B) is a dropped control, yet does not count as doubtful.
bool is_doubtful_char(char32_t c) {
    return c == REPLACEMENT || c == 0 || (is_dropped_control(c) && c != 0x1B);
}

bool is_japanese_text_char(char32_t c) {
    return (c >= 0x20 && c < 0x7F) || c == U'\t' || c == U'\n' || c == U'\r' ||
           (c >= 0x3000 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

std::string not_text_reason(std::u32string_view text) {
    if (text.size() < MIN_PIECE_CHARS) return "";
    for (size_t at = 0; at < text.size(); at += PIECE_CHARS) {
        // A short last piece is judged with the one before it.
        size_t len = std::min(PIECE_CHARS, text.size() - at);
        if (text.size() - at - len < MIN_PIECE_CHARS) len = text.size() - at;
        if (std::string why = piece_reason(text.substr(at, len), at); !why.empty()) return why;
        // After a merge the loop would otherwise judge the short tail again by itself.
        if (at + len == text.size()) break;
    }
    return "";
}

}  // namespace mireval
