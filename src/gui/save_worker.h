// Saving the reviewed state, and the deliverables made from the review list.
//
// A save runs the controller once more on the input with overrides under
// which the engine renders exactly the review state (review_state.h); its
// masked output becomes the saved file for TXT and PDF. The DOCX document,
// the HTML report and the CSV beside the saved file are built from the review
// list itself with the same replacement rule and placement, and also written
// over the run's copies in the output folder.
//
// Before a save is reported done, the saved document is read back and
// checked against the review state: the text of a TXT file, the text of
// every part of a DOCX package, and for a PDF the engine's masked text and
// the post-check of the saved copy. A mismatch fails the save and leaves no
// file at the chosen place (the document is written under a temporary name
// and renamed only after the check).
//
// run_save_job does the work on the calling thread from a snapshot of the
// review state, so a worker never reads the window; the window (save_worker
// .cpp) wraps it in a background thread and posts status, the post-check
// question and the result to the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_controller.h"
#include "detection.h"
#include "docx_rewrite.h"
#include "errors.h"
#include "log_bus.h"
#include "masking_engine.h"
#include "report_exporter.h"
#include "report_hit.h"

namespace mireval {

// What the exports read of the window: the analysed text, the review list,
// the output mode, the report of the run the review belongs to (warnings,
// file descriptions, post-check) and the audit log path.
struct ReviewSnapshot {
    std::u32string original_text;
    std::vector<Detection> detections;
    bool use_blackout = false;
    bool propagate = false;  // the engine's output.propagate, as in the analysis
    long long black_min_len = 3;
    DocumentReport last_report;
    std::string audit_path;
};

// One review-state hit record per switched-on finding; a switched-off one
// gives the record of a kept finding: its own text as replacement, not
// enabled, and the reason it stays readable (kept_reason_of).
ReportHit review_hit_record(const Detection& d, bool use_blackout, long long black_min_len = 3);

// The switched-off findings by start: what the saved document leaves
// readable on purpose.
std::vector<const Detection*> kept_by_start(const std::vector<Detection>& detections);

// The masked text of the preview and the hit records of the findings placed
// in it (switched on, by start; a finding starting inside an earlier placed
// one is left out).
struct PlacedHits {
    std::u32string masked_text;
    std::vector<ReportHit> hits;
};
PlacedHits place_review_hits(const ReviewSnapshot& state);

// The HTML page of the reviewed state (its placed findings, their counts, the
// run's warnings, post-check and summaries), and the masked text it goes with.
HtmlReport review_state_report(const ReviewSnapshot& state, std::u32string* masked_text = nullptr);
void export_review_report(const ReviewSnapshot& state, const std::string& out_html_path);

// Every finding by start, overlapping ones included: the switched-on ones
// as masked, the switched-off ones as kept.
std::vector<ReportHit> review_state_csv_hits(const ReviewSnapshot& state);

// `report` with a kept hit appended for every switched-off finding it does
// not hold (the save run's keep spans drop them), so that the payload of a
// save lists what stays readable beside what was masked.
DocumentReport with_kept_findings(DocumentReport report, const ReviewSnapshot& state);
void export_review_csv(const ReviewSnapshot& state, const std::string& out_csv_path);

// Writes `out` as `src` with every placed finding that masks replaced in the
// segments it covers. Throws DocumentError.
void export_review_docx(const ReviewSnapshot& state, const std::string& src, const std::string& out,
                        const DocxRewriteOptions& options,
                        const std::function<void(const std::string&)>& log);

// The text of every part of `src` as export_review_docx rewrites it.
std::u32string expected_review_docx_text(const ReviewSnapshot& state, const std::string& src);

// The check of a saved document `saved` (in the format of `input`) against
// the review state; `engine_masked_text` is the save run's masked text.
// Empty when they agree, else the reason for the reviewer.
std::string check_saved_document(const ReviewSnapshot& state, const std::string& input,
                                 const std::string& saved, const std::u32string& engine_masked_text);

// A save whose saved document does not match the review state.
class SaveCheckError : public Error {
public:
    using Error::Error;
};

// The saved file S and, beside it, report_<name>.html and hits_<name>.csv.
struct SavePaths {
    std::string masked;
    std::string report;
    std::string csv;
};
SavePaths save_paths_for(const std::string& save_path);

struct SaveJob {
    ReviewSnapshot state;
    std::string current_file;
    std::string save_path;
    std::shared_ptr<MaskingEngine> engine;
    std::shared_ptr<AppController> controller;
    std::shared_ptr<LogBus> log_bus;
    // The installation folder of the controller a save runs (it writes into a
    // folder of its own until the save has been checked).
    std::string base_dir;
    // Replaces the controller's process_file when set.
    std::function<ProcessResult(AppController&, const std::string&)> process_file;
    // Asks the reviewer whether to save despite post-check warnings and
    // waits for the answer; true: save. Missing: the save does not go on.
    std::function<bool(long long warnings)> confirm_warnings;
};

struct SaveOutcome {
    bool canceled = false;  // the reviewer declined after post-check warnings
    ProcessResult result;   // the save's controller run
    SavePaths paths;
};

// Steps of a save from the overrides to the review-state report in the
// output folder, on the calling thread. Throws whatever the controller, the
// DOCX rewrite or the report writer throws, and SaveCheckError when the saved
// document does not match the review state; CSV trouble is only logged.
//
// The controller run writes into a scratch folder inside the output folder,
// and its audit record is held back: only a save whose document passed the
// check moves the run's files over the output folder's and appends the
// record, with the hash of the saved document. A refused or failed save
// leaves every file that was there as it was and appends a "save_refused"
// record instead.
SaveOutcome run_save_job(const SaveJob& job);

}  // namespace mireval
