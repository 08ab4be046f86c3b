// MaskingEngine: turns the text of one document into its masked text and the
// masking report. It assembles the run allow-list (policy terms, the
// contract's own party names and labels, the reviewer's once-allow-list),
// optionally repairs OCR noise and maps findings back, runs the analyzer,
// resolves overlaps, applies forced masks and keep spans, and renders each
// finding as a stable label, black boxes or a coarser form of itself.
//
// Not safe for concurrent runs: the owner runs one masking run at a time and
// changes the settings and the overrides only between runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detector.h"
#include "engine_settings.h"
#include "fast_regex.h"
#include "log_fn.h"
#include "mask_report.h"

namespace mireval {

inline constexpr char32_t BLACK_CHAR = U'\u25A0';

using json = nlohmann::ordered_json;

struct RuntimeOverrides {
    std::vector<std::u32string> once_allowlist;
    json forced_masks = json::array();  // stored as set; cleaned at each run
    json keep_spans = json::array();    // entries {start, end} with 0 <= start < end
};

// Numbering state of one run: entity type -> last number, and
// (entity type, normalised term) -> label. Terms and labels are held in
// UTF-8: a long document has a label for each of tens of thousands of
// terms, and in UTF-8 most of them fit in the string itself.
struct StableIdState {
    struct TermKey {
        std::string entity;
        std::string term;  // UTF-8
        bool operator==(const TermKey&) const = default;
    };
    // Not noexcept, so that the table keeps each entry's hash instead of
    // hashing the term again while it walks a bucket.
    struct TermKeyHash {
        size_t operator()(const TermKey& k) const {
            return std::hash<std::string>{}(k.entity) * 31 + std::hash<std::string>{}(k.term);
        }
    };
    std::unordered_map<std::string, int> counters;
    std::unordered_map<TermKey, std::string, TermKeyHash> mapping;  // label in UTF-8

    static StableIdState create() { return {}; }
    // `label_format`: entity type -> format (others get "[TYPE_{n:02d}]").
    std::u32string get_label(const std::string& entity, std::u32string_view original,
                             const std::map<std::string, std::u32string>& label_format);
    // The same for a term already through normalize_term.
    std::u32string label_of_normalized(const std::string& entity, std::u32string_view normalized,
                                       const std::map<std::string, std::u32string>& label_format);
};

// The widest number a label format may ask for: a label stands in for a few
// words of text, and a larger width only serves to exhaust memory.
inline constexpr size_t MAX_LABEL_WIDTH = 64;

// Fills `{n}` / `{n:02d}` (and other integer format specs of that shape) of a
// label format; throws Error when the format cannot be filled in, and
// PolicyError when it asks for a width above MAX_LABEL_WIDTH.
std::u32string format_label(std::u32string_view fmt, int n);

struct MaskResult {
    std::u32string masked_text;
    MaskReport report;
};

class MaskingEngine {
public:
    // Builds the analyzer with the dictionary folder (the settings' dict_dir,
    // else the installation's resources/dict) and reads the place-name
    // lists, and opens the name finder's dictionary when the settings ask
    // for it (Error when it is missing). `enable_ocr_normalize` absent: the
    // settings' switch. An engine
    // built from the policy file: load_masking_engine (the policy module).
    MaskingEngine(EngineSettings settings, const std::string& base_dir, LogFn log_fn = {},
                  std::optional<bool> enable_ocr_normalize = std::nullopt);
    ~MaskingEngine();
    MaskingEngine(MaskingEngine&&) noexcept;

    // Throws Error when a keep-span offset is not a number.
    void set_runtime_overrides(std::vector<std::u32string> once_allowlist, const json& forced_masks,
                               const json& keep_spans = json::array());

    // Throws Error when the settings ask for the name finder and its
    // dictionary cannot be opened.
    MaskResult mask_text_with_report(std::u32string_view text, const std::string& doc_id = "doc");

    // The findings of every detector the settings switch on, on the text as
    // read, before any resolution: sorted by start, longer first. No
    // allow-list applies. Throws as mask_text_with_report.
    std::vector<Finding> analyze(std::u32string_view text);

    // The first overlap pass: sort by start (longer first) and keep, of two
    // overlapping findings, the one with the greater (priority, length, score).
    std::vector<Finding> _merge_overlaps(const std::vector<Finding>& results) const;
    // The same pass as indexes into `results`, in the order kept.
    std::vector<size_t> _merge_overlap_indices(const std::vector<Finding>& results) const;

    int priority_of(const std::string& entity_type) const;

    // What a run uses; changed only between runs (the policy module's
    // apply_policy keeps it in step with `policy`).
    EngineSettings settings;
    // The policy mapping the settings were read from and the file it came
    // from, kept for the layers above (the document routes' own sections, the
    // PDF worker); the engine reads only `settings`.
    json policy = json::object();
    std::string policy_path;
    std::string base_dir;
    bool enable_ocr_normalize = true;
    std::string dict_dir;
    std::unique_ptr<FastRegexAnalyzer> fast_analyzer;
    RuntimeOverrides runtime;
    std::vector<std::u32string> prefectures;
    std::vector<std::u32string> municipalities;

private:
    // The run's stages, in the order mask_text_with_report takes them.
    struct Run;
    using AllowedFn = std::function<bool(std::u32string_view)>;
    void _stage_parties(Run& run) const;
    void _stage_repair(Run& run) const;
    void _stage_detectors(Run& run) const;
    void _stage_refinement(Run& run) const;
    void _stage_reconciliation(Run& run) const;
    void _stage_overrides(Run& run, const AllowedFn& allowed) const;
    void _stage_rendering(Run& run, const std::unordered_set<std::u32string>& allow_norm) const;
    // Builds the detectors the settings ask for (the name finder opens its
    // dictionary here: Error when it is missing).
    void _prepare_detectors();


    LogFn log_;
    // The rule analyzer first: of two equal findings the earlier survives.
    std::vector<std::unique_ptr<Detector>> detectors_;
    // Used while settings.names_in_text is present; the name finder while it
    // is true.
    std::unique_ptr<Detector> organisations_, party_names_, name_finder_, labelled_ids_;
};

// The start offset of every line of a text, found in one pass, so that the
// line of an offset is a binary search rather than a scan back through a line
// that may be megabytes long (one search per finding would make a text of one
// long line quadratic).
class LineStarts {
public:
    explicit LineStarts(std::u32string_view text);
    // The start of the line that holds `pos` (the offset after the last LF
    // before `pos`, or 0).
    size_t line_start(size_t pos) const;

private:
    std::vector<size_t> starts_;
};

// The person label test: a person label directly before `start` on its line
// (40 characters at most), or a label-only line directly above. `lines`, when
// given, holds the line starts of `text`; without it lines are found by
// searching back.
bool _has_left_person_label(std::u32string_view text, size_t start, const LineStarts* lines = nullptr);
bool _is_renmei_person_false_positive(std::u32string_view text, size_t start, size_t end,
                                      const std::string& rule, const LineStarts* lines = nullptr);
bool _is_jp_name_line_with_space_false_positive(std::u32string_view text, size_t start, size_t end,
                                                const std::string& rule, const LineStarts* lines = nullptr);

}  // namespace mireval
