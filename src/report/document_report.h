// The report of one document run as records: the engine's masking report and
// what the document route added to it (warnings, the PDF engine, the pages
// read by OCR, the post-check and page statistics, the run's summaries, and
// per hit: a review
// flag, the page it was painted on, the OCR confidence of its characters).
// The routes fill it; mask_report_json.h turns it into the report JSON, where
// every added key follows the engine's keys in the order the route added it,
// and reads it back from there (the PDF worker hands its report over as
// JSON).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mask_report.h"
#include "post_check_record.h"
#include "run_summary.h"

namespace mireval {

// What a route added to one hit, written after the hit's own keys in the
// order each was first set.
struct HitExtras {
    enum class Key : uint8_t { review_flag, page_idx, ocr_confidence };

    std::array<Key, 3> keys{};
    uint8_t key_count = 0;
    int page_idx = 0;             // the first page the hit was painted on
    double ocr_confidence = 0.0;  // mean over its recognised characters

    bool has(Key k) const;
    bool flagged() const { return has(Key::review_flag); }
    void set(Key k);
    void set_review_flag() { set(Key::review_flag); }
    void set_page_idx(int page) {
        page_idx = page;
        set(Key::page_idx);
    }
    void set_ocr_confidence(double mean) {
        ocr_confidence = mean;
        set(Key::ocr_confidence);
    }
};

// One entry of the review list. The engine lists each flagged hit as it
// found it, followed by review_flag; an OCR reading lists a hit as the route
// left it.
struct ReviewItem {
    Hit hit;
    HitExtras extras;
};

// The PDF route's page statistics.
struct PdfStats {
    uint64_t pages = 0;
    uint64_t rects_drawn = 0;
    int dpi = 0;
    std::string image_format;
    std::string engine;
    std::string post_check_severity;
    bool image_only_passed = false;
};

struct DocumentReport {
    // The keys a route adds after the engine's.
    enum class Key : uint8_t {
        docx_warnings,
        original_text_used,
        masked_text_generated,
        pdf_warnings,
        pdf_engine,
        ocr_pages,
        post_check,
        pdf_stats,
        // The run's summaries (report_summary.h), added by the controller.
        input_file,
        output_file,
        entity_stats,
        user_actions_summary,
        post_check_summary,
        audit_chain_summary,
    };

    MaskReport mask;
    // Empty, or one per hit of mask.hits.
    std::vector<HitExtras> hit_extras;
    // Absent: the engine's list, its flagged hits.
    std::optional<std::vector<ReviewItem>> review;
    // The added keys in their order; the two texts are not held here but
    // given to the serializer (they are the run's analysed and masked text).
    std::vector<Key> keys;
    std::vector<std::string> docx_warnings;
    std::vector<std::string> pdf_warnings;
    std::string pdf_engine;
    std::vector<int> ocr_pages;  // 1-based
    PostCheckResult post_check;
    PdfStats pdf_stats;
    // Each summary stands for its key, Key::input_file ...
    // Key::audit_chain_summary.
    RunSummaries summaries;

    DocumentReport() = default;
    explicit DocumentReport(MaskReport engine_report) : mask(std::move(engine_report)) {}

    bool has(Key k) const;
    // Appends `k` to the added keys unless it is there already.
    void add(Key k);
    // The post-check when the route ran one, else null.
    const PostCheckResult* post_check_if_run() const {
        return has(Key::post_check) ? &post_check : nullptr;
    }

    // The extras of hit `i` (made on first use); null when it has none.
    HitExtras& extras(size_t i);
    const HitExtras* extras_of(size_t i) const;

    // The review list as its own entries (made from the engine's flags on
    // first use), for a route that changes it.
    std::vector<ReviewItem>& review_items();
    // The number of review entries.
    size_t review_count() const;

    // Replaces the reason of hit `i`; the engine's review entry keeps the
    // reason it was listed with.
    void set_reason(size_t i, std::string reason);
};

}  // namespace mireval
