/*
 * Tests the application layer, from file-name helpers and the first start to whole runs that turn
 * an input into masked output. The run tests build a base folder with ensure_bootstrap, load an
 * engine from the policy found there and hand a pointer to it to an AppController, so the engine
 * has to outlive the controller. They then check files on disk as well as the returned result.
 * AppTest gives each test a directory tree and HOME of its own; the plain tests need neither.
 */
#include "app_controller.h"
#include "engine_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_paths.h"
#include "bootstrap.h"
#include "pdf/pdf_fixtures.h"
#include "pipelines/docx_fixture.h"
#include "errors.h"
#include "pdf_worker.h"
#include "policy_loader.h"
#include "tools/inflating_pdf.h"
#include "text/utf.h"
#include "tools/text_encoding.h"
#include "text_pipeline.h"
#include "ui_payload.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

using fixture::encode;
using fixture::slurp;

TEST(SafeBasename, Table) {
    // The rows pin how the rules combine. Pairs of dots are replaced from the left, so "x...y"
    // keeps its third dot and gives "x_.y"; both kinds of slash end a folder part; trailing dots
    // and spaces go; and a name with nothing left becomes "document".
    const std::pair<const char*, const char*> cases[] = {
        {"a..b.txt", "a_b.txt"},
        {"dir/契約書?.txt", "契約書_.txt"},
        {"C:\\docs\\memo. . ", "memo"},
        {". . .", "document"},
        {"x...y", "x_.y"},
        {"a<b>c:d\"e|f*g", "a_b_c_d_e_f_g"},
        {"tab\there", "tab_here"},
        {"/tmp/契約書.pdf", "契約書.pdf"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(AppController::_safe_basename(in), out) << in;
}

TEST(Extension, Table) {
    // Only the last path component counts, so the dot in "dir.d/file" gives nothing, and a leading
    // dot as in ".bashrc" starts a name, not an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"REPORT.PDF", ".pdf"}, {"a/b.Docx", ".docx"}, {"memo.md", ".md"},
        {"noext", ""},          {".bashrc", ""},       {"dir.d/file", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(AppController::_extension(in), out) << in;
}

// A first start creates everything; a second creates nothing and keeps edits.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("mireval_app_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The folder is named after the test, so an aborted earlier run may have left files here;
        // they would make a first start look like a second.
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "base");
        // Copied into a string because the pointer from getenv need not survive the setenv that
        // follows.
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        // Must precede the calls under test, since the configuration and output folders are looked
        // up below HOME.
        setenv("HOME", (root_ / "home").c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        fs::remove_all(root_);
    }
    fs::path root_;
    std::string old_home_;
};

TEST_F(AppTest, BootstrapCreatesOnceAndNeverOverwrites) {
    const auto first = ensure_bootstrap((root_ / "base").string());
    // Pins the number of items, so a new bootstrap item has to be counted here.
    ASSERT_EQ(first.size(), 10u);
    for (const auto& [path, created] : first) EXPECT_TRUE(created) << path;
    EXPECT_TRUE(fs::exists(root_ / "home/.config/Mireval_Masking/audit_log.jsonl"));
    EXPECT_EQ(fs::file_size(root_ / "home/.config/Mireval_Masking/audit_log.jsonl"), 0u);
    EXPECT_EQ(get_output_dir(), (root_ / "home/.config/Mireval_Masking/output").string());

    // The temporary stream closes at the end of the statement, so the edit is on disk before the
    // second start looks.
    std::ofstream(root_ / "base/resources/masking_policy.yaml") << "version: 2\n";
    const auto second = ensure_bootstrap((root_ / "base").string());
    for (const auto& [path, created] : second) EXPECT_FALSE(created) << path;
    EXPECT_EQ(slurp(root_ / "base/resources/masking_policy.yaml"), "version: 2\n");
    EXPECT_EQ(slurp(root_ / "base/resources/dict/custom_keywords.txt"), "# カスタムキーワード辞書（1行1語）\n");
}

TEST_F(AppTest, StartupHookWritesTheFiveLineNote) {
    // The note is expected below HOME, so a LOCALAPPDATA inherited from the environment must not
    // be there to redirect it.
    unsetenv("LOCALAPPDATA");
    const std::string note = run_startup_hook("/opt/mireval");
    EXPECT_EQ(note, (root_ / "home/MirevalMasking/logs/runtime_hook.log").string());
    const std::string text = slurp(note);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_NE(text.find("bundle_dir=/opt/mireval\n"), std::string::npos);
    EXPECT_NE(text.find("engine=rule-only\n"), std::string::npos);
    EXPECT_STREQ(std::getenv("MIREVAL_MASKING_BUNDLE_DIR"), "/opt/mireval");
}

TEST_F(AppTest, ShiftJisWithCrLfComesOutAsUtf8WithCrLf) {
    const fs::path base = root_ / "base";
    ensure_bootstrap(base.string());
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
    AppController controller(base.string(), &engine, {}, (root_ / "out").string());

    const std::string utf8 =
        "業務委託契約書\r\n本契約は、甲乙間の取引について定めるものである。\r\n"
        "担当：山田太郎\r\n電話：03-1234-5678\r\n住所：東京都千代田区丸の内一丁目1番1号\r\n";
    const fs::path input = root_ / "契約書.txt";
    std::ofstream(input, std::ios::binary) << encode(utf8, "Shift_JIS");

    ProcessResult r = controller.process_file(input.string());
    const json r_report = process_report_json(r);
    EXPECT_EQ(r.out_masked_path, (root_ / "out" / "masked_契約書.txt").string());
    EXPECT_EQ(to_utf8(r.original_text), utf8);
    const std::string written = slurp(r.out_masked_path);
    EXPECT_EQ(written, to_utf8(r.masked_text));
    EXPECT_NE(written.find("担当：[PERSON_01]\r\n"), std::string::npos) << written;
    // Text that already has CR LF would come out as CR CR LF if the writer translated line ends
    // again.
    EXPECT_EQ(written.find("\r\r"), std::string::npos);
    EXPECT_EQ(written.find("山田太郎"), std::string::npos);
    // Offsets refer to the decoded text.
    for (const auto& h : r_report["hits"]) {
        // Offsets count code points of the decoded text, line ends included, with the end
        // exclusive: 山田太郎 follows 9 + 26 + 3 characters and so runs from 38 to 42.
        const size_t s = h["start"], e = h["end"];
        EXPECT_EQ(to_utf8(r.original_text.substr(s, e - s)), h["original"].get<std::string>());
    }
    EXPECT_TRUE(fs::exists(root_ / "out/backup/契約書.txt"));
    EXPECT_EQ(r_report["original_text_used"], utf8);
}

TEST_F(AppTest, DocxTakesTheDocxRouteWithAllRunOutputs) {
    const fs::path base = root_ / "base";
    ensure_bootstrap(base.string());
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
    AppController controller(base.string(), &engine, {}, (root_ / "out").string());
    // The upper-case extension checks that the route is chosen regardless of case and that the
    // output name keeps it.
    const fs::path input = root_ / "契約.DOCX";
    fixture::DocxLayout layout;
    layout.body = fixture::para("担当：山田太郎") + fixture::para("電話：03-1234-5678");
    fixture::write_docx(input, layout);

    ProcessResult r = controller.process_file(input.string());
    EXPECT_EQ(r.out_masked_path, (root_ / "out" / "masked_契約.DOCX").string());
    for (const auto& p : {r.out_masked_path, r.out_report_html, r.out_payload_json, r.out_csv_path})
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(to_utf8(r.masked_text), "担当：[PERSON_01]\n電話：[PHONE]\n");
    // The part is read out of the archive because a search in the compressed file could miss the
    // name even if it were there.
    const std::string document = fixture::read_entry(r.out_masked_path, "word/document.xml");
    EXPECT_EQ(document.find("山田太郎"), std::string::npos);
    EXPECT_NE(document.find("[PERSON_01]"), std::string::npos);
}

TEST_F(AppTest, ScannedPictureIsReadByOcrAndComesOutAsAnImagePdf) {
    const fs::path base = root_ / "base";
    ensure_bootstrap(base.string());
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
    std::vector<std::string> log;
    AppController controller(base.string(), &engine, [&](const std::string& l) { log.push_back(l); },
                             (root_ / "out").string());
    // A 300 dpi picture of two lines of 12 pt text.
    QImage scan(1500, 300, QImage::Format_Grayscale8);
    scan.fill(Qt::white);
    {
        // The painter has to end before the image is saved, hence the inner block.
        QPainter p(&scan);
        QFont font(testpdf::ipaex_family());
        // 12 pt at 300 dpi is 12 / 72 * 300 = 50 pixels.
        font.setPixelSize(50);
        p.setFont(font);
        p.drawText(QPointF(100, 110), QStringLiteral("担当：山田太郎"));
        p.drawText(QPointF(100, 210), QStringLiteral("電話：03-1234-5678"));
    }
    // 300 dpi in dots per metre: 300 / 0.0254 is about 11811.
    scan.setDotsPerMeterX(11811);
    scan.setDotsPerMeterY(11811);
    const fs::path input = root_ / "scan.PNG";
    ASSERT_TRUE(scan.save(QString::fromStdString(input.string()), "PNG"));

    ProcessResult r = controller.process_file(input.string());
    const json r_report = process_report_json(r);
    EXPECT_EQ(r.out_masked_path, (root_ / "out" / "masked_scan.PNG.pdf").string());
    EXPECT_EQ(testpdf::page_count_of(r.out_masked_path), 1);
    EXPECT_EQ(r_report["ocr_pages"], json::array({1}));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("ocr: page 1 (1/1)", 0) == 0; }),
              1);
    // Read back from disk, so this covers what was written and not only what was built in memory.
    const json payload = load_json(r.out_payload_json);
    EXPECT_EQ(payload["ocr_pages"], json::array({1}));
    std::vector<std::string> originals;
    for (const json& span : payload["spans"]) {
        // The key is written only for hits that have a recognition confidence; here the whole text
        // comes from OCR, so each span must carry it.
        EXPECT_TRUE(span.contains("ocr_confidence")) << span;
        originals.push_back(span["original"]);
    }
    for (const char* expected : {"山田太郎", "03-1234-5678"})
        EXPECT_NE(std::find(originals.begin(), originals.end(), expected), originals.end()) << expected;
    EXPECT_NE(slurp(r.out_report_html).find("文字認識で読み取ったページ 1"), std::string::npos);
}

