#include "masking_engine.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "dict_matcher.h"
#include "errors.h"
#include "free_memory.h"
#include "json_values.h"
#include "normalize_ocr.h"
#include "party_extractor.h"
#include "person_role_rules.h"
#include "names/name_finder.h"
#include "names/organisation_finder.h"
#include "fields/labelled_identifiers.h"
#include "names/party_names.h"
#include "render_rules.h"
#include "rule_detector.h"
#include "span_refine.h"
#include "text/normalize.h"
#include "text/offset_runs.h"
#include "text/regex.h"
#include "text/utf.h"
#include "two_threads.h"

namespace mireval {

namespace {

std::string with_thousands(size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// After cleaning, start < end holds, but end may lie past the text. Candidates point to these
// records, so the vector holding them must not change while candidates exist.
struct ForcedMask {
    size_t start, end;
    std::string entity_type;
    std::optional<std::string> label;
    std::string reason;
};

// A span on its way to becoming a hit. Tens of thousands of them are sorted
// and moved about in a long document, so they hold only offsets, shared
// texts and a pointer to the reviewer's forced mask when they come from one.
struct Candidate {
    size_t start = 0;
    size_t end = 0;
    SharedText entity_type;
    double score = 0.0;
    SharedText pattern;
    SharedText rule_id;
    SharedText description;
    // The forced mask of the run this span comes from (its label and reason),
    // also on the further occurrences propagated from it.
    const ForcedMask* forced_mask = nullptr;
    bool forced = false;
    bool propagated = false;  // a further occurrence of a masked term
    size_t length() const { return end > start ? end - start : 0; }
    // Empty: a stable label.
    const std::string& label() const {
        static const std::string none;
        return forced_mask && forced_mask->label ? *forced_mask->label : none;
    }
};

// --- trailing white space ------------------------------------------------------

bool is_trailing_space(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
           c == U'\u3000' || c == U'\u00A0' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

// A pattern tail such as `\s*(日)?` may swallow the blanks and line breaks after
// a finding; masking them would join paragraphs in the output (and make a
// DOCX finding cross a paragraph). Every finding ends before them; a finding
// of white space alone is dropped.
void drop_trailing_space(std::vector<Finding>& findings, std::u32string_view text) {
    for (Finding& f : findings) {
        size_t e = std::min(f.end, text.size());
        while (e > f.start && is_trailing_space(text[e - 1])) --e;
        if (e < f.end) f.end = e;
    }
    std::erase_if(findings, [](const Finding& f) { return f.end <= f.start; });
}

// --- propagation of masked terms ----------------------------------------------

bool is_kanji(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF) || c == U'\u3005';
}

// Honorifics written right after a name do not make it part of a longer word.
bool is_name_suffix(char32_t c) {
    return c == U'氏' || c == U'様' || c == U'殿' || c == U'君' || c == U'宛';
}

bool is_fold_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u3000'; }

// Characters that NFKC leaves as they are, so the common text needs no ICU call.
bool nfkc_stable(char32_t c) {
    return c < 0x80 || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
           (c >= 0x4E00 && c <= 0x9FFF);
}

// The text in NFKC with runs of blanks folded to one blank, and for every
// character of it the span of the text it came from: the start is kept, as
// runs (it follows the text one to one almost everywhere), and the end is
// found again from the source for the few characters asked about, so that a
// long document's map costs a few entries per irregularity, not 8 or 16
// bytes per character.
struct FoldedText {
    std::u32string text;
    OffsetRuns from;  // start in the source text

    // End in the source text of folded character k: the character after its
    // source; for a blank that ends what its source gave, after the run of
    // blanks folded into it.
    size_t end_of(size_t k, std::u32string_view source) const {
        const size_t s = from[k];
        size_t e = s + 1;
        if (text[k] == U' ' && (k + 1 == text.size() || from[k + 1] != s))
            while (e < source.size() && is_fold_blank(source[e])) ++e;
        return e;
    }
};

FoldedText fold_for_search(std::u32string_view text) {
    FoldedText out;
    out.text.reserve(text.size());
    // A text holds few distinct characters outside the stable ranges
    // (full-width punctuation, digits and brackets), but many of each: each
    // is normalised once, its form kept in `forms` and found through a table
    // (BMP) or a map (the rest). 0 in the table: not normalised yet.
    std::u32string forms;
    std::vector<std::pair<uint32_t, uint32_t>> form_of_bmp(0x10000, {0, 0});  // offset + 1, length
    std::unordered_map<char32_t, std::pair<uint32_t, uint32_t>> form_of_astral;
    auto form = [&](char32_t c) {
        std::pair<uint32_t, uint32_t>& slot = c < 0x10000 ? form_of_bmp[c] : form_of_astral[c];
        if (slot.first == 0) {
            const std::u32string n = nfkc(std::u32string_view(&c, 1));
            slot = {static_cast<uint32_t>(forms.size() + 1), static_cast<uint32_t>(n.size())};
            forms += n;
        }
        return std::u32string_view(forms).substr(slot.first - 1, slot.second);
    };
    // Whether the last folded character is a blank that ends what the
    // character before gave: the blanks that follow fold into it.
    bool folded_blank = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (is_fold_blank(c)) {
            // Folded into a blank that the character before ended with.
            if (folded_blank) continue;
            out.text.push_back(U' ');
            out.from.push_back(i);
            folded_blank = true;
            continue;
        }
        if (nfkc_stable(c)) {
            out.text.push_back(c);
            out.from.push_back(i);
            folded_blank = false;
            continue;
        }
        const std::u32string_view n = form(c);
        for (char32_t m : n) {
            out.text.push_back(m);
            out.from.push_back(i);
        }
        // NFKC gives a blank for some spaces (U+00A0, U+2002...): the blanks
        // after one fold into it.
        folded_blank = !n.empty() && n.back() == U' ';
    }
    return out;
}

// Every further occurrence of the text of a masked PERSON or COMPANY finding
// (NFKC, blanks folded) that overlaps no finding and no keep span and does
// not stand inside a longer run of kanji (山田 in 山田町; an honorific such as
// 様 after it does not count). Each becomes a
// candidate of the same type carrying its source's replacement settings.
std::vector<Candidate> propagated_candidates(std::u32string_view text,
                                             const std::vector<Candidate>& resolved,
                                             const json& keep_spans,
                                             const std::function<bool(std::u32string_view)>& kept) {
    struct Term {
        std::u32string folded;
        const Candidate* source;
    };
    std::vector<Term> terms;
    // The terms already taken, per type. A long document names the same
    // parties thousands of times, so a repeat is recognised before the
    // allow-list is asked about it (a kept span is not taken, so asking
    // first or second gives the same terms).
    std::unordered_set<std::u32string> seen_person, seen_company;
    for (const Candidate& c : resolved) {
        const bool person = c.entity_type == "PERSON";
        if (!person && c.entity_type != "COMPANY") continue;
        if (c.end > text.size() || c.end <= c.start) continue;
        const std::u32string_view span = text.substr(c.start, c.end - c.start);
        std::u32string folded = normalize_term(span);
        if (folded.size() < 2) continue;
        std::unordered_set<std::u32string>& seen = person ? seen_person : seen_company;
        if (seen.count(folded) > 0) continue;
        if (!c.forced && kept(span)) continue;
        seen.insert(folded);
        terms.push_back({std::move(folded), &c});
    }
    std::vector<Candidate> out;
    if (terms.empty()) return out;
    // Longer terms first, so 山田太郎 is taken before 山田 within it.
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
        return a.folded.size() > b.folded.size();
    });

