/*
 * Small helpers for report output: padded ids, the platform's line ends, and file writes handed on
 * to atomic_write_bytes.
 */
#include "report_common.h"

#include "atomic_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "errors.h"

namespace mireval::report_detail {

namespace fs = std::filesystem;

// Pads to six digits: 42 becomes 000042 after the prefix, while 1234567 keeps all seven, so text
// order matches number order only up to 999999.
std::string numbered_id(std::string_view prefix, size_t n) {
    const std::string digits = std::to_string(n);
    std::string id(prefix);
    if (digits.size() < 6) id.append(6 - digits.size(), '0');
    id += digits;
    return id;
}

std::string to_platform_newlines(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Each LF gets a CR, even one that already has it, so the text must come with bare LFs.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

void write_platform_newlines(std::ostream& out, std::string_view text) {
#ifdef _WIN32
    // Converted a block at a time, so a long text is not held twice.
    constexpr size_t BLOCK = 1 << 16;
    // A cut can fall anywhere, since each character is converted without regard to its neighbours.
    for (size_t at = 0; at < text.size(); at += BLOCK) {
        const std::string piece = to_platform_newlines(std::string(text.substr(at, BLOCK)));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
#else
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
#endif
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    atomic_write_bytes(path, bytes);
}

}  // namespace mireval::report_detail
