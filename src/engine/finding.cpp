/*
 * Puts a finding's fields into an ordered JSON object, whose keys keep the order of the
 * assignments.
 */
#include "finding.h"

namespace mireval {

nlohmann::ordered_json Finding::to_json() const {
    nlohmann::ordered_json j;
    j["start"] = start;
    j["end"] = end;
    j["entity_type"] = entity_type;
    j["score"] = score;
    j["pattern"] = pattern;
    j["rule_id"] = rule_id;
    j["description"] = description;
    j["source"] = source;
    return j;
}

}  // namespace mireval
