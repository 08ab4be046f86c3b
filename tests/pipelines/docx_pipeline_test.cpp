#include "docx_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>

#include "docx_fixture.h"
#include "errors.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace fixture;

// --- pure helpers -------------------------------------------------------------

TEST(MapHitToSegments, Pieces) {
    // Segment texts "abc", "" and "de": analysis text "abc\n\nde\n".
    std::vector<Segment> segs(3);
    segs[0] = {"P000000", "P", {}, U"abc", 0, 3};
    segs[1] = {"P000001", "P", {}, U"", 4, 4};
    segs[2] = {"C000002", "C", {}, U"de", 5, 7};
    auto piece = [](const char* id, size_t a, size_t b, bool overlap) {
        return SegmentPiece{id, a, b, overlap};
    };
    struct Case {
        long long start, end;
        std::vector<SegmentPiece> expected;
    };
    const std::vector<Case> cases = {
        {0, 2, {piece("P000000", 0, 2, false)}},
        {1, 3, {piece("P000000", 1, 3, false)}},
        {2, 6, {piece("P000000", 2, 3, true), piece("C000002", 0, 1, true)}},
        {0, 7, {piece("P000000", 0, 3, true), piece("C000002", 0, 2, true)}},
        {3, 4, {}},
        {3, 5, {}},
        {5, 7, {piece("C000002", 0, 2, false)}},
        {6, 20, {piece("C000002", 1, 2, true)}},
        {-5, 1, {piece("P000000", 0, 1, true)}},
        {8, 9, {}},
    };
    for (const auto& c : cases) {
        const auto got = map_hit_to_segments(json{{"start", c.start}, {"end", c.end}}, segs);
        ASSERT_EQ(got.size(), c.expected.size()) << c.start << "-" << c.end;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].seg_id, c.expected[i].seg_id) << c.start << "-" << c.end;
            EXPECT_EQ(got[i].local_start, c.expected[i].local_start) << c.start << "-" << c.end;
            EXPECT_EQ(got[i].local_end, c.expected[i].local_end) << c.start << "-" << c.end;
            EXPECT_EQ(got[i].overlap, c.expected[i].overlap) << c.start << "-" << c.end;
        }
    }
    EXPECT_THROW(map_hit_to_segments(json{{"start", 1}}, segs), Error);
    EXPECT_THROW(map_hit_to_segments(json{{"start", "1"}, {"end", 2}}, segs), Error);
}

TEST(PieceReplacement, BlackBoxesAreRecounted) {
    const std::vector<std::tuple<std::u32string, long long, std::u32string, bool>> cases = {
        {U"■■■", 2, U"■■", true},
        {U"■", 4, U"■■■■", true},
        {U"■■■", 0, U"", true},
        {U"■■■", -1, U"", true},
        {U"[PERSON_01]", 3, U"[PERSON_01]", false},
        {U"■a", 2, U"■a", false},
        {U"", 2, U"", false},
        {U"東京都千代田区", 12, U"東京都千代田区", false},
    };
    for (const auto& [full, len, expected, black] : cases) {
        EXPECT_EQ(_piece_replacement(full, len), expected) << to_utf8(full) << " " << len;
        EXPECT_EQ(_is_black_replacement(full), black) << to_utf8(full);
    }
}

// --- with a real engine ---------------------------------------------------------

class DocxPipeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        base_ = new fs::path(fs::temp_directory_path() / "mireval_docx_pipeline_engine");
        fs::remove_all(*base_);
        fs::create_directories(*base_ / "resources" / "dict");
        std::ofstream(*base_ / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
        engine_ = new MaskingEngine((*base_ / "resources" / "masking_policy.yaml").string(),
                                    base_->string());
    }
    static void TearDownTestSuite() {
        delete engine_;
        fs::remove_all(*base_);
        delete base_;
    }
    void SetUp() override {
        engine_->policy["output"]["mode"] = "LABEL";
        engine_->set_runtime_overrides({}, json::array());
    }
    static MaskingEngine& engine() { return *engine_; }

    static std::vector<std::string> texts(const fs::path& docx) {
        std::vector<std::string> out;
        for (const auto& s : extract_docx_segments(docx.string()).segments)
            out.push_back(to_utf8(s.text));
        return out;
    }

  private:
    static inline fs::path* base_ = nullptr;
    static inline MaskingEngine* engine_ = nullptr;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

