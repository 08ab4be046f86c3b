/*
 * Builds the main window and connects its controls to the handlers that do the work. The
 * constructor sets things up in a fixed order, log bus, engine, controller, then widgets, because
 * later steps use what earlier ones made. User actions run inside guard, which turns an exception
 * into a log line. Engine and controller lines go into the log bus, and a timer on the event loop
 * moves them to the log panel in Japanese. Review changes are recorded by _mark_unsaved, which
 * keeps the undo steps and the unsaved flag that the title and the question before discarding
 * depend on.
 */
#include "masking_app.h"
#include "engine_policy.h"

#include <filesystem>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDialog>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QTranslator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "analysis_worker.h"
#include "app_paths.h"
#include "detection_list.h"
#include "log_text_ja.h"
#include "page_view.h"
#include "review_state.h"
#include "text_panes.h"
#include "ui_theme.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

QLabel* make_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(object_name);
    // Without this, Qt guesses the format, and a file name or message that looks like markup would
    // be drawn as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QPushButton* make_button(const QString& text, const char* object_name, int width, int height,
                         QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(object_name);
    // A fixed size keeps the button from shrinking, so it counts in full when build_toolbar
    // measures the least width of the bar.
    b->setFixedSize(width, height);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace

// `opts` is moved from before the body runs, so the code below reads the `options` member. An
// empty base_dir falls back to the program's own directory.
MaskingApp::MaskingApp(MaskingAppOptions opts) : options(std::move(opts)) {
    base_dir = options.base_dir.empty() ? QCoreApplication::applicationDirPath().toStdString()
                                        : options.base_dir;

    // 1. Title, size, icon, light theme with the blue accent.
    setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    // Fits a 1280×720 screen with its panel; larger screens get more room.
    setMinimumSize(1000, 600);
    resize(1440, 920);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The preferred size gives way on a smaller screen. With 1366×728 available the window
        // becomes 1366×688: the height stays 40 below the available one, since resize() does not
        // count the window frame. The minimum size set above still applies, so a very small screen
        // does not push the window below 1000×600.
        const QRect avail = screen->availableGeometry();
        if (avail.width() < 1440 || avail.height() < 920)
            resize(std::min(1440, avail.width()), std::min(920, avail.height() - 40));
    }
    try {
        const fs::path icon = fs::path(base_dir) / "favicon.ico";
        // With an error_code, exists() reports a failed lookup through its result and does not
        // throw.
        std::error_code ec;
        if (fs::exists(icon, ec)) setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    } catch (...) {
        // An unusable icon never stops the window.
    }
    // Set on the window so that its child widgets inherit the colours for whatever the style sheet
    // leaves to the palette.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(UI_COLORS("bg")));
    pal.setColor(QPalette::Base, QColor(UI_COLORS("card")));
    pal.setColor(QPalette::Text, QColor(UI_COLORS("text")));
    pal.setColor(QPalette::WindowText, QColor(UI_COLORS("text")));
    pal.setColor(QPalette::Button, QColor(UI_COLORS("card")));
    pal.setColor(QPalette::ButtonText, QColor(UI_COLORS("text")));
    pal.setColor(QPalette::Highlight, QColor(UI_COLORS("accent")));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(pal);

    // 2. Log bus and policy path.
    log_bus = std::make_shared<LogBus>();
    policy_path = (fs::path(base_dir) / "resources" / "masking_policy.yaml").string();
    engine_gate = std::make_shared<EngineGate>();

    // 3. The engine; the window opens without it when it cannot be built.
    const auto bus = log_bus;
    // Captures its own shared pointer to the bus and not the window, so a line logged from another
    // thread does not touch the window, and the bus lives as long as any copy of this function.
    const LogFn log_fn = [bus](const std::string& line) { bus->emit(line); };
    log("loading engine...");
    // Kept outside the try block so that the failure can be both logged and shown once the
    // handlers are done.
    std::string engine_error;
    try {
        engine = std::make_shared<MaskingEngine>(load_masking_engine(policy_path, base_dir, log_fn));
    } catch (const std::exception& e) {
        engine_error = e.what();
    } catch (...) {
        engine_error = "unknown failure";
    }
    // `engine` stays null after a failure. The controller below is then given a null pointer, and
    // the window still opens, so code that uses the engine has to check for it.
    if (engine) {
        black_min_len = black_min_len_of(engine->policy);
        log("engine ready");
    } else {
        log("ENGINE INIT ERROR: " + engine_error);
        // Without an injected handler this box is modal, so the rest of the set-up waits until it
        // is dismissed.
        _message_box(BoxKind::Error, "エンジンエラー",
                     QString::fromStdString("マスキングエンジンを起動できませんでした。設定ファイルを確認してください。\n\n" + engine_error));
    }

    // 4. The controller, with or without an engine.
    controller = std::make_shared<AppController>(base_dir, engine.get(), log_fn);

    // 5. Review state.
    for (auto type : ENTITY_FILTER_TYPES) entity_filters[std::string(type)] = true;

    // 6. Audit path.
    try {
        // If the state directory cannot be made or found, the audit log falls back to a file
        // directly under base_dir, so audit_path is set either way.
        ensure_state_dir();
        audit_path = get_audit_log_path();
    } catch (const std::exception&) {
        audit_path = (fs::path(base_dir) / "audit_log.jsonl").string();
    }

    // 7. Layout, menu bar, the original pane's context menu, shortcuts, log
    // polling.
    build_layout();
    // The menu's icons come from the window's style and its entries call handlers that use the
    // widgets, so it follows build_layout.
    build_menu_bar();
    ctx_menu = new QMenu(this);
    ctx_menu->setObjectName("contextMenu");
    ctx_menu->setTearOffEnabled(false);
    // Needs orig_pane, which build_layout creates. The viewport is bound and not the pane, because
    // a Qt scroll area receives its mouse events there.
    _bind_context_menu(orig_pane->viewport(), [this](QMouseEvent* e) { return _show_context_menu(e); });
    _install_shortcuts();
    // Starts the polling, which then keeps itself going. It comes after the layout because it
    // writes to log_text; until now the lines logged by the engine have waited in the bus.
    _poll_log_bus();
}

