/*
 * Turns the reviewer's decisions into the masked document, its HTML report and its CSV, all read
 * from one ReviewSnapshot. The document, the report and the read-back check go through
 * place_findings, so they agree on which findings are placed and with what replacement. _save asks
 * its questions on the GUI thread, takes the engine gate and hands a SaveJob holding a copy of the
 * state to a detached thread. There run_save_job gives the decisions to the engine as overrides,
 * runs the pipeline in a scratch folder, writes the document under a temporary name, reads it back
 * and renames it to the chosen path once it matches. Outcomes return to the window as posted
 * callbacks, and the worker gives the gate back as its last step.
 */
#include "save_worker.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <thread>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMetaObject>
#include <QUrl>

#include "engine_policy.h"
#include "analysis_worker.h"
#include "atomic_io.h"
#include "audit_log.h"
#include "docx_pipeline.h"
#include "hits_csv.h"
#include "image_input.h"
#include "kept_findings.h"
#include "masking_app.h"
#include "policy_loader.h"
#include "post_check.h"
#include "report_exporter.h"
#include "report_summary.h"
#include "review_state.h"
#include "sign_off.h"
#include "text/utf.h"
#include "text_panes.h"
#include "ui_payload.h"

namespace mireval {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Review-state exports

namespace {

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The dot stays in the result: "a/B.DOCX" gives ".docx", and a name without an extension gives an
// empty string. Callers compare with the dot included.
std::string lower_extension(const std::string& path) {
    return QString::fromStdString(fs::path(path).extension().string()).toLower().toStdString();
}

}  // namespace

// A finding that is switched off is written with its own text as the replacement and with the
// reason it was kept, in place of the reason it was detected. Report and CSV both build their rows
// here, so the two describe a kept finding alike.
ReportHit review_hit_record(const Detection& d, bool use_blackout, long long black_min_len) {
    ReportHit h;
    h.start = d.start;
    h.end = d.end;
    h.entity_type = d.entity_type;
    h.original = d.original;
    h.enabled = d.enabled;
    h.replacement =
        d.enabled ? to_utf8(_replacement_for(d, use_blackout, black_min_len)) : d.original;
    h.score = d.score;
    h.reason = d.enabled ? d.reason : kept_reason_of(d);
    h.source = d.source;
    h.rule_id = d.rule_id;
    h.description = d.description;
    // A finding without a page leaves the field at its default, so a missing page is not turned
    // into page 0 here.
    if (d.page_idx) h.page_idx = *d.page_idx;
    h.review_flag = d.is_review;
    return h;
}

// The result points into the caller's vector, so it is valid only while that vector is neither
// changed nor destroyed. Findings that start at the same offset keep their order in the list,
// because the sort is stable.
std::vector<const Detection*> kept_by_start(const std::vector<Detection>& detections) {
    std::vector<const Detection*> kept;
    for (const auto& d : detections)
        if (!d.enabled) kept.push_back(&d);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Detection* a, const Detection* b) { return a->start < b->start; });
    return kept;
}

// The rows and the masked text come out of one placement, so the text returned is the one the rows
// describe. The rows follow the order of the placement.
PlacedHits place_review_hits(const ReviewSnapshot& state) {
    PlacedText placed = place_findings(state.original_text, state.detections, state.use_blackout,
                                       state.black_min_len);
    PlacedHits out;
    for (const Placement& p : placed.placed)
        out.hits.push_back(review_hit_record(*p.detection, state.use_blackout, state.black_min_len));
    out.masked_text = std::move(placed.masked_text);
    return out;
}

// Builds the report page in memory; export_review_report writes it. `masked_text` is an optional
// second result: pass null when the page alone is wanted. The hits come from the placement, while
// the kept findings are read from the detection list and go into a list of their own.
HtmlReport review_state_report(const ReviewSnapshot& state, std::u32string* masked_text) {
    PlacedHits placed = place_review_hits(state);

    HtmlReport page;
    // Offsets are signed in the hit and unsigned in the mark. A negative one is raised to 0 first,
    // since -1 cast to size_t would become an enormous position.
    for (const ReportHit& h : placed.hits)
        page.marks.emplace_back(static_cast<size_t>(std::max<int64_t>(h.start, 0)),
                                static_cast<size_t>(std::max<int64_t>(h.end, 0)));
    page.summary.total_hits = placed.hits.size();
    for (const Detection* d : kept_by_start(state.detections))
        page.kept.push_back({d->entity_type, d->start, d->end, d->original, kept_reason_of(*d)});
    // Counted over the detection list and not over the placed hits, so a switched-on review
    // finding counts even when the placement leaves it out.
    for (const auto& d : state.detections)
        if (d.enabled && d.is_review) ++page.summary.review_hits;

    // Warnings of the run, sorted anew by what they speak of.
    using Key = DocumentReport::Key;
    const DocumentReport& last = state.last_report;
    std::vector<std::string> all;
    if (last.has(Key::docx_warnings)) all = last.docx_warnings;
    if (last.has(Key::pdf_warnings))
        all.insert(all.end(), last.pdf_warnings.begin(), last.pdf_warnings.end());
    // The sorting goes by lower-case words in the warning. One that speaks of both "docx" and
    // "pdf" lands in both lists, and "track" alone is enough for the DOCX list.
    for (const std::string& t : all) {
        if (contains(t, "docx") || contains(t, "track")) page.docx_warnings.push_back(t);
        if (contains(t, "pdf")) page.pdf_warnings.push_back(t);
    }

    try {
        // The files' own summaries stay as the run left them; the counts
        // follow the reviewer's choices.
        if (last.has(Key::input_file)) page.input_file = last.summaries.input_file;
        if (last.has(Key::output_file)) page.output_file = last.summaries.output_file;
        if (last.has(Key::post_check)) page.post_check = last.post_check;
        if (last.has(Key::pdf_engine)) page.pdf_engine = last.pdf_engine;
        page.entity_stats = compute_entity_stats(placed.hits);
        page.user_actions_summary = compute_user_actions_summary(placed.hits);
        page.post_check_summary = compute_post_check_summary(last.post_check_if_run());
        page.audit_chain_summary = compute_audit_chain_summary(state.audit_path);
    } catch (...) {
        // The summaries are a courtesy: what was added so far stays.
    }
    if (masked_text) *masked_text = std::move(placed.masked_text);
    return page;
}

