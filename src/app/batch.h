// Batch runs: many documents through the processing controller at once.
//
// - The walk takes files and folders. A folder is walked recursively for the
//   formats the product reads; hidden entries, Office lock files ("~$...")
//   and links out of the tree are left out, and links to folders are never
//   followed (inside the tree they only repeat what the walk already sees).
//   Each document's outputs go to the mirror of its folder under the output
//   root, so two 契約書.docx in different folders keep apart.
// - The plan gives each document its output folder and decides what to do:
//   run it, skip it (the run manifest says it was already masked from the same
//   input bytes, policy and mode, and its outputs are still there), or refuse
//   it (its outputs would overwrite another document's, of this run or of
//   an earlier run into the same output root whose outputs are still there).
// - The job pool masks several documents at once, each worker thread with its
//   own engine and a controller per document.
// - The run manifest `run_manifest.jsonl` in the output root holds one JSON
//   line per finished document. A document counts as done when its line is
//   written; its audit record is appended right after, and a run that was
//   killed between the two appends the missing record when it starts again,
//   so every document ends with exactly one record.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "document_report.h"
#include "masking_engine.h"

namespace mireval {

inline constexpr const char* RUN_MANIFEST_NAME = "run_manifest.jsonl";

// Document outcomes, as written in the manifest and counted in the summary.
inline constexpr const char* OUTCOME_MASKED = "masked";
inline constexpr const char* OUTCOME_MASKED_WITH_WARNINGS = "masked_with_warnings";
inline constexpr const char* OUTCOME_REFUSED = "refused";
inline constexpr const char* OUTCOME_FAILED = "failed";

struct BatchInput {
    std::string input;    // absolute, lexically normal path of the document
    std::string rel_dir;  // its folder relative to the walked root ("" for a named file)
    std::string display;  // the name shown in progress lines
};

struct WalkResult {
    std::vector<BatchInput> inputs;
    // Entries left out that a user may want to hear about (links out of the
    // tree, unreadable folders), as "path: reason".
    std::vector<std::string> notes;
};

// True for the extensions a folder walk takes (.txt, .text, .md, .csv, .tsv,
// .docx, .docm, .dotx, .dotm, .pdf, any case). A file named directly is always taken.
bool is_batch_document(const std::string& path);

// Files are taken as named (a missing one too: it fails when it runs);
// folders are walked. Entries under `skip_dir` (the output root when it lies
// inside a walked folder) are left out. Inputs come in walk order: arguments
// in order, each folder's entries sorted by name. Throws Error when
// `skip_dir` is itself one of the folders to walk.
WalkResult collect_inputs(const std::vector<std::string>& paths, const std::string& skip_dir = "");

enum class PlanAction { Run, Skip, Refuse };

struct PlannedDocument {
    BatchInput source;
    std::string out_dir;  // absolute folder of this document's outputs
    std::string doc_id;   // the safe base name
    std::string input_sha256;
    PlanAction action = PlanAction::Run;
    std::string message;  // why it is skipped or refused
    json previous;        // the manifest line of a skipped document

    json to_json() const;  // input, display, out_dir, doc_id, input_sha256, action, message
    static PlannedDocument from_json(const json& j);
};

// The lines of a run manifest, read once, appended under a lock. Every line
// is flushed to disk before append returns; a torn last line (a run killed
// while writing it) is ignored on reading and closed before the next append.
class RunManifest {
  public:
    explicit RunManifest(std::string path);
    const std::string& path() const { return path_; }
    // The last line written for `input`, or null.
    const json* latest(const std::string& input) const;
    const std::vector<json>& lines() const { return lines_; }
    void append(const json& line);

