// The run's summaries as records: what file went in, what came out, how the
// findings split by entity type and by reason, what the PDF post-check said
// and where the audit chain stands. report_summary.h computes them; the
// report JSON, the review payload and the HTML page show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mireval {

struct InputFileMeta {
    std::string input_filename;
    std::string input_ext;  // lower case, with its dot
    int64_t input_size = 0;
    std::string input_sha256;
    std::string input_mtime;
    int64_t input_page_count = 0;  // PDF only
    std::string processed_at;
    std::string app_version;
};

struct OutputFileMeta {
    std::string output_filename;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string pdf_engine;
    std::string post_check_severity;
    std::optional<bool> image_only_passed;  // none without a post-check
};

struct EntityCounts {
    int64_t total = 0;
    int64_t masked = 0;
    int64_t kept = 0;
    int64_t review = 0;
    int64_t forced = 0;
    int64_t manual = 0;
};

// Entity type -> counters, in the order of the first hit of each type.
using EntityStats = std::vector<std::pair<std::string, EntityCounts>>;

// Name -> count, in the order of first appearance.
using NamedCounts = std::vector<std::pair<std::string, int64_t>>;

struct PostCheckSummary {
    std::string severity_level;
    bool passed = false;
    int64_t warnings_count = 0;
    int64_t errors_count = 0;
    bool image_only_passed = false;
    int64_t residuals_count = 0;
    NamedCounts residuals_by_category;
    std::string output_sha256;
};

struct AuditChainSummary {
    std::string audit_log_path;
    bool audit_log_exists = false;
    std::string latest_entry_hash;
    // Only for a log that exists.
    std::optional<int64_t> chained_segments;
    std::optional<int64_t> unhashed_after_chain;
};

struct RunSummaries {
    InputFileMeta input_file;
    OutputFileMeta output_file;
    EntityStats entity_stats;
    NamedCounts user_actions_summary;
    std::optional<PostCheckSummary> post_check_summary;  // none: no post-check
    AuditChainSummary audit_chain_summary;
};

}  // namespace mireval
