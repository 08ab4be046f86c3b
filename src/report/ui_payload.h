// The review payload: the JSON document that carries one run to the
// workbench. It restates the masking report in a flat, numbered form (one
// span per hit, a review list with context previews, warnings, post-check and
// summaries) and carries neither the original nor the masked text.
//
// Span ids "span_NNNNNN" and mark ids "mNNNNNN" follow the hit's position in
// the report's `hits`; the HTML report uses the same mark ids.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "document_report.h"

namespace mireval {

using json = nlohmann::ordered_json;

// Builds the payload (keys in their fixed order) from a run's report;
// `original_text` serves only for the context previews.
json build_review_payload(const std::string& doc_id, const std::u32string& original_text,
                          const DocumentReport& report);

// Writes the payload of build_review_payload to `path` as save_json writes
// it (the same bytes), as it is made rather than built whole first.
void save_review_payload(const std::string& path, const std::string& doc_id,
                         const std::u32string& original_text, const DocumentReport& report);

// Writes `payload` as UTF-8 JSON (two-space indent, non-ASCII as itself, no
// final line break, platform line separators), creating the folder when
// missing. The file is replaced in one step. Throws Error on a write failure.
void save_json(const std::string& path, const json& payload);

// Reads a UTF-8 JSON file, keeping key order. Throws Error when the file
// cannot be read or does not hold valid JSON.
json load_json(const std::string& path);

}  // namespace mireval
