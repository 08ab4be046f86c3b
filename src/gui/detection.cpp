/*
 * Turns a review payload into the list of findings, and the reviewer's decisions on that list back
 * into engine overrides. A fresh run uses _build_detections_from_payload alone. A re-run first
 * sends the output of _collect_runtime_overrides to the engine, then merges the new findings with
 * the old list through carry_decisions. Ranges are half-open [start, end), and ids are given
 * afresh as 1..n in order of start whenever a list is built or merged.
 */
#include "detection.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "kept_findings.h"

namespace mireval {

namespace {

// The fallback covers a missing key and null, but not an empty string. Other types are written as
// JSON, so the number 12 becomes "12".
std::string text_of(const json& obj, const char* key, const std::string& fallback = "") {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Fractions are rounded, so 2.5 gives 3. A string without a leading number makes std::stoll throw,
// and that exception reaches the caller of the build.
long long integer_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_float()) return static_cast<long long>(std::llround(it->get<double>()));
    if (it->is_string()) return std::stoll(it->get<std::string>());
    return 0;
}

double real_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

}  // namespace

std::vector<Detection> _build_detections_from_payload(const json& payload) {
    std::vector<Detection> out;
    if (!payload.is_object()) return out;

    std::set<std::string> review_ids;
    if (auto it = payload.find("review_items"); it != payload.end() && it->is_array())
        for (const auto& item : *it)
            if (item.is_object()) review_ids.insert(text_of(item, "span_id"));

    auto spans = payload.find("spans");
    if (spans == payload.end() || !spans->is_array()) return out;
    for (const auto& s : *spans) {
        if (!s.is_object()) continue;
        Detection d;
        d.span_id = text_of(s, "span_id");
        d.mark_id = text_of(s, "mark_id");
        d.entity_type = text_of(s, "entity_type");
        if (d.entity_type.empty()) d.entity_type = "UNKNOWN";
        d.start = integer_of(s, "start");
        d.end = integer_of(s, "end");
        d.original = text_of(s, "original");
        d.score = real_of(s, "score");
        d.reason = text_of(s, "reason");
        // An empty replacement is treated as absent, so engine_keeps does not take it for text
        // that was left unchanged.
        if (auto r = s.find("replacement"); r != s.end() && r->is_string() && !r->get<std::string>().empty())
            d.engine_replacement = r->get<std::string>();
        d.source = text_of(s, "source", "analyzer");
        d.rule_id = text_of(s, "rule_id");
        d.description = text_of(s, "description");
        if (auto p = s.find("page_idx"); p != s.end() && !p->is_null()) d.page_idx = integer_of(s, "page_idx");
        d.is_review = review_ids.count(d.span_id) > 0;
        // Needs source, reason and replacement filled in first, since engine_keeps reads them.
        // Findings the engine left readable start switched off.
        d.enabled = !engine_keeps(d);
        out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Detection& a, const Detection& b) { return a.start < b.start; });
    for (size_t i = 0; i < out.size(); ++i) out[i].id = static_cast<int>(i + 1);
    return out;
}

// True when the engine left the text readable, either by a keep reason or by a replacement equal
// to the original. A forced finding or one with a reviewer's mask text is never counted as kept.
bool engine_keeps(const Detection& d) {
    if (d.source == "forced" || d.mask_override) return false;
    return is_keep_reason(d.reason) ||
           (d.engine_replacement && *d.engine_replacement == d.original);
}

std::string kept_reason_of(const Detection& d) {
    if (d.source != "forced" && is_keep_reason(d.reason)) return d.reason;
    if (d.source != "forced" && d.engine_replacement && *d.engine_replacement == d.original)
        return "keep:unchanged";
    return std::string(KEEP_REVIEWER_REASON);
}