MaskingApp::~MaskingApp() = default;

// ---------------------------------------------------------------------------
// Layout

void MaskingApp::build_layout() {
    // Stacks the five rows of the window. The main area is the only row with a stretch factor, so
    // it takes the extra height of a larger window while the others keep their fixed heights.
    setStyleSheet(build_style_sheet());
    auto* central = new QWidget(this);
    central->setObjectName("central");
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(build_header());
    rows->addWidget(build_toolbar());
    rows->addWidget(build_main_area(), 1);
    rows->addWidget(build_log_panel());
    rows->addWidget(build_status_bar());
    setCentralWidget(central);
    // Runs last, when both text panes exist.
    configure_pane_tags();
}

void MaskingApp::build_menu_bar() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("menuBar");
    // Adds one menu entry whose action runs inside guard. SP_CustomBase serves as the value for
    // "no icon". The action is returned so that a caller can give it a shortcut.
    auto add = [this](QMenu* menu, const QString& text, std::function<void()> fn,
                      QStyle::StandardPixmap icon = QStyle::SP_CustomBase) {
        QAction* a = menu->addAction(text, this, [this, fn = std::move(fn)] { guard(fn); });
        if (icon != QStyle::SP_CustomBase) a->setIcon(style()->standardIcon(icon));
        return a;
    };
    // Ctrl+S, F5 and Ctrl+F are the window's own shortcuts; the entries
    // only name them (text after a tab), so no key is bound twice.
    QMenu* file = bar->addMenu("ファイル(&F)");
    // Here the action itself owns the key, unlike the entries with a tab in their text, so
    // removing this entry would also remove Ctrl+O. The same holds for Ctrl+Q below.
    add(file, "文書を開く…", [this] { _open_file(); }, QStyle::SP_DialogOpenButton)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    add(file, "確定保存…\tCtrl+S", [this] { _shortcut_save(); }, QStyle::SP_DialogSaveButton);
    add(file, "レポートを開く", [this] { _open_report(); }, QStyle::SP_FileDialogDetailedView);
    file->addSeparator();
    // Goes through close() and so through closeEvent, which asks about unsaved decisions before
    // the window goes away.
    add(file, "終了", [this] { close(); }, QStyle::SP_DialogCloseButton)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* review = bar->addMenu("確認(&R)");
    add(review, "再解析\tF5", [this] { _shortcut_rerun(); }, QStyle::SP_BrowserReload);
    add(review, "手動追加…", [this] { _manual_add(); });
    add(review, "検索欄へ\tCtrl+F", [this] { _shortcut_focus_search(); });
    review->addSeparator();
    add(review, "選択中の候補を残す（今回）\tDelete", [this] { _shortcut_delete(); });
    add(review, "選択中の候補をマスク（今回）\tEnter", [this] { _shortcut_enter(); });
    review->addSeparator();
    add(review, "元に戻す\tCtrl+Z", [this] { _undo(); });
    add(review, "やり直す\tCtrl+Y", [this] { _redo(); });
    add(review, "次の未確認の候補\tF8", [this] { _jump_to_unreviewed(true); });
    add(review, "前の未確認の候補\tShift+F8", [this] { _jump_to_unreviewed(false); });
    QMenu* tools = bar->addMenu("ツール(&T)");
    add(tools, "学習済みの語句（許可リスト・会社名辞書）…", [this] { _show_learned_terms(); });
    QMenu* help = bar->addMenu("ヘルプ(&H)");
    add(help, "免責事項", [this] { _show_disclaimer(); }, QStyle::SP_MessageBoxInformation);
}

QWidget* MaskingApp::build_header() {
    auto* header = new QFrame;
    header->setObjectName("header");
    header->setFixedHeight(UI_SPACING::header_height);
    auto* box = new QHBoxLayout(header);
    box->setContentsMargins(20, 8, 20, 8);
    box->setSpacing(8);
    box->addWidget(make_label("Mireval マスキング", "headerTitle", header));
    box->addWidget(make_label("  契約書・文書マスキングツール", "headerSub", header));
    box->addStretch(1);
    file_label = make_label("文書が開かれていません", "headerFile", header);
    file_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(file_label);
    return header;
}

