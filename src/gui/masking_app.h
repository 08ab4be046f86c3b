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
// filters, selection) and text_panes.cpp (rendering, linking, scrolling).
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
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace mireval {

class DetectionListView;
class DetectionListItem;
class TextPane;
class EngineGate;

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
    bool show_review_only = true;
    std::string search_query;
    std::map<std::string, bool> entity_filters;
    std::vector<Detection> detections;
    std::optional<int> selected_det_id;
    bool _pdf_raster_warning_shown = false;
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
    QLabel* status_label = nullptr;
    QLabel* detail_label = nullptr;
    QLabel* pc_badge = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPointer<QMenu> unmask_menu;

    // ---- window (masking_app.cpp) ----
    void _set_status(const QString& s);
    void _start_progress();
    void _stop_progress();
    void _poll_log_bus();
    QFrame* _build_empty_state_card(QWidget* parent, const QString& title,
                                    const std::vector<QString>& steps, const QString& tail_msg);
    void _hide_empty_state_cards();
    void _change_mask(const QString& value);
    void _show_disclaimer();
    // Every modal box of the window; true for OK.
    virtual bool _message_box(BoxKind kind, const QString& title, const QString& text);
    void log(const std::string& line) { log_bus->emit(line); }

    // Decisions, manual additions, saving and the report belong to the
    // reviewer's tools; until they exist these say so in the log.
    void _on_detection_action(Detection& d, const std::string& action, bool keep_scroll = true);
    void _edit_detection(Detection& d);
    void _toggle_changed();
    void _manual_add();
    void _bulk_mask_displayed();
    void _bulk_keep_displayed();
    void _save();
    void _open_report();
    void _unmask_span_once(int det_id);
    void _show_unmask_menu(int det_id, const std::string& side, const QPoint& global_pos);
    void _jump_to_card(int det_id);
    void _install_shortcuts();
    void _shortcut_rerun();
    void _shortcut_save();
    void _shortcut_focus_search();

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

private:
    void build_layout();
    QWidget* build_header();
    QWidget* build_toolbar();
    QWidget* build_main_area();
    QWidget* build_detection_column();
    QWidget* build_pane(bool original);
    QWidget* build_log_panel();
    QWidget* build_status_bar();
    void configure_pane_tags();
    Detection* find_detection(int det_id);
    void not_available(const std::string& what);

    bool scroll_syncing_ = false;
};

// Constructs the window, shows it and runs the event loop of the existing
// QApplication until the window closes.
int run_gui();

}  // namespace mireval