  private:
    std::string path_;
    std::vector<json> lines_;
    std::unordered_map<std::string, size_t> latest_;
    std::mutex mutex_;
};

struct BatchSettings {
    std::string out_root;       // absolute output root
    std::string policy_sha256;  // of the policy file's bytes
    std::string mode;           // "LABEL", "BLACK" or "" (the policy's own)
    bool force = false;         // redo documents the manifest already has
    // A document whose run left warnings fails and keeps no outputs.
    bool strict = false;
};

std::vector<PlannedDocument> plan_batch(const WalkResult& walk, const RunManifest& manifest,
                                        const BatchSettings& settings);

// Appends the audit record of every manifest line that names `audit_log`
// but whose record (the same doc_id and ts) is missing there: the tail of a
// run that was killed between a manifest line and its audit append. Returns
// how many records were appended. A record is appended only after its line
// is written, so the log is read from the earliest `audit_log_offset` of
// those lines (where the log ended when the line was written; from the
// start for lines without one): a run costs the records this manifest's
// runs added, not the whole log.
size_t complete_interrupted_commits(const RunManifest& manifest, const std::string& audit_log);

// One finished document, as the manifest holds it.
struct DocumentOutcome {
    std::string outcome;  // one of the OUTCOME_ constants
    std::string message;  // reason for refused and failed; warnings otherwise
    std::string masked, report_html, payload_json, csv;
    json summary;       // the report's `summary`, when there is one
    json audit_record;  // payload with its ts; null when the document failed
    // Every warning and note of the run (run_warnings); not kept in the manifest.
    std::vector<std::string> warnings;

    // The manifest line: input, input_sha256, policy_sha256, mode, outputs,
    // outcome, message, doc_id, summary, audit_log, audit_record (and, once
    // committed with a record, audit_log_offset).
    json manifest_line(const PlannedDocument& doc, const BatchSettings& settings,
                       const std::string& audit_log) const;
    static DocumentOutcome from_manifest_line(const json& line);
};

// Every warning a run left in its report: the routes' warning lists
// (docx_warnings, pdf_warnings) in the report's order, then the findings a
// route could not place, one line per reason with their number. Entries
// beginning "info:" are notes (what was stripped from a package), not
// warnings.
std::vector<std::string> run_warnings(const DocumentReport& report);

// masked or masked_with_warnings, with the warnings as message, from a
// finished run's report; notes alone leave a document masked.
void classify_success(const DocumentReport& report, DocumentOutcome& out);
// refused (the document cannot or must not be masked) or failed (anything
// else, a failed post-check among them), with the reason, from a failure of
// process_file. `input`: the document's path, which the lines showing the
// reason name already (failure_message_for).
void classify_failure(const std::exception& e, DocumentOutcome& out, const std::string& input = "");

// A failure's message without the document's path: a leading "PATH: " goes,
// and the path elsewhere becomes "the file".
std::string failure_message_for(const std::string& message, const std::string& input);

// Runs one planned document through a fresh controller on `engine`. The audit
// record is not appended; it comes back in the outcome with its ts set.
// With `strict`, a run that left warnings is failed and its outputs are
// removed (its audit record is dropped with them).
DocumentOutcome run_document(const PlannedDocument& doc, const std::string& base_dir,
                             MaskingEngine& engine, bool strict = false);

// Writes the manifest line and then appends the audit record, both under one
// process-wide lock, so the manifest and the audit chain list documents in
// the same order. An audit record already in the log (same doc_id and ts) is
// not appended again.
json commit_document(RunManifest& manifest, const PlannedDocument& doc,
                     const DocumentOutcome& outcome, const BatchSettings& settings,
                     const std::string& audit_log);

// What the job pool tells its caller; called from worker threads, one call at
// a time.
struct BatchObserver {
    std::function<void(const PlannedDocument&)> started;
    std::function<void(const PlannedDocument&, int pages_done, int pages_total)> pages;
    std::function<void(const PlannedDocument&, const DocumentOutcome&, bool skipped)> finished;
};

struct BatchCounts {
    size_t masked = 0, masked_with_warnings = 0, refused = 0, failed = 0, skipped = 0;
    std::vector<std::pair<std::string, std::string>> problems;  // display, reason
    double seconds = 0.0;
};

using EngineFactory = std::function<std::unique_ptr<MaskingEngine>()>;

// Runs the plan with `jobs` worker threads (at least one), each building its
// own engine with `make_engine` before its first document. With more than
// one thread, each engine's analyzer is held to one thread (and so its PDFs
// to one renderer process, pdf_worker.h): the documents already fill the
// cores, and a document's own helpers would only compete with them. Skipped and
// refused documents are reported without running. Every finished document is
// committed before `finished` is called.
BatchCounts run_batch(const std::vector<PlannedDocument>& plan, const std::string& base_dir,
                      const BatchSettings& settings, RunManifest& manifest,
                      const std::string& audit_log, size_t jobs, const EngineFactory& make_engine,
                      const BatchObserver& observer);

}  // namespace mireval
