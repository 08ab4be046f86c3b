// The DOCX route on a generated 200-page contract: about 4,000 paragraphs of
// the benchmark corpus (label runs in bold, values in plain runs) and a table
// every 50 paragraphs, run through process_docx_file with a real engine.
// `docx_bench runs [N]` times instead one paragraph of N/4, N/2 and N runs.
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_policy.h"
#include "corpus.h"
#include "docx_pipeline.h"
#include "docx_rewrite.h"
#include "docx_segments.h"
#include "masking_engine.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace fs = std::filesystem;
using namespace mireval;

namespace {

// Builds DOCX packages from generated text and times extraction, rewriting and the whole masking
// route on them. run and paragraph turn text into WordprocessingML, make_document and
// many_runs_document assemble a document.xml from it, and write_docx zips that with the two other
// parts of the package. main first writes a masking policy into a temporary folder and loads an
// engine from it, and only then measures. The default case ends by extracting the masked output
// again and comparing it with the engine's masked text, while the runs case times a single
// paragraph at growing sizes.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Takes raw text and escapes it here, so callers must not escape it themselves.
// xml:space="preserve" keeps leading and trailing blanks, which would otherwise be open to
// trimming and would shift the character offsets.
std::string run(const std::string& text, bool bold) {
    return std::string("<w:r>") +
           (bold ? "<w:rPr><w:b/><w:rFonts w:eastAsia=\"MS Mincho\"/></w:rPr>" : "") +
           "<w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r>";
}

// Splits after the first full-width colon, which stays with the label: "担当：山田太郎" becomes a bold
// run "担当：" and a plain run "山田太郎". A line without a colon is one plain run.
std::string paragraph(const std::u32string& line) {
    const size_t colon = line.find(U'：');
    if (colon == std::u32string::npos) return "<w:p>" + run(to_utf8(line), false) + "</w:p>";
    return "<w:p>" + run(to_utf8(line.substr(0, colon + 1)), true) +
           run(to_utf8(line.substr(colon + 1)), false) + "</w:p>";
}

struct Generated {
    std::string document;
    // Counts the paragraphs placed directly in the body; those inside table cells are not
    // included.
    size_t paragraphs = 0;
    size_t tables = 0;
};

// Asks for 40 corpus characters per wanted paragraph and cuts them into lines, stopping at the
// target or at the end of the corpus, whichever comes first. The paragraph count can therefore
// fall below the target if the lines run long.
Generated make_document(size_t target_paragraphs) {
    const std::u32string corpus = bench::make_contract_corpus(target_paragraphs * 40);
    std::vector<std::u32string> lines;
    size_t start = 0;
    while (start < corpus.size() && lines.size() < target_paragraphs) {
        size_t end = corpus.find(U'\n', start);
        if (end == std::u32string::npos) end = corpus.size();
        lines.push_back(corpus.substr(start, end - start));
        // Steps over the line break. Two breaks in a row give an empty line, which is kept and
        // becomes an empty paragraph.
        start = end + 1;
    }
    Generated g;
    std::string body;
    // Corpus lines are short; clause paragraphs get a sentence more so the
    // document has the length of a 200-page contract.
    static const std::u32string clause =
        U"なお、本条の定めは本契約の終了後も有効に存続するものとし、本条に定めのない事項については"
        U"、"
        U"甲乙誠実に協議の上、信義に従って解決するものとする。";
    for (size_t i = 0; i < lines.size(); ++i) {
        // Label lines keep their short form, and the length test leaves out blank lines and the
        // single character "印".
        if (lines[i].find(U'：') == std::u32string::npos && lines[i].size() > 1) lines[i] += clause;
        body += paragraph(lines[i]);
        ++g.paragraphs;
        // True after the 50th, 100th and so on paragraph, so 4,000 lines give 80 tables.
        if (i % 50 == 49) {
            body += "<w:tbl><w:tblPr/>";
            // The rows repeat the current line and the two before it. With i at least 49 here, i -
            // r cannot go below zero; the i >= r test matters only if the interval is made shorter
            // than three.
            for (size_t r = 0; r < 3 && i >= r; ++r)
                body += "<w:tr><w:tc>" + paragraph(U"項目" + from_utf8(std::to_string(r + 1))) +
                        "</w:tc><w:tc>" + paragraph(lines[i - r]) + "</w:tc></w:tr>";
            body += "</w:tbl>";
            ++g.tables;
        }
    }
    g.document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" +
        body + "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
    return g;
}

bool write_docx(const fs::path& path, const std::string& document) {
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
        "Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>";
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    const std::pair<const char*, const std::string*> entries[] = {
        {"[Content_Types].xml", &types}, {"_rels/.rels", &rels}, {"word/document.xml", &document}};
    for (const auto& [name, data] : entries) {
        // The last argument 0 leaves ownership with the caller: libzip does not copy the buffer
        // and reads it only in zip_close. types, rels and document must therefore live until then,
        // which is why the entries hold pointers to named strings.
        zip_source_t* src = zip_source_buffer(z, data->data(), data->size(), 0);
        if (!src || zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) < 0) {
            // Drops the archive without writing anything to disk.
            zip_discard(z);
            return false;
        }
    }
    // The file is actually written here, so a full disk or a bad path may show up only in this
    // result.
    return zip_close(z) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One paragraph of `runs` runs (bold and plain in turn), a label and a name
// every 50 runs, written as a package.
std::string many_runs_document(size_t runs) {
    std::string body = "<w:p>";
    for (size_t i = 0; i < runs; ++i) {
        // Each group of 50 runs starts with a label of 3 characters and a name of 4; the third run
        // gets a comma and has 4, and the other 47 have 3. many_runs_case repeats these lengths to
        // compute offsets, so both must change together.
        const std::string text = i % 50 == 0 ? "担当：" : i % 50 == 1 ? "山田太郎" : "本契約";
        body += run(text + (i % 50 == 2 ? "、" : ""), i % 2 == 0);
    }
    body += "</w:p>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "relationships\"><w:body>" +
           body + "<w:sectPr/></w:body></w:document>";
}

// The rewrite of one paragraph of many runs: a replacement over every other
// pair of runs, and the whole route with a real engine. Sizes double, so
// linear time shows as doubling times.
int many_runs_case(const fs::path& base, MaskingEngine& engine, size_t largest) {
    std::printf("one paragraph of many runs:\n");
    // For 100,000 this measures 25,000, 50,000 and 100,000 runs.
    for (size_t runs = largest / 4; runs <= largest; runs *= 2) {
        const fs::path src = base / ("runs_" + std::to_string(runs) + ".docx");
        if (!write_docx(src, many_runs_document(runs))) return 1;
        const DocxExtraction ex = extract_docx_segments(src.string());
        std::vector<DocxRewriteMap> maps;
        size_t pos = 0;
        for (size_t i = 0; i < runs; ++i) {
            // The length in characters of the text that many_runs_document gave run i; pos is the
            // sum of those before it.
            const size_t len = i % 50 == 0 ? 3 : i % 50 == 1 ? 4 : i % 50 == 2 ? 4 : 3;
            // Each replacement starts inside an even run and ends inside the next one, so it
            // crosses a run boundary. For i = 0 it goes from 1 to 4, where run 0 holds offsets 0
            // to 2 and run 1 starts at 3. Taking even runs only keeps the ranges apart: the next
            // one starts at 8.
            if (i % 2 == 0 && i + 1 < runs)
                maps.push_back({"P000000", pos + 1, pos + len + 1, U"■■"});
            pos += len;
        }
        auto t0 = std::chrono::steady_clock::now();
        rewrite_docx_with_maps(src.string(), (base / "out" / "runs.docx").string(), maps);
        const double t_rewrite = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const PipelineResult r =
            process_docx_file(src.string(), (base / "out" / "runs_masked.docx").string(), engine);
        const double t_all = seconds_since(t0);
        // The report is converted after the clock was read, so its cost is not part of t_all.
        const json r_report = pipeline_report_json(r);
        std::printf(
            "  %7zu runs (%zu chars): rewrite of %zu replacements %.3f s; "
            "process_docx_file %.3f s (%zu hits)\n",
            runs, ex.text.size(), maps.size(), t_rewrite, t_all, r_report["hits"].size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // `docx_bench runs [N]`: only the many-runs case, up to N runs (100,000).
    if (argc > 1 && std::string(argv[1]) == "runs") {
        const fs::path base = fs::temp_directory_path() / "mireval_docx_bench_runs";
        fs::remove_all(base);
        fs::create_directories(base / "resources" / "dict");
        fs::create_directories(base / "out");
        // The temporary stream closes at the end of this statement, so the policy is complete
        // before the engine loads it.
        std::ofstream(base / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
        MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
        // The status is held back so that the folder is removed on failure as well.
        const int rc = many_runs_case(base, engine, argc > 2 ? std::stoul(argv[2]) : 100000);
        fs::remove_all(base);
        return rc;
    }
    const size_t target = argc > 1 ? std::stoul(argv[1]) : 4000;
    const fs::path base = fs::temp_directory_path() / "mireval_docx_bench";
    fs::remove_all(base);
    fs::create_directories(base / "resources" / "dict");
    std::ofstream(base / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;

    const Generated g = make_document(target);
    const fs::path src = base / "contract.docx";
    const fs::path dst = base / "out" / "masked_contract.docx";
    if (!write_docx(src, g.document)) {
        std::fprintf(stderr, "cannot write %s\n", src.string().c_str());
        return 1;
    }
    std::printf("document: %zu paragraphs, %zu tables, document.xml %.1f MB, file %.0f KB\n",
                g.paragraphs, g.tables, g.document.size() / 1e6, fs::file_size(src) / 1e3);

    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());

    auto t0 = std::chrono::steady_clock::now();
    const DocxExtraction ex = extract_docx_segments(src.string());
    const double t_extract = seconds_since(t0);
    std::printf("extraction alone:   %.3f s  (%zu segments, %zu chars)\n", t_extract,
                ex.segments.size(), ex.text.size());

    t0 = std::chrono::steady_clock::now();
    const PipelineResult r = process_docx_file(src.string(), dst.string(), engine);
    const double t_all = seconds_since(t0);
    const json r_report = pipeline_report_json(r);
    size_t masked = 0;
    for (const auto& h : r_report["hits"])
        if (!h.value("reason", std::string()).starts_with("keep")) ++masked;
    std::printf(
        "process_docx_file:  %.3f s  %8.0f paragraphs/s  (%zu hits masked, %zu docx warnings)\n",
        t_all, g.paragraphs / t_all, masked, r_report["docx_warnings"].size());
    // Without findings across segments, the document must read exactly as the
    // engine's masked text.
    size_t crossing = 0;
    for (const auto& h : r_report["hits"])
        if (h.value("reason", std::string()).starts_with("warning:")) ++crossing;
    // Extracts the text of the written file afresh, so the comparison covers the rewritten XML and
    // not just the engine's result.
    const bool same = extract_docx_segments(dst.string()).text == r.masked_text;
    std::printf(
        "hits across segments: %zu; masked document reads as the engine's masked text: %s\n",
        crossing, same ? "yes" : "no");
    for (const auto& w : r_report["docx_warnings"])
        std::printf("  %s\n", w.get<std::string>().c_str());
    // Any second argument, whatever its value, keeps the folder; the next start of this case
    // clears it.
    if (argc > 2) {
        // Keep the files for inspection.
        std::printf("kept in %s\n", base.string().c_str());
        return 0;
    }
    fs::remove_all(base);
    return 0;
}
