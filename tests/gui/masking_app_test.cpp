// The window: construction with and without an engine, the fixed layout,
// the status line, the progress bar, the log panel and the output-mode
// switch.
#include "masking_app.h"

#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>

#include "detection_list.h"
#include "gui_test_support.h"
#include "policy_update.h"
#include "text_panes.h"
#include "ui_theme.h"

namespace mireval {

using testing::GuiFixture;
using testing::load;
using testing::make_detection;

// Shows the window at `width` × 700 and waits until it is exposed at that
// width.
bool show_at_width(MaskingApp& app, int width) {
    // Returns false on a timeout instead of failing, so callers wrap it in QVERIFY. The size is
    // requested before show() so that the first layout already uses it. Exposure alone does not
    // prove the window got that width: the window system may apply it later, or keep the window
    // wider if its minimum size demands that, so the width is polled as well.
    app.resize(width, 700);
    app.show();
    if (!QTest::qWaitForWindowExposed(&app)) return false;
    return QTest::qWaitFor([&] { return app.width() == width; });
}

// Qt Test runs each private slot as one test; a slot with a twin named with _data runs once per
// row the twin adds, and QFETCH reads that row's columns by name. Tests that need a window build
// their own GuiFixture, call bootstrap() and then construct MaskingApp from fx.options(). The
// fixture is declared first so that it outlives the window, whose boxes, dialogs and files it
// answers for. No window state passes from one test to the next.
class MaskingAppTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void broken_policy_opens_the_window_with_one_engine_error() {
        GuiFixture fx;
        // The bracket is left open so the YAML cannot be parsed. The file has to be in place
        // before the window is constructed, since the engine is started from the constructor and
        // its failure is checked right after it.
        fx.write_file("install/resources/masking_policy.yaml", "output: [unclosed\n  mode: LABEL\n");
        fx.bootstrap();
        MaskingApp app(fx.options());

        // A failed engine leaves the pointer null while the controller still exists, so the
        // window's handlers can run and refuse work themselves.
        QVERIFY(!app.engine);
        QVERIFY(app.controller);
        QCOMPARE(fx.count_boxes("エンジンエラー"), 1);
        QVERIFY(fx.boxes[0].kind == BoxKind::Error);
        QVERIFY(fx.boxes[0].text.startsWith("マスキングエンジンを起動できませんでした。設定ファイルを確認してください。\n\n"));
        // The fixed sentence is followed by the reason for the failure. Requiring more text than
        // the prefix shows that the reason is not empty, without tying the test to the parser's
        // wording.
        QVERIFY(fx.boxes[0].text.size() > QString("マスキングエンジンを起動できませんでした。設定ファイルを確認してください。\n\n").size());
        const QString log = testing::log_text_of(app);
        QVERIFY2(log.contains(testing::in_panel("] loading engine...") + "\n"), qPrintable(log));
        QVERIFY2(log.contains(testing::in_panel("] ENGINE INIT ERROR: ")), qPrintable(log));
        QVERIFY(!log.contains(testing::in_panel("engine ready")));
        // The window is fully built and stays usable.
        QCOMPARE(app.status_label->text(), QString("準備完了"));
        QVERIFY(app.list_view && app.orig_pane && app.masked_pane);

        // Every analysis is refused, with its own box and no worker.
        const std::string doc = fx.write_file("a.txt", "山田太郎\n");
        // The refusal is synchronous: the box is counted directly after the call, with no waiting.
        // The count runs from 1 at construction to 2 here and 3 after _execute, so each refused
        // attempt adds exactly one box.
        app._open_path(doc);
        QCOMPARE(fx.count_boxes("エンジンエラー"), 2);
        QVERIFY(fx.boxes.back().text.startsWith("マスキングエンジンが読み込まれていません。\n"));
        QVERIFY(!app._is_analyzing());
        app._execute(true);
        QCOMPARE(fx.count_boxes("エンジンエラー"), 3);
        QVERIFY(!app._is_analyzing());
    }