void export_review_report(const ReviewSnapshot& state, const std::string& out_html_path) {
    std::u32string masked;
    const HtmlReport page = review_state_report(state, &masked);
    export_html_side_by_side(state.original_text, masked, page, out_html_path);
}

// Works from the detection list and not from the placement. The switched-on findings are appended
// first and the sort is stable, so at equal starts they come before the kept ones: on at 10 and 40
// with kept at 10 and 25 gives on 10, kept 10, kept 25, on 40.
std::vector<ReportHit> review_state_csv_hits(const ReviewSnapshot& state) {
    std::vector<const Detection*> rows = switched_on_by_start(state.detections);
    const std::vector<const Detection*> kept = kept_by_start(state.detections);
    rows.insert(rows.end(), kept.begin(), kept.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Detection* a, const Detection* b) { return a->start < b->start; });
    std::vector<ReportHit> hits;
    for (const Detection* d : rows)
        hits.push_back(review_hit_record(*d, state.use_blackout, state.black_min_len));
    return hits;
}

// Takes the report by value, so the caller's copy keeps the run's own hits. The result is what the
// payload is written from: the run's hits plus the findings the reviewer left readable.
DocumentReport with_kept_findings(DocumentReport report, const ReviewSnapshot& state) {
    std::vector<Hit>& hits = report.mask.hits;
    // Start, end and type together identify a hit. A kept finding at 5 to 9 is skipped when the
    // run already holds a hit at 5 to 9 of the same type, but is added when the types differ. The
    // set is filled from the run's hits alone and does not grow in the loop below.
    std::set<std::tuple<long long, long long, std::string>> held;
    for (const Hit& h : hits)
        held.insert(
            {static_cast<long long>(h.start), static_cast<long long>(h.end), h.entity_type.str()});
    // Appended after the run's own hits, whose positions number the spans and
    // carry their pages.
    for (const Detection* d : kept_by_start(state.detections)) {
        if (held.count({d->start, d->end, d->entity_type})) continue;
        Hit h;
        h.entity_type = d->entity_type;
        h.start = static_cast<size_t>(std::max(0LL, d->start));
        h.end = static_cast<size_t>(std::max(0LL, d->end));
        h.score = d->score;
        h.original = d->original;
        // Replacement equal to the original is how a kept finding reads as left in place.
        h.replacement = d->original;
        h.reason = kept_reason_of(*d);
        h.forced = d->source == "forced";
        h.rule_id = d->rule_id;
        h.description = d->description;
        hits.push_back(std::move(h));
        // Keeps the summary's total in step with the hits appended here; the other summary fields
        // stay as the run left them.
        ++report.mask.summary.total_hits;
    }
    return report;
}

void export_review_csv(const ReviewSnapshot& state, const std::string& out_csv_path) {
    _export_hits_csv(review_state_csv_hits(state), out_csv_path);
}

namespace {

// The rewrite records of the placed findings that mask: the same placement
// as the preview, so a finding the preview leaves out is left out here too.
std::vector<DocxRewriteMap> review_docx_maps(const ReviewSnapshot& state,
                                             const std::vector<Segment>& segments) {
    const PlacedText placed = place_findings(state.original_text, state.detections,
                                             state.use_blackout, state.black_min_len);
    std::vector<DocxRewriteMap> maps;
    for (const Placement& p : placed.placed) {
        if (!p.masks) continue;
        // A finding can run across several segments, and each overlap needs a record with offsets
        // local to its own segment. Six characters split 4 and 2 over two segments give two
        // records, and the lengths 4 and 2 are what _piece_replacement receives with the full
        // replacement.
        for (const SegmentPiece& piece : map_span_to_segments(p.start, p.end, segments)) {
            const auto len = static_cast<long long>(piece.local_end - piece.local_start);
            maps.push_back({piece.seg_id, piece.local_start, piece.local_end,
                            _piece_replacement(p.replacement, len)});
        }
    }
    return maps;
}

}  // namespace