TEST_F(AppTest, MissingInputAndMissingRoutesFailClearly) {
    const fs::path base = root_ / "base";
    ensure_bootstrap(base.string());
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
    AppController controller(base.string(), &engine, {}, (root_ / "out").string());
    EXPECT_THROW(controller.process_file((root_ / "missing.txt").string()), DocumentError);
    EXPECT_FALSE(fs::exists(root_ / "out/masked_missing.txt"));

    AppController no_engine(base.string(), nullptr, {}, (root_ / "out").string());
    // The file exists, so the error comes from the null engine and not from a missing input.
    std::ofstream(root_ / "a.txt") << "x";
    EXPECT_THROW(no_engine.process_file((root_ / "a.txt").string()), Error);
}

// A PDF that inflates far beyond what its time budget allows is refused
// with no output left behind, and the controller goes on with the next file.
TEST_F(AppTest, PdfOverItsTimeBudgetIsRefusedWithoutOutput) {
    // Checked first so that a missing worker program shows up as such and not as a wrong error
    // further down.
    ASSERT_FALSE(pdf_worker_executable().empty()) << "mireval-mask is not built";
    const fs::path base = root_ / "base";
    ensure_bootstrap(base.string());
    const fs::path policy_path = base / "resources/masking_policy.yaml";
    Policy policy = load_policy(policy_path);
    policy["limits"] = {{"pdf_seconds", 1}};
    // The limit reaches the run through the policy file, so it has to be saved before the engine
    // is loaded.
    dump_policy(policy, policy_path);
    MaskingEngine engine = load_masking_engine(policy_path.string(), base.string());
    AppController controller(base.string(), &engine, {}, (root_ / "out").string());

    const fs::path bomb = root_ / "bomb.pdf";
    fixture::write_inflating_pdf(bomb, 200);
    ASSERT_LT(fs::file_size(bomb), 2u << 20);
    try {
        controller.process_file(bomb.string());
        FAIL() << "the bomb was processed";
    } catch (const ProcessingLimitError& e) {
        EXPECT_NE(std::string(e.what()).find("bomb.pdf exceeds the processing limits: not done within 1 s"),
                  std::string::npos)
            << e.what();
    }
    std::vector<std::string> left;
    // The backup folder is exempt, as a run may keep a copy of its input there.
    for (const auto& entry : fs::directory_iterator(root_ / "out"))
        if (entry.path().filename() != "backup") left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();

    std::ofstream(root_ / "next.txt") << "担当：山田太郎\n";
    EXPECT_TRUE(fs::exists(controller.process_file((root_ / "next.txt").string()).out_masked_path));
}

