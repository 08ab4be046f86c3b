#include "mask_report_json.h"

#include <set>
#include <tuple>

#include "errors.h"
#include "json_writer.h"
#include "text/utf.h"

namespace mireval {

namespace {

template <class W, class V>
void field(W& w, const char* key, const V& value) {
    w.key(key);
    w.value(value);
}

template <class W>
void write_strings(W& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& s : items) w.value(s);
    w.end_array();
}

template <class W>
void write_party(W& w, const PartyNames& p) {
    w.begin_object();
    w.key("self_names");
    write_strings(w, p.self_names);
    w.key("counter_names");
    write_strings(w, p.counter_names);
    w.end_object();
}

template <class W>
void write_summary(W& w, const HitSummary& s) {
    w.begin_object();
    field(w, "total_hits", static_cast<uint64_t>(s.total_hits));
    field(w, "review_hits", static_cast<uint64_t>(s.review_hits));
    w.key("by_entity");
    w.begin_object();
    for (const auto& [entity, count] : s.by_entity) {
        w.key(entity);
        w.value(static_cast<int64_t>(count));
    }
    w.end_object();
    w.end_object();
}

template <class W>
void write_extras(W& w, const HitExtras& x) {
    for (uint8_t k = 0; k < x.key_count; ++k) {
        switch (x.keys[k]) {
            case HitExtras::Key::review_flag:
                field(w, "review_flag", true);
                break;
            case HitExtras::Key::page_idx:
                field(w, "page_idx", x.page_idx);
                break;
            case HitExtras::Key::ocr_confidence:
                field(w, "ocr_confidence", x.ocr_confidence);
                break;
        }
    }
}

// Values 0..n-1 of the open array, by `write(writer, i)`; a streaming writer
// writes a long list on two threads.
template <class W, class F>
void write_values(W& w, size_t n, const F& write) {
    for (size_t i = 0; i < n; ++i) write(w, i);
}
template <class F>
void write_values(JsonWriter& w, size_t n, const F& write) {
    write_array_values(w, n, [&](JsonWriter& x, size_t i) { write(x, i); });
}

template <class W>
void write_hit(W& w, const Hit& h, const std::string& doc_id, const HitExtras* extras) {
    w.begin_object();
    field(w, "doc_id", doc_id);
    field(w, "entity_type", h.entity_type.str());
    field(w, "start", static_cast<uint64_t>(h.start));
    field(w, "end", static_cast<uint64_t>(h.end));
    field(w, "score", h.score);
    field(w, "original", h.original);
    field(w, "replacement", h.replacement);
    field(w, "reason", h.reason);
    field(w, "source", h.source());
    if (!h.rule_id.empty()) field(w, "rule_id", h.rule_id.str());
    if (!h.description.empty()) field(w, "description", h.description.str());
    if (extras) write_extras(w, *extras);
    w.end_object();
}

void text_field(JsonWriter& w, const char* key, std::u32string_view text) { field(w, key, text); }
void text_field(JsonTreeWriter& w, const char* key, std::u32string_view text) {
    field(w, key, to_utf8(text));
}

template <class W>
void write_pdf_stats(W& w, const PdfStats& s) {
    w.begin_object();
    field(w, "pages", s.pages);
    field(w, "rects_drawn", s.rects_drawn);
    field(w, "dpi", s.dpi);
    field(w, "image_format", s.image_format);
    field(w, "engine", s.engine);
    field(w, "post_check_severity", s.post_check_severity);
    field(w, "image_only_passed", s.image_only_passed);
    w.end_object();
}

template <class W>
void write_additions(W& w, const DocumentReport& d, const DocumentTexts* texts) {
    using Key = DocumentReport::Key;
    static const DocumentTexts NO_TEXTS;
    if (!texts) texts = &NO_TEXTS;
    for (Key k : d.keys) {
        const char* name = report_key_name(k);
        switch (k) {
            case Key::docx_warnings:
                w.key(name);
                write_strings(w, d.docx_warnings);
                break;
            case Key::original_text_used:
                text_field(w, name, texts->original);
                break;
            case Key::masked_text_generated:
                text_field(w, name, texts->masked);
                break;
            case Key::pdf_warnings:
                w.key(name);
                write_strings(w, d.pdf_warnings);
                break;
            case Key::pdf_engine:
                field(w, name, d.pdf_engine);
                break;
            case Key::ocr_pages:
                w.key(name);
                w.begin_array();
                for (int p : d.ocr_pages) w.value(p);
                w.end_array();
                break;
            case Key::post_check:
                field(w, name, d.post_check);
                break;
            case Key::pdf_stats:
                w.key(name);
                write_pdf_stats(w, d.pdf_stats);
                break;
            default:
                field(w, name, d.summary(k));
                break;
        }
    }
}

// The engine's report; with `d`, the route's additions too (d->mask is `r`).
template <class W>
void write_report(W& w, const MaskReport& r, const DocumentReport* d = nullptr,
                  const DocumentTexts* texts = nullptr) {
    static const HitExtras FLAGGED = [] {
        HitExtras x;
        x.set_review_flag();
        return x;
    }();
    w.begin_object();
    field(w, "doc_id", r.doc_id);

    w.key("party_auto");
    write_party(w, r.party_auto);

    w.key("summary");
    write_summary(w, r.summary);

    w.key("hits");
    w.begin_array();
    write_values(w, r.hits.size(), [&](auto& x, size_t i) {
        write_hit(x, r.hits[i], r.doc_id, d ? d->extras_of(i) : nullptr);
    });
    w.end_array();
    w.key("review");
    w.begin_array();
    if (d && d->review) {
        const std::vector<ReviewItem>& items = *d->review;
        write_values(w, items.size(),
                     [&](auto& x, size_t i) { write_hit(x, items[i].hit, r.doc_id, &items[i].extras); });
    } else {
        std::vector<size_t> flagged;
        for (size_t i = 0; i < r.hits.size(); ++i)
            if (r.hits[i].review) flagged.push_back(i);
        write_values(w, flagged.size(),
                     [&](auto& x, size_t i) { write_hit(x, r.hits[flagged[i]], r.doc_id, &FLAGGED); });
    }
    w.end_array();

    field(w, "review_threshold", r.review_threshold);

    const OverridesRecord& o = r.runtime_overrides;
    w.key("runtime_overrides");
    w.begin_object();
    w.key("once_allowlist");
    write_strings(w, o.once_allowlist);
    w.key("forced_masks");
    w.begin_array();
    for (const ForcedMaskRecord& m : o.forced_masks) {
        w.begin_object();
        field(w, "start", static_cast<uint64_t>(m.start));
        field(w, "end", static_cast<uint64_t>(m.end));
        field(w, "entity_type", m.entity_type);
        w.key("label");
        if (m.label) w.value(*m.label);
        else w.null();
        field(w, "reason", m.reason);
        w.end_object();
    }
    w.end_array();
    field(w, "keep_spans", o.keep_spans);
    w.end_object();

    const OcrNormalizeSection& ocr = r.ocr_normalize;
    w.key("ocr_normalize");
    w.begin_object();
    field(w, "ocr_normalize_enabled", ocr.enabled);
    field(w, "ocr_normalize_applied", ocr.applied);
    field(w, "ocr_normalize_delta_chars", ocr.delta_chars);
    field(w, "ocr_normalize_dropped_hits", ocr.dropped_hits);
    field(w, "ocr_normalize_remap_failures", ocr.remap_failures);
    field(w, "ocr_normalize_validation_failures", ocr.validation_failures);
    w.end_object();

    if (d) write_additions(w, *d, texts);
    w.end_object();
}

// Reading back ---------------------------------------------------------------

std::optional<DocumentReport::Key> added_key(const std::string& name) {
    for (uint8_t k = 0; k <= static_cast<uint8_t>(DocumentReport::Key::audit_chain_summary); ++k) {
        const auto key = static_cast<DocumentReport::Key>(k);
        if (name == report_key_name(key)) return key;
    }
    return std::nullopt;
}

using ojson = nlohmann::ordered_json;

[[noreturn]] void unknown(const std::string& where, const std::string& key) {
    throw Error("report: unknown key '" + key + "' in " + where);
}

std::vector<std::string> read_strings(const ojson& v) {
    std::vector<std::string> out;
    for (const ojson& s : v) out.push_back(s.get<std::string>());
    return out;
}

// A hit or review entry: the hit's own keys, then its extras in their order.
Hit read_hit(const ojson& v, HitExtras& extras) {
    Hit h;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const ojson& x = it.value();
        if (k == "doc_id") continue;
        if (k == "entity_type")
            h.entity_type = SharedText(x.get<std::string>());
        else if (k == "start")
            h.start = x.get<size_t>();
        else if (k == "end")
            h.end = x.get<size_t>();
        else if (k == "score")
            h.score = x.get<double>();
        else if (k == "original")
            h.original = x.get<std::string>();
        else if (k == "replacement")
            h.replacement = x.get<std::string>();
        else if (k == "reason")
            h.reason = x.get<std::string>();
        else if (k == "source")
            h.forced = x.get<std::string>() == "forced";
        else if (k == "rule_id")
            h.rule_id = SharedText(x.get<std::string>());
        else if (k == "description")
            h.description = SharedText(x.get<std::string>());
        else if (k == "review_flag")
            extras.set_review_flag();
        else if (k == "page_idx")
            extras.set_page_idx(x.get<int>());
        else if (k == "ocr_confidence")
            extras.set_ocr_confidence(x.get<double>());
        else
            unknown("a hit", k);
    }
    return h;
}

