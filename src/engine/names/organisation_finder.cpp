#include "organisation_finder.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "fields/field_labels.h"
#include "party_extractor.h"

#include "name_text.h"

namespace mireval {

namespace {

using namespace names;

// clang-format off
// The forms of Japanese law that make a legal person, longest first where
// one is the start of another (医療法人社団 before 医療法人).
constexpr std::array<std::u32string_view, 47> LEGAL_FORMS = {
    U"株式会社", U"株式會社", U"有限会社", U"有限會社", U"合同会社", U"合資会社", U"合名会社",
    U"相互会社", U"特定目的会社", U"一般社団法人", U"一般財団法人", U"公益社団法人",
    U"公益財団法人", U"特定非営利活動法人", U"ＮＰＯ法人", U"NPO法人", U"学校法人",
    U"医療法人社団", U"医療法人財団", U"医療法人", U"社会医療法人", U"社会福祉法人",
    U"宗教法人", U"弁護士法人", U"外国法事務弁護士法人", U"税理士法人", U"司法書士法人",
    U"監査法人", U"行政書士法人", U"社会保険労務士法人", U"弁理士法人", U"土地家屋調査士法人",
    U"独立行政法人", U"地方独立行政法人", U"国立大学法人", U"公立大学法人", U"有限責任事業組合",
    U"投資事業有限責任組合", U"事業協同組合", U"協同組合", U"信用金庫", U"信用組合",
    U"農業協同組合", U"消費生活協同組合", U"生活協同組合", U"労働組合", U"更生保護法人",
};

// Abbreviations of the forms, in wide and narrow brackets and as one sign.
constexpr std::array<std::u32string_view, 48> ABBREVIATIONS = {
    U"（株）", U"(株)", U"㈱", U"（有）", U"(有)", U"㈲", U"（同）", U"(同)",
    U"（資）", U"(資)", U"㈾", U"（名）", U"(名)", U"㈴", U"（合）", U"(合)",
    U"（社）", U"(社)", U"㈳", U"（財）", U"(財)", U"㈶", U"（一社）", U"(一社)",
    U"（一財）", U"(一財)", U"（公社）", U"(公社)", U"（公財）", U"(公財)", U"（医）", U"(医)",
    U"（学）", U"(学)", U"㈻", U"（福）", U"(福)", U"（宗）", U"(宗)", U"（特非）",
    U"(特非)", U"（弁）", U"(弁)", U"（税）", U"(税)", U"（監）", U"(監)", U"（協）",
};

// Words that, ending what is written right before a form, make a kind of
// company of legal prose rather than a company's name (清算株式会社,
// 吸収合併存続株式会社, 当該株式会社, 特例有限会社).
constexpr std::array<std::u32string_view, 42> PROSE_QUALIFIERS = {
    U"清算", U"特例", U"当該", U"他の", U"他", U"外国", U"存続", U"消滅", U"新設", U"吸収",
    U"分割", U"承継", U"設立", U"完全親", U"完全子", U"親", U"子", U"公開", U"大", U"設置",
    U"種類", U"旧", U"新", U"同", U"各", U"一", U"特定", U"対象", U"持分", U"組織変更後",
    U"合併", U"交換", U"移転", U"後", U"中", U"等", U"業", U"連合", U"所属", U"型", U"一般",
    U"信用",
};

// Words that, right after a form, make it a word of legal prose (株式会社又は,
// 有限会社法, 株式会社以外, 投資事業有限責任組合契約).
constexpr std::array<std::u32string_view, 12> PROSE_FOLLOWERS = {
    U"又", U"及", U"並", U"若", U"等", U"以外", U"法", U"契約", U"連合会", U"中央会",
    U"その他", U"債",
};

// Words that end a name read after a form: what follows a company's name on
// the same line in a signature or an address block.
constexpr std::array<std::u32string_view, 18> NAME_TAIL_CUTS = {
    U"代表取締役", U"代表執行役", U"代表者", U"代表社員", U"代表理事", U"取締役", U"理事長",
    U"御中", U"様", U"殿", U"宛", U"本社", U"支店", U"営業所", U"事業所", U"担当", U"社長",
    U"所属",
};

// Words that begin a name read before a form but are the role of the party
// it names (委託先架空物産株式会社).
constexpr std::array<std::u32string_view, 12> NAME_HEAD_CUTS = {
    U"委託先", U"発注先", U"取引先", U"相手方", U"契約先", U"仕入先", U"納入先", U"販売先",
    U"宛先", U"送付先", U"連絡先", U"勤務先",
};
// clang-format on

bool is_connector(char32_t c) {
    return c == U'&' || c == U'＆' || c == U'-' || c == U'－' || c == U'‐' || c == U'・' ||
           c == U'.' || c == U'．' || c == U'\'' || c == U'’' || c == U'+' || c == U'＋';
}
bool is_name_char(char32_t c) {
    return is_kanji(c) || is_katakana(c) || is_latin_or_digit(c) || is_connector(c);
}

struct FormMatch {
    size_t length = 0;
    bool abbreviation = false;
};

FormMatch form_at(std::u32string_view text, size_t i) {
    FormMatch best;
    const std::u32string_view rest = text.substr(i);
    for (auto f : LEGAL_FORMS)
        if (f.size() > best.length && rest.starts_with(f)) best = {f.size(), false};
    for (auto f : ABBREVIATIONS)
        if (f.size() > best.length && rest.starts_with(f)) best = {f.size(), true};
    return best;
}

bool may_start_form(char32_t c) {
    static const std::unordered_set<char32_t> firsts = [] {
        std::unordered_set<char32_t> s;
        for (auto f : LEGAL_FORMS) s.insert(f[0]);
        for (auto f : ABBREVIATIONS) s.insert(f[0]);
        return s;
    }();
    return firsts.count(c) > 0;
}

constexpr size_t MAX_NAME = 40;

// The name written after a form: name characters, with single blanks only
// between Latin words (有限会社TK Partners), cut before a following role or
// honorific.
size_t name_after(std::u32string_view text, size_t from) {
    size_t p = from;
    while (p < text.size() && p - from < MAX_NAME) {
        const char32_t c = text[p];
        if (is_name_char(c)) {
            if (p > from && form_at(text, p).length > 0) break;
            ++p;
            continue;
        }
        if (is_blank(c) && p > from && p + 1 < text.size() &&
            (is_latin_or_digit(text[p - 1]) || text[p - 1] == U'&' || text[p - 1] == U'.') &&
            (is_latin_or_digit(text[p + 1]) || text[p + 1] == U'&')) {
            ++p;
            continue;
        }
        break;
    }
    const std::u32string_view name = text.substr(from, p - from);
    size_t cut = name.size();
    for (auto w : NAME_TAIL_CUTS) {
        const size_t at = name.find(w);
        if (at != std::u32string_view::npos && at < cut) cut = at;
    }
    size_t end = from + cut;
    while (end > from && (is_connector(text[end - 1]) && text[end - 1] != U'.')) --end;
    return end;
}

// A name in hiragana after a form (司法書士法人つばさ総合事務所). Legal prose
// puts a particle right after a bare form (株式会社の機関, 株式会社が), so a
// run that starts with one is no name; nor is one that runs on into more
// prose rather than ending where names end.
size_t kana_name_after(std::u32string_view text, size_t from) {
    static constexpr std::u32string_view particles = U"のがはをにとでへもやたしか";
    if (from >= text.size() || !is_hiragana(text[from]) ||
        particles.find(text[from]) != std::u32string_view::npos)
        return from;
    size_t p = from;
    while (p < text.size() && p - from < MAX_NAME &&
           (is_hiragana(text[p]) || is_name_char(text[p])))
        ++p;
    const bool ends_as_name = p >= text.size() || is_blank(text[p]) || text[p] == U'\n' ||
                              text[p] == U'（' || text[p] == U'(' || text[p] == U'「';
    if (!ends_as_name || p - from < 2) return from;
    return p;
}

// The name written before a form at `to`, read backwards.
size_t name_before(std::u32string_view text, size_t to) {
    size_t p = to;
    while (p > 0 && to - p < MAX_NAME) {
        const char32_t c = text[p - 1];
        if (is_name_char(c)) {
            --p;
            continue;
        }
        if (is_blank(c) && p >= 2 && p < to && is_latin_or_digit(text[p]) &&
            (is_latin_or_digit(text[p - 2]) || text[p - 2] == U'&' || text[p - 2] == U'.')) {
            --p;
            continue;
        }
        break;
    }
    while (p < to && is_connector(text[p])) ++p;
    const std::u32string_view name = text.substr(p, to - p);
    for (auto w : NAME_HEAD_CUTS)
        if (name.starts_with(w) && name.size() > w.size()) return p + w.size();
    for (auto w : party::KNOWN_ROLE_NAMES)
        if (name.size() > w.size() + 1 && name.starts_with(w)) return p + w.size();
    return p;
}

bool is_prose_qualifier(std::u32string_view name) {
    for (auto q : PROSE_QUALIFIERS)
        if (name.ends_with(q)) return true;
    return false;
}

bool is_prose_follower(std::u32string_view after) {
    for (auto f : PROSE_FOLLOWERS)
        if (after.starts_with(f)) return true;
    // The title of a statute (株式会社地域経済活性化支援機構法).
    return after.ends_with(U"法");
}

Finding make_finding(size_t s, size_t e, const char* rule, const char* description) {
    static const SharedText company = "COMPANY";
    return finding_of(company, s, e, 0.9, rule, description);
}

// clang-format off
// Labels of a field that holds the name of a firm (会社名：サンプル電機).
constexpr std::array<std::u32string_view, 22> FIRM_LABELS = {
    U"会社名", U"社名", U"商号", U"法人名", U"法人名称", U"団体名", U"勤務先名称", U"勤務先名",
    U"勤務先", U"取引先名", U"取引先", U"屋号", U"事業者名", U"所属会社", U"所属企業", U"貴社名",
    U"御社名", U"店舗名", U"委託先", U"発注先", U"仕入先", U"販売店",
};
// What such a field holds when it names no firm.
constexpr std::array<std::u32string_view, 10> NO_FIRM = {
    U"なし", U"無し", U"同上", U"該当なし", U"未定", U"無職", U"不明", U"-", U"ー", U"―",
};
// Words of business that end a firm's name written without a legal form
// after katakana or Latin letters (サンプル電機, ABCホールディングス). Only
// words that name firms: a loanword before 開発, 工業, 通信 or グループ is
// the name of a kind of work (ソフトウェア開発, ロボット工業).
constexpr std::array<std::u32string_view, 18> BUSINESS_WORDS = {
    U"ホールディングス", U"コーポレーション", U"テクノロジーズ", U"ソリューションズ", U"システムズ",
    U"パートナーズ", U"商事", U"物産", U"電機", U"興業", U"製作所", U"商店", U"工務店", U"精工",
    U"製薬", U"商会", U"技研", U"住建",
};
// Of those, the ones that end a firm's name after kanji too (架空商事,
// 佐藤工務店); the others end words of prose there (鉱工業, 国土開発).
constexpr std::array<std::u32string_view, 7> KANJI_BUSINESS_WORDS = {
    U"商事", U"物産", U"工務店", U"製作所", U"商店", U"商会", U"興業",
};
// Schools and hospitals, whose names tell where a person studied or was
// treated (東京都立架空高等学校, 東京架空病院), longest first.
constexpr std::array<std::u32string_view, 14> INSTITUTIONS = {
    U"高等専門学校", U"高等学校", U"専門学校", U"短期大学", U"中学校", U"小学校", U"大学院",
    U"歯科医院", U"大学", U"幼稚園", U"保育園", U"病院", U"医院", U"クリニック",
};
// What stands before those in the words of the law for kinds of them
// (国立大学, 特定機能病院, 当該病院), not in a name.
constexpr std::array<std::u32string_view, 41> INSTITUTION_KINDS = {
    U"国立", U"公立", U"私立", U"都立", U"県立", U"市立", U"町立", U"村立", U"区立", U"府立",
    U"道立", U"当該", U"各", U"同", U"本", U"他", U"短期", U"高等", U"専修", U"指定", U"設置",
    U"附属", U"精神科", U"特定機能", U"地域医療支援", U"臨床研究中核", U"救急", U"療養", U"一般",
    U"大学", U"中等教育", U"義務教育", U"特別支援", U"盲", U"聾", U"養護", U"外国", U"認定",
    U"連携型", U"併設型", U"関係",
};
// clang-format on

bool is_wide_or_narrow_katakana(char32_t c) { return is_katakana(c) || c == U'ﾞ' || c == U'ﾟ'; }

// A run of katakana or Latin letters and digits (with connectors and single
// blanks between Latin words) that ends at `to`, read backwards; its start.
size_t kana_or_latin_before(std::u32string_view text, size_t to) {
    size_t p = to;
    while (p > 0 && to - p < MAX_NAME) {
        const char32_t c = text[p - 1];
        if (is_katakana(c) || is_latin_or_digit(c) || (is_connector(c) && p < to)) {
            --p;
            continue;
        }
        if (c == U' ' && p >= 2 && p < to && is_latin_or_digit(text[p]) && is_latin_or_digit(text[p - 2])) {
            --p;
            continue;
        }
        break;
    }
    while (p < to && is_connector(text[p])) ++p;
    // Katakana right after kanji are the endings of the old statutes'
    // words (有スルヤハ証券), not a name.
    if (p < to && p > 0 && is_katakana(text[p]) && is_kanji(text[p - 1])) return to;
    return p;
}

// Enough of a name: two characters, not long-vowel marks or digits alone
// (hiragana count in a field's value: 屋号：やまだ屋).
bool names_something(std::u32string_view name, bool hiragana = false) {
    size_t letters = 0;
    for (char32_t c : name)
        letters += is_latin_letter(c) || (is_katakana(c) && c != U'ー') || is_kanji(c) ||
                   (hiragana && is_hiragana(c));
    return letters >= 2;
}

// Firms named without a legal form: the value of a firm's field, a name in
// katakana or Latin letters before 社 or a word of business, a kanji name
// before one of the few words that end only firms' names, and the kana of a
// bank account's holder after カ）, ユ） or ド）. In text order, without
// overlaps.
std::vector<Finding> find_unformed_organisations(std::u32string_view text) {
    std::vector<Finding> out;
    auto add = [&](size_t s, size_t e, const char* rule, const char* description) {
        if (e > s) out.push_back(make_finding(s, e, rule, description));
    };
    // Field values, line by line.
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) end = text.size();
        size_t p = line;
        while (p < end && (is_blank(text[p]) || text[p] == U'｜' || text[p] == U'|' || text[p] == U'・'))
            ++p;
        for (auto label : FIRM_LABELS) {
            if (text.substr(p, label.size()) != label) continue;
            const auto field = field_value_after(text, p + label.size(), end, MAX_NAME);
            if (!field) break;
            const std::u32string_view value = text.substr(field->start, field->end - field->start);
            if (names_something(value, true) && std::find(NO_FIRM.begin(), NO_FIRM.end(), value) == NO_FIRM.end())
                add(field->start, field->end, "org_field_value", "組織名（社名欄）");
            break;
        }
        line = end + 1;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        // ミライテック社, ABC社: not 当社 or 本社, whose 社 follows kanji.
        if (c == U'社' && i > 0 && (is_katakana(text[i - 1]) || is_latin_or_digit(text[i - 1]))) {
            const size_t s = kana_or_latin_before(text, i);
            if (names_something(text.substr(s, i - s))) add(s, i + 1, "org_name_sha", "組織名（名称＋社）");
            continue;
        }
        static const std::vector<bool> business_firsts = [] {
            std::vector<bool> f(0x10000, false);
            for (auto w : BUSINESS_WORDS) f[w[0]] = true;
            return f;
        }();
        for (auto w : BUSINESS_WORDS) {
            if (c >= 0x10000 || !business_firsts[c]) break;
            if (text.substr(i, w.size()) != w) continue;
            // The word ends the name: a kanji right after it makes a longer
            // word (電機メーカー is a name too, 工業製品 is not).
            const size_t e = i + w.size();
            if (e < text.size() && is_kanji(text[e])) break;
            size_t s = kana_or_latin_before(text, i);
            if (s == i && std::find(KANJI_BUSINESS_WORDS.begin(), KANJI_BUSINESS_WORDS.end(), w) !=
                              KANJI_BUSINESS_WORDS.end()) {
                while (s > 0 && i - s < 6 && is_kanji(text[s - 1])) --s;
                // A run of many kanji is a compound of prose, not a name.
                if (i - s > 4 || (s > 0 && is_kanji(text[s - 1]))) s = i;
            }
            if (s < i && names_something(text.substr(s, i - s)))
                add(s, e, "org_name_business", "組織名（名称＋業種）");
            break;
        }
        // 東京都立架空高等学校, 架空大学法学部, 東京架空病院: a name of two
        // to ten kanji or katakana before the kind of institution, which is
        // not a kind of it the law speaks of.
        if (is_kanji(c) || is_katakana(c)) {
            for (auto w : INSTITUTIONS) {
                if (text.substr(i, w.size()) != w) continue;
                size_t s = i;
                while (s > 0 && i - s < 10 && (is_kanji(text[s - 1]) || is_katakana(text[s - 1]))) --s;
                if (s > 0 && (is_kanji(text[s - 1]) || is_katakana(text[s - 1]))) break;
                std::u32string_view name = text.substr(s, i - s);
                bool kind = false;
                for (auto k : INSTITUTION_KINDS) kind = kind || name.ends_with(k) || name == k;
                if (name.size() >= 2 && !kind) {
                    add(s, i + w.size(), "org_institution", "組織名（学校・病院）");
                    i += w.size() - 1;
                }
                break;
            }
        }
        // カ）ミライテツク, (ｶ)ﾐﾗｲﾃﾂｸ: the holder of a bank account.
        if ((c == U'カ' || c == U'ユ' || c == U'ド' || c == U'ｶ' || c == U'ﾕ' || c == U'ﾄ') &&
            i + 1 < text.size() && (text[i + 1] == U'）' || text[i + 1] == U')')) {
            const size_t from = i > 0 && (text[i - 1] == U'（' || text[i - 1] == U'(') ? i - 1 : i;
            if (from > 0 && (is_katakana(text[from - 1]) || is_kanji(text[from - 1]))) continue;
            size_t e = i + 2;
            while (e < text.size() && e - i < MAX_NAME &&
                   (is_wide_or_narrow_katakana(text[e]) ||
                    (text[e] == U' ' && e + 1 < text.size() && is_wide_or_narrow_katakana(text[e + 1]))))
                ++e;
            if (e - (i + 2) >= 2) add(from, e, "org_bank_holder", "組織名（口座名義のカナ）");
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.start < b.start; });
    std::vector<Finding> kept;
    for (Finding& f : out)
        if (kept.empty() || kept.back().end <= f.start) kept.push_back(std::move(f));
    return kept;
}

}  // namespace

