/*
 * Turns the hits of a run's report into flat ReportHit records, either all at once through
 * report_hits or one by one into a record that ReportHitSource uses again.
 */
#include "report_hit.h"

namespace mireval {

void report_hit_at(const DocumentReport& report, size_t i, ReportHit& r) {
    const Hit& h = report.mask.hits[i];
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
    // The record may still hold the previous hit, so these fields are reset before the extras,
    // which a hit may lack, are read.
    r.page_idx.reset();
    r.enabled = true;
    r.review_flag = false;
    if (const HitExtras* x = report.extras_of(i)) {
        if (x->has(HitExtras::Key::page_idx)) r.page_idx = x->page_idx;
        r.review_flag = x->flagged();
    }
}

std::vector<ReportHit> report_hits(const DocumentReport& report) {
    std::vector<ReportHit> out(report.mask.hits.size());
    for (size_t i = 0; i < out.size(); ++i) report_hit_at(report, i, out[i]);
    return out;
}

size_t ReportHitSource::size() const {
    // A source made without list or report has size 0.
    if (list_) return list_->size();
    return report_ ? report_->mask.hits.size() : 0;
}

}  // namespace mireval
