#include "normalize_ocr.h"

#include <unicode/uchar.h>

#include "text/regex.h"
#include "text/utf.h"

namespace mireval {

namespace {

using Groups = std::vector<Span>;
// Builds the replacement of one match from the current text and its groups.
using Replacer = std::u32string (*)(std::u32string_view text, const Groups& groups);

std::u32string_view _group(std::u32string_view text, const Groups& g, size_t i) {
    if (i >= g.size() || g[i].start == Regex::npos) return {};
    return text.substr(g[i].start, g[i].end - g[i].start);
}

std::u32string _join(std::initializer_list<std::u32string_view> parts) {
    std::u32string out;
    for (auto p : parts) out += p;
    return out;
}

// ---- patterns -------------------------------------------------------------

// `[ 　\t]*` around the line feed: OCR leaves blanks, ideographic blanks and
// tabs on either side of a break. CR is deliberately absent, so CR LF text is
// left to the patterns as it is.
const Regex& LEGAL_FORM_BREAK() {
    static const Regex re{
        std::u32string_view(UR"re((株式|有限|合同|合資|合名)[ 　\t]*\n[ 　\t]*(会社|會社))re")};
    return re;
}

const Regex& PREFECTURE_BREAK() {
    static const Regex re = [] {
        std::u32string p = U"(";
        for (size_t i = 0; i < PREFECTURE_STEMS.size(); ++i) {
            if (i) p += U"|";
            p += PREFECTURE_STEMS[i];
        }
        p += UR"re()[ 　\t]*\n[ 　\t]*(都|道|府|県))re";
        return Regex{std::u32string_view(p)};
    }();
    return re;
}

const Regex& MUNICIPALITY_BREAK() {
    static const Regex re{std::u32string_view(
        UR"re(([一-龥]{0,2}[一-龥])[ 　\t]*\n[ 　\t]*([一-龥]{0,3}(?:区|市|町|村|郡)))re")};
    return re;
}

// Three kanji with blanks between them, continued through every further
// blank-separated kanji of the same chain. Joining only the first three
// would leave 山田太 郎 of 山 田 太 郎, and the remaining single gap is then
// indistinguishable from an ordinary 山田 太郎 that must stay.
const Regex& SPACED_KANJI() {
    static const Regex re{
        std::u32string_view(UR"re(([一-龥])[ 　]+([一-龥])[ 　]+([一-龥])(?:[ 　]+[一-龥])*)re")};
    return re;
}

const Regex& PHONE_BREAK_AFTER_DASH() {
    static const Regex re{std::u32string_view(UR"re((\d)([-ー－])[ 　\t]*\n[ 　\t]*(\d))re")};
    return re;
}

const Regex& PHONE_BREAK_BEFORE_DASH() {
    static const Regex re{std::u32string_view(UR"re((\d)[ 　\t]*\n[ 　\t]*([-ー－])(\d))re")};
    return re;
}

// Runs next to a yen sign, 円 or a thousands comma are amounts, not one
// identifier broken at a line end.
const Regex& LONG_DIGIT_BREAK() {
    static const Regex re{std::u32string_view(
        UR"re((?<![,，円￥¥])(\d{4,})[ 　\t]*\n[ 　\t]*(\d{4,})(?![,，円￥¥]))re")};
    return re;
}

const Regex& EMAIL_BREAK_AFTER_AT() {
    static const Regex re{std::u32string_view(
        UR"re(([A-Za-z0-9._%+-]+)@[ 　\t]*\n[ 　\t]*([A-Za-z0-9.-]+\.[A-Za-z]{2,}))re")};
    return re;
}

const Regex& EMAIL_BREAK_BEFORE_AT() {
    static const Regex re{std::u32string_view(
        UR"re(([A-Za-z0-9._%+-]+)[ 　\t]*\n[ 　\t]*@([A-Za-z0-9.-]+\.[A-Za-z]{2,}))re")};
    return re;
}

const Regex& BLANK_LINE_RUN() {
    static const Regex re{std::u32string_view(UR"re(\n{3,})re")};
    return re;
}

// ---- replacements (each a subsequence of its match) -------------------------

std::u32string _rep_groups_1_2(std::u32string_view t, const Groups& g) {
    return _join({_group(t, g, 1), _group(t, g, 2)});
}

std::u32string _rep_groups_1_2_3(std::u32string_view t, const Groups& g) {
    return _join({_group(t, g, 1), _group(t, g, 2), _group(t, g, 3)});
}

std::u32string _rep_municipality(std::u32string_view t, const Groups& g) {
    // A head ending in 都道府県 is a prefecture followed by the municipality
    // on the next line (東京都 / 千代田区); that break is a real line end.
    const std::u32string_view head = _group(t, g, 1);
    if (!head.empty()) {
        const char32_t last = head.back();
        if (last == U'都' || last == U'道' || last == U'府' || last == U'県') {
            return std::u32string(_group(t, g, 0));
        }
    }
    return _join({head, _group(t, g, 2)});
}

std::u32string _rep_spaced_kanji(std::u32string_view t, const Groups& g) {
    std::u32string out;
    for (char32_t c : _group(t, g, 0)) {
        if (c != U' ' && c != U'\u3000') out.push_back(c);
    }
    return out;
}

std::u32string _rep_email(std::u32string_view t, const Groups& g) {
    return _join({_group(t, g, 1), U"@", _group(t, g, 2)});
}

std::u32string _rep_blank_lines(std::u32string_view, const Groups&) { return U"\n\n"; }

// ---- index-keeping substitution -------------------------------------------

// One global substitution over `text` that keeps, for every output
// character, the input index it came from (`index` empty: each character's
// own position). Nothing is copied until a match is actually replaced: most
// texts are not OCR output, and most matches of most steps leave their text
// as it is. Returns whether the text changed.
bool _sub_keep_index(const Regex& re, Replacer rep, std::u32string& text,
                     std::vector<size_t>& index) {
    std::u32string out;
    std::vector<size_t> out_index;
    auto origin = [&](size_t k) { return index.empty() ? k : index[k]; };
    auto copy = [&](size_t from, size_t to) {
        out.append(text, from, to - from);
        if (index.empty()) {
            for (size_t k = from; k < to; ++k) out_index.push_back(k);
        } else {
            out_index.insert(out_index.end(), index.begin() + from, index.begin() + to);
        }
    };

    Groups g;
    size_t pos = 0;
    size_t last = 0;  // text before it is in `out`
    bool replacing = false;
    while (pos <= text.size() && re.search_groups(text, pos, g)) {
        const size_t ms = g[0].start;
        const size_t me = g[0].end;
        const std::u32string replacement = rep(text, g);
        const std::u32string_view matched(text.data() + ms, me - ms);
        if (replacement != matched) {
            if (!replacing) {
                replacing = true;
                out.reserve(text.size());
                out_index.reserve(text.size());
            }
            copy(last, ms);
            size_t cursor = ms;
            for (char32_t c : replacement) {
                size_t k = cursor;
                while (k < me && text[k] != c) ++k;
                if (k < me) {
                    out.push_back(c);
                    out_index.push_back(origin(k));
                    cursor = k + 1;
                } else {
                    // Only a replacement that is no subsequence of its match
                    // gets here; none of the steps' replacements does.
                    out.push_back(c);
                    out_index.push_back(ms < text.size() ? origin(ms)
                                                         : (text.empty() ? 0 : origin(text.size() - 1) + 1));
                }
            }
            last = me;
            if (me == ms && me < text.size()) {
                // The character after an empty match stays as it is.
                copy(me, me + 1);
                last = me + 1;
            }
        }
        // An empty match must not stall the walk.
        pos = me == ms ? me + 1 : me;
    }
    if (!replacing) return false;
    if (last < text.size()) copy(last, text.size());
    const bool changed = out != text;
    text = std::move(out);
    index = std::move(out_index);
    return changed;
}

// ---- cheap tests that a step cannot match ------------------------------------
//
// Scanning a long text with every step's regex costs more than the rest of
// the normalisation. Each step but the spaced-kanji one needs a line feed
// with particular characters on either side of its blanks; a text without
// such a break is left alone without running the regex. The tests may say
// "maybe" wrongly, never "no".

bool _is_break_blank(char32_t c) { return c == U' ' || c == U'\u3000' || c == U'\t'; }

bool _is_kanji(char32_t c) { return c >= U'一' && c <= U'龥'; }

// What `\d` matches under Unicode rules (an unassigned code point counts, in
// case the regex library knows a newer Unicode).
bool _may_be_digit(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_UNASSIGNED;
}

bool _is_dash(char32_t c) { return c == U'-' || c == U'ー' || c == U'－'; }

// A line break with the blanks around it: t[before - 1] is the last
// character ahead of them, t[after] the first one past them; both exist.
struct Break {
    std::u32string_view t;
    size_t before, after;
    char32_t last() const { return t[before - 1]; }
    char32_t next() const { return t[after]; }
};
using BreakTest = bool (*)(const Break&);

// Calls `each` with every line feed's break until it returns true.
template <class F>
bool _any_break(std::u32string_view t, F each) {
    for (size_t i = t.find(U'\n'); i != std::u32string_view::npos; i = t.find(U'\n', i + 1)) {
        size_t a = i;
        while (a > 0 && _is_break_blank(t[a - 1])) --a;
        size_t b = i + 1;
        while (b < t.size() && _is_break_blank(t[b])) ++b;
        if (a > 0 && b < t.size() && each(Break{t, a, b})) return true;
    }
    return false;
}

bool _legal_form_break(const Break& k) {
    const char32_t c = k.last(), n = k.next();
    return (c == U'式' || c == U'限' || c == U'同' || c == U'資' || c == U'名') && (n == U'会' || n == U'會');
}

bool _prefecture_break(const Break& k) {
    const char32_t n = k.next();
    return n == U'都' || n == U'道' || n == U'府' || n == U'県';
}

// The tail after the break: up to three kanji, then 区, 市, 町, 村 or 郡.
bool _municipality_break(const Break& k) {
    if (!_is_kanji(k.last())) return false;
    for (size_t i = k.after; i < k.t.size() && i <= k.after + 3 && _is_kanji(k.t[i]); ++i) {
        const char32_t c = k.t[i];
        if (c == U'区' || c == U'市' || c == U'町' || c == U'村' || c == U'郡') return true;
    }
    return false;
}

bool _phone_break_after_dash(const Break& k) { return _is_dash(k.last()) && _may_be_digit(k.next()); }

bool _phone_break_before_dash(const Break& k) { return _may_be_digit(k.last()) && _is_dash(k.next()); }

bool _long_digit_break(const Break& k) { return _may_be_digit(k.last()) && _may_be_digit(k.next()); }

bool _email_break_after_at(const Break& k) { return k.last() == U'@'; }

bool _email_break_before_at(const Break& k) { return k.next() == U'@'; }

template <BreakTest test>
bool _may_break(std::u32string_view t) {
    return _any_break(t, test);
}

bool _may_blank_line_run(std::u32string_view t) { return t.find(U"\n\n\n") != std::u32string_view::npos; }

// Three kanji, each pair separated by a run of blanks.
bool _may_spaced_kanji(std::u32string_view t) {
    auto blank = [](char32_t c) { return c == U' ' || c == U'\u3000'; };
    int chain = 0;  // kanji of the blank-separated chain the scan is in
    for (size_t i = 0; i < t.size(); ++i) {
        if (_is_kanji(t[i])) {
            chain = i > 0 && blank(t[i - 1]) && chain > 0 ? chain + 1 : 1;
            if (chain == 3) return true;
        } else if (!blank(t[i])) {
            chain = 0;
        }
    }
    return false;
}

struct Step {
    const Regex& (*pattern)();
    Replacer replace;
    bool (*may_match)(std::u32string_view text);
    BreakTest at_break;  // for the steps that need a line break, else nullptr
};

// One step over the text; whether it changed it.
bool _apply(const Step& s, std::u32string& text, std::vector<size_t>& index) {
    return s.may_match(text) && _sub_keep_index(s.pattern(), s.replace, text, index);
}

// The steps in their order: the legal-form and address breaks, the spaced
// kanji (repeated until it changes nothing), then the rest.
const Step BEFORE_KANJI[] = {
    {LEGAL_FORM_BREAK, _rep_groups_1_2, _may_break<_legal_form_break>, _legal_form_break},
    {PREFECTURE_BREAK, _rep_groups_1_2, _may_break<_prefecture_break>, _prefecture_break},
    {MUNICIPALITY_BREAK, _rep_municipality, _may_break<_municipality_break>, _municipality_break},
};
const Step SPACED{SPACED_KANJI, _rep_spaced_kanji, _may_spaced_kanji, nullptr};
const Step AFTER_KANJI[] = {
    {PHONE_BREAK_AFTER_DASH, _rep_groups_1_2_3, _may_break<_phone_break_after_dash>, _phone_break_after_dash},
    {PHONE_BREAK_BEFORE_DASH, _rep_groups_1_2_3, _may_break<_phone_break_before_dash>, _phone_break_before_dash},
    {LONG_DIGIT_BREAK, _rep_groups_1_2, _may_break<_long_digit_break>, _long_digit_break},
    {EMAIL_BREAK_AFTER_AT, _rep_email, _may_break<_email_break_after_at>, _email_break_after_at},
    {EMAIL_BREAK_BEFORE_AT, _rep_email, _may_break<_email_break_before_at>, _email_break_before_at},
    {BLANK_LINE_RUN, _rep_blank_lines, _may_blank_line_run, nullptr},
};

bool _is_valid_utf32(std::u32string_view text) {
    for (char32_t c : text) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    }
    return true;
}

}  // namespace

