#include "text/utf.h"

namespace mireval {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::u32string from_utf8(std::string_view bytes) {
    // One code point per byte that does not continue a sequence: exact for
    // well-formed text, where reserving a code point per byte would hold up to
    // three times the memory for Japanese text.
    size_t leads = 0;
    for (char c : bytes) leads += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::u32string out;
    out.reserve(leads);
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // Lead byte: expected length and the valid range of the second byte
        // (which rules out overlongs, surrogates and values above U+10FFFF).
        int len = 0;
        // Only the second byte has a narrowed range: after E0 it starts at A0, after ED it ends at
        // 9F. ED A0 80, a surrogate, therefore fails at once and yields three replacements, one
        // per byte.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(REPLACEMENT_CHAR);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < len; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(bytes[j]);
            const bool in_range = (k == 1) ? (b >= lo && b <= hi) : is_cont(b);
            if (!in_range) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E3 81 82 goes 0x3, 0xC1, 0x3042.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            // The maximal valid prefix [i, j) becomes one replacement.
            out.push_back(REPLACEMENT_CHAR);
            // j stands on the byte that failed, which is decoded afresh: E3 81 41 gives one
            // replacement and then "A". At least one byte is consumed, so the loop ends.
            i = (j > i + 1) ? j : i + 1;
            continue;
        }
        out.push_back(cp);
        i = j;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    // Sized exactly: a short text (a finding, a label) then stays inside the
    // string itself, where room for three bytes a character put most of them
    // on the heap, a few for each of a long document's findings.
    size_t bytes = 0;
    for (char32_t c : text) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : (c < 0x10000 || c > 0x10FFFF) ? 3 : 4;
    std::string out;
    out.reserve(bytes);
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// Replaces element for element, so the length and all offsets stay as they were.
size_t sanitize_utf32(std::u32string& text) {
    size_t n = 0;
    for (char32_t& c : text) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = REPLACEMENT_CHAR;
            ++n;
        }
    }
    return n;
}

// The two early returns settle ASCII without the switch. U+200B, the zero-width space, is not in
// the list and counts as text.
bool is_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The result is a view into the caller's characters and must not outlive them; text made only of
// spaces gives an empty view.
std::u32string_view strip(std::u32string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

bool starts_with(std::u32string_view text, std::u32string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The size test must come first: for a longer suffix the unsigned subtraction would wrap and
// compare would throw. An empty suffix always matches.
bool ends_with(std::u32string_view text, std::u32string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace mireval
