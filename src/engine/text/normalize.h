// Unicode normalisation helpers shared by the engine: NFKC through ICU and
// the term normalisation used for stable labels and allow-list comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mireval {

// Unicode NFKC of `s`.
std::u32string nfkc(std::u32string_view s);

// NFKC, every run of white space replaced by one blank, stripped.
std::u32string normalize_term(std::u32string_view s);

// True when the normalised term is not empty and equals the normalised form
// of some entry.
bool in_list(std::u32string_view term, const std::vector<std::u32string>& allowlist);

}  // namespace mireval
