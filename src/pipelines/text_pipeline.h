// The plain-text route: any input that is neither DOCX nor PDF is read as
// text with its encoding detected, masked by the engine and written back as
// UTF-8 with its own line breaks.
//
// The route fails closed: bytes that are not text (a package, an image, a
// legacy Office file, or a decoding that leaves many NULs, control
// characters or replacement characters) are refused with DocumentError
// rather than masked as noise, and so is a file above the size budget,
// before it is read. Control characters other than tab, line feed, form feed
// and carriage return are dropped from the text the route works on, so that
// one inside a value cannot split its finding; every offset of the report
// refers to that text, which is also what the masked file holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "document_report.h"
#include "masking_engine.h"

namespace mireval {

// What every document pipeline returns: the analysed text, the masked text,
// the report of the run and the path of the written masked document.
struct PipelineResult {
    std::u32string original_text;
    std::u32string masked_text;
    DocumentReport report;
    std::string out_path;
};

// The run's report as JSON (document_report_to_json with the run's texts).
json pipeline_report_json(const PipelineResult& r);

// Reads a whole file and decodes it with the encoding detector's best guess
// (UTF-8 when it has none or the guess is unknown); undecodable bytes become
// U+FFFD, line breaks stay as they are. Throws DocumentError when the file
// cannot be read.
std::u32string _read_text_auto(const std::string& path);

// Decodes bytes as _read_text_auto does (exposed for tests). UTF-16 without
// a byte-order mark is recognised by its NUL bytes, which the encoding
// detector does not look for.
std::u32string decode_text_auto(const std::string& bytes);

// Why `bytes` cannot be read as text ("" when they can): a known binary
// format by its first bytes.
std::string binary_format_of(std::string_view bytes);

// Why a decoded text is too doubtful to mask ("" when it is not): many
// replacement or control characters mean the guess of its encoding was
// wrong, or that it is no text at all; so does a piece of it that is no text
// (not_text_reason).
std::string doubtful_decoding_reason(std::u32string_view text);

// Drops the control characters a text must not carry into the engine (C0
// other than tab, line feed, form feed and carriage return; DEL; C1), in
// place. Returns how many were dropped.
size_t drop_control_chars(std::u32string& text);

// The text route with a budget: `max_bytes` (0: none) bounds the file's size.
PipelineResult process_text_file(const std::string& src_path, const std::string& dst_path,
                                 MaskingEngine& engine, uint64_t max_bytes = 0);

// atomic_write_bytes for documents: a failed write leaves no half-written
// file and throws DocumentError.
void write_file_atomically(const std::string& path, const std::string& bytes);
// The same for a text, written as UTF-8 as it is converted.
void write_text_file_atomically(const std::string& path, std::u32string_view text);

}  // namespace mireval