    // Every span already masked or kept, as disjoint intervals sorted by
    // start; the occurrences taken here are kept apart (they are few, and
    // free of both), so that the many spans need no tree.
    std::vector<std::pair<size_t, size_t>> spans;
    spans.reserve(resolved.size() + keep_spans.size());
    for (const Candidate& c : resolved) spans.emplace_back(c.start, c.end);
    for (const auto& k : keep_spans)
        spans.emplace_back(k["start"].get<size_t>(), k["end"].get<size_t>());
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<size_t, size_t>> held;
    held.reserve(spans.size());
    for (const auto& [a, b] : spans) {
        if (!held.empty() && a < held.back().second)
            held.back().second = std::max(held.back().second, b);
        else
            held.emplace_back(a, b);
    }
    std::map<size_t, size_t> taken;
    auto is_free = [&](size_t a, size_t b) {
        auto h = std::lower_bound(held.begin(), held.end(), b,
                                  [](const std::pair<size_t, size_t>& x, size_t v) { return x.first < v; });
        if (h != held.begin() && std::prev(h)->second > a) return false;
        auto it = taken.lower_bound(b);
        return it == taken.begin() || std::prev(it)->second <= a;
    };

    const FoldedText folded = fold_for_search(text);
    // One pass finds every occurrence of every term; they are then taken term
    // by term (longest first) and left to right within a term, as a search
    // for each term in turn would meet them, so that the first to claim a
    // place keeps it.
    std::vector<TermOccurrences::Occurrence> occurrences;
    {
        std::vector<std::u32string> texts;
        texts.reserve(terms.size());
        for (const Term& t : terms) texts.push_back(t.folded);
        occurrences = TermOccurrences(texts).find_all(folded.text);
    }
    std::sort(occurrences.begin(), occurrences.end(),
              [](const TermOccurrences::Occurrence& x, const TermOccurrences::Occurrence& y) {
                  return x.term != y.term ? x.term < y.term : x.start < y.start;
              });
    for (const TermOccurrences::Occurrence& o : occurrences) {
        const Term& t = terms[o.term];
        const size_t at = o.start;
        const size_t a = folded.from[at];
        const size_t b = folded.end_of(at + t.folded.size() - 1, text);
        if (a > 0 && is_kanji(text[a - 1]) && is_kanji(text[a])) continue;
        if (b < text.size() && is_kanji(text[b]) && is_kanji(text[b - 1]) &&
            !is_name_suffix(text[b]))
            continue;
        if (!is_free(a, b)) continue;
        Candidate c = *t.source;
        c.start = a;
        c.end = b;
        c.forced = false;
        c.propagated = true;
        taken[a] = b;
        out.push_back(std::move(c));
    }
    return out;
}

// The catalogue's company rows read a bare form as a company and cut names
// at their first blank; with the organisation finder on they give way to it,
// and a person finding that overlaps an organisation's name or holds a legal
// form (委託者　株式会社… read as a person) is dropped.
void prefer_organisations(std::vector<Finding>& findings, std::u32string_view text, bool names_on) {
    static const std::set<std::string, std::less<>> catalogue_company_rules = {
        "kabushiki_1", "kabushiki_2", "abbr", "party_def_company_kabushiki",
        "party_def_company_kabushiki_prefix", "party_label_company",
        "party_label_company_kabushiki_prefix"};
    std::erase_if(findings, [](const Finding& f) {
        return f.entity_type == "COMPANY" && catalogue_company_rules.count(f.rule_id.str()) > 0;
    });
    std::vector<std::pair<size_t, size_t>> orgs;
    for (const Finding& f : findings)
        if (f.entity_type == "COMPANY" && f.source == "names") orgs.emplace_back(f.start, f.end);
    std::sort(orgs.begin(), orgs.end());
    auto overlaps_org = [&](size_t a, size_t b) {
        auto it = std::lower_bound(orgs.begin(), orgs.end(), std::make_pair(b, size_t{0}));
        while (it != orgs.begin()) {
            --it;
            if (it->second > a) return true;
            if (it->first + 200 < a) break;
        }
        return false;
    };
    // A field label read as the name after a role (連帯保証人　氏名　…).
    static constexpr std::u32string_view labels[] = {U"氏名", U"住所", U"名称", U"署名", U"記名"};
    // With the name finder on, the catalogue's readings of a line, a table
    // cell or the word after a role or a department as a name (附　則, 品目,
    // 出資者　当該給付, 営業部　普通) stand only where the finder sees a name.
    std::vector<std::pair<size_t, size_t>> names;
    for (const Finding& f : findings)
        if (f.entity_type == "PERSON" && f.rule_id.str().starts_with("name_"))
            names.emplace_back(f.start, f.end);
    std::sort(names.begin(), names.end());
    auto overlaps_name = [&](size_t a, size_t b) {
        auto it = std::lower_bound(names.begin(), names.end(), std::make_pair(b, size_t{0}));
        while (it != names.begin()) {
            --it;
            if (it->second > a) return true;
            if (it->first + 200 < a) break;
        }
        return false;
    };
    static const std::set<std::string, std::less<>> confirmed_rules = {
        "jp_name_line_with_space",          "person_in_table_cell",
        "person_after_role3_multispace",    "person_after_role3_loose",
        "person_after_dept_space_3plus",    "person_after_section_space_3plus",
        "person_after_office_space_3plus"};
    std::erase_if(findings, [&](const Finding& f) {
        return names_on && f.entity_type == "PERSON" && confirmed_rules.count(f.rule_id.str()) &&
               !overlaps_name(f.start, f.end);
    });
    std::erase_if(findings, [&](const Finding& f) {
        if (f.entity_type != "PERSON") return false;
        const size_t e = std::min(f.end, text.size());
        const size_t s = std::min(f.start, e);
        const std::u32string_view span = text.substr(s, e - s);
        for (auto l : labels)
            if (span.starts_with(l)) return true;
        return overlaps_org(s, e) || contains_legal_form(span);
    });
}

