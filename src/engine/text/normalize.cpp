/*
 * Brings text to a comparable form through ICU's NFKC, with a shortcut for text it would not
 * change. Term normalisation adds blank folding on top, and the allow-list test applies it to both
 * sides.
 */
#include "text/normalize.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "errors.h"
#include "text/utf.h"

namespace mireval {

namespace {

// Characters that NFKC leaves alone whatever follows them: printable ASCII,
// hiragana, katakana and the unified ideographs. Most terms are made only of
// these, and skipping ICU for them keeps a run with thousands of findings fast.
bool nfkc_stable(char32_t c) {
    // A combining mark such as U+3099 would merge with the kana before it, but it lies outside
    // these ranges, so nfkc sends any string containing one to ICU.
    return (c >= 0x21 && c <= 0x7E) || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
           (c >= 0x4E00 && c <= 0x9FFF);
}

}  // namespace

std::u32string nfkc(std::u32string_view s) {
    if (s.empty()) return {};
    if (std::all_of(s.begin(), s.end(), nfkc_stable)) return std::u32string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw Error("NFKC normaliser unavailable");
    icu::UnicodeString in =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
    icu::UnicodeString out = norm->normalize(in, status);
    if (U_FAILURE(status)) throw Error("NFKC normalisation failed");
    // Sized in code points after normalising, since NFKC can lengthen text: ㈱ becomes the three
    // characters of (株).
    std::u32string result(static_cast<size_t>(out.countChar32()), U'\0');
    UErrorCode st2 = U_ZERO_ERROR;
    int32_t n = out.toUTF32(reinterpret_cast<UChar32*>(result.data()), static_cast<int32_t>(result.size()), st2);
    result.resize(static_cast<size_t>(n));
    return result;
}

std::u32string normalize_term(std::u32string_view s) {
    const std::u32string n = nfkc(s);
    std::u32string out;
    out.reserve(n.size());
    bool in_space = false;
    for (char32_t c : n) {
        if (is_space(c)) {
            in_space = true;
            continue;
        }
        // The blank is written only once another character follows, which drops leading and
        // trailing white space without a separate strip.
        if (in_space && !out.empty()) out.push_back(U' ');
        in_space = false;
        out.push_back(c);
    }
    return out;
}

bool in_list(std::u32string_view term, const std::vector<std::u32string>& allowlist) {
    const std::u32string t = normalize_term(term);
    // Keeps a blank term from matching a blank entry.
    if (t.empty()) return false;
    for (const auto& entry : allowlist) {
        if (normalize_term(entry) == t) return true;
    }
    return false;
}

}  // namespace mireval