QWidget* MaskingApp::build_toolbar() {
    auto* bar = new QFrame;
    bar->setObjectName("toolbar");
    bar->setFixedHeight(56);
    auto* box = new QHBoxLayout(bar);
    box->setContentsMargins(12, 10, 12, 10);
    // The layout adds no spacing of its own, so each gap below is set explicitly: 8 + 4 puts 12
    // pixels after the open button, 4 + 16 puts 20 before the mask style box.
    box->setSpacing(0);
    const int h = UI_SPACING::button_height;

    // Icons come from Qt's own set, which every platform draws; no label
    // depends on an emoji glyph being installed.
    open_button = make_button("文書を開く", "openButton", 118, h, bar);
    rerun_button = make_button("再解析", "rerunButton", 90, h, bar);
    manual_add_button = make_button("手動追加", "manualAddButton", 100, h, bar);
    mask_combo = new QComboBox(bar);
    mask_combo->setObjectName("maskCombo");
    // _change_mask recognises the second item by the word 黒塗り, so a new wording has to keep it.
    // Filling the empty box selects the first item and changes its text; the signal is connected
    // further down, so _change_mask is not called before the panes exist.
    mask_combo->addItems({"タグ形式 [種別]", "黒塗り ███"});
    mask_combo->setFixedSize(150, h);
    propagate_check = new QCheckBox("同じ氏名・社名を全てマスク", bar);
    propagate_check->setObjectName("propagateCheck");
    propagate_check->setToolTip("マスクした氏名・法人名が文書の他の箇所に現れたときも同じ置換でマスクします"
                                "（追加された検出は要確認）。次の解析・再解析から反映されます。");
    disclaimer_button = make_button("免責", "disclaimerButton", 76, h, bar);
    report_button = make_button("レポート", "reportButton", 104, h, bar);
    save_button = make_button("確定保存", "saveButton", 112, h, bar);
    const std::pair<QPushButton*, QStyle::StandardPixmap> icons[] = {
        {open_button, QStyle::SP_DialogOpenButton},
        {rerun_button, QStyle::SP_BrowserReload},
        {manual_add_button, QStyle::SP_FileDialogNewFolder},
        {disclaimer_button, QStyle::SP_MessageBoxInformation},
        {report_button, QStyle::SP_FileDialogDetailedView},
        {save_button, QStyle::SP_DialogSaveButton}};
    for (const auto& [button, pixmap] : icons) {
        button->setIcon(style()->standardIcon(pixmap));
        button->setIconSize(QSize(16, 16));
    }
    open_button->setToolTip("文書を開く (Ctrl+O)");
    rerun_button->setToolTip("現在の判断を反映して再解析 (F5)");
    manual_add_button->setToolTip("原文で選択した範囲を手動でマスク対象に追加");
    save_button->setToolTip("確定保存 (Ctrl+S)");
    report_button->setToolTip("最後に保存した（保存前は解析時の）HTML レポートを開く");

    box->addWidget(open_button);
    box->addSpacing(8 + 4);
    box->addWidget(rerun_button);
    box->addSpacing(4 + 4);
    box->addWidget(manual_add_button);
    box->addSpacing(4 + 16);
    box->addWidget(mask_combo);
    box->addSpacing(12);
    box->addWidget(propagate_check);
    box->addStretch(1);
    box->addWidget(save_button);
    box->addSpacing(4 + 4);
    box->addWidget(report_button);
    box->addSpacing(4 + 4);
    box->addWidget(disclaimer_button);
    // Everything shown: the least width at which no control overlaps another.
    toolbar_full_width_ = box->minimumSize().width();
    // Set after the width has been measured with the disclaimer button still visible. fit_toolbar
    // does nothing while this is null, so it cannot compare against a width that is not there yet.
    toolbar_ = bar;
    bar->installEventFilter(this);

    // Every handler connected here is wrapped in guard, because Qt does not support exceptions
    // leaving a slot.
    connect(open_button, &QPushButton::clicked, this, [this] { guard([this] { _open_file(); }); });
    connect(rerun_button, &QPushButton::clicked, this, [this] { guard([this] { _rerun(); }); });
    connect(manual_add_button, &QPushButton::clicked, this,
            [this] { guard([this] { _manual_add(); }); });
    connect(mask_combo, &QComboBox::currentTextChanged, this,
            [this](const QString& v) { guard([&] { _change_mask(v); }); });
    // Only stores the choice and logs it; the current result stays as it is. The log panel
    // translates the line by its exact wording, so a change here needs the same change in the
    // table of log_text_ja.cpp.
    connect(propagate_check, &QCheckBox::toggled, this, [this](bool on) {
        guard([&] {
            propagate_terms = on;
            log_bus->emit(std::string("propagation ") + (on ? "on" : "off") + ": applies from the next analysis (F5)");
        });
    });
    connect(disclaimer_button, &QPushButton::clicked, this,
            [this] { guard([this] { _show_disclaimer(); }); });
    connect(report_button, &QPushButton::clicked, this,
            [this] { guard([this] { _open_report(); }); });
    connect(save_button, &QPushButton::clicked, this, [this] { guard([this] { _save(); }); });
    return bar;
}

