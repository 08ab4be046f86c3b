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

#include "document_report.h"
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

// The texts a document report names (original_text_used,
// masked_text_generated): the run's analysed and masked text.
struct DocumentTexts {
    std::u32string_view original;
    std::u32string_view masked;
};

// The report of a document run: the engine's keys as above, each hit
// followed by its extras, the review list as the route left it, then the
// route's keys in the order it added them (docx_warnings, pdf_warnings: lists
// of text; pdf_engine; ocr_pages: page numbers; post_check as the check wrote
// it; pdf_stats: pages, rects_drawn, dpi, image_format, engine,
// post_check_severity, image_only_passed; then the run's summaries as they
// were computed).
nlohmann::ordered_json document_report_to_json(const DocumentReport& report,
                                               const DocumentTexts& texts);

// The report key of an added section.
const char* report_key_name(DocumentReport::Key k);

// Reads back what document_report_to_json wrote (the texts' values are not
// kept, only where their keys stand). Throws Error on a key or a value it
// does not know.
DocumentReport document_report_from_json(const nlohmann::ordered_json& report);

// The summary of key `k` (DocumentReport::Key::input_file ...
// Key::audit_chain_summary), whether set or not. Input: input_filename,
// input_ext, input_size, input_sha256, input_mtime, input_page_count,
// processed_at, app_version. Output: output_filename, output_size,
// output_sha256, pdf_engine, post_check_severity, image_only_passed (null
// without a post-check). Entity stats: type -> {total, masked, kept, review,
// forced, manual}. User actions: reason -> count. Post-check summary: empty
// without a post-check, else severity_level, passed, warnings_count,
// errors_count, image_only_passed, residuals_count, residuals_by_category,
// output_sha256. Audit chain: audit_log_path, audit_log_exists,
// latest_entry_hash, then chained_segments and unhashed_after_chain when set.
nlohmann::ordered_json run_summary_to_json(const DocumentReport& report, DocumentReport::Key k);

// The report's `party_auto`, `summary` and `pdf_stats` sections alone.
nlohmann::ordered_json party_names_to_json(const PartyNames& parties);
nlohmann::ordered_json hit_summary_to_json(const HitSummary& summary);
nlohmann::ordered_json pdf_stats_to_json(const PdfStats& stats);

// {"masked_text": …, "report": …} written to `out` as it is made, indented
// by `indent` spaces a level (< 0: compact).
void write_mask_text_output(std::ostream& out, std::u32string_view masked_text, const MaskReport& report,
                            int indent = 2);

// The findings as a JSON list, each with the keys start, end, entity_type,
// score, pattern, rule_id, description, source.
void write_findings_json(std::ostream& out, const std::vector<Finding>& findings, int indent = 2);

}  // namespace mireval
