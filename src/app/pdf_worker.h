// Reading a PDF under a time and a memory budget. A hostile PDF (a stream
// that inflates without end, a page that never finishes drawing) must not
// hold the program for ever, so the PDF route and the post-check of an
// arbitrary file run in a worker process: the command-line executable started
// again with an internal command, which caps its own address space and is
// killed when the time is up. The caller keeps running (a batch goes on with
// the next file), and nothing of a refused run stays in the output folder.
//
// The worker is started with posix_spawn, never a bare fork, because the
// caller may be the workbench with its threads.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "errors.h"
#include "log_fn.h"
#include "masking_engine.h"
#include "pdf_pipeline.h"
#include "post_check.h"
#include "text_pipeline.h"

namespace mireval {

inline constexpr double DEFAULT_PDF_SECONDS = 120;
inline constexpr long long DEFAULT_PDF_MEMORY_MB = 2048;

// The policy's `limits` section: pdf_seconds (processor seconds for one PDF,
// the worker's and its renderer's together, so that a busy machine does not
// turn a slow document into a refusal; a worker that uses no processor time
// ends after four times as long on the clock) and pdf_memory_mb (address
// space of the worker). Absent or null keys give the defaults. The worker
// runs OpenMP (Tesseract) with one thread per parallel region.
struct ProcessingLimits {
    double seconds = DEFAULT_PDF_SECONDS;
    long long memory_mb = DEFAULT_PDF_MEMORY_MB;
};

// Throws PolicyError when `limits` is not a mapping or a value is not a
// positive number.
ProcessingLimits processing_limits_of(const json& policy);

// A PDF that ran out of its time or memory budget. The message reads
// "<file> exceeds the processing limits: <which budget>".
class ProcessingLimitError : public DocumentError {
public:
    using DocumentError::DocumentError;
};

// The executable that serves as worker: $MIREVAL_PDF_WORKER when set, else
// mireval-mask beside the running executable, else the one of the build
// tree; "" when none of them exists.
std::string pdf_worker_executable();

// A document masked on one core: when the engine's analyzer is held to one
// thread (a batch that masks several documents at once sets it), its PDFs
// are rendered by one process and its scans recognised one page at a time
// as well; otherwise the analyzer's thread budget is the number of scanned
// pages recognised at once. Otherwise the defaults.
PdfRunOptions pdf_run_options_for(const MaskingEngine& engine);

// process_pdf_file (see pdf_pipeline.h) run by the worker `worker` with the
// engine's policy, runtime overrides and thread budget. Throws what process_pdf_file throws,
// and ProcessingLimitError; no file is left at `dst_path` on failure. Lines the
// worker logs are passed to `log_fn` when it ends.
PipelineResult process_pdf_file_in_worker(const std::string& src_path, const std::string& dst_path,
                                          const MaskingEngine& engine, const ProcessingLimits& limits,
                                          const std::string& worker, const LogFn& log_fn = {});

// inspect_pdf run by the worker; throws ProcessingLimitError or Error.
PostCheckResult inspect_pdf_in_worker(const std::string& path, const std::vector<std::string>& terms,
                                      const ProcessingLimits& limits, const std::string& worker);

// The report as document_report_to_json(report, {}).dump() writes it (the
// texts' keys empty), made a slice of hits at a time: the tree of a long
// document's findings takes several times the memory of its text. Takes the
// hits and review entries out of `report`. The worker writes its result
// with it; exposed for tests.
void _write_report_json(std::ostream& out, DocumentReport& report);

// The worker's side: argv is {exe, command, REQUEST.json, RESULT.json}.
// Returns the process exit code.
int run_pdf_worker(int argc, char** argv);

// The internal command name the worker is started with.
inline constexpr const char* PDF_WORKER_COMMAND = "_pdf-worker";

}  // namespace mireval