QWidget* MaskingApp::build_main_area() {
    auto* area = new QWidget;
    area->setObjectName("mainArea");
    auto* box = new QHBoxLayout(area);
    box->setContentsMargins(10, 10, 10, 2);
    box->setSpacing(0);
    // The list column is fixed at 380 pixels and the two panes share the rest equally. In a window
    // 1440 wide, 1440 − 20 for margins − 380 − 8 leaves 1032, or 516 for each pane.
    box->addWidget(build_detection_column(), 0);
    box->addSpacing(8);
    box->addWidget(build_pane(true), 1);
    box->addWidget(build_pane(false), 1);
    return area;
}

QWidget* MaskingApp::build_detection_column() {
    auto* column = new QFrame;
    column->setObjectName("detectionColumn");
    column->setMinimumWidth(380);
    column->setMaximumWidth(380);
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(1, 1, 1, 1);
    box->setSpacing(0);

    // a. Filter section.
    auto* filters = new QFrame(column);
    filters->setObjectName("filterSection");
    auto* grid = new QGridLayout(filters);
    grid->setContentsMargins(8, 6, 8, 6);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(3);
    for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);
    auto* head = new QHBoxLayout;
    head->setSpacing(4);
    head->addWidget(make_label("種別フィルタ", "filterTitle", filters));
    head->addStretch(1);
    filter_clear_button = make_button("解除", "filterClearButton", 42, 20, filters);
    filter_all_button = make_button("全選択", "filterAllButton", 50, 20, filters);
    head->addWidget(filter_clear_button);
    head->addWidget(filter_all_button);
    grid->addLayout(head, 0, 0, 1, 4);
    // Row 0 holds the heading, so entry k goes to row 1 + k / 4 and column k % 4: k = 5 lands in
    // row 2, column 1. More types simply add rows.
    for (size_t k = 0; k < ENTITY_FILTER_TYPES.size(); ++k) {
        const std::string type(ENTITY_FILTER_TYPES[k]);
        auto* check = new QCheckBox(QString::fromUtf8(ENTITY_DISPLAY_NAMES(type).data(),
                                                      ENTITY_DISPLAY_NAMES(type).size()),
                                    filters);
        check->setObjectName("filterCheck");
        // Agrees with entity_filters, where the constructor turned every type on. Ticking the box
        // before connecting it keeps _on_filter_change from running while the list does not exist
        // yet.
        check->setChecked(true);
        grid->addWidget(check, 1 + static_cast<int>(k / 4), static_cast<int>(k % 4));
        filter_checks.emplace_back(type, check);
        connect(check, &QCheckBox::toggled, this,
                [this] { guard([this] { _on_filter_change(); }); });
    }
    connect(filter_all_button, &QPushButton::clicked, this,
            [this] { guard([this] { _filter_select_all(); }); });
    connect(filter_clear_button, &QPushButton::clicked, this,
            [this] { guard([this] { _filter_clear_all(); }); });
    auto* filter_wrap = new QVBoxLayout;
    filter_wrap->setContentsMargins(10, 10, 10, 6);
    filter_wrap->addWidget(filters);
    box->addLayout(filter_wrap);

    // b. Search field.
    search_entry = new QLineEdit(column);
    search_entry->setObjectName("searchEntry");
    search_entry->setPlaceholderText("検索（例: 山田 / 株式会社 / 東京都 / 090-）Ctrl+F");
    // textChanged also fires when code sets the text, so clearing the field from a handler starts
    // a new search as typing does.
    connect(search_entry, &QLineEdit::textChanged, this,
            [this] { guard([this] { _on_search(); }); });
    auto* search_wrap = new QVBoxLayout;
    search_wrap->setContentsMargins(10, 0, 10, 6);
    search_wrap->addWidget(search_entry);
    box->addLayout(search_wrap);

    // c. View switch.
    auto* segments = new QHBoxLayout;
    segments->setContentsMargins(10, 0, 10, 6);
    segments->setSpacing(0);
    view_review_button = new QPushButton("要確認", column);
    view_all_button = new QPushButton("全件", column);
    auto* group = new QButtonGroup(column);
    // Makes the two segments behave as one switch: checking one unchecks the other, and a click on
    // the checked one does not uncheck it.
    group->setExclusive(true);
    for (QPushButton* b : {view_review_button, view_all_button}) {
        b->setObjectName("viewSegment");
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        group->addButton(b);
        segments->addWidget(b, 1);
    }
    view_review_button->setChecked(true);
    // clicked, unlike toggled, is not emitted by setChecked, so code can move the switch without
    // starting _change_view.
    connect(view_review_button, &QPushButton::clicked, this,
            [this] { guard([this] { _change_view("要確認"); }); });
    connect(view_all_button, &QPushButton::clicked, this,
            [this] { guard([this] { _change_view("全件"); }); });
    box->addLayout(segments);

    // d. Bulk row.
    auto* bulk = new QHBoxLayout;
    bulk->setContentsMargins(10, 0, 10, 10);
    bulk->setSpacing(8);
    bulk_mask_button = new QPushButton("表示中を採用", column);
    bulk_keep_button = new QPushButton("表示中を除外", column);
    bulk_mask_button->setObjectName("bulkMaskButton");
    bulk_keep_button->setObjectName("bulkKeepButton");
    for (QPushButton* b : {bulk_mask_button, bulk_keep_button}) {
        b->setFixedHeight(24);
        b->setCursor(Qt::PointingHandCursor);
        bulk->addWidget(b, 1);
    }
    connect(bulk_mask_button, &QPushButton::clicked, this,
            [this] { guard([this] { _bulk_mask_displayed(); }); });
    connect(bulk_keep_button, &QPushButton::clicked, this,
            [this] { guard([this] { _bulk_keep_displayed(); }); });
    box->addLayout(bulk);

    // e. The list.
    DetectionCallbacks cb;
    // A card passes a reference to the finding it is bound to, which is valid only until the list
    // is given new items. A handler that changes the findings must not go on using it afterwards.
    cb.on_toggle = [this](Detection& d) { guard([&] { _toggle_changed(&d); }); };
    cb.on_select = [this](int id) {
        guard([&] {
            _select_detection(id);
            // The card is the finding Delete and Enter act on; the list takes
            // the focus from any text field so that the keys reach it.
            selected_det_id = id;
            list_view->setFocus(Qt::MouseFocusReason);
        });
    };
    cb.on_edit = [this](Detection& d) { guard([&] { _edit_detection(d); }); };
    cb.on_hover = [this](int id) { guard([&] { _hover_from_list(id); }); };
    cb.on_leave = [this] { guard([this] { _leave_all(); }); };
    cb.on_action = [this](Detection& d, const std::string& a) {
        guard([&] { _on_detection_action(d, a); });
    };
    cb.on_page_jump = [this](Detection& d) { guard([&] { _on_page_jump_request(&d); }); };
    list_view = new DetectionListView(column, cb);
    box->addWidget(list_view, 1);
    return column;
}

