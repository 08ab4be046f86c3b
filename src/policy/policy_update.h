// Reviewer decisions that outlast the current document. "Always keep" appends
// the finding's text to the policy allow-list (global.allowlist.terms); "always
// mask as company" appends it to the company dictionary. Every call rewrites
// the policy file atomically (even when nothing changed) and appends one
// record to the audit log. Failures propagate as Error / PolicyError;
// dictionary lines written before a failure stay.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mireval {

inline constexpr const char* ALWAYS_KEEP = "ALWAYS_KEEP";
inline constexpr const char* ALWAYS_MASK_AS_COMPANY = "ALWAYS_MASK_AS_COMPANY";

// `spans`: list of {span_id, original, ...}; `user_actions`: {doc_id,
// actions: [{span_id, op}, ...]}. Returns {applied: [{op, term[, skipped]}],
// policy_path}. An action whose span_id matches no span is ignored.
nlohmann::ordered_json apply_user_actions(const std::filesystem::path& policy_yaml_path,
                                          const nlohmann::ordered_json& spans,
                                          const nlohmann::ordered_json& user_actions,
                                          const std::filesystem::path& custom_companies_path,
                                          const std::filesystem::path& audit_log_path);

// Appends `term`, trimmed, as one line of a one-term-per-line dictionary,
// unless it is blank or the dictionary already holds it (lines compared
// trimmed). A last line without a line break gets one first. Returns whether
// a line was written.
bool _append_line(const std::filesystem::path& path, std::string_view term);

}  // namespace mireval
