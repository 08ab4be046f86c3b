#include "ui_payload.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "atomic_io.h"
#include "errors.h"
#include "json_writer.h"
#include "mask_report_json.h"
#include "record_writing.h"
#include "report_common.h"
#include "text/utf.h"

namespace mireval {

namespace {

using report_detail::numbered_id;

constexpr int64_t CONTEXT_CHARS = 24;

using record_writing::field;
using record_writing::field_or_null;
using record_writing::write_values;

template <class W>
void write_span(W& w, const Hit& hit, const HitExtras* extras, size_t i, const std::string& doc_id) {
    using Key = HitExtras::Key;
    w.begin_object();
    field(w, "span_id", numbered_id("span_", i));
    field(w, "mark_id", numbered_id("m", i));
    field(w, "doc_id", doc_id);
    field(w, "entity_type", hit.entity_type.str());
    field(w, "start", static_cast<int64_t>(hit.start));
    field(w, "end", static_cast<int64_t>(hit.end));
    field(w, "original", hit.original);
    field(w, "replacement", hit.replacement);
    field(w, "score", hit.score);
    field(w, "reason", hit.reason);
    field(w, "source", hit.source());
    field(w, "rule_id", hit.rule_id.str());
    field(w, "description", hit.description.str());
    // Also false when `extras` is null, so the next line reads the page only through a valid
    // pointer.
    const bool has_page = extras && extras->has(Key::page_idx);
    field_or_null(w, "page_idx", has_page, has_page ? extras->page_idx : 0);
    // Only findings read by OCR have a recognition confidence.
    if (extras && extras->has(Key::ocr_confidence)) field(w, "ocr_confidence", extras->ocr_confidence);
    w.end_object();
}

std::string context_preview(const std::u32string& text, int64_t start, int64_t end) {
    const int64_t n = static_cast<int64_t>(text.size());
    // Signed arithmetic lets start - 24 drop below 0 before the clamp. For a span from 10 to 15 in
    // a text of 30 characters, lo goes from -14 to 0 and hi from 39 to 30, so the whole text is
    // shown.
    const int64_t lo = std::clamp<int64_t>(start - CONTEXT_CHARS, 0, n);
    const int64_t hi = std::clamp<int64_t>(end + CONTEXT_CHARS, 0, n);
    // True for an empty text, or for a span that starts 24 or more characters past the end.
    if (hi <= lo) return "";
    std::u32string slice = text.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
    std::replace(slice.begin(), slice.end(), U'\n', U' ');
    return to_utf8(slice);
}

// The review entries of the report: the route's list, or the engine's
// flagged hits.
std::vector<const Hit*> review_list(const DocumentReport& report) {
    // The pointers lead into the report, so the list must not outlive it. A route list that is
    // present but empty gives no entries; the flagged hits are not used in its place.
    std::vector<const Hit*> entries;
    if (report.review) {
        for (const ReviewItem& item : *report.review) entries.push_back(&item.hit);
    } else {
        for (const Hit& h : report.mask.hits)
            if (h.review) entries.push_back(&h);
    }
    return entries;
}

// A review entry and the span it points at: the first span of its start, end
// and entity type.
struct ReviewEntry {
    size_t number;  // its place in the review list, from 1
    size_t span;    // index of its span in the hits
};

std::vector<ReviewEntry> review_entries(const DocumentReport& report) {
    const std::vector<Hit>& hits = report.mask.hits;
    // The hits' indexes by (start, end, index): the first span of an entry is
    // the lowest index among those of its start and end with its type. A
    // list of indexes rather than a map of keys, which for a long document
    // held a node and a copy of the type per hit.
    std::vector<size_t> by_span(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) by_span[i] = i;
    const auto span_less = [&](size_t a, size_t b) {
        if (hits[a].start != hits[b].start) return hits[a].start < hits[b].start;
        if (hits[a].end != hits[b].end) return hits[a].end < hits[b].end;
        return a < b;
    };
    if (!std::is_sorted(by_span.begin(), by_span.end(), span_less))
        std::sort(by_span.begin(), by_span.end(), span_less);
    std::vector<ReviewEntry> entries;
    const std::vector<const Hit*> review = review_list(report);
    for (size_t j = 0; j < review.size(); ++j) {
        const Hit& entry = *review[j];
        auto it = std::lower_bound(by_span.begin(), by_span.end(), entry, [&](size_t i, const Hit& e) {
            const Hit& h = hits[i];
            return h.start != e.start ? h.start < e.start : h.end < e.end;
        });
        for (; it != by_span.end() && hits[*it].start == entry.start && hits[*it].end == entry.end; ++it) {
            if (hits[*it].entity_type.str() == entry.entity_type.str()) {
                entries.push_back({j + 1, *it});
                break;
            }
        }
    }
    return entries;
}

template <class W>
void write_review_item(W& w, const ReviewEntry& entry, const Hit& span,
                       const std::u32string& original_text) {
    // The stored index counts from 0 and the ids from 1, as in write_span, so index 4 gives span
    // and mark number 5.
    const size_t i = entry.span + 1;
    w.begin_object();
    field(w, "id", numbered_id("rev_", entry.number));
    field(w, "span_id", numbered_id("span_", i));
    field(w, "mark_id", numbered_id("m", i));
    // The values come from the span, not from the review entry, so both lists show the same reason
    // and score for one finding.
    field(w, "entity_type", span.entity_type.str());
    field(w, "original", span.original);
    field(w, "replacement", span.replacement);
    field(w, "score", span.score);
    field(w, "reason", span.reason);
    const auto s = static_cast<int64_t>(span.start);
    const auto e = static_cast<int64_t>(span.end);
    field(w, "context_preview", context_preview(original_text, s, e));
    w.key("offset");
    w.begin_array();
    w.value(s);
    w.value(e);
    w.end_array();
    w.end_object();
}

template <class W>
void write_strings_or_empty(W& w, const char* key, bool has, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    if (has)
        for (const std::string& item : list) w.value(item);
    w.end_array();
}

template <class W>
void write_payload(W& w, const std::string& doc_id, const std::u32string& original_text,
                   const DocumentReport& report) {
    using Key = DocumentReport::Key;
    const std::vector<Hit>& hits = report.mask.hits;
    w.begin_object();
    field(w, "doc_id", doc_id);
    field(w, "party_auto", party_names_to_json(report.mask.party_auto));
    field(w, "summary", hit_summary_to_json(report.mask.summary));

    w.key("spans");
    w.begin_array();
    // write_values hands the lambda the writer to use, so the item goes to `x` and not to `w`.
    write_values(w, hits.size(), [&](auto& x, size_t i) {
        write_span(x, hits[i], report.extras_of(i), i + 1, doc_id);
    });
    w.end_array();

    w.key("review_items");
    w.begin_array();
    const std::vector<ReviewEntry> entries = review_entries(report);
    write_values(w, entries.size(), [&](auto& x, size_t k) {
        write_review_item(x, entries[k], hits[entries[k].span], original_text);
    });
    w.end_array();

    w.key("warnings");
    w.begin_object();
    write_strings_or_empty(w, "docx", report.has(Key::docx_warnings), report.docx_warnings);
    write_strings_or_empty(w, "pdf", report.has(Key::pdf_warnings), report.pdf_warnings);
    w.end_object();
    // The arguments are evaluated even when the key is absent, so to_dict() and
    // pdf_stats_to_json() must cope with fields that no run has filled.
    field_or_null(w, "post_check", report.has(Key::post_check), report.post_check.to_dict());
    field_or_null(w, "pdf_engine", report.has(Key::pdf_engine), report.pdf_engine);
    field_or_null(w, "pdf_stats", report.has(Key::pdf_stats), pdf_stats_to_json(report.pdf_stats));
    // A summary that is absent or empty shows as an empty mapping.
    for (Key k : {Key::input_file, Key::output_file, Key::entity_stats, Key::user_actions_summary,
                  Key::post_check_summary, Key::audit_chain_summary}) {
        w.key(report_key_name(k));
        if (report.has(k)) {
            w.value(run_summary_to_json(report, k));
        } else {
            w.begin_object();
            w.end_object();
        }
    }
    // Pages read by OCR (numbered from 1), only for documents that had any.
    if (report.has(Key::ocr_pages)) {
        w.key("ocr_pages");
        w.begin_array();
        for (int page : report.ocr_pages) w.value(page);
        w.end_array();
    }
    w.end_object();
}

}  // namespace

json build_review_payload(const std::string& doc_id, const std::u32string& original_text,
                          const DocumentReport& report) {
    // Holds the whole payload in memory as a tree, which save_review_payload avoids where it can
    // stream.
    JsonTreeWriter w;
    write_payload(w, doc_id, original_text, report);
    return w.take();
}

void save_review_payload(const std::string& path, const std::string& doc_id,
                         const std::u32string& original_text, const DocumentReport& report) {
#ifdef _WIN32
    save_json(path, build_review_payload(doc_id, original_text, report));
#else
    // Written as it is made: the payload of a long document is tens of
    // megabytes as text and many times that as a tree.
    atomic_write_stream(path, [&](std::ostream& out) {
        JsonWriter writer(out, 2);
        write_payload(writer, doc_id, original_text, report);
        // Flushed inside the callback, while `out` is still open for writing.
        writer.flush();
    });
#endif
}

void save_json(const std::string& path, const json& payload) {
#ifdef _WIN32
    // The serialiser escapes line feeds inside strings, so the newline conversion touches only the
    // layout. With the last argument false, non-ASCII text is written as UTF-8 and not as numeric
    // escapes.
    report_detail::write_file_atomically(
        path, report_detail::to_platform_newlines(payload.dump(2, ' ', false)));
#else
    // Written as it is serialised: the payload of a long document is tens of
    // megabytes as text, and it is not held a second time for the write.
    atomic_write_stream(path, [&](std::ostream& out) {
        JsonWriter writer(out, 2);
        writer.value(payload);
        writer.flush();
    });
#endif
}

json load_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path);
    std::ostringstream buffer;
    // An empty file gives an empty string, which the parser rejects, so it ends as the "invalid
    // JSON" error and not as a null value.
    buffer << in.rdbuf();
    if (in.bad()) throw Error("cannot read " + path);
    try {
        return json::parse(buffer.str());
    } catch (const json::exception& e) {
        throw Error("invalid JSON in " + path + ": " + e.what());
    }
}

}  // namespace mireval