TEST_F(DocxPipeline, ForcedSpansAreWrittenPieceByPiece) {
    struct Case {
        const char* name;
        const char* mode;
        size_t start, end;
        std::vector<std::string> expected;  // paragraph texts; {R} is the hit's replacement
        const char* reason;                 // nullptr: the engine's own reason
    };
    const std::vector<Case> cases = {
        {"inside one paragraph", "LABEL", 1, 3, {"A{R}DEF", "GHIJKL"}, nullptr},
        {"across two paragraphs, label",
         "LABEL",
         3,
         10,
         {"ABC{R}", "{R}JKL"},
         "warning:segment_overlap_applied"},
        {"across two paragraphs, black",
         "BLACK",
         3,
         10,
         {"ABC■■■", "■■■JKL"},
         "warning:segment_overlap_applied"},
        {"two characters in black mode", "BLACK", 0, 2, {"■■CDEF", "GHIJKL"}, nullptr},
        {"separator only", "LABEL", 6, 7, {"ABCDEF", "GHIJKL"}, "warning:segment_not_found"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", {.body = para("ABCDEF") + para("GHIJKL")});
        engine().policy["output"]["mode"] = c.mode;
        engine().set_runtime_overrides({}, json::array({{{"start", c.start}, {"end", c.end}}}));
        const MaskResult direct = engine().mask_text_with_report(U"ABCDEF\nGHIJKL\n", "in.docx");

        const PipelineResult r = process_docx_file(
            (dir / "in.docx").string(), (dir / "out" / "masked.docx").string(), engine());

        EXPECT_EQ(r.out_path, (dir / "out" / "masked.docx").string()) << c.name;
        EXPECT_EQ(to_utf8(r.original_text), "ABCDEF\nGHIJKL\n") << c.name;
        EXPECT_EQ(r.masked_text, direct.masked_text) << c.name;
        EXPECT_EQ(r.report["original_text_used"], "ABCDEF\nGHIJKL\n") << c.name;
        EXPECT_EQ(r.report["masked_text_generated"], to_utf8(r.masked_text)) << c.name;
        EXPECT_EQ(r.report["docx_warnings"], json::array()) << c.name;
        EXPECT_EQ(r.report["review"], direct.report["review"]) << c.name;
        ASSERT_EQ(r.report["hits"].size(), 1u) << c.name;
        const json& hit = r.report["hits"][0];
        if (c.reason) {
            EXPECT_EQ(hit["reason"], c.reason) << c.name;
            EXPECT_EQ(hit["review_flag"], true) << c.name;
        } else {
            EXPECT_EQ(hit, direct.report["hits"][0]) << c.name;
        }
        std::vector<std::string> expected;
        for (const auto& e : c.expected)
            expected.push_back(replace_all(e, "{R}", hit["replacement"]));
        EXPECT_EQ(texts(dir / "out" / "masked.docx"), expected) << c.name;
    }
    // The engine's masked text keeps its minimum black length; the document does not.
    engine().policy["output"]["mode"] = "BLACK";
    engine().set_runtime_overrides({}, json::array({{{"start", 0}, {"end", 2}}}));
    EXPECT_TRUE(
        starts_with(engine().mask_text_with_report(U"ABCDEF\nGHIJKL\n").masked_text, U"■■■CDEF"));
}

TEST_F(DocxPipeline, ResidualTermsAreReportedPerPart) {
    const std::string name = "山田太郎";
    const std::string body = "<w:p><w:r><w:t>担当：</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>" +
                             name + "</w:t></w:r></w:p>";
    const std::string deleted = R"(<w:p><w:del w:id="1" w:author="a"><w:r><w:delText>)" + name +
                                "</w:delText></w:r></w:del></w:p>";
    const std::string text_box =
        "<w:p><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>山田</w:t></w:r><w:r><w:t>太郎</w:t>"
        "</w:r></w:p></w:txbxContent></w:pict></w:r></w:p>";
    const std::string footnotes = "<w:footnotes" + NS + R"(><w:footnote w:id="1"><w:p><w:r><w:t>)" +
                                  name + "様</w:t></w:r></w:p></w:footnote></w:footnotes>";
    const std::string core =
        R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator>)" +
        name + "</dc:creator></cp:coreProperties>";
    struct Case {
        const char* name;
        std::string extra_body;
        bool with_footnotes;
        bool with_creator;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"only in the body", "", false, false, {}},
        {"tracked deletion",
         deleted,
         false,
         false,
         {"warning:track_changes_detected", "warning:docx_residual_term (word/document.xml)"}},
        {"text box split over runs",
         text_box,
         false,
         false,
         {"warning:docx_residual_term (word/document.xml)"}},
        {"footnote and document properties",
         "",
         true,
         true,
         {"warning:docx_residual_term (docProps/core.xml)",
          "warning:docx_residual_term (word/footnotes.xml)"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DocxLayout layout{.body = body + c.extra_body};
        if (c.with_footnotes) layout.extra_parts.push_back({"word/footnotes.xml", footnotes});
        auto entries = docx_entries(layout);
        for (auto& e : entries)
            if (c.with_creator && e.name == "docProps/core.xml") e.data = core;
        write_zip(dir / "in.docx", entries);
        engine().set_runtime_overrides({}, json::array({{{"start", 3}, {"end", 7}}}));

        const PipelineResult r =
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        EXPECT_EQ(r.report["hits"][0]["original"], name) << c.name;
        EXPECT_EQ(r.report["docx_warnings"], json(c.warnings)) << c.name;
        EXPECT_EQ(texts(dir / "masked.docx").front(),
                  "担当：" + r.report["hits"][0]["replacement"].get<std::string>())
            << c.name;
    }
}

// A paragraph's runs with their spans in the analysis text.
struct RunSpan {
    size_t start, end;
    std::string text, properties;
};

std::vector<std::vector<RunSpan>> run_spans(const DocxExtraction& ex) {
    std::vector<std::vector<RunSpan>> out;
    const WordNames* w = &ex.document->main_part().w;
    for (const Segment& s : ex.segments) {
        std::vector<DocxParagraph> paragraphs;
        if (s.kind == "P") paragraphs.emplace_back(s.obj, w);
        if (s.kind == "C") paragraphs = DocxCell(s.obj, w).paragraphs();
        std::vector<RunSpan> spans;
        size_t pos = s.global_start;
        for (const auto& p : paragraphs) {
            for (const auto& run : p.runs()) {
                const std::u32string t = run.text();
                spans.push_back({pos, pos + t.size(), to_utf8(t), xml_to_string(run.properties())});
                pos += t.size();
            }
            ++pos;
        }
        out.push_back(std::move(spans));
    }
    return out;
}

TEST_F(DocxPipeline, MaskedOutputHoldsNoMaskedTermAndKeepsFormatting) {
    TempDir dir;
    DocxLayout layout;
    layout.header =
        "<w:p><w:r><w:rPr><w:sz "
        "w:val=\"18\"/></w:rPr><w:t>連絡先：info@kakuu-shoji.co.jp</w:t></w:r></w:p>";
    layout.body =
        R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>業務委託契約書</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:b/><w:color w:val="FF0000"/></w:rPr><w:t>メール：</w:t></w:r>)"
        R"(<w:r><w:rPr><w:i/></w:rPr><w:t>taro.yamada@example.com</w:t></w:r>)"
        R"(<w:r><w:rPr><w:u w:val="single"/></w:rPr><w:t>までご連絡ください。</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">電話：</w:t></w:r><w:r><w:rPr><w:rFonts w:ascii="Arial"/></w:rPr><w:t>03-1234-5678</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:highlight w:val="yellow"/></w:rPr><w:t>本契約は甲乙協議の上で締結する。</w:t></w:r></w:p>)" +
        table({row({para("ＦＡＸ"),
                    "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>03-9876-5432</w:t></w:r></w:p>"}),
               row({para("URL"), para("https://www.kakuu-shoji.co.jp/contact")})});
    write_docx(dir / "in.docx", layout);

    const PipelineResult r =
        process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());

    std::vector<std::pair<size_t, size_t>> masked_spans;
    std::vector<std::string> masked_terms;
    for (const auto& h : r.report["hits"]) {
        if (h["reason"].get<std::string>().starts_with("keep")) continue;
        masked_spans.emplace_back(h["start"].get<size_t>(), h["end"].get<size_t>());
        masked_terms.push_back(h["original"]);
    }
    ASSERT_GE(masked_terms.size(), 4u) << r.report["hits"].dump();
    EXPECT_EQ(r.report["docx_warnings"], json::array());

    const DocxExtraction in = extract_docx_segments((dir / "in.docx").string());
    const DocxExtraction out = extract_docx_segments((dir / "masked.docx").string());
    ASSERT_EQ(out.segments.size(), in.segments.size());
    for (const auto& term : masked_terms)
        if (from_utf8(term).size() >= 2) {
            EXPECT_EQ(to_utf8(out.text).find(term), std::string::npos) << term;
        }

    const auto before = run_spans(in);
    const auto after = run_spans(out);
    size_t checked = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        for (const RunSpan& run : before[i]) {
            const bool touched = std::any_of(
                masked_spans.begin(), masked_spans.end(),
                [&](const auto& s) { return run.start < s.second && s.first < run.end; });
            if (touched || run.text.empty()) continue;
            ++checked;
            const bool kept = std::any_of(after[i].begin(), after[i].end(), [&](const RunSpan& o) {
                return o.text == run.text && o.properties == run.properties;
            });
            EXPECT_TRUE(kept) << in.segments[i].seg_id << ": " << run.text << " " << run.properties;
        }
    }
    EXPECT_GE(checked, 5u);
}

