#include "policy_update.h"

#include "utf8_check.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "atomic_io.h"
#include "audit_log.h"
#include "errors.h"
#include "policy_loader.h"

namespace mireval {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

#ifdef _WIN32
// The dictionary is opened in binary mode, where the stream does not translate line breaks, so the
// platform's own form is spelled out here.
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
    // Starting with first at the end and last at 0 makes blank input fail first < last. For an
    // ideographic space, A and another such space (3 + 1 + 3 bytes), first becomes 3 and last 4,
    // which leaves the A.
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
    // Each reference is taken after the insertion into its parent: an ordered object keeps its
    // entries in a vector, so adding a key can move the others. A key that is present but null
    // counts as a wrong shape.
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
    // The replace handler turns ill-formed UTF-8 into U+FFFD, where the default one would throw.
    return id.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, const json*> index_spans(const json& spans) {
    if (!spans.is_array()) throw Error("spans is not a list");
    std::map<std::string, const json*> by_id;
    for (const json& span : spans) {
        if (!span.is_object() || !span.contains("span_id")) throw Error("span without span_id");
        // The pointers lead into the caller's list, which must outlive the map. When an id occurs
        // twice, the later span wins.
        by_id[id_key(span["span_id"])] = &span;
    }
    return by_id;
}

std::string original_of(const json& span) {
    const auto it = span.find("original");
    // A missing or null original gives the empty string, which the keep branch passes over and
    // _append_line does not write.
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


// ------------------------------------------------------------------------
// Editing the allow-list in the policy file's own text

// One line of the file: its text without the line break, and the break.
struct Line {
    std::string text;
    std::string eol;
};

struct Lines {
    std::string bom;
    std::vector<Line> lines;
    std::string eol;  // for lines written anew: CR LF when the file uses it
};

Lines split_lines(std::string_view text) {
    Lines out;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        out.bom = "\xEF\xBB\xBF";
        text.remove_prefix(3);
    }
    out.eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        std::string_view raw = text.substr(at, nl == std::string_view::npos ? text.npos : nl - at);
        std::string eol = nl == std::string_view::npos ? "" : "\n";
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
            eol.insert(0, "\r");
        }
        out.lines.push_back({std::string(raw), std::move(eol)});
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

std::string joined(const Lines& l) {
    std::string out = l.bom;
    for (const Line& line : l.lines) out += line.text + line.eol;
    return out;
}

size_t indent_of(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    return n;
}

// A line that holds something: neither blank nor only a comment.
bool is_content(std::string_view s) {
    const size_t n = s.find_first_not_of(" \t");
    return n != std::string_view::npos && s[n] != '#';
}

std::string_view trim_spaces(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// What follows "key:" on a line that holds that plain key at `indent`
// exactly, trimmed; nothing when the line is another one.
std::optional<std::string> key_value(std::string_view line, size_t indent, std::string_view key) {
    if (indent_of(line) != indent) return std::nullopt;
    std::string_view rest = line.substr(indent);
    if (rest.substr(0, key.size()) != key) return std::nullopt;
    rest.remove_prefix(key.size());
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    if (rest.empty() || rest[0] != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return std::nullopt;
    return std::string(trim_spaces(rest));
}

bool holds_no_value(const std::string& v) { return v.empty() || v[0] == '#'; }

// The block under the key line `head` indented `indent`: it ends before the
// next content line indented `indent` or less. `last` is its last content
// line (`head` when it has none), `child` the indent of its first.
struct Block {
    size_t end;
    size_t last;
    std::optional<size_t> child;
};

Block block_after(const Lines& l, size_t head, size_t indent) {
    Block b{l.lines.size(), head, std::nullopt};
    for (size_t i = head + 1; i < l.lines.size(); ++i) {
        const std::string& t = l.lines[i].text;
        if (!is_content(t)) continue;
        const size_t ind = indent_of(t);
        if (ind <= indent) {
            b.end = i;
            break;
        }
        if (!b.child) b.child = ind;
        b.last = i;
    }
    return b;
}

// The one line in [from, to) holding `key` at `indent`; nothing when there is
// none, and an error marker (to) when there are two.
std::optional<size_t> find_key(const Lines& l, size_t from, size_t to, size_t indent,
                               std::string_view key) {
    std::optional<size_t> found;
    for (size_t i = from; i < to; ++i)
        if (key_value(l.lines[i].text, indent, key)) {
            if (found) return to;
            found = i;
        }
    return found;
}

// A term as one item of a block list, in the policy writer's own quoting.
std::string block_scalar(const std::string& term) {
    Policy probe = Policy::object();
    probe["t"] = Policy::array({term});
    const std::string text = dump_policy_text(probe);
    const size_t dash = text.find('-');
    std::string item = text.substr(dash + 1);
    while (!item.empty() && (item.back() == '\n' || item.back() == '\r')) item.pop_back();
    return std::string(trim_spaces(item));
}

// The same inside a one-line flow list, where , [ ] { } end a plain scalar.
std::string flow_scalar(const std::string& term) {
    const std::string plain = block_scalar(term);
    if (plain.find_first_of(",[]{}") == std::string::npos) return plain;
    return json(term).dump(-1, ' ', false);
}

void insert_lines(Lines& l, size_t after, const std::vector<std::string>& texts) {
    // A last line without a break gets one before anything follows it.
    if (l.lines[after].eol.empty()) l.lines[after].eol = l.eol;
    std::vector<Line> added;
    for (const std::string& t : texts) added.push_back({t, l.eol});
    l.lines.insert(l.lines.begin() + static_cast<std::ptrdiff_t>(after) + 1, added.begin(),
                   added.end());
}

// The value one list item stands for, read the way the policy file is read.
std::optional<Policy> item_value(std::string_view item_text) {
    try {
        const Policy p =
            load_policy_text("t:\n" + std::string(trim_spaces(item_text)) + "\n", "list item");
        if (p.is_object() && p.contains("t") && p["t"].is_array() && p["t"].size() == 1)
            return p["t"][0];
    } catch (const Error&) {
    }
    return std::nullopt;
}

bool is_removed(const std::optional<Policy>& value, const std::vector<std::string>& removed) {
    return value && value->is_string() &&
           std::find(removed.begin(), removed.end(), value->get<std::string>()) != removed.end();
}

// The top-level items of a one-line flow list between its brackets, split at
// the commas outside quotes; each keeps the blanks around it. Nothing when
// the list does not close on its line or is followed by more than a comment.
std::optional<std::vector<std::string>> flow_items(std::string_view v, size_t& close) {
    std::vector<std::string> items;
    std::string cur;
    char quote = 0;
    int depth = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (quote) {
            cur += c;
            if (quote == '"' && c == '\\' && i + 1 < v.size()) {
                cur += v[++i];
            } else if (c == quote) {
                if (quote == '\'' && i + 1 < v.size() && v[i + 1] == '\'') {
                    cur += v[++i];
                } else {
                    quote = 0;
                }
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' && depth == 0) {
            close = i;
            items.push_back(cur);
            const std::string_view after = trim_spaces(v.substr(i + 1));
            if (!after.empty() && after[0] != '#') return std::nullopt;
            return items;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    return std::nullopt;
}

// The terms line's flow list with `removed` taken out and `added` put at its
// end; the other items keep their text and spacing.
std::optional<std::string> edit_flow_line(const std::string& line, size_t value_at,
                                          const std::vector<std::string>& added,
                                          const std::vector<std::string>& removed) {
    const std::string_view v = std::string_view(line).substr(value_at);
    size_t close = 0;
    const std::optional<std::vector<std::string>> items = flow_items(v, close);
    if (!items) return std::nullopt;
    std::vector<std::string> kept;
    const bool empty = items->size() == 1 && trim_spaces(items->front()).empty();
    if (!empty)
        for (const std::string& item : *items) {
            if (trim_spaces(item).empty()) return std::nullopt;  // "[a,,b]" or "[a, ]"
            if (!is_removed(item_value("[" + item + "]"), removed)) kept.push_back(item);
        }
    // The first item kept takes the first item's leading blanks.
    if (!kept.empty() && !items->empty() && kept.front() != items->front()) {
        const std::string lead(items->front().substr(0, items->front().find_first_not_of(' ')));
        kept.front() = lead + std::string(trim_spaces(kept.front()));
    }
    std::string inner;
    for (size_t k = 0; k < kept.size(); ++k) inner += (k ? "," : "") + kept[k];
    for (const std::string& term : added) {
        if (!trim_spaces(inner).empty()) {
            // Right after the last item, not after the blanks before "]".
            const size_t tail = inner.find_last_not_of(' ') + 1;
            inner = inner.substr(0, tail) + ", " + flow_scalar(term) + inner.substr(tail);
        } else {
            inner = flow_scalar(term);
        }
    }
    return line.substr(0, value_at + 1) + inner + line.substr(value_at + close);
}

// `text` with `removed` taken out of global.allowlist.terms and `added`
// appended to it, every other byte kept; the keys on the way are written
// where missing. Nothing when the file's form is not one edited in place
// (flow mappings, quoted keys, a list item over more than one line).
std::optional<std::string> edit_in_place(std::string_view text, const std::vector<std::string>& added,
                                         const std::vector<std::string>& removed) {
    Lines l = split_lines(text);
    std::vector<std::string> items;
    for (const std::string& term : added) items.push_back(block_scalar(term));
    const auto new_items = [&](size_t indent) {
        std::vector<std::string> out;
        for (const std::string& item : items) out.push_back(std::string(indent, ' ') + "- " + item);
        return out;
    };
    const auto with_heads = [&](std::vector<std::string> heads, size_t item_indent) {
        for (std::string& item : new_items(item_indent)) heads.push_back(std::move(item));
        return heads;
    };

    const std::optional<size_t> g = find_key(l, 0, l.lines.size(), 0, "global");
    if (g == l.lines.size()) return std::nullopt;
    if (!g) {
        if (items.empty()) return joined(l);
        std::vector<std::string> block = with_heads({"global:", "  allowlist:", "    terms:"}, 6);
        if (l.lines.empty()) {
            for (const std::string& t : block) l.lines.push_back({t, l.eol});
        } else {
            insert_lines(l, l.lines.size() - 1, block);
        }
        return joined(l);
    }
    if (!holds_no_value(*key_value(l.lines[*g].text, 0, "global"))) return std::nullopt;
    const Block gb = block_after(l, *g, 0);
    if (!gb.child) return std::nullopt;
    const size_t ci = *gb.child;

    const std::optional<size_t> a = find_key(l, *g + 1, gb.end, ci, "allowlist");
    if (a == gb.end) return std::nullopt;
    if (!a) {
        if (items.empty()) return joined(l);
        const std::string pad(ci, ' ');
        insert_lines(l, gb.last, with_heads({pad + "allowlist:", pad + "  terms:"}, ci + 4));
        return joined(l);
    }
    if (!holds_no_value(*key_value(l.lines[*a].text, ci, "allowlist"))) return std::nullopt;
    const Block ab = block_after(l, *a, ci);
    if (!ab.child) return std::nullopt;
    const size_t ai = *ab.child;

    const std::optional<size_t> t = find_key(l, *a + 1, ab.end, ai, "terms");
    if (t == ab.end) return std::nullopt;
    if (!t) {
        if (items.empty()) return joined(l);
        insert_lines(l, ab.last, with_heads({std::string(ai, ' ') + "terms:"}, ai + 2));
        return joined(l);
    }
    const std::string value = *key_value(l.lines[*t].text, ai, "terms");
    if (!value.empty() && value[0] == '[') {
        const size_t at = l.lines[*t].text.find('[', ai);
        const std::optional<std::string> edited = edit_flow_line(l.lines[*t].text, at, added, removed);
        if (!edited) return std::nullopt;
        l.lines[*t].text = *edited;
        return joined(l);
    }
    if (!holds_no_value(value)) return std::nullopt;

    // A block list: one "- item" line per item, all at one indent, which may
    // be the key's own.
    std::vector<size_t> item_lines;
    std::optional<size_t> item_indent;
    for (size_t i = *t + 1; i < l.lines.size(); ++i) {
        const std::string& s = l.lines[i].text;
        if (!is_content(s)) continue;
        const size_t ind = indent_of(s);
        const bool dash = ind < s.size() && s[ind] == '-' && (ind + 1 == s.size() || s[ind + 1] == ' ');
        if (ind < ai || (ind == ai && !dash)) break;
        if (!item_indent) item_indent = ind;
        if (!dash || ind != *item_indent) return std::nullopt;  // an item over several lines
        item_lines.push_back(i);
    }
    if (item_lines.empty()) return std::nullopt;
    std::vector<size_t> gone;
    for (size_t i : item_lines)
        if (is_removed(item_value(l.lines[i].text), removed)) gone.push_back(i);
    const size_t last = item_lines.back();
    if (gone.size() == item_lines.size() && items.empty()) {
        // No item left: the key holds an empty list, not nothing.
        const std::string& head = l.lines[*t].text;
        const size_t comment = head.find('#', head.find(':'));
        l.lines[*t].text = std::string(ai, ' ') + "terms: []" +
                           (comment == std::string::npos ? "" : " " + head.substr(comment));
    }
    const bool ends_unbroken = l.lines.back().eol.empty();
    std::vector<Line> out;
    for (size_t i = 0; i < l.lines.size(); ++i) {
        if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(l.lines[i]);
        // New items go after the last item, so a comment after the list
        // stays after it.
        if (i == last && !items.empty()) {
            if (out.back().eol.empty()) out.back().eol = l.eol;
            for (const std::string& item : new_items(*item_indent)) out.push_back({item, l.eol});
        }
    }
    // The file's unterminated last line was a removed item: the file still
    // ends without a break.
    if (ends_unbroken && !out.empty() && gone.size() && gone.back() == l.lines.size() - 1)
        out.back().eol.clear();
    l.lines = std::move(out);
    return joined(l);
}

// `text` with its top-level "global" section replaced by the writer's text
// for `global`, every other line kept; nothing when there is no such line.
std::optional<std::string> with_global_rewritten(std::string_view text, const Policy& global) {
    Lines l = split_lines(text);
    const std::optional<size_t> g = find_key(l, 0, l.lines.size(), 0, "global");
    if (!g || g == l.lines.size()) return std::nullopt;
    const Block gb = block_after(l, *g, 0);
    Policy section = Policy::object();
    section["global"] = global;
    std::string dumped = dump_policy_text(section);
    std::vector<Line> replacement;
    for (const Line& line : split_lines(dumped).lines) replacement.push_back({line.text, l.eol});
    if (l.lines[gb.last].eol.empty()) replacement.back().eol.clear();
    l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(*g),
                  l.lines.begin() + static_cast<std::ptrdiff_t>(gb.last) + 1);
    l.lines.insert(l.lines.begin() + static_cast<std::ptrdiff_t>(*g), replacement.begin(),
                   replacement.end());
    return joined(l);
}

const json* terms_in(const json& policy) {
    if (!policy.is_object()) return nullptr;
    const auto g = policy.find("global");
    if (g == policy.end() || !g->is_object()) return nullptr;
    const auto a = g->find("allowlist");
    if (a == g->end() || !a->is_object()) return nullptr;
    const auto t = a->find("terms");
    if (t == a->end() || !t->is_array()) return nullptr;
    return &*t;
}

bool reads_as(const std::string& text, const Policy& expected, const fs::path& path) {
    try {
        return load_policy_text(text, path) == expected;
    } catch (const Error&) {
        return false;
    }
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

std::string allowlist_edited_text(std::string_view text, const Policy& updated,
                                  const fs::path& path) {
    const Policy before = load_policy_text(std::string(text), path);
    // Fails early, before any text is made, for a term YAML text cannot carry.
    const std::string whole = dump_policy_text(updated);
    const json* old_terms = terms_in(before);
    const json* new_terms = terms_in(updated);
    if (new_terms) {
        // What left the list, and what was appended to what stayed.
        std::vector<std::string> removed;
        json stayed = json::array();
        bool strings = true;
        if (old_terms)
            for (const json& t : *old_terms) {
                if (std::find(new_terms->begin(), new_terms->end(), t) != new_terms->end()) {
                    stayed.push_back(t);
                } else if (t.is_string()) {
                    removed.push_back(t.get<std::string>());
                } else {
                    strings = false;
                }
            }
        std::vector<std::string> added;
        const bool prefix = stayed.size() <= new_terms->size() &&
                            std::equal(stayed.begin(), stayed.end(), new_terms->begin());
        if (prefix)
            for (size_t k = stayed.size(); k < new_terms->size(); ++k) {
                if (!(*new_terms)[k].is_string()) strings = false;
                else added.push_back((*new_terms)[k].get<std::string>());
            }
        if (prefix && strings)
            if (const std::optional<std::string> edited = edit_in_place(text, added, removed);
                edited && reads_as(*edited, updated, path))
                return *edited;
    }
    if (updated.contains("global"))
        if (const std::optional<std::string> edited = with_global_rewritten(text, updated["global"]);
            edited && reads_as(*edited, updated, path))
            return *edited;
    return whole;
}

Policy update_allowlist(const fs::path& policy_yaml_path,
                        const std::function<bool(json& terms)>& change) {
    const std::string text = read_policy_bytes(policy_yaml_path);
    Policy policy = load_policy_text(text, policy_yaml_path);
    json& terms = allowlist_terms(policy);
    if (!change(terms)) return policy;
    const std::string edited = allowlist_edited_text(text, policy, policy_yaml_path);
    try {
        atomic_write_text(policy_yaml_path, edited);
    } catch (const FileWriteError& e) {
        throw PolicyError("cannot write policy file: " + e.path() + ": " + e.reason());
    }
    return policy;
}

json apply_user_actions(const fs::path& policy_yaml_path, const json& spans,
                        const json& user_actions, const fs::path& custom_companies_path,
                        const fs::path& audit_log_path) {
    if (!user_actions.is_object()) throw Error("user actions are not a mapping");
    json applied = json::array();
    // The policy file is written on every call, also when nothing changed;
    // only the allow-list's own lines change in it.
    update_allowlist(policy_yaml_path, [&](json& terms) {
        const std::map<std::string, const json*> spans_by_id = index_spans(spans);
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
        return true;
    });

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
