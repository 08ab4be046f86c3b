// Report summaries: what file went in, what came out, how the findings split
// by entity type and by reason, what the PDF post-check said and where the
// audit chain stands.
//
// Every function is defensive: an absent or empty input, or a file that does
// not exist or cannot be read, gives a record with "", 0 or nothing in the
// missing places. Reports and hits are only read, never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document_report.h"
#include "report_hit.h"
#include "run_summary.h"

namespace mireval {

InputFileMeta compute_input_file_meta(const std::string& path);

// The post-check's digest and size are taken when it ran (a PDF run has
// already hashed its output); otherwise the file's.
OutputFileMeta compute_output_file_meta(const std::string& path, const DocumentReport& report);

// Types in the order of their first hit (an empty type counts as "UNKNOWN").
EntityStats compute_entity_stats(const ReportHitSource& hits);

// Non-empty reason -> number of hits, in the order of first appearance.
NamedCounts compute_user_actions_summary(const ReportHitSource& hits);

// None without a post-check (`post_check` null). Residual categories in the
// order of first appearance, "unknown" for an empty one.
std::optional<PostCheckSummary> compute_post_check_summary(const PostCheckResult* post_check);

// latest_entry_hash is "" when the log is missing or unreadable, "GENESIS"
// for a log without a chained record; chained_segments and
// unhashed_after_chain only for a log that exists (see audit_chain_shape).
// The hashes are not verified here. An empty path means "no log".
AuditChainSummary compute_audit_chain_summary(const std::string& audit_log_path);

// One of "manual_add", "forced_mask", "forced_other", "kept", "masked".
std::string derive_action_state(const ReportHit& hit);

// Each returns its fallback ("", 0 or "unknown") on any failure.
std::string _safe_file_sha256(const std::string& path);
int64_t _safe_file_size(const std::string& path);
std::string _safe_file_mtime_iso(const std::string& path);
int64_t _safe_pdf_page_count(const std::string& path);
std::string _safe_app_version();

}  // namespace mireval
