// MaskingApp: the one window of the workbench. It owns, for its whole life,
// one masking engine (absent when it failed to build), one processing
// controller around it, one log bus whose `emit` is the log function of
// both, the state of the document under review and every widget.
//
// Only the event loop thread touches the window. Analysis runs on a
// background worker that reads a snapshot taken when it starts and posts
// status, dialogs and its result back to the event loop.
//
// The members follow the window's own vocabulary and are public so that the
// parts of the window (analysis workers, detection list, text panes) and the
// tests reach the same state. Every modal box passes through
// `_message_box`, which a test can answer through the options.
//
// Members are defined in masking_app.cpp (construction, layout, status, log
// panel), analysis_worker.cpp (opening and runs), detection_list.cpp (list,
// filters, selection), text_panes.cpp (rendering, linking, scrolling),
// reviewer_actions.cpp (decisions, manual additions, menus, shortcuts) and
// save_worker.cpp (saving, the review-state report and DOCX).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "app_controller.h"
#include "detection.h"
#include "log_bus.h"
#include "masking_engine.h"

class QCheckBox;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QMouseEvent;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace mireval {

class DetectionListView;
class PageView;
struct PageReading;
struct PlacedText;
class DetectionListItem;
class TextPane;
class EngineGate;

// A token chosen under the pointer: offsets into the analysed text and its
// trimmed text (empty when there is none).
struct TokenRangeResult {
    long long start = 0;
    long long end = 0;
    QString token;
};

enum class BoxKind { Info, Error, OkCancel };

struct MaskingAppOptions {
    // Installation folder with resources/; empty: the executable's folder.
    std::string base_dir;
    // Answers a modal box instead of showing it; returns true for OK.
    std::function<bool(BoxKind, const QString& title, const QString& text)> message_box;
    // Replaces the open-file dialog; returns the chosen path or "".
    std::function<QString()> open_file_dialog;
    // Replaces the system's handler for web addresses.
    std::function<bool(const QUrl&)> open_url;
    // Called on the worker thread just before a run starts (lets a test hold
    // a run while it looks at the event loop).
    std::function<void()> before_worker_run;
    // Replaces the text-input dialog; the answer, or nothing for Cancel.
    std::function<std::optional<QString>(const QString& title, const QString& prompt,
                                         const QString& initial)>
        input_dialog;
    // Replaces the save dialog; the chosen path or "" for Cancel.
    std::function<QString(const QString& title, const QString& proposed_path,
                          const QString& filters, const QString& default_suffix)>
        save_file_dialog;
    // Replaces the controller run of a save (called on the save worker).
    std::function<ProcessResult(AppController&, const std::string& path)> save_process_file;
};

class MaskingApp : public QMainWindow {
    Q_OBJECT
public:
    explicit MaskingApp(MaskingAppOptions options = {});
    ~MaskingApp() override;

    // ---- owned objects and review state ----
    MaskingAppOptions options;
    std::string base_dir;
    std::shared_ptr<LogBus> log_bus;
    std::shared_ptr<MaskingEngine> engine;  // null when construction failed
    std::shared_ptr<AppController> controller;
    std::string policy_path;
    std::string audit_path;
    std::optional<std::string> current_file;
    std::u32string original_text;
    std::optional<ProcessResult> last_result;
    bool use_blackout = false;
    bool propagate_terms = false;
    // The policy's least number of black boxes (read whenever the policy is).
    long long black_min_len = 3;
    bool show_review_only = true;
    std::string search_query;
    std::map<std::string, bool> entity_filters;
    std::vector<Detection> detections;
    std::optional<int> selected_det_id;
    bool _pdf_raster_warning_shown = false;
    // The report beside the last saved document (the report button opens it).
    std::optional<std::string> last_saved_report;
    // Decisions made since the document was analysed or last saved; the
    // serial counts them, so a save knows whether it covered the last one.
    bool unsaved_changes = false;
    unsigned long long decision_serial = 0;
    // "常に残す" changed the policy file while a run held the engine; the
    // engine takes the new policy before the next run starts.
    bool pending_policy_reload = false;
    // Changes whenever `detections` is replaced or reordered, so that a
    // handler that waited on a modal box knows its pointers are stale.
    unsigned long long detections_version = 0;
    std::optional<std::tuple<long long, long long, std::string>> _ctx_range;
    bool _progress_active = false;
    // Counts documents opened; a run's result is applied only to the
    // document it was started for.
    int document_generation = 0;
    // One run at a time on the one engine: analysis or save.
    std::shared_ptr<EngineGate> engine_gate;
    bool _is_analyzing() const;
    // Cards now built, by detection id (the list builds only what is in view).
    std::map<int, DetectionListItem*> det_items() const;

