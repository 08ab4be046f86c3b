#include "party_names.h"

#include <algorithm>
#include <set>

#include "organisation_finder.h"
#include "party_extractor.h"

#include "name_text.h"

namespace mireval {

namespace {

using namespace names;

// The extractor keeps a role written before the name without a blank
// (賃借人森田修); the party is named without it elsewhere in the text.
std::u32string without_role(const std::u32string& name) {
    static constexpr std::u32string_view extra[] = {U"連帯保証人", U"保証人", U"借主", U"貸主"};
    for (auto r : party::KNOWN_ROLE_NAMES)
        if (name.size() >= r.size() + 2 && std::u32string_view(name).starts_with(r))
            return name.substr(r.size());
    for (auto r : extra)
        if (name.size() >= r.size() + 2 && std::u32string_view(name).starts_with(r))
            return name.substr(r.size());
    return name;
}

bool is_name_stop(char32_t c) {
    return c == U' ' || c == U'\u3000' || c == U'\t' || c == U'\n' || c == U'。' || c == U'、' ||
           c == U'，' || c == U',' || c == U'）' || c == U')' || c == U'」' || c == U'：' ||
           c == U':';
}

// A name behind a label of the contract's own choosing (以下「会社」) rather
// than a clause's subject: a legal form, or a few characters without the
// particles of a phrase.
bool plausible_party_name(std::u32string_view name) {
    if (contains_legal_form(name)) return true;
    if (name.size() > 8) return false;
    return name.find_first_of(U"のをがはにでへやするた") == std::u32string_view::npos;
}

struct Parties {
    std::vector<std::pair<std::u32string, std::u32string_view>> defined;  // name, label
    std::set<std::u32string> self;
};

// The parties in the order the head defines them, and the first party's
// names. Only names behind party labels count: a structural definition
// (…の検討（以下「本目的」という。）) names a thing, not a party.
Parties parties_of(std::u32string_view text, const PartyExtractionResult& parties) {
    Parties out;
    auto& defined = out.defined;
    for (const PartyDefinition& d : parties.definitions) {
        if (d.position == U"structural") continue;
        std::u32string name = d.entity_name;
        // A label whose name the extractor could not read (a blank between
        // the role and the name): the name right before （以下「…」.
        if (name.empty() && d.start > 0 && d.start <= text.size() &&
            (text[d.start - 1] == U'（' || text[d.start - 1] == U'(')) {
            size_t b = d.start - 1;
            while (b > 0 && d.start - 1 - b < 60 && !is_name_stop(text[b - 1])) --b;
            name = _clean_entity_name(text.substr(b, d.start - 1 - b));
        }
        name = without_role(name);
        if (name.size() < 2) continue;
        if (d.position == U"custom" && !plausible_party_name(name)) continue;
        defined.emplace_back(std::move(name), d.label);
    }
    // The first party: the extractor's, else 甲, else the first one defined.
    std::set<std::u32string>& self = out.self;
    for (const auto& s : parties.self_names) self.insert(without_role(s));
    if (self.empty()) {
        for (const auto& [name, label] : defined)
            if (label == U"甲") self.insert(name);
        if (self.empty() && !defined.empty()) self.insert(defined.front().first);
    }
    return out;
}

// A mention of a short name inside a longer word (山田 in 山田町) is a
// place, not the party; a full name stands for the party wherever it is.
bool inside_word(std::u32string_view text, size_t at, size_t end, bool organisation) {
    return !organisation && end - at <= 2 &&
           ((at > 0 && is_kanji(text[at - 1]) && is_kanji(text[at])) ||
            (end < text.size() && is_kanji(text[end]) && is_kanji(text[end - 1]) &&
             text[end] != U'様' && text[end] != U'殿' && text[end] != U'氏'));
}

}  // namespace

std::vector<PartyShortName> party_short_names(std::u32string_view text,
                                              const PartyExtractionResult& parties) {
    const Parties p = parties_of(text, parties);
    std::vector<PartyShortName> out;
    for (const PartyDefinition& d : parties.definitions) {
        if (d.position != U"custom" || d.label.size() < 2) continue;
        for (const auto& [name, label] : p.defined) {
            if (label != d.label || p.self.count(name)) continue;
            // ミライ社 for 株式会社ミライテック: the part before 社.
            std::u32string_view part = d.label;
            if (part.size() >= 3 && part.back() == U'社') part.remove_suffix(1);
            if (part.size() < name.size() && name.find(part) != std::u32string::npos)
                out.push_back({d.label, name});
        }
    }
    return out;
}

std::vector<Finding> PartyNameDetector::detect(const DetectionInput& in) const {
    static const SharedText person = "PERSON", company = "COMPANY";
    static const SharedText first_rule{std::string(FIRST_PARTY_RULE)};
    const std::u32string_view text = in.text;
    const PartyExtractionResult& parties = in.parties;
    const Parties p = parties_of(text, parties);
    const auto& defined = p.defined;
    const std::set<std::u32string>& self = p.self;
    std::set<std::u32string> names;
    for (const auto& s : parties.counter_names) names.insert(without_role(s));
    for (const auto& d : defined) names.insert(d.first);
    for (const auto& s : self) names.insert(s);
    const std::set<std::u32string> labels(parties.allowlist_labels.begin(),
                                          parties.allowlist_labels.end());

    std::vector<Finding> out;
    for (const std::u32string& name : names) {
        if (labels.count(name)) continue;
        const bool kept = self.count(name) > 0;
        const bool organisation = contains_legal_form(name);
        for (size_t at = text.find(name); at != std::u32string_view::npos;
             at = text.find(name, at + 1)) {
            const size_t end = at + name.size();
            if (inside_word(text, at, end, organisation)) continue;
            static const SharedText party_rule = "party_name";
            static const SharedText kept_description = "自社（第一当事者）の名称（読めるまま）";
            static const SharedText party_description = "当事者の名称（冒頭の定義）";
            Finding f = kept ? finding_of(organisation ? company : person, at, end, 1.0, first_rule,
                                          kept_description)
                             : finding_of(organisation ? company : person, at, end, 0.95,
                                          party_rule, party_description);
            out.push_back(std::move(f));
        }
    }
    for (const PartyShortName& short_name : party_short_names(text, parties)) {
        static const SharedText short_rule{std::string(SHORT_NAME_RULE)};
        static const SharedText short_description = "当事者の略称（冒頭の定義）";
        const bool organisation = contains_legal_form(short_name.name);
        const std::u32string& label = short_name.label;
        for (size_t at = text.find(label); at != std::u32string_view::npos;
             at = text.find(label, at + 1)) {
            if (inside_word(text, at, at + label.size(), organisation)) continue;
            out.push_back(finding_of(organisation ? company : person, at, at + label.size(), 0.95,
                                     short_rule, short_description));
        }
    }
    std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
        return a.start != b.start ? a.start < b.start : a.length() > b.length();
    });
    return out;
}

}  // namespace mireval
