// Opening, analysis and re-run workers.
//
// A fresh analysis runs the processing controller on the current file; a
// re-run passes the analysed text through the engine alone with the
// reviewer's decisions as runtime overrides and refreshes the run's HTML
// report and review payload. Either runs on a background thread that works
// only on a snapshot taken when it starts (AnalysisJob) and hands back an
// AnalysisOutcome; the window posts everything that touches a widget to the
// event loop.
//
// EngineGate keeps analyses, saves and the policy reload of "常に残す" from
// using the one engine at the same time: whoever holds it owns the engine's
// policy, overrides and run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>

#include "app_controller.h"
#include "detection.h"
#include "log_bus.h"
#include "masking_engine.h"

namespace mireval {

class MaskingApp;

// Runs `fn` on the event loop once it is idle; dropped when the window is
// gone by then. An exception thrown by `fn` is logged, never passed on.
void post_to_window(const QPointer<MaskingApp>& window, std::function<void(MaskingApp&)> fn);

class EngineGate {
public:
    enum class Holder { None, Analysis, Save, PolicyReload };
    // False when the engine is already held.
    bool try_acquire(Holder who);
    void release();
    Holder holder() const { return holder_.load(); }

private:
    std::atomic<Holder> holder_{Holder::None};
};

// The reviewer's text for a failed PDF analysis: two lines chosen by the
// first keyword group found in the lower-cased `raw`, then "(詳細: raw)".
std::string _format_pdf_error_message(const std::string& raw);

// The reviewer's text for any failed analysis of a file with extension
// `ext` (lower case): the PDF texts for a PDF, a failed safety check for a
// post-check failure of another route, the DOCX reading text for a Word
// package, else `raw` itself.
std::string _format_run_error_message(const std::string& raw, const std::string& ext,
                                      bool post_check_failed);

// The post-check badge for a review payload.
struct PcBadge {
    QString text;
    QString background;
    QString foreground;
};
PcBadge post_check_badge(const json& payload);

struct AnalysisJob {
    bool fresh = true;
    bool use_blackout = false;
    bool propagate = false;  // the engine's output.propagate for this run
    CollectedOverrides overrides;
    std::string current_file;
    std::u32string original_text;             // re-run: the analysed text
    std::optional<ProcessResult> last_result;  // re-run: the run being refreshed
    std::shared_ptr<MaskingEngine> engine;
    std::shared_ptr<AppController> controller;
    std::shared_ptr<LogBus> log_bus;
};

struct AnalysisOutcome {
    ProcessResult result;  // the new last result
    json payload;
    std::vector<Detection> detections;
};

// Steps 2–5 of a run and the payload read-back, on the calling thread.
// Throws whatever the controller, engine or writers throw.
AnalysisOutcome run_analysis_job(const AnalysisJob& job);

}  // namespace mireval
