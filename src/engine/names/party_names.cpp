#include "party_names.h"

#include <algorithm>
#include <set>

#include "organisation_finder.h"
#include "party_extractor.h"

namespace mireval {

namespace {

bool is_kanji(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || c == U'々'; }

}  // namespace

std::vector<Finding> PartyNameDetector::detect(const DetectionInput& in) const {
    static const SharedText person = "PERSON", company = "COMPANY";
    static const SharedText first_rule{std::string(FIRST_PARTY_RULE)};
    const std::u32string_view text = in.text;
    const std::set<std::u32string> self(in.parties.self_names.begin(), in.parties.self_names.end());
    std::set<std::u32string> names(in.parties.all_entity_names.begin(),
                                   in.parties.all_entity_names.end());
    for (const auto& s : self) names.insert(s);
    const std::set<std::u32string> labels(in.parties.allowlist_labels.begin(),
                                          in.parties.allowlist_labels.end());

    std::vector<Finding> out;
    for (const std::u32string& name : names) {
        if (name.size() < 2 || labels.count(name)) continue;
        const bool kept = self.count(name) > 0;
        const bool organisation = contains_legal_form(name);
        for (size_t at = text.find(name); at != std::u32string_view::npos;
             at = text.find(name, at + 1)) {
            const size_t end = at + name.size();
            // A short name inside a longer word (山田 in 山田町) is a place,
            // not the party; a full name stands for the party wherever it is.
            if (!organisation && name.size() <= 2 &&
                ((at > 0 && is_kanji(text[at - 1]) && is_kanji(text[at])) ||
                 (end < text.size() && is_kanji(text[end]) && is_kanji(text[end - 1]) &&
                  text[end] != U'様' && text[end] != U'殿' && text[end] != U'氏')))
                continue;
            Finding f;
            f.start = at;
            f.end = end;
            f.entity_type = organisation ? company : person;
            f.score = kept ? 1.0 : 0.95;
            if (kept) {
                f.pattern = first_rule;
                f.rule_id = first_rule;
                f.description = "自社（第一当事者）の名称（読めるまま）";
            } else {
                f.pattern = "party_name";
                f.rule_id = "party_name";
                f.description = "当事者の名称（冒頭の定義）";
            }
            f.source = "names";
            out.push_back(std::move(f));
        }
    }
    std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
        return a.start != b.start ? a.start < b.start : a.length() > b.length();
    });
    return out;
}

}  // namespace mireval