// Builds either pane from the same frame, and adds the page view and its switch button for the
// masked one only. It returns the outer wrapper and stores the inner widgets in members, so it has
// to run exactly once for each value of `original`.
QWidget* MaskingApp::build_pane(bool original) {
    auto* wrap = new QWidget;
    auto* outer = new QVBoxLayout(wrap);
    outer->setContentsMargins(4, 0, 4, 0);
    auto* frame = new QFrame(wrap);
    frame->setObjectName("paneFrame");
    outer->addWidget(frame);
    auto* box = new QVBoxLayout(frame);
    box->setContentsMargins(1, 10, 1, 1);
    box->setSpacing(0);
    auto* title = make_label(original ? "元文書" : "マスキング後（保存される内容）", "paneTitle", frame);
    auto* subtitle = make_label(original ? "検出箇所を下線・ハイライトで表示" : "確定保存時の出力イメージ",
                                "paneSubtitle", frame);
    title->setContentsMargins(13, 0, 0, 0);
    subtitle->setContentsMargins(13, 4, 0, 4);
    box->addWidget(title);
    box->addWidget(subtitle);

    // Holds the text pane and the start card, for the masked side also the page view, and shows
    // one of them at a time.
    auto* stack = new QStackedWidget(frame);
    auto* pane = new TextPane(original ? "o_det_" : "det_", stack);
    pane->setObjectName("paneText");
#ifdef _WIN32
    QFont font(QStringLiteral("Consolas"));
#else
    QFont font = QApplication::font();
#endif
    font.setPointSize(13);
    pane->setFont(font);
    QFrame* card;
    if (original) {
        card = _build_empty_state_card(
            stack, "文書を開いてください",
            {"①「文書を開く」(Ctrl+O) から契約書・PDF・テキストを選択",
             "② 自動でマスキング候補を検出します", "③ 候補を確認し、「確定保存」 で出力します"},
            "検出後は左の候補一覧で確認・解除・手動追加できます。");
    } else {
        card = _build_empty_state_card(
            stack, "マスキング後の出力プレビュー",
            {"① 元文書を読み込むと、 マスキング結果がここに表示されます",
             "② 候補ごとに [種別] タグまたは ███ 黒塗り でマスクされます",
             "③ 「確定保存」 でテキスト・PDF・レポートとして出力します"},
            "マスキング箇所をクリックすると、 個別解除メニューが表示されます。");
    }
    stack->addWidget(pane);
    stack->addWidget(card);
    // The card is shown until _hide_empty_state_cards switches both stacks over to the document.
    stack->setCurrentWidget(card);
    if (!original) {
        page_view = new PageView(stack);
        stack->addWidget(page_view);
        page_view->on_box_click = [this](int id) { guard([&] { _jump_to_card(id); }); };
        page_toggle_button = new QPushButton("テキストで表示", frame);
        page_toggle_button->setObjectName("pageToggleButton");
        page_toggle_button->setFixedHeight(22);
        page_toggle_button->setCursor(Qt::PointingHandCursor);
        page_toggle_button->hide();
        // Decides by what is on display now: the page view gives way to the text, and anything
        // else gives way to the page view.
        connect(page_toggle_button, &QPushButton::clicked, this, [this] {
            guard([this] { _show_page_view(masked_stack->currentWidget() != page_view); });
        });
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 12, 0);
        row->addWidget(subtitle, 1);
        row->addWidget(page_toggle_button);
        // The subtitle already sits in the column. It is taken out and put into a row with the
        // button; it remains a child of the frame meanwhile. This has to happen before the stack
        // is added below, or the row would end up underneath it.
        box->removeWidget(subtitle);
        box->addLayout(row);
    }
    auto* pane_wrap = new QVBoxLayout;
    pane_wrap->setContentsMargins(8, 0, 8, 8);
    pane_wrap->addWidget(stack);
    box->addLayout(pane_wrap, 1);

    if (original) {
        orig_pane = pane;
        orig_stack = stack;
        orig_empty_card = card;
        // The original pane reports pointer entry and exit for each span. The masked pane reports
        // plain pointer positions, and on leaving it uses _leave_all, the same handler that the
        // list cards use.
        pane->on_span_enter = [this](int id) { guard([&] { _on_orig_span_enter(id); }); };
        pane->on_span_leave = [this](int id) { guard([&] { _on_orig_span_leave(id); }); };
        pane->on_span_click = [this](int id, const QPoint& p) {
            guard([&] { _on_orig_span_click(id, p); });
        };
        pane->on_yscroll = [this](double f, double l) { guard([&] { _sync_scroll_o(f, l); }); };
    } else {
        masked_pane = pane;
        masked_stack = stack;
        masked_empty_card = card;
        pane->on_span_click = [this](int id, const QPoint& p) {
            guard([&] { _on_masked_span_click(id, p); });
        };
        pane->on_motion = [this](const QPoint& p) { guard([&] { _masked_hover(p); }); };
        pane->on_pointer_leave = [this] { guard([this] { _leave_all(); }); };
        pane->on_yscroll = [this](double f, double l) { guard([&] { _sync_scroll_m(f, l); }); };
    }
    return wrap;
}

