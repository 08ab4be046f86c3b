#include "mask_report_json.h"

#include "errors.h"
#include "json_writer.h"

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
void write_hit(W& w, const Hit& h, const std::string& doc_id, bool flagged) {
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
    if (flagged) field(w, "review_flag", true);
    w.end_object();
}

template <class W>
void write_report(W& w, const MaskReport& r) {
    w.begin_object();
    field(w, "doc_id", r.doc_id);

    w.key("party_auto");
    w.begin_object();
    w.key("self_names");
    write_strings(w, r.party_auto.self_names);
    w.key("counter_names");
    write_strings(w, r.party_auto.counter_names);
    w.end_object();

    w.key("summary");
    w.begin_object();
    field(w, "total_hits", static_cast<uint64_t>(r.summary.total_hits));
    field(w, "review_hits", static_cast<uint64_t>(r.summary.review_hits));
    w.key("by_entity");
    w.begin_object();
    for (const auto& [entity, count] : r.summary.by_entity) {
        w.key(entity);
        w.value(static_cast<int64_t>(count));
    }
    w.end_object();
    w.end_object();

    w.key("hits");
    w.begin_array();
    for (const Hit& h : r.hits) write_hit(w, h, r.doc_id, false);
    w.end_array();
    w.key("review");
    w.begin_array();
    for (const Hit& h : r.hits)
        if (h.review) write_hit(w, h, r.doc_id, true);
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

    w.end_object();
}

}  // namespace

nlohmann::ordered_json mask_report_to_json(const MaskReport& report) {
    JsonTreeWriter w;
    write_report(w, report);
    return w.take();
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
    for (const Finding& f : findings) {
        w.begin_object();
        field(w, "start", static_cast<uint64_t>(f.start));
        field(w, "end", static_cast<uint64_t>(f.end));
        field(w, "entity_type", f.entity_type.str());
        field(w, "score", f.score);
        field(w, "pattern", f.pattern.str());
        field(w, "rule_id", f.rule_id.str());
        field(w, "description", f.description.str());
        field(w, "source", f.source.str());
        w.end_object();
    }
    w.end_array();
    if (!w.flush()) throw Error("cannot write the output");
}

}  // namespace mireval
