/*
 * Reads back the terms taught to the policy and removes single terms again. The allow-list is
 * reached through the policy loader and update_allowlist, since it is one node inside a larger
 * file, while the company dictionary is read and rewritten here line by line. Both removals follow
 * one order: find the term, change the file, then append the audit record, so a term that was not
 * there adds no record.
 */
#include "learned_terms.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "atomic_io.h"
#include "audit_log.h"
#include "errors.h"
#include "policy_loader.h"
#include "policy_update.h"

namespace mireval {

using json = nlohmann::ordered_json;

namespace {

std::string strip_ascii(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The result points into `policy`, so it is valid only while that object lives. A missing or
// wrongly typed step on the path gives nullptr, not an exception.
const json* allowlist_of(const json& policy) {
    auto g = policy.find("global");
    if (g == policy.end() || !g->is_object()) return nullptr;
    auto a = g->find("allowlist");
    if (a == g->end() || !a->is_object()) return nullptr;
    auto t = a->find("terms");
    if (t == a->end() || !t->is_array()) return nullptr;
    return &*t;
}

void audit_removal(const std::string& audit_path, const char* list, const std::string& term) {
    append_audit_log(audit_path,
                     json{{"action", "learned_term_removed"}, {"list", list}, {"term", term}});
}

}  // namespace

std::vector<std::string> read_allowlist_terms(const std::filesystem::path& policy_path) {
    std::vector<std::string> out;
    const Policy policy = load_policy(policy_path);
    if (const json* terms = allowlist_of(policy))
        for (const auto& t : *terms)
            if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

std::vector<std::string> read_dictionary_terms(const std::filesystem::path& dictionary_path) {
    std::vector<std::string> out;
    std::ifstream in(dictionary_path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Trimming also takes off the carriage return that binary reading leaves at the end of a
        // CRLF line.
        line = strip_ascii(line);
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

bool remove_allowlist_term(const std::filesystem::path& policy_path, const std::string& term,
                           const std::string& audit_path) {
    if (!allowlist_of(load_policy(policy_path))) return false;
    bool removed = false;
    // Only the item's own line leaves the file; the user's comments stay.
    update_allowlist(policy_path, [&](json& list) {
        const auto before = list.size();
        // Takes out every entry equal to the string, so duplicates go together; the result tells
        // update_allowlist whether the list changed.
        list.erase(std::remove(list.begin(), list.end(), json(term)), list.end());
        removed = list.size() != before;
        return removed;
    });
    if (!removed) return false;
    audit_removal(audit_path, "allowlist", term);
    return true;
}

bool remove_dictionary_term(const std::filesystem::path& dictionary_path, const std::string& term,
                            const std::string& audit_path) {
    std::ifstream in(dictionary_path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::string out;
    bool removed = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // Each piece keeps its line break, so the other lines are copied byte for byte. For "A\nB"
        // the pieces are 0 to 2 and 2 to 3, the last one ending where the text ends.
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(at, end - at);
        if (strip_ascii(line) == term)
            removed = true;
        else
            out += line;
        at = end;
    }
    if (!removed) return false;
    atomic_write_bytes(dictionary_path, out);
    audit_removal(audit_path, "custom_companies", term);
    return true;
}

}  // namespace mireval
