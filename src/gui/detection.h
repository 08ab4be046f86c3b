// Detection: one finding under review in the workbench, the records the
// detection list, the text panes, the reviewer's decisions and saving all
// work on. Offsets are half-open code-point offsets into the analysed text.
//
// Also the two conversions at the edges of the review list: from a review
// payload into detections, and from detections into the runtime overrides
// that carry the reviewer's decisions back to the engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mireval {

using json = nlohmann::ordered_json;

struct Detection {
    int id = 0;  // 1-based place in the list; renumbered on every rebuild
    std::string span_id;
    std::string mark_id;
    std::string entity_type;
    long long start = 0;
    long long end = 0;
    std::string original;
    double score = 0.0;
    std::string reason;
    std::string source = "analyzer";
    bool enabled = true;
    std::optional<std::string> mask_override;
    // The engine's replacement in the run that found it; none for findings
    // added by hand or whose type the reviewer changed.
    std::optional<std::string> engine_replacement;
    bool is_review = false;
    // The reviewer has decided this finding (a decision, the switch, an
    // edit, a bulk action); what is flagged for review and not yet reviewed
    // is what the sign-off asks about.
    bool reviewed = false;
    std::string rule_id;
    std::string description;
    std::optional<long long> page_idx;
};

// One span per element of the payload's `spans`, flagged for review exactly
// when its span_id is listed in `review_items`; switched on unless the engine
// left it readable (engine_keeps: a "keep:" reason, or a replacement equal to
// its text), so that a switch in the "on" position always means masked.
// Sorted by start (stable) and numbered from 1. Missing keys take their
// defaults.
std::vector<Detection> _build_detections_from_payload(const json& payload);

// The engine's run left this finding readable: a "keep:" reason, or a
// replacement equal to its text; and the reviewer has not forced it.
bool engine_keeps(const Detection& d);

// Why a switched-off finding stays readable, as a "keep:" reason: the
// engine's own keep reason, "keep:unchanged" for a replacement equal to the
// text, else the reviewer's ("keep:reviewer").
std::string kept_reason_of(const Detection& d);

// A finding that awaits the reviewer: flagged for review and not decided.
inline bool awaits_review(const Detection& d) { return d.is_review && !d.reviewed; }

struct CollectedOverrides {
    std::vector<std::u32string> once_allowlist;  // always empty
    json forced_masks = json::array();           // {start, end, entity_type, label, reason}
    json keep_spans = json::array();             // {start, end}
};

// Keep spans from switched-off detections, less what switched-on detections
// cover (the later mask wins over an earlier unmask of an overlapping
// range); forced masks from switched-on ones that are forced, carry a custom
// replacement or overlap a switched-off one; both in list order.
CollectedOverrides _collect_runtime_overrides(const std::vector<Detection>& detections);

// The review list after a re-run: the re-run's findings, with every decision
// of `previous` carried over to the finding of the same range and type, and
// the decided or switched-off findings the re-run no longer reports (its
// keep spans drop them) kept as they were. Without this a finding kept once
// would vanish with its decision, and the next save would mask it again
// while the preview still shows it readable. Sorted and numbered as
// _build_detections_from_payload does.
std::vector<Detection> carry_decisions(const std::vector<Detection>& previous,
                                       std::vector<Detection> fresh);

}  // namespace mireval