std::vector<ForcedMask> clean_forced_masks(const json& raw) {
    std::vector<ForcedMask> out;
    if (!raw.is_array()) return out;
    for (const auto& entry : raw) {
        if (!entry.is_object()) continue;
        const json* s = value_of(entry, "start");
        const json* e = value_of(entry, "end");
        if (!s || !e) continue;
        auto si = as_int(*s), ei = as_int(*e);
        if (!si || !ei) continue;
        // Empty, reversed or negative masks are passed over without an error, like entries without
        // usable offsets. The text length is not known here, so the end is not checked against it.
        if (!(0 <= *si && *si < *ei)) continue;
        ForcedMask m;
        m.start = static_cast<size_t>(*si);
        m.end = static_cast<size_t>(*ei);
        const json* t = value_of(entry, "entity_type");
        m.entity_type = (t && truthy(*t)) ? text_of(*t) : "CUSTOM";
        const json* l = value_of(entry, "label");
        if (l && !l->is_null()) m.label = text_of(*l);
        const json* r = value_of(entry, "reason");
        m.reason = (r && truthy(*r)) ? text_of(*r) : "forced:mask_once";
        out.push_back(std::move(m));
    }
    return out;
}

// Characters that end the widening of a bare corporate form.
bool is_widen_boundary(char32_t c) {
    static const std::u32string_view boundary =
        U" \t\r\n、。,.，．:：;；()（）[]［］{}｛｝<>＜＞《》【】「」『』\"'“”‘’・/\\|?!？";
    return boundary.find(c) != std::u32string_view::npos;
}

bool is_bare_corporate_form(std::u32string_view s) {
    static const std::u32string_view forms[] = {U"株式会社", U"有限会社", U"合同会社", U"合名会社",
                                                U"合資会社", U"(株)",     U"（株）"};
    for (auto f : forms)
        if (s == f) return true;
    return false;
}

// The non-capturing group makes what the two patterns below append apply to the whole alternation
// rather than to its last word.
const std::u32string_view PERSON_LABEL_ALT =
    U"(?:氏名|担当者?|代表者|責任者|窓口|連絡先|署名者?|記名(?:押印)?|立会人|出席者|参加者|承認者|確認者|作成者|代理人|弁護士|役員)";


}  // namespace

