// A sign-off the reviewer can trust: the keys act on the card the list shows
// selected, bulk actions reach only the types on display, kept findings are
// cards and stay in every record, a re-run keeps the decisions the save then
// uses, a refused save changes nothing, and the sign-off says what stays
// readable and what nobody has decided yet.
#include "sign_off.h"

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QListWidget>
#include <QTimer>
#include <QFontDatabase>
#include <QPainter>
#include <QLabel>
#include <QPushButton>

#include "audit_log.h"
#include "detection_list.h"
#include "gui_test_support.h"
#include "learned_terms.h"
#include "post_check.h"
#include "report_summary.h"
#include "save_worker.h"
#include "text/utf.h"
#include "text_panes.h"
#include "ui_payload.h"

namespace mireval {

namespace fs = std::filesystem;
using testing::GuiFixture;
using testing::make_detection;

namespace {

// Input for the tests that open a real file and run the engine on it. They look up 山田太郎 and 鈴木一郎
// by exact text, and the re-run test searches the preview for the whole phrase 甲の担当：山田太郎, so
// changing these lines means changing those tests too.
const std::string CONTRACT =
    "業務委託契約書\n株式会社架空商事（以下「甲」という。）\n甲の担当：山田太郎\n"
    "乙の担当：鈴木一郎\n電話：03-1234-5678\n契約日：令和6年3月15日\n";

// Puts a ready-made list of findings on screen, so a test chooses the positions and flags itself
// instead of depending on what the engine finds. The file name is set first because the tests
// treat the text as belonging to an opened source file.
void load(MaskingApp& app, const std::u32string& text, std::vector<Detection> list,
          const std::string& file) {
    app.current_file = file;
    testing::load(app, text, std::move(list));
}

// Returns the first finding with this original text, or null, which callers check before use. The
// pointer goes straight into the app's vector: look the finding up again after anything that may
// rebuild the list, as the re-run test does after its second analysis.
Detection* by_text(MaskingApp& app, const std::string& original) {
    for (auto& d : app.detections)
        if (d.original == original) return &d;
    return nullptr;
}

// Opens a file the way the app does and returns once the engine has finished. A failing QVERIFY
// leaves just the function it stands in, so the test goes on after this helper; the callers
// therefore check the finding they need themselves.
void open_and_wait(MaskingApp& app, const std::string& path) {
    app._open_path(path);
    WAIT_FOR_ENGINE(app);
    QVERIFY(!app.detections.empty());
}

// Runs a whole save to the path s and waits for a message box titled outcome, which is the success
// title in some calls and the error title in another. Comparing with the count taken beforehand
// lets one test save twice: the second success must raise the count from 1 to 2, so the box left
// from the first cannot satisfy it.
void save_and_wait(MaskingApp& app, GuiFixture& fx, const std::string& s, const QString& outcome) {
    fx.save_answer = QString::fromStdString(s);
    const int before = fx.count_boxes(outcome);
    app._save();
    WAIT_FOR_ENGINE(app);
    QTRY_COMPARE(fx.count_boxes(outcome), before + 1);
}

// Splits at CRLF, so a bare line feed inside a quoted CSV field does not start a new row. A
// closing CRLF adds no empty entry: "a\r\nb\r\n" gives a and b, since the position after b equals
// the size and the loop ends. Text after the last CRLF still counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// A 300 dpi picture of two lines of 12 pt text, as a scanner would give.
std::string write_scan(GuiFixture& fx, const std::string& name) {
    // 1500 by 300 pixels at 300 dpi is a strip of 5 by 1 inches. A new QImage holds undefined
    // pixels, hence the white fill before anything is drawn.
    QImage scan(1500, 300, QImage::Format_Grayscale8);
    scan.fill(Qt::white);
    {
        // The inner block ends the painter before the picture is changed further and saved;
        // QPainter must be finished with its device by then.
        QPainter p(&scan);
        // The font comes from a file so that the Japanese glyphs do not depend on what the machine
        // has installed. If it fails to load, value(0) gives an empty family name instead of
        // reading out of range.
        const int id = QFontDatabase::addApplicationFont(
            testing::DESKTOP_FONT_FILE);
        QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
        // 12 pt is 12/72 of an inch, which at 300 dpi makes 50 pixels. The size is set in pixels
        // because a point size would be converted with the image's current resolution, which is
        // set further down.
        font.setPixelSize(50);
        p.setFont(font);
        // The point is the left end of the baseline, not the top of the letters. Baselines at 110
        // and 210 leave 100 pixels between two lines of 50-pixel text.
        p.drawText(QPointF(100, 110), QStringLiteral("担当：山田太郎"));
        p.drawText(QPointF(100, 210), QStringLiteral("電話：03-1234-5678"));
    }
    // Qt stores the resolution in dots per metre: 300 / 0.0254 is about 11811. It is written into
    // the PNG, so a reader can tell the physical size of the page.
    scan.setDotsPerMeterX(11811);
    scan.setDotsPerMeterY(11811);
    const std::string path = (fs::path(fx.dir.path().toStdString()) / name).string();
    scan.save(QString::fromStdString(path), "PNG");
    return path;
}

// Maps each file name directly in the folder to its contents, so comparing two snapshots shows a
// file added, removed or altered. Subfolders are skipped and have to be checked separately.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            out[e.path().filename().string()] = testing::read_text(e.path().string());
    return out;
}

}  // namespace

class SignOffTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:

    // ---- the keys act on the card the list shows selected ----

    void a_click_on_any_line_selects_the_card_and_the_keys_act_on_it_only() {
        // The order of the steps matters: card 2 is left selected and card 1 merely hovered when
        // the keys are pressed, so a key that followed the pointer would hit the wrong finding and
        // fail the test.
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.resize(1280, 720);
        app.show();
        app.activateWindow();
        // Keyboard focus needs an active window; without this wait the focus check further down
        // could fail for reasons that have nothing to do with the app.
        QVERIFY(QTest::qWaitForWindowActive(&app));
        const std::u32string text = U"甲の担当：山田太郎\n乙の担当：鈴木一郎\n";
        std::vector<Detection> list = {make_detection(1, "PERSON", 5, 9, "山田太郎", true),
                                       make_detection(2, "PERSON", 15, 19, "鈴木一郎", true)};
        for (auto& d : list) {
            d.rule_id = "tanto_person";
            d.description = "担当者の氏名";
        }
        load(app, text, list, fx.write_file("a.txt", "x"));
        auto cards = app.det_items();
        QVERIFY(cards.count(1) && cards.count(2));
        // The four decision buttons fit the card, the longest label included.
        QWidget* last = cards[1]->action_buttons[3];
        // mapTo turns the button's right edge into the card's own coordinates, so the comparison
        // holds even if the button sits inside nested widgets.
        QVERIFY(last->mapTo(cards[1], QPoint(last->width(), 0)).x() <= cards[1]->width());
        QVERIFY(last->width() >=
                last->fontMetrics().horizontalAdvance(static_cast<QPushButton*>(last)->text()));

        // The first card is chosen through its value line.
        QTest::mouseClick(cards[1]->value_label, Qt::LeftButton);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(1));
        QVERIFY(cards[1]->selected());
        // The grey third line of the second card selects that card, and the
        // first one no longer shows as selected.
        QTest::mouseClick(cards[2]->rule_label, Qt::LeftButton);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(2));
        QVERIFY(cards[2]->selected());
        QVERIFY(!cards[1]->selected());
        // So does the fourth (the context line).
        QTest::mouseClick(cards[1]->context_label, Qt::LeftButton);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(1));
        QTest::mouseClick(cards[2]->context_label, Qt::LeftButton);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(2));
        // Hovering the first card highlights it without selecting it.
        app._hover_from_list(1);
        QVERIFY(cards[1]->highlighted());
        QVERIFY(!cards[1]->selected());

        // The focus goes to a button outside the list on purpose: the keys have to reach the
        // selected card from elsewhere in the window, and Return must not press the focused button
        // instead.
        app.open_button->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.open_button));
        QTest::keyClick(app.open_button, Qt::Key_Delete);
        // Delete switches off finding 2, the selected one, and leaves the hovered finding 1 on.
        // The status line names the finding, so the reviewer sees which one was hit.
        QVERIFY(app.detections[0].enabled);
        QVERIFY(!app.detections[1].enabled);
        QVERIFY2(app.status_label->text().contains("鈴木一郎"),
                 qPrintable(app.status_label->text()));
        QTest::keyClick(app.open_button, Qt::Key_Return);
        QVERIFY(app.detections[0].enabled);
        QVERIFY(app.detections[1].enabled);

        // A decision button on a card selects that card first.
        cards = app.det_items();
        // Card 2 is still selected here, so the click has to move the selection to card 1 as well
        // as switch finding 1 off. The cards were fetched again just before, because decisions can
        // rebuild them.
        QTest::mouseClick(cards[1]->action_buttons[0], Qt::LeftButton);
        QVERIFY(!app.detections[0].enabled);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(1));

        // A selected card filtered out of the list is not acted on unseen.
        app.filter_checks[0].second->setChecked(false);  // 氏名
        // Unticking the type hides the card and must clear the selection with it. Finding 1 is off
        // at this point and Return would switch it on, so its staying off below proves that the
        // key did nothing.
        QVERIFY(!app.list_view->selected_id());
        app.open_button->setFocus();
        QTest::keyClick(app.open_button, Qt::Key_Return);
        QVERIFY(!app.detections[0].enabled);
        QVERIFY(app.status_label->text().contains("選択中の候補がありません"));
    }

    // ---- bulk actions reach only the types on display ----

    void bulk_keep_with_one_type_ticked_leaves_every_other_type_and_counts_by_type() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Six findings of five types, two of them dates, at 4 to 13 and 28 to 36. KEYWORD, PARTIES
        // and CUSTOM are included to show that the bulk action does not reach types beyond the
        // ticked one.
        const std::u32string text =
            U"契約日：令和6年3月15日 番号：ABC-123 期日：令和7年1月1日 備考 秘密";
        std::vector<Detection> list = {make_detection(1, "DATE", 4, 13, "令和6年3月15日", true),
                                       make_detection(2, "ID", 17, 24, "ABC-123", true),
                                       make_detection(3, "DATE", 28, 36, "令和7年1月1日", true),
                                       make_detection(4, "KEYWORD", 40, 42, "秘密", true),
                                       make_detection(5, "PARTIES", 0, 1, "契", true),
                                       make_detection(6, "CUSTOM", 37, 39, "備考", true)};
        load(app, text, list, fx.write_file("a.txt", "x"));
        // Clearing the filter and then ticking DATE leaves one type on display, so two of the six
        // findings pass.
        app.filter_clear_button->click();
        for (auto& [type, box] : app.filter_checks)
            if (type == "DATE") box->setChecked(true);
        QCOMPARE(app._filtered_detections().size(), size_t(2));

        // First the answer is no. The question must count the dates and leave out the ID type, and
        // after it all six findings are still on.
        fx.answer("一括除外の確認", false);
        app._bulk_keep_displayed();
        const QString question = fx.boxes.back().text;
        QVERIFY2(question.contains("日付: 2件"), qPrintable(question));
        QVERIFY(!question.contains("ID/番号"));
        for (const auto& d : app.detections) QVERIFY(d.enabled);

        fx.answer("一括除外の確認", true);
        app._bulk_keep_displayed();
        // After a yes the dates are off and the other four findings are on, which one comparison
        // per finding checks in both directions.
        for (const auto& d : app.detections) QCOMPARE(d.enabled, d.entity_type != "DATE");
    }

    // ---- kept findings: cards, and records ----

    void kept_findings_are_switched_off_cards_that_say_why() {
        // The first four spans have a replacement equal to their original and come back switched
        // off, even the date whose reason starts with mask:. The fifth has a real replacement and
        // stays on. The MONEY reason is one without its own wording and must fall back to the
        // general sentence.
        const json payload = json::parse(R"({"spans": [
            {"span_id": "span_000001", "entity_type": "COMPANY", "start": 2, "end": 10,
             "original": "株式会社架空商事", "replacement": "株式会社架空商事", "reason": "keep:first_party"},
            {"span_id": "span_000002", "entity_type": "DATE", "start": 14, "end": 19,
             "original": "令和6年", "replacement": "令和6年", "reason": "mask:date_granular"},
            {"span_id": "span_000003", "entity_type": "PARTIES", "start": 0, "end": 1,
             "original": "甲", "replacement": "甲", "reason": "keep:parties"},
            {"span_id": "span_000004", "entity_type": "MONEY", "start": 20, "end": 23,
             "original": "100", "replacement": "100", "reason": "keep:something_new"},
            {"span_id": "span_000005", "entity_type": "PERSON", "start": 24, "end": 28,
             "original": "山田太郎", "replacement": "[PERSON_01]", "reason": "mask:stable_id"}]})");
        const std::vector<Detection> list = _build_detections_from_payload(payload);
        struct Row {
            const char* original;
            bool enabled;
            const char* says;
        };
        // Listed by start position, not in payload order: 甲 starts at 0 and so comes first,
        // although it is the third span above.
        const Row rows[] = {
            {"甲", false, "当事者を指す語"},
            {"株式会社架空商事", false, "自社（第一当事者）の名称"},
            {"令和6年", false, "そのままの形で残ります"},
            {"100", false, "規則によりマスクせずに残します"},
            {"山田太郎", true, "自動検出"},
        };
        // Checked before the loop, since a longer list would otherwise index past the end of rows.
        QCOMPARE(list.size(), std::size(rows));
        for (size_t i = 0; i < list.size(); ++i) {
            QCOMPARE(list[i].original, std::string(rows[i].original));
            QCOMPARE(list[i].enabled, rows[i].enabled);
            QVERIFY2(card_rule_text(list[i]).find(rows[i].says) != std::string::npos,
                     card_rule_text(list[i]).c_str());
        }
    }

    void switching_on_the_first_party_masks_it_and_every_other_mention() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Cards that are not flagged for review must be listed too, as the test presses a button
        // on one of them.
        app.show_review_only = false;
        const std::u32string text =
            U"甲：株式会社架空商事\n株式会社架空商事（以下「甲」）は、株式会社架空商事の名で";
        // The name stands in the text three times, at 2, 11 and 28, but just the first two are
        // given as findings. The third is left for the app to discover when the name is switched
        // on.
        Detection head = make_detection(1, "COMPANY", 2, 10, "株式会社架空商事");
        head.reason = "keep:first_party";
        head.engine_replacement = "株式会社架空商事";
        head.enabled = false;
        Detection second = head;
        second.start = 11;
        second.end = 19;
        load(app, text, {head, second}, fx.write_file("a.txt", "x"));
        // Kept: the preview shows the name everywhere.
        QCOMPARE(testing::count_of(to_utf8(app.masked_pane->content()), "株式会社架空商事"), 3);

        auto cards = app.det_items();
        QVERIFY(cards.count(1));
        QVERIFY(cards[1]->rule_label->text().contains("自社"));
        // One click on one card has to remove the name from all three places: the head, the second
        // finding and the mention that had no finding.
        cards[1]->switch_button->click();
        std::string masked = to_utf8(app.masked_pane->content());
        // Line breaks become bars so that the masked text fits on one line of the failure message,
        // next to the state of every finding and the log.
        std::replace(masked.begin(), masked.end(), '\n', '|');
        std::string state;
        for (const auto& d : app.detections)
            state += std::to_string(d.id) + ":" + std::to_string(d.enabled) + ":" + d.reason + " ";
        QVERIFY2(
            masked.find("株式会社架空商事") == std::string::npos,
            (masked + " / " + state + " / " + testing::flushed_log(app).toStdString()).c_str());
        // The third mention, which the engine did not report, is now a card.
        QCOMPARE(app.detections.size(), size_t(3));
        // The finding added by the switch has to carry the decision too. If it stayed unreviewed,
        // the sign-off could ask again about something the reviewer has just settled.
        for (const auto& d : app.detections) QVERIFY(d.enabled && d.reviewed);

        // And the records say what leaves: nothing of the name.
        ReviewSnapshot s;
        // The records are built from a snapshot of the text and findings, so their content can be
        // checked here without running a save.
        s.original_text = app.original_text;
        s.detections = app.detections;
        for (const ReportHit& h : review_state_csv_hits(s)) QVERIFY(h.enabled);
    }

    void a_save_after_keep_once_lists_the_kept_finding_in_every_record_and_hashes_the_file() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        open_and_wait(app, fx.write_file("c.txt", CONTRACT));
        Detection* yamada = by_text(app, "山田太郎");
        QVERIFY(yamada);
        app._on_detection_action(*yamada, "KEEP_ONCE");
        // Counted after the decision and before the save, because the CSV is expected to have one
        // row for each finding the reviewer had on screen, kept ones included.
        const size_t cards = app.detections.size();

        const std::string s =
            (fs::path(fx.dir.path().toStdString()) / "D" / "masked_c.txt").string();
        // The subfolder is new, so it has to exist before the save writes into it.
        fs::create_directories(fs::path(s).parent_path());
        save_and_wait(app, fx, s, "確定保存完了");
        const SavePaths p = save_paths_for(s);

        // CSV beside the saved file: one row per card, the kept one with its reason.
        const auto rows = lines_of(testing::read_text(p.csv));
        // The extra row is the header.
        QCOMPARE(rows.size(), cards + 1);
        bool kept_row = false;
        // Finds the kept row by its type at the start of the line and by the name appearing twice
        // in a row, as original and as replacement. The row must also give the reviewer as reason
        // and False for being masked. The flag matters: without it the loop would pass when no row
        // matched.
        for (const auto& row : rows)
            if (row.rfind("PERSON,", 0) == 0 &&
                row.find(",山田太郎,山田太郎,") != std::string::npos) {
                kept_row = true;
                QVERIFY2(row.find("keep:reviewer") != std::string::npos, row.c_str());
                QVERIFY(row.find(",False,") != std::string::npos);
            }
        QVERIFY(kept_row);
        // The report beside it lists it among the kept.
        const std::string html = testing::read_text(p.report);
        QVERIFY(html.find("マスクせずに残した検出") != std::string::npos);
        QVERIFY(html.find("keep:reviewer") != std::string::npos);
        // The payload in the output folder holds it too.
        const json payload = load_json(app.last_result->out_payload_json);
        bool in_payload = false;
        // One matching span is enough, so the results are gathered with |= and checked after the
        // loop.
        for (const auto& span : payload["spans"])
            in_payload |= span["original"] == "山田太郎" && span["reason"] == "keep:reviewer";
        QVERIFY(in_payload);
        // The output folder's CSV is the same as the one beside the file.
        QCOMPARE(testing::read_text(app.last_result->out_csv_path), testing::read_text(p.csv));

        // The save's record carries the hash of what was written.
        const json last = testing::audit_records(app.audit_path).back();
        // The hash is computed again from the file on disk, so the record is compared with what
        // was really written. The check of the whole log afterwards shows that the new records fit
        // the ones before them.
        QCOMPARE(last["action"].get<std::string>(), std::string("process_file"));
        QCOMPARE(last["output_sha256"].get<std::string>(), _safe_file_sha256(s));
        QCOMPARE(last["save_path"].get<std::string>(), s);
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());

        // A decision after the save: the status line no longer says saved.
        QVERIFY(app.status_label->text().startsWith("確定保存完了"));
        // The file on disk no longer matches the decisions on screen after this, so the status
        // line must drop its message about the completed save.
        app._on_detection_action(*by_text(app, "鈴木一郎"), "KEEP_ONCE");
        QVERIFY2(!app.status_label->text().startsWith("確定保存完了"),
                 qPrintable(app.status_label->text()));
    }

    // ---- re-run, then save: the same decisions ----

    void keep_once_then_rerun_then_save_is_not_refused_and_keeps_the_name() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        open_and_wait(app, fx.write_file("c.txt", CONTRACT));
        Detection* yamada = by_text(app, "山田太郎");
        QVERIFY(yamada);
        app._on_detection_action(*yamada, "KEEP_ONCE");
        // The decision was for this occasion alone and exists in the review list. The new analysis
        // must carry it over, or the name would be masked again and the save would differ from
        // what the reviewer agreed to.
        app._rerun();
        WAIT_FOR_ENGINE(app);
        const QString rerun = testing::in_panel("re-analyzing with current overrides...");
        QTRY_VERIFY(testing::log_text_of(app).contains(rerun) ||
                    testing::flushed_log(app).contains(rerun));
        // Looked up again because the re-run has replaced the findings, which leaves the earlier
        // pointer unusable.
        yamada = by_text(app, "山田太郎");
        QVERIFY(yamada);
        QVERIFY(!yamada->enabled);
        QVERIFY(app.masked_pane->content().find(U"甲の担当：山田太郎") != std::u32string::npos);

        const std::string s = (fs::path(fx.dir.path().toStdString()) / "masked_c.txt").string();
        save_and_wait(app, fx, s, "確定保存完了");
        QCOMPARE(fx.count_boxes("保存エラー"), 0);
        // The saved file is decoded and compared with the whole preview, so the reviewer's view
        // and the output agree in every character, not just at the kept name.
        QCOMPARE(from_utf8(testing::read_text(s)), app.masked_pane->content());
    }

    void a_refused_save_changes_nothing_that_was_there_and_is_recorded_as_refused() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingAppOptions o = fx.options();
        bool spoil = false;
        // Wraps the real processing step and, once spoil is set, adds a masked name to its output
        // before the save checks it. The flag is captured by reference, so the same app can first
        // save normally and then be refused; it is declared before the app so that it outlives it.
        // The temporary stream closes at the end of its statement, before the result is returned.
        o.save_process_file = [&spoil](AppController& c, const std::string& path) {
            ProcessResult r = c.process_file(path);
            if (spoil) std::ofstream(r.out_masked_path, std::ios::app) << "山田太郎";
            return r;
        };
        MaskingApp app(o);
        open_and_wait(app, fx.write_file("c.txt", CONTRACT));
        const std::string s = (fs::path(fx.dir.path().toStdString()) / "masked_c.txt").string();
        save_and_wait(app, fx, s, "確定保存完了");
        // Taken after a good save: the file's text, the output folder and the number of audit
        // records are what the refused save is measured against.
        const std::string good = testing::read_text(s);
        const fs::path out = fs::path(app.last_result->out_masked_path).parent_path();
        const auto before = folder_bytes(out);
        const size_t records = testing::audit_records(app.audit_path).size();

        Detection* suzuki = by_text(app, "鈴木一郎");
        QVERIFY(suzuki);
        // This decision would change the output, so an overwritten file could not pass as
        // unchanged. The name that causes the refusal is the other one, 山田太郎, which is still meant
        // to be masked.
        app._on_detection_action(*suzuki, "KEEP_ONCE");
        spoil = true;
        save_and_wait(app, fx, s, "保存エラー");
        QCOMPARE(testing::read_text(s), good);
        QCOMPARE(folder_bytes(out), before);
        // Nothing of the refused run is left in the output folder.
        for (const auto& e : fs::directory_iterator(out))
            QVERIFY2(e.is_regular_file() || e.path().filename() == "backup", e.path().c_str());
        const auto recs = testing::audit_records(app.audit_path);
        // The refusal must add at least one record and end with save_refused. The loop then looks
        // at the new records alone, from the old count on, because the first save rightly left a
        // process_file record.
        QVERIFY(recs.size() > records);
        QCOMPARE(recs.back()["action"].get<std::string>(), std::string("save_refused"));
        QCOMPARE(recs.back()["save_path"].get<std::string>(), s);
        for (size_t i = records; i < recs.size(); ++i)
            QVERIFY(recs[i]["action"].get<std::string>() != "process_file");
    }

    // ---- undo, redo, the next finding to decide ----

    void undo_and_redo_step_through_decisions_and_f8_finds_the_next_undecided() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.resize(1280, 720);
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        const std::u32string text = U"甲の担当：山田太郎 乙の担当：鈴木一郎 丙：佐藤花子";
        load(app, text,
             {make_detection(1, "PERSON", 5, 9, "山田太郎", true),
              make_detection(2, "PERSON", 15, 19, "鈴木一郎", false),
              make_detection(3, "PERSON", 22, 26, "佐藤花子", true)},
             fx.write_file("a.txt", "x"));
        // Makes the loaded list the starting point of the history, so undo cannot go back past it.
        app._reset_history();

        app._on_detection_action(app.detections[0], "KEEP_ONCE");
        app._on_detection_action(app.detections[2], "KEEP_ONCE");
        QVERIFY(!app.detections[0].enabled && !app.detections[2].enabled);
        app.open_button->setFocus();
        // Undo takes back the latest decision, on 佐藤花子, and leaves the earlier one on 山田太郎 in
        // place.
        QTest::keyClick(app.open_button, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(!app.detections[0].enabled);
        QVERIFY(app.detections[2].enabled);
        // The reviewed mark has to go back as well as the switch. F8 relies on it later: with the
        // mark left on, this finding would be passed over as decided.
        QVERIFY(!app.detections[2].reviewed);
        QVERIFY(app.masked_pane->content().find(U"佐藤花子") == std::u32string::npos);
        QTest::keyClick(app.open_button, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(app.detections[0].enabled);
        // Nothing further back: the list stays as analysed.
        QTest::keyClick(app.open_button, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(app.status_label->text(), QString("元に戻す操作はありません"));
        // Redo brings back one step, the decision on 山田太郎; the second stays undone.
        QTest::keyClick(app.open_button, Qt::Key_Y, Qt::ControlModifier);
        QVERIFY(!app.detections[0].enabled);
        QVERIFY(app.detections[2].enabled);
        // A new decision drops what could be redone.
        app._on_detection_action(app.detections[1], "MASK_ONCE");
        // Nothing may happen here, as the decision on 鈴木一郎 has replaced the undone one. The last
        // audit action is still MASK_ONCE, so the empty redo leaves no record either.
        app._redo();
        QVERIFY(app.detections[2].enabled);
        QCOMPARE(testing::audit_actions(app.audit_path).back(), std::string("MASK_ONCE"));

        // F8: the flagged finding nobody decided, 佐藤花子; again: the same,
        // the only one left.
        QTest::keyClick(app.open_button, Qt::Key_F8);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(3));
        app._on_detection_action(app.detections[2], "MASK_ONCE");
        // With 佐藤花子 decided no flagged finding is left. 鈴木一郎 does not count, as it was never
        // flagged, and Shift+F8 says so in the status line.
        QTest::keyClick(app.open_button, Qt::Key_F8, Qt::ShiftModifier);
        QCOMPARE(app.status_label->text(), QString("未確認の要確認候補はありません"));
    }

    // ---- learned terms ----

    void removing_a_learned_term_asks_first_and_a_contract_role_says_what_follows() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Reads the policy file afresh on each call, so the test sees what was stored and not what
        // the dialog displays.
        const auto terms = [&] { return read_allowlist_terms(app.policy_path); };
        const auto has = [&](const std::string& t) {
            const auto list = terms();
            return std::find(list.begin(), list.end(), t) != list.end();
        };
        QVERIFY(has("甲"));
        // Drives the dialog: selects 甲 in the allow-list, presses its
        // removal button, then closes the dialog.
        auto remove_first_role = [&] {
            // The dialog is modal and blocks until it is closed, so the steps are queued before it
            // opens and run inside its own event loop. Starting the timer after the call below
            // would be too late.
            QTimer::singleShot(0, &app, [&] {
                auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                auto lists = dialog->findChildren<QListWidget*>();
                QVERIFY(!lists.isEmpty());
                const auto found = lists[0]->findItems("甲", Qt::MatchExactly);
                QVERIFY(!found.isEmpty());
                lists[0]->setCurrentItem(found[0]);
                for (QPushButton* b : dialog->findChildren<QPushButton*>())
                    if (b->text() == "選択した語句を削除") {
                        b->click();
                        break;
                    }
                dialog->accept();
            });
            app._show_learned_terms();
        };
        // Answering no must leave the term in the file. The question has to mention that 甲 was
        // there from the start, and just the second round, answered with yes, removes it.
        fx.answer("学習済みの語句の削除", false);
        remove_first_role();
        QCOMPARE(fx.count_boxes("学習済みの語句の削除"), 1);
        QVERIFY(fx.boxes.back().text.contains("最初から登録されている"));
        QVERIFY(has("甲"));
        fx.answer("学習済みの語句の削除", true);
        remove_first_role();
        QVERIFY(!has("甲"));
    }

    // ---- scans ----

    void a_scan_is_saved_as_its_masked_pdf() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Set before the file is opened, so the analysis and the save work with the same value.
        app.engine->policy["pdf"]["dpi"] = 100;
        open_and_wait(app, write_scan(fx, "scan.png"));
        // The name must have been read from the picture first; otherwise its absence from the PDF
        // at the end would prove nothing.
        QVERIFY(by_text(app, "山田太郎"));
        const std::string s = (fs::path(fx.dir.path().toStdString()) / "out_scan.png").string();
        save_and_wait(app, fx, s, "確定保存完了");
        const auto& dialog = fx.save_dialogs.back();
        QVERIFY2(dialog.proposed.endsWith("/masked_scan.pdf"), qPrintable(dialog.proposed));
        QVERIFY(dialog.filters.startsWith("PDF (*.pdf)"));
        QCOMPARE(dialog.suffix, QString("pdf"));
        // The name typed with the picture's extension still gets a PDF.
        const std::string saved = fs::path(s).replace_extension(".pdf").string();
        QVERIFY(testing::read_text(saved).rfind("%PDF", 0) == 0);
        // The header check above shows that the file is a PDF by content and not just by name;
        // this one looks for the name and the phone number in it.
        QVERIFY(inspect_pdf(saved, {"山田太郎", "03-1234-5678"}).passed);
        QCOMPARE(fx.count_boxes("保存エラー"), 0);
    }

    // ---- review progress and the sign-off ----

    void decisions_mark_cards_reviewed_and_the_sign_off_asks_about_what_is_left() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.resize(1280, 720);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const std::u32string text = U"甲の担当：山田太郎 乙の担当：鈴木一郎 契約日：令和6年";
        std::vector<Detection> list = {make_detection(1, "PERSON", 5, 9, "山田太郎", true),
                                       make_detection(2, "PERSON", 15, 19, "鈴木一郎", true),
                                       make_detection(3, "DATE", 24, 29, "令和6年", false)};
        // This date is switched on, yet its replacement still shows the year. It therefore belongs
        // in the sign-off's list of what stays readable, while not being flagged keeps it out of
        // the count of undecided findings.
        list[2].reason = "mask:date_granular";
        list[2].engine_replacement = "令和6年[DATE]";
        load(app, text, list, fx.write_file("a.txt", "x"));
        // The findings were loaded without a run, so an empty result takes the place of one.
        app.last_result = ProcessResult{};
        QVERIFY(app.detail_label->text().contains("要確認 残り 2件"));
        auto cards = app.det_items();
        QVERIFY(cards.count(1) && cards.count(2));
        QVERIFY(cards[1]->title_label->text().contains("要確認"));

        app._on_detection_action(app.detections[0], "KEEP_ONCE");
        cards = app.det_items();
        QVERIFY(cards.count(1) && cards.count(2));
        QVERIFY(!cards[1]->title_label->text().contains("要確認"));
        QVERIFY(cards[1]->title_label->text().contains("確認済"));
        QVERIFY(cards[2]->title_label->text().contains("要確認"));
        QVERIFY(app.detail_label->text().contains("要確認 残り 1件"));

        // The sign-off before the save: what stays readable, by type, and the
        // one finding nobody decided. Cancel ends the save before its dialog.
        fx.answer("確定保存の確認", false);
        app._save();
        QCOMPARE(fx.count_boxes("確定保存の確認"), 1);
        const QString summary = fx.boxes.back().text;
        // The kept name is counted here, while the date is listed on a line of its own further
        // down: it is masked in part and so is not a kept finding.
        QVERIFY2(summary.contains("マスクせずに残す検出: 1件"), qPrintable(summary));
        QVERIFY(summary.contains("氏名（確認者の判断でマスクせずに残します）: 1件"));
        QVERIFY(summary.contains("日付（年まで残ります）: 1件"));
        QVERIFY(summary.contains("要確認の候補が 1 件"));
        QVERIFY(fx.save_dialogs.empty());

        // The finding was masked already, so the text does not change, but confirming it counts as
        // a decision and brings the number left from 1 to 0.
        app._on_detection_action(app.detections[1], "MASK_ONCE");
        QVERIFY(app.detail_label->text().contains("要確認 残り 0件"));
        app._save();
        QVERIFY(!fx.boxes.back().text.contains("要確認の候補"));
    }
};

}  // namespace mireval

// QTEST_MAIN supplies main and the QApplication that widgets need, and runs each private slot as a
// test. The moc file is included below because the Q_OBJECT class is defined in this source file,
// not in a header.
QTEST_MAIN(mireval::SignOffTest)
#include "sign_off_test.moc"
