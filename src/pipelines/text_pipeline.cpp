/*
 * Bytes are decoded to UTF-32, masked by the engine, then encoded as UTF-8 and written. The
 * detector's guess picks the decoder: UTF-8 goes to from_utf8 and other encodings go through ICU,
 * with from_utf8 as the fallback when ICU cannot open a converter. Read and write failures both
 * leave as DocumentError, so callers need not know about FileWriteError.
 */
#include "text_pipeline.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomic_io.h"
#include "errors.h"
#include "mask_report_json.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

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
    std::string enc = detect_encoding(bytes);
    // ASCII is a subset of UTF-8, so both cases can share the from_utf8 path.
    if (enc.empty() || enc == "ASCII") enc = "UTF-8";
    std::u32string out;
    if (enc == "UTF-8" || !decode_with(bytes, enc, out)) return from_utf8(bytes);
    return out;
}

std::u32string _read_text_auto(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DocumentError("cannot open " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    // An empty file sets failbit on ss only, so it decodes as an empty string.
    ss << in.rdbuf();
    if (in.bad()) throw DocumentError("cannot read " + path);
    return decode_text_auto(ss.str());
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
    try {
        atomic_write_bytes(path, bytes);
    } catch (const FileWriteError& e) {
        throw DocumentError(e.what());
    }
}

json pipeline_report_json(const PipelineResult& r) {
    return document_report_to_json(r.report, {r.original_text, r.masked_text});
}

PipelineResult process_text_file(const std::string& src_path, const std::string& dst_path,
                                 MaskingEngine& engine) {
    PipelineResult r;
    r.original_text = _read_text_auto(src_path);
    // The engine is given the bare file name, without its directories: "in/a.txt" becomes "a.txt".
    auto masked = engine.mask_text_with_report(r.original_text, fs::path(src_path).filename().string());
    r.masked_text = std::move(masked.masked_text);
    r.report = DocumentReport(std::move(masked.report));
    // The write comes before the last report entries, so a failed write throws and no result is
    // returned.
    write_file_atomically(dst_path, to_utf8(r.masked_text));
    r.report.add(DocumentReport::Key::masked_text_generated);
    r.report.add(DocumentReport::Key::original_text_used);
    r.out_path = dst_path;
    return r;
}

}  // namespace mireval