void read_engine_key(MaskReport& r, const std::string& k, const ojson& x) {
    if (k == "party_auto") {
        r.party_auto.self_names = read_strings(x.at("self_names"));
        r.party_auto.counter_names = read_strings(x.at("counter_names"));
    } else if (k == "summary") {
        r.summary.total_hits = x.at("total_hits").get<size_t>();
        r.summary.review_hits = x.at("review_hits").get<size_t>();
        for (auto it = x.at("by_entity").begin(); it != x.at("by_entity").end(); ++it)
            r.summary.by_entity.emplace_back(it.key(), it.value().get<size_t>());
    } else if (k == "review_threshold") {
        r.review_threshold = x.get<double>();
    } else if (k == "runtime_overrides") {
        OverridesRecord& o = r.runtime_overrides;
        o.once_allowlist = read_strings(x.at("once_allowlist"));
        for (const ojson& m : x.at("forced_masks")) {
            ForcedMaskRecord f;
            f.start = m.at("start").get<size_t>();
            f.end = m.at("end").get<size_t>();
            f.entity_type = m.at("entity_type").get<std::string>();
            if (!m.at("label").is_null()) f.label = m.at("label").get<std::string>();
            f.reason = m.at("reason").get<std::string>();
            o.forced_masks.push_back(std::move(f));
        }
        o.keep_spans = x.at("keep_spans");
    } else if (k == "ocr_normalize") {
        OcrNormalizeSection& n = r.ocr_normalize;
        n.enabled = x.at("ocr_normalize_enabled").get<bool>();
        n.applied = x.at("ocr_normalize_applied").get<bool>();
        n.delta_chars = x.at("ocr_normalize_delta_chars").get<int64_t>();
        n.dropped_hits = x.at("ocr_normalize_dropped_hits").get<int64_t>();
        n.remap_failures = x.at("ocr_normalize_remap_failures").get<int64_t>();
        n.validation_failures = x.at("ocr_normalize_validation_failures").get<int64_t>();
    } else {
        unknown("the report", k);
    }
}

}  // namespace

