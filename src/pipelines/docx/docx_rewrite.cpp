#include "docx_rewrite.h"

#include <algorithm>
#include <map>

#include "docx_segments.h"
#include "errors.h"
#include "masking_engine.h"

namespace mireval {

namespace {

// Largest start first; equal starts keep their input order.
std::vector<const LocalReplacement*> backward_order(const std::vector<LocalReplacement>& reps) {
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

std::vector<LocalReplacement> merge_overlapping(const std::vector<LocalReplacement>& reps) {
    std::vector<LocalReplacement> sorted = reps;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const LocalReplacement& a, const LocalReplacement& b) { return a.start < b.start; });
    bool overlap = false;
    for (size_t i = 1; i < sorted.size() && !overlap; ++i)
        overlap = sorted[i].start < sorted[i - 1].end;
    if (!overlap) return reps;
    std::vector<LocalReplacement> out;
    for (auto& r : sorted) {
        if (!out.empty() && r.start < out.back().end) {
            LocalReplacement& m = out.back();
            m.end = std::max(m.end, r.end);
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
    _apply_replacements_to_paragraph(p, {LocalReplacement{0, len, text}});
}

// Puts a saved copy of a paragraph back in place of the edited one.
DocxParagraph restore(const DocxParagraph& edited, const pugi::xml_document& saved,
                      const WordNames* w) {
    pugi::xml_node parent = edited.node().parent();
    pugi::xml_node fresh = parent.insert_copy_before(saved.first_child(), edited.node());
    parent.remove_child(edited.node());
    return DocxParagraph(fresh, w);
}

void apply_to_header_footer(const SameDocSegment& seg, const std::vector<LocalReplacement>& reps) {
    const WordNames* w = &seg.part->w;
    DocxParagraph p(seg.obj, w);
    pugi::xml_document saved;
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

}  // namespace

std::u32string _apply_backward(std::u32string_view text,
                               const std::vector<LocalReplacement>& replacements) {
    std::u32string out(text);
    for (const LocalReplacement* r : backward_order(replacements)) {
        // Bounds are clamped the way slicing clamps them.
        const size_t s = std::min(r->start, out.size());
        const size_t e = std::min(r->end, out.size());
        out = out.substr(0, s) + r->replacement + out.substr(e);
    }
    return out;
}

std::pair<DocxRun, DocxRun> _split_run_at(const DocxRun& run, long long offset) {
    const std::u32string t = run.text();
    if (offset <= 0) return {DocxRun(), run};
    if (static_cast<size_t>(offset) >= t.size()) return {run, DocxRun()};
    DocxRun copy = run.copy_after();
    if (!copy) throw DocumentError("cannot copy a run");
    run.truncate_from(static_cast<size_t>(offset));
    copy.truncate_before(static_cast<size_t>(offset));
    return {run, copy};
}

void _apply_replacements_to_runs(const std::vector<DocxRun>& runs,
                                 const std::vector<LocalReplacement>& replacements) {
    if (runs.empty() || replacements.empty()) return;
    for (const LocalReplacement* r : backward_order(replacements)) {
        std::vector<std::u32string> texts;
        std::vector<size_t> starts;
        size_t pos = 0;
        for (const DocxRun& run : runs) {
            texts.push_back(run.text());
            starts.push_back(pos);
            pos += texts.back().size();
        }
        if (r->start > r->end || r->end > pos) throw DocumentError(describe(*r, pos, "paragraph"));
        std::vector<size_t> affected;
        for (size_t i = 0; i < runs.size(); ++i) {
            const size_t rs = starts[i];
            const size_t re = rs + texts[i].size();
            // A run of zero length counts only strictly inside the span.
            if (rs < r->end && re > r->start) affected.push_back(i);
        }
        if (affected.empty()) continue;
        const size_t f = affected.front();
        const std::u32string& tf = texts[f];
        const size_t ls = r->start > starts[f] ? std::min(r->start - starts[f], tf.size()) : 0;
        if (affected.size() == 1) {
            const size_t le = std::min(r->end - starts[f], tf.size());
            runs[f].set_text(tf.substr(0, ls) + r->replacement + tf.substr(le));
            continue;
        }
        const size_t l = affected.back();
        const std::u32string& tl = texts[l];
        const size_t le = r->end - starts[l];
        if (le < tl.size()) {
            try {
                _split_run_at(runs[l], static_cast<long long>(le));
                runs[l].set_text(U"");
            } catch (const std::exception&) {
                runs[l].set_text(tl.substr(le));
            }
        } else {
            runs[l].set_text(U"");
        }
        runs[f].set_text(tf.substr(0, ls) + r->replacement);
        for (size_t k = 1; k + 1 < affected.size(); ++k) runs[affected[k]].set_text(U"");
    }
}

void _apply_replacements_to_paragraph(const DocxParagraph& paragraph,
                                      const std::vector<LocalReplacement>& replacements) {
    const std::vector<DocxRun> runs = paragraph.runs();
    if (!runs.empty()) {
        _apply_replacements_to_runs(runs, replacements);
        return;
    }
    const std::u32string old = paragraph.text();
    const std::u32string text = _apply_backward(old, replacements);
    if (text != old) paragraph.add_run(text);
}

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
    const size_t cell_len = pos - 1;
    for (const auto& r : replacements)
        if (r.start > r.end || r.end > cell_len) throw DocumentError(describe(r, cell_len, "cell"));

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
        const std::u32string current = cell.text();
        const std::u32string text =
            current.substr(0, r->start) + r->replacement + current.substr(r->end);
        put_into_first_paragraph(paragraphs.front(), text);
        for (size_t i = 1; i < paragraphs.size(); ++i)
            for (const DocxRun& run : paragraphs[i].runs()) run.set_text(U"");
        collapsed = true;
    }
}

std::vector<SameDocSegment> _iter_segments_same_doc(DocxPackage& document) {
    std::vector<SameDocSegment> out;
    for (WalkedSegment& s : _walk_segments(document)) {
        const pugi::xml_node obj = s.kind == "C" ? s.container : s.paragraph;
        out.push_back({std::move(s.seg_id), std::move(s.kind), obj, std::move(s.text), s.part});
    }
    return out;
}

void rewrite_docx_with_maps(const std::string& src_path, const std::string& dst_path,
                            const std::vector<DocxRewriteMap>& docx_maps) {
    std::shared_ptr<DocxPackage> doc = DocxPackage::open(src_path);
    std::map<std::string, std::vector<LocalReplacement>> groups;
    for (const DocxRewriteMap& m : docx_maps)
        if (!m.seg_id.empty())
            groups[m.seg_id].push_back({m.local_start, m.local_end, m.replacement});

    for (const SameDocSegment& seg : _iter_segments_same_doc(*doc)) {
        auto it = groups.find(seg.seg_id);
        if (it == groups.end()) continue;
        const std::vector<LocalReplacement> reps = merge_overlapping(it->second);
        if (seg.kind == "P")
            _apply_replacements_to_paragraph(DocxParagraph(seg.obj, &seg.part->w), reps);
        else if (seg.kind == "C")
            _apply_replacements_to_cell(DocxCell(seg.obj, &seg.part->w), reps);
        else
            apply_to_header_footer(seg, reps);
        doc->mark_edited(*seg.part);
    }
    doc->save(dst_path);
}

}  // namespace mireval
