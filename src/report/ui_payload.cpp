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
#include "report_common.h"
#include "text/utf.h"

namespace mireval {

namespace {

using report_detail::as_text;
using report_detail::get;
using report_detail::hit_offset;
using report_detail::numbered_id;
using report_detail::truthy;

constexpr int64_t CONTEXT_CHARS = 24;
constexpr double DEFAULT_REVIEW_THRESHOLD = 0.8;

// The report's value for a key that the payload shows as a mapping: absent,
// null or empty all become an empty mapping.
json mapping_or_empty(const json& report, const char* key) {
    const json& v = get(report, key);
    return truthy(v) ? v : json::object();
}

json list_or_empty(const json& report, const char* key) {
    const json& v = get(report, key);
    return v.is_null() ? json::array() : v;
}

json value_or_null(const json& report, const char* key) { return get(report, key); }

double score_of(const json& hit) {
    const json& v = get(hit, "score");
    return truthy(v) ? v.get<double>() : 0.0;
}

json build_span(const json& hit, size_t i, const std::string& doc_id) {
    json span = json::object();
    span["span_id"] = numbered_id("span_", i);
    span["mark_id"] = numbered_id("m", i);
    span["doc_id"] = doc_id;
    span["entity_type"] = get(hit, "entity_type");
    span["start"] = hit_offset(hit, "start");
    span["end"] = hit_offset(hit, "end");
    const json& original = get(hit, "original");
    span["original"] = original.is_null() ? json("") : original;
    const json& replacement = get(hit, "replacement");
    span["replacement"] = replacement.is_null() ? json("") : replacement;
    span["score"] = score_of(hit);
    const json& reason = get(hit, "reason");
    span["reason"] = reason.is_null() ? json("") : reason;
    const json& source = get(hit, "source");
    span["source"] = source.is_null() ? json("analyzer") : source;
    const json& rule_id = get(hit, "rule_id");
    const json& pattern = get(hit, "pattern");
    span["rule_id"] = truthy(rule_id) ? as_text(rule_id) : truthy(pattern) ? as_text(pattern) : "";
    const json& description = get(hit, "description");
    span["description"] = truthy(description) ? as_text(description) : "";
    span["page_idx"] = get(hit, "page_idx");
    // Only findings read by OCR have a recognition confidence.
    const json& ocr_confidence = get(hit, "ocr_confidence");
    if (!ocr_confidence.is_null()) span["ocr_confidence"] = ocr_confidence;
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

// The review list of the report, or, for reports that lack one, the hits a
// reviewer has to look at by the engine's own rule.
std::vector<const json*> review_list(const json& report, const json& hits) {
    std::vector<const json*> entries;
    const json& review = get(report, "review");
    if (!review.is_null()) {
        if (review.is_array())
            for (const json& entry : review) entries.push_back(&entry);
        return entries;
    }
    const json& t = get(report, "review_threshold");
    const double threshold = t.is_null() ? DEFAULT_REVIEW_THRESHOLD : t.get<double>();
    for (const json& hit : hits) {
        const double score = score_of(hit);
        if ((score != 0.0 && score < threshold) || truthy(get(hit, "review_flag")))
            entries.push_back(&hit);
    }
    return entries;
}

// An entry's offset for matching: only whole numbers can equal a span's.
bool whole_number(const json& v, int64_t& out) {
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return true;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) {
            out = static_cast<int64_t>(d);
            return true;
        }
    }
    return false;
}

}  // namespace

json build_review_payload(const std::string& doc_id, const std::u32string& original_text,
                          const std::u32string& /*masked_text*/, const json& report) {
    const json& hits_value = get(report, "hits");
    static const json NO_HITS = json::array();
    const json& hits = hits_value.is_array() ? hits_value : NO_HITS;

    json spans = json::array();
    // First span per (start, end, entity type): review entries point at the
    // first of identical spans.
    std::map<std::tuple<int64_t, int64_t, std::string>, size_t> first_span;
    for (size_t i = 0; i < hits.size(); ++i) {
        json span = build_span(hits[i], i + 1, doc_id);
        first_span.try_emplace(
            {span["start"].get<int64_t>(), span["end"].get<int64_t>(), span["entity_type"].dump()},
            i);
        spans.push_back(std::move(span));
    }

    json review_items = json::array();
    const std::vector<const json*> review = review_list(report, hits);
    for (size_t j = 0; j < review.size(); ++j) {
        const json& entry = *review[j];
        int64_t start = 0, end = 0;
        if (!whole_number(get(entry, "start"), start) || !whole_number(get(entry, "end"), end))
            continue;
        auto it = first_span.find({start, end, get(entry, "entity_type").dump()});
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

    json payload = json::object();
    payload["doc_id"] = doc_id;
    payload["party_auto"] = mapping_or_empty(report, "party_auto");
    payload["summary"] = mapping_or_empty(report, "summary");
    payload["spans"] = std::move(spans);
    payload["review_items"] = std::move(review_items);
    payload["warnings"] = json::object();
    payload["warnings"]["docx"] = list_or_empty(report, "docx_warnings");
    payload["warnings"]["pdf"] = list_or_empty(report, "pdf_warnings");
    payload["post_check"] = value_or_null(report, "post_check");
    payload["pdf_engine"] = value_or_null(report, "pdf_engine");
    payload["pdf_stats"] = value_or_null(report, "pdf_stats");
    for (const char* key : {"input_file", "output_file", "entity_stats", "user_actions_summary",
                            "post_check_summary", "audit_chain_summary"})
        payload[key] = mapping_or_empty(report, key);
    // Pages read by OCR (numbered from 1), only for documents that had any.
    const json& ocr_pages = get(report, "ocr_pages");
    if (!ocr_pages.is_null()) payload["ocr_pages"] = ocr_pages;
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
