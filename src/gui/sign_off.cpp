/*
 * Builds the confirmation question in two steps. sign_off_summary walks the review list once and
 * tallies findings under display labels; sign_off_text then formats that result alone, without
 * seeing the findings. Nothing is stored between calls, so a changed list or output mode needs a
 * new summary.
 */
#include "sign_off.h"

#include <algorithm>

#include "detection_list.h"
#include "kept_findings.h"

namespace mireval {

namespace {

// The linear search keeps labels in order of first appearance: A, B, A gives A: 2, then B: 1.
void count_into(std::vector<SignOffLine>& lines, const std::string& label) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const SignOffLine& l) { return l.label == label; });
    if (it == lines.end())
        lines.push_back({label, 1});
    else
        ++it->count;
}

// What the engine's coarse forms keep of a finding; none for a reason that
// replaces the whole text.
const char* coarse_part(const std::string& reason) {
    if (reason == "mask:date_granular") return "年まで残ります";
    if (reason == "mask:address_granular") return "都道府県・市区町村まで残ります";
    return nullptr;
}

}  // namespace

SignOffSummary sign_off_summary(const std::vector<Detection>& detections, bool use_blackout) {
    SignOffSummary s;
    for (const Detection& d : detections) {
        // Counted before the branches below, so an undecided finding can also add to the kept or
        // coarse total.
        if (awaits_review(d)) ++s.unreviewed;
        if (!d.enabled) {
            ++s.kept_total;
            count_into(s.kept, _icon_for(d.entity_type) + "（" +
                                   kept_reason_text(kept_reason_of(d)) + "）");
            continue;
        }
        // Black boxes, a custom text and a type the reviewer changed all
        // replace the whole finding.
        const char* part = coarse_part(d.reason);
        // The null test on part must stay ahead of the concatenation below. With use_blackout set,
        // even mask:date_granular adds nothing here.
        if (use_blackout || d.mask_override || !d.engine_replacement || !part) continue;
        ++s.coarse_total;
        count_into(s.coarse, _icon_for(d.entity_type) + "（" + part + "）");
    }
    return s;
}

std::string sign_off_text(const SignOffSummary& s) {
    std::string out = "保存する文書で読める状態のまま残るものを確認してください。\n\n";
    out += "■ マスクせずに残す検出: " + std::to_string(s.kept_total) + "件\n";
    for (const auto& l : s.kept) out += "  " + l.label + ": " + std::to_string(l.count) + "件\n";
    out += "■ 一部を残して置き換える検出（粗い表記）: " + std::to_string(s.coarse_total) + "件\n";
    for (const auto& l : s.coarse) out += "  " + l.label + ": " + std::to_string(l.count) + "件\n";
    // Unlike the two totals, which are printed even at 0, this warning disappears when nothing is
    // undecided.
    if (s.unreviewed > 0)
        out += "\n⚠ まだ判断していない要確認の候補が " + std::to_string(s.unreviewed) +
               " 件あります。\n";
    out += "\nこのまま保存しますか？";
    return out;
}

}  // namespace mireval