QFrame* MaskingApp::_build_empty_state_card(QWidget* parent, const QString& title,
                                            const std::vector<QString>& steps,
                                            const QString& tail_msg) {
    auto* card = new QFrame(parent);
    card->setObjectName("emptyCard");
    auto* box = new QVBoxLayout(card);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(2);
    auto* t = make_label(title, "emptyTitle", card);
    t->setAlignment(Qt::AlignHCenter);
    t->setContentsMargins(0, 8, 0, 16);
    box->addWidget(t);
    for (const QString& step : steps) {
        auto* s = make_label(step, "emptyStep", card);
        s->setAlignment(Qt::AlignLeft);
        // Long steps wrap, so the card's text does not force a narrow pane to become wider.
        s->setWordWrap(true);
        box->addWidget(s);
    }
    if (!tail_msg.isEmpty()) {
        box->addSpacing(12);
        auto* tail = make_label("\n" + tail_msg, "emptyTail", card);
        tail->setWordWrap(true);
        tail->setMaximumWidth(400);
        box->addWidget(tail);
    }
    // Takes up the spare height, so the lines stay together at the top.
    box->addStretch(1);
    return card;
}

void MaskingApp::_hide_empty_state_cards() {
    // The masked side returns to the page view only when a page reading exists and page mode is
    // on; otherwise the text is shown. The cast gives both branches of the conditional the same
    // type.
    orig_stack->setCurrentWidget(orig_pane);
    masked_stack->setCurrentWidget(page_reading && page_mode ? static_cast<QWidget*>(page_view)
                                                             : masked_pane);
}

QWidget* MaskingApp::build_log_panel() {
    auto* panel = new QFrame;
    panel->setObjectName("logPanel");
    panel->setFixedHeight(UI_SPACING::log_height + 22);
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(10, 2, 10, 2);
    box->setSpacing(0);
    auto* label = make_label("処理状況", "logLabel", panel);
    label->setContentsMargins(10, 0, 0, 0);
    box->addWidget(label);
    log_text = new QPlainTextEdit(panel);
    log_text->setObjectName("logText");
    log_text->setReadOnly(true);
    // Each inserted block would otherwise be kept a second time as an undo step, which is of no
    // use in a read-only panel.
    log_text->setUndoRedoEnabled(false);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setFixedHeight(80);
    auto* wrap = new QVBoxLayout;
    wrap->setContentsMargins(10, 2, 10, 6);
    wrap->addWidget(log_text);
    box->addLayout(wrap);
    return panel;
}

QWidget* MaskingApp::build_status_bar() {
    auto* bar = new QFrame;
    bar->setObjectName("statusBar");
    bar->setFixedHeight(UI_SPACING::status_height);
    auto* box = new QHBoxLayout(bar);
    box->setContentsMargins(15, 0, 8, 0);
    box->setSpacing(0);
    status_label = make_label("準備完了", "statusLine", bar);
    status_label->setMinimumWidth(0);
    // With this policy the label's text does not count towards the layout's width, so a long
    // status message is cut off at the label's edge and does not widen the window.
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail_label = make_label("", "detailLabel", bar);
    pc_badge = make_label("", "pcBadge", bar);
    pc_badge->setMinimumWidth(110);
    pc_badge->setAlignment(Qt::AlignCenter);
    progress_bar = new QProgressBar(bar);
    progress_bar->setObjectName("progressBar");
    // A range of 0 to 0 makes Qt show a busy animation with no percentage, as no amount of
    // progress is reported here.
    progress_bar->setRange(0, 0);
    progress_bar->setTextVisible(false);
    progress_bar->setFixedSize(140, 8);
    progress_bar->hide();
    box->addWidget(status_label, 1);
    box->addWidget(detail_label);
    box->addSpacing(20 + 8);
    box->addWidget(pc_badge);
    box->addSpacing(8);
    box->addWidget(progress_bar);
    // A null JSON value gives the badge its starting state before any result exists; pc_badge has
    // to be created first.
    _update_pc_badge(json());
    return bar;
}

