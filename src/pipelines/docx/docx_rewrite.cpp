/*
 * Writes a masked copy of a DOCX by applying replacements, given as segment ids with local
 * offsets, to the XML tree of the package. The segments are listed once before the first edit, the
 * replacements are grouped by id, and each group goes to the routine for its kind of segment. Text
 * edits run from the end backwards, so that offsets not yet used stay valid. Links, data bindings
 * and ruby readings are handled before the text of their paragraph changes, because they are found
 * through the old offsets. The collected links then go to the package scrub, and saving comes
 * last.
 */
#include "docx_rewrite.h"

#include <algorithm>
#include <map>
#include <optional>

#include "docx_places.h"
#include "docx_scrub.h"
#include "docx_segments.h"
#include "errors.h"
#include "masking_engine.h"
#include "text/utf.h"

namespace mireval {

namespace {

// Holds an optional hook that is called with the package just before it is saved; it is empty
// until one is set.
std::function<void(DocxPackage&)>& rewrite_fault() {
    static std::function<void(DocxPackage&)> fault;
    return fault;
}

// Largest start first; equal starts keep their input order.
std::vector<const LocalReplacement*> backward_order(const std::vector<LocalReplacement>& reps) {
    // The pointers refer to the caller's vector, which must stay alive and unchanged while the
    // order is in use.
    std::vector<const LocalReplacement*> order;
    for (const auto& r : reps) order.push_back(&r);
    std::stable_sort(
        order.begin(), order.end(),
        [](const LocalReplacement* a, const LocalReplacement* b) { return a->start > b->start; });
    return order;
}

bool all_black(std::u32string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char32_t c) { return c == BLACK_CHAR; });
}

