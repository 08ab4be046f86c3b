// What tells text from bytes that are not text, once they are decoded.
//
// The text route masks what it decodes; bytes that are no text (an image,
// an archive, a database, a program) would come out as noise with their real
// content kept. A guess of a single-byte encoding (Latin-1, windows-1252 and
// the like) decodes any bytes at all without an error, so a clean decoding
// proves nothing: the text is judged by what it is made of, piece by piece,
// so that a binary part inside a long text is found as well as a file that
// is binary throughout.
#pragma once

#include <string>
#include <string_view>

namespace mireval {

// The control characters a text must not carry into the engine: C0 other
// than tab, line feed, form feed and carriage return; DEL; C1.
bool is_dropped_control(char32_t c);

// A character no text is made of: U+FFFD (an undecodable byte), NUL, or a
// dropped control other than ESC (terminal colour codes are text).
bool is_doubtful_char(char32_t c);

// The characters a Japanese document is made of: printable ASCII, tab, line
// breaks, kana, kanji, CJK punctuation and full-width forms.
bool is_japanese_text_char(char32_t c);

// Why `text` is not text although its decoding as a whole looked sound (""
// when it is text). Each piece of PIECE_CHARS characters (and a shorter
// text as one piece) is judged on its own:
// - more than one in 16 of its characters doubtful (more than 16 in all);
// - most of its characters neither ASCII nor Japanese, with fewer than one
//   in 64 a space or a line break: no script is written like that, which is
//   what arbitrary bytes read as Latin-1 look like.
inline constexpr size_t PIECE_CHARS = 4096;
std::string not_text_reason(std::u32string_view text);

}  // namespace mireval
