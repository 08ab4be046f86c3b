// Hostile and ordinary inputs through the controller: nothing is masked as
// noise, no personal item is left readable while the run succeeds, and a
// refused or failed document leaves no output behind.
#include "app_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "atomic_io.h"
#include "batch.h"
#include "bootstrap.h"
#include "engine_policy.h"
#include "errors.h"
#include "pipelines/docx_fixture.h"
#include "policy_loader.h"
#include "post_check.h"
#include "text/utf.h"
#include "tools/text_encoding.h"
#include "text_pipeline.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

using fixture::encode;
using fixture::slurp;

class FailClosedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps apart two checkouts testing on one machine.
        root_ = fs::temp_directory_path() /
                ("mireval_failclosed_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                 "_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", (root_ / "home").c_str(), 1);
        base_ = root_ / "base";
        ensure_bootstrap(base_.string());
        out_ = root_ / "out";
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        fs::remove_all(root_);
    }

    fs::path policy_path() const { return base_ / "resources/masking_policy.yaml"; }
    MaskingEngine& engine() {
        if (!engine_)
            engine_ = std::make_unique<MaskingEngine>(
                load_masking_engine(policy_path().string(), base_.string()));
        return *engine_;
    }
    AppController controller() { return AppController(base_.string(), &engine(), {}, out_.string()); }

    fs::path input(const std::string& name, const std::string& bytes) const {
        const fs::path p = root_ / "in" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Every entry under the output folder, folders left out.
    std::vector<std::string> left_in_out() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(out_, ec), end; !ec && it != end; it.increment(ec))
            if (!it->is_directory()) out.push_back(fs::relative(it->path(), out_).string());
        return out;
    }

    fs::path root_, base_, out_;
    std::string old_home_;
    std::unique_ptr<MaskingEngine> engine_;
};

