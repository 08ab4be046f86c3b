/*
 * Turns mask reports, document reports and findings into JSON, and reads a document report back
 * from a JSON tree. Each report section has one template serializer, run with JsonWriter for text
 * or JsonTreeWriter for a tree, and the functions at the end pick the writer. The reader walks the
 * top-level keys in their order and hands each to a section reader that expects the key names its
 * serializer wrote, so the two sides must change together. The names of the route's added keys
 * come from one table, report_key_name, which both directions use. The document texts are written
 * from a separate argument and are not read back.
 */
#include "mask_report_json.h"

#include <set>
#include <tuple>

#include "errors.h"
#include "json_writer.h"
#include "record_writing.h"
#include "text/utf.h"

namespace mireval {

namespace {

using record_writing::field;
using record_writing::field_or_null;
using record_writing::write_values;

// Writes a value, not a key: inside an object the caller must have called key() first. An empty
// list still gives an empty array, so the key before it always has a value.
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
    // The cast names one exact overload of JsonWriter::value, whatever integer type the count has
    // on the platform.
    field(w, "total_hits", static_cast<uint64_t>(s.total_hits));
    field(w, "review_hits", static_cast<uint64_t>(s.review_hits));
    w.key("by_entity");
    w.begin_object();
    // Entities come out in the order the container holds them; nothing is sorted here, and the
    // reader appends them in the same order.
    for (const auto& [entity, count] : s.by_entity) {
        w.key(entity);
        w.value(static_cast<int64_t>(count));
    }
    w.end_object();
    w.end_object();
}

// Adds keys to the object write_hit has open, so it must not open one itself. The order is that of
// x.keys, not of the cases: keys holding page_idx then review_flag, with key_count 2, gives
// page_idx first. Slots from key_count on are not looked at.
template <class W>
void write_extras(W& w, const HitExtras& x) {
    for (uint8_t k = 0; k < x.key_count; ++k) {
        switch (x.keys[k]) {
            case HitExtras::Key::review_flag:
                // The flag has no false form: its key is either there with true or left out.
                // read_hit likewise goes by the key alone and does not look at the value.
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

// `extras` may be null, and then only the hit's own keys are written. The doc_id is the report's,
// repeated in every entry, since Hit is not asked for one.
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
    // Of this text read_hit keeps only whether it equals "forced", so a new source name would not
    // survive a read and a second write.
    field(w, "source", h.source());
    // An empty rule_id or description is left out altogether, and read_hit then leaves the member
    // as Hit's constructor made it.
    if (!h.rule_id.empty()) field(w, "rule_id", h.rule_id.str());
    if (!h.description.empty()) field(w, "description", h.description.str());
    if (extras) write_extras(w, *extras);
    w.end_object();
}

// Two overloads, so that write_additions can stay one template: JsonWriter takes UTF-32 and
// encodes it as it writes, while a string in an ordered_json tree is held as UTF-8 and has to be
// converted first.
void text_field(JsonWriter& w, const char* key, std::u32string_view text) { field(w, key, text); }
void text_field(JsonTreeWriter& w, const char* key, std::u32string_view text) {
    field(w, key, to_utf8(text));
}

// The reader fetches each of these keys with at(), so leaving one out here makes
// document_report_from_json throw.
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
void write_named_counts(W& w, const NamedCounts& counts) {
    w.begin_object();
    for (const auto& [name, count] : counts) field(w, name.c_str(), count);
    w.end_object();
}

template <class W>
void write_input_file(W& w, const InputFileMeta& m) {
    w.begin_object();
    field(w, "input_filename", m.input_filename);
    field(w, "input_ext", m.input_ext);
    field(w, "input_size", m.input_size);
    field(w, "input_sha256", m.input_sha256);
    field(w, "input_mtime", m.input_mtime);
    field(w, "input_page_count", m.input_page_count);
    field(w, "processed_at", m.processed_at);
    field(w, "app_version", m.app_version);
    w.end_object();
}

template <class W>
void write_output_file(W& w, const OutputFileMeta& m) {
    w.begin_object();
    field(w, "output_filename", m.output_filename);
    field(w, "output_size", m.output_size);
    field(w, "output_sha256", m.output_sha256);
    field(w, "pdf_engine", m.pdf_engine);
    field(w, "post_check_severity", m.post_check_severity);
    // Without a value the key stays and holds null. It must not be dropped, because
    // read_run_summary fetches it with at() before read_optional_bool tests for null.
    field_or_null(w, "image_only_passed", m.image_only_passed);
    w.end_object();
}

// One inner object of six counts per entity type, in the order of `stats`. The inner keys are read
// back by name but stored by position, see read_run_summary.
template <class W>
void write_entity_stats(W& w, const EntityStats& stats) {
    w.begin_object();
    for (const auto& [type, c] : stats) {
        w.key(type);
        w.begin_object();
        field(w, "total", c.total);
        field(w, "masked", c.masked);
        field(w, "kept", c.kept);
        field(w, "review", c.review);
        field(w, "forced", c.forced);
        field(w, "manual", c.manual);
        w.end_object();
    }
    w.end_object();
}

template <class W>
void write_post_check_summary(W& w, const std::optional<PostCheckSummary>& summary) {
    // With no summary the result is an empty object rather than null, and read_run_summary takes
    // an empty object as "no summary". A summary that is present has all its keys, so the two
    // cases cannot be confused.
    w.begin_object();
    if (const PostCheckSummary* s = summary ? &*summary : nullptr) {
        field(w, "severity_level", s->severity_level);
        field(w, "passed", s->passed);
        field(w, "warnings_count", s->warnings_count);
        field(w, "errors_count", s->errors_count);
        field(w, "image_only_passed", s->image_only_passed);
        field(w, "residuals_count", s->residuals_count);
        w.key("residuals_by_category");
        write_named_counts(w, s->residuals_by_category);
        field(w, "output_sha256", s->output_sha256);
    }
    w.end_object();
}

template <class W>
void write_audit_chain_summary(W& w, const AuditChainSummary& s) {
    w.begin_object();
    field(w, "audit_log_path", s.audit_log_path);
    field(w, "audit_log_exists", s.audit_log_exists);
    field(w, "latest_entry_hash", s.latest_entry_hash);
    // These two keys are left out when unset, not written as null; the reader asks contains()
    // before it fetches them.
    if (s.chained_segments) field(w, "chained_segments", *s.chained_segments);
    if (s.unhashed_after_chain) field(w, "unhashed_after_chain", *s.unhashed_after_chain);
    w.end_object();
}

// The summary of key `k` (Key::input_file ... Key::audit_chain_summary).
template <class W>
void write_run_summary(W& w, const RunSummaries& s, DocumentReport::Key k) {
    using Key = DocumentReport::Key;
    // Writes only the value, so the caller places the key. Keys that are not summaries end in the
    // throw, which run_summary_to_json can reach: asked for Key::pdf_stats it fails with "report:
    // pdf_stats is not a summary".
    switch (k) {
        case Key::input_file:
            return write_input_file(w, s.input_file);
        case Key::output_file:
            return write_output_file(w, s.output_file);
        case Key::entity_stats:
            return write_entity_stats(w, s.entity_stats);
        case Key::user_actions_summary:
            return write_named_counts(w, s.user_actions_summary);
        case Key::post_check_summary:
            return write_post_check_summary(w, s.post_check_summary);
        case Key::audit_chain_summary:
            return write_audit_chain_summary(w, s.audit_chain_summary);
        default:
            throw Error(std::string("report: ") + report_key_name(k) + " is not a summary");
    }
}

// Writes the added keys into the report object that write_report has open. d.keys decides both
// which keys appear and in what order; a member that is filled but has no entry in d.keys is not
// written.
template <class W>
void write_additions(W& w, const DocumentReport& d, const DocumentTexts* texts) {
    using Key = DocumentReport::Key;
    static const DocumentTexts NO_TEXTS;
    // With no texts given, a default-constructed DocumentTexts stands in, so a text key listed in
    // d.keys is still written and the cases below need no null test.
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
                field(w, name, d.post_check.to_dict());
                break;
            case Key::pdf_stats:
                w.key(name);
                write_pdf_stats(w, d.pdf_stats);
                break;
            // What is left are the run summaries. A new key that is not a summary needs a case of
            // its own above, or write_run_summary throws after the key has already gone out.
            default:
                w.key(name);
                write_run_summary(w, d.summaries, k);
                break;
        }
    }
}

// The engine's report; with `d`, the route's additions too (d->mask is `r`).
template <class W>
void write_report(W& w, const MaskReport& r, const DocumentReport* d = nullptr,
                  const DocumentTexts* texts = nullptr) {
    // Shared by all review entries that are derived from the hits' own flags, so each of them
    // carries review_flag and no other extra. It is built on first use and never changed
    // afterwards.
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
    // The callback must write through `x`, the writer it is handed, and not through `w`. It only
    // reads the report and depends on nothing but `i`, so no entry relies on another having been
    // written.
    write_values(w, r.hits.size(), [&](auto& x, size_t i) {
        write_hit(x, r.hits[i], r.doc_id, d ? d->extras_of(i) : nullptr);
    });
    w.end_array();
    w.key("review");
    w.begin_array();
    // A review list held by the document report is written as it stands, with each item's own
    // extras, even when it is empty. Only when there is none is the list worked out from the hits.
    if (d && d->review) {
        const std::vector<ReviewItem>& items = *d->review;
        write_values(w, items.size(),
                     [&](auto& x, size_t i) { write_hit(x, items[i].hit, r.doc_id, &items[i].extras); });
    } else {
        // Collects indexes first because write_values needs the count up front and reaches entries
        // by number. With five hits of which 1 and 4 are flagged, this holds {1, 4}, and two
        // entries are written in hit order.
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
        field_or_null(w, "label", m.label);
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

    // The additions go into the same object after the engine's keys, so a document report is one
    // flat object and not a report nested in another.
    if (d) write_additions(w, *d, texts);
    w.end_object();
}

// Reading back ---------------------------------------------------------------

std::optional<DocumentReport::Key> added_key(const std::string& name) {
    // Compares the name with the table entry of every key from 0 up. The bound takes
    // audit_chain_summary to be the last enumerator: a key declared after it would not be found
    // here, and reading it would end as an unknown key.
    for (uint8_t k = 0; k <= static_cast<uint8_t>(DocumentReport::Key::audit_chain_summary); ++k) {
        const auto key = static_cast<DocumentReport::Key>(k);
        if (name == report_key_name(key)) return key;
    }
    return std::nullopt;
}

using ojson = nlohmann::ordered_json;

// Unknown keys stop the reading instead of being skipped, so nothing in a report is dropped
// silently when it is read and written again.
[[noreturn]] void unknown(const std::string& where, const std::string& key) {
    throw Error("report: unknown key '" + key + "' in " + where);
}

std::vector<std::string> read_strings(const ojson& v) {
    std::vector<std::string> out;
    for (const ojson& s : v) out.push_back(s.get<std::string>());
    return out;
}

NamedCounts read_named_counts(const ojson& v) {
    NamedCounts out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), it->get<int64_t>());
    return out;
}