bool contains_legal_form(std::u32string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (may_start_form(text[i]) && form_at(text, i).length > 0) return true;
    return false;
}

std::vector<Finding> find_organisations(std::u32string_view text) {
    std::vector<Finding> out;
    size_t i = 0;
    while (i < text.size()) {
        if (!may_start_form(text[i])) {
            ++i;
            continue;
        }
        const FormMatch form = form_at(text, i);
        if (form.length == 0) {
            ++i;
            continue;
        }
        const size_t form_end = i + form.length;
        const size_t before = name_before(text, i);
        const bool named_before =
            before < i && !is_prose_qualifier(text.substr(before, i - before));
        if (named_before && (out.empty() || out.back().end <= before)) {
            out.push_back(make_finding(
                before, form_end, form.abbreviation ? "org_name_abbreviation" : "org_name_form",
                "組織名（名称＋法人格）"));
            i = form_end;
            continue;
        }
        size_t from = form_end;
        // A blank may stand between the form and a name in katakana or Latin
        // letters (株式会社　ミライテック); a kanji word after a blank is the
        // next word of the sentence (合同会社　業務).
        if (from < text.size() && is_blank(text[from]) && from + 1 < text.size() &&
            (is_katakana(text[from + 1]) || is_latin_or_digit(text[from + 1])))
            ++from;
        size_t after = name_after(text, from);
        if (after == from) after = kana_name_after(text, from);
        if (after > from && !is_prose_follower(text.substr(from, after - from)) &&
            (out.empty() || out.back().end <= i)) {
            out.push_back(make_finding(
                i, after, form.abbreviation ? "org_abbreviation_name" : "org_form_name",
                "組織名（法人格＋名称）"));
            i = after;
            continue;
        }
        i = form_end;
    }
    // Firms written without a form, where no form's finding stands.
    std::vector<Finding> unformed = find_unformed_organisations(text);
    if (unformed.empty()) return out;
    std::vector<Finding> all;
    all.reserve(out.size() + unformed.size());
    size_t k = 0;
    for (Finding& f : unformed) {
        while (k < out.size() && out[k].end <= f.start) all.push_back(std::move(out[k++]));
        if (k < out.size() && out[k].start < f.end) continue;
        all.push_back(std::move(f));
    }
    while (k < out.size()) all.push_back(std::move(out[k++]));
    return all;
}

std::vector<Finding> OrganisationFinder::detect(const DetectionInput& in) const {
    std::vector<Finding> found = find_organisations(in.text);
    if (in.allow.empty()) return found;
    const std::unordered_set<std::u32string_view> allow(in.allow.begin(), in.allow.end());
    std::erase_if(found, [&](const Finding& f) {
        return allow.count(in.text.substr(f.start, f.end - f.start)) > 0;
    });
    return found;
}

}  // namespace mireval