// Fills n into a label format; doubled braces stand for single ones. For [PERSON_{n:02d}] and n =
// 3 the field splits into the name n and the spec 02d, which asks for zero padding to width 2, and
// the result is [PERSON_03]. With n = 100 the number is longer than the width and is written in
// full.
std::u32string format_label(std::u32string_view fmt, int n) {
    std::u32string out;
    for (size_t i = 0; i < fmt.size(); ++i) {
        const char32_t c = fmt[i];
        if (c == U'{') {
            if (i + 1 < fmt.size() && fmt[i + 1] == U'{') {
                out.push_back(U'{');
                ++i;
                continue;
            }
            const size_t close = fmt.find(U'}', i);
            if (close == std::u32string_view::npos)
                throw Error("label format cannot be filled in: " + to_utf8(fmt));
            const std::u32string_view field = fmt.substr(i + 1, close - i - 1);
            std::u32string_view fmt_spec;
            std::u32string_view name = field;
            if (auto colon = field.find(U':'); colon != std::u32string_view::npos) {
                name = field.substr(0, colon);
                fmt_spec = field.substr(colon + 1);
            }
            if (name != U"n") throw Error("label format cannot be filled in: " + to_utf8(fmt));
            // Integer specs of the shape [0][width][d].
            bool zero = false;
            size_t k = 0;
            if (k < fmt_spec.size() && fmt_spec[k] == U'0') {
                zero = true;
                ++k;
            }
            size_t width = 0;
            while (k < fmt_spec.size() && fmt_spec[k] >= U'0' && fmt_spec[k] <= U'9') {
                // Checked digit by digit, so a twenty-digit width cannot wrap around.
                width = width * 10 + (fmt_spec[k++] - U'0');
                if (width > MAX_LABEL_WIDTH)
                    throw PolicyError("label format " + to_utf8(fmt) + " asks for a number wider than " +
                                      std::to_string(MAX_LABEL_WIDTH) + " characters");
            }
            if (k < fmt_spec.size() && fmt_spec[k] == U'd') ++k;
            // What the spec parser has not consumed is an unsupported form, such as x or >3.
            if (k != fmt_spec.size()) throw Error("label format cannot be filled in: " + to_utf8(fmt));
            std::string digits = std::to_string(n);
            if (digits.size() < width) digits.insert(0, width - digits.size(), zero ? '0' : ' ');
            for (char d : digits) out.push_back(static_cast<char32_t>(d));
            i = close;
        } else if (c == U'}') {
            if (i + 1 < fmt.size() && fmt[i + 1] == U'}') ++i;
            else throw Error("label format cannot be filled in: " + to_utf8(fmt));
            out.push_back(U'}');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::u32string StableIdState::get_label(const std::string& entity, std::u32string_view original,
                                        const std::map<std::string, std::u32string>& label_format) {
    return label_of_normalized(entity, normalize_term(original), label_format);
}

std::u32string StableIdState::label_of_normalized(const std::string& entity, std::u32string_view normalized,
                                                  const std::map<std::string, std::u32string>& label_format) {
    TermKey key{entity, to_utf8(normalized)};
    if (auto it = mapping.find(key); it != mapping.end()) return from_utf8(it->second);
    const int n = ++counters[entity];
    const auto f = label_format.find(entity);
    std::u32string label =
        format_label(f != label_format.end() ? f->second : U"[" + from_utf8(entity) + U"_{n:02d}]", n);
    mapping.emplace(std::move(key), to_utf8(label));
    return label;
}

LineStarts::LineStarts(std::u32string_view text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == U'\n') starts_.push_back(i + 1);
}

size_t LineStarts::line_start(size_t pos) const {
    // upper_bound gives the first line that starts after pos, and the one before it holds pos; the
    // leading 0 in starts_ ensures there is one. For ab, LF, cd the starts are 0 and 3: pos 2, the
    // LF itself, belongs to the line at 0, pos 3 to the line at 3.
    return *std::prev(std::upper_bound(starts_.begin(), starts_.end(), pos));
}

namespace {

size_t line_start_of(std::u32string_view text, size_t pos, const LineStarts* lines) {
    if (lines) return lines->line_start(pos);
    // Searching from pos - 1 leaves out a LF at pos, which ends its own line, so the result equals
    // that of the table. Position 0 is handled apart because pos - 1 would wrap around.
    const size_t nl = pos == 0 ? std::u32string_view::npos : text.rfind(U'\n', pos - 1);
    return nl == std::u32string_view::npos ? 0 : nl + 1;
}

}  // namespace

// True when a person label stands just left of start on the same line, at most 40 characters back,
// or alone on the line above. For 氏名：山田太郎 with start 3 the window is 氏名： and the first pattern
// matches; for 代表者 with the name on the next line the second one does.
bool _has_left_person_label(std::u32string_view text, size_t start, const LineStarts* lines) {
    static const Regex tail{std::u32string(PERSON_LABEL_ALT) + U"[ 　\\t]*[:：、,・／/　 ]*$"};
    static const Regex label_line{U"^[ 　\\t]*" + std::u32string(PERSON_LABEL_ALT) +
                                  U"[ 　\\t]*[:：]?[ 　\\t]*$"};
    start = std::min(start, text.size());
    const size_t line_start = line_start_of(text, start, lines);
    const size_t from = std::max(line_start, start >= 40 ? start - 40 : 0);
    // The window never holds a LF, so `$` can only match at its end.
    if (tail.search(text.substr(from, start - from))) return true;
    if (line_start == 0) return false;
    const size_t prev_end = line_start - 1;  // the LF that ends the previous line
    const size_t prev_start = line_start_of(text, prev_end, lines);
    return label_line.search(text.substr(prev_start, prev_end - prev_start)).has_value();
}

// True means the finding is to be dropped. The word lists decide first and overrule a label on the
// left; names that pass them are kept only with such a label. 山田、鈴木 after 出席者： is kept, without a
// label it is dropped, and 点検、鈴木 is dropped either way. start must lie within the text.
bool _is_renmei_person_false_positive(std::u32string_view text, size_t start, size_t end,
                                      const std::string& rule, const LineStarts* lines) {
    if (rule != "renmei_person") return false;
    if (end <= start) return false;
    static const std::u32string_view seps = U"、・,&，";
    static const std::u32string_view bad_words[] = {
        U"修理", U"交換", U"点検", U"騒擾", U"地震", U"風水害", U"天災", U"申立", U"請求",
        U"訴訟", U"休止", U"廃止", U"文書", U"記録", U"巡視", U"測定", U"報告", U"対応",
        U"設置", U"改造", U"品質", U"安全", U"工事", U"維持", U"甲乙"};
    static const std::u32string_view bad_endings[] = {U"等",   U"及",   U"機関", U"規制機関",
                                                      U"裁判所", U"官庁", U"処分", U"手続",
                                                      U"争議", U"利益", U"調達"};
    const std::u32string_view span = text.substr(start, std::min(end, text.size()) - start);
    std::vector<std::u32string_view> parts;
    size_t b = 0;
    // The step at span.size() closes the last part; it is tested first, so span[i] is not read out
    // of range.
    for (size_t i = 0; i <= span.size(); ++i) {
        if (i == span.size() || seps.find(span[i]) != std::u32string_view::npos) {
            auto part = strip(span.substr(b, i - b));
            if (!part.empty()) parts.push_back(part);
            b = i + 1;
        }
    }
    if (parts.empty()) return false;
    for (auto part : parts)
        for (auto w : bad_words)
            if (part.find(w) != std::u32string_view::npos) return true;
    // These count only at the end of a part: 及 at the front, as in the surname 及川, does not drop
    // the finding.
    for (auto part : parts)
        for (auto e : bad_endings)
            if (ends_with(part, e)) return true;
    return !_has_left_person_label(text, start, lines);
}

// True means the finding is to be dropped. Here a person label on the left saves the finding
// before the other tests are made, unlike in the renmei filter, where the word lists come first.
bool _is_jp_name_line_with_space_false_positive(std::u32string_view text, size_t start, size_t end,
                                                const std::string& rule, const LineStarts* lines) {
    if (rule != "jp_name_line_with_space") return false;
    if (end <= start) return false;
    static const std::u32string_view table_words[] = {
        U"出力",     U"別紙",     U"別表",     U"有無",     U"様式",
        U"種類",     U"電圧",     U"点検表",   U"受電電力", U"定格容量",
        U"発電電圧", U"系統連系", U"設備台帳", U"設置者名", U"運転日誌"};
    static const Regex three_blanks{std::u32string_view(U"[ 　\\t]{3,}")};
    static const Regex numbered_line{std::u32string_view(U"^[一二三四五六七八九十百千〇\\d０-９]+[ 　\\t]")};
    auto is_blank = [](char32_t c) { return c == U' ' || c == U'\u3000' || c == U'\t'; };

    end = std::min(end, text.size());
    const std::u32string_view stripped = strip(text.substr(start, end - start));
    const bool labelled = _has_left_person_label(text, start, lines);
    if (labelled) return false;

    // Without its blanks a spaced-out heading equals its table word: 出 力 becomes 出力. The whole
    // text has to match, so a longer text that merely contains such a word is not caught here.
    std::u32string compact;
    for (char32_t c : stripped)
        if (!is_blank(c)) compact.push_back(c);
    for (auto w : table_words)
        if (compact == w) return true;
    if (three_blanks.search(stripped)) return true;
    // The window runs from the line start to the end of the finding, so a numeral that opens the
    // finding counts as well as one before it: in 3 山田 太郎 the finding is dropped whether or not it
    // includes the 3.
    const size_t line_start = line_start_of(text, start, lines);
    if (numbered_line.search(text.substr(line_start, end - line_start))) return true;
    size_t single_kanji_chunks = 0;
    size_t b = 0;
    for (size_t i = 0; i <= stripped.size(); ++i) {
        if (i == stripped.size() || is_blank(stripped[i])) {
            // Only pieces of exactly one kanji count. 発 電 所 has three and is dropped, 山 田 has two
            // and stays.
            if (i > b && i - b == 1 && is_cjk_kanji(stripped[b])) ++single_kanji_chunks;
            b = i + 1;
        }
    }
    return single_kanji_chunks >= 3;
}

MaskingEngine::MaskingEngine(EngineSettings settings_, const std::string& base_dir_, LogFn log_fn,
                             std::optional<bool> enable_ocr)
    : settings(std::move(settings_)), base_dir(base_dir_), log_(std::move(log_fn)) {
    enable_ocr_normalize = enable_ocr.value_or(settings.enable_ocr_normalize);
    dict_dir = !settings.dict_dir.empty() ? settings.dict_dir : base_dir + "/resources/dict";

    fast_analyzer = std::make_unique<FastRegexAnalyzer>(std::nullopt, dict_dir, log_);
    detectors_.push_back(std::make_unique<RuleDetector>(*fast_analyzer));
    if (log_) log_("Rule engine loaded (regex + dict, no NLP)");

    prefectures = load_list(dict_dir + "/prefectures.txt");
    municipalities = load_list(dict_dir + "/municipalities.txt");
    _prepare_detectors();
}

void MaskingEngine::_prepare_detectors() {
    if (!settings.names_in_text) return;
    if (!organisations_) organisations_ = std::make_unique<OrganisationFinder>();
    if (!party_names_) party_names_ = std::make_unique<PartyNameDetector>();
    if (!labelled_ids_) labelled_ids_ = std::make_unique<LabelledIdentifierDetector>();
    if (*settings.names_in_text && !name_finder_) {
        name_finder_ = std::make_unique<NameFinder>(MecabDictionary::open(settings.mecab_dictionary));
        log_line(log_, "names in text: MeCab dictionary loaded");
    }
}

MaskingEngine::~MaskingEngine() = default;
MaskingEngine::MaskingEngine(MaskingEngine&&) noexcept = default;

int MaskingEngine::priority_of(const std::string& entity_type) const {
    // A type without an entry ranks as 0, so it stands above one with a negative priority.
    auto it = settings.entity_priority.find(entity_type);
    return it == settings.entity_priority.end() ? 0 : it->second;
}

// Replaces the overrides of earlier calls as a whole. `runtime` is assigned only after the keep
// spans have been read, so an error thrown on one of them leaves the earlier overrides in place.
// Forced masks are stored uncleaned; the run cleans them.
void MaskingEngine::set_runtime_overrides(std::vector<std::u32string> once_allowlist,
                                          const json& forced_masks, const json& keep_spans) {
    json keeps = json::array();
    if (keep_spans.is_array()) {
        for (const auto& k : keep_spans) {
            if (!k.is_object()) continue;
            auto read = [&](const char* key) -> long long {
                const json* v = value_of(k, key);
                // A missing offset becomes -1 and the range test below skips the span, whereas an
                // offset that is present but no number throws.
                if (!v) return -1;
                auto i = as_int(*v);
                if (!i) throw Error(std::string("keep span ") + key + " is not a number: " + v->dump());
                return *i;
            };
            const long long s = read("start"), e = read("end");
            if (0 <= s && s < e) keeps.push_back({{"start", s}, {"end", e}});
        }
    }
    runtime.once_allowlist = std::move(once_allowlist);
    runtime.forced_masks = forced_masks.is_array() ? forced_masks : json::array();
    runtime.keep_spans = std::move(keeps);
}

std::vector<Finding> MaskingEngine::_merge_overlaps(const std::vector<Finding>& results) const {
    std::vector<Finding> kept;
    for (size_t i : _merge_overlap_indices(results)) kept.push_back(results[i]);
    return kept;
}

// Sweeps the findings by start and compares each with the last kept one only. That is enough: a
// replacement never starts before the one it replaces, so the kept spans stay disjoint and in
// order. With equal priorities 0-4 yields to 3-9, which is longer, and 9-12 then opens a new span.
// On a full tie the earlier one stays.
std::vector<size_t> MaskingEngine::_merge_overlap_indices(const std::vector<Finding>& results) const {
    if (results.empty()) return {};
    std::vector<size_t> order(results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (results[a].start != results[b].start) return results[a].start < results[b].start;
        return results[a].length() > results[b].length();
    });
    auto key = [&](size_t i) {
        return std::make_tuple(priority_of(results[i].entity_type), results[i].length(), results[i].score);
    };
    std::vector<size_t> kept{order[0]};
    for (size_t k = 1; k < order.size(); ++k) {
        const size_t f = order[k];
        if (results[f].start < results[kept.back()].end) {
            if (key(f) > key(kept.back())) kept.back() = f;
        } else {
            kept.push_back(f);
        }
    }
    return kept;
}

// Everything one run carries from stage to stage.
struct MaskingEngine::Run {
    std::u32string_view text;
    MaskResult result;
    PartyExtractionResult parties;
    std::vector<std::u32string> allow;
    // The repaired text and its maps back, when the repair changed anything.
    std::u32string normalized;
    std::vector<size_t> start_map, end_map;
    bool repaired = false;
    std::vector<Finding> findings;
    std::vector<ForcedMask> forced;
    std::vector<Candidate> candidates;

    std::u32string_view analysis_text() const {
        return repaired ? std::u32string_view(normalized) : text;
    }
    std::u32string_view slice(size_t s, size_t e) const {
        s = std::min(s, text.size());
        e = std::min(std::max(e, s), text.size());
        return text.substr(s, e - s);
    }
};

// The run allow-list, exact texts without repeats.
void MaskingEngine::_stage_parties(Run& run) const {
    run.parties = extract_parties_full(run.text);
    std::set<std::u32string> seen;
    auto add = [&](const std::vector<std::u32string>& xs) {
        for (const auto& x : xs)
            if (seen.insert(x).second) run.allow.push_back(x);
    };
    add(settings.allowlist_terms);
    add(run.parties.self_names);
    // A label that shortens another party's name is that party's name.
    std::set<std::u32string> short_names;
    if (settings.names_in_text)
        for (const PartyShortName& s : party_short_names(run.text, run.parties)) short_names.insert(s.label);
    for (const auto& label : run.parties.allowlist_labels)
        if (!short_names.count(label) && seen.insert(label).second) run.allow.push_back(label);
    add(runtime.once_allowlist);
    log_line(log_, "analysis: rule-only mode (" + with_thousands(run.text.size()) + " chars)");
}

// OCR normalisation; the detectors read the repaired text.
void MaskingEngine::_stage_repair(Run& run) const {
    OcrNormalizeSection& ocr = run.result.report.ocr_normalize;
    ocr.enabled = enable_ocr_normalize;
    if (!enable_ocr_normalize || !ocr_normalize_may_change(run.text)) return;
    try {
        auto r = normalize_ocr_text_with_map(run.text);
        if (r.stats.any_change) {
            run.normalized = std::move(r.text);
            run.start_map = std::move(r.start_map);
            run.end_map = std::move(r.end_map);
            run.repaired = true;
            ocr.applied = true;
            ocr.delta_chars = r.stats.delta_chars;
            log_line(log_, "ocr_normalize: applied (delta_chars=" + std::to_string(r.stats.delta_chars) +
                               ", steps=" + std::to_string(r.stats.steps_applied) + ")");
        }
    } catch (const std::exception& e) {
        run.repaired = false;
        log_line(log_, std::string("ocr_normalize: failed to normalize (") + e.what() + "); using raw text");
    }
}

// Every detector on the analysed text, then the findings mapped back to the
// text as read.
void MaskingEngine::_stage_detectors(Run& run) const {
    const DetectionInput input{run.analysis_text(), run.allow, run.parties};
    std::vector<const Detector*> active;
    for (const auto& d : detectors_) active.push_back(d.get());
    if (settings.names_in_text) {
        active.push_back(organisations_.get());
        active.push_back(party_names_.get());
        active.push_back(labelled_ids_.get());
        if (*settings.names_in_text) active.push_back(name_finder_.get());
    }
    std::vector<Finding> as_read;  // findings of detectors given the text as read
    const DetectionInput read_input{run.text, run.allow, run.parties};
    // Run last to first, so that the name finder's dictionary pages are let
    // go before the rule analyzer's findings pile up; joined first to last,
    // so that of two equal findings the earlier detector's survives.
    std::vector<std::vector<Finding>> found(active.size());
    for (size_t i = active.size(); i-- > 0;) {
        const bool repaired = active[i]->reads_repaired_text() || !run.repaired;
        found[i] = active[i]->detect(repaired ? input : read_input);
    }
    for (size_t i = 0; i < active.size(); ++i) {
        const bool repaired = active[i]->reads_repaired_text() || !run.repaired;
        std::vector<Finding>& into = repaired ? run.findings : as_read;
        if (into.empty()) {
            into = std::move(found[i]);
        } else {
            into.reserve(into.size() + found[i].size());
            for (auto& f : found[i]) into.push_back(std::move(f));
        }
        std::vector<Finding>().swap(found[i]);
    }

    if (run.repaired) {
        const std::u32string_view text = run.text;
        const std::u32string_view analysis_text = run.analysis_text();
        std::vector<Finding> mapped;
        int remap_fail = 0, validation_fail = 0;
        for (const auto& f : run.findings) {
            auto span = remap_normalized_span(f.start, f.end, run.start_map, run.end_map);
            if (!span || span->second > text.size() || span->first >= span->second) {
                ++remap_fail;
                continue;
            }
            if (!validate_remap(text, span->first, span->second, analysis_text, f.start, f.end)) {
                ++validation_fail;
                continue;
            }
            Finding m = f;
            m.start = span->first;
            m.end = span->second;
            mapped.push_back(std::move(m));
        }
        OcrNormalizeSection& ocr = run.result.report.ocr_normalize;
        ocr.dropped_hits = remap_fail + validation_fail;
        ocr.remap_failures = remap_fail;
        ocr.validation_failures = validation_fail;
        log_line(log_, "ocr_normalize: remapped " + std::to_string(mapped.size()) + " hits, dropped " +
                           std::to_string(remap_fail + validation_fail) + " (remap_fail=" +
                           std::to_string(remap_fail) + ", validation_fail=" +
                           std::to_string(validation_fail) + ")");
        run.findings = std::move(mapped);
    }
    for (auto& f : as_read) run.findings.push_back(std::move(f));
    drop_trailing_space(run.findings, run.text);
    // A date that took the line break after it stuck out of its period and
    // escaped the analyzer's reconciliation; trimmed, it lies inside again.
    // Only the catalogue's findings are reconciled again: the name finder,
    // the organisation forms and the party names were never part of that
    // reconciliation, and a catalogue company that runs into the role word
    // before it must not swallow the organisation the forms found.
    const auto own_detector = [](const Finding& f) {
        const std::string_view rule = f.rule_id.str();
        return rule.starts_with("name_") || rule.starts_with("org_") || rule.starts_with("party_");
    };
    std::vector<Finding> catalogue, own;
    for (auto& f : run.findings) (own_detector(f) ? own : catalogue).push_back(std::move(f));
    run.findings = reconcile_redundant_overlaps(std::move(catalogue));
    for (auto& f : own) run.findings.push_back(std::move(f));
}

// The first overlap pass, then the person filters on the text as read.
namespace {

// The stretches of `losers` that no candidate of `kept` (sorted by start,
// without overlaps) covers, each as a piece of the first loser over it in
// text order. Stretches of blanks and line breaks alone are left out.
std::vector<Candidate> uncovered_pieces(std::u32string_view text, const std::vector<Candidate>& kept,
                                        const std::vector<Candidate>& losers) {
    std::vector<Candidate> out;
    if (losers.empty()) return out;
    std::vector<const Candidate*> order;
    order.reserve(losers.size());
    for (const Candidate& c : losers)
        if (c.end > c.start) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate* a, const Candidate* b) { return a->start < b->start; });
    size_t k = 0;     // the first kept candidate that may end after the position
    size_t done = 0;  // the text before it is covered already
    for (const Candidate* c : order) {
        size_t p = std::max(c->start, done);
        while (p < c->end) {
            while (k < kept.size() && kept[k].end <= p) ++k;
            if (k < kept.size() && kept[k].start <= p) {
                p = kept[k].end;
                continue;
            }
            const size_t e = std::min(c->end, k < kept.size() ? kept[k].start : c->end);
            size_t a = p, b = e;
            while (a < b && is_trailing_space(text[a])) ++a;
            while (b > a && is_trailing_space(text[b - 1])) --b;
            if (a < b) {
                Candidate piece = *c;
                piece.start = a;
                piece.end = b;
                out.push_back(std::move(piece));
            }
            p = e;
        }
        done = std::max(done, c->end);
    }
    return out;
}

}  // namespace

