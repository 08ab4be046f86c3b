/*
 * Takes a document path through analysis to a list of findings the reviewer can work on. Opening a
 * path clears the previous document's state and starts a fresh run, while a re-run reuses the text
 * and result already held. Both go through _execute, which takes the engine gate, copies window
 * state into an AnalysisJob and starts a detached thread. That thread calls run_analysis_job and
 * posts status, result or error to the event loop, touching no window field itself. The gate is
 * released after the last post, and document_generation tells a late result from a current one.
 */
#include "analysis_worker.h"

#include <filesystem>
#include <thread>

#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

#include "detection_list.h"
#include "engine_policy.h"
#include "image_input.h"
#include "json_values.h"
#include "masking_app.h"
#include "page_view.h"
#include "post_check.h"
#include "report_exporter.h"
#include "text/utf.h"
#include "ui_payload.h"

namespace mireval {

namespace fs = std::filesystem;

// The swap succeeds only from None, in one atomic step, so two callers can never both win. It is
// not re-entrant: a second Analysis request is refused while the first still holds the gate.
bool EngineGate::try_acquire(Holder who) {
    Holder expected = Holder::None;
    return holder_.compare_exchange_strong(expected, who);
}

// Stores None without checking who holds the gate, so only the caller whose try_acquire succeeded
// may call it, once its work with the engine is over.
void EngineGate::release() { holder_.store(Holder::None); }

// Group order decides when several keywords occur: "xref of encrypted file" matches both
// "encrypted" and "xref" and gets the password text, because that group comes first. Keywords must
// be lower case, since they are searched in the lower-cased message.
std::string _format_pdf_error_message(const std::string& raw) {
    struct Group {
        std::vector<const char*> keywords;
        const char* first;
        const char* second;
    };
    static const std::vector<Group> groups = {
        {{"encrypted", "password", "decrypt", "protected"},
         "暗号化されたPDFまたはパスワード保護されたPDFは処理できません。",
         "パスワードを解除した PDF を再度開いてください。"},
        {{"invalid pdf", "broken", "corrupt", "not a pdf", "could not parse", "syntax error",
          "eof marker", "xref"},
         "PDF ファイルが破損しているか、 フォーマットが不正です。",
         "別の PDF をお試しいただくか、 PDF を再生成してください。"},
        {{"xfa", "form", "unsupported"},
         "未対応の PDF 形式です (XFA フォーム / 高度な PDF 機能)。",
         "通常の PDF (PDF 1.4-1.7 / PDF/A) であれば処理できます。"},
        {{"postcheck", "post_check", "post-check"},
         "PDF の安全性検査に失敗しました (テキスト残留・添付・JavaScript 等)。",
         "本ソフトはマスクされた画像 PDF のみ出力します。"},
    };
    // Only the search uses the lower-cased copy; the detail shown to the reviewer keeps the
    // spelling of `raw`.
    const std::string lower = QString::fromStdString(raw).toLower().toStdString();
    for (const auto& g : groups)
        for (const char* k : g.keywords)
            if (lower.find(k) != std::string::npos)
                return std::string(g.first) + "\n" + g.second + "\n(詳細: " + raw + ")";
    return "PDF の解析に失敗しました。\n詳細: " + raw;
}

// The extension is tested before the post-check flag, so PDFs and images get their wording from
// the keyword groups even when post_check_failed is set. `ext` has to be lower case with its dot,
// as lower_extension returns it.
std::string _format_run_error_message(const std::string& raw, const std::string& ext,
                                      bool post_check_failed) {
    if (ext == ".pdf" || is_image_input_extension(ext)) return _format_pdf_error_message(raw);
    // A term the route found still readable after masking: no output was
    // kept, as for a PDF that fails its check.
    if (post_check_failed)
        return "文書の安全性検査に失敗しました (マスク後もテキストが残っています)。\n"
               "出力ファイルは作成されていません。\n(詳細: " +
               raw + ")";
    if (ext == ".docx" || ext == ".docm" || ext == ".dotx" || ext == ".dotm")
        return "DOCX 文書を読み込めませんでした。\n"
               "ファイルが壊れているか、Word 文書（.docx）の形式ではありません。\n(詳細: " +
               raw + ")";
    // The text route's refusals: bytes that are no text, or a text over its
    // size budget. Nothing was written for either.
    if (raw.find("not readable text") != std::string::npos || raw.find(", not text") != std::string::npos)
        return "テキスト文書として読み込めませんでした。\n"
               "ファイルの中身が文字ではないか、対応していない文字コードです。"
               "出力ファイルは作成されていません。\n(詳細: " +
               raw + ")";
    if (raw.find("text file is larger than the limit") != std::string::npos)
        return "テキスト文書が大きすぎるため処理しませんでした。\n"
               "出力ファイルは作成されていません。\n(詳細: " +
               raw + ")";
    return raw;
}

namespace {

// Reads a counter leniently, because the badge must appear whatever the payload holds: 3.7 gives
// 3, "12" gives 12, and a missing key or unreadable string gives 0.
long long count_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 0;
}

}  // namespace

