#include "party_extractor.h"

#include <algorithm>
#include <unordered_set>

#include "text/regex.h"
#include "text/utf.h"

namespace mireval {
namespace {

constexpr std::u32string_view POSITION_ROLE = U"role";
constexpr std::u32string_view POSITION_STRUCTURAL = U"structural";
constexpr std::u32string_view POSITION_CUSTOM = U"custom";

// A party name, then （以下「label」という。）. The name holds no blank or
// bracket, so it can only begin at a line start or right after a separator;
// a name written with a blank inside is left to the label-only pass.
const Regex& PARTY_DEF_PAT() {
    static const Regex re{std::u32string_view(
        UR"re((?m)(?:^|[。、，,\n・と])\s*(?P<entity>(?:[^\s（(「『。、，,]{2,60}?))\s*(?:（|\()\s*以下\s*[「『｢\"](?P<label>[^」』｣\"]{1,20})[」』｣\"]\s*という\s*(?:。|）|\)))re")};
    return re;
}

// 「label」（name）: the label comes first and the name follows in brackets.
const Regex& REVERSE_PARTY_PAT() {
    static const Regex re{std::u32string_view(
        UR"re((?m)[「『｢\"](?P<label>[^」』｣\"]{1,10})[」』｣\"]\s*(?:（|\()\s*(?P<entity>.{2,60}?)\s*(?:）|\)))re")};
    return re;
}

// 以下「label」という anywhere, so that labels whose party name could not be
// read (a blank inside it, an unusual separator) are still allow-listed.
const Regex& ROLE_DEF_PAT() {
    static const Regex re{std::u32string_view(
        UR"re((?m)以下\s*[「『｢\"](?P<label>[^」』｣\"]{1,20})[」』｣\"]\s*という)re")};
    return re;
}

const Regex& _ROLE_PREFIX_RE() {
    static const Regex re{
        std::u32string_view(UR"re(^(?:委託者|受託者|売主|買主|貸主|借主|甲|乙)[・:：]?\s*)re")};
    return re;
}

// Connecting words and stray brackets that the name group may pick up at its
// front, tried in this order on every pass.
constexpr std::array<std::u32string_view, 10> _NAME_PREFIXES = {
    U"と", U"及び", U"および", U"・", U"、", U"，", U"\n", U"\r", U"）", U")",
};

// Particles that follow a name in running text.
constexpr std::array<std::u32string_view, 6> _NAME_SUFFIXES = {
    U"は", U"が", U"の", U"を", U"に", U"と",
};

// A short initialiser list would leave empty entries at the end of a table,
// and an empty label would then be allow-listed.
template <size_t N>
constexpr bool _all_non_empty(const std::array<std::u32string_view, N>& table) {
    return std::find(table.begin(), table.end(), std::u32string_view()) == table.end();
}
static_assert(_all_non_empty(party::TRADITIONAL_LABELS));
static_assert(_all_non_empty(party::KNOWN_ROLE_NAMES));
static_assert(_all_non_empty(party::STRUCTURAL_TERMS));

template <size_t N>
bool _contains(const std::array<std::u32string_view, N>& table, std::u32string_view term) {
    return std::find(table.begin(), table.end(), term) != table.end();
}

bool _is_traditional(std::u32string_view label) {
    return _contains(party::TRADITIONAL_LABELS, label);
}

// Calls fn(groups) for every match left to right without overlaps.
template <class F>
void _for_each_match(const Regex& re, std::u32string_view text, F&& fn) {
    std::vector<Span> groups;
    size_t pos = 0;
    while (pos <= text.size() && re.search_groups(text, pos, groups)) {
        fn(groups);
        // None of the patterns can match empty, but never loop on one.
        pos = groups[0].end > groups[0].start ? groups[0].end : groups[0].end + 1;
    }
}

std::u32string_view _group(std::u32string_view text, const std::vector<Span>& groups, int index) {
    if (index < 0 || static_cast<size_t>(index) >= groups.size()) return {};
    const Span& s = groups[static_cast<size_t>(index)];
    if (s.start == Regex::npos) return {};
    return text.substr(s.start, s.end - s.start);
}

void _dedupe_keep_first(std::vector<std::u32string>& items) {
    std::unordered_set<std::u32string> seen;
    std::vector<std::u32string> out;
    out.reserve(items.size());
    for (auto& item : items) {
        if (seen.insert(item).second) out.push_back(std::move(item));
    }
    items = std::move(out);
}

nlohmann::ordered_json _texts_json(const std::vector<std::u32string>& items) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& item : items) j.push_back(to_utf8(item));
    return j;
}

}  // namespace

nlohmann::ordered_json PartyDefinition::to_json() const {
    nlohmann::ordered_json j;
    j["label"] = to_utf8(label);
    j["entity_name"] = to_utf8(entity_name);
    j["position"] = to_utf8(position);
    j["start"] = start;
    j["end"] = end;
    return j;
}

