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

// A finding of `rule` (its name, as pattern and rule id) over [start, end).
inline Finding finding_of_rule(const SharedText& entity_type, size_t start, size_t end, double score,
                               const SharedText& rule, const SharedText& description,
                               const SharedText& source) {
    Finding f;
    f.start = start;
    f.end = end;
    f.entity_type = entity_type;
    f.score = score;
    f.pattern = rule;
    f.rule_id = rule;
    f.description = description;
    f.source = source;
    return f;
}

}  // namespace mireval