// ---------------------------------------------------------------------------
// Status, progress, log panel

void MaskingApp::_set_status(const QString& s) {
    // Three internal keys are replaced by their Japanese wording. Any other text is shown as
    // given, which is how _mark_unsaved passes a finished sentence.
    QString shown = s;
    if (s == "ready")
        shown = "準備完了";
    else if (s == "processing...")
        shown = "解析中";
    else if (s == "error")
        shown = "エラー";
    status_label->setText(shown);
}

// Starts do not nest: a second call changes nothing, and one _stop_progress ends the display
// however many starts came before it.
void MaskingApp::_start_progress() {
    if (_progress_active) return;
    list_view->set_empty_text("解析中…");
    progress_bar->show();
    _progress_active = true;
}

void MaskingApp::_stop_progress() {
    if (!_progress_active) return;
    // The list's empty text goes back from "analysing" to "no match", so an empty list after a run
    // reads as a result.
    list_view->set_empty_text("該当なし");
    progress_bar->hide();
    _progress_active = false;
}

void MaskingApp::_poll_log_bus() {
    // A failure is dropped silently so that the timer below is set again in any case. Logging it
    // would put a new line into the very bus being drained.
    try {
        _append_log_lines(log_bus->drain());
    } catch (...) {
    }
    // A single shot set at the end of each pass, not a repeating timer, so the 150 ms count from
    // the finished pass and passes do not pile up. With the window as context, the pending call is
    // cancelled when the window is destroyed.
    QTimer::singleShot(150, this, [this] { _poll_log_bus(); });
}

void MaskingApp::_append_log_lines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    // The bus carries the lines as they were logged; the panel shows each in
    // the reviewer's words.
    QString block;
    // The lines are joined and inserted in one step, so the panel is updated once for each pass
    // and not once for each line.
    for (const auto& line : lines) block += QString::fromStdString(japanese_log_line(line)) + "\n";
    // A cursor of its own is used, so text the reviewer has selected in the panel stays selected.
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(block);
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

// ---------------------------------------------------------------------------
// Toolbar

void MaskingApp::_change_mask(const QString& value) {
    // The text of the box is itself the switch between tags and black bars; the texts are rendered
    // again at once, without a new analysis.
    use_blackout = value.contains("黒塗り");
    _render_texts(false);
}

void MaskingApp::_show_disclaimer() {
    _message_box(BoxKind::Info, "免責", QString::fromUtf8(DISCLAIMER_TEXT));
}

// The comparison uses the width measured once with the button visible. Hiding the button therefore
// does not lower the limit, and it does not flicker in and out at the edge.
void MaskingApp::fit_toolbar() {
    // Below the width every control needs, the layout would lay them over
    // each other; the disclaimer, also in the help menu, gives way instead.
    if (toolbar_ && disclaimer_button)
        disclaimer_button->setVisible(toolbar_->width() >= toolbar_full_width_);
}

// Returns the answer to an OkCancel question and true for the other kinds. When
// options.message_box is set it takes the place of all three dialogs, and its return value is
// passed on as it is.
bool MaskingApp::_message_box(BoxKind kind, const QString& title, const QString& text) {
    if (options.message_box) return options.message_box(kind, title, text);
    switch (kind) {
        case BoxKind::Info:
            QMessageBox::information(this, title, text);
            return true;
        case BoxKind::Error:
            QMessageBox::critical(this, title, text);
            return true;
        case BoxKind::OkCancel:
            // Enter on a question never discards work or teaches the policy:
            // the default is the safe answer.
            return QMessageBox::question(this, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                                         QMessageBox::Cancel) == QMessageBox::Ok;
    }
    return false;
}

// The pointer goes into the `detections` vector and becomes invalid when that vector is replaced
// or grows. Keep the id across such changes and look it up again; an unknown id gives nullptr.
Detection* MaskingApp::find_detection(int det_id) {
    for (auto& d : detections)
        if (d.id == det_id) return &d;
    return nullptr;
}

std::map<int, DetectionListItem*> MaskingApp::det_items() const { return list_view->det_items(); }

// Runs a handler and logs what it throws; whatever the handler changed before the exception stays
// changed. Because of noexcept, an exception thrown by the logging itself would end the program.
// The "ERROR: " prefix is what the log table looks for.
void MaskingApp::guard(const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        log(std::string("ERROR: ") + e.what());
    } catch (...) {
        log("ERROR: unknown failure");
    }
}