namespace {

// What the reviewer masked that the saved package must not hold anywhere
// (the route's residual check fails the save otherwise): each masked text
// that the masked document does not show readable on purpose elsewhere (a
// mention the reviewer kept, a word the finding only shares with the text)
// and that its replacement does not keep (a coarse date).
std::vector<ResidualTerm> review_residual_terms(const ReviewSnapshot& state, const std::string& src) {
    // The text the finished document should read. A masked text that also occurs in it is readable
    // there on purpose, so demanding its absence would fail a correct save.
    const std::u32string expected = expected_review_docx_text(state, src);
    const PlacedText placed = place_findings(state.original_text, state.detections,
                                             state.use_blackout, state.black_min_len);
    std::vector<ResidualTerm> terms;
    std::set<std::u32string> seen;
    for (const Placement& p : placed.placed) {
        // Empty spans and spans outside the text are left out before the substr below, which
        // throws when the start lies past the end.
        if (!p.masks || !p.detection || p.start < 0 || p.end <= p.start ||
            static_cast<size_t>(p.end) > state.original_text.size())
            continue;
        std::u32string text = state.original_text.substr(static_cast<size_t>(p.start),
                                                         static_cast<size_t>(p.end - p.start));
        // The insert stands last, so a text enters `seen` only when the first two tests have let
        // it through. The same text masked in two places gives one term, under the type of the
        // placement that comes first.
        if (p.replacement.find(text) != std::u32string::npos ||
            expected.find(text) != std::u32string::npos || !seen.insert(text).second)
            continue;
        terms.push_back({std::move(text), p.detection->entity_type});
    }
    return terms;
}

}  // namespace

// Rewrites `src` into `out` with the review's replacements. The segments are extracted again from
// `src`, and the finding offsets are applied to them as they are, so `src` has to be the document
// the review was made on.
void export_review_docx(const ReviewSnapshot& state, const std::string& src, const std::string& out,
                        const DocxRewriteOptions& options,
                        const std::function<void(const std::string&)>& log) {
    const DocxExtraction ex = extract_docx_segments(src);
    // A mismatch is logged and the export goes on; in the save job check_saved_document then
    // decides on the written file. The warning needs both a non-empty analysed text and a log
    // callback.
    if (!state.original_text.empty() && state.original_text != ex.text && log)
        log("WARNING: original_text mismatch between GUI and DOCX extraction. Export may be "
            "inaccurate.");
    // Works on a copy because the options belong to the caller. Residual terms the caller already
    // filled in win, and the computed ones are used only when there are none.
    DocxRewriteOptions checked = options;
    if (checked.residual_terms.empty()) checked.residual_terms = review_residual_terms(state, src);
    rewrite_docx_with_maps(src, out, review_docx_maps(state, ex.segments), checked);
}

// Applies the same rewrite records as export_review_docx, but to the extracted text in memory, so
// the result can be held against what a written package reads back as. Nothing is written here.
std::u32string expected_review_docx_text(const ReviewSnapshot& state, const std::string& src) {
    const DocxExtraction ex = extract_docx_segments(src);
    std::map<std::string, const Segment*> by_id;
    // The pointers refer to elements of ex.segments, which is not changed before the function
    // returns.
    for (const Segment& seg : ex.segments) by_id[seg.seg_id] = &seg;
    // Pieces in text order; each replaces its characters of the segment.
    struct Edit {
        size_t start, end;
        std::u32string replacement;
    };
    std::vector<Edit> edits;
    for (const DocxRewriteMap& m : review_docx_maps(state, ex.segments)) {
        auto it = by_id.find(m.seg_id);
        if (it == by_id.end()) continue;
        // Records count from the start of their segment, edits from the start of the whole text: a
        // segment that begins at 100 with a piece at 3 to 7 gives an edit at 103 to 107.
        const size_t base = it->second->global_start;
        edits.push_back({base + static_cast<size_t>(m.local_start),
                         base + static_cast<size_t>(m.local_end), m.replacement});
    }
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::u32string out;
    size_t cur = 0;
    for (const Edit& e : edits) {
        // `cur` is the end of the last edit applied. Of two edits at 10 to 20 and 15 to 25 the
        // second is skipped, because 15 lies before 20; one that starts at exactly 20 still
        // applies. An edit that reaches past the text is skipped as well.
        if (e.start < cur || e.end > ex.text.size()) continue;
        out.append(ex.text, cur, e.start - cur);
        out += e.replacement;
        cur = e.end;
    }
    // Takes over everything behind the last edit; without any edits this is the whole text.
    out.append(ex.text, std::min(cur, ex.text.size()), std::u32string::npos);
    return out;
}

// Returns an empty string when the saved copy matches the review state, otherwise the reason in
// words for the reviewer. The kind of check follows the extension of the input and not that of
// `saved`, which may still carry its temporary name: "x.docx.part~" has the extension ".part~".
std::string check_saved_document(const ReviewSnapshot& state, const std::string& input,
                                 const std::string& saved, const std::u32string& engine_masked_text) {
    const std::string ext = lower_extension(input);
    const PlacedText placed = place_findings(state.original_text, state.detections,
                                             state.use_blackout, state.black_min_len);
    if (ext == ".docx") {
        const std::u32string want = expected_review_docx_text(state, input);
        std::u32string got;
        try {
            got = extract_docx_segments(saved).text;
        } catch (const std::exception& e) {
            return std::string("保存された DOCX を読み直せません: ") + e.what();
        }
        // Only the masked text is filled in. The DOCX is compared with its own extraction after
        // the edits and not with the preview's text, because the pieces of a split finding get
        // their replacements one by one.
        PlacedText expected;
        expected.masked_text = want;
        return describe_text_mismatch(expected, got);
    }
    if (ext == ".pdf" || is_image_input_extension(ext)) {
        // The pages are images of the engine's masked text: that text must be
        // the review state's, and the saved copy must pass the post-check
        // with every masked text as a term that may not be found.
        if (std::string why = describe_text_mismatch(placed, engine_masked_text); !why.empty())
            return why;
        // The original texts under the masking placements. inspect_pdf looks for them in the saved
        // copy, which covers the file itself, where the comparison above covers only the text the
        // engine worked from.
        std::vector<std::string> terms;
        for (const Placement& p : placed.placed)
            if (p.masks) terms.push_back(to_utf8(std::u32string_view(state.original_text)
                                                     .substr(static_cast<size_t>(p.start),
                                                             static_cast<size_t>(p.end - p.start))));
        const PostCheckResult pc = inspect_pdf(saved, terms);
        if (!pc.passed) {
            std::string detail;
            // Only the first residual with severity "error" is quoted; lesser ones are passed
            // over.
            for (const Residual& r : pc.residuals)
                if (r.severity == "error") {
                    detail = r.category + ": " + r.detail;
                    break;
                }
            return "保存された PDF が事後検査に通りません（" + detail + "）";
        }
        return "";
    }
    // Other documents are compared whole, as UTF-8. Binary mode keeps the line ends as they are in
    // the file, where text mode on Windows would translate them and upset the comparison.
    std::ifstream in(saved, std::ios::binary);
    if (!in) return "保存された文書を読み直せません: " + saved;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return describe_text_mismatch(placed, from_utf8(bytes));
}