// The counterpart of field_or_null: null gives no value, a boolean gives that boolean, and any
// other type makes get() throw.
std::optional<bool> read_optional_bool(const ojson& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<bool>();
}

// A summary as write_run_summary wrote it.
void read_run_summary(RunSummaries& s, DocumentReport::Key k, const ojson& x) {
    using Key = DocumentReport::Key;
    // Both helpers throw when the key is missing or its value has the wrong type, so a required
    // field is never quietly left at its default.
    auto text = [&](const ojson& from, const char* key) { return from.at(key).get<std::string>(); };
    auto number = [&](const ojson& from, const char* key) { return from.at(key).get<int64_t>(); };
    switch (k) {
        case Key::input_file: {
            InputFileMeta& m = s.input_file;
            m.input_filename = text(x, "input_filename");
            m.input_ext = text(x, "input_ext");
            m.input_size = number(x, "input_size");
            m.input_sha256 = text(x, "input_sha256");
            m.input_mtime = text(x, "input_mtime");
            m.input_page_count = number(x, "input_page_count");
            m.processed_at = text(x, "processed_at");
            m.app_version = text(x, "app_version");
            break;
        }
        case Key::output_file: {
            OutputFileMeta& m = s.output_file;
            m.output_filename = text(x, "output_filename");
            m.output_size = number(x, "output_size");
            m.output_sha256 = text(x, "output_sha256");
            m.pdf_engine = text(x, "pdf_engine");
            m.post_check_severity = text(x, "post_check_severity");
            m.image_only_passed = read_optional_bool(x.at("image_only_passed"));
            break;
        }
        case Key::entity_stats:
            s.entity_stats.clear();
            for (auto it = x.begin(); it != x.end(); ++it) {
                const ojson& c = it.value();
                // The braces fill the counts by position, so the order total, masked, kept,
                // review, forced, manual must match the order in which the struct declares them.
                // Swapping two members of the same type would still compile and mix up the
                // numbers.
                s.entity_stats.push_back(
                    {it.key(),
                     {number(c, "total"), number(c, "masked"), number(c, "kept"),
                      number(c, "review"), number(c, "forced"), number(c, "manual")}});
            }
            break;
        case Key::user_actions_summary:
            s.user_actions_summary = read_named_counts(x);
            break;
        case Key::post_check_summary:
            s.post_check_summary.reset();
            if (!x.empty()) {
                // Filled as a local and moved in at the end: if a field is missing and at()
                // throws, the summary stays unset rather than half read.
                PostCheckSummary p;
                p.severity_level = text(x, "severity_level");
                p.passed = x.at("passed").get<bool>();
                p.warnings_count = number(x, "warnings_count");
                p.errors_count = number(x, "errors_count");
                p.image_only_passed = x.at("image_only_passed").get<bool>();
                p.residuals_count = number(x, "residuals_count");
                p.residuals_by_category = read_named_counts(x.at("residuals_by_category"));
                p.output_sha256 = text(x, "output_sha256");
                s.post_check_summary = std::move(p);
            }
            break;
        case Key::audit_chain_summary: {
            AuditChainSummary& a = s.audit_chain_summary;
            a.audit_log_path = text(x, "audit_log_path");
            a.audit_log_exists = x.at("audit_log_exists").get<bool>();
            a.latest_entry_hash = text(x, "latest_entry_hash");
            if (x.contains("chained_segments")) a.chained_segments = number(x, "chained_segments");
            if (x.contains("unhashed_after_chain"))
                a.unhashed_after_chain = number(x, "unhashed_after_chain");
            break;
        }
        // Other keys are ignored here, where write_run_summary throws; document_report_from_json
        // handles them before it gets this far.
        default:
            break;
    }
}