TEST(ProcessingLimits, ReadFromThePolicyWithDefaults) {
    const struct {
        const char* limits_yaml;  // the `limits` value, or "" for none
        double seconds;
        long long memory_mb;
    } good[] = {
        {"", DEFAULT_PDF_SECONDS, DEFAULT_PDF_MEMORY_MB},
        {"~", DEFAULT_PDF_SECONDS, DEFAULT_PDF_MEMORY_MB},
        {"{pdf_seconds: 2.5}", 2.5, DEFAULT_PDF_MEMORY_MB},
        {"{pdf_memory_mb: 512, pdf_seconds: ~}", DEFAULT_PDF_SECONDS, 512},
    };
    // A limit has to be a finite, positive number: lists, quoted numbers and booleans are refused,
    // and so is a memory limit of 10, which is positive but too small.
    const char* bad[] = {"[1]", "{pdf_seconds: 0}", "{pdf_seconds: -3}", "{pdf_seconds: '10'}",
                         "{pdf_seconds: .inf}", "{pdf_memory_mb: 10}", "{pdf_memory_mb: yes}",
                         "{pdf_memory_mb: 1e12}"};
    const fs::path file = fs::temp_directory_path() / "mireval_limits_policy.yaml";
    auto policy_with = [&](const std::string& limits) {
        // The stream closes within the statement, so load_policy sees the whole file. Without
        // limits a plain version line is written, so the document is still a mapping; "~" gives
        // "limits: ~", a null that counts as not given.
        std::ofstream(file) << (limits.empty() ? std::string("version: 1\n") : "limits: " + limits + "\n");
        return load_policy(file);
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.limits_yaml);
        const ProcessingLimits l = processing_limits_of(policy_with(c.limits_yaml));
        EXPECT_EQ(l.seconds, c.seconds);
        EXPECT_EQ(l.memory_mb, c.memory_mb);
    }
    // The policy is loaded inside the macro, so a PolicyError from load_policy would pass as well
    // as one from processing_limits_of.
    for (const char* b : bad) EXPECT_THROW(processing_limits_of(policy_with(b)), PolicyError) << b;
    fs::remove(file);
}

TEST(DecodeText, InvalidBytesBecomeReplacementCharacters) {
    // The byte 0xFF never occurs in valid UTF-8. It becomes one U+FFFD, and the characters on both
    // sides survive.
    EXPECT_EQ(decode_text_auto("本契約は、甲乙間の取引について定めるものである。担当：山田太郎\xff。以上。\n"),
              U"本契約は、甲乙間の取引について定めるものである。担当：山田太郎\uFFFD。以上。\n");
    EXPECT_EQ(decode_text_auto(""), U"");
    EXPECT_EQ(decode_text_auto("山田\r\n"), U"山田\r\n");
}

}  // namespace
}  // namespace mireval