void MaskingEngine::_stage_refinement(Run& run) const {
    std::vector<Finding>& findings = run.findings;
    std::vector<Candidate>& cands = run.candidates;
    const std::u32string_view text = run.text;
    const LineStarts lines(text);
    // The name finder and the party names judge their own findings; the
    // catalogue's vocabulary of non-names would split 森　明美 at its blank.
    auto own_judgement = [](std::string_view rule) {
        return rule.starts_with("name_") || rule.starts_with("party_");
    };
    auto person_false_positive = [&](size_t start, size_t end, const std::string& rule) {
        return _is_renmei_person_false_positive(text, start, end, rule, &lines) ||
               _is_jp_name_line_with_space_false_positive(text, start, end, rule, &lines);
    };
    if (settings.names_in_text) {
        prefer_organisations(findings, text, *settings.names_in_text);
        // Filtered ahead of the overlap pass, so that a false list of names
        // (田中一郎、佐藤花子 with no label) does not take the names it spans
        // down with it.
        std::erase_if(findings, [&](const Finding& f) {
            return person_false_positive(f.start, f.end,
                                         f.rule_id.empty() ? f.pattern.str() : f.rule_id.str());
        });
    }
    const std::vector<size_t> first_pass = _merge_overlap_indices(findings);
    // What a name detector's finding covered beyond the finding it lost to
    // (野村　誠 under a pattern's 岡田様…野村) is a name: it is masked as a
    // piece of the loser rather than left readable. The name finder's and
    // the party names' spans are the name itself; a pattern's or a form's
    // losing match may have run over a label or a role (通知先：…, 賃貸人
    // before a company's form) and leaves no piece.
    std::vector<Candidate> losers;
    {
        std::vector<bool> won(findings.size(), false);
        for (size_t i : first_pass) won[i] = true;
        for (size_t i = 0; i < findings.size(); ++i) {
            const Finding& f = findings[i];
            const std::string& rule = f.rule_id.empty() ? f.pattern.str() : f.rule_id.str();
            if (won[i] || !own_judgement(rule)) continue;
            Candidate c;
            c.start = f.start;
            c.end = f.end;
            c.entity_type = f.entity_type;
            c.score = f.score;
            c.rule_id = f.rule_id.empty() ? f.pattern : f.rule_id;
            c.pattern = f.pattern;
            c.description = f.description;
            losers.push_back(std::move(c));
        }
    }
    cands.reserve(first_pass.size() + runtime.forced_masks.size());
    for (size_t i : first_pass) {
        Finding& f = findings[i];
        Candidate c;
        c.start = f.start;
        c.end = f.end;
        c.entity_type = std::move(f.entity_type);
        c.score = f.score;
        c.rule_id = f.rule_id.empty() ? f.pattern : std::move(f.rule_id);
        c.pattern = std::move(f.pattern);
        c.description = std::move(f.description);
        cands.push_back(std::move(c));
    }
    // Everything the findings held lives on in the candidates; a long
    // document has tens of thousands of them.
    std::vector<Finding>().swap(findings);
    std::vector<Candidate> pieces = uncovered_pieces(text, cands, losers);
    std::vector<Candidate>().swap(losers);
    if (!pieces.empty()) {
        for (auto& piece : pieces) cands.push_back(std::move(piece));
        std::stable_sort(cands.begin(), cands.end(),
                         [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
    }

    std::erase_if(cands, [&](const Candidate& c) {
        return c.entity_type == "PERSON" && !own_judgement(c.rule_id.str()) &&
               is_person_false_positive(run.slice(c.start, c.end));
    });
    // With the name detectors these ran ahead of the overlap pass.
    if (settings.names_in_text) return;
    std::erase_if(cands, [&](const Candidate& c) {
        return _is_renmei_person_false_positive(text, c.start, c.end, c.rule_id, &lines) ||
               _is_jp_name_line_with_space_false_positive(text, c.start, c.end, c.rule_id, &lines);
    });
}

// The reviewer's forced masks join the candidates, then overlaps are
// resolved: forced first, then priority, length, score.
void MaskingEngine::_stage_reconciliation(Run& run) const {
    std::vector<Candidate>& cands = run.candidates;
    run.forced = clean_forced_masks(runtime.forced_masks);
    for (const auto& m : run.forced) {
        Candidate c;
        c.start = m.start;
        c.end = m.end;
        c.entity_type = m.entity_type;
        c.score = 1.0;
        c.forced = true;
        c.forced_mask = &m;
        cands.push_back(std::move(c));
        run.result.report.runtime_overrides.forced_masks.push_back(
            {m.start, m.end, m.entity_type, m.label, m.reason});
    }

    auto cand_key = [this](const Candidate& c) {
        return std::make_tuple(c.forced ? 0 : 1, -priority_of(c.entity_type),
                               -static_cast<long long>(c.length()), -c.score);
    };
    std::stable_sort(cands.begin(), cands.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.start != b.start) return a.start < b.start;
        return cand_key(a) < cand_key(b);
    });
    std::vector<Candidate> resolved;
    resolved.reserve(cands.size());
    for (auto& c : cands) {
        if (!resolved.empty() && c.start < resolved.back().end) {
            if (cand_key(c) < cand_key(resolved.back())) resolved.back() = std::move(c);
        } else {
            resolved.push_back(std::move(c));
        }
    }
    cands = std::move(resolved);
}