nlohmann::ordered_json OcrNormalizeStats::to_json() const {
    nlohmann::ordered_json j;
    j["length_before"] = length_before;
    j["length_after"] = length_after;
    j["delta_chars"] = delta_chars;
    j["steps_applied"] = steps_applied;
    j["any_change"] = any_change;
    return j;
}

OcrNormalizeResult normalize_ocr_text_with_map(std::u32string_view input) {
    OcrNormalizeResult r;
    r.stats.length_before = input.size();
    if (input.empty()) return r;

    // The regex layer needs valid UTF-32. A text holding stray surrogates is
    // matched through a copy with U+FFFD in their place (same length, so the
    // indices agree) and the result is rebuilt from the input itself, so the
    // output stays a subsequence of what the caller passed.
    std::u32string text(input);
    const bool sanitized = !_is_valid_utf32(input);
    if (sanitized) sanitize_utf32(text);

    // Empty until a step changes the text: every character at its own place.
    std::vector<size_t> index;

    int steps = 0;
    for (const Step& s : BEFORE_KANJI) {
        if (_apply(s, text, index)) ++steps;
    }
    // Every changing repetition shortens the text, so this ends.
    while (_apply(SPACED, text, index)) ++steps;
    for (const Step& s : AFTER_KANJI) {
        if (_apply(s, text, index)) ++steps;
    }

    if (index.empty()) {
        index.resize(text.size());
        for (size_t i = 0; i < index.size(); ++i) index[i] = i;
    }
    if (sanitized) {
        for (size_t i = 0; i < index.size(); ++i) text[i] = input[index[i]];
    }

    r.end_map.reserve(index.size());
    for (size_t i : index) r.end_map.push_back(i + 1);
    r.start_map = std::move(index);
    r.text = std::move(text);
    r.stats.length_after = r.text.size();
    r.stats.delta_chars =
        static_cast<int64_t>(r.stats.length_after) - static_cast<int64_t>(r.stats.length_before);
    r.stats.steps_applied = steps;
    r.stats.any_change = r.text != input;
    return r;
}

