/*
 * Takes one DOCX from source path to masked output: the extracted text goes through the engine,
 * findings that are not kept are cut into pieces by segment, and the pieces go to the rewrite
 * together with the package options. Core properties and embedded documents have engine runs of
 * their own, the latter by calling process_docx_file again. Those runs change engine.runtime for a
 * while and put it back, so one engine cannot serve two calls at once. The original texts of
 * masked findings gather in one list on the way, which the rewrite receives as its residual terms.
 */
#include "docx_pipeline.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "atomic_io.h"
#include "docx_allowlist.h"
#include "docx_scrub.h"
#include "errors.h"
#include "mask_report_json.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// A missing section or key, null, an array or an object counts as off. Strings are compared
// exactly, so "True" and "1" switch an option on while "TRUE" does not.
bool truthy_option(const json& policy, const char* section, const char* key) {
    if (!policy.is_object()) return false;
    const auto s = policy.find(section);
    if (s == policy.end() || !s->is_object()) return false;
    const auto v = s->find(key);
    if (v == s->end() || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        const std::string t = v->get<std::string>();
        return t == "true" || t == "True" || t == "yes" || t == "on" || t == "1";
    }
    return false;
}

// The core properties masked like text: each on its own engine run, with the
// reviewer's span overrides (which hold offsets of the document text) set
// aside for it.
// The original text of a masked finding is what the check searches for; a
// granular replacement keeps part of its text on purpose (the year of a
// date), so that text is not a residue.
void add_residual_term(const Hit& hit, std::vector<ResidualTerm>& terms) {
    // The text of a kept finding stays in the output on purpose; as a search term it would make
    // the check fail the document.
    if (hit.reason.starts_with("keep")) return;
    // The whole original has to stand in the replacement to be left out: "1980" replaced by
    // "[1980]" adds no term, but "12.03.1980" replaced by "1980" does. An empty original is found
    // in every string and so adds none.
    if (hit.replacement.find(hit.original) == std::string::npos)
        terms.push_back({from_utf8(hit.original), hit.entity_type.str()});
}

std::map<std::string, std::u32string> mask_core_texts(
    const std::vector<std::pair<std::string, std::u32string>>& texts, MaskingEngine& engine,
    const std::string& doc_id, std::vector<ResidualTerm>& terms) {
    std::map<std::string, std::u32string> out;
    if (texts.empty()) return out;
    // The engine belongs to the caller, so its overrides are put back on both ways out, after the
    // loop and in the catch block.
    const RuntimeOverrides saved = engine.runtime;
    engine.runtime.forced_masks = json::array();
    engine.runtime.keep_spans = json::array();
    try {
        for (const auto& [name, text] : texts) {
            MaskResult r = engine.mask_text_with_report(text, doc_id);
            for (const Hit& hit : r.report.hits) add_residual_term(hit, terms);
            // A name missing from the result means that the engine left its text unchanged.
            if (r.masked_text != text) out[name] = std::move(r.masked_text);
        }
    } catch (...) {
        engine.runtime = saved;
        throw;
    }
    engine.runtime = saved;
    return out;
}

// How deep embedded documents are masked inside each other.
constexpr int MAX_EMBEDDED_DEPTH = 3;
// Counts the nested mask_embedded_documents calls on this thread, as process_docx_file has no
// depth parameter. The outer document enters at 0 and its embedded ones at 1; a document reached
// at 3 passes if it embeds nothing and is refused otherwise.
thread_local int embedded_depth = 0;