// Keep spans drop what they overlap; propagation adds the further
// occurrences of masked names.
void MaskingEngine::_stage_overrides(Run& run, const AllowedFn& allowed) const {
    std::vector<Candidate>& resolved = run.candidates;
    if (!runtime.keep_spans.empty()) {
        std::erase_if(resolved, [&](const Candidate& c) {
            for (const auto& k : runtime.keep_spans) {
                const long long a = k["start"].get<long long>(), b = k["end"].get<long long>();
                if (static_cast<long long>(c.start) < b && static_cast<long long>(c.end) > a) return true;
            }
            return false;
        });
    }
    if (settings.propagate) {
        std::vector<Candidate> more = propagated_candidates(run.text, resolved, runtime.keep_spans, allowed);
        if (!more.empty()) {
            for (auto& c : more) resolved.push_back(std::move(c));
            std::stable_sort(resolved.begin(), resolved.end(),
                             [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
        }
    }
}

// Each span as a stable label, black boxes or a coarser form of itself, and
// the report's hits and summary.
void MaskingEngine::_stage_rendering(Run& run, const std::unordered_set<std::u32string>& allow_norm) const {
    const std::u32string_view text = run.text;
    MaskReport& report = run.result.report;
    const EngineSettings& set = settings;
    const bool black = set.black();
    const double threshold = set.review_threshold;
    const std::string& granularity = set.address_granularity;
    const auto& label_format = set.label_format;
    StableIdState ids = StableIdState::create();
    auto blacks = [&](size_t len) {
        return std::u32string(static_cast<size_t>(std::max<long long>(set.black_min_len, static_cast<long long>(len))),
                              BLACK_CHAR);
    };
    auto slice = [&](size_t s, size_t e) { return run.slice(s, e); };

    // The candidates in blocks, each let go of as soon as its hits are made,
    // so that the candidates and the hits they become are not held whole at
    // once (a long document has hundreds of thousands of each).
    constexpr size_t PREPARE_BLOCK = 16384;
    const size_t count = run.candidates.size();
    std::vector<std::vector<Candidate>> blocks((count + PREPARE_BLOCK - 1) / PREPARE_BLOCK);
    for (size_t b = blocks.size(); b-- > 0;) {
        const auto from = run.candidates.begin() + static_cast<std::ptrdiff_t>(b * PREPARE_BLOCK);
        blocks[b].assign(std::make_move_iterator(from), std::make_move_iterator(run.candidates.end()));
        run.candidates.erase(from, run.candidates.end());
    }
    std::vector<Candidate>().swap(run.candidates);

    std::u32string& masked = run.result.masked_text;
    // Room for a label of up to 24 characters per span, so that the text is
    // not copied while it grows; the part never written is never touched,
    // and costs address space only.
    masked.reserve(text.size() + 24 * count);
    std::vector<Hit>& hits = report.hits;
    hits.reserve(count);
    ids.mapping.reserve(count);

    // What each span needs on its own, ahead of the numbering pass and on two
    // threads for a long document: a bare corporate form widened to the name
    // after it, and the normalised term of the spans the allow-list and the
    // stable labels look at. Made a block of spans at a time, so that only
    // one block's terms are held at once.
    std::vector<std::u32string> terms;  // of the spans of the block in hand
    auto prepare = [&](std::vector<Candidate>& block, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            Candidate& c = block[i];
            if (c.entity_type == "COMPANY" && !c.forced && is_bare_corporate_form(slice(c.start, c.end))) {
                size_t p = std::min(c.end, text.size());
                while (p < text.size() && (text[p] == U' ' || text[p] == U'\t' || text[p] == U'\r' || text[p] == U'\n'))
                    ++p;
                size_t taken = 0;
                while (p < text.size() && taken < 80 && !is_widen_boundary(text[p])) {
                    ++p;
                    ++taken;
                }
                c.end = p;
            }
            if (!c.forced && !c.propagated && !(c.entity_type == "PARTIES"))
                terms[i] = normalize_term(slice(c.start, c.end));
        }
    };
    auto prepare_block = [&](std::vector<Candidate>& block) {
        const size_t n = block.size();
        terms.assign(n, std::u32string());
        if (n >= 4096 && may_use_two_cores()) {
            run_on_two_threads([&] { prepare(block, 0, n / 2); }, [&] { prepare(block, n / 2, n); });
        } else {
            prepare(block, 0, n);
        }
    };

    size_t last = 0;
    for (size_t i = 0; i < count; ++i) {
        std::vector<Candidate>& block = blocks[i / PREPARE_BLOCK];
        const size_t k = i % PREPARE_BLOCK;
        if (k == 0) prepare_block(block);
        Candidate& c = block[k];
        if (c.start > last) masked.append(slice(last, c.start));
        const std::u32string_view span = slice(c.start, c.end);
        std::u32string replacement;
        std::string reason;
        if (c.forced) {
            if (black) replacement = blacks(span.size());
            else if (!c.label().empty()) replacement = from_utf8(c.label());
            else replacement = ids.get_label(c.entity_type, span, label_format);
            reason = c.forced_mask->reason;
        } else if (c.propagated) {
            if (black) replacement = blacks(span.size());
            else if (!c.label().empty()) replacement = from_utf8(c.label());
            else replacement = ids.get_label(c.entity_type, span, label_format);
            reason = "mask:propagated";
        } else if (c.entity_type == "PARTIES") {
            replacement = span;
            reason = "keep:parties";
        } else if (c.rule_id == FIRST_PARTY_RULE) {
            replacement = span;
            reason = "keep:first_party";
        } else {
            // One normalisation serves the allow-list and the stable label.
            const std::u32string& term = terms[k];
            if (!term.empty() && allow_norm.count(term) > 0) {
                replacement = span;
                reason = "keep:allowlist";
            } else if (c.entity_type == "MONEY" && !has_money_context(text, c.start, c.end)) {
                replacement = span;
                reason = "keep:money_no_context";
            } else if (black) {
                replacement = blacks(span.size());
                reason = "mask:black";
            } else if (c.entity_type == "DATE") {
                replacement = date_granular(span, "YEAR");
                reason = replacement == span ? "keep:unchanged" : "mask:date_granular";
            } else if (c.entity_type == "ADDRESS") {
                replacement = mask_address_granular(span, granularity, prefectures, municipalities);
                reason = replacement == span ? "keep:unchanged" : "mask:address_granular";
            } else {
                replacement = ids.label_of_normalized(c.entity_type, term, label_format);
                reason = "mask:stable_id";
            }
        }
        masked += replacement;
        last = std::max(last, c.end);

        Hit& hit = hits.emplace_back();
        hit.entity_type = std::move(c.entity_type);
        hit.start = c.start;
        hit.end = c.end;
        hit.score = c.score;
        hit.original = to_utf8(span);
        hit.replacement = to_utf8(replacement);
        hit.forced = c.forced;
        hit.rule_id = !c.rule_id.empty() ? std::move(c.rule_id) : std::move(c.pattern);
        hit.description = std::move(c.description);
        hit.review = ((c.score != 0.0 && c.score < threshold) || reason == "keep:money_no_context" || c.forced ||
                      c.propagated) &&
                     reason != "keep:first_party";
        hit.reason = std::move(reason);
        if (k + 1 == block.size()) std::vector<Candidate>().swap(block);
    }
    if (last < text.size()) masked.append(text.substr(last));

    HitSummary& summary = report.summary;
    summary.total_hits = hits.size();
    std::unordered_map<std::string_view, size_t> entity_index;
    for (const Hit& h : hits) {
        if (h.review) ++summary.review_hits;
        const std::string_view key = h.entity_type.empty() ? std::string_view("UNKNOWN") : std::string_view(h.entity_type.str());
        auto [it, fresh] = entity_index.try_emplace(key, summary.by_entity.size());
        if (fresh) summary.by_entity.emplace_back(std::string(key), 0);
        ++summary.by_entity[it->second].second;
    }
}

std::vector<Finding> MaskingEngine::analyze(std::u32string_view text) {
    _prepare_detectors();
    const PartyExtractionResult parties = extract_parties_full(text);
    const std::vector<std::u32string> no_allow;
    const DetectionInput input{text, no_allow, parties};
    if (!settings.names_in_text) return fast_analyzer->analyze(text);
    std::vector<Finding> names;
    for (const Detector* d :
         {name_finder_.get(), party_names_.get(), organisations_.get(), labelled_ids_.get()}) {
        if (!d) continue;
        for (auto& f : d->detect(input)) names.push_back(std::move(f));
    }
    std::vector<Finding> findings = fast_analyzer->analyze(text);
    for (auto& f : names) findings.push_back(std::move(f));
    prefer_organisations(findings, text, *settings.names_in_text);
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.length() > b.length();
    });
    return findings;
}

