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

// The hits of a run's report in their order, with the page and review flag
// the route gave them.
std::vector<ReportHit> report_hits(const DocumentReport& report);

}  // namespace mireval
