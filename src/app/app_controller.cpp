/*
 * Turns one input document into a masked copy, an HTML report, a JSON payload, a CSV of hits and
 * an audit record. The constructor settles the output, backup and audit log paths, and
 * process_file derives the output names from the cleaned last component of the input path. The
 * extension picks the pipeline, whose texts and report move into the ProcessResult. Summaries are
 * added to that report before the exports read it. The audit record comes last, so a pipeline or
 * export that throws leaves none.
 */
#include "app_controller.h"

#include <filesystem>

#include "app_paths.h"
#include "audit_log.h"
#include "docx_pipeline.h"
#include "errors.h"
#include "image_input.h"
#include "mask_report_json.h"
#include "pdf_pipeline.h"
#include "pdf_worker.h"
#include "hits_csv.h"
#include "report_exporter.h"
#include "report_summary.h"
#include "text_pipeline.h"
#include "ui_payload.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// Both separators count on every platform: "a\b/c.pdf" gives "c.pdf", and a path that ends in a
// separator gives an empty string.
std::string last_component(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::map<std::string, std::string> AppController::_ensure_dirs(const std::string& base_dir) {
    std::string out, backup;
    // If either lookup throws, both folders are replaced, so output and backup never come from
    // different roots.
    try {
        out = get_output_dir();
        backup = get_backup_dir();
    } catch (const std::exception&) {
        out = (fs::path(base_dir) / "output").string();
        backup = (fs::path(out) / "backup").string();
    }
    // Outside the try block, so a folder that cannot be created raises an error to the caller
    // instead of starting the fallback.
    fs::create_directories(out);
    fs::create_directories(backup);
    return {{"out", out}, {"backup", backup}};
}

std::string AppController::_safe_basename(const std::string& path) {
    std::string name = last_component(path);
    std::string step;
    for (size_t i = 0; i < name.size();) {
        // Pairs are taken from left to right without overlap, so "a...b" becomes "a_.b". At the
        // last character only one character is compared, so a single full stop is kept.
        if (name.compare(i, 2, "..") == 0) {
            step += '_';
            i += 2;
        } else {
            step += name[i++];
        }
    }
    std::string out;
    for (char c : step) {
        // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass
        // the control character test below; the cast keeps them intact.
        const auto u = static_cast<unsigned char>(c);
        const bool bad = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
                         c == '?' || c == '*' || u < 0x20;
        out += bad ? '_' : c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    // Names made only of spaces or a single full stop end up empty here, and the fallback keeps
    // the derived output names meaningful.
    return out.empty() ? "document" : out;
}

std::string AppController::_extension(const std::string& path) {
    const std::string name = last_component(path);
    const size_t dot = name.rfind('.');
    // A leading full stop marks a hidden file, not an extension: ".profile" gives an empty string,
    // while "a.tar.GZ" gives ".gz".
    if (dot == std::string::npos || dot == 0) return "";
    // A name made only of leading full stops has no extension.
    if (name.find_first_not_of('.') == std::string::npos || name.find_first_not_of('.') > dot) return "";
    std::string ext = name.substr(dot);
    // Only ASCII letters are lowered, so the result does not depend on the locale.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The engine pointer is stored without taking ownership, so the engine must outlive the
// controller.
AppController::AppController(const std::string& base_dir, MaskingEngine* engine, LogFn log_fn,
                             const std::optional<std::string>& output_dir)
    : base_dir_(base_dir), engine_(engine), log_(std::move(log_fn)) {
    if (output_dir) {
        out_dir_ = *output_dir;
        backup_dir_ = (fs::path(out_dir_) / "backup").string();
        fs::create_directories(out_dir_);
        fs::create_directories(backup_dir_);
    } else {
        auto dirs = _ensure_dirs(base_dir);
        out_dir_ = dirs["out"];
        backup_dir_ = dirs["backup"];
    }
    audit_log_path_ = resolve_audit_log_path(base_dir);
}

std::string AppController::resolve_audit_log_path(const std::string& base_dir) {
    try {
        // The state folder is made before the path is asked for; a failure in either step leads to
        // the log in the base folder.
        ensure_state_dir();
        return get_audit_log_path();
    } catch (const std::exception&) {
        return (fs::path(base_dir) / "audit_log.jsonl").string();
    }
}

ProcessResult AppController::process_file(const std::string& file_path) {
    const std::string ext = _extension(file_path);
    const std::string base = _safe_basename(file_path);
    log_line(log_, "backup: " + base);
    {
        std::error_code ec;
        fs::copy_file(file_path, fs::path(backup_dir_) / base, fs::copy_options::overwrite_existing, ec);
        // A failed backup copy never stops the run.
    }
    const fs::path out(out_dir_);
    ProcessResult result;
    const std::string masked_path = (out / ("masked_" + base)).string();
    log_line(log_, "pipeline: " + ext);
    // Must come before the dispatch, since each branch dereferences the engine. The backup copy
    // has already been attempted by now.
    if (!engine_) throw Error("the masking engine is not available");
    // A log the record could not be chained to fails the run before any output.
    _read_last_entry_hash_for_append(audit_log_path_);
    PipelineResult r;
    // The extension is already in lower case, so "A.PDF" takes the PDF branch. Any extension not
    // matched here, or none at all, is handled as text.
    if (ext == ".docx") {
        r = process_docx_file(file_path, masked_path, *engine_);
    } else if (ext == ".pdf") {
        log_line(log_, "pdf engine: raster");
        const ProcessingLimits limits = processing_limits_of(engine_->policy);
        const std::string worker = pdf_worker_executable();
        if (worker.empty()) {
            log_line(log_, "pdf worker not found: reading without a time or memory budget");
            r = process_pdf_file(file_path, masked_path, *engine_, log_,
                                 pdf_run_options_for(*engine_));
        } else {
            r = process_pdf_file_in_worker(file_path, masked_path, *engine_, limits, worker, log_);
        }
    } else if (is_image_input_extension(ext)) {
        // A scanned picture comes out as an image-only PDF.
        log_line(log_, "pdf engine: raster");
        // The suffix is appended, not swapped: "scan.png" gives "masked_scan.png.pdf". This is why
        // the result takes its output path from the pipeline and not from masked_path.
        r = process_image_file(file_path, masked_path + ".pdf", *engine_, log_);
    } else {
        r = process_text_file(file_path, masked_path, *engine_);
    }
    result.original_text = std::move(r.original_text);
    result.masked_text = std::move(r.masked_text);
    result.report = std::move(r.report);
    result.out_masked_path = r.out_path;
    result.out_report_html = (out / ("report_" + base + ".html")).string();
    result.out_payload_json = (out / ("review_payload_" + base + ".json")).string();
    result.out_csv_path = (out / ("hits_" + base + ".csv")).string();
    using Key = DocumentReport::Key;
    DocumentReport& report = result.report;
    RunSummaries& summaries = report.summaries;
    // Built outside the try block because the CSV export needs the hits even when the summaries
    // fail.
    const std::vector<ReportHit> hits = report_hits(report);
    log_line(log_, "computing report summaries");
    // Each key is added only after its summary is computed. If one throws, the earlier ones stay
    // marked as present, the later ones stay absent, and the exports still run.
    try {
        summaries.input_file = compute_input_file_meta(file_path);
        report.add(Key::input_file);
        summaries.output_file = compute_output_file_meta(result.out_masked_path, report);
        report.add(Key::output_file);
        summaries.entity_stats = compute_entity_stats(hits);
        report.add(Key::entity_stats);
        summaries.user_actions_summary = compute_user_actions_summary(hits);
        report.add(Key::user_actions_summary);
        summaries.post_check_summary = compute_post_check_summary(report.post_check_if_run());
        report.add(Key::post_check_summary);
        // Taken before this run's own record is appended, so the summary describes the log as it
        // stood without it.
        summaries.audit_chain_summary = compute_audit_chain_summary(audit_log_path_);
        report.add(Key::audit_chain_summary);
    } catch (const std::exception& e) {
        log_line(log_, std::string("summary computation skipped: ") + e.what());
    }

    log_line(log_, "exporting HTML report");
    export_html_side_by_side(result.original_text, result.masked_text, html_report_of(report),
                             result.out_report_html);
    log_line(log_, "exporting review payload");
    save_review_payload(result.out_payload_json, base, result.original_text, result.report);
    log_line(log_, "exporting CSV");
    _export_hits_csv(hits, result.out_csv_path);

    // With a sink set, nothing is appended here and the receiver becomes responsible for the
    // record. Both branches identify the document by its cleaned name, not its full path.
    if (audit_sink_)
        audit_sink_(process_file_audit_record(base, result.report));
    else
        append_audit_log(audit_log_path_, process_file_audit_record(base, result.report));
    log_line(log_, "done");
    return result;
}

json process_report_json(const ProcessResult& r) {
    return document_report_to_json(r.report, {r.original_text, r.masked_text});
}

json process_file_audit_record(const std::string& doc_id, const DocumentReport& report) {
    using Key = DocumentReport::Key;
    // Null when no post-check ran, so each use below tests it first.
    const PostCheckResult* pc = report.post_check_if_run();
    const json none;  // a post-check field of a run without one
    json rec = json::object();
    rec["action"] = "process_file";
    rec["doc_id"] = doc_id;
    rec["total_hits"] = report.mask.hits.size();
    rec["review_hits"] = report.review_count();
    // Depends on its own key in the report, not on whether a post-check ran.
    rec["pdf_engine"] = report.has(Key::pdf_engine) ? json(report.pdf_engine) : none;
    rec["post_check_passed"] = pc ? json(pc->passed) : none;
    // Unlike the neighbouring fields this is 0, not null, without a post-check, so a reader must
    // look at post_check_passed to tell "none found" from "not checked".
    rec["post_check_residuals_count"] = pc ? pc->residuals.size() : 0;
    rec["output_sha256"] = pc ? json(pc->sha256) : none;
    rec["post_check_severity"] = pc ? json(pc->severity_level) : none;
    rec["post_check_warnings_count"] = pc ? json(pc->warnings_count) : none;
    rec["post_check_errors_count"] = pc ? json(pc->errors_count) : none;
    rec["image_only_passed"] = pc ? json(pc->image_only_passed) : none;
    return rec;
}

}  // namespace mireval