// With docx.keep_embedded, each embedded Word document of the source goes
// through this route on its own (the reviewer's span overrides, which hold
// offsets of the outer text, set aside); any other embedded object is
// refused, since nothing here can mask it.
std::map<std::string, std::string> mask_embedded_documents(const std::string& src_path,
                                                           MaskingEngine& engine) {
    std::map<std::string, std::string> out;
    const std::shared_ptr<DocxPackage> doc = DocxPackage::open(src_path);
    const std::vector<std::pair<std::string, std::string>> objects = docx_embedded_objects(*doc);
    if (objects.empty()) return out;
    if (embedded_depth >= MAX_EMBEDDED_DEPTH)
        throw DocumentError(src_path + ": embedded documents are nested too deeply");
    // The embedded documents are written out in clear: into a folder of this
    // process alone, never a guessable one in the shared temporary folder.
    const PrivateFolder scratch(fs::temp_directory_path(), "mireval_embedded_");
    const RuntimeOverrides saved = engine.runtime;
    engine.runtime.forced_masks = json::array();
    engine.runtime.keep_spans = json::array();
    ++embedded_depth;
    // Must run once for each increment, on success or on failure, or the depth would drift for
    // later documents on this thread.
    auto restore = [&] {
        --embedded_depth;
        engine.runtime = saved;
    };
    try {
        size_t n = 0;
        for (const auto& [part, source] : objects) {
            // The list can name a part more than once; the first masked copy then serves for all
            // of them.
            if (out.count(part)) continue;
            const std::string bytes = doc->read_entry(part);
            const fs::path in = scratch.path() / ("in" + std::to_string(n) + ".docx");
            // The counter moves on in this second name, so a pair shares its number: in0.docx and
            // out0.docx, then in1.docx and out1.docx.
            const fs::path masked = scratch.path() / ("out" + std::to_string(n++) + ".docx");
            write_file_atomically(in.string(), bytes);
            try {
                // Opened just to see whether it is a Word document. The error is replaced because
                // its own message would name the scratch file instead of the source and the part.
                DocxPackage::open(in.string());
            } catch (const DocumentError&) {
                throw DocumentError(src_path + ": embedded object " + part +
                                    " is not a Word document and cannot be masked "
                                    "(docx.keep_embedded keeps Word documents only)");
            }
            // The returned result is dropped and the written file alone is used, so findings
            // inside an embedded document are not among the hits of the outer report.
            process_docx_file(in.string(), masked.string(), engine);
            std::ifstream f(masked, std::ios::binary);
            out[part] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return out;
}

}  // namespace

bool _is_black_replacement(std::u32string_view replacement) {
    // all_of holds for an empty range, so without the first test an empty replacement would count
    // as black and _piece_replacement would write boxes where the text should vanish.
    return !replacement.empty() && std::all_of(replacement.begin(), replacement.end(),
                                               [](char32_t c) { return c == BLACK_CHAR; });
}

std::u32string _piece_replacement(std::u32string_view full_repl, long long piece_len) {
    // Five boxes for a finding cut into pieces of 2 and 3 characters become 2 and 3 boxes. A
    // negative length is raised to 0, since the cast to size_t would turn it into a huge count.
    if (_is_black_replacement(full_repl))
        return std::u32string(static_cast<size_t>(std::max(0LL, piece_len)), BLACK_CHAR);
    return std::u32string(full_repl);
}

// With segments [0,5) and [6,10), the span [3,8) gives the local pieces [3,5) and [0,2), both
// marked overlap. The span [5,6) covers just the line feed and gives no piece.
std::vector<SegmentPiece> map_span_to_segments(long long start, long long end,
                                               const std::vector<Segment>& segments) {
    std::vector<SegmentPiece> out;
    // Segments lie in increasing, disjoint order: skip those ending before the hit.
    auto it = std::partition_point(segments.begin(), segments.end(), [&](const Segment& s) {
        return static_cast<long long>(s.global_end) <= start;
    });
    for (; it != segments.end() && static_cast<long long>(it->global_start) < end; ++it) {
        const auto gs = static_cast<long long>(it->global_start);
        const auto ge = static_cast<long long>(it->global_end);
        const long long a = std::max(start, gs);
        const long long b = std::min(end, ge);
        // An empty segment inside the span ends up here with a equal to b.
        if (a >= b) continue;
        out.push_back({it->seg_id, static_cast<size_t>(a - gs), static_cast<size_t>(b - gs),
                       !(gs <= start && end <= ge)});
    }
    return out;
}

// Without masked_copy just the two switches are read; process_docx_file calls it that way and
// fills in the property texts and embedded documents itself.
DocxRewriteOptions docx_rewrite_options(const json& policy, const std::string& masked_copy) {
    DocxRewriteOptions options;
    options.keep_properties = truthy_option(policy, "docx", "keep_properties");
    options.replace_images = truthy_option(policy, "docx", "replace_images");
    if (!options.keep_properties && !masked_copy.empty()) {
        const std::shared_ptr<DocxPackage> copy = DocxPackage::open(masked_copy);
        for (auto& [name, text] : docx_core_texts(*copy))
            options.property_texts[name] = std::move(text);
    }
    if (truthy_option(policy, "docx", "keep_embedded") && !masked_copy.empty()) {
        const std::shared_ptr<DocxPackage> copy = DocxPackage::open(masked_copy);
        for (const auto& [part, source] : docx_embedded_objects(*copy))
            options.embedded_documents[part] = copy->read_entry(part);
    }
    return options;
}

PipelineResult process_docx_file(const std::string& src_path, const std::string& dst_path,
                                 MaskingEngine& engine) {
    DocxExtraction ex = extract_docx_segments(src_path);
    DocxRewriteOptions options = docx_rewrite_options(engine.policy);
    std::vector<std::pair<std::string, std::u32string>> core_texts;
    // Read now because ex.document is released a few lines below.
    if (!options.keep_properties) core_texts = docx_core_texts(*ex.document);
    // Only offsets are needed from here on; the source is not held open while
    // the engine runs.
    for (Segment& seg : ex.segments) seg.obj = pugi::xml_node();
    // The segments' node handles point into this document's tree, which is why they are cleared
    // before it goes.
    ex.document.reset();
    const std::string doc_id = fs::path(src_path).filename().string();
    MaskResult masked = engine.mask_text_with_report(ex.text, doc_id);
    DocumentReport report(std::move(masked.report));
    using Key = DocumentReport::Key;
    report.add(Key::docx_warnings);
    report.docx_warnings = std::move(ex.warnings);
    report.add(Key::original_text_used);
    report.add(Key::masked_text_generated);

    std::vector<DocxRewriteMap> maps;
    std::vector<ResidualTerm> masked_terms;
    for (size_t i = 0; i < report.mask.hits.size(); ++i) {
        const Hit& hit = report.mask.hits[i];
        if (hit.reason.starts_with("keep")) continue;
        // Recorded before the segments are looked up, so a finding that matches no segment is
        // still searched for in the output.
        add_residual_term(hit, masked_terms);
        const std::vector<SegmentPiece> pieces = map_span_to_segments(
            static_cast<long long>(hit.start), static_cast<long long>(hit.end), ex.segments);
        if (pieces.empty()) {
            report.extras(i).set_review_flag();
            report.set_reason(i, WARNING_SEGMENT_NOT_FOUND);
            continue;
        }
        const std::u32string repl = from_utf8(hit.replacement);
        // One piece can overlap too: with segments [0,5) and [6,10), the span [3,6) gives a single
        // piece but also takes in the line feed.
        if (pieces.size() > 1 || pieces.front().overlap) {
            report.extras(i).set_review_flag();
            report.set_reason(i, WARNING_SEGMENT_OVERLAP);
        }
        for (const SegmentPiece& p : pieces)
            maps.push_back(
                {p.seg_id, p.local_start, p.local_end,
                 _piece_replacement(repl, static_cast<long long>(p.local_end - p.local_start))});
    }

    const fs::path dst(dst_path);
    if (dst.has_parent_path()) {
        // The error_code form keeps filesystem exceptions out, so a failure here is a
        // DocumentError like the others.
        std::error_code ec;
        fs::create_directories(dst.parent_path(), ec);
        if (ec)
            throw DocumentError("cannot create " + dst.parent_path().string() + ": " +
                                ec.message());
    }
    // Adds the findings of the properties to masked_terms, so it has to run before the list is
    // moved into the options.
    options.property_texts = mask_core_texts(core_texts, engine, doc_id, masked_terms);
    if (truthy_option(engine.policy, "docx", "keep_embedded"))
        options.embedded_documents = mask_embedded_documents(src_path, engine);
    options.residual_terms = std::move(masked_terms);
    for (auto& note : rewrite_docx_with_maps(src_path, dst_path, maps, options))
        report.docx_warnings.push_back(std::move(note));

    PipelineResult r;
    r.original_text = std::move(ex.text);
    r.masked_text = std::move(masked.masked_text);
    r.report = std::move(report);
    r.out_path = dst_path;
    return r;
}

}  // namespace mireval