const char* report_key_name(DocumentReport::Key k) {
    static const char* const NAMES[] = {
        "docx_warnings",      "original_text_used", "masked_text_generated",
        "pdf_warnings",       "pdf_engine",         "ocr_pages",
        "post_check",         "pdf_stats",          "input_file",
        "output_file",        "entity_stats",       "user_actions_summary",
        "post_check_summary", "audit_chain_summary"};
    return NAMES[static_cast<size_t>(k)];
}

namespace {

// The tree the serializer `write` makes of `value`.
template <class T>
nlohmann::ordered_json tree_of(void (*write)(JsonTreeWriter&, const T&), const T& value) {
    JsonTreeWriter w;
    write(w, value);
    return w.take();
}

void write_whole_report(JsonTreeWriter& w, const MaskReport& report) { write_report(w, report); }

}  // namespace

nlohmann::ordered_json party_names_to_json(const PartyNames& parties) {
    return tree_of(write_party<JsonTreeWriter>, parties);
}

nlohmann::ordered_json hit_summary_to_json(const HitSummary& summary) {
    return tree_of(write_summary<JsonTreeWriter>, summary);
}

nlohmann::ordered_json pdf_stats_to_json(const PdfStats& stats) {
    return tree_of(write_pdf_stats<JsonTreeWriter>, stats);
}

