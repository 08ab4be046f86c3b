// OCR-noise normalisation with offset maps: repairs the obvious breaks that
// OCR and PDF extraction leave in a text (a legal form, prefecture or
// municipality split over two lines, kanji with a blank between each, a
// telephone number or e-mail address split at a line end, runs of blank
// lines) and records where every repaired character came from.
//
// Every repair only deletes characters, so the normalised text is a
// subsequence of the input and the start map is strictly increasing. Findings
// on the normalised text are mapped back with remap_normalized_span and kept
// only when validate_remap confirms the mapped slice repairs to the same
// text on its own (fail-closed). Pure functions over patterns compiled once;
// safe from any thread; no errors of their own for any text.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mireval {

// The stems that a line break may separate from 都, 道, 府 or 県.
inline constexpr std::array<std::u32string_view, 47> PREFECTURE_STEMS = {
    U"北海", U"青森", U"岩手", U"宮城",   U"秋田", U"山形",   U"福島", U"茨城", U"栃木", U"群馬",
    U"埼玉", U"千葉", U"東京", U"神奈川", U"新潟", U"富山",   U"石川", U"福井", U"山梨", U"長野",
    U"岐阜", U"静岡", U"愛知", U"三重",   U"滋賀", U"京都",   U"大阪", U"兵庫", U"奈良", U"和歌山",
    U"鳥取", U"島根", U"岡山", U"広島",   U"山口", U"徳島",   U"香川", U"愛媛", U"高知", U"福岡",
    U"佐賀", U"長崎", U"熊本", U"大分",   U"宮崎", U"鹿児島", U"沖縄",
};

struct OcrNormalizeStats {
    size_t length_before = 0;
    size_t length_after = 0;
    int64_t delta_chars = 0;  // length_after - length_before, never positive
    // Substitutions that changed the text; the spaced-kanji step counts once
    // per changing repetition.
    int steps_applied = 0;
    bool any_change = false;

    // Keys in the order length_before, length_after, delta_chars,
    // steps_applied, any_change.
    nlohmann::ordered_json to_json() const;
};

struct OcrNormalizeResult {
    std::u32string text;
    // start_map[i]: index in the input of normalised character i;
    // end_map[i] == start_map[i] + 1. Both strictly increasing.
    std::vector<size_t> start_map;
    std::vector<size_t> end_map;
    OcrNormalizeStats stats;
};

// The normalised text alone; always equal to normalize_ocr_text_with_map's.
std::u32string normalize_ocr_text(std::u32string_view text);

OcrNormalizeResult normalize_ocr_text_with_map(std::u32string_view text);

// False only when normalize_ocr_text_with_map would leave `text` unchanged
// (then no step can even match); a few linear scans, far cheaper than the
// normalisation and its maps.
bool ocr_normalize_may_change(std::u32string_view text);

// Maps the normalised span [ns, ne) back onto the input: (start_map[ns],
// end_map[ne - 1]). The result covers every deleted character inside it.
// Nothing when a map is empty, ne <= ns, ns < 0, ne exceeds a map's length
// or the mapped span would be empty.
std::optional<std::pair<size_t, size_t>> remap_normalized_span(int64_t ns, int64_t ne,
                                                               const std::vector<size_t>& start_map,
                                                               const std::vector<size_t>& end_map);

// True when both spans are non-empty and inside their texts and the input's
// slice [os, oe) either equals the normalised slice [ns, ne) or normalises,
// on its own, to it. A repair that needed context outside the slice fails.
bool validate_remap(std::u32string_view original_text, int64_t os, int64_t oe,
                    std::u32string_view normalized_text, int64_t ns, int64_t ne);

}  // namespace mireval
