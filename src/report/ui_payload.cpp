#include "ui_payload.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include "atomic_io.h"
#include "errors.h"
#include "json_writer.h"
#include "mask_report_json.h"
#include "report_common.h"
#include "text/utf.h"

namespace mireval {

namespace {

using report_detail::numbered_id;

constexpr int64_t CONTEXT_CHARS = 24;

json build_span(const Hit& hit, const HitExtras* extras, size_t i, const std::string& doc_id) {
    json span = json::object();
    span["span_id"] = numbered_id("span_", i);
    span["mark_id"] = numbered_id("m", i);
    span["doc_id"] = doc_id;
    span["entity_type"] = hit.entity_type.str();
    span["start"] = static_cast<int64_t>(hit.start);
    span["end"] = static_cast<int64_t>(hit.end);
    span["original"] = hit.original;
    span["replacement"] = hit.replacement;
    span["score"] = hit.score;
    span["reason"] = hit.reason;
    span["source"] = hit.source();
    span["rule_id"] = hit.rule_id.str();
    span["description"] = hit.description.str();
    using Key = HitExtras::Key;
    span["page_idx"] =
        extras && extras->has(Key::page_idx) ? json(extras->page_idx) : json(nullptr);
    // Only findings read by OCR have a recognition confidence.
    if (extras && extras->has(Key::ocr_confidence)) span["ocr_confidence"] = extras->ocr_confidence;
    return span;
}

std::string context_preview(const std::u32string& text, int64_t start, int64_t end) {
    const int64_t n = static_cast<int64_t>(text.size());
    const int64_t lo = std::clamp<int64_t>(start - CONTEXT_CHARS, 0, n);
    const int64_t hi = std::clamp<int64_t>(end + CONTEXT_CHARS, 0, n);
    if (hi <= lo) return "";
    std::u32string slice = text.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
    std::replace(slice.begin(), slice.end(), U'\n', U' ');
    return to_utf8(slice);
}

// The review entries of the report: the route's list, or the engine's
// flagged hits.
std::vector<const Hit*> review_list(const DocumentReport& report) {
    std::vector<const Hit*> entries;
    if (report.review) {
        for (const ReviewItem& item : *report.review) entries.push_back(&item.hit);
    } else {
        for (const Hit& h : report.mask.hits)
            if (h.review) entries.push_back(&h);
    }
    return entries;
}

}  // namespace

json build_review_payload(const std::string& doc_id, const std::u32string& original_text,
                          const DocumentReport& report) {
    using Key = DocumentReport::Key;
    const std::vector<Hit>& hits = report.mask.hits;
    json spans = json::array();
    // First span per (start, end, entity type): review entries point at the
    // first of identical spans.
    std::map<std::tuple<size_t, size_t, std::string>, size_t> first_span;
    for (size_t i = 0; i < hits.size(); ++i) {
        first_span.try_emplace({hits[i].start, hits[i].end, hits[i].entity_type.str()}, i);
        spans.push_back(build_span(hits[i], report.extras_of(i), i + 1, doc_id));
    }

    json review_items = json::array();
    const std::vector<const Hit*> review = review_list(report);
    for (size_t j = 0; j < review.size(); ++j) {
        const Hit& entry = *review[j];
        auto it = first_span.find({entry.start, entry.end, entry.entity_type.str()});
        if (it == first_span.end()) continue;
        const json& span = spans[it->second];
        json item = json::object();
        item["id"] = numbered_id("rev_", j + 1);
        for (const char* key :
             {"span_id", "mark_id", "entity_type", "original", "replacement", "score", "reason"})
            item[key] = span[key];
        const int64_t s = span["start"].get<int64_t>();
        const int64_t e = span["end"].get<int64_t>();
        item["context_preview"] = context_preview(original_text, s, e);
        item["offset"] = json::array({s, e});
        review_items.push_back(std::move(item));
    }

    auto strings_or_empty = [&](Key k, const std::vector<std::string>& list) {
        return report.has(k) ? json(list) : json::array();
    };
    json payload = json::object();
    payload["doc_id"] = doc_id;
    payload["party_auto"] = party_names_to_json(report.mask.party_auto);
    payload["summary"] = hit_summary_to_json(report.mask.summary);
    payload["spans"] = std::move(spans);
    payload["review_items"] = std::move(review_items);
    payload["warnings"] = json::object();
    payload["warnings"]["docx"] = strings_or_empty(Key::docx_warnings, report.docx_warnings);
    payload["warnings"]["pdf"] = strings_or_empty(Key::pdf_warnings, report.pdf_warnings);
    payload["post_check"] = report.has(Key::post_check) ? report.post_check.to_dict() : json(nullptr);
    payload["pdf_engine"] = report.has(Key::pdf_engine) ? json(report.pdf_engine) : json(nullptr);
    payload["pdf_stats"] =
        report.has(Key::pdf_stats) ? pdf_stats_to_json(report.pdf_stats) : json(nullptr);
    // A summary that is absent or empty shows as an empty mapping.
    for (Key k : {Key::input_file, Key::output_file, Key::entity_stats, Key::user_actions_summary,
                  Key::post_check_summary, Key::audit_chain_summary})
        payload[report_key_name(k)] = report.has(k) ? run_summary_to_json(report, k) : json::object();
    // Pages read by OCR (numbered from 1), only for documents that had any.
    if (report.has(Key::ocr_pages)) payload["ocr_pages"] = report.ocr_pages;
    return payload;
}

void save_json(const std::string& path, const json& payload) {
#ifdef _WIN32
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
    buffer << in.rdbuf();
    if (in.bad()) throw Error("cannot read " + path);
    try {
        return json::parse(buffer.str());
    } catch (const json::exception& e) {
        throw Error("invalid JSON in " + path + ": " + e.what());
    }
}

}  // namespace mireval
