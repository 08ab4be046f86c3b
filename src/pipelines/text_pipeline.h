// The plain-text route: any input that is neither DOCX nor PDF is read as
// text with its encoding detected, masked by the engine and written back as
// UTF-8 with its own line breaks.
#pragma once

#include <string>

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

// Decodes bytes as _read_text_auto does (exposed for tests).
std::u32string decode_text_auto(const std::string& bytes);

PipelineResult process_text_file(const std::string& src_path, const std::string& dst_path,
                                 MaskingEngine& engine);

// atomic_write_bytes for documents: a failed write leaves no half-written
// file and throws DocumentError.
void write_file_atomically(const std::string& path, const std::string& bytes);

}  // namespace mireval
