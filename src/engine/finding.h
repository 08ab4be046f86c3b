// One finding of the rule analyzer: a half-open span of code points in the
// analysed text and the record of the rule that found it.
#pragma once

#include <string>

#include "shared_text.h"

namespace mireval {

// The rule's texts are shared (see SharedText), not copied per finding.
struct Finding {
    size_t start = 0;
    size_t end = 0;
    SharedText entity_type;
    double score = 0.0;
    SharedText pattern;  // the rule's name
    SharedText rule_id;  // the rule's name again
    SharedText description;
    SharedText source = "fast_regex";

    size_t length() const { return end > start ? end - start : 0; }
};

}  // namespace mireval