// The companion files lie beside the document and keep its full name, extension included:
// "d/masked_a.docx" gives "d/report_masked_a.docx.html" and "d/hits_masked_a.docx.csv". A save of
// "masked_a.pdf" in the same folder therefore has companions of its own.
SavePaths save_paths_for(const std::string& save_path) {
    const fs::path s(save_path);
    const std::string name = s.filename().string();
    return {s.string(), (s.parent_path() / ("report_" + name + ".html")).string(),
            (s.parent_path() / ("hits_" + name + ".csv")).string()};
}

namespace {

// Tells whether two paths lead to one file even when they are spelled differently or pass through
// a link. A missing file or a failed lookup counts as "not the same".
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// Copies `from` over `to` with the original's modification time; a link
// planted at `to` is replaced, never written through.
void copy_keeping_times(const std::string& from, const std::string& to) {
    if (same_file(from, to)) return;
    atomic_copy_file(from, to);
}

}  // namespace

namespace {

// A folder of its own inside the output folder for one save's run; removed
// with whatever is left in it when the save ends.
class ScratchFolder {
  public:
    explicit ScratchFolder(const fs::path& parent) {
        std::random_device rd;
        // create_directories returns false for a folder that already exists, so a name in use is
        // not shared but another random one is tried. After 16 failures the constructor throws,
        // and then there is no folder to remove.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const fs::path p = parent / (".saving-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directories(p, ec) && !ec) {
                path_ = p;
                return;
            }
        }
        throw Error("cannot make a folder for the save in " + parent.string());
    }
    ~ScratchFolder() {
        // The error_code form is used because a destructor must not throw: it also runs while an
        // exception from the save is on its way out.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // With two owners, the first one destroyed would delete the folder under the other.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Moves a run file written in `scratch` to the same name in `out`, and
// returns its new path; a file elsewhere stays where it is.
std::string move_out_of(const fs::path& scratch, const fs::path& out, const std::string& file) {
    if (file.empty()) return file;
    const fs::path p(file);
    std::error_code ec;
    // Only a file lying directly in `scratch` is moved; the parent paths are compared as written.
    // A run file that does not exist keeps its path too.
    if (p.parent_path() != scratch || !fs::exists(p, ec)) return file;
    const fs::path to = out / p.filename();
    // The scratch folder is made inside the output folder, so this is a rename and not a copy. A
    // file of the same name already in `out` is replaced.
    fs::rename(p, to);
    return to.string();
}

}  // namespace

