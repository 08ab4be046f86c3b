// The JSON forms of the engine's records, in one place: the masking report
// (keys in their documented order), the CLI's `mask-text` object around it,
// and the analyzer's findings list of `analyze`. Each is written by one
// serializer that either streams text (JsonWriter) or builds a JSON tree
// (JsonTreeWriter) for callers that still add keys to the report; both give
// the same bytes once dumped with the same indent.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>
#include <vector>

#include "finding.h"
#include "mask_report.h"

namespace mireval {

// The report as a JSON tree:
// doc_id, party_auto, summary, hits, review, review_threshold,
// runtime_overrides, ocr_normalize. Hits have the keys doc_id, entity_type,
// start, end, score, original, replacement, reason, source, then rule_id and
// description when present; review items are the flagged hits with
// review_flag: true after them.
nlohmann::ordered_json mask_report_to_json(const MaskReport& report);

// {"masked_text": …, "report": …} written to `out` as it is made, indented
// by `indent` spaces a level (< 0: compact).
void write_mask_text_output(std::ostream& out, std::u32string_view masked_text, const MaskReport& report,
                            int indent = 2);

// The findings as a JSON list, each with the keys start, end, entity_type,
// score, pattern, rule_id, description, source.
void write_findings_json(std::ostream& out, const std::vector<Finding>& findings, int indent = 2);

}  // namespace mireval
