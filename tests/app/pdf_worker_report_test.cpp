// The PDF worker's report, written a slice of hits at a time, is the report
// the serializer writes in one piece.
#include <gtest/gtest.h>

#include <sstream>

#include "mask_report_json.h"
#include "pdf_worker.h"

namespace mireval {
namespace {

DocumentReport report_with(size_t n_hits, bool extras, bool own_review) {
    DocumentReport r;
    r.mask.doc_id = "契約 \"甲\".pdf";
    r.mask.summary = {n_hits, 0, {{"PERSON", n_hits}}};
    for (size_t i = 0; i < n_hits; ++i) {
        Hit h;
        h.entity_type = i % 3 ? "PERSON" : "EMAIL";
        h.start = 10 * i;
        h.end = 10 * i + 4;
        h.score = 0.5 + static_cast<double>(i % 5) / 10;
        // This text holds quotes and what look like report keys, so the two outputs agree only if
        // both escape it alike. The trailing index makes it differ from hit to hit.
        h.original = "\"hits\":[],\"review\":[] 山田" + std::to_string(i);
        h.replacement = "[PERSON_01]";
        h.reason = i % 7 ? "mask:person" : "keep:allowlist";
        h.review = i % 11 == 0;
        r.mask.hits.push_back(h);
        if (extras && i % 4 == 0) r.extras(i).set_page_idx(static_cast<int>(i / 40));
    }
    if (own_review) {
        // Runs after the loop above because it indexes the hits. It takes hits 0, 13, 26 and so
        // on, while the review flag is set on 0, 11, 22, so this list differs from one gathered by
        // the flag.
        for (size_t i = 0; i < n_hits; i += 13) {
            r.review_items();
            (*r.review).push_back(ReviewItem{r.mask.hits[i], {}});
        }
    }
    r.add(DocumentReport::Key::original_text_used);
    r.add(DocumentReport::Key::pdf_warnings);
    r.pdf_warnings = {"info:pdf_second_reading_only (page 2)"};
    return r;
}

TEST(PdfWorkerReport, SlicedReportIsTheReportInOnePiece) {
    const struct {
        const char* what;
        // The labels tie 2000 and 4500 to the writer's slice size. If that size changes, these
        // counts have to follow, or the edge of a full slice goes untested.
        size_t hits;
        bool extras, own_review;
    } cases[] = {
        {"no hits", 0, false, false},
        {"a few hits, the engine's review list", 5, false, false},
        {"several slices with extras", 4500, true, false},
        {"several slices, the route's own review list", 4500, true, true},
        {"exactly one slice", 2000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DocumentReport r = report_with(c.hits, c.extras, c.own_review);
        const std::string whole = document_report_to_json(r, {}).dump();
        std::ostringstream sliced;
        _write_report_json(sliced, r);
        // Compared as a bool so that a mismatch prints two sizes instead of two reports of
        // thousands of hits.
        EXPECT_TRUE(sliced.str() == whole)
            << "sliced " << sliced.str().size() << " bytes, whole " << whole.size() << " bytes";
    }
}

}  // namespace
}  // namespace mireval
