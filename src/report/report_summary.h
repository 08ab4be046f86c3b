// Report summaries: what file went in, what came out, how the findings split
// by entity type and by reason, what the PDF post-check said and where the
// audit chain stands.
//
// Every function is defensive: an absent or empty input, or a file that does
// not exist or cannot be read, gives a value of the same shape with "", 0,
// null or empty mappings in the missing places. Values of the wrong kind (a
// count that is not a number) are not guarded against and throw. Reports and
// hits are only read, never changed.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "report_hit.h"

namespace mireval {

using json = nlohmann::ordered_json;

// input_filename, input_ext, input_size, input_sha256, input_mtime,
// input_page_count, processed_at, app_version.
json compute_input_file_meta(const std::string& path);

// output_filename, output_size, output_sha256, pdf_engine,
// post_check_severity, image_only_passed. The post-check's digest and size
// are taken when set (a PDF run has already hashed its output).
json compute_output_file_meta(const std::string& path, const json& report);

// Entity type -> {total, masked, kept, review, forced, manual}, types in the
// order of their first hit (an empty type counts as "UNKNOWN").
json compute_entity_stats(const std::vector<ReportHit>& hits);

// Non-empty reason -> number of hits, in the order of first appearance.
json compute_user_actions_summary(const std::vector<ReportHit>& hits);

// Empty mapping without a post-check; otherwise severity_level, passed,
// warnings_count, errors_count, image_only_passed, residuals_count,
// residuals_by_category, output_sha256.
json compute_post_check_summary(const json& report);

// audit_log_path, audit_log_exists, latest_entry_hash ("" when the log is
// missing or unreadable, "GENESIS" for a log without a chained record), and
// for a log that exists chained_segments and unhashed_after_chain (see
// audit_chain_shape). The hashes are not verified here. An empty path means
// "no log".
json compute_audit_chain_summary(const std::string& audit_log_path);

// One of "manual_add", "forced_mask", "forced_other", "kept", "masked".
std::string derive_action_state(const ReportHit& hit);

// Each returns its fallback ("", 0 or "unknown") on any failure.
std::string _safe_file_sha256(const std::string& path);
int64_t _safe_file_size(const std::string& path);
std::string _safe_file_mtime_iso(const std::string& path);
int64_t _safe_pdf_page_count(const std::string& path);
std::string _safe_app_version();

}  // namespace mireval
