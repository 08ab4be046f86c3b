// The masking report of one engine run as records: what the engine found and
// did, section by section. The engine fills it; the serializers of the report
// module turn it into the report JSON (keys, key order and number forms fixed
// there, in one place), and nothing else needs to know those keys.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared_text.h"

namespace mireval {

// One finding as resolved and rendered: a half-open span of code points of
// the analysed text, with its original and replacement text in UTF-8.
struct Hit {
    SharedText entity_type;
    size_t start = 0;
    size_t end = 0;
    double score = 0.0;
    std::string original;
    std::string replacement;
    std::string reason;   // "mask:…", "keep:…" or a forced mask's reason
    SharedText rule_id;      // empty: the hit has no rule
    SharedText description;  // empty: the rule has no description
    // The flags side by side: a long document has hundreds of thousands of
    // hits, and each flag on its own took eight bytes.
    bool forced = false;  // a forced mask ("forced") rather than a finding ("analyzer")
    bool review = false;  // also listed for review, flagged

    const char* source() const { return forced ? "forced" : "analyzer"; }
};

// The parties found at the head of the contract.
struct PartyNames {
    std::vector<std::string> self_names;
    std::vector<std::string> counter_names;
};

// Counts over the hits; `by_entity` in the order the types first occur.
struct HitSummary {
    size_t total_hits = 0;
    size_t review_hits = 0;
    std::vector<std::pair<std::string, size_t>> by_entity;
};

// A forced mask as the run used it (after cleaning).
struct ForcedMaskRecord {
    size_t start = 0;
    size_t end = 0;
    std::string entity_type;
    std::optional<std::string> label;
    std::string reason;
};

// The reviewer's overrides that the run was given.
struct OverridesRecord {
    std::vector<std::string> once_allowlist;
    std::vector<ForcedMaskRecord> forced_masks;
    nlohmann::ordered_json keep_spans = nlohmann::ordered_json::array();  // as handed in
};

// What the OCR repair did.
struct OcrNormalizeSection {
    bool enabled = false;
    bool applied = false;
    int64_t delta_chars = 0;
    int64_t dropped_hits = 0;
    int64_t remap_failures = 0;
    int64_t validation_failures = 0;
};

struct MaskReport {
    std::string doc_id;
    PartyNames party_auto;
    HitSummary summary;
    std::vector<Hit> hits;  // in text order; the review list is the flagged ones
    double review_threshold = 0.8;
    OverridesRecord runtime_overrides;
    OcrNormalizeSection ocr_normalize;
};

}  // namespace mireval