    // ---- widgets ----
    QPushButton* open_button = nullptr;
    QPushButton* rerun_button = nullptr;
    QPushButton* manual_add_button = nullptr;
    QComboBox* mask_combo = nullptr;
    // Further occurrences of a masked name or company are masked too
    // (the engine's propagation); applies from the next analysis.
    QCheckBox* propagate_check = nullptr;
    QPushButton* disclaimer_button = nullptr;
    QPushButton* report_button = nullptr;
    QPushButton* save_button = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> filter_checks;
    QPushButton* filter_all_button = nullptr;
    QPushButton* filter_clear_button = nullptr;
    QLineEdit* search_entry = nullptr;
    QPushButton* view_review_button = nullptr;
    QPushButton* view_all_button = nullptr;
    QPushButton* bulk_mask_button = nullptr;
    QPushButton* bulk_keep_button = nullptr;
    DetectionListView* list_view = nullptr;
    TextPane* orig_pane = nullptr;
    TextPane* masked_pane = nullptr;
    QStackedWidget* orig_stack = nullptr;
    QStackedWidget* masked_stack = nullptr;
    QFrame* orig_empty_card = nullptr;
    QFrame* masked_empty_card = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QLabel* file_label = nullptr;  // the current document's name in the header
    QLabel* status_label = nullptr;
    QLabel* detail_label = nullptr;
    QLabel* pc_badge = nullptr;
    QProgressBar* progress_bar = nullptr;
    // The page view of a PDF or scanned input, in the masked pane's place,
    // and the reading of the document it paints on.
    PageView* page_view = nullptr;
    QPushButton* page_toggle_button = nullptr;
    std::shared_ptr<PageReading> page_reading;
    bool page_mode = true;  // the page view, not the text, while there is one
    QPointer<QMenu> unmask_menu;
    QMenu* ctx_menu = nullptr;  // the original pane's context menu

    // ---- window (masking_app.cpp) ----
    void _set_status(const QString& s);
    void _start_progress();
    void _stop_progress();
    void _poll_log_bus();
    // Appends lines as the bus handed them out to the log panel, each in
    // Japanese (log_text_ja.h), and scrolls the panel to its end.
    void _append_log_lines(const std::vector<std::string>& lines);
    QFrame* _build_empty_state_card(QWidget* parent, const QString& title,
                                    const std::vector<QString>& steps, const QString& tail_msg);
    void _hide_empty_state_cards();
    void _change_mask(const QString& value);
    void _show_disclaimer();
    // Every modal box of the window; true for OK.
    virtual bool _message_box(BoxKind kind, const QString& title, const QString& text);
    void log(const std::string& line) { log_bus->emit(line); }

    // A decision changed the review state: it is now unsaved.
    void _mark_unsaved();
    // True when nothing is unsaved or the reviewer agrees to discard it.
    bool _confirm_discard(const QString& what);
    // The window title and the header's file line for the current document.
    void _update_document_title();

    // A text-input dialog (through the options when given); nothing for Cancel.
    std::optional<QString> _ask_text(const QString& title, const QString& prompt,
                                     const QString& initial);
    // The current file's name, or `fallback` when there is none.
    std::string _doc_id(const std::string& fallback = "") const;

    // Undo and redo of decisions: the review list before each change. A
    // decision that taught the policy ("常に…") is undone in the review
    // only; the learned term stays until removed in its dialog.
    std::optional<std::vector<Detection>> review_baseline;
    std::vector<std::vector<Detection>> undo_stack, redo_stack;
    // A new review list (a run's, a document's): nothing to undo into it.
    void _reset_history();
    void _undo();
    void _redo();
    // Selects the next (or previous) finding flagged and not yet decided.
    void _jump_to_unreviewed(bool forward);

