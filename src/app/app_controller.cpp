/*
 * Turns one input file into a set of output files (masked document, HTML report, review payload,
 * hits CSV, backup copy) plus one audit record. The extension picks a route, the route's pipeline
 * does the masking, and the summaries and exports are then built from that one result. All files
 * are written through a StagedFiles object and appear in their folders at its commit; the audit
 * record follows, and if it cannot be written the commit is undone. The constructor fixes the
 * output, backup and audit log paths, which later runs share.
 */
#include "app_controller.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <typeinfo>

#include "app_paths.h"
#include "atomic_io.h"
#include "audit_log.h"
#include "docx_budget.h"
#include "docx_pipeline.h"
#include "engine_policy.h"
#include "errors.h"
#include "free_memory.h"
#include "image_input.h"
#include "mask_report_json.h"
#include "pdf_pipeline.h"
#include "pdf_worker.h"
#include "hits_csv.h"
#include "report_exporter.h"
#include "report_summary.h"
#include "text_pipeline.h"
#include "ui_payload.h"
#include "utf8_check.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// Both kinds of slash count as separators on every platform, so "C:\docs\a.pdf" gives "a.pdf" on
// Linux too. A path that ends in a separator gives an empty string, which the callers handle.
std::string last_component(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// If either getter throws, both folders move below base_dir, so output and backup are never split
// between the configured place and the fallback. Creating a folder that already exists is fine; a
// folder that cannot be created throws to the caller.
std::map<std::string, std::string> AppController::_ensure_dirs(const std::string& base_dir) {
    std::string out, backup;
    try {
        out = get_output_dir();
        backup = get_backup_dir();
    } catch (const std::exception&) {
        out = (fs::path(base_dir) / "output").string();
        backup = (fs::path(out) / "backup").string();
    }
    fs::create_directories(out);
    fs::create_directories(backup);
    return {{"out", out}, {"backup", backup}};
}

// Gives the name that every output name and the audit record's doc_id are built from. For example
// "a..b?.txt" becomes "a_b_.txt": the pair of full stops turns into one underscore, and so does
// the question mark. Trailing spaces and full stops are cut, and a name with nothing left becomes
// "document".
std::string AppController::_safe_basename(const std::string& path) {
    std::string name = last_component(path);
    std::string step;
    for (size_t i = 0; i < name.size();) {
        if (name.compare(i, 2, "..") == 0) {
            step += '_';
            i += 2;
        } else {
            step += name[i++];
        }
    }
    std::string out;
    for (char c : step) {
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative, fall below 0x20 and be replaced.
        const auto u = static_cast<unsigned char>(c);
        const bool bad = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
                         c == '?' || c == '*' || u < 0x20;
        out += bad ? '_' : c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out.empty() ? "document" : out;
}

// Returns the last extension with its full stop and in lower case: "Report.DOCX" gives ".docx",
// "a.tar.gz" gives ".gz". A hidden file such as ".profile" has none.
std::string AppController::_extension(const std::string& path) {
    const std::string name = last_component(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    // A name made only of leading full stops has no extension.
    if (name.find_first_not_of('.') == std::string::npos || name.find_first_not_of('.') > dot) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// An explicit output_dir bypasses the configured folders and keeps its backups in a "backup"
// folder below it; the audit log path still comes from base_dir. A null engine is accepted here
// and refused later by process_file.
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

// The state folder is made first, since the log is to be written there; if that fails, the log
// goes next to the installation in base_dir.
std::string AppController::resolve_audit_log_path(const std::string& base_dir) {
    try {
        ensure_state_dir();
        return get_audit_log_path();
    } catch (const std::exception&) {
        return (fs::path(base_dir) / "audit_log.jsonl").string();
    }
}

// The refusals that need no masking (format, output names, missing engine, unusable audit log)
// come first, so they cost nothing and create no staging. After that, any exception before the
// commit ends the run with no output in place.
ProcessResult AppController::process_file(const std::string& file_path) {
    const std::string ext = _extension(file_path);
    const std::string base = _safe_basename(file_path);
    const Route route = _route_of(ext);
    if (route == Route::Unsupported)
        throw DocumentError("the " + ext +
                            " format is not read by this tool; save the document as " +
                            "DOCX, PDF or plain text first");
    const fs::path out(out_dir_);
    // For "Letter.DOTM" the extension is 5 of 11 bytes, so "Letter" is kept and the result is
    // "masked_Letter.docx".
    std::string masked_name = "masked_" + base;
    // Macro-enabled documents and templates come out as a plain document.
    if (route == Route::Docx && ext != ".docx")
        masked_name = "masked_" + base.substr(0, base.size() - ext.size()) + ".docx";
    // The suffix is added, not swapped, so two pictures that differ only in extension keep
    // different output names.
    if (route == Route::Image) masked_name += ".pdf";
    _check_output_names(base, masked_name);
    if (!engine_) throw Error("the masking engine is not available");
    // A log the record could not be chained to fails the run before any output.
    _read_last_entry_hash_for_append(audit_log_path_);

    // Nothing of this run is visible before all its outputs are written: a
    // failure at any step (a full disk among them) leaves no part behind.
    StagedFiles staged(out);
    // This is the staged path, the one the pipelines write to; callers get the final path through
    // out_masked_path.
    const std::string masked_path = staged.add(out / masked_name).string();
    ProcessResult result;
    try {
        log_line(log_, "pipeline: " + ext);
        PipelineResult r;
        if (route == Route::Docx) {
            // Runs before the pipeline opens the package, so a document over its limits is refused
            // before it is unpacked in full.
            check_docx_budget(file_path, document_limits_of(engine_->policy));
            r = process_docx_file(file_path, masked_path, *engine_);
        } else if (route == Route::Pdf) {
            log_line(log_, "pdf engine: raster");
            const ProcessingLimits limits = processing_limits_of(engine_->policy);
            const std::string worker = pdf_worker_executable();
            if (worker.empty()) {
                log_line(log_, "pdf worker not found: reading without a time or memory budget");
                r = process_pdf_file(file_path, masked_path, *engine_, log_,
                                     pdf_run_options_for(*engine_));
            } else {
                r = process_pdf_file_in_worker(file_path, masked_path, *engine_, limits, worker,
                                               log_);
            }
        } else if (route == Route::Image) {
            // A scanned picture comes out as an image-only PDF.
            log_line(log_, "pdf engine: raster");
            r = process_image_file(file_path, masked_path, *engine_, log_);
        } else {
            r = process_text_file(file_path, masked_path, *engine_,
                                  document_limits_of(engine_->policy).text_max_bytes);
        }
        const std::string staged_masked = r.out_path;
        // What the route held while masking is free now; the outputs are
        // made next.
        if (r.original_text.size() >= TRIM_FROM_CHARS) trim_free_memory();
        // The texts are moved, not copied, so r must not be read for them from here on; the size
        // test above has to stay before this line.
        result.original_text = std::move(r.original_text);
        result.masked_text = std::move(r.masked_text);
        result.report = std::move(r.report);
        result.out_masked_path = (out / fs::path(staged_masked).filename()).string();
        result.out_report_html = (out / ("report_" + base + ".html")).string();
        result.out_payload_json = (out / ("review_payload_" + base + ".json")).string();
        result.out_csv_path = (out / ("hits_" + base + ".csv")).string();
        using Key = DocumentReport::Key;
        DocumentReport& report = result.report;
        RunSummaries& summaries = report.summaries;
        // Read hit by hit by the summaries and the CSV: the hits of a long
        // document are not held a second time.
        const ReportHitSource hits(report);
        log_line(log_, "computing report summaries");
        // Summaries are optional: a failure is logged and the run goes on. Each key is added only
        // once its value is computed, so if compute_entity_stats throws, the report lists
        // input_file and output_file but none of the later sections.
        try {
            summaries.input_file = compute_input_file_meta(file_path);
            report.add(Key::input_file);
            // Reads the staged file, because nothing stands at the final path until the commit.
            summaries.output_file = compute_output_file_meta(staged_masked, report);
            report.add(Key::output_file);
            summaries.entity_stats = compute_entity_stats(hits);
            report.add(Key::entity_stats);
            summaries.user_actions_summary = compute_user_actions_summary(hits);
            report.add(Key::user_actions_summary);
            summaries.post_check_summary = compute_post_check_summary(report.post_check_if_run());
            report.add(Key::post_check_summary);
            // Describes the log as it was before this run, whose own record is appended last.
            summaries.audit_chain_summary = compute_audit_chain_summary(audit_log_path_);
            report.add(Key::audit_chain_summary);
        } catch (const std::exception& e) {
            log_line(log_, std::string("summary computation skipped: ") + e.what());
        }

        log_line(log_, "exporting HTML report");
        export_html_side_by_side(result.original_text, result.masked_text, html_report_of(report),
                                 staged.add(result.out_report_html).string());
        log_line(log_, "exporting review payload");
        save_review_payload(staged.add(result.out_payload_json).string(), base,
                            result.original_text, result.report);
        log_line(log_, "exporting CSV");
        _export_hits_csv(hits, staged.add(result.out_csv_path).string());
        log_line(log_, "backup: " + base);
        // The backup is a copy of the unmasked input, so this folder holds original content. It is
        // staged with the rest and appears only if the run succeeds.
        _copy_new(file_path, staged.add(fs::path(backup_dir_) / base));
    } catch (const FileWriteError& e) {
        // Staged paths in the message are turned back into the final ones, which are the names the
        // user knows.
        throw FileWriteError(staged.with_targets(e.path()), e.reason());
    } catch (const DocumentError& e) {
        // Only the plain kind is rewritten: a subclass says more by its type.
        if (typeid(e) != typeid(DocumentError)) throw;
        throw DocumentError(staged.with_targets(e.what()));
    }
    // Built before the commit, so an exception here still leaves nothing published.
    const json record = process_file_audit_record(base, result.report);
    staged.commit();
    try {
        // A sink replaces the file: the record then goes to it alone, although the log at
        // audit_log_path_ is still checked and summarised above.
        if (audit_sink_)
            audit_sink_(record);
        else
            append_audit_log(audit_log_path_, record);
    } catch (...) {
        // Outputs without their audit record would be a run nobody can account for.
        staged.undo_commit();
        throw;
    }
    log_line(log_, "done");
    return result;
}

// Expects the lower-case form made by _extension; ".PDF" would match nothing. Unknown extensions,
// and none at all, go to the text route.
AppController::Route AppController::_route_of(const std::string& ext) {
    static constexpr std::string_view DOCX_EXTENSIONS[] = {".docx", ".docm", ".dotx", ".dotm"};
    // Formats no route reads; masked as text they would come out as noise
    // with their content kept.
    static constexpr std::string_view UNSUPPORTED_EXTENSIONS[] = {
        ".doc", ".dot",   ".xls",     ".xlsx", ".xlsm", ".xlsb", ".xltx", ".xltm", ".ppt",
        ".pps", ".pptx",  ".pptm",    ".ppsx", ".potx", ".odt",  ".ods",  ".odp",  ".odg",
        ".rtf", ".pages", ".numbers", ".key",  ".zip",  ".7z",   ".rar",  ".gz",   ".tar",
        ".exe", ".dll",   ".gif",     ".bmp",  ".webp", ".heic", ".heif", ".svg",  ".ico",
        ".mp3", ".mp4",   ".wav",     ".mov",  ".avi",  ".msg",  ".eml",  ".epub", ".hwp"};
    for (std::string_view e : DOCX_EXTENSIONS)
        if (ext == e) return Route::Docx;
    if (ext == ".pdf") return Route::Pdf;
    if (is_image_input_extension(ext)) return Route::Image;
    for (std::string_view e : UNSUPPORTED_EXTENSIONS)
        if (ext == e) return Route::Unsupported;
    return Route::Text;
}

void AppController::_check_output_names(const std::string& base, const std::string& masked_name) {
    if (!utf8::is_valid(base))
        throw DocumentError("the file name is not valid UTF-8; rename the file before masking it");
    // The payload name is the longest, 20 bytes more than base, so the CSV name (9 more) needs no
    // test of its own.
    const size_t longest =
        std::max({masked_name.size(), ("review_payload_" + base + ".json").size(),
                  ("report_" + base + ".html").size()});
    // Lengths are bytes, not characters. If the limit were 200, a base of 190 bytes would give
    // 210, and the message would allow 190 - 10 = 180.
    if (longest > MAX_OUTPUT_NAME_BYTES)
        throw DocumentError("the file name is too long for its outputs (" +
                            std::to_string(base.size()) + " bytes; at most " +
                            std::to_string(base.size() - (longest - MAX_OUTPUT_NAME_BYTES)) +
                            "); rename the file before masking it");
}

void AppController::_copy_new(const std::string& src, const fs::path& dst) {
    // The copy is a new file in the staging folder, where no link can stand.
    std::error_code ec;
    // With copy_options::none an existing target is an error and is not overwritten.
    fs::copy_file(src, dst, fs::copy_options::none, ec);
    if (ec)
        throw DocumentError("cannot make the backup copy " + dst.filename().string() + ": " +
                            ec.message());
}

json process_report_json(const ProcessResult& r) {
    return document_report_to_json(r.report, {r.original_text, r.masked_text});
}

// The record holds counts, flags, the output hash and the document's name, but no document text.
// The keys are the same for every run; what does not apply is null.
json process_file_audit_record(const std::string& doc_id, const DocumentReport& report) {
    using Key = DocumentReport::Key;
    const PostCheckResult* pc = report.post_check_if_run();
    const json none;  // a post-check field of a run without one
    json rec = json::object();
    rec["action"] = "process_file";
    rec["doc_id"] = doc_id;
    rec["total_hits"] = report.mask.hits.size();
    rec["review_hits"] = report.review_count();
    rec["pdf_engine"] = report.has(Key::pdf_engine) ? json(report.pdf_engine) : none;
    rec["post_check_passed"] = pc ? json(pc->passed) : none;
    // Without a post-check this is 0, not null, so a reader has to look at post_check_passed to
    // tell "not run" from "no residuals".
    rec["post_check_residuals_count"] = pc ? pc->residuals.size() : 0;
    rec["output_sha256"] = pc ? json(pc->sha256) : none;
    rec["post_check_severity"] = pc ? json(pc->severity_level) : none;
    rec["post_check_warnings_count"] = pc ? json(pc->warnings_count) : none;
    rec["post_check_errors_count"] = pc ? json(pc->errors_count) : none;
    rec["image_only_passed"] = pc ? json(pc->image_only_passed) : none;
    return rec;
}

}  // namespace mireval
