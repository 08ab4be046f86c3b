/*
 * Decides what text replaces each finding, builds the masked text from that, and derives engine
 * overrides and a mismatch message from the result. place_findings sorts the enabled findings,
 * drops overlapping ones and records each replacement's position in both the original and the
 * masked text. render_overrides reads the original positions, describe_text_mismatch the masked
 * ones. Offsets count char32_t code points, not UTF-8 bytes. Placements point into the caller's
 * detection vector, which must outlive them and not be reallocated.
 */
#include "review_state.h"

#include <algorithm>

#include "masking_engine.h"
#include "text/utf.h"
#include "ui_theme.h"

namespace mireval {

namespace {

bool only_black_boxes(std::u32string_view s) {
    // all_of is true for an empty range, hence the separate check.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char32_t c) { return c == BLACK_CHAR; });
}

// Clamps both start and length, so callers may pass a start before the text. Start -5 with length
// 24 gives the first 24 characters, or fewer if the text is shorter.
std::string slice_utf8(const std::u32string& s, long long at, long long n) {
    const auto size = static_cast<long long>(s.size());
    at = std::clamp(at, 0LL, size);
    n = std::clamp(n, 0LL, size - at);
    return to_utf8(std::u32string_view(s).substr(static_cast<size_t>(at), static_cast<size_t>(n)));
}

}  // namespace

std::u32string _replacement_for(const Detection& d, bool use_blackout, long long black_min_len) {
    if (use_blackout) {
        // Converted first so that characters are counted: a two-character Japanese name is six
        // UTF-8 bytes but has length 2, giving 3 boxes at a minimum of 3.
        const auto len = static_cast<long long>(from_utf8(d.original).size());
        return std::u32string(static_cast<size_t>(std::max(black_min_len, len)), BLACK_CHAR);
    }
    // An override that is set but empty is still used, which removes the finding's text without a
    // mark.
    if (d.mask_override) return from_utf8(*d.mask_override);
    if (d.engine_replacement && !d.engine_replacement->empty() &&
        *d.engine_replacement != d.original) {
        std::u32string r = from_utf8(*d.engine_replacement);
        // Boxes recorded by a black-box analysis say nothing about the label.
        if (!only_black_boxes(r)) return r;
    }
    std::u32string label(1, U'[');
    label += from_utf8(d.entity_type);
    label += U']';
    return label;
}

long long black_min_len_of(const nlohmann::ordered_json& policy) {
    try {
        auto out = policy.find("output");
        if (out == policy.end() || !out->is_object()) return 3;
        auto b = out->find("black_min_len");
        if (b == out->end() || !b->is_number()) return 3;
        // A fraction is cut off and a negative number becomes 0, so 4.7 gives 4 and -2 gives 0,
        // where the finding's own length alone decides.
        return std::max(0LL, static_cast<long long>(b->get<double>()));
    } catch (...) {
        return 3;
    }
}

std::vector<const Detection*> switched_on_by_start(const std::vector<Detection>& detections) {
    std::vector<const Detection*> on;
    for (const auto& d : detections)
        if (d.enabled) on.push_back(&d);
    // The sort must be stable, because place_findings lets the earlier of two findings with the
    // same start win.
    std::stable_sort(on.begin(), on.end(),
                     [](const Detection* a, const Detection* b) { return a->start < b->start; });
    return on;
}

PlacedText place_findings(const std::u32string& text, const std::vector<Detection>& detections,
                          bool use_blackout, long long black_min_len) {
    const std::vector<const Detection*> on = switched_on_by_start(detections);

    PlacedText out;
    const auto n = static_cast<long long>(text.size());
    long long cur = 0;
    for (const Detection* d : on) {
        // `cur` is the end of the last placed finding. After [2, 5) is placed, a finding [4, 7) is
        // dropped whole, so characters 5 and 6 stay readable unless another finding covers them.
        // Rejecting starts beyond n also keeps the clamp below valid, as its lower bound may not
        // exceed its upper.
        if (d->start < cur || d->start > n) continue;
        Placement p;
        p.detection = d;
        p.start = d->start;
        p.end = std::clamp(d->end, d->start, n);
        out.masked_text.append(text, static_cast<size_t>(cur), static_cast<size_t>(p.start - cur));
        p.replacement = _replacement_for(*d, use_blackout, black_min_len);
        p.masks = std::u32string_view(p.replacement) !=
                  std::u32string_view(text).substr(static_cast<size_t>(p.start),
                                                   static_cast<size_t>(p.end - p.start));
        // Taken after the unmasked text before the finding was appended, so it is the
        // replacement's offset in the masked text.
        p.masked_start = static_cast<long long>(out.masked_text.size());
        out.masked_text += p.replacement;
        p.masked_end = static_cast<long long>(out.masked_text.size());
        cur = p.end;
        out.placed.push_back(std::move(p));
    }
    if (cur < n) out.masked_text.append(text, static_cast<size_t>(cur), std::u32string::npos);
    return out;
}

// `at` is the first position not yet dealt with. For [10, 30) and covers [5, 12), [15, 20), [28,
// 40) it moves to 12, 20 and 40, giving [12, 15) and [20, 28). Covers may overlap one another,
// since `at` never moves back.
std::vector<std::pair<long long, long long>> uncovered_pieces(
    long long start, long long end, const std::vector<std::pair<long long, long long>>& covers) {
    std::vector<std::pair<long long, long long>> out;
    long long at = start;
    for (const auto& [a, b] : covers) {
        if (b <= at) continue;
        if (a >= end) break;
        if (a > at) out.push_back({at, a});
        at = std::max(at, b);
        if (at >= end) break;
    }
    if (at < end) out.push_back({at, end});
    return out;
}

CollectedOverrides render_overrides(const PlacedText& placed,
                                    const std::vector<Detection>& detections) {
    CollectedOverrides o;
    std::vector<std::pair<long long, long long>> masked_ranges;
    for (const Placement& p : placed.placed) {
        // A placement equal to its own text forces nothing and does not count as cover, so a
        // switched-off finding over it is still kept.
        if (!p.masks) continue;
        masked_ranges.push_back({p.start, p.end});
        const Detection& d = *p.detection;
        json f = json::object();
        f["start"] = p.start;
        f["end"] = p.end;
        f["entity_type"] = d.entity_type;
        f["label"] = to_utf8(p.replacement);
        // A custom replacement takes precedence over the source, so a manual addition with one is
        // reported as an override.
        f["reason"] = d.mask_override         ? "forced:ui_override"
                      : d.source == "forced" ? "forced:manual_add"
                                             : "forced:review";
        o.forced_masks.push_back(std::move(f));
    }
    // Placements never overlap, so the ranges are sorted by start already.
    for (const auto& d : detections) {
        if (d.enabled || d.end <= d.start) continue;
        for (const auto& [a, b] : uncovered_pieces(d.start, d.end, masked_ranges))
            o.keep_spans.push_back(json{{"start", a}, {"end", b}});
    }
    return o;
}

std::string describe_text_mismatch(const PlacedText& expected, const std::u32string& actual) {
    const std::u32string& want = expected.masked_text;
    if (want == actual) return "";
    const size_t limit = std::min(want.size(), actual.size());
    size_t at = 0;
    while (at < limit && want[at] == actual[at]) ++at;
    const auto pos = static_cast<long long>(at);
    std::string out = "保存された文書が確認画面の内容と一致しません（" + std::to_string(pos) +
                      " 文字目付近: 確認画面「" + slice_utf8(want, pos - 8, 24) + "」, 保存文書「" +
                      slice_utf8(actual, pos - 8, 24) + "」）";
    for (const Placement& p : expected.placed) {
        // Allows one character of slack on both sides, so a replacement that ends just before the
        // difference, or starts just after it, is still named. Placements are in masked order, so
        // the search can stop at the first one beyond it.
        if (p.masked_end < pos - 1) continue;
        if (p.masked_start > pos + 1) break;
        out += "。該当する検出: 「" + _short(p.detection->original, 20) + "」(" +
               p.detection->entity_type + ")";
        break;
    }
    return out;
}

}  // namespace mireval