// Runs on the worker thread, with the engine gate held by the caller, since it changes the
// settings of the engine the window also uses. A refused post-check warning returns normally with
// `canceled` set; a failed run or a failed check of the document throws.
SaveOutcome run_save_job(const SaveJob& job) {
    const auto log = [&](const std::string& line) {
        if (job.log_bus) job.log_bus->emit(line);
    };
    if (!job.engine || !job.controller) throw Error("the masking engine is not available");
    MaskingEngine& engine = *job.engine;
    const std::string doc_id = fs::path(job.current_file).filename().string();
    // A record that cannot be appended is logged and does not stop the save.
    auto audit = [&](const json& record) {
        try {
            append_audit_log(job.state.audit_path, record);
        } catch (const std::exception& e) {
            log(std::string("audit log append failed: ") + e.what());
        }
    };

    // The output mode and the overrides must be on the engine before process_file runs, as they
    // carry the reviewer's choices into the run. Without them the run's text would differ from the
    // review state, and the PDF and text checks further down would refuse it.
    set_output(engine, job.state.use_blackout ? "BLACK" : "LABEL", job.state.propagate);
    const CollectedOverrides o = render_overrides(
        place_findings(job.state.original_text, job.state.detections, job.state.use_blackout,
                       job.state.black_min_len),
        job.state.detections);
    engine.set_runtime_overrides(o.once_allowlist, o.forced_masks, o.keep_spans);
    log("  overrides: allow=" + std::to_string(o.once_allowlist.size()) + " forced=" +
        std::to_string(o.forced_masks.size()) + " keep=" + std::to_string(o.keep_spans.size()));

    const fs::path out_dir(job.controller->out_dir());
    ScratchFolder scratch(out_dir);
    // A controller of its own, with the scratch folder as its output folder. The run's files reach
    // the real output folder through move_out_of near the end, so a cancelled or refused save does
    // not put them there.
    AppController run_controller(job.base_dir, job.engine.get(), log, scratch.path().string());
    std::optional<json> run_record;
    // The run's record is held back instead of being written. It goes to the log at the end,
    // completed with the hash and the path, so a run that was cancelled or refused is not logged
    // as a processed document.
    run_controller.set_audit_sink([&](const json& record) { run_record = record; });

    log("  pipeline running...");
    SaveOutcome out;
    out.paths = save_paths_for(job.save_path);
    auto refused = [&](const std::string& why) {
        audit(json{{"action", "save_refused"},
                   {"doc_id", doc_id},
                   {"save_path", job.save_path},
                   {"reason", why}});
    };
    try {
        out.result = job.process_file ? job.process_file(run_controller, job.current_file)
                                      : run_controller.process_file(job.current_file);
    } catch (const std::exception& e) {
        refused(e.what());
        throw;
    }
    ProcessResult& r = out.result;

    if (const PostCheckResult* pc = r.report.post_check_if_run();
        pc && pc->severity_level == "warn") {
        // This thread waits inside confirm_warnings until the reviewer has answered. With no
        // callback set the answer is no, so warnings are not passed over in silence. Levels other
        // than "warn" go on without a question.
        const long long warnings = pc->warnings_count;
        const bool ok = job.confirm_warnings ? job.confirm_warnings(warnings) : false;
        audit(json{{"action", ok ? "warn_confirm_ok" : "warn_confirm_cancel"},
                   {"doc_id", doc_id},
                   {"warnings_count", warnings},
                   {"save_path", job.save_path}});
        if (!ok) {
            log("save canceled by user (post_check warn)");
            // Nothing has been written at the chosen path yet, and the scratch folder goes away
            // with the run's files on return.
            out.canceled = true;
            return out;
        }
    }

    // The files written here describe this run, not the analysis before it.
    ReviewSnapshot state = job.state;
    state.last_report = r.report;

    // The document goes to a temporary name beside S and becomes S only once
    // it has been read back and found to match the review state.
    const std::string& S = out.paths.masked;
    // Beside the target and not in the scratch folder, so that the final rename stays within one
    // folder and the reader of S sees either the old file or the finished one.
    const std::string part = S + ".part~";
    std::error_code ec;
    // Clears what an interrupted save may have left under this name. The error code is ignored,
    // since usually there is nothing to remove.
    fs::remove(part, ec);
    // The saved package loses the hidden data the run's own masked copy lost,
    // its masked property texts (title, subject, ...) included.
    const bool is_docx = lower_extension(job.current_file) == ".docx";
    const DocxRewriteOptions docx_options =
        is_docx ? docx_rewrite_options(job.engine->policy, r.out_masked_path) : DocxRewriteOptions{};
    try {
        // A DOCX is rewritten from the source document with the review's own replacements. Any
        // other format takes over the run's masked copy unchanged, which is why the check also
        // receives the text the engine masked.
        if (is_docx)
            export_review_docx(state, job.current_file, part, docx_options, log);
        else
            copy_keeping_times(r.out_masked_path, part);
        // Has to stand between writing and renaming: after the rename a faulty document would
        // already have taken the place of the file at S.
        const std::string why = check_saved_document(state, job.current_file, part, r.masked_text);
        if (!why.empty()) throw SaveCheckError(why);
        fs::rename(part, S);
    } catch (const SaveCheckError& e) {
        // Caught ahead of std::exception so that a failed comparison gets a message telling the
        // reviewer that the save was stopped. Other errors go on unchanged. Both ways remove the
        // temporary file and leave a save_refused record.
        fs::remove(part, ec);
        log(std::string("  save check FAILED: ") + e.what());
        refused(e.what());
        throw SaveCheckError(std::string("保存を中止しました。") + e.what() +
                             "。保存先にはファイルを残していません。");
    } catch (const std::exception& e) {
        fs::remove(part, ec);
        refused(e.what());
        throw;
    }
    log("  save check: saved document matches the review state");
    log("  masked file" + std::string(is_docx ? " (GUI state)" : "") + " → " + S);

    export_review_report(state, out.paths.report);
    log("  report → " + out.paths.report);
    // The document is already in place, so a CSV that cannot be written does not fail the save.
    // The run's own CSV stands in when there is one; otherwise the log says that it was skipped.
    try {
        export_review_csv(state, out.paths.csv);
        log("  CSV (GUI state) → " + out.paths.csv);
    } catch (const std::exception& e) {
        if (!r.out_csv_path.empty() && fs::exists(r.out_csv_path, ec)) {
            try {
                copy_keeping_times(r.out_csv_path, out.paths.csv);
                log("  CSV → " + out.paths.csv);
            } catch (const std::exception& e2) {
                log(std::string("  CSV export skipped: ") + e2.what());
            }
        } else {
            log(std::string("  CSV export skipped: ") + e.what());
        }
    }

    // The run's copies in the output folder say what was saved: the review
    // state's document, report, CSV and payload, kept findings included.
    if (is_docx) {
        // This copy is an extra beside the verified document, so a failure is logged and the run's
        // own masked copy stays.
        try {
            export_review_docx(state, job.current_file, r.out_masked_path, docx_options, log);
        } catch (const std::exception& e) {
            log(std::string("  WARNING: output/ masked sync skipped: ") + e.what());
        }
    }
    export_review_report(state, r.out_report_html);
    try {
        export_review_csv(state, r.out_csv_path);
    } catch (const std::exception& e) {
        log(std::string("  WARNING: output/ CSV sync skipped: ") + e.what());
    }
    try {
        if (!r.out_payload_json.empty())
            save_review_payload(r.out_payload_json, AppController::_safe_basename(job.current_file),
                                state.original_text, with_kept_findings(r.report, state));
    } catch (const std::exception& e) {
        log(std::string("  WARNING: output/ payload sync skipped: ") + e.what());
    }
    // Moved only after the files above have been rewritten, and before the scratch folder is
    // destroyed together with what is still in it. The new paths go back into the result, because
    // the window keeps it as last_result and opens the report from there.
    r.out_masked_path = move_out_of(scratch.path(), out_dir, r.out_masked_path);
    r.out_report_html = move_out_of(scratch.path(), out_dir, r.out_report_html);
    r.out_payload_json = move_out_of(scratch.path(), out_dir, r.out_payload_json);
    r.out_csv_path = move_out_of(scratch.path(), out_dir, r.out_csv_path);
    if (is_docx) log("  masked file (sync output/) → " + r.out_masked_path);

    // The record of the run, now that it is a save: what was written and
    // where, with the hash of the saved document.
    json record = run_record.value_or(json{{"action", "process_file"}, {"doc_id", doc_id}});
    // The hash is taken from the file at the chosen path, so it belongs after the rename.
    record["output_sha256"] = _safe_file_sha256(S);
    record["save_path"] = S;
    record["kept_count"] = kept_by_start(state.detections).size();
    audit(record);
    return out;
}