// Matches old and new findings by start, end and type; the same range with another type counts as
// a different finding.
std::vector<Detection> carry_decisions(const std::vector<Detection>& previous,
                                       std::vector<Detection> fresh) {
    using Key = std::tuple<long long, long long, std::string>;
    std::map<Key, size_t> fresh_at;
    // try_emplace keeps the first index, so among new findings with equal keys only the first
    // receives the old decision.
    for (size_t i = 0; i < fresh.size(); ++i)
        fresh_at.try_emplace(Key{fresh[i].start, fresh[i].end, fresh[i].entity_type}, i);
    for (const Detection& p : previous) {
        const bool decided = p.reviewed || p.source == "forced" || p.mask_override;
        auto it = fresh_at.find(Key{p.start, p.end, p.entity_type});
        if (it != fresh_at.end()) {
            Detection& n = fresh[it->second];
            // The reviewer did not touch this one and its switch still equals the engine's earlier
            // verdict, so the new verdict stands.
            if (!decided && p.enabled == !engine_keeps(p)) continue;
            n.enabled = p.enabled;
            n.mask_override = p.mask_override;
            n.reviewed = p.reviewed;
            if (p.source == "forced") n.source = "forced";
            continue;
        }
        // The re-run may no longer report a range that was switched off or forced. Keeping the old
        // entry lets the reviewer still see and reverse that decision.
        if (decided || !p.enabled) fresh.push_back(p);
    }
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const Detection& a, const Detection& b) { return a.start < b.start; });
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i].id = static_cast<int>(i + 1);
    return fresh;
}

CollectedOverrides _collect_runtime_overrides(const std::vector<Detection>& detections) {
    CollectedOverrides o;
    std::vector<std::pair<long long, long long>> on_ranges, off_ranges;
    for (const auto& d : detections) {
        if (d.end <= d.start) continue;
        (d.enabled ? on_ranges : off_ranges).push_back({d.start, d.end});
    }
    std::sort(on_ranges.begin(), on_ranges.end());
    auto overlaps_off = [&](const Detection& d) {
        // Ranges that only touch do not overlap: 0..5 and 5..9 give false, while 0..6 and 5..9
        // give true.
        return std::any_of(off_ranges.begin(), off_ranges.end(),
                           [&](const auto& r) { return d.start < r.second && r.first < d.end; });
    };
    for (const auto& d : detections) {
        if (!d.enabled) {
            // The parts no switched-on finding covers; an empty keep span
            // would still drop every hit touching it.
            long long at = d.start;
            // With 10..30 switched off and 15..20 switched on, this keeps 10..15 here and 20..30
            // after the loop. The break relies on on_ranges being sorted by start.
            for (const auto& [a, b] : on_ranges) {
                if (b <= at) continue;
                if (a >= d.end) break;
                if (a > at) o.keep_spans.push_back(json{{"start", at}, {"end", a}});
                at = std::max(at, b);
            }
            if (at < d.end || d.end <= d.start)
                o.keep_spans.push_back(json{{"start", at}, {"end", d.end}});
            continue;
        }
        const bool custom = d.mask_override.has_value();
        // A switched-on finding beside a switched-off one is forced, so the
        // engine's overlap resolution cannot hand its range to the other.
        // So is one the engine left readable and the reviewer switched on:
        // without the force the re-run would keep it again.
        const bool was_kept = is_keep_reason(d.reason) ||
                              (d.engine_replacement && *d.engine_replacement == d.original);
        // An ordinary switched-on finding needs no override, because the engine is expected to
        // find it again by itself.
        if (d.source != "forced" && !custom && !was_kept && !overlaps_off(d)) continue;
        json f = json::object();
        f["start"] = d.start;
        f["end"] = d.end;
        f["entity_type"] = d.entity_type;
        f["label"] = custom ? json(*d.mask_override) : json(nullptr);
        // A reviewer's mask text takes precedence, so a manually added finding with its own text
        // is reported as ui_override, not manual_add.
        f["reason"] = custom                ? "forced:ui_override"
                      : d.source == "forced" ? "forced:manual_add"
                                             : "forced:review";
        o.forced_masks.push_back(std::move(f));
    }
    return o;
}

}  // namespace mireval
