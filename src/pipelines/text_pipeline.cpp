#include "text_pipeline.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "atomic_io.h"
#include "errors.h"
#include "mask_report_json.h"
#include "text_checks.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// How far into a file the format and encoding sniffing looks.
constexpr size_t SNIFF_BYTES = 64 * 1024;

// A decoding with more bad characters than this (and more than one in
// DOUBTFUL_SHARE of all) is a wrong guess or no text; a stray byte or two in
// a real document stays below it.
constexpr size_t DOUBTFUL_MIN = 16;
constexpr size_t DOUBTFUL_SHARE = 50;

struct Magic {
    std::string_view prefix;
    const char* what;
};

// Formats that must never be masked as text: their bytes would come out as
// noise with the real content (compressed, or in another encoding) kept.
constexpr Magic BINARY_MAGIC[] = {
    {std::string_view("PK\x03\x04", 4), "a ZIP package (Office, OpenDocument or another archive)"},
    {std::string_view("PK\x05\x06", 4), "a ZIP archive"},
    {std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8),
     "a legacy Office file (.doc, .xls, .ppt)"},
    {std::string_view("%PDF-", 5), "a PDF document"},
    {std::string_view("{\\rtf", 5), "an RTF document"},
    {std::string_view("\x89PNG\r\n\x1A\n", 8), "a PNG image"},
    {std::string_view("\xFF\xD8\xFF", 3), "a JPEG image"},
    {std::string_view("GIF87a", 6), "a GIF image"},
    {std::string_view("GIF89a", 6), "a GIF image"},
    {std::string_view("II*\0", 4), "a TIFF image"},
    {std::string_view("MM\0*", 4), "a TIFF image"},
    {std::string_view("\x7F"
                      "ELF",
                      4),
     "a program"},
    {std::string_view("\x1F\x8B", 2), "a gzip archive"},
    {std::string_view("7z\xBC\xAF\x27\x1C", 6), "a 7-Zip archive"},
    {std::string_view("Rar!\x1A\x07", 6), "a RAR archive"},
    {std::string_view("\xFD" "7zXZ\0", 6), "an xz archive"},
    {std::string_view("\x28\xB5\x2F\xFD", 4), "a Zstandard archive"},
    {std::string_view("SQLite format 3\0", 16), "an SQLite database"},
    {std::string_view("\xCA\xFE\xBA\xBE", 4), "a program"},
    {std::string_view("\0asm", 4), "a program"},
};

bool has_bom(std::string_view bytes) {
    return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
           bytes.starts_with("\xFE\xFF");
}

// UTF-16 without a byte-order mark: the high byte of every ASCII character
// (digits, Latin letters, line breaks) is a NUL, all at one parity, which no
// 8-bit or UTF-8 text shows.
const char* utf16_without_bom(std::string_view bytes) {
    const size_t n = std::min(bytes.size(), SNIFF_BYTES) & ~size_t{1};
    if (n < 4 || has_bom(bytes)) return nullptr;
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < n; i += 2) {
        even += bytes[i] == '\0';
        odd += bytes[i + 1] == '\0';
    }
    const size_t units = n / 2;
    if (odd >= 2 && even * 20 <= odd && odd * 10 >= units) return "UTF-16LE";
    if (even >= 2 && odd * 20 <= even && even * 10 >= units) return "UTF-16BE";
    return nullptr;
}

// The share of characters a Japanese document is made of: ASCII text, kana,
// kanji, CJK punctuation and full-width forms.
double japanese_text_share(std::u32string_view text) {
    if (text.empty()) return 0.0;
    const auto plain = static_cast<size_t>(std::count_if(text.begin(), text.end(), is_japanese_text_char));
    return static_cast<double>(plain) / static_cast<double>(text.size());
}

std::string detect_encoding(const std::string& bytes) {
    uchardet_t det = uchardet_new();
    std::string name;
    if (uchardet_handle_data(det, bytes.data(), bytes.size()) == 0) {
        uchardet_data_end(det);
        const char* guess = uchardet_get_charset(det);
        if (guess) name = guess;
    }
    uchardet_delete(det);
    return name;
}

// Decodes with ICU, every undecodable sequence becoming U+FFFD. Returns false
// when the converter does not know the encoding.
bool decode_with(const std::string& bytes, const std::string& encoding, std::u32string& out) {
    // A failed open returns before out is touched, which lets the caller fall back to UTF-8.
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status) || !conv) return false;
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    std::u32string result;
    result.reserve(bytes.size());
    const char* src = bytes.data();
    const char* limit = bytes.data() + bytes.size();
    while (src < limit) {
        // ICU calls do nothing when status already holds a failure, so without this reset one bad
        // sequence would stop src from advancing and the loop would never end.
        status = U_ZERO_ERROR;
        UChar32 c = ucnv_getNextUChar(conv, &src, limit, &status);
        // The input ran out without yielding a character, for example after trailing shift bytes,
        // so nothing is appended.
        if (status == U_INDEX_OUTOFBOUNDS_ERROR) break;
        if (U_FAILURE(status)) {
            result.push_back(REPLACEMENT_CHAR);
            continue;
        }
        result.push_back(static_cast<char32_t>(c));
    }
    ucnv_close(conv);
    sanitize_utf32(result);
    out = std::move(result);
    return true;
}

}  // namespace