MaskResult MaskingEngine::mask_text_with_report(std::u32string_view text, const std::string& doc_id) {
    Run run;
    run.text = text;
    _prepare_detectors();
    _stage_parties(run);
    _stage_repair(run);
    _stage_detectors(run);
    _stage_refinement(run);
    _stage_reconciliation(run);
    // The detectors' findings live on in the candidates; what they held
    // besides is free before the propagation folds the text.
    if (text.size() >= TRIM_FROM_CHARS) trim_free_memory();

    std::unordered_set<std::u32string> allow_norm;
    for (const auto& a : run.allow) {
        auto n = normalize_term(a);
        if (!n.empty()) allow_norm.insert(std::move(n));
    }
    const AllowedFn allowed = [&](std::u32string_view s) {
        auto n = normalize_term(s);
        return !n.empty() && allow_norm.count(n) > 0;
    };
    _stage_overrides(run, allowed);
    // What the propagation held is free now; the hits and the masked text
    // are made next.
    if (text.size() >= TRIM_FROM_CHARS) trim_free_memory();
    _stage_rendering(run, allow_norm);

    MaskReport& report = run.result.report;
    report.doc_id = doc_id;
    for (const auto& s : run.parties.self_names) report.party_auto.self_names.push_back(to_utf8(s));
    for (const auto& s : run.parties.counter_names) report.party_auto.counter_names.push_back(to_utf8(s));
    report.review_threshold = settings.review_threshold;
    for (const auto& s : runtime.once_allowlist) report.runtime_overrides.once_allowlist.push_back(to_utf8(s));
    report.runtime_overrides.keep_spans = runtime.keep_spans;
    return std::move(run.result);
}

}  // namespace mireval
