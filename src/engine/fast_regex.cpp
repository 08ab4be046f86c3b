#include "fast_regex.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "person_role_rules.h"
#include "span_refine.h"
#include "stopwords.h"
#include "text/pattern_scanner.h"
#include "text/regex.h"
#include "two_threads.h"

namespace mireval {

namespace {

struct U32Hash {
    size_t operator()(std::u32string_view s) const noexcept {
        return std::hash<std::u32string_view>{}(s);
    }
};

// Below this length a text is scanned on the calling thread alone: starting a
// second thread would cost more than it saves.
constexpr size_t PARALLEL_MIN_CHARS = 20000;

// A compiled pattern: a PCRE2 scanner or, for dictionaries, the literal
// matcher that gives the same matches.
struct Compiled {
    FastPattern record;
    std::optional<PatternScanner> scanner;
    // The record's texts as every finding of it carries them.
    SharedText entity_type, name, description;

    std::vector<Span> find_all(std::u32string_view text, const CharPositions& index) const {
        if (record.literal_matcher) return record.literal_matcher->find_all(text);
        return scanner->find_all(text, &index);
    }
};

}  // namespace

std::vector<RulePattern> all_patterns() {
    std::vector<RulePattern> out = BASE_PATTERNS();
    for (const auto& row : PERSON_ROLE_PATTERNS()) {
        out.push_back({row.name, "PERSON", row.regex, row.score, PERSON_ROLE_DESCRIPTION});
    }
    for (const auto& row : PERSON_FIELD_PATTERNS()) {
        out.push_back(
            {row.name, "PERSON", row.regex, row.score, PERSON_FIELD_DESCRIPTION, row.check});
    }
    for (const auto& row : IDENTIFIER_PATTERNS()) out.push_back(row);
    return out;
}

FastPattern _from_rule(const RulePattern& rule) {
    FastPattern p;
    p.entity_type = rule.entity_type;
    p.name = rule.name;
    p.regex = rule.regex;
    p.score = rule.score;
    p.description = rule.description;
    p.check = rule.check;
    return p;
}

std::vector<FastPattern> default_patterns() {
    std::vector<FastPattern> out;
    for (const auto& rule : all_patterns()) out.push_back(_from_rule(rule));
    return out;
}

std::vector<FastPattern> _dict_dir_patterns(const std::string& dict_dir, const LogFn& log_fn) {
    std::vector<FastPattern> out;
    if (dict_dir.empty()) return out;
    for (auto& d : build_dict_patterns(dict_dir, log_fn)) {
        FastPattern p;
        p.entity_type = d.entity_type;
        p.name = d.name;
        p.regex = d.regex;
        p.score = d.score;
        p.description = d.description;
        p.literal_matcher = d.matcher;
        out.push_back(std::move(p));
    }
    return out;
}

struct FastRegexAnalyzer::Impl {
    std::vector<FastPattern> records;
    std::vector<Compiled> compiled;
    // The order the threads take the patterns in: the dearest first (word
    // lists, then plain scans, then company rows, then rows tried only after
    // their lookbehind), so that neither thread is left with a long one at
    // the end while the other waits.
    std::vector<size_t> order;
    // The character sets the scanners' position index holds (their
    // lookbehinds' last characters).
    std::vector<std::u32string> indexed_sets;
    unsigned max_threads = 0;
};

FastRegexAnalyzer::FastRegexAnalyzer(std::optional<std::vector<FastPattern>> patterns,
                                     const std::string& dict_dir, const LogFn& log_fn)
    : impl_(std::make_unique<Impl>()) {
    if (patterns) {
        impl_->records = std::move(*patterns);
    } else {
        impl_->records = default_patterns();
        if (!dict_dir.empty()) {
            for (auto& p : _dict_dir_patterns(dict_dir, log_fn)) impl_->records.push_back(std::move(p));
        }
    }
    impl_->compiled.reserve(impl_->records.size());
    for (const auto& rec : impl_->records) {
        Compiled c{rec, std::nullopt, rec.entity_type, rec.name, rec.description};
        if (!rec.literal_matcher) c.scanner.emplace(std::u32string_view(rec.regex));
        impl_->compiled.push_back(std::move(c));
    }
    for (const auto& c : impl_->compiled) {
        if (!c.scanner) continue;
        if (!c.scanner->indexable_chars().empty()) impl_->indexed_sets.push_back(c.scanner->indexable_chars());
        for (const PatternAnchor& a : c.scanner->anchors()) impl_->indexed_sets.push_back(a.set);
    }
    auto cost_rank = [](const Compiled& c) {
        if (!c.scanner) return 0;
        if (!c.scanner->uses_prefilter()) return 1;
        return c.scanner->uses_company_skip() ? 2 : 3;
    };
    impl_->order.resize(impl_->compiled.size());
    for (size_t i = 0; i < impl_->order.size(); ++i) impl_->order[i] = i;
    std::stable_sort(impl_->order.begin(), impl_->order.end(), [&](size_t a, size_t b) {
        return cost_rank(impl_->compiled[a]) < cost_rank(impl_->compiled[b]);
    });
}

FastRegexAnalyzer::~FastRegexAnalyzer() = default;
FastRegexAnalyzer::FastRegexAnalyzer(FastRegexAnalyzer&&) noexcept = default;
FastRegexAnalyzer& FastRegexAnalyzer::operator=(FastRegexAnalyzer&&) noexcept = default;

const std::vector<FastPattern>& FastRegexAnalyzer::patterns() const { return impl_->records; }

void FastRegexAnalyzer::set_max_threads(unsigned n) { impl_->max_threads = n; }
unsigned FastRegexAnalyzer::max_threads() const { return impl_->max_threads; }

namespace {

using AllowSet = std::unordered_set<std::u32string_view, U32Hash>;

// The findings of one pattern, in match order, after trimming and the
// allow-list and false-positive tests.
std::vector<Finding> run_pattern(const Compiled& c, std::u32string_view text, const AllowSet& allow,
                                 const CharPositions& index) {
    std::vector<Finding> hits;
    const FastPattern& rec = c.record;
    const bool is_url = rec.entity_type == "URL";
    const bool is_company = rec.entity_type == "COMPANY";
    const bool is_address = rec.entity_type == "ADDRESS";
    const bool is_person = rec.entity_type == "PERSON";
    for (const Span& m : c.find_all(text, index)) {
        size_t s = m.start, e = m.end;
        if (e <= s) continue;
        double score = rec.score;
        SharedText entity_type = c.entity_type;
        if (rec.check) {
            const IdVerdict v = rec.check(text, s, e, score);
            if (!v.keep || v.label_length >= e - s) continue;
            s += v.label_length;
            score = v.score;
            if (v.entity_type) entity_type = SharedText(v.entity_type);
        }
        if (is_url) {
            e = trim_url_trailing(text, s, e);
            if (e <= s) continue;
        }
        if (is_company) {
            std::tie(s, e) = trim_company_span(text, s, e);
            if (e <= s) continue;
        }
        if (is_address) {
            std::tie(s, e) = trim_address_span(text, s, e);
            if (e <= s) continue;
            e = cut_address_run_on(text, s, e);
            e = extend_address_trailing(text, s, e);
            if (e <= s) continue;
        }
        // A company or address is compared after trimming, a person before.
        if (!allow.empty() && allow.count(text.substr(s, e - s))) continue;
        if (is_person) {
            std::tie(s, e) = trim_person_span(text, s, e);
            if (e <= s) continue;
            if (is_person_false_positive(text.substr(s, e - s))) continue;
        }
        if (is_company && is_company_false_positive(text.substr(s, e - s))) continue;

        Finding f;
        f.start = s;
        f.end = e;
        f.entity_type = std::move(entity_type);
        f.score = score;
        f.pattern = c.name;
        f.rule_id = c.name;
        f.description = c.description;
        hits.push_back(std::move(f));
    }
    return hits;
}

}  // namespace

std::vector<Finding> FastRegexAnalyzer::analyze(std::u32string_view text,
                                                const std::vector<std::u32string>& allow_list) const {
    if (text.empty()) return {};
    const AllowSet allow(allow_list.begin(), allow_list.end());
    const auto& compiled = impl_->compiled;

    // Patterns are independent, so a long text is scanned by two threads that
    // take the next pattern from a shared counter; the lists are joined in
    // pattern order, so the result does not depend on who scanned what.
    const CharPositions index(text, impl_->indexed_sets);
    std::vector<std::vector<Finding>> per_pattern(compiled.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < compiled.size(); k = next++) {
            const size_t i = impl_->order[k];
            per_pattern[i] = run_pattern(compiled[i], text, allow, index);
        }
    };
    if (text.size() >= PARALLEL_MIN_CHARS && impl_->max_threads != 1 &&
        may_use_two_cores()) {
        run_on_two_threads(work, work);
    } else {
        work();
    }

    // Joined into one list of the exact size, each pattern's list freed as
    // it is taken.
    size_t total = 0;
    for (const auto& list : per_pattern) total += list.size();
    std::vector<Finding> hits;
    hits.reserve(total);
    for (auto& list : per_pattern) {
        for (auto& f : list) hits.push_back(std::move(f));
        std::vector<Finding>().swap(list);
    }
    hits = reconcile_redundant_overlaps(std::move(hits));
    std::stable_sort(hits.begin(), hits.end(), [](const Finding& a, const Finding& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.length() > b.length();
    });
    return hits;
}

}  // namespace mireval
