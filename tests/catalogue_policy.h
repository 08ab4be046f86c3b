// The first-run policy template without its name finder and propagation: the
// policy of an installation written before them, under which the engine runs
// the rule analyzer alone. Tests of the catalogue's own behaviour use it.
#pragma once

#include <string>

#include "policy_loader.h"

namespace mireval {

inline std::string catalogue_only_policy() {
    std::string t(POLICY_TEMPLATE);
    for (const std::string cut : {"  propagate: true\n", "detection:\n  names_in_text: true\n\n"}) {
        const size_t at = t.find(cut);
        if (at != std::string::npos) t.erase(at, cut.size());
    }
    return t;
}

}  // namespace mireval
