// Detector: one source of candidate findings in a masking run (the rule
// analyzer with its dictionaries, the name finder, ...). Each reads the text
// as analysed and yields findings with their own rule id, type and score; the
// run maps them back to the text as read and reconciles them with every other
// detector's, so a detector knows nothing of the others.
//
// A detector is immutable while runs use it: detect() may be called from
// several engines' runs at once only if the detector says so itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "finding.h"

namespace mireval {

struct PartyExtractionResult;

struct DetectionInput {
    std::u32string_view text;                  // the text as analysed (after repair)
    const std::vector<std::u32string>& allow;  // the run allow-list, exact texts
    const PartyExtractionResult& parties;      // the parties defined at the head
};

class Detector {
  public:
    virtual ~Detector() = default;
    // The findings in any order; offsets index DetectionInput::text.
    virtual std::vector<Finding> detect(const DetectionInput& in) const = 0;
    // False: the detector is given the text as read, not the OCR repair of
    // it; for a detector that reads blanks itself (山田　太郎), since a
    // finding the repair joined may not map back and would be lost.
    virtual bool reads_repaired_text() const { return true; }
};

}  // namespace mireval
