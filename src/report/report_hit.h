// One hit as the hit-list writers read it (the hits CSV, the entity and
// reason counts): a finding of a run's report, or one the reviewer switched
// on in the workbench.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document_report.h"

namespace mireval {

struct ReportHit {
    std::string entity_type;
    int64_t start = 0;
    int64_t end = 0;
    std::string original;
    std::string replacement;
    double score = 0.0;
    std::string reason;
    std::string source;
    std::string rule_id;
    std::string description;
    std::optional<int64_t> page_idx;
    bool enabled = true;
    bool review_flag = false;
};

// Hit `i` of a run's report as a ReportHit, written into `into` (whose
// strings keep their room, so one record serves a whole list).
void report_hit_at(const DocumentReport& report, size_t i, ReportHit& into);

// The hits of a run's report in their order, with the page and review flag
// the route gave them.
std::vector<ReportHit> report_hits(const DocumentReport& report);

// The hits a writer reads, one after the other: a list of ReportHit, or a
// run's report read hit by hit, each made as it is read into one record
// that is used again, so the hits of a long document are not held a second
// time as ReportHit. Refers to the list or report it was made from, which
// must outlive it.
class ReportHitSource {
public:
    ReportHitSource() = default;  // no hits
    ReportHitSource(const std::vector<ReportHit>& hits) : list_(&hits) {}
    explicit ReportHitSource(const DocumentReport& report) : report_(&report) {}

    size_t size() const;

    // Calls `visit(const ReportHit&)` for every hit in order; the record is
    // valid only during the call.
    template <class F>
    void for_each(F&& visit) const {
        if (list_) {
            for (const ReportHit& h : *list_) visit(h);
        } else if (report_) {
            ReportHit hit;
            for (size_t i = 0; i < report_->mask.hits.size(); ++i) {
                report_hit_at(*report_, i, hit);
                visit(static_cast<const ReportHit&>(hit));
            }
        }
    }

private:
    const std::vector<ReportHit>* list_ = nullptr;
    const DocumentReport* report_ = nullptr;
};

}  // namespace mireval
