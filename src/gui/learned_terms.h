// Learned terms: what "常に残す" and "常に社名としてマスク" taught the policy, read
// back for the reviewer and removable again. The allow-list lives in the
// policy file (global.allowlist.terms), the company names in the company
// dictionary (one term per line). Every removal rewrites its file atomically
// and appends an audit record; the policy file loses only the removed item's
// line, its comments and layout stay.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mireval {

std::vector<std::string> read_allowlist_terms(const std::filesystem::path& policy_path);
std::vector<std::string> read_dictionary_terms(const std::filesystem::path& dictionary_path);

// Both return whether the term was there. Throw Error / PolicyError when a
// file cannot be read or written.
bool remove_allowlist_term(const std::filesystem::path& policy_path, const std::string& term,
                           const std::string& audit_path);
bool remove_dictionary_term(const std::filesystem::path& dictionary_path, const std::string& term,
                            const std::string& audit_path);

}  // namespace mireval