// A severity of pass, warn or fail decides the badge. With any other value the `passed` flag
// decides, and without a truthy flag the result is FAILED, so an unknown state never shows as a
// pass.
PcBadge post_check_badge(const json& payload) {
    const PcBadge none{"post_check: -", "#eeeeee", "#777"};
    if (!payload.is_object() || payload.empty()) return none;
    auto it = payload.find("post_check");
    if (it == payload.end() || !it->is_object() || it->empty()) return none;
    const json& pc = *it;
    std::string severity;
    if (auto s = pc.find("severity_level"); s != pc.end() && !s->is_null())
        severity = s->is_string() ? s->get<std::string>() : s->dump();
    const QString warnings = QString::number(count_of(pc, "warnings_count"));
    const QString errors = QString::number(count_of(pc, "errors_count"));
    // A run that left warnings (a page without text, ...) is never a pass.
    long long run_warnings = 0;
    // Counts the entries of every route's list except strings that begin with "info:". For
    // example, {"pdf": ["info: x", "page 2 has no text"]} gives 1, which turns a pass into "WARN
    // (run 1)". An entry that is not a string counts as a warning.
    if (auto w = payload.find("warnings"); w != payload.end() && w->is_object())
        for (const auto& [route, list] : w->items())
            if (list.is_array())
                for (const json& item : list)
                    run_warnings += !(item.is_string() && item.get_ref<const std::string&>().rfind("info:", 0) == 0);
    // Has to come before the plain pass test below, which would otherwise show PASS for a run that
    // left warnings.
    if (severity == "pass" && run_warnings > 0)
        return {"post_check: WARN (run " + QString::number(run_warnings) + ")", "#fffbe6", "#b8860b"};
    if (severity == "pass") return {"post_check: PASS", "#e8f5e9", "#2e7d32"};
    if (severity == "warn") return {"post_check: WARN (" + warnings + ")", "#fffbe6", "#b8860b"};
    if (severity == "fail") return {"post_check: FAIL (" + errors + ")", "#fff0f0", "#c62828"};
    auto passed = pc.find("passed");
    if (passed != pc.end() && truthy(*passed)) return {"post_check: passed", "#e8f5e9", "#2e7d32"};
    return {"post_check: FAILED", "#fff0f0", "#c62828"};
}