TEST_F(DocxPipeline, KeptFindingsLeaveTheDocumentUntouched) {
    // Forced masks carry the reason they are given, so each kind of kept
    // finding can be produced on purpose.
    for (const char* reason : {"keep:allowlist", "keep:parties", "keep:money_no_context"}) {
        TempDir dir;
        write_docx(dir / "in.docx", {.body = para("担当：山田太郎")});
        engine().set_runtime_overrides(
            {}, json::array({{{"start", 3}, {"end", 7}, {"reason", reason}}}));
        const PipelineResult r =
            process_docx_file((dir / "in.docx").string(), (dir / "masked.docx").string(), engine());
        ASSERT_EQ(r.report["hits"].size(), 1u) << reason;
        EXPECT_EQ(r.report["hits"][0]["reason"], reason);
        EXPECT_FALSE(r.report["hits"][0].contains("review_flag")) << reason;
        EXPECT_EQ(r.report["docx_warnings"], json::array()) << reason;
        for (const auto& name : entry_names(dir / "in.docx"))
            EXPECT_EQ(read_entry(dir / "in.docx", name, true),
                      read_entry(dir / "masked.docx", name, true))
                << reason << ": " << name;
    }
}

// --- hostile and broken input ---------------------------------------------------

// A source of `size` blanks, so a bomb need not sit in memory while it is written.
struct BlankSource {
    uint64_t size = 0;
    uint64_t pos = 0;
    zip_error_t error{};
};

