// Opening and analysing documents on the worker, re-runs with the
// reviewer's decisions, failures, PDF messages and the post-check badge.
#include "analysis_worker.h"

#include <atomic>
#include <future>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>

#include "detection_list.h"
#include "gui_test_support.h"
#include "text/utf.h"
#include "text_panes.h"
#include "ui_payload.h"

namespace mireval {

using testing::GuiFixture;

namespace {

// A contract of `pages` pages, each with its clause, contact persons and
// numbers, about a thousand characters long.
std::string contract(int pages) {
    // The text depends on the page count alone, so a test can call this again to get what it wrote
    // to the file.
    std::string s = "業務委託契約書\n\n株式会社架空商事（以下「甲」という。）と架空物産株式会社（以下「乙」という。）は、次のとおり契約を締結する。\n\n";
    for (int p = 1; p <= pages; ++p) {
        const std::string n = std::to_string(p);
        s += "第" + n + "条（連絡窓口）\n";
        s += "甲の担当：山田太郎\n乙の担当：鈴木一郎\n";
        // Gives each page its own number: 1001 on the first page, 1100 on the hundredth.
        s += "電話：03-1234-" + std::to_string(1000 + p) + "\n";
        s += "メール：taro" + n + "@kakuu-shoji.example.jp\n";
        // p % 28 runs from 0 to 27, so the day stays between 1 and 28 and the date exists for any
        // page count.
        s += "支払期日：2025年5月" + std::to_string(1 + p % 28) + "日\n";
        for (int k = 0; k < 12; ++k)
            s += "甲及び乙は、本契約に関して知り得た相手方の技術情報その他一切の秘密情報を第三者に開示してはならない。\n";
        s += "\f\n";
    }
    return s;
}

// The run is over once the worker has let go of the engine; everything it
// posted is queued by then, and delivering the queue applies it.
#define WAIT_FOR_RUN(app)                                                \
    do {                                                                 \
        QTRY_VERIFY_WITH_TIMEOUT(!(app)._is_analyzing(), 120000);        \
        QCoreApplication::sendPostedEvents();                            \
    } while (0)

// Shared by several tests. One of them looks up a person's name and the heading 第1条 in it and
// matches the masked text around them, so a change here has to keep those parts.
const std::string SMALL =
    "業務委託契約書\n\n甲の担当：山田太郎\n乙の担当：鈴木一郎\n電話：03-1234-5678\n"
    "メール：taro.yamada@kakuu-shoji.example.jp\n第1条（目的）本業務を委託する。\n";

}  // namespace

// Each private slot is one test, and a slot with the suffix _data builds the rows for the slot of
// the same name. A test that needs the window makes its GuiFixture first and the MaskingApp after
// it, so the window is destroyed before the fixture.
class AnalysisWorkerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An empty first_line marks a row that matches no keyword. Such a message has two lines, the
    // others three, and checking the count first keeps the indexing below in range.
    void pdf_error_messages() {
        QFETCH(QString, raw);
        QFETCH(QString, first_line);
        const QString msg = QString::fromStdString(_format_pdf_error_message(raw.toStdString()));
        const QStringList lines = msg.split('\n');
        QCOMPARE(lines.size(), first_line.isEmpty() ? 2 : 3);
        if (first_line.isEmpty()) {
            QCOMPARE(lines[0], QString("PDF の解析に失敗しました。"));
            QCOMPARE(lines[1], "詳細: " + raw);
        } else {
            QCOMPARE(lines[0], first_line);
            // The raw text comes back with its own capitals, although keywords are matched without
            // regard to case. It stands in brackets here, but without them in the general message.
            QCOMPARE(lines[2], "(詳細: " + raw + ")");
        }
    }
    // The groups are tried in order and the first match wins. "corrupt encrypted file" has
    // keywords of groups 1 and 2 and gets the first message; "post_check failed: corrupt object"
    // gets the second, although post_check belongs to the fourth. A new keyword in an early group
    // can thus take messages away from a later one.
    void pdf_error_messages_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("first_line");
        const QString g1 = "暗号化されたPDFまたはパスワード保護されたPDFは処理できません。";
        const QString g2 = "PDF ファイルが破損しているか、 フォーマットが不正です。";
        const QString g3 = "未対応の PDF 形式です (XFA フォーム / 高度な PDF 機能)。";
        const QString g4 = "PDF の安全性検査に失敗しました (テキスト残留・添付・JavaScript 等)。";
        QTest::newRow("decrypt any case") << "Failed to DeCrYpT stream" << g1;
        QTest::newRow("password") << "password required" << g1;
        QTest::newRow("invalid pdf any case") << "Invalid PDF header" << g2;
        QTest::newRow("xref") << "damaged XREF table" << g2;
        QTest::newRow("unsupported, no earlier keyword") << "UNSUPPORTED feature" << g3;
        QTest::newRow("form") << "XFA form found" << g3;
        QTest::newRow("group 1 wins over group 2") << "corrupt encrypted file" << g1;
        QTest::newRow("post-check failure") << "post_check failed: text_layer_present" << g4;
        QTest::newRow("post-check with an earlier keyword") << "post_check failed: corrupt object" << g2;
        QTest::newRow("nothing matches") << "disk full" << QString();
    }

    void second_lines_of_the_pdf_messages() {
        const std::string m1 = _format_pdf_error_message("encrypted");
        QVERIFY(m1.find("\nパスワードを解除した PDF を再度開いてください。\n") != std::string::npos);
        // Written without the underscore, the word still leads to the safety check message.
        const std::string m4 = _format_pdf_error_message("postcheck");
        QVERIFY(m4.find("\n本ソフトはマスクされた画像 PDF のみ出力します。\n") != std::string::npos);
    }

    // A residual term after masking reads as a failed safety check on every
    // route, never as a document that could not be read.
    void run_error_messages_by_route() {
        // The extension picks the wording for the document type, and true marks a failure of the
        // check after masking.
        const std::string pdf =
            _format_run_error_message("post_check failed (1 error(s))", ".pdf", true);
        // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
        QVERIFY(pdf.rfind("PDF の安全性検査に失敗しました", 0) == 0);
        for (const char* ext : {".docx", ".docm", ".txt"}) {
            const std::string leak = _format_run_error_message("residual term", ext, true);
            QVERIFY2(leak.rfind("文書の安全性検査に失敗しました", 0) == 0, ext);
            QVERIFY(leak.find("出力ファイルは作成されていません。") != std::string::npos);
            QVERIFY(leak.find("(詳細: residual term)") != std::string::npos);
        }
        // With false the same function speaks of a failed read, and .dotm counts as a DOCX type.
        QVERIFY(_format_run_error_message("bad zip", ".dotm", false)
                    .rfind("DOCX 文書を読み込めませんでした。", 0) == 0);
        // A text error that is not one of the known refusals passes through word for word, without
        // a heading or details.
        QCOMPARE(QString::fromStdString(_format_run_error_message("no such file", ".txt", false)),
                 QString("no such file"));
        // The text route's refusals lead with what happened, in Japanese.
        const struct {
            const char* raw;
            const char* lead;
        } refusals[] = {
            {"the file is a ZIP archive, not text", "テキスト文書として読み込めませんでした。"},
            {"the file is not readable text: 900 of the 4096 characters from character 0 on are "
             "undecodable bytes or control characters (a part of it is not text)",
             "テキスト文書として読み込めませんでした。"},
            {"the text file is larger than the limit of 64 MB (limits.text_max_mb)",
             "テキスト文書が大きすぎるため処理しませんでした。"},
        };
        // The formatter gets nothing but the raw text, the extension and the flag, so it can tell
        // the refusals apart only by their English wording. Whoever rewords such an error has to
        // adapt the formatter and this table too.
        for (const auto& r : refusals) {
            const std::string m = _format_run_error_message(r.raw, ".txt", false);
            QVERIFY2(m.rfind(r.lead, 0) == 0, r.raw);
            QVERIFY(m.find("出力ファイルは作成されていません。") != std::string::npos);
            QVERIFY(m.find(std::string("(詳細: ") + r.raw + ")") != std::string::npos);
        }
    }

    // Each row is checked twice: on the badge that post_check_badge returns, and on the label of a
    // real window that is given the same payload.
    void post_check_badge_table() {
        QFETCH(QString, payload);
        QFETCH(QString, text);
        QFETCH(QString, background);
        QFETCH(QString, foreground);
        // Parsing an empty string would throw, so the row without a payload is turned into a null
        // value instead.
        const json p = payload.isEmpty() ? json() : json::parse(payload.toStdString());
        const PcBadge b = post_check_badge(p);
        QCOMPARE(b.text, text);
        QCOMPARE(b.background, background);
        QCOMPARE(b.foreground, foreground);

        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._update_pc_badge(p);
        QCOMPARE(app.pc_badge->text(), text);
        QVERIFY(app.pc_badge->styleSheet().contains(background));
        QVERIFY(app.pc_badge->styleSheet().contains(foreground));
    }
    // An absent, null or empty post_check gives the neutral dash and must not look like a failure.
    // Otherwise a known severity_level decides, and without one the passed flag does.
    void post_check_badge_table_data() {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("foreground");
        QTest::newRow("no payload") << "" << "post_check: -" << "#eeeeee" << "#777";
        QTest::newRow("null post_check (DOCX, re-run)") << R"({"post_check": null})" << "post_check: -" << "#eeeeee" << "#777";
        QTest::newRow("empty post_check") << R"({"post_check": {}})" << "post_check: -" << "#eeeeee" << "#777";
        QTest::newRow("pass") << R"({"post_check": {"severity_level": "pass"}})" << "post_check: PASS" << "#e8f5e9" << "#2e7d32";
        // Warnings of the run turn a passed check into a warning: none for docx and two for pdf
        // give 2. The raw string has the delimiter j because the payload contains a closing
        // bracket followed by a quote, which would end a plain one.
        QTest::newRow("pass, run warnings") << R"j({"post_check": {"severity_level": "pass"}, "warnings": {"docx": [], "pdf": ["warning:pdf_no_text_layer", "warning:pdf_page_without_text (pages 1, 2)"]}})j" << "post_check: WARN (run 2)" << "#fffbe6" << "#b8860b";
        QTest::newRow("pass, empty warning lists") << R"({"post_check": {"severity_level": "pass"}, "warnings": {"docx": [], "pdf": []}})" << "post_check: PASS" << "#e8f5e9" << "#2e7d32";
        // This number comes from warnings_count inside post_check, not from the lists of the run;
        // the next row shows that it counts as 0 when missing.
        QTest::newRow("warn 3") << R"({"post_check": {"severity_level": "warn", "warnings_count": 3}})" << "post_check: WARN (3)" << "#fffbe6" << "#b8860b";
        QTest::newRow("warn, count missing") << R"({"post_check": {"severity_level": "warn"}})" << "post_check: WARN (0)" << "#fffbe6" << "#b8860b";
        QTest::newRow("fail 2") << R"({"post_check": {"severity_level": "fail", "errors_count": 2}})" << "post_check: FAIL (2)" << "#fff0f0" << "#c62828";
        QTest::newRow("other, passed") << R"({"post_check": {"passed": true}})" << "post_check: passed" << "#e8f5e9" << "#2e7d32";
        QTest::newRow("other, not passed") << R"({"post_check": {"severity_level": "odd", "passed": false}})" << "post_check: FAILED" << "#fff0f0" << "#c62828";
        // An object with neither key is taken as failed, so an unknown result is not shown as
        // passed.
        QTest::newRow("other, passed missing") << R"({"post_check": {"x": 1}})" << "post_check: FAILED" << "#fff0f0" << "#c62828";
    }

    // Holds the worker at a gate to look at the window in the middle of a run, then opens the gate
    // and compares the finished state with the payload file.
    void a_long_contract_is_analysed_off_the_event_loop() {
        GuiFixture fx;
        fx.bootstrap_catalogue_only();
        // The gate: the worker waits on the future until set_value is called. The hook below
        // captures these variables by reference, and they stand before app so that they outlive
        // it.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Written on the worker and read on the test's own thread, hence atomic.
        std::atomic<bool> worker_waiting{false};
        auto opts = fx.options();
        opts.before_worker_run = [&] {
            worker_waiting = true;
            released.wait();
        };
        MaskingApp app(opts);
        const std::string doc = fx.write_file("長い契約書.txt", contract(100));

        app._open_path(doc);
        // The call returned with the run still going: nothing arrived yet.
        QVERIFY(app._is_analyzing());
        QVERIFY(app.detections.empty());
        QCOMPARE(app.status_label->text(), QString("selected: 長い契約書.txt"));

        // While the worker is held, the event loop goes on serving: the
        // worker's posted status and progress show, the log is polled.
        QTRY_VERIFY_WITH_TIMEOUT(worker_waiting.load(), 120000);
        // QTRY_COMPARE keeps the event loop turning while it waits, which is what delivers the
        // worker's posted updates.
        QTRY_COMPARE(app.status_label->text(), QString("解析中"));
        QVERIFY(app._progress_active);
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("=== start processing ===")));
        QVERIFY(app._is_analyzing());

        release.set_value();
        WAIT_FOR_RUN(app);
        QTRY_VERIFY_WITH_TIMEOUT(!app.detections.empty(), 120000);

        // The list shows its cards as soon as the result is applied.
        QVERIFY(!app.det_items().empty());
        QVERIFY(app.orig_stack->currentWidget() == app.orig_pane);
        // original_text counts code points, so the bytes of the contract are decoded before the
        // sizes are compared.
        QCOMPARE(app.original_text.size(), from_utf8(contract(100)).size());
        QVERIFY(app.last_result.has_value());
        const json payload = load_json(app.last_result->out_payload_json);
        // Has to be compared before anything is added by hand: at this point the list has one
        // entry for each span in the payload.
        QCOMPARE(app.detections.size(), payload["spans"].size());
        const long long total = payload["summary"]["total_hits"].get<long long>();
        const long long rev = payload["summary"].value("review_hits", 0LL);
        // The counts line follows the list (and so counts manual additions).
        long long flagged = 0, on = 0;
        // Counts again from the list, independently of the label. Enabled findings are masked and
        // the rest are kept: of 10 findings with 7 enabled, 3 are shown as kept.
        for (const auto& d : app.detections) {
            flagged += d.is_review ? 1 : 0;
            on += d.enabled ? 1 : 0;
        }
        QCOMPARE(app.detail_label->text(),
                 QString("検出 %1件（マスク %2件・残す %3件）/ 要確認 残り %4件")
                     .arg(app.detections.size())
                     .arg(on)
                     .arg(static_cast<long long>(app.detections.size()) - on)
                     .arg(flagged));
        const std::u32string t = app.original_text;
        // Adds the first two characters by hand. The detail line must follow the longer list,
        // while the status line checked after it still gives the totals of the run.
        app._quick_add_with_range(0, 2, QString::fromStdU32String(t.substr(0, 2)), "CUSTOM");
        QVERIFY(app.detail_label->text().startsWith(
            QString("検出 %1件").arg(app.detections.size())));
        QCOMPARE(app.status_label->text(),
                 QString("解析完了（%1件検出, %2件要確認）— 編集後「確定保存」で出力").arg(total).arg(rev));
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel(
            QString("] 解析完了: %1 hits, %2 review items").arg(total).arg(rev))));
        QCOMPARE(app.pc_badge->text(), QString("post_check: -"));
        // Switching to every finding builds cards for what is in view only.
        app._change_view("全件");
        QCOMPARE(app._filtered_detections().size(), app.detections.size());
        QVERIFY(!app.det_items().empty());
    }

    // No status says something of another state: the previous document's
    // check badge is gone while the next one is analysed, and "saved" goes
    // once a decision follows the save.
    void no_status_line_outlives_what_it_says() {
        GuiFixture fx;
        fx.bootstrap();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Off for the first document, so that its run goes straight through; switched on before
        // the second one, which then stops at the gate.
        std::atomic<bool> hold{false};
        auto opts = fx.options();
        opts.before_worker_run = [released, &hold] {
            if (hold) released.wait();
        };
        MaskingApp app(opts);
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_RUN(app);
        QVERIFY(!app.detections.empty());
        // Set by hand, because the run of a text file leaves the badge at the dash and there would
        // be nothing old to clear.
        app._update_pc_badge(json::parse(R"({"post_check": {"severity_level": "pass"}})"));
        QCOMPARE(app.pc_badge->text(), QString("post_check: PASS"));

        // Writes the status of a finished save directly, without saving; the decision that follows
        // has to replace it.
        app._set_status("確定保存完了: a.txt");
        app._on_detection_action(app.detections[0], "KEEP_ONCE");
        QCOMPARE(app.status_label->text(), QString("確定保存の後に変更があります（未保存）"));

        hold = true;
        // The decision above left unsaved work, so opening b.txt asks a question. The answer has
        // to be in place before the call.
        fx.answer("未保存の確認結果", true);
        app._open_path(fx.write_file("b.txt", SMALL));
        QTRY_COMPARE(app.status_label->text(), QString("解析中"));
        // Checked while the worker is still held, so the cleared badge and counts come from the
        // start of the run, not from its result.
        QCOMPARE(app.pc_badge->text(), QString("post_check: -"));
        QCOMPARE(app.detail_label->text(), QString());
        release.set_value();
        WAIT_FOR_RUN(app);
        // Writing the file again under the same name yields the path to compare with.
        QCOMPARE(app.current_file.value_or(""), fx.write_file("b.txt", SMALL));
    }

    void opening_while_a_run_is_going_changes_nothing() {
        GuiFixture fx;
        fx.bootstrap();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto opts = fx.options();
        opts.before_worker_run = [released] { released.wait(); };
        MaskingApp app(opts);
        const std::string a = fx.write_file("a.txt", SMALL);
        const std::string b = fx.write_file("b.txt", SMALL);
        app._open_path(a);
        QTRY_COMPARE(app.status_label->text(), QString("解析中"));
        // The second open is refused outright: file and status stay as they were, and the log says
        // why.
        app._open_path(b);
        QCOMPARE(app.current_file.value_or(""), a);
        QCOMPARE(app.status_label->text(), QString("解析中"));
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel(
            "] auto-analyze skipped: another analysis is already running")));
        // Calling _execute directly meets the same refusal, with a log line of its own.
        app._execute(true);
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel(
            "] _execute skipped: another analysis is already running")));
        release.set_value();
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(!app.detections.empty());
        // The refused document is not taken up later either: after the run ends, the first is
        // still the current one.
        QCOMPARE(app.current_file.value_or(""), a);
    }

    void a_new_document_starts_without_the_old_decisions() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(app.detections.size() >= 2);
        app.detections[0].enabled = false;       // kept once
        app.detections[1].source = "forced";     // masked once
        // Runs the same document again with both decisions; the log line counts one forced and one
        // kept span.
        app._run();
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("] overrides: allow=0 forced=1 keep=1")));

        app._open_path(fx.write_file("b.txt", SMALL));
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(testing::log_text_of(app).contains("] 解析完了"));
        // Three runs have finished by now: the first open, the repeated run and the second open.
        // The check above is already met by the earlier runs, so the count is what waits for the
        // last one.
        QTRY_VERIFY(testing::log_text_of(app).count("] 解析完了") == 3);
        const QString log = testing::log_text_of(app);
        // The log still holds the overrides line of the earlier run, so the search starts where
        // b.txt was selected.
        const int selected = log.indexOf(testing::in_panel("] file selected: b.txt"));
        QVERIFY(selected > 0);
        // in_panel gives the wording the log panel shows for a message: the overrides line appears
        // there as 今回の判断を反映.
        const QString overrides_line = testing::in_panel("] overrides: allow=0 forced=0 keep=0");
        const int overrides = log.indexOf("] 今回の判断を反映: ", selected);
        QCOMPARE(log.mid(overrides, overrides_line.size()), overrides_line);
    }

    void run_and_rerun_without_a_document_say_what_is_missing() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._run();
        app._rerun();
        // The fixture records the message boxes, so the test reads them from boxes: one for each
        // of the two calls.
        QCOMPARE(fx.boxes.size(), size_t(2));
        QCOMPARE(fx.boxes[0].title, QString("お知らせ"));
        QCOMPARE(fx.boxes[0].text, QString("ファイルを選択してください"));
        QCOMPARE(fx.boxes[1].text, QString("ファイルを選択してください"));
        // Sets the file without analysing it, so there is a document but no result. _rerun then
        // asks for a finished analysis instead of a file.
        app.current_file = fx.write_file("a.txt", SMALL);
        app._rerun();
        QCOMPARE(fx.boxes.back().title, QString("お知らせ"));
        QCOMPARE(fx.boxes.back().text, QString("先に文書を開いて解析を完了してください（「文書を開く」）"));
        QVERIFY(!app._is_analyzing());
    }

    void rerun_applies_switched_off_and_added_findings() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(!app.detections.empty());
        const std::string payload_path = app.last_result->out_payload_json;

        // Switch off the person 山田太郎 and add 第1条 by hand.
        Detection* person = nullptr;
        for (auto& d : app.detections)
            if (d.original == "山田太郎") person = &d;
        QVERIFY(person);
        person->enabled = false;
        // Copied now, because push_back below may move the list's elements and leave person
        // dangling.
        const long long off_start = person->start, off_end = person->end;
        const std::u32string text = app.original_text;
        // A failed search gives npos, which becomes -1 in the cast and is caught by the next line.
        const long long added = static_cast<long long>(text.find(U"第1条"));
        QVERIFY(added > 0);
        // 第1条 is three code points long, hence the end at added + 3.
        Detection manual = testing::make_detection(99, "CUSTOM", added, added + 3, "第1条");
        manual.source = "forced";
        manual.reason = "forced:manual_add";
        app.detections.push_back(manual);
        const size_t before = app.detections.size();

        app._rerun();
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("] re-analyzing with current overrides...")));
        // The re-run's keep span drops the switched-off name from the
        // engine's findings, but not from the review: it stays, switched off,
        // so that the next save keeps it too.
        QCOMPARE(app.detections.size(), before);
        bool off_found = false, added_found = false;
        for (const auto& d : app.detections) {
            if (d.start == off_start && d.end == off_end) {
                off_found = true;
                QVERIFY(!d.enabled);
            }
            if (d.start == added && d.end == added + 3) {
                added_found = true;
                QCOMPARE(d.source, std::string("forced"));
            }
        }
        QVERIFY(off_found);
        QVERIFY(added_found);
        // The masked pane shows the kept name and masks the addition.
        const std::u32string masked = app.masked_pane->content();
        QVERIFY(masked.find(U"甲の担当：山田太郎") != std::u32string::npos);
        // After the re-run the addition is one of the engine's findings and
        // shows the engine's own (numbered) label, as a save writes it.
        QVERIFY(QString::fromStdU32String(masked).contains(
            QRegularExpression(R"(\[CUSTOM_\d+\]（目的）)")));
        // The payload of the run was rewritten; a re-run carries no post-check.
        QCOMPARE(app.last_result->out_payload_json, payload_path);
        // The list has one entry more than the payload: the switched-off name, which stays in the
        // review but is not among the engine's spans.
        QCOMPARE(load_json(payload_path)["spans"].size() + 1, app.detections.size());
        QCOMPARE(app.pc_badge->text(), QString("post_check: -"));
        QVERIFY(app.last_result->report.has(DocumentReport::Key::original_text_used));
    }

    void the_propagation_switch_masks_every_occurrence() {
        GuiFixture fx;
        fx.bootstrap_catalogue_only();
        MaskingApp app(fx.options());
        const std::string text = "甲の担当：山田太郎\n本件について山田太郎が説明した。\n";
        // Collects the reasons of the enabled findings of this name, so that one call gives both
        // their number and how they came about.
        auto occurrences = [&app] {
            std::vector<std::string> reasons;
            for (const auto& d : app.detections)
                if (d.original == "山田太郎" && d.enabled) reasons.push_back(d.reason);
            return reasons;
        };
        app._open_path(fx.write_file("p.txt", text));
        WAIT_FOR_RUN(app);
        QTRY_VERIFY(!app.detections.empty());
        // Without propagation just one of the two mentions in the text is found.
        QCOMPARE(occurrences().size(), size_t(1));

        // Switched on, the re-run adds the second occurrence, flagged for
        // review, and the preview masks both with the same label.
        app.propagate_check->setChecked(true);
        app._rerun();
        WAIT_FOR_RUN(app);
        QTRY_COMPARE(occurrences().size(), size_t(2));
        const std::vector<std::string> reasons = occurrences();
        QVERIFY(std::find(reasons.begin(), reasons.end(), "mask:propagated") != reasons.end());
        const QString masked = QString::fromStdU32String(app.masked_pane->content());
        QVERIFY(!masked.contains("山田太郎"));
        // Both places carry the number 01, so the masked text still shows that they mean the same
        // person.
        QCOMPARE(masked.count("[PERSON_01]"), 2);

        // Switched off again, the next run is back to one.
        app.propagate_check->setChecked(false);
        app._rerun();
        WAIT_FOR_RUN(app);
        QTRY_COMPARE(occurrences().size(), size_t(1));
    }

    void a_failed_text_run_shows_its_own_error() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The folder gone is not created, so reading the file fails.
        const std::string missing = fx.dir.path().toStdString() + "/gone/missing.txt";
        app._open_path(missing);
        WAIT_FOR_RUN(app);
        QTRY_COMPARE(fx.count_boxes("エラー"), 1);
        const QString text = fx.boxes.back().text;
        QVERIFY(text.contains("missing.txt"));
        // 詳細 belongs to the messages with a heading; the plain read error is shown without it.
        QVERIFY(!text.contains("詳細"));
        QCOMPARE(app.status_label->text(), QString("エラー"));
        QVERIFY(app.detections.empty());
        // A failed run leaves neither findings nor a result that a later step could take for those
        // of this document.
        QVERIFY(!app.last_result);
        QVERIFY(app.progress_bar->isHidden());
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("] ERROR: " + text.toStdString())));
    }


    void a_broken_docx_and_an_empty_file_get_a_japanese_notice() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Begins with PK like a ZIP file but has no archive behind it, so the failure comes from
        // reading the DOCX.
        app._open_path(fx.write_file("broken.docx", "PK this is no zip"));
        WAIT_FOR_RUN(app);
        QTRY_COMPARE(fx.count_boxes("エラー"), 1);
        QVERIFY2(fx.boxes.back().text.startsWith("DOCX 文書を読み込めませんでした。\n"),
                 qPrintable(fx.boxes.back().text));
        QVERIFY(fx.boxes.back().text.contains("(詳細: "));

        // The same window goes on after the failure. An empty file is no error: it gets a notice
        // and a status of its own.
        app._open_path(fx.write_file("empty.txt", ""));
        WAIT_FOR_RUN(app);
        QTRY_COMPARE(fx.count_boxes("お知らせ"), 1);
        QVERIFY(fx.boxes.back().text.startsWith("この文書には文字が含まれていません"));
        QCOMPARE(app.status_label->text(), QString("解析完了（本文なし）"));
    }

    void a_failed_pdf_run_speaks_the_reviewers_words() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("broken.pdf", "this is not a pdf at all"));
        WAIT_FOR_RUN(app);
        QTRY_COMPARE(fx.count_boxes("エラー"), 1);
        const QString text = fx.boxes.back().text;
        // Which message appears depends on the raw error of the PDF reader, so the test accepts
        // the first line of each keyword group and of the general message.
        const QStringList known = {
            "暗号化されたPDFまたはパスワード保護されたPDFは処理できません。",
            "PDF ファイルが破損しているか、 フォーマットが不正です。",
            "未対応の PDF 形式です (XFA フォーム / 高度な PDF 機能)。",
            "PDF の安全性検査に失敗しました (テキスト残留・添付・JavaScript 等)。",
            "PDF の解析に失敗しました。"};
        QVERIFY2(known.contains(text.split('\n').first()), qPrintable(text));
        QVERIFY(text.contains("詳細: "));
        QCOMPARE(app.status_label->text(), QString("エラー"));
    }
};

}  // namespace mireval

// Supplies main with a Qt application for the widgets. The moc output is included below because a
// Q_OBJECT class defined in a source file needs its generated code in the same file, after the
// class.
QTEST_MAIN(mireval::AnalysisWorkerTest)
#include "analysis_worker_test.moc"