// Later steps rely on replacements that do not overlap. Ranges are half-open, so [2, 5) and [5, 8)
// only touch and stay apart. Without an overlap the input comes back in its own order.
std::vector<LocalReplacement> merge_overlapping(const std::vector<LocalReplacement>& reps) {
    std::vector<LocalReplacement> sorted = reps;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const LocalReplacement& a, const LocalReplacement& b) { return a.start < b.start; });
    bool overlap = false;
    // Comparing neighbours is enough: once sorted by start, a range that overlaps a later one also
    // overlaps the next one.
    for (size_t i = 1; i < sorted.size() && !overlap; ++i)
        overlap = sorted[i].start < sorted[i - 1].end;
    if (!overlap) return reps;
    std::vector<LocalReplacement> out;
    for (auto& r : sorted) {
        if (!out.empty() && r.start < out.back().end) {
            LocalReplacement& m = out.back();
            m.end = std::max(m.end, r.end);
            // The earlier replacement stands for the joined range, and a black bar grows with it:
            // [2, 6) and [4, 9) become [2, 9) with 7 black characters. Any other replacement text
            // is kept unchanged.
            if (all_black(m.replacement)) m.replacement.assign(m.end - m.start, BLACK_CHAR);
        } else {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::string describe(const LocalReplacement& r, size_t length, const char* what) {
    return "replacement [" + std::to_string(r.start) + ", " + std::to_string(r.end) +
           ") lies outside the " + what + " text (length " + std::to_string(length) + ")";
}

// The first paragraph receives a cell's whole new text. When it has runs but
// no text, the zero-length range would touch no run and lose the text.
void put_into_first_paragraph(const DocxParagraph& p, const std::u32string& text) {
    const std::vector<DocxRun> runs = p.runs();
    const size_t len = p.text().size();
    if (!runs.empty() && len == 0) {
        runs.front().set_text(text);
        return;
    }
    // Replaces the whole old text. A paragraph without runs also comes here and receives a new
    // run.
    _apply_replacements_to_paragraph(p, {LocalReplacement{0, len, text}});
}

// Puts a saved copy of a paragraph back in place of the edited one.
DocxParagraph restore(const DocxParagraph& edited, const pugi::xml_document& saved,
                      const WordNames* w) {
    pugi::xml_node parent = edited.node().parent();
    // The copy goes in before the edited node is removed, since that node marks the position.
    // Afterwards the old handle is dead and only the returned paragraph may be used.
    pugi::xml_node fresh = parent.insert_copy_before(saved.first_child(), edited.node());
    parent.remove_child(edited.node());
    return DocxParagraph(fresh, w);
}

// Tries the run-wise edit first, which keeps the formatting of the runs. If that throws, the saved
// paragraph is put back and given its whole new text at once. If this fails too, the saved
// paragraph is put back again, and no exception leaves the function.
void apply_to_header_footer(const SameDocSegment& seg, const std::vector<LocalReplacement>& reps) {
    const WordNames* w = &seg.part->w;
    DocxParagraph p(seg.obj, w);
    pugi::xml_document saved;
    // The edits change the tree in place and may stop halfway, so the copy must be taken before
    // the first attempt.
    saved.append_copy(p.node());
    try {
        _apply_replacements_to_paragraph(p, reps);
        return;
    } catch (const std::exception&) {
    }
    try {
        p = restore(p, saved, w);
        p.set_text(_apply_backward(seg.text, reps));
    } catch (const std::exception&) {
        try {
            restore(p, saved, w);
        } catch (const std::exception&) {
        }
    }
}

// For each run of a paragraph, whether a replacement covers part of it
// (offsets of the replacements start at `base` for the paragraph's first
// character). Replacements do not overlap, so one pass serves.
std::vector<bool> touched_runs(const std::vector<DocxRun>& runs,
                               const std::vector<LocalReplacement>& reps, size_t base) {
    // With base 10 and runs of 4 and 6 characters, the runs cover [10, 14) and [14, 20); a
    // replacement [15, 20) marks only the second. Zero-length replacements are dropped here, so a
    // pure insertion marks no run.
    std::vector<std::pair<size_t, size_t>> spans;
    for (const auto& r : reps)
        if (r.end > r.start) spans.emplace_back(r.start, r.end);
    std::sort(spans.begin(), spans.end());
    std::vector<bool> out(runs.size(), false);
    size_t pos = base, k = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const size_t rs = pos;
        pos += runs[i].text().size();
        while (k < spans.size() && spans[k].second <= rs) ++k;
        // An empty run has pos equal to rs and is never marked, even inside a replaced range.
        out[i] = k < spans.size() && spans[k].first < pos && pos > rs;
    }
    return out;
}

// Records the hyperlink relationships of runs that a replacement touches, so
// a masked link keeps no target (an e-mail address or a URL naming a person).
void note_masked_links(const DocxParagraph& p, const std::vector<LocalReplacement>& reps,
                       XmlPart& part, MaskedLinks& links, size_t base = 0) {
    if (reps.empty()) return;
    const WordNames& w = part.w;
    const std::string rid = w.relationship_id();
    const std::vector<DocxRun> runs = p.runs();
    const std::vector<bool> touched = touched_runs(runs, reps, base);
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!touched[i]) continue;
        // The hyperlink need not be the direct parent of the run, so the search climbs up to the
        // paragraph. Ids are stored by part name because a relationship id is unique only within
        // its own part.
        for (pugi::xml_node a = runs[i].node().parent(); a && a != p.node(); a = a.parent())
            if (w.is(a, "hyperlink") && a.attribute(rid.c_str()))
                links[part.name].insert(a.attribute(rid.c_str()).value());
    }
}

// A content control bound to custom XML data shows that data again when the
// document is opened; once its text is masked, the binding goes.
void unbind_masked_controls(const DocxParagraph& p, const std::vector<LocalReplacement>& reps,
                            XmlPart& part, size_t base = 0) {
    if (reps.empty()) return;
    const WordNames& w = part.w;
    bool any = false;
    // A cheap test first: without a content control around or inside the paragraph, the runs need
    // not be read at all.
    for (pugi::xml_node a = p.node(); a && !any; a = a.parent()) any = w.is(a, "sdt");
    struct Finder : pugi::xml_tree_walker {
        const WordNames* w;
        bool found = false;
        bool for_each(pugi::xml_node& n) override {
            found = found || w->is(n, "sdt");
            // Returning false ends the traversal at the first control found.
            return !found;
        }
    } finder;
    finder.w = &w;
    if (!any) pugi::xml_node(p.node()).traverse(finder);
    if (!any && !finder.found) return;
    const std::vector<DocxRun> runs = p.runs();
    const std::vector<bool> touched = touched_runs(runs, reps, base);
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!touched[i]) continue;
        // The climb does not stop at the paragraph, because a control may enclose whole
        // paragraphs. Controls can be nested, and each one around the run loses its binding.
        for (pugi::xml_node a = runs[i].node().parent(); a; a = a.parent()) {
            if (!w.is(a, "sdt")) continue;
            pugi::xml_node props = a.child(w.name("sdtPr").c_str());
            // pugixml returns null nodes for missing children, so a control without properties or
            // without a binding passes through unchanged.
            if (pugi::xml_node binding = props.child(w.name("dataBinding").c_str())) {
                props.remove_child(binding);
                part.edited = true;
            }
        }
    }
}