// ---------------------------------------------------------------------------
// The window's side

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Falls back to the path as given when it cannot be made absolute. The clean-up is purely textual:
// "out/../a.pdf" under "/w" becomes "/w/a.pdf" without a look at the disk.
std::string absolute_of(const std::string& p) {
    std::error_code ec;
    const fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

// Puts the post-check question to the reviewer on the event loop and waits
// for the answer. The answer is Cancel when the window or the event loop goes
// away before the question was asked.
bool ask_on_event_loop(const QPointer<MaskingApp>& window, long long warnings) {
    // Must be called from a worker thread. On the GUI thread the wait at the end would block the
    // very event loop that has to show the question.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    struct OneShot {
        std::promise<bool> promise;
        std::atomic<bool> set{false};
        void answer(bool ok) {
            // A promise takes one value and throws on a second. The exchange lets the first answer
            // through and ignores later ones, among them the one from the destructor after a
            // normal reply.
            if (!set.exchange(true)) promise.set_value(ok);
        }
        ~OneShot() { answer(false); }
    };
    auto shot = std::make_shared<OneShot>();
    // The future is taken before the question is queued and `shot` is let go; it keeps the result
    // reachable after the one-shot itself is gone.
    std::future<bool> answered = shot->promise.get_future();
    const QString text = QString(
                             "post_check で警告が %1 件検出されています。\n"
                             "重大な残存ではありませんが、レポート確認を推奨します。\n\n"
                             "このまま保存しますか?")
                             .arg(warnings);
    // Queued on the application object and not on the window, so the call does not depend on the
    // window still existing. Whether it does is tested inside, on the GUI thread, where the
    // QPointer reads null once the window is destroyed.
    QMetaObject::invokeMethod(
        app,
        [window, shot, text]() mutable {
            bool ok = false;
            if (window) {
                // An exception must not escape into Qt's event loop, and the worker still needs an
                // answer, so a failing box counts as Cancel.
                try {
                    ok = window->_message_box(BoxKind::OkCancel, "post_check 警告", text);
                } catch (...) {
                    ok = false;
                }
            }
            shot->answer(ok);
        },
        Qt::QueuedConnection);
    // Only the queued question holds the one-shot now: if it is dropped
    // unasked, its end answers Cancel.
    shot.reset();
    return answered.get();
}

}  // namespace

// Takes the window's present decisions, not those of the last run or save. Without a last result
// the report has no warnings or file summaries to carry over, but is still written.
void MaskingApp::_export_report_from_gui_state(const std::string& out_html_path) {
    ReviewSnapshot state;
    state.original_text = original_text;
    state.detections = detections;
    state.use_blackout = use_blackout;
    state.black_min_len = black_min_len;
    if (last_result) state.last_report = last_result->report;
    state.audit_path = audit_path;
    export_review_report(state, out_html_path);
}

void MaskingApp::_export_docx_from_gui_state(const std::string& src_docx_path,
                                             const std::string& out_docx_path) {
    // No last_report is set, because the DOCX export reads only the text, the detections and the
    // blackout settings.
    ReviewSnapshot state;
    state.original_text = original_text;
    state.detections = detections;
    state.use_blackout = use_blackout;
    state.black_min_len = black_min_len;
    state.audit_path = audit_path;
    export_review_docx(state, src_docx_path, out_docx_path,
                       engine ? docx_rewrite_options(engine->policy) : DocxRewriteOptions{},
                       [this](const std::string& l) { log(l); });
}

