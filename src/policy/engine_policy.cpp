/*
 * Turns a policy mapping into the engine's settings and the document budgets, and keeps a live
 * engine's two copies of them, the settings and the mapping, in step. Reading starts from a
 * default-built struct and overwrites a field only when the mapping supplies a value for it; a
 * value that cannot be used throws PolicyError. Building an engine and replacing its policy both
 * go through that one reading, so they refuse the same policies. Changing just the output options
 * skips it and edits both copies directly.
 */
#include "engine_policy.h"

#include "errors.h"
#include "json_values.h"
#include "text/utf.h"

namespace mireval {

using json = nlohmann::ordered_json;

EngineSettings engine_settings_of(const Policy& policy) {
    EngineSettings s;

    const json& perf = section(policy, "performance", "performance");
    if (const json* v = value_of(perf, "enable_ocr_normalize")) s.enable_ocr_normalize = truthy(*v);

    if (const json* ents = value_of(policy, "entities"); ents && ents->is_array()) {
        for (const auto& e : *ents) {
            if (!e.is_object()) continue;
            const json* n = value_of(e, "name");
            const std::string name = (n && truthy(*n)) ? text_of(*n) : "";
            const json* p = value_of(e, "priority");
            // A priority that does not count as truthy, such as 0, never reaches the number check
            // and is stored as 0.
            int prio = 0;
            if (p && truthy(*p)) {
                auto v = as_int(*p);
                if (!v) throw PolicyError("policy entity '" + name + "' has a priority that is not a number");
                prio = static_cast<int>(*v);
            }
            // Keyed by name, so the last entry of a repeated name wins: PHONE with 100 and then 50
            // ends at 50. Entries without a name share the empty key.
            s.entity_priority[name] = prio;
        }
    }

    // A label width above the cap is refused here, not at the first finding
    // of that type; other faults of a format keep surfacing where the format
    // is used.
    if (const json* output = value_of(policy, "output")) {
        const json* lf = value_of(*output, "label_format");
        if (lf && lf->is_object()) {
            for (auto it = lf->begin(); it != lf->end(); ++it) {
                if (it->is_null()) continue;
                std::u32string fmt = from_utf8(text_of(*it));
                // Counted in code points, not bytes: 100 kanji pass although they take 300 bytes
                // in UTF-8, and the 101st character is refused.
                if (fmt.size() > MAX_LABEL_FORMAT_CHARS)
                    throw PolicyError("policy output.label_format." + it.key() +
                                      " is longer than " + std::to_string(MAX_LABEL_FORMAT_CHARS) +
                                      " characters");
                // The label made for number 1 is discarded; the call only makes a bad format fail
                // now, with its key in the message. A format that fails with another Error is
                // still stored below.
                try {
                    format_label(fmt, 1);
                } catch (const PolicyError& e) {
                    throw PolicyError("policy output.label_format." + it.key() + ": " + e.what());
                } catch (const Error&) {
                }
                s.label_format[it.key()] = std::move(fmt);
            }
        }
    }

    if (const json* dd = value_of(policy, "dict_dir"); dd && truthy(*dd)) s.dict_dir = text_of(*dd);

    const json& global = section(policy, "global", "global");
    const json& allow_sec = section(global, "allowlist", "global.allowlist");
    if (const json* t = value_of(allow_sec, "terms"); t && truthy(*t) && t->is_array())
        for (const auto& x : *t) s.allowlist_terms.push_back(from_utf8(text_of(x)));

    const json& output = section(policy, "output", "output");
    const json& address = section(policy, "address", "address");
    const json& review = section(policy, "review", "review");
    if (const json* m = value_of(output, "mode"); m && !m->is_null()) s.output_mode = text_of(*m);
    // Tested against null rather than for truthiness, so an explicit 0 is taken as the value
    // instead of leaving the default. The review threshold below follows the same rule.
    if (const json* b = value_of(output, "black_min_len"); b && !b->is_null()) {
        auto v = as_int(*b);
        if (!v) throw PolicyError("output.black_min_len is not a number: " + b->dump());
        s.black_min_len = *v;
    }
    if (const json* p = value_of(output, "propagate")) s.propagate = truthy(*p);
    if (const json* g = value_of(address, "granularity"); g && !g->is_null()) s.address_granularity = text_of(*g);
    if (const json* t = value_of(review, "threshold"); t && !t->is_null()) {
        auto v = as_number(*t);
        if (!v) throw PolicyError("review.threshold is not a number: " + text_of(*t));
        s.review_threshold = *v;
    }
    if (const json* d = value_of(policy, "detection"); d && d->is_object()) {
        if (const json* n = value_of(*d, "names_in_text")) s.names_in_text = truthy(*n);
        if (const json* m = value_of(*d, "mecab_dictionary"); m && truthy(*m))
            s.mecab_dictionary = text_of(*m);
    }
    // The result is dropped; the call is made for its exception, so a policy with a bad limit is
    // refused before an engine takes it.
    document_limits_of(policy);
    return s;
}

DocumentLimits document_limits_of(const Policy& policy) {
    DocumentLimits limits;
    if (!policy.is_object()) return limits;
    const auto it = policy.find("limits");
    if (it == policy.end() || it->is_null()) return limits;
    if (!it->is_object()) throw PolicyError("policy section 'limits' is not a mapping");
    // Checks one limit and writes `out` only once the value has passed, so an absent or null key
    // leaves the default. The type test comes first, so 64.0 and "64" are refused although they
    // look like whole numbers.
    const auto whole = [&](const char* key, long long max, uint64_t& out, uint64_t unit) {
        const auto v = it->find(key);
        if (v == it->end() || v->is_null()) return;
        const std::optional<long long> n = v->is_number_integer() ? as_int(*v) : std::nullopt;
        if (!n || *n < 1 || *n > max)
            throw PolicyError(std::string("limits.") + key + " is not a whole number from 1 to " +
                              std::to_string(max) + ": " + v->dump());
        // With text_max_mb 10 this gives 10 * 1048576 = 10485760 bytes. The largest size allowed,
        // 1048576 MB, is 2^40 bytes and fits easily.
        out = static_cast<uint64_t>(*n) * unit;
    };
    whole("text_max_mb", 1024 * 1024, limits.text_max_bytes, 1024 * 1024);
    whole("docx_max_mb", 1024 * 1024, limits.docx_max_bytes, 1024 * 1024);
    whole("docx_max_xml_mb", 1024 * 1024, limits.docx_max_xml_bytes, 1024 * 1024);
    // A count of nodes, not a size, hence the unit of 1.
    whole("docx_max_xml_nodes", 1000000000000LL, limits.docx_max_xml_nodes, 1);
    return limits;
}

MaskingEngine load_masking_engine(const std::string& policy_path, const std::string& base_dir, LogFn log_fn,
                                  std::optional<bool> enable_ocr_normalize) {
    Policy policy = load_policy(policy_path);
    MaskingEngine engine(engine_settings_of(policy), base_dir, std::move(log_fn), enable_ocr_normalize);
    // Moved only after the settings were read from it; the other way round they would be read from
    // an emptied mapping.
    engine.policy = std::move(policy);
    engine.policy_path = policy_path;
    return engine;
}

void set_output(MaskingEngine& engine, std::optional<std::string> mode, std::optional<bool> propagate) {
    if (!mode && !propagate) return;
    if (!engine.policy.is_object()) engine.policy = json::object();
    // Indexing adds a missing "output" as null, which is then replaced by an empty mapping, as is
    // any other value that is not a mapping. Without this, the keyed writes below would throw on a
    // string or a list.
    if (!engine.policy["output"].is_object()) engine.policy["output"] = json::object();
    if (mode) {
        // Copied into the mapping first, because the next line moves the string away.
        engine.policy["output"]["mode"] = *mode;
        engine.settings.output_mode = std::move(*mode);
    }
    if (propagate) {
        engine.policy["output"]["propagate"] = *propagate;
        engine.settings.propagate = *propagate;
    }
}

void apply_policy(MaskingEngine& engine, Policy policy) {
    EngineSettings settings = engine_settings_of(policy);
    // Nothing on the engine changes until the reading above has succeeded. The settings are
    // replaced whole, so an output mode set earlier lasts only if the new mapping carries it too.
    engine.settings = std::move(settings);
    engine.policy = std::move(policy);
}

}  // namespace mireval
