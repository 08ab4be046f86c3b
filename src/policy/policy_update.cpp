#include "policy_update.h"

#include "utf8_check.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "atomic_io.h"
#include "audit_log.h"
#include "errors.h"
#include "policy_loader.h"

namespace mireval {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

// White space trimmed from dictionary terms: Unicode White_Space plus the
// ASCII separators U+001C..U+001F, so that an ideographic space (U+3000)
// around a company name is not kept.
constexpr std::array<std::pair<char32_t, char32_t>, 10> WHITE_SPACE_RANGES = {{
    {0x09, 0x0D},
    {0x1C, 0x20},
    {0x85, 0x85},
    {0xA0, 0xA0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

bool is_white_space(char32_t c) {
    return std::any_of(WHITE_SPACE_RANGES.begin(), WHITE_SPACE_RANGES.end(),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::string path_text(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// `s` without white space at either end. Throws Error for invalid UTF-8,
// which no dictionary line can hold.
std::string trimmed(std::string_view s) {
    size_t first = s.size(), last = 0;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t from = i;
        if (!utf8::next_code_point(s, i, cp)) throw Error("dictionary text is not valid UTF-8");
        if (!is_white_space(cp)) {
            first = std::min(first, from);
            last = i;
        }
    }
    return first < last ? std::string(s.substr(first, last - first)) : std::string();
}

// Makes sure global.allowlist.terms exists and returns it; an existing entry
// of the wrong shape is an error rather than being replaced.
json& allowlist_terms(json& policy) {
    if (!policy.contains("global")) policy["global"] = json::object();
    json& global = policy["global"];
    if (!global.is_object()) throw PolicyError("policy entry 'global' is not a mapping");
    if (!global.contains("allowlist")) global["allowlist"] = json::object();
    json& allowlist = global["allowlist"];
    if (!allowlist.is_object())
        throw PolicyError("policy entry 'global.allowlist' is not a mapping");
    if (!allowlist.contains("terms")) allowlist["terms"] = json::array();
    json& terms = allowlist["terms"];
    if (!terms.is_array()) throw PolicyError("policy entry 'global.allowlist.terms' is not a list");
    return terms;
}

// Span ids are compared as JSON values, so "1" and 1 stay different ids.
std::string id_key(const json& id) {
    return id.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, const json*> index_spans(const json& spans) {
    if (!spans.is_array()) throw Error("spans is not a list");
    std::map<std::string, const json*> by_id;
    for (const json& span : spans) {
        if (!span.is_object() || !span.contains("span_id")) throw Error("span without span_id");
        by_id[id_key(span["span_id"])] = &span;
    }
    return by_id;
}

std::string original_of(const json& span) {
    const auto it = span.find("original");
    if (it == span.end() || it->is_null()) return {};
    if (!it->is_string()) throw Error("span original is not text");
    return it->get<std::string>();
}

json entry(const json& op, const std::string& term) {
    json e = json::object();
    e["op"] = op;
    e["term"] = term;
    return e;
}

}  // namespace

bool _append_line(const fs::path& path, std::string_view term) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw FileWriteError(path_text(path), ec.message());
    }
    const std::string line = trimmed(term);
    if (line.empty()) return false;

    std::string existing;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        existing.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad()) throw Error("cannot read dictionary " + path_text(path));
        size_t from = 0;
        while (from < existing.size()) {
            const size_t nl = existing.find('\n', from);
            const std::string_view raw = std::string_view(existing).substr(from, nl - from);
            from = nl == std::string::npos ? existing.size() : nl + 1;
            if (trimmed(raw) == line) return false;
        }
    }

    std::string out;
    // Without this, the new term would be glued onto an unterminated last line.
    if (!existing.empty() && existing.back() != '\n' && existing.back() != '\r') out += LINE_END;
    out += line;
    out += LINE_END;
    // Written anew and renamed into place, like every file the product
    // writes: a link planted at the dictionary is replaced, never written
    // through, and a failed write leaves the old dictionary whole.
    atomic_write_bytes(path, existing + out);
    return true;
}

json apply_user_actions(const fs::path& policy_yaml_path, const json& spans,
                        const json& user_actions, const fs::path& custom_companies_path,
                        const fs::path& audit_log_path) {
    if (!user_actions.is_object()) throw Error("user actions are not a mapping");
    Policy policy = load_policy(policy_yaml_path);
    json& terms = allowlist_terms(policy);
    const std::map<std::string, const json*> spans_by_id = index_spans(spans);

    json applied = json::array();
    const json actions = user_actions.value("actions", json::array());
    if (!actions.is_array()) throw Error("user actions hold no list of actions");
    for (const json& action : actions) {
        if (!action.is_object() || !action.contains("span_id")) continue;
        const auto found = spans_by_id.find(id_key(action["span_id"]));
        if (found == spans_by_id.end()) continue;
        const std::string term = original_of(*found->second);
        const json op = action.value("op", json());

        if (op == ALWAYS_KEEP) {
            if (!term.empty() && std::find(terms.begin(), terms.end(), json(term)) == terms.end()) {
                terms.push_back(term);
                applied.push_back(entry(op, term));
            }
        } else if (op == ALWAYS_MASK_AS_COMPANY) {
            _append_line(custom_companies_path, term);
            applied.push_back(entry(op, term));
        } else {
            json skipped = entry(op, term);
            skipped["skipped"] = true;
            applied.push_back(std::move(skipped));
        }
    }

    dump_policy(policy, policy_yaml_path);

    json record = json::object();
    record["doc_id"] = user_actions.value("doc_id", json());
    record["actions"] = applied;
    append_audit_log(path_text(audit_log_path), record);

    json result = json::object();
    result["applied"] = std::move(applied);
    result["policy_path"] = path_text(policy_yaml_path);
    return result;
}

}  // namespace mireval