    // ---- reviewer actions (reviewer_actions.cpp) ----
    void _on_detection_action(Detection& d, const std::string& action, bool keep_scroll = true);
    void _edit_detection(Detection& d);
    // The switch of `d` (none: some switch) has moved: the finding is decided.
    // Switching on the first party's name, which the policy keeps readable,
    // masks every mention of it, added by hand where the engine found none.
    void _toggle_changed(Detection* d = nullptr);
    // Takes its texts by value: the list it changes may hold them.
    void _switch_every_mention(std::string original, std::string type, bool on);
    void _manual_add();
    void _bind_context_menu(QWidget* textbox, std::function<bool(QMouseEvent*)> handler);
    bool _show_context_menu(QMouseEvent* event);
    QString _get_selected_original() const;
    TokenRangeResult _select_token_at(QMouseEvent* event);
    void _quick_add_range(const std::string& entity);
    void _quick_add(const QString& selection, const std::string& entity);
    void _quick_add_with_range(long long s, long long e, const QString& sel,
                               const std::string& entity);
    void _bulk_mask_displayed();
    void _bulk_keep_displayed();
    void _unmask_span_once(int det_id);
    void _show_unmask_menu(int det_id, const std::string& side, const QPoint& global_pos);
    void _jump_to_card(int det_id);
    void _install_shortcuts();
    void _shortcut_rerun();
    void _shortcut_save();
    void _shortcut_focus_search();
    // True when the key was handled (and is consumed).
    bool _shortcut_delete();
    bool _shortcut_enter();
    bool _shortcut_decide(const char* audit_action, const char* key, const char* decision);
    bool _is_text_input_focused() const;
    // Reloads the engine's policy from the file now, or before the next run
    // when a run holds the engine. Throws when the file cannot be loaded.
    void _reload_policy_when_idle();
    // Called by a run that has just taken the engine: the policy file changed
    // while the engine was busy, and this run is the first that may take it.
    void apply_pending_policy_reload();
    // Asks before a decision that changes the policy for every later
    // document; the finding to act on, or null (cancelled, or the list
    // changed while asking).
    Detection* _confirm_always(Detection& d, const std::string& action);
    // The learned terms (allow-list and company dictionary), with removal.
    void _show_learned_terms();
    // Appends an audit record; false (and a log line) when it failed.
    bool _audit(const json& record);

    // ---- saving (save_worker.cpp) ----
    void _save();
    void _open_report();
    void _export_report_from_gui_state(const std::string& out_html_path);
    void _export_docx_from_gui_state(const std::string& src_docx_path,
                                     const std::string& out_docx_path);

    // ---- opening and runs (analysis_worker.cpp) ----
    void _open_file();
    void _open_path(const std::string& path);
    void _auto_analyze();
    void _run();
    void _rerun();
    void _execute(bool fresh);
    void _update_pc_badge(const json& payload);
    void _show_engine_not_loaded();

    // ---- detection list (detection_list.cpp) ----
    std::vector<Detection*> _filtered_detections();
    void _refresh_list(bool keep_scroll = false);
    void _on_search();
    void _change_view(const QString& value);
    void _on_filter_change();
    void _filter_select_all();
    void _filter_clear_all();
    void _select_detection(int det_id);
    void _hover_from_list(int det_id);

    // ---- text panes (text_panes.cpp) ----
    std::u32string _replacement_for(const Detection& d) const;
    void _render_texts(bool keep_scroll = false);
    long long _offset_from_index(int index) const;
    std::map<std::string, std::pair<double, double>> _capture_text_scroll_positions() const;
    void _restore_text_scroll_positions(const std::map<std::string, std::pair<double, double>>& state);
    void _leave_all();
    void _on_orig_span_enter(int det_id);
    void _on_orig_span_leave(int det_id);
    void _on_orig_span_click(int det_id, const QPoint& global_pos);
    void _on_masked_span_click(int det_id, const QPoint& global_pos);
    void _masked_hover(const QPoint& viewport_pos);
    void _sync_scroll_o(double first, double last);
    void _sync_scroll_m(double first, double last);
    void _on_page_jump_request(Detection* d);

    // ---- page view (text_panes.cpp) ----
    // Reads the current PDF or picture on a worker as the save will, then
    // shows its pages in the masked pane's place.
    void _start_page_reading();
    void _refresh_page_boxes(const PlacedText& placed);
    void _show_page_view(bool on);

  private:
    void build_layout();
    void build_menu_bar();
    QWidget* build_header();
    QWidget* build_toolbar();
    QWidget* build_main_area();
    QWidget* build_detection_column();
    QWidget* build_pane(bool original);
    QWidget* build_log_panel();
    QWidget* build_status_bar();
    void configure_pane_tags();
    Detection* find_detection(int det_id);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool bulk_apply(bool mask);
    // Runs a handler of a signal, a callback or a menu entry; what it throws
    // is logged and goes no further, since nothing may unwind through Qt.
    void guard(const std::function<void()>& fn) noexcept;

    void fit_toolbar();

    bool scroll_syncing_ = false;
    QWidget* toolbar_ = nullptr;
    int toolbar_full_width_ = 0;
};

// Qt's own dialogs and buttons (file chooser, OK/Cancel) in Japanese, like
// the window; without Qt's translations installed they stay in English.
// Call once the application object exists.
void install_japanese_qt_texts();

// Constructs the window, shows it and runs the event loop of the existing
// QApplication until the window closes.
int run_gui();

}  // namespace mireval