// UTF-16 without a byte-order mark is read as UTF-16; NUL-ridden or
// undecodable bytes are refused rather than masked as noise.
TEST_F(FailClosedTest, EncodingsAreReadOrRefusedNeverMaskedAsNoise) {
    const std::string text =
        "担当：山田太郎\n電話：03-1234-5678\nFAX：03-1234-5679\nメール：taro@example.jp\n";
    struct Case {
        const char* what;
        std::string bytes;
        bool refused;
    };
    std::string nul_noise;
    for (int i = 0; i < 400; ++i) nul_noise += (i % 3 ? std::string(1, '\0') : std::string("a"));
    // UTF-8 with every other character cut short.
    std::string bad_bytes;
    for (int i = 0; i < 200; ++i) bad_bytes += i % 2 ? "\xe5\xb1" : "山";
    const Case cases[] = {
        {"UTF-16LE without BOM", encode(text, "UTF-16LE"), false},
        {"UTF-16BE without BOM", encode(text, "UTF-16BE"), false},
        {"UTF-16LE without BOM, no ASCII", encode("担当：山田太郎。電話：〇三の一二三四", "UTF-16LE"), false},
        {"UTF-8", text, false},
        {"Shift_JIS", encode(text, "Shift_JIS"), false},
        {"mostly NULs", nul_noise, true},
        {"mostly undecodable bytes", bad_bytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        const fs::path in = input("enc.txt", c.bytes);
        if (c.refused) {
            try {
                controller().process_file(in.string());
                ADD_FAILURE() << "masked as text";
            } catch (const DocumentError& e) {
                EXPECT_NE(std::string(e.what()).find("not readable text"), std::string::npos) << e.what();
            }
            EXPECT_EQ(left_in_out(), std::vector<std::string>{});
            continue;
        }
        const ProcessResult r = controller().process_file(in.string());
        const std::string masked = slurp(r.out_masked_path);
        for (const char* secret : {"山田太郎", "1234-5678", "1234-5679", "taro@example.jp"})
            EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
        EXPECT_EQ(masked.find('\0'), std::string::npos);
        EXPECT_NE(masked.find("[PERSON_01]"), std::string::npos) << masked;
    }
}

// Bytes that are no text are refused even where an encoding guess decodes
// them without an error (a single-byte guess decodes any bytes at all), by
// their first bytes or by what the decoded text is made of, piece by piece;
// real texts in the encodings a user has go through, colour codes included.
TEST_F(FailClosedTest, BytesThatAreNotTextAreRefusedWhateverTheEncodingGuess) {
    const std::string line = "担当：山田太郎　電話：03-1234-5678　本契約の条項に従う。\n";
    std::string contract;
    while (contract.size() < 400 * 1024) contract += line;
    // Bytes that look arbitrary (a compressed or encrypted part), the same on
    // every run.
    std::string noise;
    for (uint32_t x = 12345; noise.size() < 6000;) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 24);
    }
    std::string log;
    for (int i = 0; i < 300; ++i) log += "\x1b[32mINFO\x1b[0m job " + std::to_string(i) + " tel 03-1234-5678\n";
    const std::string english =
        "\u201cThe Agreement\u201d is signed \u2014 it\u2019s final. Contact: tel 03-1234-5678\n";
    std::string english_text;
    for (int i = 0; i < 60; ++i) english_text += english;
    std::string russian;
    for (int i = 0; i < 60; ++i) russian += "Договор поставки заключён. Телефон: 03-1234-5678.\n";
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;  // nullptr: masked
    };
    const Case cases[] = {
        {"UTF-8", contract, nullptr},
        {"Shift_JIS", encode(contract, "Shift_JIS"), nullptr},
        {"EUC-JP", encode(contract, "EUC-JP"), nullptr},
        {"UTF-16 with BOM", encode(line + line, "UTF-16"), nullptr},
        {"English in windows-1252, curly quotes", encode(english_text, "windows-1252"), nullptr},
        {"Russian in windows-1251", encode(russian, "windows-1251"), nullptr},
        {"a log with colour codes", log, nullptr},
        {"0xFF filling, read as Latin-1", std::string(100000, '\xFF'), "hardly ever a space"},
        {"a short 0xFF filling", std::string(600, '\xFF'), "hardly ever a space"},
        {"an SQLite database", std::string("SQLite format 3\0", 16) + line, "SQLite database"},
        {"an xz archive", std::string("\xFD" "7zXZ\0", 6) + line, "xz archive"},
        {"a Zstandard archive", "\x28\xB5\x2F\xFD" + line, "Zstandard archive"},
        {"a Java class", "\xCA\xFE\xBA\xBE" + line, "a program"},
        {"a text with a binary part inside", contract + noise + contract, "a part of it is not text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        const fs::path in = input("bytes.txt", c.bytes);
        if (c.refusal) {
            try {
                controller().process_file(in.string());
                ADD_FAILURE() << "masked as text";
            } catch (const DocumentError& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            EXPECT_EQ(left_in_out(), std::vector<std::string>{});
            continue;
        }
        const ProcessResult r = controller().process_file(in.string());
        const std::string masked = slurp(r.out_masked_path);
        EXPECT_EQ(masked.find("1234-5678"), std::string::npos);
        EXPECT_NE(masked.find("[PHONE]"), std::string::npos) << masked.substr(0, 200);
    }
}

// The texts the product ships and is measured on all read as text.
TEST(TextChecks, EveryShippedAndEvaluatedTextIsText) {
    size_t seen = 0;
    for (const char* dir : {"samples", "bench/eval/docs", "bench/eval/clean"}) {
        for (const auto& e : fs::directory_iterator(fs::path(MIREVAL_SOURCE_DIR) / dir)) {
            if (e.path().extension() != ".txt") continue;
            SCOPED_TRACE(e.path().string());
            ++seen;
            const std::string bytes = slurp(e.path());
            EXPECT_EQ(binary_format_of(bytes), "");
            EXPECT_EQ(doubtful_decoding_reason(decode_text_auto(bytes)), "");
        }
    }
    EXPECT_GT(seen, 50u);
}

// A control character inside a value does not split its finding: it is
// dropped from the text the engine reads, and the report's offsets refer to
// that text.
TEST_F(FailClosedTest, ControlCharactersInsideAValueDoNotSplitIt) {
    using namespace std::string_view_literals;
    struct Case {
        std::string line;
        const char* tail;  // the part a split finding would leave in clear
        const char* label;
    };
    const Case cases[] = {
        // Each literal with its own length, the NUL inside included.
        {std::string("担当：山田\0太郎\n"sv), "太郎", "[PERSON_01]"},
        {std::string("電話：03-1234\0-5678\n"sv), "5678", "[PHONE]"},
        {"電話：03-1234\x01-5678\n", "5678", "[PHONE]"},
        {"電話：03-1234\x1b-5678\n", "5678", "[PHONE]"},
        {"電話：03-1234\x7f-5678\n", "5678", "[PHONE]"},
        {"電話：03-1234\xc2\x85-5678\n", "5678", "[PHONE]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const ProcessResult r = controller().process_file(input("ctl.txt", c.line).string());
        const std::string masked = slurp(r.out_masked_path);
        EXPECT_EQ(masked.find(c.tail), std::string::npos) << masked;
        EXPECT_NE(masked.find(c.label), std::string::npos) << masked;
        for (const Hit& h : r.report.mask.hits)
            EXPECT_EQ(to_utf8(r.original_text.substr(h.start, h.end - h.start)), h.original);
    }
    // Tab, line feed, form feed and carriage return are text.
    std::u32string kept = U"a\tb\nc\fd\re";
    EXPECT_EQ(drop_control_chars(kept), 0u);
    std::u32string dropped = std::u32string(U"a") + char32_t(0) + U"b\x1b\x7f\x9f" + U"c";
    EXPECT_EQ(drop_control_chars(dropped), 4u);
    EXPECT_EQ(dropped, U"abc");
}

// Word packages of every kind take the DOCX route and come out as .docx;
// formats no route reads, and bytes that are no text under a text name, are
// refused with nothing written.
TEST_F(FailClosedTest, FormatsAreRoutedOrRefusedByNameAndBytes) {
    for (const char* ext : {".docm", ".dotx", ".dotm", ".DOCM"}) {
        SCOPED_TRACE(ext);
        fs::remove_all(out_);
        const fs::path in = root_ / "in" / (std::string("契約") + ext);
        fs::create_directories(in.parent_path());
        fixture::DocxLayout layout;
        layout.body = fixture::para("担当：山田太郎");
        fixture::write_docx(in, layout);
        const ProcessResult r = controller().process_file(in.string());
        EXPECT_EQ(r.out_masked_path, (out_ / "masked_契約.docx").string());
        const std::string document = fixture::read_entry(r.out_masked_path, "word/document.xml");
        EXPECT_EQ(document.find("山田太郎"), std::string::npos);
        EXPECT_NE(document.find("[PERSON_01]"), std::string::npos);
    }

    struct Refused {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const Refused refused[] = {
        {"a.xlsx", "PK\x03\x04 sheet", "the .xlsx format is not read"},
        {"a.doc", "担当：山田太郎\n", "the .doc format is not read"},
        {"a.rtf", "{\\rtf1 担当：山田太郎}", "the .rtf format is not read"},
        {"a.odt", "PK\x03\x04", "the .odt format is not read"},
        {"a.gif", "GIF89a", "the .gif format is not read"},
        {"zip.txt", "PK\x03\x04\x14\x00\x06\x00 担当：山田太郎", "ZIP package"},
        {"ole.txt", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 担当：山田太郎", "legacy Office file"},
        {"png.txt", "\x89PNG\r\n\x1A\n....", "PNG image"},
        {"noext", "%PDF-1.7\n担当：山田太郎", "PDF document"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_);
        try {
            controller().process_file(input(c.name, c.bytes).string());
            ADD_FAILURE() << "processed";
        } catch (const DocumentError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(left_in_out(), std::vector<std::string>{});
    }
}

// A name its outputs cannot carry is refused before anything is written.
TEST_F(FailClosedTest, NamesThatCannotBeWrittenAreRefusedFirst) {
    struct Case {
        std::string name;
        const char* says;
    };
    const Case cases[] = {
        {"bad\xff\xfename.txt", "not valid UTF-8"},
        {std::string(232, 'a') + ".txt", "too long for its outputs (236 bytes; at most 235)"},
        {std::string(244, 'a') + ".txt", "too long for its outputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        fs::remove_all(out_);
        try {
            controller().process_file(input(c.name, "担当：山田太郎\n").string());
            ADD_FAILURE() << "processed";
        } catch (const DocumentError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(left_in_out(), std::vector<std::string>{});
    }
    // The longest name that fits is masked with all its outputs.
    const ProcessResult r =
        controller().process_file(input(std::string(231, 'b') + ".txt", "担当：山田太郎\n").string());
    for (const auto& p : {r.out_masked_path, r.out_report_html, r.out_payload_json, r.out_csv_path})
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
}

// Links planted where an output or the backup copy goes are replaced, never
// written through.
TEST_F(FailClosedTest, LinksAtOutputPlacesAreNeverWrittenThrough) {
    const fs::path victim = root_ / "victim.txt";
    const char* names[] = {"backup/memo.txt", "masked_memo.txt", "report_memo.txt.html",
                           "review_payload_memo.txt.json", "hits_memo.txt.csv"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::remove_all(out_);
        fs::create_directories(out_ / "backup");
        std::ofstream(victim) << "untouched";
        fs::create_symlink(victim, out_ / name);
        const ProcessResult r = controller().process_file(input("memo.txt", "担当：山田太郎\n").string());
        EXPECT_EQ(slurp(victim), "untouched");
        EXPECT_FALSE(fs::is_symlink(out_ / name));
        EXPECT_TRUE(fs::is_regular_file(out_ / name));
    }
    EXPECT_EQ(slurp(out_ / "backup/memo.txt"), "担当：山田太郎\n");

    // A first start does not create its files through a dangling link.
    const fs::path fresh = root_ / "fresh";
    fs::create_directories(fresh / "resources" / "dict");
    fs::create_symlink(root_ / "planted.txt", fresh / "resources" / "dict" / "custom_keywords.txt");
    ensure_bootstrap(fresh.string());
    EXPECT_FALSE(fs::exists(root_ / "planted.txt"));
    EXPECT_TRUE(fs::is_regular_file(fresh / "resources" / "masking_policy.yaml"));
}

// A step that fails after the masked file was made leaves no output: not the
// masked file, the report, the payload, the CSV nor the backup.
TEST_F(FailClosedTest, AFailedRunLeavesNoOutputs) {
    const fs::path in = input("memo.txt", "担当：山田太郎\n");
    {
        // The CSV cannot take its place (a folder stands there).
        fs::create_directories(out_ / "hits_memo.txt.csv");
        std::ofstream(out_ / "hits_memo.txt.csv" / "x") << "x";
        EXPECT_THROW(controller().process_file(in.string()), FileWriteError);
        std::vector<std::string> left = left_in_out();
        EXPECT_EQ(left, std::vector<std::string>{"hits_memo.txt.csv/x"}) << left.size();
        fs::remove_all(out_);
    }
    {
        // The audit record cannot be appended: the placed outputs go again.
        AppController c = controller();
        c.set_audit_sink([](const json&) { throw Error("the audit log is full"); });
        EXPECT_THROW(c.process_file(in.string()), Error);
        EXPECT_EQ(left_in_out(), std::vector<std::string>{});
    }
}

// Over its size budget, a text is refused before it is read.
TEST_F(FailClosedTest, TextOverItsBudgetIsRefusedBeforeItIsRead) {
    Policy policy = load_policy(policy_path());
    policy["limits"] = {{"text_max_mb", 1}};
    dump_policy(policy, policy_path());
    const fs::path in = input("big.txt", std::string(1024 * 1024 + 1, 'a'));
    try {
        controller().process_file(in.string());
        ADD_FAILURE() << "processed";
    } catch (const DocumentError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than the limit of 1 MB (limits.text_max_mb)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(left_in_out(), std::vector<std::string>{});
    EXPECT_NO_THROW(controller().process_file(input("small.txt", std::string(1024 * 1024, 'a')).string()));

    const DocumentLimits defaults = document_limits_of(json::object());
    EXPECT_EQ(defaults.text_max_bytes, DEFAULT_TEXT_MAX_MB * 1024 * 1024);
    EXPECT_EQ(defaults.docx_max_bytes, DEFAULT_DOCX_MAX_MB * 1024 * 1024);
    EXPECT_EQ(defaults.docx_max_xml_bytes, DEFAULT_DOCX_MAX_XML_MB * 1024 * 1024);
    EXPECT_EQ(defaults.docx_max_xml_nodes, DEFAULT_DOCX_MAX_XML_NODES);
    for (const char* key : {"text_max_mb", "docx_max_mb", "docx_max_xml_mb", "docx_max_xml_nodes"}) {
        for (const char* bad : {"0", "-1", "1.5", "'8'", "true", "2000000000000000"}) {
            const fs::path file = root_ / "limits.yaml";
            std::ofstream(file) << "limits:\n  " << key << ": " << bad << "\n";
            EXPECT_THROW(engine_settings_of(load_policy(file)), PolicyError) << key << ": " << bad;
        }
    }
}

// A DOCX package over its budgets (what its parts inflate to, the elements of
// its XML) is refused before the route reads it.
TEST_F(FailClosedTest, DocxOverItsBudgetsIsRefusedBeforeItIsRead) {
    Policy policy = load_policy(policy_path());
    policy["limits"] = {{"docx_max_mb", 2}, {"docx_max_xml_mb", 1}, {"docx_max_xml_nodes", 500}};
    dump_policy(policy, policy_path());
    struct Case {
        const char* what;
        fixture::DocxLayout layout;
        const char* says;  // nullptr: masked
    };
    fixture::DocxLayout small, many, large, large_xml;
    small.body = fixture::para("担当：山田太郎");
    for (int i = 0; i < 200; ++i) many.body += fixture::para("担当：山田太郎");
    large.body = small.body;
    large.extra_parts.push_back({"word/media/blob.bin", std::string(3 * 1024 * 1024, '\0')});
    // Few elements, many bytes: a part the route would hold parsed.
    large_xml.body = small.body;
    large_xml.extra_parts.push_back(
        {"word/blob.xml", "<a>" + std::string(1536 * 1024, ' ') + "</a>"});
    const Case cases[] = {
        {"within", small, nullptr},
        {"too many elements", many, "more than 500 XML elements (limits.docx_max_xml_nodes)"},
        {"inflates too far", large, "inflate to more than 2 MB (limits.docx_max_mb)"},
        {"XML inflates too far", large_xml, "XML parts inflate to more than 1 MB (limits.docx_max_xml_mb)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        const fs::path in = root_ / "in" / "契約.docx";
        fs::create_directories(in.parent_path());
        fixture::write_docx(in, c.layout);
        if (!c.says) {
            EXPECT_NO_THROW(controller().process_file(in.string()));
            continue;
        }
        try {
            controller().process_file(in.string());
            ADD_FAILURE() << "processed";
        } catch (const DocumentError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(left_in_out(), std::vector<std::string>{});
    }
}

// A failed post-check (a residual the route found after masking) is a failed
// document, never one the tool merely declined, and carries no audit record.
TEST(FailureOutcome, PostCheckFailuresFailAndMessagesNameTheFileOnce) {
    PostCheckResult check;
    check.residuals.push_back({"text", "山田太郎 still extractable", "error"});
    check.compute_severity();
    struct Case {
        const char* what;
        std::function<void()> thrower;
        const char* outcome;
        std::string message;
    };
    const std::string input = "/data/契約.docx";
    const Case cases[] = {
        {"post-check", [&] { throw PostCheckFailedError(check); }, OUTCOME_FAILED,
         PostCheckFailedError(check).what()},
        {"damaged part", [&] { throw DocumentError(input + ": DOCX part word/styles.xml is damaged"); },
         OUTCOME_REFUSED, "DOCX part word/styles.xml is damaged"},
        {"path inside", [&] { throw DocumentError("cannot open " + input + ": No such file"); },
         OUTCOME_REFUSED, "cannot open the file: No such file"},
        {"memory", [] { throw std::bad_alloc(); }, OUTCOME_FAILED, "not enough memory to process the document"},
        {"other", [] { throw Error("disk full"); }, OUTCOME_FAILED, "disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocumentOutcome o;
        o.audit_record = json::object({{"doc_id", "x"}});
        try {
            c.thrower();
        } catch (const std::exception& e) {
            classify_failure(e, o, input);
        }
        EXPECT_EQ(o.outcome, c.outcome);
        EXPECT_EQ(o.message, c.message);
        EXPECT_TRUE(o.audit_record.is_null());
    }
}

// A label is repeated for every finding: a long one is refused when the
// policy is read, not after it has multiplied the output.
TEST(PolicyBounds, LabelFormatsAreBoundedAtLoad) {
    Policy p = json::object();
    p["output"]["label_format"]["PERSON"] = "[" + std::string(MAX_LABEL_FORMAT_CHARS - 2, 'P') + "]";
    EXPECT_NO_THROW(engine_settings_of(p));
    p["output"]["label_format"]["PERSON"] = "[" + std::string(MAX_LABEL_FORMAT_CHARS - 1, 'P') + "]";
    try {
        engine_settings_of(p);
        ADD_FAILURE() << "accepted";
    } catch (const PolicyError& e) {
        EXPECT_NE(std::string(e.what()).find("label_format.PERSON is longer than 100 characters"),
                  std::string::npos)
            << e.what();
    }
}

TEST(StagedFilesTest, FilesAppearTogetherOrNotAtAll) {
    const fs::path dir =
        fs::temp_directory_path() / ("mireval_staged_files_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    {
        StagedFiles set(dir);
        std::ofstream(set.add(dir / "a.txt")) << "a";
        std::ofstream(set.add(dir / "sub" / "a.txt")) << "b";  // folder missing: the commit fails
        EXPECT_THROW(set.commit(), FileWriteError);
        EXPECT_FALSE(fs::exists(dir / "a.txt")) << "a placed file is taken back";
    }
    {
        StagedFiles set(dir);
        set.add(dir / "never.txt");  // not written
        EXPECT_THROW(set.commit(), FileWriteError);
    }
    {
        StagedFiles set(dir);
        std::ofstream(set.add(dir / "a.txt")) << "a";
        std::ofstream(set.add(dir / "b.txt")) << "b";
        set.commit();
    }
    EXPECT_EQ(slurp(dir / "a.txt"), "a");
    EXPECT_EQ(slurp(dir / "b.txt"), "b");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u) << "no staging folder is left";

    // What a killed run left is swept by the next set; a set still alive
    // keeps its files.
    const fs::path dead = dir / STAGING_FOLDER / "killed" / "0";
    fs::create_directories(dead);
    std::ofstream(dead / "masked_x.txt") << "x";
    {
        StagedFiles alive(dir);
        const fs::path staged = alive.add(dir / "c.txt");
        std::ofstream(staged) << "c";
        EXPECT_FALSE(fs::exists(dead));
        StagedFiles other(dir);
        EXPECT_TRUE(fs::exists(staged)) << "a live set is not swept";
        alive.commit();
    }
    EXPECT_EQ(slurp(dir / "c.txt"), "c");
    EXPECT_FALSE(fs::exists(dir / STAGING_FOLDER));
    fs::remove_all(dir);
}

// A work folder that may hold a document's clear text is the process's own:
// made anew under a fresh name, readable by its owner alone, gone with all it
// holds when it is dropped.
TEST(PrivateFolderTest, IsNewOwnerOnlyAndRemovedWithItsFiles) {
    const fs::path parent =
        fs::temp_directory_path() / ("mireval_private_folder_" + std::to_string(::getpid()));
    fs::remove_all(parent);
    fs::create_directories(parent);
    fs::path kept;
    {
        const PrivateFolder a(parent, "work_");
        const PrivateFolder b(parent, "work_");
        EXPECT_NE(a.path(), b.path());
        for (const PrivateFolder* f : {&a, &b}) {
            EXPECT_EQ(f->path().parent_path(), parent);
            EXPECT_TRUE(f->path().filename().string().starts_with("work_"));
            EXPECT_FALSE(fs::is_symlink(f->path()));
            EXPECT_EQ(fs::status(f->path()).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        std::ofstream(a.path() / "in0.docx") << "担当：山田太郎";
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_THROW(PrivateFolder(parent / "missing", "work_"), DocumentError);
    fs::remove_all(parent);
}

}  // namespace
}  // namespace mireval
