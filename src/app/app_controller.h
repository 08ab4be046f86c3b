// AppController: takes one input document through backup copy, output names
// and the pipeline chosen by its extension. One controller lives beside the
// one engine for the life of the window; process_file runs synchronously on
// the caller's thread, one run at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "document_report.h"
#include "log_fn.h"
#include "masking_engine.h"

namespace mireval {

struct ProcessResult {
    std::u32string original_text;
    std::u32string masked_text;
    DocumentReport report;  // the route's report with the run's summaries
    std::string out_masked_path;
    std::string out_report_html;
    std::string out_payload_json;
    std::string out_csv_path;
};

// The run's report as JSON (document_report_to_json with the run's texts).
json process_report_json(const ProcessResult& r);

// The audit record of one processed file (post-check fields null for text and
// DOCX input).
json process_file_audit_record(const std::string& doc_id, const DocumentReport& report);

class AppController {
public:
    // `engine` may be null (the engine failed to build); every process_file
    // then fails. `output_dir` replaces the per-user output folder (the
    // backup folder becomes its `backup` subfolder).
    AppController(const std::string& base_dir, MaskingEngine* engine, LogFn log_fn = {},
                  const std::optional<std::string>& output_dir = std::nullopt);

    // Pipeline by extension, then the run outputs: summaries in the report,
    // HTML report, review payload, hits CSV, the backup copy and the audit
    // record. The outputs appear together, once all are written, and are
    // removed again when the audit record cannot be appended; a failed run
    // leaves none of them. A format no route reads, and a file name that is
    // not UTF-8 or too long for its outputs, are refused (DocumentError)
    // before anything is written.
    ProcessResult process_file(const std::string& file_path);

    // The route an extension (as _extension gives it) goes to. Word
    // packages (.docx, .docm, .dotx, .dotm) go to the DOCX route and come
    // out as .docx; other office, archive, picture and media formats are
    // Unsupported; anything not named goes to the text route, which refuses
    // bytes that are not text.
    enum class Route { Text, Docx, Pdf, Image, Unsupported };
    static Route _route_of(const std::string& ext);

    // The longest output name a file system takes (NAME_MAX).
    static constexpr size_t MAX_OUTPUT_NAME_BYTES = 255;
    // DocumentError when an output name made from `base` cannot be written.
    static void _check_output_names(const std::string& base, const std::string& masked_name);

    // Receives each run's audit record in place of the append to the audit
    // log (a batch run appends it itself once the document is committed). An
    // empty function restores the append.
    using AuditSink = std::function<void(const json& record)>;
    void set_audit_sink(AuditSink sink) { audit_sink_ = std::move(sink); }

    // The audit log a controller on `base_dir` appends to: the per-user log,
    // or audit_log.jsonl in the base folder when the state folder cannot be
    // made. Creates the state folder.
    static std::string resolve_audit_log_path(const std::string& base_dir);

    // Keys "out" and "backup", both existing on return.
    static std::map<std::string, std::string> _ensure_dirs(const std::string& base_dir);
    static std::string _safe_basename(const std::string& path);
    // Lower-cased extension of the last path component, with its full stop.
    static std::string _extension(const std::string& path);

    const std::string& out_dir() const { return out_dir_; }
    const std::string& backup_dir() const { return backup_dir_; }
    const std::string& audit_log_path() const { return audit_log_path_; }

private:
  static void _copy_new(const std::string& src, const std::filesystem::path& dst);

  std::string base_dir_;
  MaskingEngine* engine_;
  LogFn log_;
  std::string out_dir_;
  std::string backup_dir_;
  std::string audit_log_path_;
  AuditSink audit_sink_;
};

}  // namespace mireval
