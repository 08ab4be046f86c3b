// Saving from the reviewed state: TXT, DOCX and PDF end to end with the
// dialogs answered through the options, the post-check question answered
// both ways, the review-state report and CSV, the report button, the engine
// shared between saves and analyses, and the audit chain afterwards.
#include "save_worker.h"

#include <atomic>
#include <future>
#include <fstream>
#include <regex>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>

#include "analysis_worker.h"
#include "audit_log.h"
#include "docx_package.h"
#include "docx_pipeline.h"
#include "docx_rewrite.h"
#include "docx_segments.h"
#include "gui_test_support.h"
#include "hits_csv.h"
#include "pdf_pipeline.h"
#include "post_check.h"
#include "report_exporter.h"
#include "text/utf.h"
#include "text_panes.h"

// The fixtures' nested namespaces are beyond what moc parses; moc needs
// nothing from them.
#ifndef Q_MOC_RUN
#include "pdf/pdf_fixtures.h"
#include "pipelines/docx_fixture.h"
#endif

namespace mireval {

using testing::GuiFixture;
namespace fs = std::filesystem;

namespace {

// Both names, the number and the address occur once each, so a lookup by text or a search in a
// saved file can only mean one place.
const std::string SMALL =
    "業務委託契約書\n\n甲の担当：山田太郎\n乙の担当：鈴木一郎\n電話：03-1234-5678\n"
    "メール：taro.yamada@kakuu-shoji.example.jp\n第1条（目的）本業務を委託する。\n";

// Returns a pointer into app.detections, the live list, so a test can change the finding through
// it. The pointer must be used at once: an added finding or a new analysis can move the elements.
// Null means the text was not found, which the tests use to wait for an analysis result.
Detection* by_text(MaskingApp& app, const std::string& original) {
    for (auto& d : app.detections)
        if (d.original == original) return &d;
    return nullptr;
}

// Positions are counted in code points, the unit of Detection::start and end, so the result can be
// passed straight on as a range. A miss gives -1 and not npos, so callers can test it with a
// signed comparison.
long long find(const std::u32string& text, const std::u32string& what) {
    const size_t at = text.find(what);
    return at == std::u32string::npos ? -1 : static_cast<long long>(at);
}

// create_directories accepts a folder that already exists, so a test may call this twice with the
// same name and get the same path back.
std::string folder(GuiFixture& fx, const std::string& name) {
    const fs::path d = fs::path(fx.dir.path().toStdString()) / name;
    fs::create_directories(d);
    return d.string();
}

// The expected closing box for a save to `s`.
QString closing_text(const std::string& s) {
    // The paths come from save_paths_for, so this pins the wording and order of the box and not
    // the naming scheme; other tests spell out the file names themselves. Callers compare with
    // startsWith or contains because the box goes on after the CSV path.
    const SavePaths p = save_paths_for(s);
    return QString::fromStdString("マスキング済みファイル:\n  " + p.masked +
                                  "\n\nレポート (HTML):\n  " + p.report +
                                  "\n\n検出一覧 (CSV):\n  " + p.csv);
}

// The CSV's rows as cells (header included); no field of these tests holds
// a comma or a quote.
std::vector<std::vector<std::string>> csv_rows(const std::string& path) {
    std::string text = testing::read_text(path);
    // A search backwards from position 0 can only match at 0, so this tests for a UTF-8 byte order
    // mark at the front. Left in, its three bytes would stick to the first header cell and the
    // comparison with "entity_type" would fail.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text = text.substr(3);
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // A last line without CRLF is still taken as a row.
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> cells;
        std::string line = text.substr(at, end - at), cell;
        for (char c : line) {
            if (c == ',') {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        // The last cell has no comma after it and is pushed here. Empty cells are kept, so "a,,b"
        // gives three cells and column numbers stay fixed.
        cells.push_back(cell);
        rows.push_back(cells);
        // Steps over the CRLF. After an unterminated last line this lands beyond the end of the
        // text, which ends the loop.
        at = end + 2;
    }
    return rows;
}

// Paragraphs (one of them in three runs) and a table cell.
void write_contract_docx(const fs::path& path) {
    // The name 山田太郎 is split over two runs after its label, so masking it means changing a finding
    // that crosses a run boundary. The table cell puts text outside the plain paragraphs as well.
    fixture::write_docx(
        path,
        fixture::DocxLayout{
            .body = fixture::para("業務委託契約書") +
                    fixture::para({"甲の担当：", "山田", "太郎"}) +
                    fixture::para("乙の担当：鈴木一郎") + fixture::para("電話：03-1234-5678") +
                    fixture::table({fixture::row({fixture::para("担当者：佐藤花子")})})});
}

// The PDF fixtures draw with a Qt GUI application of their own unless one is
// there; the test's application is lent to them for the test's life.
struct LendApplication {
    // The cast needs the running application to be a QGuiApplication or a class derived from it,
    // since QCoreApplication::instance() only gives the base type. The fixtures' holder now owns
    // the pointer, though the object belongs to the test's main.
    LendApplication() {
        testpdf::gui_app().reset(static_cast<QGuiApplication*>(QCoreApplication::instance()));
    }
    // Released and not reset: the holder must let go without deleting, or the application would be
    // destroyed under the tests still to run.
    ~LendApplication() { (void)testpdf::gui_app().release(); }
};

void write_contract_pdf(const fs::path& path) {
    // Has to stand before the drawing call and live until it returns, because the fixture looks
    // for its application while it draws.
    LendApplication lend;
    testpdf::write_text_pdf(path, {{{"業務委託契約書", 72, 100, 16},
                                    {"甲の担当：山田太郎", 72, 140},
                                    {"電話：03-1234-5678", 72, 170}}});
}

// A save's controller run in which the post-check reports `warnings`
// warnings on top of its own findings: the real raster pipeline with an
// inspector that adds them, then the run files the controller would write.
std::function<ProcessResult(AppController&, const std::string&)> run_with_warnings(
    std::shared_ptr<MaskingEngine>* engine, int warnings) {
    // The engine is reached through a pointer to the caller's shared_ptr because the function is
    // put into the options before the app, and so the engine, exists. The caller fills the
    // shared_ptr after constructing the app and before the first save, and must keep it alive as
    // long as the function can run.
    return [engine, warnings](AppController& c, const std::string& path) {
        const std::string base = fs::path(path).filename().string();
        const fs::path out(c.out_dir());
        const PipelineResult p = process_pdf_file(
            path, (out / ("masked_" + base)).string(), **engine,
            [warnings](const std::string& file, const std::vector<std::string>& terms) {
                // The real inspection comes first and the injected warnings are appended to it, so
                // real findings of the file still count.
                PostCheckResult r = inspect_pdf(file, terms);
                for (int i = 0; i < warnings; ++i)
                    r.residuals.push_back(
                        {"metadata", "injected warning " + std::to_string(i), "warning"});
                // The severity is worked out again because residuals were added after inspect_pdf
                // returned. Without this the result would carry extra warnings under the old
                // severity.
                r.compute_severity();
                return r;
            });
        ProcessResult r;
        r.original_text = p.original_text;
        r.masked_text = p.masked_text;
        r.report = p.report;
        r.out_masked_path = p.out_path;
        // The run files take the input's name with a prefix, for a.pdf report_a.pdf.html and
        // hits_a.pdf.csv, next to masked_a.pdf in the output folder.
        r.out_report_html = (out / ("report_" + base + ".html")).string();
        r.out_payload_json = (out / ("review_payload_" + base + ".json")).string();
        r.out_csv_path = (out / ("hits_" + base + ".csv")).string();
        export_html_side_by_side(r.original_text, r.masked_text, html_report_of(p.report),
                                 r.out_report_html);
        _export_hits_csv(report_hits(p.report), r.out_csv_path);
        return r;
    };
}


// A short contract with a company, a person, a date, an address, a phone
// number and a year, one line per paragraph (DOCX) or per drawn line (PDF).
const std::vector<std::string> CONTRACT_LINES = {
    "業務委託契約書",
    "株式会社架空商事（以下「甲」という。）",
    "乙の担当：山田太郎",
    "契約日：令和6年3月15日",
    "所在地：東京都千代田区丸の内1-1-1",
    "電話：03-1234-5678",
    "期間：2025年4月1日から1年間",
};

// Writes the contract as `format` ("txt", "docx" or "pdf") and returns its path.
std::string write_contract(GuiFixture& fx, const std::string& format) {
    // The files share the stem c in the fixture's folder, which is why save_path_of can propose
    // masked_c with the same extension.
    const fs::path path = fs::path(fx.dir.path().toStdString()) / ("c." + format);
    if (format == "txt") {
        std::string text;
        // Each line ends in a line feed, the last one too, so the TXT input has a line feed at its
        // very end.
        for (const auto& line : CONTRACT_LINES) text += line + "\n";
        fx.write_file("c.txt", text);
    } else if (format == "docx") {
        std::string body;
        for (const auto& line : CONTRACT_LINES) body += fixture::para(line);
        fixture::write_docx(path, fixture::DocxLayout{.body = body});
    } else {
        // Lives to the end of this branch and so covers the call that draws the page.
        LendApplication lend;
        testpdf::Page items;
        double y = 90;
        for (const auto& line : CONTRACT_LINES) {
            // Seven lines at a spacing of 28 from y = 90 put the last one at 90 + 6 * 28 = 258,
            // all on a single page.
            items.push_back({line, 60, y});
            y += 28;
        }
        testpdf::write_text_pdf(path, {items});
    }
    return path.string();
}

// The text of the saved document: the file's text (TXT), the text of every
// part (DOCX), or for the image-only PDF the masked text its pages were
// painted from.
std::u32string saved_text(const std::string& format, const std::string& path, MaskingApp& app) {
    // For PDF the text comes from the app's last result and not from the file at `path`, so this
    // is meaningful only once the save has finished. With no result it is empty, which then fails
    // the comparison with the preview. expect_all_agree inspects the PDF file itself separately.
    if (format == "txt") return from_utf8(testing::read_text(path));
    if (format == "docx") return extract_docx_segments(path).text;
    return app.last_result ? app.last_result->masked_text : std::u32string();
}

void open_and_wait(MaskingApp& app, GuiFixture& fx, const std::string& format,
                   const std::string& doc) {
    // Both settings go in before the document is opened: opening starts an analysis with the
    // engine's policy, and the answer has to be waiting when the first save shows the notice about
    // image-only output.
    if (format == "pdf") {
        app.engine->policy["pdf"]["dpi"] = 100;
        fx.answer("PDF出力に関する仕様", true);
    }
    app._open_path(doc);
    WAIT_FOR_ENGINE(app);
}

// The name already has its extension, so the save uses the path as given and save_paths_for
// returns the places of its companions.
std::string save_path_of(GuiFixture& fx, const std::string& format) {
    return (fs::path(folder(fx, "D")) / ("masked_c." + format)).string();
}

// Saves to `s` and waits for the closing box.
void save_and_wait(MaskingApp& app, GuiFixture& fx, const std::string& s) {
    fx.save_answer = QString::fromStdString(s);
    const int before = fx.count_boxes("確定保存完了");
    app._save();
    WAIT_FOR_ENGINE(app);
    QTRY_COMPARE_WITH_TIMEOUT(fx.count_boxes("確定保存完了"), before + 1, 120000);
}

// The saved document, the preview, the report beside it and the CSV beside
// it carry the same replacement for every finding.
void expect_all_agree(MaskingApp& app, const std::string& format, const std::string& s) {
    const std::u32string preview = app.masked_pane->content();
    const std::u32string saved = saved_text(format, s, app);
    QVERIFY2(saved == preview, (to_utf8(saved) + "\n---\n" + to_utf8(preview)).c_str());
    if (format == "pdf") QVERIFY(inspect_pdf(s, {}).passed);

    const SavePaths p = save_paths_for(s);
    const std::string html = testing::read_text(p.report);
    QVERIFY2(html.find(_escape(to_utf8(preview))) != std::string::npos, p.report.c_str());

    const auto rows = csv_rows(p.csv);
    QVERIFY(rows.size() > 1);
    size_t placed_rows = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() < 5) continue;
        const long long start = std::stoll(rows[i][1]);
        const long long end = std::stoll(rows[i][2]);
        // Every switched-on finding of the list has its row, with the
        // replacement the preview shows for it.
        const bool kept = rows[i][11] == "False";
        const Detection* det = nullptr;
        for (const auto& d : app.detections)
            if (d.enabled != kept && d.start == start && d.end == end &&
                d.entity_type == rows[i][0])
                det = &d;
        QVERIFY2(det, rows[i][3].c_str());
        // A switched-off finding is listed as kept, readable, with its reason.
        if (kept) {
            QCOMPARE(rows[i][4], det->original);
            QVERIFY2(rows[i][6].rfind("keep:", 0) == 0, rows[i][6].c_str());
            // A forced finding switched off keeps its own action state.
            QCOMPARE(rows[i][13], std::string(rows[i][7] == "forced" ? "forced_other" : "kept"));
            continue;
        }
        QCOMPARE(rows[i][4], to_utf8(app._replacement_for(*det)));
        if (auto r = app.masked_pane->id_range(det->id)) {
            ++placed_rows;
            QCOMPARE(to_utf8(preview.substr(static_cast<size_t>(r->start),
                                            static_cast<size_t>(r->end - r->start))),
                     rows[i][4]);
        }
    }
    QVERIFY(placed_rows > 0);
}

// The data rows of a test run once per saved format.
void add_each_format() {
    // The type and the name must match the QFETCH of the tests using these rows.
    QTest::addColumn<QString>("format");
    QTest::newRow("txt") << "txt";
    QTest::newRow("docx") << "docx";
    QTest::newRow("pdf") << "pdf";
}

}  // namespace

class SaveWorkerTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // ---- review-state exports ----

    void overlapping_findings_both_in_the_csv_only_the_first_in_the_report() {
        ReviewSnapshot s;
        s.original_text = U"0123456789abcdefghijklmnopqrstuvwxyz";
        s.detections = {testing::make_detection(1, "PERSON", 10, 20, "abcdefghij", true),
                        testing::make_detection(2, "ADDRESS", 15, 25, "fghijklmno", true),
                        testing::make_detection(3, "DATE", 0, 2, "01")};
        s.detections[2].score = 0.5;
        s.detections.push_back(testing::make_detection(4, "PHONE", 30, 32, "uv"));
        s.detections[3].enabled = false;
        std::u32string masked;
        const HtmlReport report = review_state_report(s, &masked);
        QVERIFY(masked == U"[DATE]23456789[PERSON]klmnopqrstuvwxyz");
        // The placed findings only: DATE, then PERSON; ADDRESS starts inside PERSON.
        QVERIFY((report.marks == std::vector<std::pair<size_t, size_t>>{{0, 2}, {10, 20}}));
        QCOMPARE(report.summary.total_hits, size_t(2));
        // Flagged and switched on, placed or not.
        QCOMPARE(report.summary.review_hits, size_t(2));
        QVERIFY(report.summary.by_entity.empty());
        QCOMPARE(report.entity_stats.size(), size_t(2));
        QCOMPARE(report.entity_stats[0].first, std::string("DATE"));

        const std::vector<ReportHit> csv = review_state_csv_hits(s);
        QCOMPARE(csv.size(), size_t(4));
        QCOMPARE(csv[2].entity_type, std::string("ADDRESS"));
        // The switched-off finding is a kept row, not a missing one.
        QCOMPARE(csv[3].entity_type, std::string("PHONE"));
        QVERIFY(!csv[3].enabled);
        QCOMPARE(csv[3].reason, std::string("keep:reviewer"));
        QCOMPARE(csv[3].replacement, std::string("uv"));
        QCOMPARE(report.kept.size(), size_t(1));
        QCOMPARE(report.kept[0].original, std::string("uv"));
        const std::string text = hits_csv_text(csv);
        QVERIFY(text.find("ADDRESS,15,25,fghijklmno,[ADDRESS],0.85,mask:stable_id,analyzer,,,,True,"
                          "True,masked") != std::string::npos);
    }

    void warnings_are_sorted_by_what_they_speak_of() {
        ReviewSnapshot s;
        s.original_text = U"abc";
        // The warnings are put in the wrong lists on purpose in places, to show that the report
        // distributes them by their text and not by the list they came from.
        s.last_report.add(DocumentReport::Key::docx_warnings);
        s.last_report.docx_warnings = {"warning:track_changes_detected",
                                       "warning:docx_residual_term (word/document.xml)"};
        s.last_report.add(DocumentReport::Key::pdf_warnings);
        s.last_report.pdf_warnings = {"pdf: page 2 has no text", "post_check severity warn",
                                      "docx and pdf"};
        const HtmlReport r = review_state_report(s);
        // "docx and pdf" came in through the PDF list and yet appears here. The track-changes
        // warning names neither format and still belongs to DOCX. "post_check severity warn"
        // speaks of neither and ends up in no list.
        QCOMPARE(r.docx_warnings,
                 (std::vector<std::string>{"warning:track_changes_detected",
                                           "warning:docx_residual_term (word/document.xml)",
                                           "docx and pdf"}));
        QCOMPARE(r.pdf_warnings,
                 (std::vector<std::string>{"pdf: page 2 has no text", "docx and pdf"}));
        // The snapshot has no post-check result and no input file, so these stay unset and are not
        // filled with empty values. The audit summary is present all the same.
        QVERIFY(!r.post_check.has_value());
        QVERIFY(!r.post_check_summary.has_value());
        QVERIFY(!r.input_file.has_value());
        QVERIFY(r.audit_chain_summary.has_value());
    }

    void csv_cells_of_a_manual_addition() {
        ReviewSnapshot s;
        // The label 担当： takes positions 0 to 2, so the name runs from 3 up to, not including, 7.
        s.original_text = U"担当：山田太郎";
        Detection d = testing::make_detection(1, "CUSTOM", 3, 7, "山田太郎");
        d.score = 1.0;
        d.reason = "forced:manual_add";
        d.source = "forced";
        // The page index goes into the CSV unchanged, as 2 in cell 10, with no step to a count
        // from one.
        d.page_idx = 2;
        s.detections = {d};
        const std::string text = hits_csv_text(review_state_csv_hits(s));
        // The two empty cells before the page hold their places, and the CRLF in the searched text
        // shows that manual_add is the last cell. A finding of the analyzer ends with "masked"
        // there.
        QVERIFY2(text.find("CUSTOM,3,7,山田太郎,[CUSTOM],1.0,forced:manual_add,forced,,,2,True,"
                           "False,manual_add\r\n") != std::string::npos,
                 text.c_str());
    }

    // ---- TXT ----

    void txt_save_after_switching_off_one_finding() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::string doc = fx.write_file("a.txt", SMALL);
        app._open_path(doc);
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        QVERIFY(by_text(app, "鈴木一郎"));
        by_text(app, "山田太郎")->enabled = false;
        app._toggle_changed();

        const std::string d = folder(fx, "D");
        const std::string s = (fs::path(d) / "masked_a.txt").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        QCOMPARE(fx.save_dialogs.size(), size_t(1));
        QCOMPARE(fx.save_dialogs[0].title, QString("マスキング済みファイルの保存先"));
        QCOMPARE(fx.save_dialogs[0].proposed,
                 QString::fromStdString((fs::path(doc).parent_path() / "masked_a.txt").string()));
        QCOMPARE(fx.save_dialogs[0].filters, QString("テキスト (*.txt);;全ファイル (*.*)"));
        QCOMPARE(fx.save_dialogs[0].suffix, QString("txt"));
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        QVERIFY(fx.boxes.back().text.startsWith(closing_text(s)));
        QCOMPARE(app.status_label->text(), QString("確定保存完了: masked_a.txt"));
        QVERIFY(!app._progress_active);

        // The saved text: the switched-off name stands, the others carry the
        // engine's numbered labels, and the preview, the report and the CSV
        // beside it carry the very same ones.
        const std::string saved = testing::read_text(s);
        QVERIFY2(saved.find("甲の担当：山田太郎") != std::string::npos, saved.c_str());
        QVERIFY(saved.find("鈴木一郎") == std::string::npos);
        QVERIFY(saved.find("03-1234-5678") == std::string::npos);
        std::smatch label;
        QVERIFY(std::regex_search(saved, label, std::regex(R"(乙の担当：(\[PERSON_\d+\]))")));
        QVERIFY(saved.find("[PERSON]") == std::string::npos);
        QCOMPARE(to_utf8(app.masked_pane->content()), saved);

        const std::string html =
            testing::read_text((fs::path(d) / "report_masked_a.txt.html").string());
        QVERIFY(html.find("乙の担当：" + label[1].str()) != std::string::npos);
        QVERIFY(html.find("[PERSON]") == std::string::npos);
        const auto rows = csv_rows((fs::path(d) / "hits_masked_a.txt.csv").string());
        QCOMPARE(rows[0].size(), size_t(14));
        QCOMPARE(rows[0][0], std::string("entity_type"));
        bool suzuki = false;
        int yamada = 0;
        for (size_t i = 1; i < rows.size(); ++i) {
            // The name left readable is listed as kept, with the reason.
            if (rows[i][3] == "山田太郎") {
                ++yamada;
                QCOMPARE(rows[i][4], std::string("山田太郎"));
                QCOMPARE(rows[i][6], std::string("keep:reviewer"));
                QCOMPARE(rows[i][11], std::string("False"));
                continue;
            }
            QVERIFY2(saved.find(rows[i][4]) != std::string::npos, rows[i][4].c_str());
            if (rows[i][3] == "鈴木一郎") {
                suzuki = true;
                QCOMPARE(rows[i][4], label[1].str());
                QCOMPARE(rows[i][11], std::string("True"));
            }
        }
        QVERIFY(suzuki);
        QCOMPARE(yamada, 1);
        // The output folder's copies were replaced by the review-state ones.
        QVERIFY(app.last_result);
        QCOMPARE(testing::read_text(app.last_result->out_csv_path),
                 testing::read_text((fs::path(d) / "hits_masked_a.txt.csv").string()));
        QVERIFY(testing::read_text(app.last_result->out_report_html)
                    .find("乙の担当：" + label[1].str()) != std::string::npos);

        const QString log = testing::flushed_log(app);
        QVERIFY(log.contains(QRegularExpression(R"(\]   今回の判断を反映: 残す語句 0 件、マスク [1-9]\d* 件、残す箇所 1 件\n)")));
        for (const char* line : {"] === 確定保存開始 ===",
                                 "]   save check: saved document matches the review state",
                                 "]   pipeline running...", "]   masked file → ", "]   report → ",
                                 "]   CSV (GUI state) → ", "] === 確定保存完了 ==="})
            QVERIFY2(log.contains(testing::in_panel(line)), line);
        // A save is one more controller run in the audit chain.
        const auto actions = testing::audit_actions(app.audit_path);
        QCOMPARE(static_cast<int>(std::count(actions.begin(), actions.end(), "process_file")), 2);
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void txt_save_name_without_extension_gets_the_inputs() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        const std::string s = (fs::path(folder(fx, "E")) / "out").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        // "out" becomes "out.txt", and the report is named after the completed name,
        // report_out.txt.html and not report_out.html.
        QVERIFY(fs::exists(s + ".txt"));
        QVERIFY(fs::exists(fs::path(s).parent_path() / "report_out.txt.html"));
    }

    void cancelled_save_dialog_writes_nothing() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        // Taken after the opening's analysis has ended, so that run's own entries are already
        // counted.
        const auto before = testing::audit_records(app.audit_path).size();
        // An empty answer stands for a cancelled dialog. Nothing is waited for afterwards because
        // no run may start: the engine gate must be free as soon as _save returns, and the audit
        // log must not have grown.
        fx.save_answer.clear();
        app._save();
        QCOMPARE(fx.save_dialogs.size(), size_t(1));
        QCOMPARE(app.engine_gate->holder(), EngineGate::Holder::None);
        QCOMPARE(testing::audit_records(app.audit_path).size(), before);
    }

    // ---- DOCX ----

    void docx_save_strips_the_names_in_the_document_properties() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const fs::path doc = fs::path(fx.dir.path().toStdString()) / "props.docx";
        auto entries = fixture::docx_entries(
            fixture::DocxLayout{.body = fixture::para("甲の担当：山田太郎") + fixture::para("電話：03-1234-5678")});
        // Only the properties part is exchanged, the other entries of the package stay as the
        // fixture made them. The name in the title also stands in the body, whereas the author's
        // name stands nowhere but here, so a finding in the body cannot account for its removal.
        for (auto& e : entries)
            if (e.name == "docProps/core.xml")
                e.data =
                    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>甲の担当：山田太郎</dc:title><dc:creator>鈴木一郎</dc:creator></cp:coreProperties>)";
        fixture::write_zip(doc, entries);
        app._open_path(doc.string());
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));

        const std::string s = (fs::path(folder(fx, "P")) / "masked_props.docx").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        // The title is masked as the run masks it, the author cleared, in the
        // saved copy as in the run's own copy of the output folder.
        for (const std::string& saved : {s, app.last_result->out_masked_path}) {
            // The properties are read as raw XML. The label 甲の担当： must survive, which shows that
            // the title was masked and not simply emptied like the author.
            const std::string core = fixture::read_entry(saved, "docProps/core.xml");
            QVERIFY2(core.find("山田太郎") == std::string::npos, saved.c_str());
            QVERIFY2(core.find("鈴木一郎") == std::string::npos, saved.c_str());
            QVERIFY2(core.find("甲の担当：") != std::string::npos, saved.c_str());
        }
    }

    void docx_black_box_save_counts_boxes_per_piece_and_names_the_files() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const fs::path doc = fs::path(fx.dir.path().toStdString()) / "a.docx";
        write_contract_docx(doc);
        app._open_path(doc.string());
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        const std::u32string text = app.original_text;
        // Two more by hand: one of two characters, and one across the break
        // between two paragraphs (two pieces).
        app._quick_add_with_range(find(text, U"委託"), find(text, U"委託") + 2, "委託", "CUSTOM");
        const long long across = find(text, U"契約書\n甲の");
        app._quick_add_with_range(across, across + 6, "契約書\n甲の", "CUSTOM");
        app.mask_combo->setCurrentIndex(1);
        QVERIFY(app.use_blackout);
        // The preview shows three boxes for the two characters.
        QVERIFY(app.masked_pane->content().find(U"業務■■■") != std::u32string::npos);

        const std::string d = folder(fx, "D");
        const std::string s = (fs::path(d) / "masked_a.docx").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        QCOMPARE(fx.save_dialogs.back().filters, QString("Word文書 (*.docx);;全ファイル (*.*)"));
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        QVERIFY(fs::exists(fs::path(d) / "masked_a.docx"));
        QVERIFY(fs::exists(fs::path(d) / "report_masked_a.docx.html"));
        QVERIFY(fs::exists(fs::path(d) / "hits_masked_a.docx.csv"));
        QVERIFY(fx.boxes.back().text.startsWith(closing_text(s)));
        QVERIFY(fx.boxes.back().text.contains(
            QString::fromStdString(fs::path(d).string() + "/masked_a.docx")));

        // Every character covered by a switched-on finding is one box, piece by
        // piece; the line feed between segments belongs to none.
        std::u32string expected = text;
        for (const auto& det : app.detections) {
            if (!det.enabled) continue;
            for (long long i = det.start; i < det.end; ++i)
                if (expected[static_cast<size_t>(i)] != U'\n')
                    expected[static_cast<size_t>(i)] = U'■';
        }
        const DocxExtraction saved = extract_docx_segments(s);
        QVERIFY2(saved.text == expected, to_utf8(saved.text).c_str());
        // Two boxes for the two characters of 委託 (the preview shows three),
        // three and two for the pieces on either side of the paragraph break.
        QCOMPARE(to_utf8(saved.text).substr(0, to_utf8(U"業務■■■■■\n■■担当").size()),
                 to_utf8(U"業務■■■■■\n■■担当"));
        // The output folder's masked copy is the same review-state document.
        QVERIFY(app.last_result);
        QVERIFY(extract_docx_segments(app.last_result->out_masked_path).text == expected);
        const QString log = testing::flushed_log(app);
        QVERIFY(log.contains(testing::in_panel("]   masked file (GUI state) → " + s)));
        QVERIFY(log.contains(testing::in_panel("]   masked file (sync output/) → ")));
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    // ---- PDF ----

    void pdf_notice_once_and_save_with_a_passing_post_check() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // Set before the opening, since the analysis already renders the PDF and the badge below
        // reports its post-check.
        app.engine->policy["pdf"]["dpi"] = 100;
        const fs::path doc = fs::path(fx.dir.path().toStdString()) / "a.pdf";
        write_contract_pdf(doc);
        app._open_path(doc.string());
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        QCOMPARE(app.pc_badge->text(), QString("post_check: PASS"));

        // Cancel: no dialog, and the notice comes again.
        fx.answer("PDF出力に関する仕様", false);
        // The notice comes before the save dialog, so cancelling it must leave save_dialogs empty.
        app._save();
        QCOMPARE(fx.count_boxes("PDF出力に関する仕様"), 1);
        QVERIFY(fx.boxes.back().text.startsWith("安全優先のため、マスク後PDFは画像化されます。\n"));
        QVERIFY(fx.boxes.back().text.endsWith("\n\n続行しますか？"));
        QVERIFY(fx.save_dialogs.empty());
        // The flag is set only by a confirmed notice. Set on a cancel, it would let the next save
        // go ahead without the user ever having agreed.
        QVERIFY(!app._pdf_raster_warning_shown);

        fx.answer("PDF出力に関する仕様", true);
        const std::string s = (fs::path(folder(fx, "D")) / "masked_a.pdf").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        // Two boxes in all: the cancelled notice and the confirmed one.
        QCOMPARE(fx.count_boxes("PDF出力に関する仕様"), 2);
        QVERIFY(app._pdf_raster_warning_shown);
        QCOMPARE(fx.save_dialogs.back().filters, QString("PDF (*.pdf);;全ファイル (*.*)"));
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        QVERIFY(fs::exists(s));
        QCOMPARE(testpdf::page_count_of(s), 1);
        QCOMPARE(fx.count_boxes("post_check 警告"), 0);
        QCOMPARE(app.pc_badge->text(), QString("post_check: PASS"));

        // Later saves: no notice.
        app._save();
        // The second save goes to the same path as the first, so it also shows that an existing
        // file can be saved over.
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 2);
        // Still two, because _pdf_raster_warning_shown was set by the confirmed notice and is kept
        // for the life of the app.
        QCOMPARE(fx.count_boxes("PDF出力に関する仕様"), 2);
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void pdf_post_check_warnings_answered_ok_save() {
        GuiFixture fx;
        fx.bootstrap();
        std::shared_ptr<MaskingEngine> engine;
        MaskingAppOptions o = fx.options();
        o.save_process_file = run_with_warnings(&engine, 3);
        MaskingApp app(o);
        engine = app.engine;
        app.engine->policy["pdf"]["dpi"] = 100;
        const fs::path doc = fs::path(fx.dir.path().toStdString()) / "a.pdf";
        write_contract_pdf(doc);
        app._open_path(doc.string());
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        by_text(app, "山田太郎")->enabled = false;

        fx.answer("post_check 警告", true);
        const std::string s = (fs::path(folder(fx, "D")) / "masked_a.pdf").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        QCOMPARE(fx.count_boxes("post_check 警告"), 1);
        const auto& question = *std::find_if(fx.boxes.begin(), fx.boxes.end(), [](const auto& b) {
            return b.title == "post_check 警告";
        });
        QVERIFY(question.kind == BoxKind::OkCancel);
        QCOMPARE(question.text, QString("post_check で警告が 3 件検出されています。\n"
                                        "重大な残存ではありませんが、レポート確認を推奨します。\n\n"
                                        "このまま保存しますか?"));
        QVERIFY(fs::exists(s));
        QVERIFY(fs::exists(fs::path(s).parent_path() / "report_masked_a.pdf.html"));
        QCOMPARE(app.pc_badge->text(), QString("post_check: WARN (3)"));
        json ok;
        for (const auto& r : testing::audit_records(app.audit_path))
            if (r.value("action", "") == "warn_confirm_ok") ok = r;
        QCOMPARE(ok["doc_id"].get<std::string>(), std::string("a.pdf"));
        QCOMPARE(ok["warnings_count"].get<int>(), 3);
        QCOMPARE(ok["save_path"].get<std::string>(), s);
        // Every masked finding is handed to the engine with its replacement.
        QVERIFY(testing::flushed_log(app).contains(
            QRegularExpression(R"(\]   今回の判断を反映: 残す語句 0 件、マスク [1-9]\d* 件、残す箇所 1 件\n)")));
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    void pdf_post_check_warnings_answered_cancel_leave_no_file() {
        GuiFixture fx;
        fx.bootstrap();
        std::shared_ptr<MaskingEngine> engine;
        MaskingAppOptions o = fx.options();
        o.save_process_file = run_with_warnings(&engine, 2);
        MaskingApp app(o);
        engine = app.engine;
        app.engine->policy["pdf"]["dpi"] = 100;
        const fs::path doc = fs::path(fx.dir.path().toStdString()) / "a.pdf";
        write_contract_pdf(doc);
        app._open_path(doc.string());
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        const auto result_before = app.last_result->out_masked_path;

        fx.answer("post_check 警告", false);
        const std::string s = (fs::path(folder(fx, "D")) / "masked_a.pdf").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(app.status_label->text(), QString("保存キャンセル (post_check WARN)"));
        QCOMPARE(fx.count_boxes("post_check 警告"), 1);
        QCOMPARE(fx.count_boxes("確定保存完了"), 0);
        QVERIFY(!fs::exists(s));
        QVERIFY(!fs::exists(fs::path(s).parent_path() / "report_masked_a.pdf.html"));
        QVERIFY(!fs::exists(fs::path(s).parent_path() / "hits_masked_a.pdf.csv"));
        // The output folder's run stays.
        QVERIFY(fs::exists(result_before));
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] save canceled by user (post_check warn)")));
        const auto actions = testing::audit_actions(app.audit_path);
        QCOMPARE(actions.back(), std::string("warn_confirm_cancel"));
        const json cancel = testing::audit_records(app.audit_path).back();
        QCOMPARE(cancel["warnings_count"].get<int>(), 2);
        QCOMPARE(cancel["save_path"].get<std::string>(), s);
        QVERIFY(!app._progress_active);
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }

    // ---- the engine shared with analyses ----

    void no_save_while_an_analysis_runs_and_no_analysis_while_a_save_runs() {
        GuiFixture fx;
        fx.bootstrap();
        auto hold = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        MaskingAppOptions o = fx.options();
        o.before_worker_run = [hold, released] {
            if (hold->load()) released.wait();
        };
        MaskingApp app(o);
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());

        // An analysis holds the engine: the save is refused before any dialog.
        hold->store(true);
        app._run();
        QVERIFY(app._is_analyzing());
        app._save();
        QVERIFY(fx.save_dialogs.empty());
        QCOMPARE(fx.boxes.back().title, QString("お知らせ"));
        QCOMPARE(fx.boxes.back().text,
                 QString("解析または保存の実行中です。終了後にもう一度保存してください。"));
        release->set_value();
        WAIT_FOR_ENGINE(app);

        // A save holds the engine: runs and openings are refused.
        auto release2 = std::make_shared<std::promise<void>>();
        std::shared_future<void> released2 = release2->get_future().share();
        app.options.before_worker_run = [released2] { released2.wait(); };
        fx.save_answer =
            QString::fromStdString((fs::path(folder(fx, "D")) / "masked_a.txt").string());
        app._save();
        QCOMPARE(app.engine_gate->holder(), EngineGate::Holder::Save);
        app._run();
        app._open_path(fx.write_file("b.txt", SMALL));
        QCOMPARE(*app.current_file, fx.write_file("a.txt", SMALL));
        app._save();
        QCOMPARE(fx.save_dialogs.size(), size_t(1));
        release2->set_value();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        const QString log = testing::flushed_log(app);
        QVERIFY(log.contains(testing::in_panel("] _execute skipped: a save is running")));
        QVERIFY(log.contains(testing::in_panel("] auto-analyze skipped: a save is running")));
        QVERIFY(log.contains(testing::in_panel("] save skipped: another run is using the engine")));
    }

    void after_a_failed_analysis_of_a_new_document_nothing_of_the_old_one_is_saved() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        // A decision on the old document, so that there is review state which could be carried
        // over by mistake.
        app.detections[0].enabled = false;

        // The name asks for the DOCX pipeline but the content is no zip archive, so the analysis
        // fails after the app has moved on to the new document.
        app._open_path(fx.write_file("b.docx", "not a zip archive"));
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("エラー"), 1);
        QVERIFY(app.detections.empty());
        // Cleared so that the three refusals can be counted on their own, without the error box.
        fx.boxes.clear();
        fx.save_answer =
            QString::fromStdString((fs::path(folder(fx, "D")) / "masked_b.docx").string());
        app._rerun();
        app._save();
        app._open_report();
        // Rerun, save and report each answer with one notice. The missing save dialog and the free
        // gate show that none got further than that.
        QCOMPARE(fx.boxes.size(), size_t(3));
        for (const auto& b : fx.boxes) {
            QCOMPARE(b.title, QString("お知らせ"));
            QCOMPARE(b.text, QString("先に文書を開いて解析を完了してください（「文書を開く」）"));
        }
        QVERIFY(fx.save_dialogs.empty());
        QVERIFY(!fs::exists(fs::path(folder(fx, "D")) / "masked_b.docx"));
        QCOMPARE(app.engine_gate->holder(), EngineGate::Holder::None);
    }

    void a_failing_pipeline_ends_the_save_with_its_error() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const std::string doc = fx.write_file("a.txt", SMALL);
        app._open_path(doc);
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(!app.detections.empty());
        fs::remove(doc);  // the input is gone by the time of the save
        const std::string s = (fs::path(folder(fx, "D")) / "masked_a.txt").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(app.status_label->text(), QString("保存エラー"));
        QCOMPARE(fx.count_boxes("保存エラー"), 1);
        QVERIFY(!fs::exists(s));
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] ERROR: ")));
        QVERIFY(!app._progress_active);
    }


    // The package the workbench writes from the reviewer's decisions goes
    // through the same residual check as the route's own: a name the rewrite
    // left in it (a fault injected into the second rewrite, the reviewer's,
    // out of sight of the text comparison)
    // stops the save, and nothing is left in the output folder.
    void a_masked_name_left_in_the_saved_docx_stops_the_save() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        const fs::path doc = fs::path(fx.dir.path().toStdString()) / "a.docx";
        write_contract_docx(doc);
        app._open_path(doc.string());
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        auto rewrites = std::make_shared<int>(0);
        _set_rewrite_fault([rewrites](DocxPackage& d) {
            // The route's own masked copy stays clean; the reviewer's copies
            // (the saved file and the output folder's) carry the fault.
            if (++*rewrites < 2) return;
            // Where the comparison of the saved text with the preview does
            // not look: a style's name.
            d.replace_entry("word/styles.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles xmlns:w=\""
                            "http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                            "<w:style w:styleId=\"a\"><w:name w:val=\"山田太郎\"/></w:style></w:styles>");
        });
        const std::string d = folder(fx, "D");
        const std::string s = (fs::path(d) / "masked_a.docx").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(app.status_label->text().startsWith("確定保存完了") ||
                    app.status_label->text() == "保存エラー");
        _set_rewrite_fault({});
        QCOMPARE(app.status_label->text(), QString("保存エラー"));
        QVERIFY(fx.boxes.back().text.contains("word/styles.xml (PERSON)"));
        QVERIFY(!fs::exists(s));
        QVERIFY(!fs::exists(fs::path(d) / "report_masked_a.docx.html"));
    }

    // ---- the saved document is what the reviewer saw ----

    // Select 株式会社架空商事（ and add it as a company; unmask it; add
    // exactly 株式会社架空商事 as a company; save. The later mask wins in
    // the preview, the saved document, the report and the CSV.
    void unmask_then_mask_of_an_overlapping_range_saves_it_masked() {
        QFETCH(QString, format);
        const std::string f = format.toStdString();
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        open_and_wait(app, fx, f, write_contract(fx, f));
        QTRY_VERIFY(!app.original_text.empty());
        const std::u32string text = app.original_text;
        const long long s0 = find(text, U"株式会社架空商事（");
        QVERIFY(s0 >= 0);

        app._quick_add_with_range(s0, s0 + 9, "株式会社架空商事（", "COMPANY");
        int wide = 0;
        for (const auto& d : app.detections)
            if (d.source == "forced" && d.start == s0 && d.end == s0 + 9) wide = d.id;
        QVERIFY(wide > 0);
        QVERIFY(app.masked_pane->id_range(wide));
        app._unmask_span_once(wide);
        QVERIFY(app.masked_pane->content().find(U"株式会社架空商事（以下") != std::u32string::npos);

        app._quick_add_with_range(s0, s0 + 8, "株式会社架空商事", "COMPANY");
        const std::u32string preview = app.masked_pane->content();
        QVERIFY(preview.find(U"株式会社架空商事") == std::u32string::npos);
        QVERIFY(QString::fromStdU32String(preview).contains(
            QRegularExpression(R"(\[COMPANY_\d\d\]（以下「甲」という。）)")));

        const std::string s = save_path_of(fx, f);
        save_and_wait(app, fx, s);
        if (QTest::currentTestFailed()) return;
        QVERIFY(fs::exists(s));
        const std::u32string saved = saved_text(f, s, app);
        QVERIFY2(saved.find(U"株式会社架空商事") == std::u32string::npos, to_utf8(saved).c_str());
        if (f == "pdf") QVERIFY(inspect_pdf(s, {"株式会社架空商事"}).passed);
        expect_all_agree(app, f, s);
        // The report's masked column and the CSV name the manual mask's label.
        const SavePaths p = save_paths_for(s);
        const Detection* manual = nullptr;
        for (const auto& d : app.detections)
            if (d.source == "forced" && d.enabled && d.start == s0 && d.end == s0 + 8) manual = &d;
        QVERIFY(manual);
        const std::string label = to_utf8(app._replacement_for(*manual));
        QVERIFY2(std::regex_match(label, std::regex(R"(\[COMPANY_\d\d\])")), label.c_str());
        QVERIFY(testing::read_text(p.report).find(label + "（以下「甲」") != std::string::npos);
        bool row = false;
        for (const auto& r : csv_rows(p.csv))
            if (r.size() > 4 && r[3] == "株式会社架空商事" && r[4] == label) row = true;
        QVERIFY(row);
    }
    void unmask_then_mask_of_an_overlapping_range_saves_it_masked_data() {
        add_each_format();
    }

    // The reverse order: a manual mask, then マスキングを外す on it, with the
    // engine's own finding over part of the same characters. The range comes
    // back in clear everywhere.
    void unmask_after_a_manual_mask_leaves_the_range_in_clear() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        open_and_wait(app, fx, "txt", write_contract(fx, "txt"));
        QTRY_VERIFY(by_text(app, "山田太郎"));
        const std::u32string text = app.original_text;
        const long long s0 = find(text, U"担当：山田太郎");
        // Seven code points, the label's three and the name's four, so the engine's finding for
        // the name lies entirely inside the manual range.
        app._quick_add_with_range(s0, s0 + 7, "担当：山田太郎", "PERSON");
        int manual = 0;
        for (const auto& d : app.detections)
            if (d.source == "forced" && d.start == s0 && d.end == s0 + 7) manual = d.id;
        QVERIFY(manual > 0);
        // The contract has this label once, so its absence shows that the manual mask took the
        // place of the narrower finding.
        QVERIFY(app.masked_pane->content().find(U"担当：") == std::u32string::npos);
        app._unmask_span_once(manual);
        // Taking away the manual mask alone would bring the engine's label back. Both the label
        // text and the name must be readable.
        QVERIFY(app.masked_pane->content().find(U"乙の担当：山田太郎") != std::u32string::npos);
        const std::string s = save_path_of(fx, "txt");
        save_and_wait(app, fx, s);
        if (QTest::currentTestFailed()) return;
        QVERIFY(testing::read_text(s).find("乙の担当：山田太郎") != std::string::npos);
        // With the name in clear the other findings still have to agree in the preview and the
        // files, and a CSV row for the unmasked range would fail there.
        expect_all_agree(app, "txt", s);
    }

    // A save with no decision at all: dates, addresses, companies and names
    // carry the engine's own replacements in the preview and in every file.
    void clean_save_output_preview_report_and_csv_agree() {
        QFETCH(QString, format);
        const std::string f = format.toStdString();
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        open_and_wait(app, fx, f, write_contract(fx, f));
        QTRY_VERIFY(by_text(app, "山田太郎"));
        const std::string s = save_path_of(fx, f);
        save_and_wait(app, fx, s);
        if (QTest::currentTestFailed()) return;
        QVERIFY(fs::exists(s));
        expect_all_agree(app, f, s);
        // The engine's numbered label, not a bare type label.
        const std::string preview = to_utf8(app.masked_pane->content());
        QVERIFY2(std::regex_search(preview, std::regex(R"(乙の担当：\[PERSON_\d+\])")),
                 preview.c_str());
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("]   save check: saved document matches the review state")));
    }
    void clean_save_output_preview_report_and_csv_agree_data() {
        add_each_format();
    }

    // A run whose masked document does not match the review state (here the
    // controller's output is altered after the run) fails the save with a
    // clear message and leaves nothing at the chosen place.
    void a_saved_document_that_differs_fails_the_save_and_leaves_no_file() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingAppOptions o = fx.options();
        o.save_process_file = [](AppController& c, const std::string& path) {
            ProcessResult r = c.process_file(path);
            std::ofstream(r.out_masked_path, std::ios::app) << "株式会社架空商事";
            return r;
        };
        MaskingApp app(o);
        open_and_wait(app, fx, "txt", write_contract(fx, "txt"));
        QTRY_VERIFY(by_text(app, "山田太郎"));
        const std::string s = (fs::path(folder(fx, "D")) / "masked_c.txt").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(app.status_label->text(), QString("保存エラー"));
        QCOMPARE(fx.count_boxes("保存エラー"), 1);
        QVERIFY2(fx.boxes.back().text.startsWith("保存を中止しました。保存された文書が確認画面の内容と一致しません"),
                 qPrintable(fx.boxes.back().text));
        QVERIFY(fx.boxes.back().text.contains("株式会社架空商事"));
        QCOMPARE(fx.count_boxes("確定保存完了"), 0);
        const SavePaths p = save_paths_for(s);
        for (const std::string& file : {p.masked, p.masked + ".part~", p.report, p.csv})
            QVERIFY2(!fs::exists(file), file.c_str());
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("]   save check FAILED: ")));
        QVERIFY(app.unsaved_changes == false || !app.detections.empty());
    }

    // ---- report button ----


    // After a save the report button opens the report the closing box
    // listed; a machine without a browser is told where the file is.
    void the_report_button_opens_the_saved_report_and_says_when_no_browser_opens() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingAppOptions o = fx.options();
        bool browser = true;
        std::vector<QUrl> urls;
        // Captures `browser` and `urls` by reference, which is why both are declared before the
        // app. The return value tells the app whether a browser could be started, so flipping
        // `browser` simulates a machine without one.
        o.open_url = [&](const QUrl& url) {
            urls.push_back(url);
            return browser;
        };
        MaskingApp app(o);
        app._open_path(write_contract(fx, "txt"));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "山田太郎"));
        const std::string s = save_path_of(fx, "txt");
        save_and_wait(app, fx, s);
        if (QTest::currentTestFailed()) return;
        QVERIFY(fx.boxes.back().text.contains("出力フォルダにも保存しました"));
        app._open_report();
        QCOMPARE(urls.size(), size_t(1));
        // The report beside the saved document is opened, although the output folder holds one
        // too.
        QCOMPARE(urls[0].toLocalFile().toStdString(), save_paths_for(s).report);
        browser = false;
        const auto before = fx.boxes.size();
        app._open_report();
        // Exactly one new box, and it has to give the path so that the user can open the file by
        // hand.
        QCOMPARE(fx.boxes.size(), before + 1);
        QVERIFY(fx.boxes.back().text.startsWith("レポートを開くブラウザを起動できませんでした。"));
        QVERIFY(fx.boxes.back().text.contains(QString::fromStdString(save_paths_for(s).report)));
    }

    void the_report_button_regenerates_from_the_review_state_and_opens_it() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app._open_report();
        QCOMPARE(fx.boxes.back().text, QString("先に文書を開いて解析を完了してください（「文書を開く」）"));
        app._open_path(fx.write_file("a.txt", SMALL));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(by_text(app, "鈴木一郎"));
        by_text(app, "鈴木一郎")->mask_override = "乙担当者";
        app._open_report();
        QCOMPARE(fx.opened_urls.size(), size_t(1));
        QCOMPARE(fx.opened_urls[0].toLocalFile().toStdString(), app.last_result->out_report_html);
        QVERIFY(!fx.boxes.empty() && !fx.boxes.back().text.contains("ブラウザ"));
        QVERIFY(fx.opened_urls[0].toString().startsWith("file:///"));
        const std::string html = testing::read_text(app.last_result->out_report_html);
        QVERIFY(html.find("乙の担当：乙担当者") != std::string::npos);
        QVERIFY(testing::flushed_log(app).contains(testing::in_panel("] report regenerated from GUI state")));
    }
};

}  // namespace mireval

// Defines main and the application object that LendApplication lends out. The test class is
// declared in a .cpp file, so its moc output has to be included here, after the class, for its
// slots to be found and linked.
QTEST_MAIN(mireval::SaveWorkerTest)
#include "save_worker_test.moc"