// The reading of a ruby whose base a replacement touches would spell the
// masked text out again, so it goes.
void clear_masked_readings(const DocxParagraph& p, const std::vector<LocalReplacement>& reps,
                           XmlPart& part, size_t base = 0) {
    if (reps.empty()) return;
    const WordNames& w = part.w;
    const std::vector<DocxRun> runs = p.runs();
    const std::vector<bool> touched = touched_runs(runs, reps, base);
    for (size_t i = 0; i < runs.size(); ++i) {
        // Only runs directly inside the base count. The parent of the base is the ruby element,
        // whose readings have their runs emptied but not removed.
        const pugi::xml_node holder = runs[i].node().parent();
        if (!touched[i] || !w.is(holder, "rubyBase")) continue;
        for (pugi::xml_node rt = holder.parent().child(w.name("rt").c_str()); rt;
             rt = rt.next_sibling(w.name("rt").c_str()))
            for (const DocxRun& run : DocxParagraph(rt, &w).runs()) run.set_text(U"");
    }
}

// Does the three steps that precede a text edit for each paragraph of a cell. The replacements
// keep their cell offsets, and `pos` tells each step where the paragraph starts.
void note_masked_links_in_cell(const DocxCell& cell, const std::vector<LocalReplacement>& reps,
                               XmlPart& part, MaskedLinks& links) {
    size_t pos = 0;
    for (const DocxParagraph& p : cell.paragraphs()) {
        const size_t len = p.text().size();
        std::vector<LocalReplacement> local;
        for (const auto& r : reps)
            if (r.start <= pos + len && r.end >= pos) local.push_back(r);
        note_masked_links(p, local, part, links, pos);
        unbind_masked_controls(p, local, part, pos);
        clear_masked_readings(p, local, part, pos);
        // One separator stands between paragraphs: after a first paragraph of 5 characters, the
        // second starts at 6.
        pos += len + 1;
    }
}

}  // namespace

std::u32string _apply_backward(std::u32string_view text,
                               const std::vector<LocalReplacement>& replacements) {
    std::u32string out(text);
    // Working backwards keeps the earlier offsets true. In "abcd ef", [5, 7) to "Y" gives "abcd
    // Y", and [0, 4) to "XX" then still fits and gives "XX Y".
    for (const LocalReplacement* r : backward_order(replacements)) {
        // Bounds are clamped the way slicing clamps them.
        const size_t s = std::min(r->start, out.size());
        const size_t e = std::min(r->end, out.size());
        out = out.substr(0, s) + r->replacement + out.substr(e);
    }
    return out;
}

// Splits in place: the given run keeps the left part and a copy placed after it takes the right,
// so "abcde" at 2 gives "ab" and "cde". At either end nothing is split, and the missing side is
// returned as an empty handle.
std::pair<DocxRun, DocxRun> _split_run_at(const DocxRun& run, long long offset) {
    const std::u32string t = run.text();
    // This must come before the cast below, where a negative offset would turn into a huge one.
    if (offset <= 0) return {DocxRun(), run};
    if (static_cast<size_t>(offset) >= t.size()) return {run, DocxRun()};
    DocxRun copy = run.copy_after();
    if (!copy) throw DocumentError("cannot copy a run");
    run.truncate_from(static_cast<size_t>(offset));
    copy.truncate_before(static_cast<size_t>(offset));
    return {run, copy};
}

