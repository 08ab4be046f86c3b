// One finding of the rule analyzer: a half-open span of code points in the
// analysed text and the record of the rule that found it.
#pragma once

#include <string>

namespace mireval {

struct Finding {
    size_t start = 0;
    size_t end = 0;
    std::string entity_type;
    double score = 0.0;
    std::string pattern;  // the rule's name
    std::string rule_id;  // the rule's name again
    std::string description;
    std::string source = "fast_regex";

    size_t length() const { return end > start ? end - start : 0; }
};

}  // namespace mireval