bool ocr_normalize_may_change(std::u32string_view text) {
    // A step that cannot match leaves the text as it is for the next one, so
    // the tests on the input decide for the whole chain: every break is
    // looked at once for all the steps that need one.
    std::vector<BreakTest> break_tests;
    bool other_may_match = false;
    auto take = [&](const Step& s) {
        if (s.at_break) break_tests.push_back(s.at_break);
        else other_may_match = other_may_match || s.may_match(text);
    };
    for (const Step& s : BEFORE_KANJI) take(s);
    take(SPACED);
    for (const Step& s : AFTER_KANJI) take(s);
    if (other_may_match) return true;
    return _any_break(text, [&](const Break& k) {
        for (BreakTest test : break_tests)
            if (test(k)) return true;
        return false;
    });
}

std::u32string normalize_ocr_text(std::u32string_view text) {
    if (text.empty()) return std::u32string(text);
    return normalize_ocr_text_with_map(text).text;
}

std::optional<std::pair<size_t, size_t>> remap_normalized_span(int64_t ns, int64_t ne,
                                                               const std::vector<size_t>& start_map,
                                                               const std::vector<size_t>& end_map) {
    if (start_map.empty() || end_map.empty()) return std::nullopt;
    if (ne <= ns || ns < 0) return std::nullopt;
    // Maps of different lengths come from a caller's mistake; neither may be
    // read past its end.
    if (static_cast<uint64_t>(ne) > start_map.size() ||
        static_cast<uint64_t>(ne) > end_map.size()) {
        return std::nullopt;
    }
    const size_t os = start_map[static_cast<size_t>(ns)];
    const size_t oe = end_map[static_cast<size_t>(ne) - 1];
    if (oe <= os) return std::nullopt;
    return std::make_pair(os, oe);
}

bool validate_remap(std::u32string_view original_text, int64_t os, int64_t oe,
                    std::u32string_view normalized_text, int64_t ns, int64_t ne) {
    if (os < 0 || os >= oe || static_cast<uint64_t>(oe) > original_text.size()) return false;
    if (ns < 0 || ns >= ne || static_cast<uint64_t>(ne) > normalized_text.size()) return false;
    const std::u32string_view original_slice = original_text.substr(os, oe - os);
    const std::u32string_view normalized_slice = normalized_text.substr(ns, ne - ns);
    if (original_slice == normalized_slice) return true;
    return normalize_ocr_text(original_slice) == normalized_slice;
}

}  // namespace mireval