// Must run while the caller holds the engine gate, because it sets the engine's output mode and
// overrides before using them. Both kinds of run end with a payload from which the findings are
// built, so the list follows the same rules either way.
AnalysisOutcome run_analysis_job(const AnalysisJob& job) {
    MaskingEngine& engine = *job.engine;
    const auto log = [&](const std::string& line) { job.log_bus->emit(line); };

    set_output(engine, job.use_blackout ? "BLACK" : "LABEL", job.propagate);

    const auto& o = job.overrides;
    // Set on each run, even with empty lists, so the engine works with this job's decisions and
    // not with those of an earlier run.
    engine.set_runtime_overrides(o.once_allowlist, o.forced_masks, o.keep_spans);
    log("overrides: allow=" + std::to_string(o.once_allowlist.size()) +
        " forced=" + std::to_string(o.forced_masks.size()) +
        " keep=" + std::to_string(o.keep_spans.size()));

    AnalysisOutcome out;
    if (job.fresh) {
        out.result = job.controller->process_file(job.current_file);
        // The payload is read back from the file the controller names in its result, so the
        // findings shown match what is on disk.
        out.payload = load_json(out.result.out_payload_json);
    } else {
        // A re-run overwrites the report and payload files of an earlier run, so without that run
        // there are no paths to write to.
        if (!job.last_result) throw Error("no run to refresh");
        log("re-analyzing with current overrides...");
        const std::string doc_id =
            job.current_file.empty() ? "doc" : fs::path(job.current_file).filename().string();
        MaskResult r = engine.mask_text_with_report(job.original_text, doc_id);
        // Starts from a copy of the previous result, so its output paths and other fields carry
        // over. Only the report and the masked text are replaced below.
        out.result = *job.last_result;
        DocumentReport& report = out.result.report;
        report = DocumentReport(std::move(r.report));
        report.add(DocumentReport::Key::original_text_used);
        report.add(DocumentReport::Key::masked_text_generated);
        export_html_side_by_side(job.original_text, r.masked_text, html_report_of(report),
                                 out.result.out_report_html);
        out.payload = build_review_payload(doc_id, job.original_text, report);
        save_json(out.result.out_payload_json, out.payload);
        // Moved last because the HTML export above still reads r.masked_text.
        out.result.masked_text = std::move(r.masked_text);
    }
    out.detections = _build_detections_from_payload(out.payload);
    return out;
}

// ---------------------------------------------------------------------------
// The window's side

namespace {

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Gives ".pdf" for "Scan.PDF". The comparisons in this code are against lower-case extensions, so
// a path must pass through here first.
std::string lower_extension(const std::string& path) {
    return QString::fromStdString(fs::path(path).extension().string()).toLower().toStdString();
}

void post(const QPointer<MaskingApp>& window, std::function<void(MaskingApp&)> fn) {
    post_to_window(window, std::move(fn));
}

}  // namespace

// May be called from any thread. The application object is the receiver, so the call can be queued
// without touching the window from the worker.
void post_to_window(const QPointer<MaskingApp>& window, std::function<void(MaskingApp&)> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [window, fn = std::move(fn)] {
            // Tested when the event is delivered, not when it is posted, since the window may be
            // closed while the call waits in the queue.
            if (!window) return;
            try {
                fn(*window);
            } catch (const std::exception& e) {
                window->log(std::string("ERROR: ") + e.what());
            } catch (...) {
                window->log("ERROR: unknown failure");
            }
        },
        Qt::QueuedConnection);
}

// The gate is the only record of a running analysis, so this turns false as soon as the worker
// releases it, possibly before the posted result has been applied.
bool MaskingApp::_is_analyzing() const {
    return engine_gate->holder() == EngineGate::Holder::Analysis;
}

void MaskingApp::_show_engine_not_loaded() {
    _message_box(BoxKind::Error, "エンジンエラー",
                 "マスキングエンジンが読み込まれていません。\n"
                 "アプリケーションを再起動するか、処理状況の欄を確認してください。");
}

// A function set in the options replaces the native dialog. An empty path means nothing was chosen
// and leaves the current document as it is.
void MaskingApp::_open_file() {
    QString path;
    if (options.open_file_dialog)
        path = options.open_file_dialog();
    else
        path = QFileDialog::getOpenFileName(
            this, QString(), QString(),
            QStringLiteral("文書 (*.docx *.pdf *.txt *.png *.jpg *.jpeg *.tif *.tiff);;"
                           "スキャン画像 (*.png *.jpg *.jpeg *.tif *.tiff);;"
                           "すべてのファイル (*)"));
    if (path.isEmpty()) return;
    _open_path(path.toStdString());
}

