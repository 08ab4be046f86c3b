// RuleDetector: the catalogue and the user dictionaries as one detector. They
// stay one pass of the rule analyzer because its reconciliation of redundant
// overlaps looks at the findings of both together.
#pragma once

#include "detector.h"
#include "fast_regex.h"

namespace mireval {

class RuleDetector : public Detector {
  public:
    // `analyzer` must outlive the detector.
    explicit RuleDetector(const FastRegexAnalyzer& analyzer) : analyzer_(analyzer) {}
    std::vector<Finding> detect(const DetectionInput& in) const override {
        return analyzer_.analyze(in.text, in.allow);
    }

  private:
    const FastRegexAnalyzer& analyzer_;
};

}  // namespace mireval
