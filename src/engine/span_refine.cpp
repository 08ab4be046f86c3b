#include "span_refine.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <set>
#include <string>
#include <tuple>

#include "text/regex.h"
#include "text/utf.h"

namespace mireval {
namespace {

using Sv = std::u32string_view;

// Blank, ideographic space and tab only: a line break must never be trimmed
// away here, because it separates a span from the line it belongs to.
bool is_blank(char32_t c) { return c == U' ' || c == U'\u3000' || c == U'\t'; }

bool is_colon(char32_t c) { return c == U':' || c == U'：'; }

bool is_one_of(char32_t c, Sv chars) { return chars.find(c) != Sv::npos; }

// A span the functions may read: non-empty and wholly inside the text.
// Anything else is handed back as it came.
bool readable(Sv text, size_t start, size_t end) { return start < end && end <= text.size(); }

constexpr Sv _URL_TRAIL_TRIM_CHARS = U".,;:!?";

constexpr Sv COMPANY_TRAILING_MARKERS[] = {
    U"との",   U"に対し",   U"に対する",   U"は、",     U"を、",     U"が、",     U"の代表",
    U"及び",   U"並びに",   U"ならびに",   U"(",        U"（",       U"「",       U"『",
    U"[",      U"【",       U"に基づいて", U"に基づき", U"に基づく", U"について", U"に関する",
    U"として", U"もしくは", U"または",     U"又は",     U"による",   U"により",
};

// The first characters of a company span never end it at a marker: a name
// such as 及び商事 or との株式会社 would otherwise be cut to nothing.
constexpr size_t COMPANY_MARKER_MIN_OFFSET = 4;

constexpr Sv _COMPANY_HONORIFICS[] = {U"御中", U"様", U"殿", U"各位"};

// Honorifics written after a person's name; they tell the reader nothing of
// who it is, and read better left in place.
constexpr Sv _PERSON_HONORIFICS[] = {U"先生", U"さん", U"様", U"殿", U"氏", U"君"};

constexpr Sv _COMPANY_TRAILING_BRACKETS = U")）」』]】}｝";
constexpr Sv _COMPANY_LEADING_BRACKETS = U"(（「『[【{｛";

constexpr Sv _COMPANY_LEADING_PARTIES[] = {
    U"甲：", U"甲:", U"甲 ", U"甲　", U"乙：", U"乙:", U"乙 ", U"乙　",
    U"丙：", U"丙:", U"丙 ", U"丙　", U"丁：", U"丁:", U"丁 ", U"丁　",
};

constexpr Sv _COMPANY_LEADING_ROLE_LABELS[] = {
    U"委託者：", U"委託者:",  U"受託者：", U"受託者:",  U"委任者：", U"委任者:",  U"受任者：",
    U"受任者:",  U"賃貸人：", U"賃貸人:",  U"賃借人：", U"賃借人:",  U"保証人：", U"保証人:",
    U"発注者：", U"発注者:",  U"受注者：", U"受注者:",  U"出資者：", U"出資者:",  U"運営者：",
    U"運営者:",  U"代表者：", U"代表者:",  U"担当者：", U"担当者:",  U"責任者：", U"責任者:",
    U"売主：",   U"売主:",    U"買主：",   U"買主:",    U"貸主：",   U"貸主:",    U"借主：",
    U"借主:",    U"請負者：", U"請負者:",  U"請負者　", U"請負者 ",
};

// The form with the comma comes first so that the comma goes with the prefix.
constexpr Sv _COMPANY_LEADING_PROSE_PREFIXES[] = {
    U"本契約は、", U"本契約は", U"原契約は、", U"原契約は", U"本協定は、", U"本協定は",
    U"本覚書は、", U"本覚書は", U"本書は、",   U"本書は",   U"本件は、",   U"本件は",
    U"本和解は、", U"本和解は", U"本合意は、", U"本合意は",
};

constexpr Sv _COMPANY_LEADING_HEADING_LABELS[] = {
    U"配属先：", U"配属先:", U"取引先：",     U"取引先:",     U"所属先：",     U"所属先:",
    U"勤務先：", U"勤務先:", U"会社名：",     U"会社名:",     U"法人名：",     U"法人名:",
    U"発注元：", U"発注元:", U"委託元：",     U"委託元:",     U"甲側：",       U"甲側:",
    U"乙側：",   U"乙側:",   U"振込先名義：", U"振込先名義:", U"施設の名称：", U"施設の名称:",
};

constexpr Sv _COMPANY_LEADING_CONJUNCTIONS[] = {
    U"に基づき", U"基づき", U"により", U"より", U"及び", U"又は", U"または",
};

const Regex& _LEADING_DATE_PARTY_RE() {
    static const Regex re{
        Sv(UR"re(^[0-9０-９]+年[0-9０-９]+月[0-9０-９]+日付?[甲乙丙丁]と[ 　\t]*)re")};
    return re;
}

constexpr Sv _COMPANY_BARE_CORP_PREFIXES[] = {
    U"(株)",     U"（株）",   U"合同会社", U"合同會社", U"合名会社", U"合名會社",
    U"合資会社", U"合資會社", U"有限会社", U"有限會社", U"株式会社", U"株式會社",
};

// A particle directly after a closing bracket belongs to the sentence, not to
// the name: 「甲」）は株式会社… Short spans keep it, since there the
// particle is more likely the name's own first character.
constexpr Sv COMPANY_LEADING_PARTICLES = U"とはをがのも";
constexpr Sv COMPANY_PARTICLE_CLOSERS = U"）」』)]】";
constexpr size_t COMPANY_PARTICLE_MIN_LENGTH = 6;

constexpr Sv _ADDRESS_LEADING_LABELS[] = {
    U"住所：",  U"住所:",    U"住所 ",    U"住所　",  U"通知先：", U"通知先:",
    U"通知先 ", U"通知先　", U"所在地：", U"所在地:", U"所在地 ",  U"所在地　",
    U"本社：",  U"本社:",    U"本社 ",    U"本社　",  U"本店：",   U"本店:",
    U"本店 ",   U"本店　",   U"事務所：", U"事務所:", U"事務所 ",  U"事務所　",
};

constexpr Sv _BUILDING_SUFFIX_TOKENS[] = {
    U"ビル",   U"館",     U"プラザ",   U"タワー",     U"センター",
    U"ハウス", U"テラス", U"ハイツ",   U"マンション", U"スクエア",
    U"コート", U"ヒルズ", U"ガーデン", U"コーポ",     U"レジデンス",
};

// A third building/floor/room token is never taken: beyond two the chance
// that the text has moved on to something else outweighs the gain.
constexpr int ADDRESS_TRAIL_MAX_TOKENS = 2;

std::u32string _BUILDING_SUFFIX_ALT() {
    std::u32string alt = U"(?:";
    bool first = true;
    for (Sv token : _BUILDING_SUFFIX_TOKENS) {
        if (!first) alt += U'|';
        alt += regex_escape(token);
        first = false;
    }
    alt += U')';
    return alt;
}

const Regex& _ADDR_TRAIL_SINGLE_RE() {
    static const Regex re{[] {
        const std::u32string alt = _BUILDING_SUFFIX_ALT();
        std::u32string p = UR"re([ 　](?:(?:[一-龥ぁ-んァ-ヶーA-Za-z0-9]{1,15})re";
        p += alt;
        p +=
            UR"re([ 　]?)?(?:\d{1,4}\s*[FfＦ]|\d{1,4}階|\d{1,4}号室|\d{1,4}号(?!\d)|[A-Za-z]\d{1,4})|[一-龥ぁ-んァ-ヶーA-Za-z0-9]{0,15})re";
        p += alt;
        p += UR"re([ 　]?\d{1,4}))re";
        return Regex{Sv(p)};
    }()};
    return re;
}

// The tables are easy to damage when edited by hand; their sizes are fixed.
static_assert(std::size(COMPANY_TRAILING_MARKERS) == 27);
static_assert(std::size(_COMPANY_LEADING_PARTIES) == 16);
static_assert(std::size(_COMPANY_LEADING_ROLE_LABELS) == 40);
static_assert(std::size(_COMPANY_LEADING_PROSE_PREFIXES) == 16);
static_assert(std::size(_COMPANY_LEADING_HEADING_LABELS) == 24);
static_assert(std::size(_COMPANY_BARE_CORP_PREFIXES) == 12);
static_assert(std::size(_ADDRESS_LEADING_LABELS) == 24);
static_assert(std::size(_BUILDING_SUFFIX_TOKENS) == 15);

struct CrossTypeRule {
    std::string_view outer;
    std::array<std::string_view, 1> inner;
};

// A birth date is masked whole, so the year-only date inside it goes; a
// phone-shaped run inside an identifier is part of the identifier, and would
// otherwise win the overlap under a policy that gives the identifier no
// priority, leaving the rest of it readable. Seven digits after 普通, 当座
// or 口座番号 are an account number, not the postal code they also look
// like: the template gives ID a priority and the account none, so the
// account's own type would never be shown.
constexpr CrossTypeRule _REDUNDANT_CROSS_TYPE_RULES[] = {
    {"PERIOD_DATE", {"DATE"}},     {"RENEWAL_DATE", {"DATE"}},      {"BIRTH_DATE", {"DATE"}},
    {"MY_NUMBER", {"PHONE"}},      {"CREDIT_CARD", {"PHONE"}},      {"DRIVER_LICENSE", {"PHONE"}},
    {"PENSION_NUMBER", {"PHONE"}}, {"HEALTH_INSURANCE", {"PHONE"}}, {"BANK_ACCOUNT", {"ID"}},
};

// Length of the first entry of `list` that starts the span [s, e) and lies
// wholly inside it; 0 when none does.
template <size_t N>
size_t leading_entry(Sv text, size_t s, size_t e, const Sv (&list)[N]) {
    const Sv span = text.substr(s, e - s);
    for (Sv entry : list) {
        if (starts_with(span, entry)) return entry.size();
    }
    return 0;
}

size_t skip_blanks(Sv text, size_t s, size_t e) {
    while (s < e && is_blank(text[s])) ++s;
    return s;
}

size_t cut_at_trailing_marker(Sv text, size_t s, size_t e) {
    const Sv span = text.substr(s, e - s);
    size_t cut = Sv::npos;
    for (Sv marker : COMPANY_TRAILING_MARKERS) {
        cut = std::min(cut, span.find(marker, COMPANY_MARKER_MIN_OFFSET));
    }
    return cut == Sv::npos ? e : s + cut;
}

size_t clean_company_trailing(Sv text, size_t s, size_t e) {
    for (;;) {
        bool changed = false;
        while (e > s && is_blank(text[e - 1])) {
            --e;
            changed = true;
        }
        const Sv span = text.substr(s, e - s);
        for (Sv honorific : _COMPANY_HONORIFICS) {
            if (ends_with(span, honorific)) {
                e -= honorific.size();
                changed = true;
                break;
            }
        }
        if (changed) continue;
        if (e > s && is_one_of(text[e - 1], _COMPANY_TRAILING_BRACKETS)) {
            --e;
            continue;
        }
        return e;
    }
}

size_t clean_company_leading(Sv text, size_t s, size_t e) {
    for (;;) {
        size_t skip = leading_entry(text, s, e, _COMPANY_LEADING_PARTIES);
        if (skip == 0) skip = leading_entry(text, s, e, _COMPANY_LEADING_ROLE_LABELS);
        if (skip == 0) skip = leading_entry(text, s, e, _COMPANY_LEADING_PROSE_PREFIXES);
        if (skip == 0) skip = leading_entry(text, s, e, _COMPANY_LEADING_HEADING_LABELS);
        if (skip == 0) skip = leading_entry(text, s, e, _COMPANY_LEADING_CONJUNCTIONS);
        if (skip == 0 && s < e) {
            // The pattern's ^ must see the span's own start, hence the sub-view.
            if (auto m = _LEADING_DATE_PARTY_RE().match(text.substr(s, e - s))) skip = m->end;
        }
        if (skip == 0 && s < e) {
            const char32_t c = text[s];
            if (is_colon(c) || is_one_of(c, _COMPANY_LEADING_BRACKETS)) {
                skip = 1;
            } else if (e - s >= COMPANY_PARTICLE_MIN_LENGTH && s > 0 &&
                       is_one_of(c, COMPANY_LEADING_PARTICLES) &&
                       is_one_of(text[s - 1], COMPANY_PARTICLE_CLOSERS)) {
                skip = 1;
            }
        }
        if (skip == 0) return s;
        s = skip_blanks(text, s + skip, e);
    }
}

template <size_t N>
bool is_in(Sv value, const Sv (&list)[N]) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// (株) and （株） lose their closing bracket in the trailing clean-up and their
// opening one in the leading clean-up, leaving a lone 株; the bare form is
// recognised again by putting back a bracket pair that trimming took off.
bool is_bare_corporate_form(Sv text, size_t start, size_t end, size_t s, size_t e) {
    if (is_in(text.substr(s, e - s), _COMPANY_BARE_CORP_PREFIXES)) return true;
    return s > start && e < end &&
           is_in(text.substr(s - 1, e - s + 2), _COMPANY_BARE_CORP_PREFIXES);
}

}  // namespace

size_t trim_url_trailing(std::u32string_view text, size_t start, size_t end) {
    if (!readable(text, start, end)) return end;
    while (end > start && is_one_of(text[end - 1], _URL_TRAIL_TRIM_CHARS)) --end;
    return end;
}

std::pair<size_t, size_t> trim_company_span(std::u32string_view text, size_t start, size_t end) {
    if (!readable(text, start, end)) return {start, end};
    size_t s = start;
    size_t e = cut_at_trailing_marker(text, start, end);
    e = clean_company_trailing(text, s, e);
    s = clean_company_leading(text, s, e);
    if (s >= e) return {start, end};
    if (is_bare_corporate_form(text, start, end, s, e)) return {s, s};
    return {s, e};
}

std::pair<size_t, size_t> trim_person_span(std::u32string_view text, size_t start, size_t end) {
    if (!readable(text, start, end)) return {start, end};
    size_t s = start;
    size_t e = end;
    while (s < e && (is_blank(text[s]) || is_colon(text[s]))) ++s;
    while (e > s && is_blank(text[e - 1])) --e;
    if (s >= e) return {start, end};
    // A one-character name left by the cut (林氏) would fail the person test
    // and be read in clear: such a name keeps its honorific.
    for (Sv honorific : _PERSON_HONORIFICS) {
        if (ends_with(text.substr(s, e - s), honorific) && e - s >= honorific.size() + 2) {
            e -= honorific.size();
            while (is_blank(text[e - 1])) --e;
            break;
        }
    }
    return {s, e};
}

std::pair<size_t, size_t> trim_address_span(std::u32string_view text, size_t start, size_t end) {
    if (!readable(text, start, end)) return {start, end};
    size_t s = start;
    while (size_t skip = leading_entry(text, s, end, _ADDRESS_LEADING_LABELS)) {
        s = skip_blanks(text, s + skip, end);
    }
    if (s >= end) return {start, end};
    return {s, end};
}

namespace {

bool is_kanji_numeral(char32_t c) { return is_one_of(c, U"一二三四五六七八九十百千〇壱弐参"); }

bool is_number_dash(char32_t c) { return is_one_of(c, U"-－ー‐−―"); }

bool is_hiragana(char32_t c) { return c >= U'ぁ' && c <= U'ゖ'; }

// Characters after which nothing more belongs to the address.
bool is_address_hard_stop(char32_t c) {
    return is_one_of(c,
                     U"（）()「」『』【】［］[]｛｝{}<>＜＞、。，．,;；：:!！?？｜|\"'“”‘’・〜～");
}

bool is_line_blank(char32_t c) { return is_blank(c) || c == U'\n' || c == U'\r'; }

constexpr Sv HOUSE_NUMBER_SUFFIXES[] = {U"丁目", U"番地", U"号室", U"番", U"号",
                                        U"階",   U"F",    U"Ｆ",   U"f"};

// The end of the house number that starts at i (digits, kanji numerals,
// dashes and their suffixes), or i when none starts there. A run of kanji
// numerals counts only with a suffix and not inside a word (三田, 一番町).
size_t house_number_end(Sv text, size_t i, size_t e) {
    size_t p = i;
    bool digit = false, suffix = false;
    while (p < e) {
        const char32_t c = text[p];
        if (is_form_digit(c)) {
            digit = true;
            ++p;
            continue;
        }
        if (is_kanji_numeral(c)) {
            ++p;
            continue;
        }
        if (p > i && is_number_dash(c) && p + 1 < e &&
            (is_form_digit(text[p + 1]) || is_kanji_numeral(text[p + 1]))) {
            ++p;
            continue;
        }
        // 1番地の2
        if (p > i && c == U'の' && p + 1 < e && is_form_digit(text[p + 1])) {
            ++p;
            continue;
        }
        size_t taken = 0;
        for (Sv s : HOUSE_NUMBER_SUFFIXES) {
            if (p > i && text.substr(p, std::min(e - p, s.size())) == s) {
                taken = s.size();
                break;
            }
        }
        if (taken == 0) break;
        suffix = true;
        p += taken;
    }
    if (p == i) return i;
    if (digit) return p;
    if (suffix && !(p < e && is_cjk_kanji(text[p]))) return p;
    return i;
}

// Whether a house number follows within a short run of name characters, so
// that a kana inside a town name (丸の内1-1-1, 自由が丘2-3-1) is not taken for
// a particle.
bool number_ahead(Sv text, size_t i, size_t e) {
    for (size_t p = i, n = 0; p < e && n < 12; ++p, ++n) {
        const char32_t c = text[p];
        if (is_address_hard_stop(c) || is_line_blank(c)) return false;
        if (house_number_end(text, p, e) > p) return true;
    }
    return false;
}

}  // namespace

size_t cut_address_run_on(std::u32string_view text, size_t start, size_t end) {
    if (!readable(text, start, end)) return end;
    size_t p = start;
    while (p < end && !is_one_of(text[p], U"都道府県")) ++p;
    while (p < end && !is_one_of(text[p], U"市区町村區")) ++p;
    if (p >= end) return end;
    size_t i = p + 1;
    size_t last_number = Sv::npos;
    while (i < end) {
        const char32_t c = text[i];
        if (is_address_hard_stop(c)) break;
        if (is_line_blank(c)) {
            size_t j = i;
            while (j < end && is_line_blank(text[j])) ++j;
            if (j < end && is_form_digit(text[j])) {
                i = j;
                continue;
            }
            break;
        }
        if (const size_t n = house_number_end(text, i, end); n > i) {
            last_number = n;
            i = n;
            continue;
        }
        if (is_hiragana(c)) {
            if (last_number != Sv::npos) break;
            if (!number_ahead(text, i, end)) break;
        }
        ++i;
    }
    return last_number != Sv::npos ? last_number : i;
}

size_t extend_address_trailing(std::u32string_view text, size_t start, size_t end) {
    if (end <= start || end >= text.size()) return end;
    for (int i = 0; i < ADDRESS_TRAIL_MAX_TOKENS; ++i) {
        auto m = _ADDR_TRAIL_SINGLE_RE().match(text, end);
        if (!m || m->end <= m->start) break;
        end = m->end;
    }
    return end;
}

std::vector<bool> _redundant_hits(const std::vector<Finding>& hits) {
    // A long text has thousands of date and address hits, so the pairwise
    // passes are done with sorted indexes. The result is the same: an outer
    // type of a cross-type rule is never an inner type, so outer hits are
    // never dropped there; and in the address pass "b dominates a" (b strictly
    // contains a, or has a's span and a higher score) is a strict partial
    // order, so the hits that survive are exactly the undominated ones,
    // whatever the order of the walk.
    const size_t n = hits.size();
    std::vector<bool> dropped(n, false);

    for (const CrossTypeRule& rule : _REDUNDANT_CROSS_TYPE_RULES) {
        // Shared texts: equal types are one object, so comparing is cheap.
        const SharedText outer(rule.outer), inner(rule.inner[0]);
        static_assert(std::tuple_size_v<decltype(CrossTypeRule::inner)> == 1);
        std::vector<std::pair<size_t, size_t>> outers;  // (start, end)
        for (size_t o = 0; o < n; ++o) {
            if (!dropped[o] && hits[o].entity_type == outer) outers.emplace_back(hits[o].start, hits[o].end);
        }
        if (outers.empty()) continue;
        std::sort(outers.begin(), outers.end());
        std::vector<size_t> max_end(outers.size());
        for (size_t k = 0; k < outers.size(); ++k)
            max_end[k] = std::max(outers[k].second, k ? max_end[k - 1] : 0);
        for (size_t i = 0; i < n; ++i) {
            if (dropped[i]) continue;
            if (!(hits[i].entity_type == inner)) continue;
            // Outers starting at or before the hit; one of them must reach its end.
            auto it = std::upper_bound(outers.begin(), outers.end(),
                                       std::make_pair(hits[i].start, std::numeric_limits<size_t>::max()));
            if (it == outers.begin()) continue;
            if (max_end[static_cast<size_t>(it - outers.begin()) - 1] >= hits[i].end) dropped[i] = true;
        }
    }

    std::vector<size_t> addresses;
    const SharedText address("ADDRESS");
    for (size_t k = 0; k < n; ++k) {
        if (!dropped[k] && hits[k].entity_type == address) addresses.push_back(k);
    }
    // Start ascending, end descending: every earlier group of equal spans has
    // a start at or before the current one, and a longer span when the starts
    // are equal, so it contains the current span when it reaches its end.
    std::stable_sort(addresses.begin(), addresses.end(), [&](size_t a, size_t b) {
        if (hits[a].start != hits[b].start) return hits[a].start < hits[b].start;
        return hits[a].end > hits[b].end;
    });
    bool any_before = false;
    size_t max_end_before = 0;
    for (size_t g = 0; g < addresses.size();) {
        size_t h = g;
        double best = hits[addresses[g]].score;
        while (h < addresses.size() && hits[addresses[h]].start == hits[addresses[g]].start &&
               hits[addresses[h]].end == hits[addresses[g]].end) {
            best = std::max(best, hits[addresses[h]].score);
            ++h;
        }
        const bool contained = any_before && max_end_before >= hits[addresses[g]].end;
        for (size_t k = g; k < h; ++k) {
            if (contained || hits[addresses[k]].score < best) dropped[addresses[k]] = true;
        }
        any_before = true;
        max_end_before = std::max(max_end_before, hits[addresses[g]].end);
        g = h;
    }

    // A type is known by its shared text's address.
    struct Key {
        const std::string* type;
        size_t start, end;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return std::hash<const void*>{}(k.type) ^ (k.start * 0x9E3779B97F4A7C15ull) ^ (k.end << 1);
        }
    };
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        if (dropped[k]) continue;
        if (!seen.insert(Key{&hits[k].entity_type.str(), hits[k].start, hits[k].end}).second) dropped[k] = true;
    }

    return dropped;
}

std::vector<Finding> reconcile_redundant_overlaps(const std::vector<Finding>& hits) {
    const std::vector<bool> dropped = _redundant_hits(hits);
    std::vector<Finding> kept;
    kept.reserve(hits.size());
    for (size_t k = 0; k < hits.size(); ++k) {
        if (!dropped[k]) kept.push_back(hits[k]);
    }
    return kept;
}

std::vector<Finding> reconcile_redundant_overlaps(std::vector<Finding>&& hits) {
    // Kept in place: a second list of a long document's findings would
    // double the memory they take.
    const std::vector<bool> dropped = _redundant_hits(hits);
    size_t kept = 0;
    for (size_t k = 0; k < hits.size(); ++k) {
        if (dropped[k]) continue;
        if (kept != k) hits[kept] = std::move(hits[k]);
        ++kept;
    }
    hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end());
    return std::move(hits);
}

}  // namespace mireval
