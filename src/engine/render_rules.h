// The three findings that the masking engine renders as something other than
// a plain label: an address cut down to prefecture and municipality, a date
// cut down to its year, and an amount of money that is masked only when money
// words stand around it; plus the loading of the two place-name lists that
// the address rule reads.
//
// The rendering functions are pure and never fail: an address or a date they
// cannot reduce comes back as "[ADDRESS]" or "[DATE]". Their patterns are
// compiled once, on first use; everything here is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

// Words whose presence near an amount makes it an amount of money worth
// masking. Compared as plain substrings, no normalisation.
inline constexpr std::array<std::u32string_view, 19> MONEY_CTX_WORDS = {
    U"円",   U"¥",        U"￥",     U"税込",   U"税抜", U"合計", U"総額",
    U"対価", U"報酬",     U"単価",   U"金額",   U"支払", U"請求", U"入金",
    U"振込", U"売買代金", U"委託料", U"利用料", U"料金",
};

// Entries of one place-name list file (UTF-8, one per line): each line is
// stripped; blank lines and lines beginning with "#" are skipped; file order
// is kept, because the address rule takes the first entry that fits. A
// missing file gives an empty list; a file that cannot be read or is not
// valid UTF-8 throws Error, which ends the construction of the engine.
std::vector<std::u32string> load_list(const std::string& path);

// The first candidate, in list order, with which `s` begins. Empty entries
// never fit: they would turn every address into an empty prefecture.
std::optional<std::u32string> _longest_prefix_match(std::u32string_view s,
                                                    const std::vector<std::u32string>& candidates);

// One address finding reduced to its prefecture ("UNTIL_PREF") or its
// prefecture and municipality (any other value but "FULL_MASK", which gives
// "[ADDRESS]"). The text after the municipality is dropped without a marker.
std::u32string mask_address_granular(std::u32string_view original, std::string_view granularity,
                                     const std::vector<std::u32string>& prefectures,
                                     const std::vector<std::u32string>& municipalities);

// One date finding reduced to its era year, or to its Western year ("YEAR")
// or year and month ("YM"); "FULL_MASK" and unrecognised dates give "[DATE]".
std::u32string date_granular(std::u32string_view original, std::string_view mode = "YEAR");

// True when a money word lies inside [start, end) of `text` or within
// `window` characters on either side of it.
bool has_money_context(std::u32string_view text, size_t start, size_t end, size_t window = 12);

}  // namespace mireval
