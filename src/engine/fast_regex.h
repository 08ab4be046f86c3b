// FastRegexAnalyzer: runs the ordered pattern list (catalogue, contract-role
// rows, then the user dictionaries) over a text, trims each match to its true
// extent, drops allow-listed matches and false positives, reconciles
// redundant overlaps and returns the findings sorted by start, longer first.
// Immutable after construction; patterns are compiled once, never per run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base_patterns.h"
#include "dict_matcher.h"
#include "finding.h"
#include "log_fn.h"

namespace mireval {

struct FastPattern {
    std::string entity_type;
    std::string name;
    std::u32string regex;
    double score = 0.0;
    std::string description;
    // Set for dictionary patterns: finds exactly the matches of `regex`, fast.
    std::shared_ptr<const DictMatcher> literal_matcher;
    // Set for identifier rows: decides on each match.
    IdCheck check = nullptr;
};

// The catalogue rows, the nine contract-role rows (123), the name-field row
// and the identifier rows, anew.
std::vector<RulePattern> all_patterns();
FastPattern _from_rule(const RulePattern& rule);
std::vector<FastPattern> default_patterns();
std::vector<FastPattern> _dict_dir_patterns(const std::string& dict_dir, const LogFn& log_fn = {});

class FastRegexAnalyzer {
public:
    // Without `patterns`: default_patterns() plus, when dict_dir is non-empty,
    // the dictionary patterns. With `patterns`: exactly those (dict_dir is
    // ignored). Throws RegexError when a pattern does not compile.
    explicit FastRegexAnalyzer(std::optional<std::vector<FastPattern>> patterns = std::nullopt,
                               const std::string& dict_dir = "", const LogFn& log_fn = {});
    ~FastRegexAnalyzer();
    FastRegexAnalyzer(FastRegexAnalyzer&&) noexcept;
    FastRegexAnalyzer& operator=(FastRegexAnalyzer&&) noexcept;

    // `text` must be valid UTF-32 (from_utf8 output is). Allow-list entries
    // are compared as exact texts.
    std::vector<Finding> analyze(std::u32string_view text,
                                 const std::vector<std::u32string>& allow_list = {}) const;

    const std::vector<FastPattern>& patterns() const;

    // Threads one analyze() call may use: 0 (the default) lets a long text be
    // scanned by two threads on a machine with more than one core; 1 keeps
    // every scan on the calling thread, for a caller that already analyzes
    // several documents at once. The findings are the same either way.
    void set_max_threads(unsigned n);
    unsigned max_threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mireval
