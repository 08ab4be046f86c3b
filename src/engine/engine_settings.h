// EngineSettings: the part of the masking policy that the engine uses, as
// plain fields. The policy module reads them once from the loaded policy, so
// that a run looks nothing up by key and a wrong shape or value is refused
// when the policy is given to the engine rather than in the middle of a run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mireval {

struct EngineSettings {
    // entities[].name -> priority (0 when not given).
    std::map<std::string, int> entity_priority;
    // performance.enable_ocr_normalize (default on).
    bool enable_ocr_normalize = true;
    // dict_dir; empty: the installation's resources/dict.
    std::string dict_dir;

    // global.allowlist.terms, in order.
    std::vector<std::u32string> allowlist_terms;
    // output.mode: "LABEL" or "BLACK" (any other text renders as LABEL).
    std::string output_mode = "LABEL";
    long long black_min_len = 3;  // output.black_min_len
    // output.label_format: entity type -> format; types not listed get
    // "[TYPE_{n:02d}]".
    std::map<std::string, std::u32string> label_format;
    bool propagate = false;                          // output.propagate
    std::string address_granularity = "UNTIL_CITY";  // address.granularity
    double review_threshold = 0.8;                   // review.threshold

    // detection.names_in_text. Absent: the rule analyzer alone, as policies
    // written before the name finder expect. Present: organisation names by
    // their legal forms and the parties' names wherever they stand; true adds
    // the MeCab name finder for person names in running text.
    std::optional<bool> names_in_text;
    // detection.mecab_dictionary; empty: the Debian IPAdic.
    std::string mecab_dictionary;

    bool black() const { return output_mode == "BLACK"; }
};

}  // namespace mireval