nlohmann::ordered_json PartyExtractionResult::to_json() const {
    nlohmann::ordered_json j;
    nlohmann::ordered_json defs = nlohmann::ordered_json::array();
    for (const auto& d : definitions) defs.push_back(d.to_json());
    j["definitions"] = std::move(defs);
    j["allowlist_labels"] = _texts_json(allowlist_labels);
    j["self_names"] = _texts_json(self_names);
    j["counter_names"] = _texts_json(counter_names);
    j["all_entity_names"] = _texts_json(all_entity_names);
    return j;
}

std::u32string _clean_entity_name(std::u32string_view name) {
    std::u32string_view s = strip(name);
    if (auto m = _ROLE_PREFIX_RE().match(s, 0)) s = strip(s.substr(m->end));

    bool changed = true;
    while (changed) {
        changed = false;
        for (std::u32string_view prefix : _NAME_PREFIXES) {
            // Never strip a name down to nothing: the prefix must leave something.
            while (starts_with(s, prefix) && s.size() > prefix.size()) {
                s = strip(s.substr(prefix.size()));
                changed = true;
            }
        }
        for (std::u32string_view suffix : _NAME_SUFFIXES) {
            // A two-character name such as 山田 may itself end in a particle
            // character; only longer names lose it.
            if (ends_with(s, suffix) && s.size() > 2) {
                s = strip(s.substr(0, s.size() - suffix.size()));
                changed = true;
            }
        }
    }
    return std::u32string(s);
}

PartyExtractionResult extract_parties_full(std::u32string_view text, size_t max_scan_chars) {
    const std::u32string_view head = text.substr(0, std::min(text.size(), max_scan_chars));
    PartyExtractionResult result;
    std::unordered_set<std::u32string> seen_labels;

    {
        const Regex& re = PARTY_DEF_PAT();
        static const int entity_group = re.group_index("entity");
        static const int label_group = re.group_index("label");
        _for_each_match(re, head, [&](const std::vector<Span>& g) {
            std::u32string name = _clean_entity_name(_group(head, g, entity_group));
            std::u32string label(strip(_group(head, g, label_group)));
            if (label.empty() || label.size() > 20 || !seen_labels.insert(label).second) return;

            std::u32string position;
            if (_is_traditional(label)) {
                position = label;
            } else if (_contains(party::KNOWN_ROLE_NAMES, label)) {
                position = POSITION_ROLE;
            } else if (_contains(party::STRUCTURAL_TERMS, label)) {
                position = POSITION_STRUCTURAL;
            } else {
                position = POSITION_CUSTOM;
            }
            const bool has_name = name.size() >= 2;
            result.definitions.push_back(
                {label, has_name ? name : std::u32string(), position, g[0].start, g[0].end});
            result.allowlist_labels.push_back(label);
            if (!has_name) return;
            result.all_entity_names.push_back(name);
            // The first party is 甲, or in contracts that name their parties by
            // role, whichever role is defined first.
            if (label == U"甲" || (position == POSITION_ROLE && result.self_names.empty())) {
                result.self_names.push_back(name);
            } else if (label == U"乙") {
                result.counter_names.push_back(name);
            }
        });
    }

    {
        const Regex& re = REVERSE_PARTY_PAT();
        static const int entity_group = re.group_index("entity");
        static const int label_group = re.group_index("label");
        _for_each_match(re, head, [&](const std::vector<Span>& g) {
            std::u32string label(strip(_group(head, g, label_group)));
            std::u32string name = _clean_entity_name(_group(head, g, entity_group));
            if (label.empty() || !seen_labels.insert(label).second) return;
            const bool has_name = name.size() >= 2;
            // The bracketed form says too little about which side a party is
            // on, so its names never become self or counter names.
            result.definitions.push_back(
                {label, has_name ? name : std::u32string(),
                 _is_traditional(label) ? label : std::u32string(POSITION_CUSTOM), g[0].start,
                 g[0].end});
            result.allowlist_labels.push_back(label);
            if (has_name) result.all_entity_names.push_back(name);
        });
    }

    {
        const Regex& re = ROLE_DEF_PAT();
        static const int label_group = re.group_index("label");
        _for_each_match(re, head, [&](const std::vector<Span>& g) {
            std::u32string label(strip(_group(head, g, label_group)));
            if (label.empty() || !seen_labels.insert(label).second) return;
            std::u32string position(_contains(party::KNOWN_ROLE_NAMES, label) ? POSITION_ROLE
                                    : _contains(party::STRUCTURAL_TERMS, label)
                                        ? POSITION_STRUCTURAL
                                        : POSITION_CUSTOM);
            result.definitions.push_back({label, std::u32string(), position, g[0].start, g[0].end});
            result.allowlist_labels.push_back(label);
        });
    }

    // The fixed labels and terms are structure in every contract, defined or
    // not, so they are always allow-listed.
    for (std::u32string_view label : party::TRADITIONAL_LABELS) {
        result.allowlist_labels.emplace_back(label);
    }
    for (std::u32string_view term : party::STRUCTURAL_TERMS) {
        result.allowlist_labels.emplace_back(term);
    }

    _dedupe_keep_first(result.allowlist_labels);
    _dedupe_keep_first(result.self_names);
    _dedupe_keep_first(result.counter_names);
    _dedupe_keep_first(result.all_entity_names);
    return result;
}

}  // namespace mireval