// The replacement goes into the first run it touches and so takes on that run's formatting. Runs
// wholly covered are emptied but stay in the tree, and text behind the range keeps the formatting
// of the last run.
void _apply_replacements_to_runs(const std::vector<DocxRun>& runs,
                                 const std::vector<LocalReplacement>& replacements) {
    if (runs.empty() || replacements.empty()) return;
    // The run map is built once per paragraph. Replacements are applied from
    // the end backwards, and one changes only its first run's text after its
    // own start and the runs after that one; so for the next replacement,
    // which ends before it starts, the map of the runs up to that first run
    // stays true once its text is read again. Only a replacement reaching into
    // the one applied before it needs a fresh map.
    std::vector<std::u32string> texts(runs.size());
    std::vector<size_t> starts(runs.size());
    size_t total = 0;
    size_t limit = runs.size();  // runs at or after `limit` are not mapped any more
    auto build = [&] {
        total = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            texts[i] = runs[i].text();
            starts[i] = total;
            total += texts[i].size();
        }
        limit = runs.size();
    };
    build();
    const LocalReplacement* previous = nullptr;
    for (const LocalReplacement* r : backward_order(replacements)) {
        if (previous && r->end > previous->start) build();
        // The upper bound can be tested only while all runs are mapped. Later replacements end no
        // further than the start of the one before, which has already passed the test.
        if (r->start > r->end || (limit == runs.size() && r->end > total))
            throw DocumentError(describe(*r, total, "paragraph"));
        previous = r;
        // Run ends do not decrease, so the affected runs are one stretch from
        // the first run ending after the start.
        size_t lo = 0, hi = limit;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            // A run that ends exactly at the start is not affected: with run ends at 4, 5 and 10,
            // a replacement [5, 10) begins in the third run.
            if (starts[mid] + texts[mid].size() <= r->start)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::vector<size_t> affected;
        for (size_t i = lo; i < limit && starts[i] < r->end; ++i) {
            // A run of zero length counts only strictly inside the span.
            if (starts[i] + texts[i].size() > r->start) affected.push_back(i);
        }
        // A zero-length range on a run boundary finds no run and writes nothing.
        if (affected.empty()) continue;
        const size_t f = affected.front();
        const std::u32string& tf = texts[f];
        const size_t ls = r->start > starts[f] ? std::min(r->start - starts[f], tf.size()) : 0;
        if (affected.size() == 1) {
            const size_t le = std::min(r->end - starts[f], tf.size());
            runs[f].set_text(tf.substr(0, ls) + r->replacement + tf.substr(le));
        } else {
            const size_t l = affected.back();
            const std::u32string& tl = texts[l];
            // Take runs of 2, 5 and 5 characters and a replacement [5, 10). The first affected run
            // starts at 2 and keeps 3 characters before the new text. The last starts at 7, so its
            // first 3 characters go and the other 2 stay.
            const size_t le = r->end - starts[l];
            if (le < tl.size()) {
                try {
                    // The tail moves into a new run after this one, which can then be emptied. The
                    // new run is not in `runs`, but it lies behind the stretch that is still
                    // mapped.
                    _split_run_at(runs[l], static_cast<long long>(le));
                    runs[l].set_text(U"");
                } catch (const std::exception&) {
                    // If the run cannot be copied, it keeps its own tail. `tl` still holds the old
                    // text, because the map is not read again in between.
                    runs[l].set_text(tl.substr(le));
                }
            } else {
                runs[l].set_text(U"");
            }
            runs[f].set_text(tf.substr(0, ls) + r->replacement);
            for (size_t k = 1; k + 1 < affected.size(); ++k) runs[affected[k]].set_text(U"");
        }
        texts[f] = runs[f].text();
        // The start of the first affected run has not moved, so its entry stays valid for the next
        // replacement; everything behind it is out of date.
        limit = f + 1;
    }
}

void _apply_replacements_to_paragraph(const DocxParagraph& paragraph,
                                      const std::vector<LocalReplacement>& replacements) {
    const std::vector<DocxRun> runs = paragraph.runs();
    if (!runs.empty()) {
        _apply_replacements_to_runs(runs, replacements);
        return;
    }
    // A paragraph without runs gets one new run with the whole new text, but only if that text
    // changes. Offsets beyond the end are clamped here, whereas the run-wise path throws.
    const std::u32string old = paragraph.text();
    const std::u32string text = _apply_backward(old, replacements);
    if (text != old) paragraph.add_run(text);
}