// Builds the title and the header label from current_file and unsaved_changes, so it has to be
// called after either changes. A file contract.docx with unsaved decisions gives "contract.docx *
// — " followed by the window title.
void MaskingApp::_update_document_title() {
    const QString base = QString::fromUtf8(WINDOW_TITLE);
    if (!current_file) {
        setWindowTitle(base);
        if (file_label) file_label->setText("文書が開かれていません");
        return;
    }
    const QString name = QString::fromStdString(_doc_id());
    const QString mark = unsaved_changes ? " *" : "";
    setWindowTitle(name + mark + " — " + base);
    if (file_label) {
        file_label->setText("文書: " + name + (unsaved_changes ? "（未保存の変更あり）" : ""));
        file_label->setToolTip(QString::fromStdString(*current_file));
    }
}

// To be called after `detections` has changed. review_baseline still holds the list from before
// the change, and that copy becomes the undo step; the current list is then copied as the next
// baseline. Without a baseline no step is recorded, but the document is still marked as unsaved.
void MaskingApp::_mark_unsaved() {
    ++decision_serial;
    // Each step holds a whole review list: a long document's list of tens
    // of thousands of findings gets fewer steps, so memory stays bounded.
    constexpr size_t UNDO_DEPTH = 100;
    constexpr size_t UNDO_FINDINGS = 200000;
    if (review_baseline) {
        undo_stack.push_back(std::move(*review_baseline));
        size_t held = 0;
        for (const auto& step : undo_stack) held += step.size();
        // Drops the oldest steps until both limits hold. With 30000 findings in each step, six
        // steps hold 180000; a seventh makes 210000, so the first is dropped. The last remaining
        // step is kept even if it alone is over the limit, so one undo stays possible.
        while (undo_stack.size() > 1 && (undo_stack.size() > UNDO_DEPTH || held > UNDO_FINDINGS)) {
            held -= undo_stack.front().size();
            undo_stack.erase(undo_stack.begin());
        }
    }
    // Redo steps lead on from the state before this change, so they no longer fit once a new
    // decision is made.
    redo_stack.clear();
    review_baseline = detections;
    // A line that still says the document was saved would be stale now.
    if (status_label->text().startsWith("確定保存完了"))
        _set_status("確定保存の後に変更があります（未保存）");
    // The title changes only on the first unsaved change; later ones would write the same text
    // again.
    if (!unsaved_changes) {
        unsaved_changes = true;
        _update_document_title();
    }
}

// Returns true when the caller may go on: nothing is unsaved, there are no findings, or the
// reviewer accepts the loss. `what` is a Japanese phrase for the action, joined directly with と,
// as in ウィンドウを閉じる.
bool MaskingApp::_confirm_discard(const QString& what) {
    if (!unsaved_changes || detections.empty()) return true;
    const QString name = QString::fromStdString(_doc_id("(無題)"));
    const bool ok = _message_box(
        BoxKind::OkCancel, "未保存の確認結果",
        "「" + name + "」の確認結果（マスクする・しないの判断）はまだ保存されていません。\n" +
            what + "と、これらの判断は失われます。\n\n"
                   "保存せずに続けるには「OK」、戻って「確定保存」するには「キャンセル」を押してください。");
    log(ok ? "unsaved decisions discarded" : "kept the unsaved decisions");
    return ok;
}

void MaskingApp::closeEvent(QCloseEvent* event) {
    // Starts as true, so if the question itself throws, guard logs the error and the window closes
    // instead of becoming impossible to close.
    bool ok = true;
    guard([&] { ok = _confirm_discard("ウィンドウを閉じる"); });
    if (ok)
        event->accept();
    else
        event->ignore();
}

std::optional<QString> MaskingApp::_ask_text(const QString& title, const QString& prompt,
                                             const QString& initial) {
    // An injected handler replaces the dialog. nullopt means that the user cancelled, which
    // differs from an empty answer confirmed with OK.
    if (options.input_dialog) return options.input_dialog(title, prompt, initial);
    bool ok = false;
    const QString answer =
        QInputDialog::getText(this, title, prompt, QLineEdit::Normal, initial, &ok);
    if (!ok) return std::nullopt;
    return answer;
}

// The file name without its directory, or `fallback` while no document is open.
std::string MaskingApp::_doc_id(const std::string& fallback) const {
    if (!current_file) return fallback;
    return fs::path(*current_file).filename().string();
}

// Needs an existing application object, which becomes the translator's parent and owner. Only a
// successful installation is remembered: after that, further calls return at once, while after a
// failed one the translator is deleted and the next call tries again.
void install_japanese_qt_texts() {
    static QTranslator* qt_texts = nullptr;
    if (qt_texts) return;
    auto* t = new QTranslator(QCoreApplication::instance());
    // The file is installed only if it loads; without it Qt's own texts, such as those of standard
    // dialog buttons, stay in their default language.
    if (t->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(t)) {
        qt_texts = t;
        return;
    }
    delete t;
}

// The caller must have created the QApplication first. The window lives on the stack until the
// event loop ends, and with no options given it uses the program's directory as its base.
int run_gui() {
    MaskingApp window;
    window.show();
    return QApplication::exec();
}

}  // namespace mireval