// The gate is checked before the reviewer is asked to discard changes and before anything is
// cleared, so a refused open leaves the current document intact.
void MaskingApp::_open_path(const std::string& path) {
    if (path.empty()) return;
    if (_is_analyzing()) {
        log("auto-analyze skipped: another analysis is already running");
        return;
    }
    if (engine_gate->holder() == EngineGate::Holder::Save) {
        log("auto-analyze skipped: a save is running");
        return;
    }
    if (!_confirm_discard("別の文書を開く")) return;
    unsaved_changes = false;
    // Nothing of the previous document may reach the new one: not its
    // decisions, and not its text or run, which a re-run or save would
    // otherwise apply to the new file if its analysis fails.
    ++document_generation;
    ++detections_version;
    detections.clear();
    original_text.clear();
    last_result.reset();
    last_saved_report.reset();
    selected_det_id.reset();
    _reset_history();
    list_view->set_selected(std::nullopt);
    page_reading.reset();
    page_view->set_reading(nullptr, 0, false);
    page_toggle_button->hide();
    // The previous document's post-check says nothing of this one.
    _update_pc_badge(json());
    _render_texts(false);
    _refresh_list(false);
    current_file = path;
    _update_document_title();
    _set_status(QString::fromStdString("selected: " + file_name_of(path)));
    detail_label->clear();
    log("file selected: " + file_name_of(path));
    // Must come last: the run copies current_file and the findings into its job, so both must
    // already belong to the new document.
    _auto_analyze();
}

void MaskingApp::_auto_analyze() {
    if (!engine) {
        _show_engine_not_loaded();
        return;
    }
    if (_is_analyzing()) {
        log("auto-analyze skipped: another analysis is already running");
        return;
    }
    _execute(true);
}

void MaskingApp::_run() {
    if (!current_file) {
        _message_box(BoxKind::Info, "お知らせ", "ファイルを選択してください");
        return;
    }
    _execute(true);
}

// Needs the analysed text and the earlier result, because run_analysis_job reads no file in this
// mode and throws when there is no result to refresh.
void MaskingApp::_rerun() {
    if (!current_file) {
        _message_box(BoxKind::Info, "お知らせ", "ファイルを選択してください");
        return;
    }
    if (original_text.empty() || !last_result) {
        _message_box(BoxKind::Info, "お知らせ", "先に文書を開いて解析を完了してください（「文書を開く」）");
        return;
    }
    _execute(false);
}

