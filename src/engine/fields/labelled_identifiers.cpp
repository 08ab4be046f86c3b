#include "fields/labelled_identifiers.h"

#include <vector>

#include "fields/field_labels.h"
#include "names/name_text.h"
#include "text/regex.h"
#include "text/utf.h"

namespace mireval {

namespace {

using names::is_blank;

// A value longer than this is prose, not an identifier.
constexpr size_t MAX_VALUE = 40;

bool is_cell_bar(char32_t c) { return c == U'｜' || c == U'|'; }

bool letter_or_digit(char32_t c) {
    return names::is_latin_or_digit(c);
}

Finding finding(size_t start, size_t end, const SharedText& type, double score, const SharedText& rule,
                const SharedText& description) {
    static const SharedText source = "fields";
    return finding_of_rule(type, start, end, score, rule, description, source);
}

}  // namespace

// An address that starts at its city, ward or town, without the
// prefecture the catalogue's patterns start from (横浜市青葉区美しが丘1-2-3,
// 大阪市北区梅田3丁目4番5号): a house number after it is what makes it one.
// `out` holds the field values found so far, in text order; an address
// inside one is not given twice.
void add_municipal_addresses(std::u32string_view text, std::vector<Finding>& out) {
    static const Regex address = [] {
        // A number in digits of either width or in kanji numerals.
        const std::string num = "(?:[0-9０-９]{1,5}|[一二三四五六七八九十百千〇]{1,5})";
        const std::string dash = "[-－‐−ー]";
        return Regex(std::u32string_view(from_utf8(
            "(?<![一-龥々ァ-ヶー])(?!東京都|北海道|京都府|大阪府|[一-龥]{2,3}県)"
            "[一-龥々]{1,5}[市区郡町村](?:[一-龥々]{1,5}[区町村])?"
            "[一-龥々ぁ-んァ-ヶー]{0,20}?" + num +
            "(?:丁目" + num + "(?:番地?|" + dash + ")(?:" + num + "号?)?" +
            "|番地(?:" + dash + "?" + num + "号?)?" +
            "|番" + num + "号?" +
            "|" + dash + num + "(?:" + dash + num + ")?)")));
    }();
    static const SharedText type = "ADDRESS", rule = "municipal_address",
                            description = "住所（市区町村から始まる番地付きの表記）";
    const size_t fields = out.size();  // the field values found, in text order
    size_t k = 0;
    for (const Span& m : address.find_all(text)) {
        while (k < fields && out[k].end <= m.start) ++k;
        if (k < fields && out[k].start < m.end) continue;  // a field's value already
        out.push_back(finding(m.start, m.end, type, 0.85, rule, description));
    }
}

// The number of a court case (令和5年（ワ）第12345号): the year, the
// court's sign for the kind of case in brackets and the number, which
// together name the case and its parties in the court's records.
void add_case_numbers(std::u32string_view text, std::vector<Finding>& out) {
    static const Regex case_number(std::u32string_view(
        UR"re((?:(?:令和|平成|昭和)[ 　]*[元0-9０-９]{1,2}|[12][0-9]{3}|[１２][０-９]{3})[ 　]*年[ 　]*)re"
        UR"re([（(][^）)\n]{1,4}[）)][ 　]*第[ 　]*[0-9０-９]{1,7}[ 　]*号)re"));
    static const SharedText type = "ID", rule = "court_case_number", description = "事件番号（年・符号・番号）";
    for (const Span& m : case_number.find_all(text))
        out.push_back(finding(m.start, m.end, type, 0.9, rule, description));
}

// Mail addresses written in wide characters or with the at sign spelt out
// against harvesting (taro＠example．jp, hanako [at] example.com), which the
// catalogue's ASCII pattern does not read.
void add_mail_variants(std::u32string_view text, std::vector<Finding>& out) {
    static const Regex mail(std::u32string_view(
        UR"re((?<![A-Za-z0-9._%+\-Ａ-Ｚａ-ｚ０-９．＿－])[A-Za-z0-9._%+\-Ａ-Ｚａ-ｚ０-９．＿－]+)re"
        UR"re((?:[ 　]*(?:＠|\[at\]|\(at\)|（at）|［at］|\[AT\]|\(AT\))[ 　]*|＠|@(?=[Ａ-Ｚａ-ｚ０-９])))re"
        UR"re([A-Za-z0-9\-Ａ-Ｚａ-ｚ０-９－]+(?:[ 　]*(?:\.|．|\[dot\]|\(dot\))[ 　]*[A-Za-z0-9\-Ａ-Ｚａ-ｚ０-９－]+)+)re"));
    static const SharedText type = "EMAIL", rule = "email_variant",
                            description = "メールアドレス（全角・at 表記）";
    for (const Span& m : mail.find_all(text)) out.push_back(finding(m.start, m.end, type, 0.9, rule, description));
}

std::vector<Finding> LabelledIdentifierDetector::detect(const DetectionInput& in) const {
    static const SharedText rule{std::string(LABELLED_IDENTIFIER_RULE)};
    static const SharedText description = "識別番号の欄の値（ラベル＋値）";
    const std::u32string_view text = in.text;
    std::vector<Finding> out;
    // A label at a line's head or right after a cell's bar.
    static const std::vector<bool> label_firsts = [] {
        std::vector<bool> f(0x10000, false);
        for (const FieldLabel& l : field_labels())
            if (l.identifier) f[l.label[0]] = true;
        return f;
    }();
    auto value_of = [&](size_t p, size_t line_end) {
        if (p >= line_end || text[p] >= 0x10000 || !label_firsts[text[p]]) return;
        for (const FieldLabel& f : field_labels()) {
            if (!f.identifier || text.substr(p, f.label.size()) != f.label) continue;
            const auto value = field_value_after(text, p + f.label.size(), line_end, MAX_VALUE);
            if (!value) continue;  // a longer word (住所地): another label may fit
            size_t v = value->start;
            const size_t e = value->end;
            // An address is written in kanji as much as in digits. Its
            // postal code is a finding of its own, and one that starts at
            // its prefecture is the catalogue's: the field's value is taken
            // only when it starts at the city.
            const bool address = std::string_view(f.entity_type) == "ADDRESS";
            if (address) {
                static const Regex postal_code(std::u32string_view(UR"re(〒?[ 　]*[0-9０-９]{3}[-－ー‐−]?[0-9０-９]{4}[ 　]*)re"));
                static const Regex prefecture(std::u32string_view(UR"re([一-龥]{1,3}[都道府県])re"));
                if (const auto m = postal_code.match(text.substr(0, e), v)) v = m->end;
                if (prefecture.match(text.substr(0, e), v)) return;
            }
            // A name's reading is kana.
            const bool reading = std::string_view(f.entity_type) == "PERSON";
            size_t alnum = 0;
            for (size_t i = v; i < e; ++i)
                alnum += letter_or_digit(text[i]) || (address && names::is_kanji(text[i])) ||
                         (reading && (names::is_hiragana(text[i]) || names::is_katakana(text[i])));
            if (alnum < 2 || value->cut) return;
            out.push_back(finding(v, e, SharedText(f.entity_type), 0.9, rule, description));
            return;
        }
    };
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) end = text.size();
        size_t p = line;
        while (p < end && is_blank(text[p])) ++p;
        value_of(p, end);
        for (size_t q = p; q < end; ++q)
            if (is_cell_bar(text[q]) && q + 1 < end) {
                size_t c = q + 1;
                while (c < end && is_blank(text[c])) ++c;
                value_of(c, end);
            }
        line = end + 1;
    }
    add_municipal_addresses(text, out);
    add_case_numbers(text, out);
    add_mail_variants(text, out);
    return out;
}

}  // namespace mireval