zip_int64_t blank_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<BlankSource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const uint64_t n = std::min<uint64_t>(len, s->size - s->pos);
            std::memset(data, ' ', n);
            s->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// A package whose word/document.xml inflates to 300 MB of blanks.
void write_bomb(const fs::path& path) {
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& e : docx_entries({.body = para("x")})) {
        if (e.name == "word/document.xml") {
            static BlankSource blanks;
            blanks = BlankSource{300ull * 1024 * 1024};
            zip_source_t* src = zip_source_function(z, blank_source, &blanks);
            const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, 0);
            ASSERT_GE(idx, 0);
            zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            ASSERT_GE(zip_file_add(z, e.name.c_str(), src, 0), 0);
        }
    }
    ASSERT_EQ(zip_close(z), 0);
}

uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}

// Rewrites the uncompressed size that the local and central headers of
// `name` declare.
void declare_size(const fs::path& path, const std::string& name, uint32_t size) {
    std::string b = slurp(path);
    int patched = 0;
    for (size_t i = 0; i + 46 < b.size(); ++i) {
        const uint32_t sig = le32(b, i);
        size_t size_at = 0, name_len_at = 0, name_at = 0;
        if (sig == 0x04034b50) {
            size_at = i + 22, name_len_at = i + 26, name_at = i + 30;
        } else if (sig == 0x02014b50) {
            size_at = i + 24, name_len_at = i + 28, name_at = i + 46;
        } else {
            continue;
        }
        if (le16(b, name_len_at) != name.size() || b.compare(name_at, name.size(), name) != 0)
            continue;
        for (int k = 0; k < 4; ++k) b[size_at + k] = static_cast<char>((size >> (8 * k)) & 0xFF);
        ++patched;
    }
    ASSERT_EQ(patched, 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

TEST_F(DocxPipeline, HostileInputFailsCleanly) {
    TempDir dir;
    const fs::path sources = dir / "sources";
    fs::create_directories(sources);
    struct Case {
        std::string name;
        fs::path path;
        std::string message;  // part of the error text
    };
    std::vector<Case> cases;
    auto add = [&](const std::string& name, const std::vector<ZipEntry>& entries,
                   const std::string& message) {
        const fs::path p = sources / (std::to_string(cases.size()) + ".docx");
        write_zip(p, entries);
        cases.push_back({name, p, message});
    };
    const auto valid = docx_entries({.body = para("本文")});

    {
        const fs::path p = sources / "text.docx";
        std::ofstream(p) << "これは zip ではない";
        cases.push_back({"not a zip", p, "not a zip archive"});
        const fs::path empty = sources / "empty.docx";
        std::ofstream(empty).flush();
        cases.push_back({"empty file", empty, "not a zip archive"});
    }
    {
        auto e = valid;
        std::erase_if(e, [](const ZipEntry& x) { return x.name == "word/document.xml"; });
        add("no word/document.xml", e, "no word/document.xml");
    }
    {
        auto e = valid;
        e[2].data = "<w:document" + NS + "><w:body><w:p></w:body></w:document>";
        add("malformed XML", e, "malformed XML in word/document.xml");
    }
    {
        auto e = valid;
        e[2].data = "<w:document" + NS + "><w:bodx/></w:document>";
        add("no body", e, "has no document body");
    }
    {
        auto e = valid;
        std::string deep;
        for (int i = 0; i < 5000; ++i) deep += "<w:hyperlink>";
        for (int i = 0; i < 5000; ++i) deep += "</w:hyperlink>";
        e[2].data = "<w:document" + NS + "><w:body><w:p>" + deep + "</w:p></w:body></w:document>";
        add("containers nested without end", e, "nested too deeply");
    }
    {
        auto e = valid;
        e.push_back({"../evil.xml", "<x/>"});
        add("entry name with ..", e, "unsafe entry name: ../evil.xml");
    }
    {
        auto e = valid;
        e.push_back({"/etc/evil.xml", "<x/>"});
        add("entry name starting with /", e, "unsafe entry name: /etc/evil.xml");
    }
    {
        auto e = valid;
        for (uint64_t i = 0; i < DOCX_MAX_ENTRIES; ++i)
            e.push_back({"word/media/f" + std::to_string(i) + ".bin", ""});
        add("too many entries", e, "too many entries");
    }
    {
        const fs::path honest = sources / "bomb.docx";
        write_bomb(honest);
        cases.push_back({"zip bomb", honest, "word/document.xml is too large"});
        const fs::path lying = sources / "bomb_lying.docx";
        fs::copy_file(honest, lying);
        declare_size(lying, "word/document.xml", 2000);
        cases.push_back(
            {"zip bomb declaring a small size", lying, "inflates beyond the size limit"});
    }

    for (const auto& c : cases) {
        const fs::path out = dir / "out";
        fs::create_directories(out);
        const std::string dst = (out / "masked.docx").string();
        EXPECT_THROW(extract_docx_segments(c.path.string()), DocumentError) << c.name;
        EXPECT_THROW(rewrite_docx_with_maps(c.path.string(), dst, {}), DocumentError) << c.name;
        try {
            process_docx_file(c.path.string(), dst, engine());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DocumentError& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with(c.path.string() + ": ")) << c.name << ": " << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_TRUE(fs::is_empty(out)) << c.name;
        fs::remove_all(out);
    }
}

}  // namespace
}  // namespace mireval