    void good_policy_logs_engine_ready_and_shows_no_box() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        QVERIFY(app.engine);
        QVERIFY(fx.boxes.empty());
        const QString log = testing::log_text_of(app);
        QVERIFY(log.contains(testing::in_panel("] engine ready")));
        QVERIFY(!log.contains(testing::in_panel("ENGINE INIT ERROR: ")));
        QCOMPARE(app.policy_path, (std::filesystem::path(fx.base) / "resources" / "masking_policy.yaml").string());
        // rfind with position 0 can match only at the start, which makes this a starts-with test:
        // the audit log lies under the fixture's home, while the policy lies under its base
        // directory.
        QVERIFY(app.audit_path.rfind(fx.home, 0) == 0);  // the per-user folder
    }

    void initial_state_before_any_document() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        QCOMPARE(app.windowTitle(), QString("Mireval マスキング v1.0 | Brisknote"));
        QCOMPARE(app.status_label->text(), QString("準備完了"));
        QCOMPARE(app.detail_label->text(), QString());
        QCOMPARE(app.pc_badge->text(), QString("post_check: -"));
        QVERIFY(app.orig_stack->currentWidget() == app.orig_empty_card);
        QVERIFY(app.masked_stack->currentWidget() == app.masked_empty_card);
        QVERIFY(app.progress_bar->isHidden());
        QVERIFY(app.show_review_only);
        QVERIFY(!app.use_blackout);
        // The filters start complete and all on, so no type is hidden from the list before the
        // user has chosen anything.
        QCOMPARE(app.entity_filters.size(), ENTITY_FILTER_TYPES.size());
        for (const auto& [type, on] : app.entity_filters) QVERIFY2(on, type.c_str());
        QCOMPARE(app.mask_combo->currentText(), QString("タグ形式 [種別]"));
        QCOMPARE(app.mask_combo->count(), 2);
        QCOMPARE(app.mask_combo->itemText(1), QString("黒塗り ███"));
        QVERIFY(app.view_review_button->isChecked());
        QCOMPARE(app.search_entry->placeholderText(), QString("検索（例: 山田 / 株式会社 / 東京都 / 090-）Ctrl+F"));
        // The toolbar's texts, left group then right group.
        QCOMPARE(app.open_button->text(), QString("文書を開く"));
        QCOMPARE(app.rerun_button->text(), QString("再解析"));
        QCOMPARE(app.manual_add_button->text(), QString("手動追加"));
        QCOMPARE(app.save_button->text(), QString("確定保存"));
        QCOMPARE(app.report_button->text(), QString("レポート"));
        QCOMPARE(app.disclaimer_button->text(), QString("免責"));
        // Every toolbar button carries a drawn icon instead of an emoji.
        for (QPushButton* b : {app.open_button, app.rerun_button, app.manual_add_button,
                               app.save_button, app.report_button, app.disclaimer_button})
            QVERIFY(!b->icon().isNull());
    }

    void right_hand_buttons_read_save_report_disclaimer_from_the_left() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // x() alone is relative to a widget's own parent. Mapping to the window gives one
        // coordinate system in which buttons from different containers can be compared.
        const auto x = [&](QWidget* w) { return w->mapTo(&app, QPoint(0, 0)).x(); };
        QVERIFY(x(app.open_button) < x(app.rerun_button));
        QVERIFY(x(app.rerun_button) < x(app.manual_add_button));
        QVERIFY(x(app.manual_add_button) < x(app.mask_combo));
        QVERIFY(x(app.mask_combo) < x(app.save_button));
        QVERIFY(x(app.save_button) < x(app.report_button));
        QVERIFY(x(app.report_button) < x(app.disclaimer_button));
        QCOMPARE(app.open_button->height(), UI_SPACING::button_height);
        QCOMPARE(app.open_button->width(), 118);
    }

    // At the narrowest window the toolbar's controls still sit side by side:
    // the disclaimer, which the help menu also holds, gives way first.
    void toolbar_controls_do_not_overlap_at_any_window_width() {
        // The expected visibility of the disclaimer button is part of the row: hidden at 1000 px,
        // shown at 1280 and 1600.
        QFETCH(int, width);
        QFETCH(bool, disclaimer);
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        QVERIFY(show_at_width(app, width));
        QCoreApplication::processEvents();
        const auto rect = [&](QWidget* w) {
            return QRect(w->mapTo(&app, QPoint(0, 0)), w->size());
        };
        // Listed from left to right, because the loop below compares neighbours only. A new
        // toolbar control has to be inserted at its visual position or the comparison fails.
        std::vector<QWidget*> row = {app.open_button,   app.rerun_button,     app.manual_add_button,
                                     app.mask_combo,    app.propagate_check,  app.save_button,
                                     app.report_button, app.disclaimer_button};
        QCOMPARE(app.disclaimer_button->isVisible(), disclaimer);
        // Hidden widgets keep a stale geometry, so only visible ones are compared. With the
        // disclaimer gone, the report button becomes the last control and is the one checked
        // against the window's edge.
        std::vector<QWidget*> shown;
        for (QWidget* w : row)
            if (w->isVisible()) shown.push_back(w);
        // QRect::right() is left + width - 1, the last column the widget covers. A button at 0
        // that is 118 wide ends at 117, so a neighbour starting at 118 passes and one starting at
        // 117 fails. Writing i + 1 < size() also avoids the unsigned wrap that size() - 1 would
        // give on an empty vector.
        for (size_t i = 0; i + 1 < shown.size(); ++i)
            QVERIFY2(rect(shown[i]).right() < rect(shown[i + 1]).left(),
                     qPrintable(shown[i]->objectName() + " / " + shown[i + 1]->objectName()));
        QVERIFY(rect(shown.back()).right() < app.width());
        // Side by side is not enough: a squeezed check box would clear its neighbours with its
        // label cut off, so it must also have the width it asks for.
        QVERIFY(rect(app.propagate_check).width() >= app.propagate_check->sizeHint().width());
    }
    void toolbar_controls_do_not_overlap_at_any_window_width_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("disclaimer");
        QTest::newRow("1000 px") << 1000 << false;
        QTest::newRow("1280 px") << 1280 << true;
        QTest::newRow("1600 px") << 1600 << true;
    }

    // The list column and the two panes side by side, none over another and
    // all inside the window, with a document open and with none.
    void list_and_panes_do_not_overlap_at_any_window_width() {
        QFETCH(int, width);
        QFETCH(bool, document);
        QFETCH(QString, font_file);
        // Loaded before the window is built, because the widgets measure their texts while they
        // are laid out; the object stays in scope for the whole test. A failed load skips this
        // data row only.
        const testing::ApplicationFont font(font_file);
        if (!font.loaded) QSKIP("the font is not installed");
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        QVERIFY(show_at_width(app, width));
        if (document) {
            app.current_file = fx.write_file("a.txt", "x");
            // Offsets are counted in characters and the end is exclusive: 甲の担当： takes 0 to 4, and
            // 山田太郎 takes 5 to 8, hence 5, 9.
            load(app, U"甲の担当：山田太郎", {make_detection(1, "PERSON", 5, 9, "山田太郎", true)});
        }
        // Loading a document creates cards whose geometry is settled by posted layout events.
        // Without this the rectangles below could be measured too early.
        QCoreApplication::processEvents();
        const auto rect = [&](QWidget* w) { return QRect(w->mapTo(&app, QPoint(0, 0)), w->size()); };
        auto* column = app.findChild<QFrame*>("detectionColumn");
        QVERIFY(column);
        // The stacks are measured rather than the panes inside them, so the same check holds
        // whether a stack shows its empty card or its text.
        const QRect list = rect(column), orig = rect(app.orig_stack), masked = rect(app.masked_stack);
        const QString where = QString("list %1..%2, original %3..%4, masked %5..%6")
                                  .arg(list.left()).arg(list.right()).arg(orig.left())
                                  .arg(orig.right()).arg(masked.left()).arg(masked.right());
        QVERIFY2(list.left() >= 0 && list.right() < orig.left(), qPrintable(where));
        QVERIFY2(orig.right() < masked.left(), qPrintable(where));
        QVERIFY2(masked.right() < app.width(), qPrintable(where));
        // Every card button shows whole inside the list's viewport.
        const QRect view = rect(app.list_view->viewport());
        int shown = 0;
        // findChildren searches the whole tree below the viewport, so buttons nested inside cards
        // are found too. Only the right edge is checked, since the list may scroll vertically but
        // a button cut off at the side could not be reached.
        for (QPushButton* b : app.list_view->viewport()->findChildren<QPushButton*>()) {
            if (!b->isVisible()) continue;
            ++shown;
            QVERIFY2(rect(b).right() <= view.right(),
                     qPrintable(QString("%1: %2 > %3").arg(b->text()).arg(rect(b).right()).arg(view.right())));
        }
        // Keeps the loop above from passing on nothing: with a document at least one button must
        // have been checked, and without one there must be none.
        QCOMPARE(shown > 0, document);
    }
    void list_and_panes_do_not_overlap_at_any_window_width_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("document");
        QTest::addColumn<QString>("font_file");
        const QString ipa = testing::DESKTOP_FONT_FILE;
        // Three rows for each width make nine: no document, a document, and a document drawn with
        // the font file, whose different text widths test the same layout again.
        for (int w : {1000, 1280, 1600}) {
            QTest::newRow(qPrintable(QString("%1 px, empty").arg(w))) << w << false << QString();
            QTest::newRow(qPrintable(QString("%1 px, a document").arg(w))) << w << true << QString();
            QTest::newRow(qPrintable(QString("%1 px, a document, IPAex Gothic").arg(w)))
                << w << true << ipa;
        }
    }

    // The status bar's right end: the progress bar shows whole, inside the
    // window and clear of the badge beside it, with the longest texts the
    // status bar shows.
    void progress_bar_lies_within_the_window_at_any_window_width() {
        QFETCH(int, width);
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        QVERIFY(show_at_width(app, width));
        // The status text is far wider than any tested window, so it has to give way. If the
        // layout honoured its full width, the badge and the progress bar would be pushed past the
        // right edge.
        app._set_status(QString(200, QChar(0x89E3)));
        app.detail_label->setText("検出 12345件 / 要確認 6789件");
        app.pc_badge->setText("post_check: WARN (run 12)");
        // The bar is hidden until progress starts, and a hidden widget takes no room in the
        // layout. It is therefore started before anything is measured.
        app._start_progress();
        QCoreApplication::processEvents();
        const auto rect = [&](QWidget* w) { return QRect(w->mapTo(&app, QPoint(0, 0)), w->size()); };
        const QRect bar = rect(app.progress_bar);
        QVERIFY(app.progress_bar->isVisible());
        QVERIFY2(bar.left() >= 0 && bar.right() < app.width(), qPrintable(QString("%1..%2 of %3")
                                                                    .arg(bar.left())
                                                                    .arg(bar.right())
                                                                    .arg(app.width())));
        QVERIFY(bar.top() >= 0 && bar.bottom() < app.height());
        // The size a layout should give when it neither squeezes nor stretches the bar: the hint,
        // raised to the minimum and then capped by the maximum, for width and height separately.
        // With a hint of 100 and both limits at 160, the result is 160.
        QCOMPARE(bar.size(), app.progress_bar->sizeHint().expandedTo(app.progress_bar->minimumSize())
                                 .boundedTo(app.progress_bar->maximumSize()));
        // Inside its own status bar, which itself spans the window.
        QWidget* status = app.progress_bar->parentWidget();
        QVERIFY(rect(status).right() < app.width());
        // geometry() is in the parent's coordinates, as is the parent's rect(), so these two
        // compare directly without mapping.
        QVERIFY(status->rect().contains(app.progress_bar->geometry()));
        QVERIFY(rect(app.pc_badge).right() < bar.left());
        QVERIFY(rect(app.detail_label).right() < rect(app.pc_badge).left());
        // The detail label and the badge must keep their full texts; the long status text is the
        // one that yields.
        QVERIFY(rect(app.detail_label).width() >= app.detail_label->sizeHint().width());
        QVERIFY(rect(app.pc_badge).width() >= app.pc_badge->sizeHint().width());
    }
    void progress_bar_lies_within_the_window_at_any_window_width_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("1000 px") << 1000;
        QTest::newRow("1280 px") << 1280;
        QTest::newRow("1600 px") << 1600;
    }

    // Enter on a question that could lose work or teach the policy takes the
    // safe answer: the box the window shows has Cancel as its default button.
    void enter_on_a_question_answers_cancel() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // With the fixture's handler removed, boxes are modal and block the calling code until
        // they are closed. Every call below that opens one needs a key press armed beforehand, or
        // the test hangs.
        app.options.message_box = nullptr;  // the real boxes
        app.current_file = fx.write_file("a.txt", "x");
        load(app, U"甲の担当：山田太郎", {make_detection(1, "PERSON", 5, 9, "山田太郎")});
        // Presses Enter on the next box shown, noting its default button.
        std::vector<QString> defaults;
        // Must be called before the action that opens the box, since that action does not return
        // until the box closes. The timer keeps firing inside the box's own event loop, polls
        // every 10 ms until a message box is the active modal widget, then stops itself so that
        // one call answers one box. The default button is recorded before the key press, because
        // the box may be gone afterwards.
        const auto press_enter_on_next_box = [&] {
            auto* timer = new QTimer(&app);
            QObject::connect(timer, &QTimer::timeout, &app, [&defaults, timer] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) return;
                timer->stop();
                timer->deleteLater();
                defaults.push_back(box->defaultButton() ? box->defaultButton()->text() : QString());
                QTest::keyClick(box, Qt::Key_Return);
            });
            timer->start(10);
        };
        // The expected label is read from a real box, so the comparison holds whether or not Qt's
        // Japanese texts have been installed.
        const QString cancel = QMessageBox(QMessageBox::Question, "", "", QMessageBox::Ok | QMessageBox::Cancel)
                                   .button(QMessageBox::Cancel)
                                   ->text();

        // The unsaved-changes question: the decisions are kept.
        app._on_detection_action(app.detections[0], "KEEP_ONCE");
        QVERIFY(app.unsaved_changes);
        press_enter_on_next_box();
        QVERIFY(!app._confirm_discard("別の文書を開く"));
        // 常に残す: nothing is written to the allow-list.
        const std::string policy_before = testing::read_text(app.policy_path);
        // Armed again, because the first timer stopped after its single box.
        press_enter_on_next_box();
        app._on_detection_action(app.detections[0], ALWAYS_KEEP);
        // The whole policy file is compared as text, so any write that changes it is noticed, not
        // just a new allow-list entry.
        QCOMPARE(testing::read_text(app.policy_path), policy_before);
        // Two entries prove that both questions really appeared. A box without a default button
        // would have added an empty string and failed here.
        QCOMPARE(defaults, (std::vector<QString>{cancel, cancel}));
    }

    void qt_dialog_buttons_speak_japanese_once_its_texts_are_installed() {
        if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ja.qm"))
            QSKIP("Qt's translations are not installed");
        // Installed before the box is created, because a standard button takes its text from the
        // translations in force when it is made.
        install_japanese_qt_texts();
        QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("キャンセル"));
    }

    void filter_boxes_are_rows_of_four_one_per_type() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        // The x() and y() comparisons below need a finished layout, which a window that has not
        // been shown does not have.
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Every type has a box; the last stands for the types without one.
        QCOMPARE(app.filter_checks.size(), ENTITY_FILTER_TYPES.size());
        QCOMPARE(app.filter_checks.front().second->text(), QString("氏名"));
        QCOMPARE(app.filter_checks[15].second->text(), QString("署名欄"));
        QCOMPARE(app.filter_checks.back().second->text(), QString("その他"));
        for (size_t k = 0; k < app.filter_checks.size(); ++k) {
            // The boxes must follow the order of ENTITY_FILTER_TYPES exactly, because both the
            // position and the label are checked by index.
            QCOMPARE(app.filter_checks[k].first, std::string(ENTITY_FILTER_TYPES[k]));
            QCOMPARE(app.filter_checks[k].second->text().toStdString(),
                     std::string(ENTITY_DISPLAY_NAMES(ENTITY_FILTER_TYPES[k])));
            QVERIFY(app.filter_checks[k].second->isChecked());
            QWidget* w = app.filter_checks[k].second;
            auto* grid = qobject_cast<QGridLayout*>(w->parentWidget()->layout());
            QVERIFY(grid);
            // Outputs of getItemPosition. Starting at -1 makes a position that was not filled in
            // fail the comparisons instead of passing as row 0, column 0.
            int row = -1, column = -1, rows = 0, columns = 0;
            grid->getItemPosition(grid->indexOf(w), &row, &column, &rows, &columns);
            // Row 0 holds the section's header; type k sits in row ceil(k/4).
            QCOMPARE(row, 1 + static_cast<int>(k / 4));
            // With integer division, k = 3 sits in row 1, column 3, and k = 4 starts row 2 at
            // column 0.
            QCOMPARE(column, static_cast<int>(k % 4));
            // The grid position is confirmed on screen too: each box lies below the one four
            // earlier and, except in the first column, to the right of the one before it. The
            // guards also keep k - 4 and k - 1 from wrapping below zero.
            if (k >= 4) QVERIFY(w->y() > app.filter_checks[k - 4].second->y());
            if (k % 4) QVERIFY(w->x() > app.filter_checks[k - 1].second->x());
        }
    }

    void status_line_translates_three_keys() {
        QFETCH(QString, key);
        QFETCH(QString, shown);
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The match is on the whole string and its case: "processing..." is translated with its
        // dots, while "Ready" and "selected: a.txt" are shown as they were given.
        app._set_status(key);
        QCOMPARE(app.status_label->text(), shown);
    }
    void status_line_translates_three_keys_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ready") << "ready" << "準備完了";
        QTest::newRow("processing") << "processing..." << "解析中";
        QTest::newRow("error") << "error" << "エラー";
        QTest::newRow("other text unchanged") << "selected: a.txt" << "selected: a.txt";
        QTest::newRow("case matters") << "Ready" << "Ready";
    }

    void progress_bar_start_and_stop_are_idempotent() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app._start_progress();
        // Starts are not counted: after two of them a single stop must end the progress, and a
        // second stop must change nothing.
        app._start_progress();
        QVERIFY(app._progress_active);
        QVERIFY(app.progress_bar->isVisible());
        QVERIFY(app.progress_bar->mapTo(&app, QPoint(0, 0)).x() >
                app.pc_badge->mapTo(&app, QPoint(0, 0)).x());
        app._stop_progress();
        QVERIFY(!app._progress_active);
        QVERIFY(!app.progress_bar->isVisible());
        app._stop_progress();
        QVERIFY(!app.progress_bar->isVisible());
    }

    void a_burst_of_500_lines_reaches_the_panel_in_order() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Startup has to finish first, so the panel is known to be receiving lines before the
        // burst begins.
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("engine ready")));
        // The bus is copied into the lambda on the GUI thread, so the worker touches no member of
        // the window. The lines arrive from another thread, as they would from a background job.
        std::thread worker([bus = app.log_bus] {
            for (int i = 0; i < 500; ++i) bus->emit(std::string("burst ").append(std::to_string(i)));
        });
        // The GUI thread is blocked here and runs no events, so emit() must return without waiting
        // for the panel; otherwise this join would deadlock. The lines are shown once QTRY_VERIFY
        // lets the event loop run.
        worker.join();
        // The closing line break matters in these searches: without it "burst 49" would also match
        // inside "burst 499".
        QTRY_VERIFY(testing::log_text_of(app).contains("] burst 499\n"));
        const QString log = testing::log_text_of(app);
        int pos = 0;
        for (int i = 0; i < 500; ++i) {
            const int next = log.indexOf(QString("] burst %1\n").arg(i), pos);
            // indexOf returns -1 when nothing is found, which is less than pos and fails.
            // Searching from the previous match finds only lines at or after it, so a line that
            // came too early counts as missing.
            QVERIFY2(next >= pos, qPrintable(QString("line %1 missing or out of order").arg(i)));
            pos = next;
        }
        // The panel must have followed the output to its end instead of staying at the first
        // lines.
        QCOMPARE(app.log_text->verticalScrollBar()->value(),
                 app.log_text->verticalScrollBar()->maximum());
    }

    void black_box_mode_rerenders_at_once_and_back() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The state is set by hand, with no document opened and no engine run, so only rendering
        // is tested. 担当： takes 0 to 2, so the name covers 3 up to but not including 7.
        app.original_text = U"担当：山田太郎です";
        app.detections = {testing::make_detection(1, "PERSON", 3, 7, "山田太郎")};
        app._render_texts();
        QCOMPARE(app.masked_pane->content(), std::u32string(U"担当：[PERSON]です"));
        app.mask_combo->setCurrentIndex(1);
        QVERIFY(app.use_blackout);
        // One block stands for each masked character: four for 山田太郎, so the text keeps its 9
        // characters, while the tag form makes it 13.
        QCOMPARE(app.masked_pane->content(), std::u32string(U"担当：■■■■です"));
        app.mask_combo->setCurrentIndex(0);
        QVERIFY(!app.use_blackout);
        QCOMPARE(app.masked_pane->content(), std::u32string(U"担当：[PERSON]です"));
        // Switching the mode redraws from the detections already held; it must not start a new
        // analysis.
        QVERIFY(!app._is_analyzing());
    }

    void disclaimer_box_shows_the_notice() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The box is counted straight after the click, so the handler has to raise it directly and
        // not from a later event.
        app.disclaimer_button->click();
        QCOMPARE(fx.count_boxes("免責"), 1);
        QVERIFY(fx.boxes.back().text.startsWith("【Mireval マスキング 免責事項】\n\n本ソフトウェアは"));
        QVERIFY(fx.boxes.back().text.endsWith("必ず目視で最終確認してください。"));
    }

    void tools_before_an_analysis_say_what_is_missing() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.save_button->click();
        app.report_button->click();
        app.manual_add_button->click();
        // One box per click, in click order. The literal is cast to size_t because QCOMPARE
        // requires both sides to have the same type.
        QCOMPARE(fx.boxes.size(), size_t(3));
        QCOMPARE(fx.boxes[0].text, QString("ファイルを選択してください"));
        QCOMPARE(fx.boxes[1].text, QString("先に文書を開いて解析を完了してください（「文書を開く」）"));
        QCOMPARE(fx.boxes[2].text, QString("先に文書を開いてください（原文がまだ読み込まれていません）"));
        for (const auto& b : fx.boxes) QCOMPARE(b.title, QString("お知らせ"));
        // Each tool must stop at its notice: no file dialog is opened and no report is handed to
        // the desktop.
        QVERIFY(fx.save_dialogs.empty());
        QVERIFY(fx.opened_urls.empty());
    }


    // Opening another document or closing the window with decisions not yet
    // saved asks first; Cancel keeps everything, OK goes on. Without
    // unsaved decisions nothing is asked.
    void unsaved_decisions_are_not_discarded_without_a_question() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::string a = fx.write_file("a.txt", "甲の担当：山田太郎\n電話：03-1234-5678\n");
        const std::string b = fx.write_file("b.txt", "乙の担当：鈴木一郎\n");
        app._open_path(a);
        WAIT_FOR_ENGINE(app);
        // Polled rather than checked once, because the detections may reach the window through the
        // event loop slightly after the engine is free.
        QTRY_VERIFY(!app.detections.empty());
        QVERIFY(!app.unsaved_changes);
        QVERIFY(app.windowTitle().startsWith("a.txt — "));
        QVERIFY(app.file_label->text().contains("a.txt"));

        // Re-opening with nothing decided: no question.
        app._open_path(a);
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        QCOMPARE(fx.count_boxes("未保存の確認結果"), 0);

        // The decision is changed in the data first; _toggle_changed() then makes the window take
        // notice, which sets the unsaved flag and puts the star after the file name in the title.
        app.detections.front().enabled = false;
        app._toggle_changed();
        QVERIFY(app.unsaved_changes);
        QVERIFY(app.windowTitle().startsWith("a.txt * — "));

        // Cancel: the document and its decision stay.
        fx.answer("未保存の確認結果", false);
        // The prepared answer stays in force until it is replaced, so it also declines the
        // question raised by close() further down.
        app._open_path(b);
        QCOMPARE(fx.count_boxes("未保存の確認結果"), 1);
        QVERIFY(fx.boxes.back().text.contains("「a.txt」"));
        QCOMPARE(*app.current_file, a);
        QVERIFY(!app.detections.front().enabled);
        // A declined question must leave the engine free. If the gate were taken before asking and
        // not given back, later analyses would be blocked.
        QVERIFY(app.engine_gate->holder() == EngineGate::Holder::None);

        // Closing the window: asked too; Cancel keeps it open.
        app.show();
        // QWidget::close() returns false when the close event is ignored, which is how Cancel
        // keeps the window open. The window is shown first so that isVisible() can tell the
        // difference.
        QVERIFY(!app.close());
        QCOMPARE(fx.count_boxes("未保存の確認結果"), 2);
        QVERIFY(app.isVisible());

        // OK: the other document opens and nothing is unsaved any more.
        fx.answer("未保存の確認結果", true);
        // This time the question is accepted, so the count rises to 3 and the analysis of the
        // second document begins.
        app._open_path(b);
        QCOMPARE(fx.count_boxes("未保存の確認結果"), 3);
        WAIT_FOR_ENGINE(app);
        QCOMPARE(*app.current_file, b);
        QTRY_VERIFY(!app.detections.empty());
        QVERIFY(!app.unsaved_changes);
        QVERIFY(app.close());
        // Still 3: the fresh document has no decisions, so the successful close raised no
        // question.
        QCOMPARE(fx.count_boxes("未保存の確認結果"), 3);
    }

    // A completed save leaves nothing unsaved: closing asks nothing.
    void a_save_clears_the_unsaved_mark() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("a.txt", "甲の担当：山田太郎\n電話：03-1234-5678\n"));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        app._on_detection_action(app.detections.front(), "KEEP_ONCE");
        QVERIFY(app.unsaved_changes);
        const auto out = std::filesystem::path(fx.dir.path().toStdString()) / "masked_a.txt";
        // The path the fixture returns in place of the save dialog. It has to be set before
        // _save() asks for it.
        fx.save_answer = QString::fromStdString(out.string());
        app._save();
        WAIT_FOR_ENGINE(app);
        // The completion box is the signal that the save has finished; the unsaved flag is checked
        // only after it, since an unfinished save must not count as saved.
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        QVERIFY(!app.unsaved_changes);
        app.show();
        QVERIFY(app.close());
        QCOMPARE(fx.count_boxes("未保存の確認結果"), 0);
    }

    void short_rule() {
        QFETCH(QString, input);
        QFETCH(int, n);
        QFETCH(QString, expected);
        // The text travels as UTF-8 but n is a number of characters. The ellipsis counts towards
        // n: "123456" with 5 keeps four characters and adds the mark, five in all.
        QCOMPARE(QString::fromStdString(_short(input.toStdString(), static_cast<size_t>(n))), expected);
    }
    void short_rule_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short stays") << "山田太郎" << 28 << "山田太郎";
        // Each line break becomes a space and the ends are trimmed, so only the space between 甲
        // and 乙 remains.
        QTest::newRow("line breaks to spaces, trimmed") << "\n 甲\n乙 \n" << 28 << "甲 乙";
        QTest::newRow("exactly n") << "12345" << 5 << "12345";
        QTest::newRow("one over") << "123456" << 5 << "1234…";
        // Each of these characters takes four bytes in UTF-8 and two units in UTF-16. Six of them
        // with a limit of 4 must give three whole ones and the ellipsis; counting bytes or units
        // would cut earlier or split one.
        QTest::newRow("counts code points") << "𠮷𠮷𠮷𠮷𠮷𠮷" << 4 << "𠮷𠮷𠮷…";
        QTest::newRow("empty") << "" << 28 << "";
    }
};

}  // namespace mireval

// Creates the QApplication the widgets need and runs the slots. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(mireval::MaskingAppTest)
#include "masking_app_test.moc"