nlohmann::ordered_json mask_report_to_json(const MaskReport& report) { return tree_of(write_whole_report, report); }

nlohmann::ordered_json document_report_to_json(const DocumentReport& report,
                                               const DocumentTexts& texts) {
    JsonTreeWriter w;
    write_report(w, report.mask, &report, &texts);
    return w.take();
}

DocumentReport document_report_from_json(const nlohmann::ordered_json& report) {
    using Key = DocumentReport::Key;
    DocumentReport d;
    MaskReport& r = d.mask;
    for (auto it = report.begin(); it != report.end(); ++it) {
        const std::string& k = it.key();
        const ojson& x = it.value();
        if (k == "doc_id") {
            r.doc_id = x.get<std::string>();
        } else if (k == "hits") {
            d.hit_extras.resize(x.size());
            for (size_t i = 0; i < x.size(); ++i) r.hits.push_back(read_hit(x[i], d.hit_extras[i]));
        } else if (k == "review") {
            d.review.emplace();
            for (const ojson& v : x) {
                ReviewItem item;
                item.hit = read_hit(v, item.extras);
                item.hit.review = true;
                d.review->push_back(std::move(item));
            }
        } else if (const auto added = added_key(k)) {
            d.add(*added);
            switch (*added) {
                case Key::docx_warnings:
                    d.docx_warnings = read_strings(x);
                    break;
                case Key::original_text_used:
                case Key::masked_text_generated:
                    break;
                case Key::pdf_warnings:
                    d.pdf_warnings = read_strings(x);
                    break;
                case Key::pdf_engine:
                    d.pdf_engine = x.get<std::string>();
                    break;
                case Key::ocr_pages:
                    d.ocr_pages = x.get<std::vector<int>>();
                    break;
                case Key::post_check:
                    d.post_check = x;
                    break;
                case Key::pdf_stats: {
                    PdfStats& s = d.pdf_stats;
                    s.pages = x.at("pages").get<uint64_t>();
                    s.rects_drawn = x.at("rects_drawn").get<uint64_t>();
                    s.dpi = x.at("dpi").get<int>();
                    s.image_format = x.at("image_format").get<std::string>();
                    s.engine = x.at("engine").get<std::string>();
                    s.post_check_severity = x.at("post_check_severity").get<std::string>();
                    s.image_only_passed = x.at("image_only_passed").get<bool>();
                    break;
                }
                default:
                    d.summary(*added) = x;
                    break;
            }
        } else {
            read_engine_key(r, k, x);
        }
    }
    // A hit listed for review reads as flagged, as it did in the engine's
    // report.
    if (d.review) {
        std::set<std::tuple<size_t, size_t, std::string>> listed;
        for (const ReviewItem& item : *d.review)
            listed.emplace(item.hit.start, item.hit.end, item.hit.entity_type.str());
        for (Hit& h : r.hits) h.review = listed.count({h.start, h.end, h.entity_type.str()}) > 0;
    }
    return d;
}

void write_mask_text_output(std::ostream& out, std::u32string_view masked_text, const MaskReport& report,
                            int indent) {
    JsonWriter w(out, indent);
    w.begin_object();
    field(w, "masked_text", masked_text);
    w.key("report");
    write_report(w, report);
    w.end_object();
    if (!w.flush()) throw Error("cannot write the output");
}

void write_findings_json(std::ostream& out, const std::vector<Finding>& findings, int indent) {
    JsonWriter w(out, indent);
    w.begin_array();
    write_values(w, findings.size(), [&](JsonWriter& x, size_t i) {
        const Finding& f = findings[i];
        x.begin_object();
        field(x, "start", static_cast<uint64_t>(f.start));
        field(x, "end", static_cast<uint64_t>(f.end));
        field(x, "entity_type", f.entity_type.str());
        field(x, "score", f.score);
        field(x, "pattern", f.pattern.str());
        field(x, "rule_id", f.rule_id.str());
        field(x, "description", f.description.str());
        field(x, "source", f.source.str());
        x.end_object();
    });
    w.end_array();
    if (!w.flush()) throw Error("cannot write the output");
}

}  // namespace mireval
