// The review state as text: the one replacement rule of a finding and the
// placement of the switched-on findings in the masked text. The masked pane,
// the saved document of every format, the HTML report and the CSV all take a
// finding's replacement from `_replacement_for`, and the preview, the report
// and the save all place findings with `place_findings`, so what the reviewer
// signs off on screen is what a save writes.
//
// Also the runtime overrides that make the engine render exactly this
// placement, and the comparison of a saved document's text with it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection.h"

namespace mireval {

// The replacement of a switched-on finding, in this order (a finding the
// engine left readable starts switched off, so one that is on is masked):
// 1. black-box mode: BLACK_CHAR repeated max(black_min_len, length) times;
// 2. a custom replacement;
// 3. the engine's recorded replacement (numbered labels, granular dates and
//    addresses), unless it was made in black-box mode or is the text itself;
// 4. "[" + type + "]" (manual additions, findings whose type changed).
std::u32string _replacement_for(const Detection& d, bool use_blackout, long long black_min_len = 3);

// The `output.black_min_len` of a policy (3 when missing or unreadable).
long long black_min_len_of(const nlohmann::ordered_json& policy);

struct Placement {
    const Detection* detection = nullptr;
    long long start = 0;  // in the analysed text
    long long end = 0;
    long long masked_start = 0;  // of the replacement in the masked text
    long long masked_end = 0;
    std::u32string replacement;
    // The replacement differs from the text it stands for.
    bool masks = false;
};

// The switched-on findings by start (equal starts in list order).
std::vector<const Detection*> switched_on_by_start(const std::vector<Detection>& detections);

// Switched-on findings by start (equal starts in list order); a finding that
// starts inside one already placed is neither shown nor masked.
struct PlacedText {
    std::u32string masked_text;
    std::vector<Placement> placed;
};
PlacedText place_findings(const std::u32string& text, const std::vector<Detection>& detections,
                          bool use_blackout, long long black_min_len = 3);

// The half-open pieces of [start, end) that none of `covers` (sorted by
// start) overlaps.
std::vector<std::pair<long long, long long>> uncovered_pieces(
    long long start, long long end, const std::vector<std::pair<long long, long long>>& covers);

// Overrides under which the engine renders exactly `placed`: every placed
// finding that masks is a forced mask carrying its replacement as label, and
// the parts of switched-off findings that no placed mask covers are keep
// spans (a later manual mask wins over an earlier unmask of an overlapping
// range).
CollectedOverrides render_overrides(const PlacedText& placed,
                                    const std::vector<Detection>& detections);

// Empty when `actual` equals `expected`; otherwise a short Japanese account
// of the first difference, naming the finding placed there when there is one.
std::string describe_text_mismatch(const PlacedText& expected, const std::u32string& actual);

}  // namespace mireval
