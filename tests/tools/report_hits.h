// Hit records for report tests, described by the keys they set (as in a
// hit mapping); the others keep a record's defaults.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "report_hit.h"

namespace mireval::fixture {

// Turns JSON objects into ReportHit records for tests, one at a time or as a list in input order.
// A value that is not an object gives a default record.
inline ReportHit hit_of(const nlohmann::ordered_json& j) {
    ReportHit h;
    if (!j.is_object()) return h;
    // A null or non-string value is skipped here, leaving the field as it was. The contains test
    // must come first, since operator[] on a const object requires the key to exist.
    auto text = [&](const char* key, std::string& out) {
        if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
    };
    text("entity_type", h.entity_type);
    text("original", h.original);
    text("replacement", h.replacement);
    text("reason", h.reason);
    text("source", h.source);
    text("rule_id", h.rule_id);
    text("description", h.description);
    // Unlike the text keys, a present value of the wrong type, null included, makes get throw.
    if (j.contains("start")) h.start = j["start"].get<int64_t>();
    if (j.contains("end")) h.end = j["end"].get<int64_t>();
    if (j.contains("score")) h.score = j["score"].get<double>();
    if (j.contains("page_idx")) h.page_idx = j["page_idx"].get<int64_t>();
    if (j.contains("enabled")) h.enabled = j["enabled"].get<bool>();
    if (j.contains("review_flag")) h.review_flag = j["review_flag"].get<bool>();
    return h;
}

inline std::vector<ReportHit> hits_of(const nlohmann::ordered_json& list) {
    std::vector<ReportHit> out;
    // A non-object element still adds a default record, so output indices match the input's.
    if (list.is_array())
        for (const auto& j : list) out.push_back(hit_of(j));
    return out;
}

}  // namespace mireval::fixture