// Runs on the GUI thread and does all the asking before the worker starts. Each box runs an event
// loop of its own in which the window can change, so conditions tested before a box are tested
// again after it.
void MaskingApp::_save() {
    if (!current_file) {
        _message_box(BoxKind::Info, "お知らせ", "ファイルを選択してください");
        return;
    }
    // Opening a document empties the analysed text and the last run, so after
    // a failed analysis of a new document nothing of the previous one can be
    // saved under its name.
    if (original_text.empty() || !last_result) {
        _message_box(BoxKind::Info, "お知らせ", "先に文書を開いて解析を完了してください（「文書を開く」）");
        return;
    }
    if (!engine) {
        _show_engine_not_loaded();
        return;
    }
    // An early look that spares the reviewer the questions when a run is under way. It reserves
    // nothing; try_acquire after the dialogs is what decides.
    if (engine_gate->holder() != EngineGate::Holder::None) {
        log("save skipped: another run is using the engine");
        _message_box(BoxKind::Info, "お知らせ",
                     "解析または保存の実行中です。終了後にもう一度保存してください。");
        return;
    }

    // The sign-off: what stays readable, and what nobody has decided yet,
    // before anything is written.
    {
        // The reviewer agrees to the counts shown in the box. If the list changes while it is
        // open, the agreement no longer covers what would be saved, and the save stops.
        const auto version = detections_version;
        const SignOffSummary summary = sign_off_summary(detections, use_blackout);
        const bool ok =
            _message_box(BoxKind::OkCancel, "確定保存の確認", q(sign_off_text(summary)));
        if (!ok) {
            log("save canceled at the sign-off");
            return;
        }
        if (version != detections_version) {
            log("save skipped: the list changed while asking");
            return;
        }
    }

    const std::string file = *current_file;
    const std::string ext = lower_extension(file);
    // A scanned picture is saved as the image-only PDF its run wrote.
    const bool scan = is_image_input_extension(ext);
    const std::string out_ext = scan ? ".pdf" : ext;
    QString filters;
    if (ext == ".docx")
        filters = "Word文書 (*.docx);;全ファイル (*.*)";
    else if (out_ext == ".pdf")
        filters = "PDF (*.pdf);;全ファイル (*.*)";
    else
        filters = "テキスト (*.txt);;全ファイル (*.*)";

    // The flag is set only after the reviewer agrees, so the notice comes once per window when
    // accepted and again at the next save when declined.
    if (out_ext == ".pdf" && !_pdf_raster_warning_shown) {
        const bool ok = _message_box(BoxKind::OkCancel, "PDF出力に関する仕様",
                                     "安全優先のため、マスク後PDFは画像化されます。\n"
                                     "出力されたPDFでは、文字検索やコピーはできなくなります。\n\n"
                                     "続行しますか？");
        if (!ok) return;
        _pdf_raster_warning_shown = true;
    }

    const fs::path input(file);
    // "report.docx" is proposed as "masked_report.docx". A picture "scan.png" loses its own
    // extension and becomes "masked_scan.pdf".
    const std::string proposed_name =
        "masked_" + (scan ? input.stem().string() + out_ext : input.filename().string());
    const QString proposed = q((input.parent_path() / proposed_name).string());
    // The dialog wants the suffix without its dot. The test for empty matters because substr(1) on
    // an empty string throws.
    const QString suffix = out_ext.empty() ? QString() : q(out_ext.substr(1));
    const QString title = "マスキング済みファイルの保存先";
    QString chosen;
    if (options.save_file_dialog) {
        chosen = options.save_file_dialog(title, proposed, filters, suffix);
    } else {
        QFileDialog dialog(this, title, proposed, filters);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(suffix);
        dialog.selectFile(proposed);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    if (chosen.isEmpty()) return;
    std::string save_path = chosen.toStdString();
    // A dialog supplied through the options may not add the suffix itself, so it is added here:
    // "out" becomes "out.docx". An extension the reviewer typed is left alone at this point.
    if (fs::path(save_path).extension().empty() && !out_ext.empty()) save_path += out_ext;
    // The file holds a PDF whatever name was typed for it.
    if (scan && lower_extension(save_path) != ".pdf")
        save_path = fs::path(save_path).replace_extension(".pdf").string();

    // The dialogs ran the event loop; the review must still be the one of
    // this document.
    if (current_file != file || original_text.empty() || !last_result) {
        log("save skipped: the document changed while the save dialog was open");
        return;
    }
    // From here on the gate is held. The worker releases it at its end, and the catch at the
    // bottom does so when the thread cannot be started; an early return added between the two
    // would have to release it as well, or later saves would be turned away.
    if (!engine_gate->try_acquire(EngineGate::Holder::Save)) {
        log("save skipped: another run is using the engine");
        _message_box(BoxKind::Info, "お知らせ",
                     "解析または保存の実行中です。終了後にもう一度保存してください。");
        return;
    }
    // Called with the gate held, so no other run is using the engine, and before the job takes its
    // engine pointer, so that the job gets the engine as it stands after the reload.
    apply_pending_policy_reload();

    // The job holds copies of the text, the detections and the settings. Decisions made in the
    // window while the save runs do not reach it.
    SaveJob job;
    job.state.original_text = original_text;
    job.state.detections = detections;
    job.state.use_blackout = use_blackout;
    job.state.propagate = propagate_terms;
    job.state.black_min_len = black_min_len;
    job.state.last_report = last_result->report;
    job.state.audit_path = audit_path;
    job.current_file = file;
    job.save_path = save_path;
    job.engine = engine;
    job.controller = controller;
    job.log_bus = log_bus;
    job.base_dir = base_dir;
    job.process_file = options.save_process_file;

    // The window may be closed before the detached thread ends. The worker therefore holds a
    // QPointer, which turns null, and no plain `this`.
    const QPointer<MaskingApp> window(this);
    job.confirm_warnings = [window](long long warnings) {
        return ask_on_event_loop(window, warnings);
    };
    // Copied so that the worker can release the gate without going through the window.
    auto gate = engine_gate;
    auto before = options.before_worker_run;
    // Both counters are noted at the start and compared when the save comes back. The generation
    // tells whether the same document is still open, the serial whether anything was decided
    // meanwhile: with 12 at the start and 13 at the end the result is kept, but the review still
    // counts as unsaved.
    const int generation = document_generation;
    const unsigned long long serial = decision_serial;
    const std::string saved_name = fs::path(save_path).filename().string();

    auto worker = [job = std::move(job), window, gate, before, generation, serial, saved_name] {
        // Widgets may be touched only on the GUI thread, so the worker reaches the window through
        // posted callbacks. The log bus is used directly.
        post_to_window(window, [](MaskingApp& w) {
            w._set_status("確定出力中...");
            w._start_progress();
        });
        job.log_bus->emit("=== 確定保存開始 ===");
        try {
            if (before) before();
            // Held by a shared pointer so that the posted callback can outlive this scope and
            // carry the outcome without copying it.
            auto out = std::make_shared<SaveOutcome>(run_save_job(job));
            if (out->canceled) {
                post_to_window(window, [](MaskingApp& w) {
                    w._set_status("保存キャンセル (post_check WARN)");
                });
            } else {
                post_to_window(window, [out, generation, serial, saved_name](MaskingApp& w) {
                    // If another document was opened meanwhile, its results must not be
                    // overwritten with those of the saved one. The closing box below is shown
                    // either way, since the files have been written.
                    if (w.document_generation == generation) {
                        w.last_result = out->result;
                        w.last_saved_report = absolute_of(out->paths.report);
                        // Decisions made while the save ran are not in it.
                        if (w.decision_serial == serial) {
                            w.unsaved_changes = false;
                            w._update_document_title();
                        }
                        // The badge is an extra: a payload that cannot be built must not turn a
                        // finished save into an error.
                        try {
                            w._update_pc_badge(build_review_payload(saved_name, w.original_text,
                                                                    out->result.report));
                        } catch (...) {
                        }
                    } else {
                        w.log("save result of a previous document not kept");
                    }
                    w._set_status(q("確定保存完了: " + saved_name));
                    w.log("=== 確定保存完了 ===");
                    w._message_box(
                        BoxKind::Info, "確定保存完了",
                        q("マスキング済みファイル:\n  " + absolute_of(out->paths.masked) +
                          "\n\nレポート (HTML):\n  " + absolute_of(out->paths.report) +
                          "\n\n検出一覧 (CSV):\n  " + absolute_of(out->paths.csv) +
                          "\n\n同じ内容の控え（文書・レポート・CSV・確認用データ）を出力フォルダにも"
                          "保存しました:\n  " +
                          absolute_of(fs::path(out->result.out_masked_path).parent_path().string()) +
                          "\n元の文書のバックアップ: 出力フォルダの backup フォルダ"));
                });
            }
        } catch (const std::exception& e) {
            // Copied out because the exception object is gone by the time the posted callback
            // runs.
            const std::string text = e.what();
            post_to_window(window, [text](MaskingApp& w) {
                w._set_status("保存エラー");
                w._message_box(BoxKind::Error, "保存エラー", q(text));
            });
            job.log_bus->emit("ERROR: " + text);
        } catch (...) {
            post_to_window(window, [](MaskingApp& w) {
                w._set_status("保存エラー");
                w._message_box(BoxKind::Error, "保存エラー", "保存中に不明なエラーが発生しました。");
            });
            job.log_bus->emit("ERROR: unknown failure");
        }
        // Reached after success, cancel and error alike, since the handlers above end every
        // failure of the job. The gate is released last, when the job no longer uses the engine.
        post_to_window(window, [](MaskingApp& w) { w._stop_progress(); });
        gate->release();
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (const std::exception& e) {
        // The worker never ran, so nothing else would release the gate taken above.
        engine_gate->release();
        log(std::string("ERROR: ") + e.what());
        _message_box(BoxKind::Error, "エラー", q(e.what()));
    }
}

void MaskingApp::_open_report() {
    if (!last_result || original_text.empty()) {
        _message_box(BoxKind::Info, "お知らせ", "先に文書を開いて解析を完了してください（「文書を開く」）");
        return;
    }
    // After a save, the report beside the saved document (the one the
    // closing box listed); before any save, the run's report.
    const std::string path = last_saved_report.value_or(last_result->out_report_html);
    try {
        _export_report_from_gui_state(path);
        log("report regenerated from GUI state");
    } catch (const std::exception& e) {
        _message_box(BoxKind::Error, "エラー",
                     q(std::string("レポート生成に失敗しました: ") + e.what()));
        return;
    }
    // fromLocalFile needs an absolute path to make a proper file address, and takes care of blanks
    // and non-ASCII characters in it.
    const QUrl url = QUrl::fromLocalFile(q(absolute_of(path)));
    // A handler in the options takes the place of the desktop's browser. When opening fails the
    // report is on disk all the same, so the reviewer is given its path.
    const bool opened = options.open_url ? options.open_url(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        log("report: no browser could be opened");
        _message_box(BoxKind::Info, "お知らせ",
                     q("レポートを開くブラウザを起動できませんでした。\n"
                       "次のファイルをブラウザで開いてください:\n  " +
                       absolute_of(path)));
    }
}

}  // namespace mireval