void MaskingApp::_execute(bool fresh) {
    if (!engine) {
        _show_engine_not_loaded();
        return;
    }
    // Only picks the fitting log line. The attempt to take the gate below is what really prevents
    // two runs at once.
    if (_is_analyzing()) {
        log("_execute skipped: another analysis is already running");
        return;
    }
    if (!engine_gate->try_acquire(EngineGate::Holder::Analysis)) {
        log("_execute skipped: a save is running");
        return;
    }
    // Done after the gate is taken, because a reload changes the engine's policy, and before the
    // worker starts, so this run already uses the new policy.
    apply_pending_policy_reload();

    // The worker gets its own copy of everything it reads, so the reviewer
    // can go on working while it runs.
    AnalysisJob job;
    job.fresh = fresh;
    job.use_blackout = use_blackout;
    job.propagate = propagate_terms;
    // Turned into overrides here on the window's thread; the worker never reads the live list of
    // findings.
    job.overrides = _collect_runtime_overrides(detections);
    job.current_file = current_file.value_or("");
    job.original_text = original_text;
    job.last_result = last_result;
    job.engine = engine;
    job.controller = controller;
    job.log_bus = log_bus;

    const QPointer<MaskingApp> window(this);
    auto gate = engine_gate;
    auto before = options.before_worker_run;
    // Copied by value, so the worker's result carries the number of the document it was started
    // for, whatever is opened later.
    const int generation = document_generation;
    auto worker = [job = std::move(job), window, gate, before, generation] {
        post(window, [](MaskingApp& w) {
            w._set_status("processing...");
            w._start_progress();
        });
        job.log_bus->emit("=== start processing ===");
        try {
            if (before) before();
            // Shared ownership lets the posted function be copied, as std::function requires,
            // without copying the whole outcome.
            auto outcome = std::make_shared<AnalysisOutcome>(run_analysis_job(job));
            const bool fresh = job.fresh;
            post(window, [outcome, fresh, generation](MaskingApp& w) {
                // Another document was opened after this run ended and before
                // its result arrived: the result belongs to the old one.
                if (w.document_generation != generation) {
                    w.log("analysis result of a previous document dropped");
                    return;
                }
                if (fresh) {
                    w.original_text = outcome->result.original_text;
                    w.unsaved_changes = false;
                    w._update_document_title();
                }
                // outcome->result is moved from here on, so later steps read the window's own
                // fields or outcome->payload, which stays whole.
                w.last_result = std::move(outcome->result);
                // A re-run refreshes the findings, never the decisions.
                w.detections = fresh
                                   ? std::move(outcome->detections)
                                   : carry_decisions(w.detections, std::move(outcome->detections));
                ++w.detections_version;
                // The new list is numbered afresh, so history entries and a selected id from the
                // old list could point at a different finding.
                w._reset_history();
                w.selected_det_id.reset();
                w.list_view->set_selected(std::nullopt);
                // One branch is an existing value and the other a temporary, so the expression
                // yields a copy, which the const reference keeps alive until the function ends.
                const json& summary = outcome->payload.contains("summary") &&
                                              outcome->payload["summary"].is_object()
                                          ? outcome->payload["summary"]
                                          : json::object();
                auto number = [&](const char* key) -> long long {
                    auto it = summary.find(key);
                    return it != summary.end() && it->is_number()
                               ? static_cast<long long>(it->get<double>())
                               : 0;
                };
                const std::string total = std::to_string(number("total_hits"));
                const std::string rev = std::to_string(number("review_hits"));
                w.detail_label->setText(
                    QString::fromStdString("検出 " + total + "件 / 要確認 " + rev + "件"));
                w._update_pc_badge(outcome->payload);
                w._hide_empty_state_cards();
                w._render_texts(false);
                w._refresh_list(false);
                if (fresh) {
                    const std::string ext = lower_extension(w.current_file.value_or(""));
                    // Only fresh runs start this; a re-run works on the same text and leaves the
                    // page reading as it is.
                    if (ext == ".pdf" || is_image_input_extension(ext)) w._start_page_reading();
                }
                w._set_status(QString::fromStdString("解析完了（" + total + "件検出, " + rev +
                                                     "件要確認）— 編集後「確定保存」で出力"));
                // Text made only of white space counts as empty too. The status set here replaces
                // the completion line set just above.
                if (fresh && strip(w.original_text).empty()) {
                    w._set_status("解析完了（本文なし）");
                    w._message_box(BoxKind::Info, "お知らせ",
                                   "この文書には文字が含まれていません（空のファイル、または"
                                   "文字情報のない画像だけの文書です）。\nマスクする箇所はありません。");
                }
                w.log("解析完了: " + total + " hits, " + rev + " review items");
            });
        } catch (const std::exception& e) {
            const std::string text =
                _format_run_error_message(e.what(), lower_extension(job.current_file),
                                          dynamic_cast<const PostCheckFailedError*>(&e) != nullptr);
            post(window, [text](MaskingApp& w) {
                w._set_status("error");
                w._message_box(BoxKind::Error, "エラー", QString::fromStdString(text));
            });
            job.log_bus->emit("ERROR: " + text);
        } catch (...) {
            post(window, [](MaskingApp& w) {
                w._set_status("error");
                w._message_box(BoxKind::Error, "エラー", "unknown failure");
            });
            job.log_bus->emit("ERROR: unknown failure");
        }
        // Reached after success and after either kind of failure. Queued calls arrive in posting
        // order, so the progress display stops after the result or error has been handled.
        post(window, [](MaskingApp& w) { w._stop_progress(); });
        // Comes after the last use of the engine; releasing earlier would let a save or another
        // run change the policy and overrides in mid-analysis.
        gate->release();
    };
    try {
        // Nobody joins this thread. It can outlive the window because it holds its own copies of
        // the job, the gate pointer and a guarded window pointer.
        std::thread(std::move(worker)).detach();
    } catch (const std::exception& e) {
        // No thread, no run: give the engine back so the next run can start.
        engine_gate->release();
        log(std::string("ERROR: ") + e.what());
        _message_box(BoxKind::Error, "エラー", QString::fromStdString(e.what()));
    }
}

void MaskingApp::_update_pc_badge(const json& payload) {
    const PcBadge b = post_check_badge(payload);
    pc_badge->setText(b.text);
    pc_badge->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: %2; border-radius: 4px; font-size: 10pt; }")
            .arg(b.background, b.foreground));
}

}  // namespace mireval
