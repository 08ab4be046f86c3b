/*
 * Copies each hit of a report into one flat record, in order, so a record's index is also its
 * hit's index. That index looks up the route's extras, and `enabled` is left at its default of
 * true.
 */
#include "report_hit.h"

namespace mireval {

std::vector<ReportHit> report_hits(const DocumentReport& report) {
    std::vector<ReportHit> out;
    out.reserve(report.mask.hits.size());
    for (size_t i = 0; i < report.mask.hits.size(); ++i) {
        const Hit& h = report.mask.hits[i];
        ReportHit r;
        r.entity_type = h.entity_type.str();
        r.start = static_cast<int64_t>(h.start);
        r.end = static_cast<int64_t>(h.end);
        r.original = h.original;
        r.replacement = h.replacement;
        r.score = h.score;
        r.reason = h.reason;
        r.source = h.source();
        r.rule_id = h.rule_id.str();
        r.description = h.description.str();
        if (const HitExtras* x = report.extras_of(i)) {
            // A hit without a recorded page keeps page_idx empty, which stays distinct from page
            // 0.
            if (x->has(HitExtras::Key::page_idx)) r.page_idx = x->page_idx;
            r.review_flag = x->flagged();
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace mireval