// Offsets count the cell text with one separator between paragraphs. Replacements that each lie
// within one paragraph are edited there; a replacement across a separator forces the cell's text
// into its first paragraph.
void _apply_replacements_to_cell(const DocxCell& cell,
                                 const std::vector<LocalReplacement>& replacements) {
    const std::vector<DocxParagraph> paragraphs = cell.paragraphs();
    if (paragraphs.empty() || replacements.empty()) return;
    if (paragraphs.size() == 1) {
        _apply_replacements_to_paragraph(paragraphs.front(), replacements);
        return;
    }
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t pos = 0;
    for (const DocxParagraph& p : paragraphs) {
        const size_t len = p.text().size();
        ranges.emplace_back(pos, pos + len);
        pos += len + 1;
    }
    // The separator counted after the last paragraph does not exist. Paragraphs of 5 and 3
    // characters give the ranges [0, 5] and [6, 9] and a cell length of 9.
    const size_t cell_len = pos - 1;
    // All ranges are tested before the first edit, so an error here leaves the cell as it was.
    for (const auto& r : replacements)
        if (r.start > r.end || r.end > cell_len) throw DocumentError(describe(r, cell_len, "cell"));

    // The paragraph holding each replacement, found once; a paragraph receives
    // all of its replacements in one call, so its runs are mapped once.
    auto holder = [&](const LocalReplacement& r) -> std::optional<size_t> {
        // Finds the first paragraph that does not end before the replacement starts. With ranges
        // [0, 5] and [6, 9], [7, 9) belongs to the second paragraph, while [4, 7) and the
        // separator alone, [5, 6), belong to none.
        const auto it = std::partition_point(ranges.begin(), ranges.end(),
                                             [&](const auto& rg) { return rg.second < r.start; });
        if (it == ranges.end() || it->first > r.start || r.end > it->second) return std::nullopt;
        return static_cast<size_t>(it - ranges.begin());
    };
    std::vector<std::vector<LocalReplacement>> per_paragraph(paragraphs.size());
    bool crossing = false;
    for (const auto& r : replacements) {
        const std::optional<size_t> i = holder(r);
        if (!i) {
            crossing = true;
            break;
        }
        // Shifts cell offsets to paragraph offsets: [7, 9) in a paragraph starting at 6 becomes
        // [1, 3). Nothing is edited in this loop, so a crossing replacement found late can still
        // send the whole cell down the other path.
        per_paragraph[*i].push_back(
            {r.start - ranges[*i].first, r.end - ranges[*i].first, r.replacement});
    }
    if (!crossing) {
        for (size_t i = 0; i < paragraphs.size(); ++i)
            if (!per_paragraph[i].empty())
                _apply_replacements_to_paragraph(paragraphs[i], per_paragraph[i]);
        return;
    }

    // Replacements behind the crossing one are still edited in their own paragraphs. `ranges` is
    // not updated, which is enough because each edit lies behind those still to come.
    bool collapsed = false;
    for (const LocalReplacement* r : backward_order(replacements)) {
        if (collapsed) {
            // The first paragraph now holds the cell text up to the moved
            // replacement, and this one lies before it: same offsets.
            _apply_replacements_to_paragraph(paragraphs.front(), {*r});
            continue;
        }
        bool inside = false;
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i].first <= r->start && r->end <= ranges[i].second) {
                _apply_replacements_to_paragraph(
                    paragraphs[i], {LocalReplacement{r->start - ranges[i].first,
                                                     r->end - ranges[i].first, r->replacement}});
                inside = true;
                break;
            }
        }
        if (inside) continue;
        // The text is read afresh so that it includes the edits already made behind this
        // replacement; the offsets before them still hold.
        const std::u32string current = cell.text();
        const std::u32string text =
            current.substr(0, r->start) + r->replacement + current.substr(r->end);
        put_into_first_paragraph(paragraphs.front(), text);
        // The first paragraph now holds the text of the whole cell, so the others must be emptied
        // or it would appear twice. The paragraphs themselves stay.
        for (size_t i = 1; i < paragraphs.size(); ++i)
            for (const DocxRun& run : paragraphs[i].runs()) run.set_text(U"");
        collapsed = true;
    }
}

void _set_rewrite_fault(std::function<void(DocxPackage&)> fault) {
    rewrite_fault() = std::move(fault);
}

