#include "mask_report_json.h"

#include "errors.h"
#include "json_writer.h"

namespace mireval {

namespace {

template <class W>
void write_strings(W& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& s : items) w.value(s);
    w.end_array();
}

template <class W>
void write_hit(W& w, const Hit& h, const std::string& doc_id, bool flagged) {
    w.begin_object();
    w.key("doc_id");
    w.value(doc_id);
    w.key("entity_type");
    w.value(h.entity_type);
    w.key("start");
    w.value(static_cast<uint64_t>(h.start));
    w.key("end");
    w.value(static_cast<uint64_t>(h.end));
    w.key("score");
    w.value(h.score);
    w.key("original");
    w.value(h.original);
    w.key("replacement");
    w.value(h.replacement);
    w.key("reason");
    w.value(h.reason);
    w.key("source");
    w.value(h.source());
    if (!h.rule_id.empty()) {
        w.key("rule_id");
        w.value(h.rule_id);
    }
    if (!h.description.empty()) {
        w.key("description");
        w.value(h.description);
    }
    if (flagged) {
        w.key("review_flag");
        w.value(true);
    }
    w.end_object();
}

template <class W>
void write_report(W& w, const MaskReport& r) {
    w.begin_object();
    w.key("doc_id");
    w.value(r.doc_id);

    w.key("party_auto");
    w.begin_object();
    w.key("self_names");
    write_strings(w, r.party_auto.self_names);
    w.key("counter_names");
    write_strings(w, r.party_auto.counter_names);
    w.end_object();

    w.key("summary");
    w.begin_object();
    w.key("total_hits");
    w.value(static_cast<uint64_t>(r.summary.total_hits));
    w.key("review_hits");
    w.value(static_cast<uint64_t>(r.summary.review_hits));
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

    w.key("review_threshold");
    w.value(r.review_threshold);

    const OverridesRecord& o = r.runtime_overrides;
    w.key("runtime_overrides");
    w.begin_object();
    w.key("once_allowlist");
    write_strings(w, o.once_allowlist);
    w.key("forced_masks");
    w.begin_array();
    for (const ForcedMaskRecord& m : o.forced_masks) {
        w.begin_object();
        w.key("start");
        w.value(static_cast<uint64_t>(m.start));
        w.key("end");
        w.value(static_cast<uint64_t>(m.end));
        w.key("entity_type");
        w.value(m.entity_type);
        w.key("label");
        if (m.label) w.value(*m.label);
        else w.null();
        w.key("reason");
        w.value(m.reason);
        w.end_object();
    }
    w.end_array();
    w.key("keep_spans");
    w.value(o.keep_spans);
    w.end_object();

    const OcrNormalizeSection& ocr = r.ocr_normalize;
    w.key("ocr_normalize");
    w.begin_object();
    w.key("ocr_normalize_enabled");
    w.value(ocr.enabled);
    w.key("ocr_normalize_applied");
    w.value(ocr.applied);
    w.key("ocr_normalize_delta_chars");
    w.value(ocr.delta_chars);
    w.key("ocr_normalize_dropped_hits");
    w.value(ocr.dropped_hits);
    w.key("ocr_normalize_remap_failures");
    w.value(ocr.remap_failures);
    w.key("ocr_normalize_validation_failures");
    w.value(ocr.validation_failures);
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
    w.key("masked_text");
    w.value(masked_text);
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
        w.key("start");
        w.value(static_cast<uint64_t>(f.start));
        w.key("end");
        w.value(static_cast<uint64_t>(f.end));
        w.key("entity_type");
        w.value(f.entity_type);
        w.key("score");
        w.value(f.score);
        w.key("pattern");
        w.value(f.pattern);
        w.key("rule_id");
        w.value(f.rule_id);
        w.key("description");
        w.value(f.description);
        w.key("source");
        w.value(f.source);
        w.end_object();
    }
    w.end_array();
    if (!w.flush()) throw Error("cannot write the output");
}

}  // namespace mireval