std::u32string decode_text_auto(const std::string& bytes) {
    const char* utf16 = utf16_without_bom(bytes);
    std::string enc = detect_encoding(bytes);
    if (enc.empty() || enc == "ASCII") enc = "UTF-8";
    if (!utf16 && bytes.size() % 2 == 0 && bytes.size() >= 4 && !has_bom(bytes)) {
        // Japanese UTF-16 without ASCII has no NUL to show it: it is taken
        // when it reads as Japanese text clearly better than the detector's
        // guess (which then reads as Latin letters or noise).
        const std::string head = bytes.substr(0, SNIFF_BYTES);
        std::u32string guess;
        if (enc == "UTF-8" || !decode_with(head, enc, guess)) guess = from_utf8(head);
        const double guess_share = japanese_text_share(guess);
        for (const char* candidate : {"UTF-16LE", "UTF-16BE"}) {
            std::u32string text;
            if (!decode_with(head, candidate, text)) continue;
            const double share = japanese_text_share(text);
            if (share >= 0.95 && share > guess_share + 0.05) utf16 = candidate;
        }
    }
    std::u32string out;
    if (utf16 && decode_with(bytes, utf16, out)) return out;
    if (enc == "UTF-8" || !decode_with(bytes, enc, out)) return from_utf8(bytes);
    return out;
}

std::string binary_format_of(std::string_view bytes) {
    for (const Magic& m : BINARY_MAGIC)
        if (bytes.starts_with(m.prefix)) return std::string("the file is ") + m.what + ", not text";
    return "";
}

std::string doubtful_decoding_reason(std::u32string_view text) {
    size_t bad = 0;
    for (char32_t c : text) bad += is_doubtful_char(c);
    if (bad <= DOUBTFUL_MIN || bad * DOUBTFUL_SHARE <= text.size()) return not_text_reason(text);
    return "the file is not readable text: " + std::to_string(bad) + " of " +
           std::to_string(text.size()) +
           " characters are undecodable bytes or control characters (its encoding cannot be "
           "told, or it is not a text file)";
}

size_t drop_control_chars(std::u32string& text) {
    const auto kept = std::remove_if(text.begin(), text.end(), is_dropped_control);
    const auto n = static_cast<size_t>(text.end() - kept);
    text.erase(kept, text.end());
    return n;
}

std::u32string _read_text_auto(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DocumentError("cannot open " + path + ": " + std::strerror(errno));
    // Read into one buffer of the file's size (grown only if the file grows
    // meanwhile): a string stream would hold the bytes twice, and up to twice
    // over while it grows.
    std::string bytes;
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec) bytes.resize(static_cast<size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    if (in.bad()) throw DocumentError("cannot read " + path);
    if (in) {
        char block[1 << 16];
        while (in.read(block, sizeof block) || in.gcount() > 0)
            bytes.append(block, static_cast<size_t>(in.gcount()));
        if (in.bad()) throw DocumentError("cannot read " + path);
    }
    return decode_text_auto(bytes);
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
    try {
        atomic_write_bytes(path, bytes);
    } catch (const FileWriteError& e) {
        throw DocumentError(e.what());
    }
}

void write_text_file_atomically(const std::string& path, std::u32string_view text) {
    // Converted a block at a time: the UTF-8 form of a long text is not held
    // whole beside the text.
    constexpr size_t BLOCK = 1 << 16;
    try {
        atomic_write_stream(path, [&](std::ostream& out) {
            for (size_t at = 0; at < text.size() && out; at += BLOCK) {
                const std::string piece = to_utf8(text.substr(at, BLOCK));
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
        });
    } catch (const FileWriteError& e) {
        throw DocumentError(e.what());
    }
}

json pipeline_report_json(const PipelineResult& r) {
    return document_report_to_json(r.report, {r.original_text, r.masked_text});
}

PipelineResult process_text_file(const std::string& src_path, const std::string& dst_path,
                                 MaskingEngine& engine, uint64_t max_bytes) {
    if (max_bytes != 0) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(src_path, ec);
        // Checked before the read: a refused file must cost nothing.
        if (!ec && size > max_bytes)
            throw DocumentError("the text file is larger than the limit of " +
                                std::to_string(max_bytes / (1024 * 1024)) +
                                " MB (limits.text_max_mb)");
    }
    {
        std::ifstream in(src_path, std::ios::binary);
        std::string head(SNIFF_BYTES, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
        if (const std::string why = binary_format_of(head); !why.empty()) throw DocumentError(why);
    }
    PipelineResult r;
    r.original_text = _read_text_auto(src_path);
    if (const std::string why = doubtful_decoding_reason(r.original_text); !why.empty())
        throw DocumentError(why);
    drop_control_chars(r.original_text);
    auto masked = engine.mask_text_with_report(r.original_text, fs::path(src_path).filename().string());
    r.masked_text = std::move(masked.masked_text);
    r.report = DocumentReport(std::move(masked.report));
    write_text_file_atomically(dst_path, r.masked_text);
    r.report.add(DocumentReport::Key::masked_text_generated);
    r.report.add(DocumentReport::Key::original_text_used);
    r.out_path = dst_path;
    return r;
}

}  // namespace mireval