std::vector<SameDocSegment> _iter_segments_same_doc(DocxPackage& document) {
    std::vector<SameDocSegment> out;
    for (WalkedSegment& s : _walk_segments(document)) {
        // The kind must be read before it is moved out in the next statement. Cells are addressed
        // by their container, all other kinds by their paragraph node.
        const pugi::xml_node obj = s.kind == "C" ? s.container : s.paragraph;
        out.push_back({std::move(s.seg_id), std::move(s.kind), obj, std::move(s.text), s.part,
                       s.twin, s.attribute});
    }
    return out;
}

std::vector<std::string> rewrite_docx_with_maps(const std::string& src_path,
                                                const std::string& dst_path,
                                                const std::vector<DocxRewriteMap>& docx_maps,
                                                const DocxRewriteOptions& options) {
    std::shared_ptr<DocxPackage> doc = DocxPackage::open(src_path);
    std::map<std::string, std::vector<LocalReplacement>> groups;
    // Entries without a segment id have no place in the document and are left out.
    for (const DocxRewriteMap& m : docx_maps)
        if (!m.seg_id.empty())
            groups[m.seg_id].push_back({m.local_start, m.local_end, m.replacement});

    MaskedLinks links;
    // The full list is built before the loop body first runs, so ids, texts and offsets all
    // describe the unedited document.
    for (const SameDocSegment& seg : _iter_segments_same_doc(*doc)) {
        auto it = groups.find(seg.seg_id);
        if (it == groups.end()) continue;
        const std::vector<LocalReplacement> reps = merge_overlapping(it->second);
        const WordNames* w = &seg.part->w;
        if (seg.kind == "P" || _is_further_paragraph_kind(seg.kind)) {
            // These three steps must come before the replacement, because they locate the touched
            // runs by offsets into the old text.
            note_masked_links(DocxParagraph(seg.obj, w), reps, *seg.part, links);
            unbind_masked_controls(DocxParagraph(seg.obj, w), reps, *seg.part);
            clear_masked_readings(DocxParagraph(seg.obj, w), reps, *seg.part);
            _apply_replacements_to_paragraph(DocxParagraph(seg.obj, w), reps);
            // The twin receives the same offsets, so they must fit its text too; a range beyond
            // its runs throws.
            if (seg.twin) _apply_replacements_to_paragraph(DocxParagraph(seg.twin, w), reps);
        } else if (seg.kind == "C") {
            note_masked_links_in_cell(DocxCell(seg.obj, w), reps, *seg.part, links);
            _apply_replacements_to_cell(DocxCell(seg.obj, w), reps);
        } else if (seg.kind == "DEL") {
            // Deleted text sits in runs of its own, which are edited directly instead of through
            // the paragraph's ordinary runs.
            _apply_replacements_to_runs(DocxParagraph(seg.obj, w).deleted_runs(), reps);
            if (seg.twin)
                _apply_replacements_to_runs(DocxParagraph(seg.twin, w).deleted_runs(), reps);
        } else if (seg.kind == "XML") {
            docx_set_character_data(seg.obj, _apply_backward(seg.text, reps));
        } else if (seg.kind == "RUB") {
            _apply_replacements_to_paragraph(DocxParagraph(seg.obj, w), reps);
        } else if (seg.kind == "FLD" || seg.kind == "ETX" || seg.kind == "ATR") {
            // The whole new value is worked out from the text read at the start and written in one
            // go, as there are no runs to preserve.
            docx_set_place_text({seg.kind, seg.obj, seg.attribute, seg.part, seg.text},
                                _apply_backward(seg.text, reps));
        } else if (seg.kind == "LNK") {
            // The link is recorded under the part that owns the relationship file, not under that
            // file, so that it matches the ids noted from runs. No text changes here, so the part
            // is not marked as edited.
            if (const auto source = docx_rels_source(seg.part->name))
                links[*source].insert(seg.obj.attribute("Id").value());
            continue;
        } else {
            // All remaining kinds take the header and footer path, which falls back to setting the
            // whole text when the run-wise edit throws.
            note_masked_links(DocxParagraph(seg.obj, w), reps, *seg.part, links);
            apply_to_header_footer(seg, reps);
        }
        doc->mark_edited(*seg.part);
    }
    // The scrub needs the complete set of links and therefore follows the loop. Saving is the only
    // step given the target path, so an earlier exception leaves that path untouched.
    std::vector<std::string> notes = scrub_docx_package(*doc, links, options);
    if (rewrite_fault()) rewrite_fault()(*doc);
    doc->save(dst_path);
    return notes;
}

}  // namespace mireval
