// Reviewer decisions that outlast the current document. "Always keep" appends
// the finding's text to the policy allow-list (global.allowlist.terms); "always
// mask as company" appends it to the company dictionary. Every call rewrites
// the policy file atomically (even when nothing changed) and appends one
// record to the audit log. Failures propagate as Error / PolicyError;
// dictionary lines written before a failure stay.
//
// The policy file is the user's own text: a change of the allow-list inserts
// or removes the one list item line (or edits the one line of a flow list
// "[a, b]", or adds the keys that are missing), and every other byte of the
// file, its comments and line breaks included, stays as it was. The edited
// text is read back before it is written; when it would not read as the
// intended policy (a form this editing does not handle: a flow mapping, a
// quoted key, an item over several lines), the "global" section alone is
// written anew and the lines outside it stay; only when that fails too is
// the whole file written by the policy writer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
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

// Reads the policy file, lets `change` edit global.allowlist.terms (each of
// global, allowlist and terms created when missing; PolicyError when one has
// the wrong shape) and, when `change` returns true, writes the file back as
// allowlist_edited_text makes it. Returns the policy as changed.
nlohmann::ordered_json update_allowlist(const std::filesystem::path& policy_yaml_path,
                                        const std::function<bool(nlohmann::ordered_json& terms)>& change);

// `text`, a policy file's bytes, made to read as `updated`, which differs from
// what `text` reads as in global.allowlist.terms only (terms removed from it,
// terms appended to it, the keys on the way added). `path` names the file in
// errors. Throws PolicyError when `text` is no policy or `updated` holds
// something YAML text cannot carry.
std::string allowlist_edited_text(std::string_view text, const nlohmann::ordered_json& updated,
                                  const std::filesystem::path& path);

// Appends `term`, trimmed, as one line of a one-term-per-line dictionary,
// unless it is blank or the dictionary already holds it (lines compared
// trimmed). A last line without a line break gets one first. Returns whether
// a line was written.
bool _append_line(const std::filesystem::path& path, std::string_view term);

}  // namespace mireval