// A hit or review entry: the hit's own keys, then its extras in their order.
Hit read_hit(const ojson& v, HitExtras& extras) {
    // Goes through the keys as they stand in the entry, so the extras are set in that order. A
    // missing key leaves its member at the default, unlike the sections read with at(), but an
    // unknown key throws.
    Hit h;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const ojson& x = it.value();
        // Each entry repeats the report's doc_id, and write_hit takes it from the report again, so
        // the copy is not kept.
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
    // h.review is not set here, even when review_flag was read: the caller settles it from the
    // review list.
    return h;
}

// Last stop for top-level keys: doc_id, hits, review and the added keys are taken out before this
// is called, so whatever matches no branch is unknown.
void read_engine_key(MaskReport& r, const std::string& k, const ojson& x) {
    if (k == "party_auto") {
        r.party_auto.self_names = read_strings(x.at("self_names"));
        r.party_auto.counter_names = read_strings(x.at("counter_names"));
    } else if (k == "summary") {
        r.summary.total_hits = x.at("total_hits").get<size_t>();
        r.summary.review_hits = x.at("review_hits").get<size_t>();
        // Appends without clearing, so `r` has to be a fresh report; otherwise the entities of an
        // earlier read would remain in front.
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

// The enumerator's value is the index, so the names must stand in the order in which
// DocumentReport::Key declares its values, and a new key needs its name at the same place. There
// is no range check. The strings are static, so callers may keep the pointer.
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

// tree_of needs a function of exactly two parameters. Default arguments are not part of a
// function's type, so write_report, which has four, cannot be passed directly and is wrapped here.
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

// Gives the bare summary value without its key, and throws when `k` is not a summary key.
nlohmann::ordered_json run_summary_to_json(const DocumentReport& report, DocumentReport::Key k) {
    JsonTreeWriter w;
    write_run_summary(w, report.summaries, k);
    return w.take();
}

// Passes no document report, so the hits have no extras, the review list comes from the hits'
// flags and no additions follow.
nlohmann::ordered_json mask_report_to_json(const MaskReport& report) { return tree_of(write_whole_report, report); }

nlohmann::ordered_json document_report_to_json(const DocumentReport& report,
                                               const DocumentTexts& texts) {
    JsonTreeWriter w;
    // The first argument must be the mask of the same report: write_report looks up the extras by
    // the hit's index in it.
    write_report(w, report.mask, &report, &texts);
    return w.take();
}

// Rebuilds a report from the tree that document_report_to_json makes. Missing top-level keys are
// accepted and leave defaults, but unknown ones throw.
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
            // Sized before the loop so that hit_extras runs parallel to hits: entry i belongs to
            // hit i, and a hit without extras still has its entry.
            d.hit_extras.resize(x.size());
            for (size_t i = 0; i < x.size(); ++i) r.hits.push_back(read_hit(x[i], d.hit_extras[i]));
        } else if (k == "review") {
            // Set even for an empty array, because an empty list and no list differ: without one,
            // write_report would derive the entries from the flags.
            d.review.emplace();
            for (const ojson& v : x) {
                ReviewItem item;
                item.hit = read_hit(v, item.extras);
                item.hit.review = true;
                d.review->push_back(std::move(item));
            }
        } else if (const auto added = added_key(k)) {
            // Adding the key as it is met keeps the file's order in d.keys, which is the order
            // write_additions follows when the report is written again.
            d.add(*added);
            switch (*added) {
                case Key::docx_warnings:
                    d.docx_warnings = read_strings(x);
                    break;
                case Key::original_text_used:
                // Only the presence of these keys is recorded. DocumentReport does not receive the
                // texts, so whoever writes the report again passes them in DocumentTexts.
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
                    d.post_check = post_check_from_dict(x);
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
                    read_run_summary(d.summaries, *added, x);
                    break;
            }
        } else {
            read_engine_key(r, k, x);
        }
    }
    // A hit listed for review reads as flagged, as it did in the engine's
    // report.
    if (d.review) {
        // Runs after the loop because hits and review may come in either order. A hit matches on
        // start, end and type together: a review entry (10, 14, "A") flags a hit (10, 14, "A") but
        // not (10, 14, "B"). Score and text are not compared.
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
    // The check has to be made here: JsonWriter's destructor also flushes but cannot report a
    // failure, and the end of the output may still be in its buffer.
    if (!w.flush()) throw Error("cannot write the output");
}

// Writes a bare array with no object around it; no findings give an empty array. There is only a
// text form, so the callback names JsonWriter instead of being generic.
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
        // Unlike in write_hit, rule_id and description are written even when empty, so every
        // finding has the same keys.
        field(x, "rule_id", f.rule_id.str());
        field(x, "description", f.description.str());
        field(x, "source", f.source.str());
        x.end_object();
    });
    w.end_array();
    if (!w.flush()) throw Error("cannot write the output");
}

}  // namespace mireval
