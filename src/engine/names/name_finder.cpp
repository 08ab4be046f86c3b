#include "name_finder.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "dict_matcher.h"
#include "name_columns.h"
#include "name_text.h"

namespace mireval {

namespace {

using namespace names;

// clang-format off
// Written right after a name: honorifics and titles.
constexpr std::array<std::u32string_view, 48> AFTER_CUES = {
    U"様", U"殿", U"氏", U"さん", U"さま", U"君", U"くん", U"ちゃん", U"先生", U"宛",
    U"弁護士", U"司法書士", U"税理士", U"弁理士", U"行政書士", U"公認会計士", U"社会保険労務士",
    U"部長", U"課長", U"係長", U"社長", U"室長", U"次長", U"本部長", U"主任", U"会長",
    U"専務", U"常務", U"所長", U"支店長", U"店長", U"院長", U"理事長", U"教授", U"医師",
    U"副社長", U"取締役", U"監査役", U"議長", U"委員長", U"顧問", U"委員", U"理事", U"監事",
    U"幹事", U"議員", U"参与", U"参事",
};

// The honorifics proper, at the head of AFTER_CUES; a single katakana word
// is a name only before one of them (マリア様, not システム課長).
constexpr size_t HONORIFIC_COUNT = 9;

// Written right before a name (after blanks, a colon or an opening
// bracket): roles, field labels and list heads.
constexpr std::array<std::u32string_view, 140> BEFORE_CUES = {
    U"連帯保証人", U"保証人", U"復代理人", U"代理人", U"担当者", U"担当", U"窓口", U"立会人",
    U"申込者", U"申請者", U"申請人", U"債務者", U"債権者", U"借主", U"貸主", U"賃借人", U"賃貸人",
    U"入居者", U"同居人", U"委任者", U"受任者", U"従業員", U"被保険者", U"相続人", U"受取人",
    U"名義人", U"名義", U"氏名", U"お名前", U"名前", U"署名", U"記名押印", U"記名", U"作成者",
    U"記入者", U"責任者", U"管理者", U"代表者", U"代表取締役", U"代表執行役", U"代表理事",
    U"代表社員", U"取締役", U"監査役", U"弁護士", U"司法書士", U"税理士", U"弁理士", U"行政書士",
    U"議長", U"書記", U"出席者", U"欠席者", U"議事録署名人", U"宛先", U"写し", U"通知人",
    U"差出人", U"発信者", U"受信者", U"本人", U"緊急連絡先", U"配偶者", U"社員", U"請求者",
    U"依頼者", U"依頼人", U"相談者", U"被相続人", U"受益者", U"委託者", U"受託者", U"買主",
    U"売主", U"cc", U"CC", U"Cc", U"同報", U"フリガナ", U"ふりがな", U"カナ",
    // The parties and persons of court and family matters.
    U"証人", U"原告", U"被告", U"被告人", U"申立人", U"相手方", U"参考人", U"鑑定人", U"弁護人",
    U"後見人", U"保佐人", U"補助人", U"遺言者", U"受遺者", U"管財人", U"清算人", U"発起人",
    U"検査役", U"調停委員", U"被害者", U"加害者", U"裁判官", U"書記官", U"事務官", U"調査官",
    U"検察官", U"検事", U"執行官", U"通訳人", U"翻訳者",
    // Who spoke, asked or wrote in the minutes of a meeting.
    U"記録者", U"発言者", U"報告者", U"説明者", U"質問者", U"回答者", U"司会者", U"司会",
    U"面談者", U"文責", U"起案者", U"起票者", U"決裁者", U"承認者", U"確認者", U"照査者",
    // Titles written before the name in a signature block.
    U"社長", U"会長", U"専務", U"常務", U"部長", U"課長", U"支配人", U"所長", U"理事長",
    U"理事", U"院長", U"校長", U"支店長",
};

// What ends the name of a department, before the name of one of its staff
// (経理部・森本, 法務グループ　高田).
constexpr std::array<std::u32string_view, 8> DEPARTMENTS = {
    U"部", U"課", U"室", U"係", U"班", U"グループ", U"チーム", U"センター",
};

// Nouns that follow a surname in the names of firms and places, not as a
// given name (佐藤商事, 山田町).
constexpr std::array<std::u32string_view, 24> NOT_GIVEN = {
    U"商事", U"物産", U"工業", U"建設", U"産業", U"興業", U"電機", U"製作所", U"銀行", U"事務所",
    U"不動産", U"商店", U"工務店", U"病院", U"医院", U"会計", U"法律", U"町", U"村", U"市", U"区",
    U"駅", U"家", U"邸",
};
// Words the dictionary also holds as person names that legal text uses as
// words.
constexpr std::array<std::u32string_view, 9> NOT_NAMES = {U"日本", U"国", U"法人", U"本人", U"令和",
                                                          U"平成", U"昭和", U"大正", U"明治"};
// Common nouns that take an honorific as words of kin, of a role or of
// respect, not as surnames (皆さん, 奥様, 神様, 患者様).
constexpr std::array<std::u32string_view, 40> NOT_SURNAMES = {
    U"皆", U"客", U"奥", U"神", U"仏", U"王", U"子", U"息子", U"娘", U"父", U"母", U"兄", U"姉",
    U"弟", U"妹", U"祖父", U"祖母", U"孫", U"夫", U"妻", U"嫁", U"婿", U"殿", U"患者", U"先方",
    U"貴殿", U"各位", U"会員", U"顧客", U"家族", U"親", U"主人", U"旦那", U"奥方", U"皆々", U"業者",
    U"職員", U"社員", U"店員", U"先輩",
};
// What follows the writer's own name when they give it.
constexpr std::array<std::u32string_view, 5> SELF_NAMING = {
    U"です", U"でございます", U"と申します", U"と申し上げます", U"といいます",
};
// Words of the Latin names of firms, which letters and emails address with
// 様 as they do people (ABC Holdings様).
constexpr std::array<std::u32string_view, 22> FIRM_WORDS = {
    U"Inc", U"Corp", U"Corporation", U"Co", U"Ltd", U"LLC", U"LLP", U"Holdings", U"Group",
    U"Japan", U"Partners", U"Company", U"Bank", U"Systems", U"Solutions", U"Technologies",
    U"Technology", U"Services", U"Consulting", U"International", U"Global", U"Lab",
};
// clang-format on

bool is_numeral(char32_t c) {
    return std::u32string_view(U"〇一二三四五六七八九十百千万第").find(c) !=
           std::u32string_view::npos;
}
bool is_name_joint(char32_t c) {
    return c == U'・' || c == U'･' || c == U'＝' || c == U'=' || is_blank(c);
}

// One script throughout: kanji, hiragana or katakana.
bool single_script(std::u32string_view s) {
    if (s.empty()) return false;
    auto all = [&](bool (*f)(char32_t)) { return std::all_of(s.begin(), s.end(), f); };
    return all(is_kanji) || all(is_hiragana) || all(is_katakana);
}

bool in_list(std::u32string_view s, const auto& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool starts_with_any(std::u32string_view s, const auto& list) {
    for (auto w : list)
        if (s.starts_with(w)) return true;
    return false;
}

bool has_firm_word(std::u32string_view name) {
    size_t p = 0;
    while (p < name.size()) {
        size_t e = p;
        while (e < name.size() && is_latin_letter(name[e])) ++e;
        if (e > p && in_list(name.substr(p, e - p), FIRM_WORDS)) return true;
        p = e + 1;
    }
    return false;
}

struct Scan {
    std::u32string_view text;
    const std::vector<Morpheme>& m;

    std::u32string_view surface(size_t k) const {
        return text.substr(m[k].start, m[k].end - m[k].start);
    }
    bool person(size_t k) const { return m[k].pos1 == Pos1::Proper && m[k].pos2 == Pos2::Person; }
    bool surname(size_t k) const { return person(k) && m[k].pos3 == Pos3::Surname; }
    bool given(size_t k) const { return person(k) && m[k].pos3 == Pos3::Given; }
    bool noun(size_t k) const { return m[k].pos == Pos::Noun; }
    // Next to each other, or one blank apart on the same line.
    bool joined(size_t a, size_t b) const {
        if (m[b].start == m[a].end) return true;
        return m[b].start == m[a].end + 1 && is_blank(text[m[a].end]);
    }
    bool given_like(size_t k) const {
        if (!noun(k) || (m[k].pos1 != Pos1::General && m[k].pos1 != Pos1::Proper)) return false;
        const std::u32string_view s = surface(k);
        if (s.size() > 4 || !single_script(s) || in_list(s, NOT_GIVEN)) return false;
        if (starts_with_any(s, AFTER_CUES) || in_list(s, BEFORE_CUES)) return false;
        // A given name ends the noun phrase (佐藤花子は); a noun after it makes
        // the whole a compound word.
        return k + 1 >= m.size() || m[k + 1].start != m[k].end || !noun(k + 1) ||
               starts_with_any(surface(k + 1), AFTER_CUES);
    }

    // With a cue, a one- or two-kanji given name the dictionary reads as
    // another word (聡 as an adjective, 瞳), where the name ends.
    bool given_in_cue(size_t k) const {
        const std::u32string_view s = surface(k);
        if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), is_kanji)) return false;
        if (m[k].pos == Pos::Particle || m[k].pos == Pos::Auxiliary) return false;
        if (starts_with_any(s, AFTER_CUES)) return false;
        // 王　偉様: the honorific ends the name as well as a non-word would.
        const size_t e = m[k].end;
        return e >= text.size() ||
               !(is_kanji(text[e]) || is_hiragana(text[e]) || is_katakana(text[e])) ||
               after_honorific(e);
    }

    // A surname alone, with no cue (担当の吉田が, 小林より, 渡辺、伊藤):
    // two or three kanji the dictionary holds as a surname, standing as a
    // word of its own (no kanji, kana word, letter or digit right before it)
    // and followed by a particle, a comma or a bracket.
    bool lone_surname(size_t k) const {
        if (!surname(k)) return false;
        const std::u32string_view s = surface(k);
        if (s.size() < 2 || s.size() > 3 || !std::all_of(s.begin(), s.end(), is_kanji)) return false;
        // 二又は三: a numeral and the 又 of 又は, not 二又さん.
        if (s.back() == U'又' || s.back() == U'及') return false;
        const size_t b = m[k].start, e = m[k].end;
        if (b > 0 && (is_kanji(text[b - 1]) || is_katakana(text[b - 1]) || is_latin_or_digit(text[b - 1])))
            return false;
        if (e >= text.size()) return false;
        if (std::u32string_view(U"、，,（(」』）)").find(text[e]) != std::u32string_view::npos) return true;
        // 山田家の相続, 佐藤邸: the family or the house of the person.
        if ((text[e] == U'家' || text[e] == U'邸') &&
            (e + 1 >= text.size() || !is_kanji(text[e + 1])))
            return true;
        return k + 1 < m.size() && m[k + 1].start == e && m[k + 1].pos == Pos::Particle;
    }

    // A line of a surname, a blank and one or two kanji alone (a signature's
    // 野村　誠, the given name one the dictionary reads as a word).
    bool alone_on_line_with_given(size_t k) const {
        if (!surname(k) || k + 1 >= m.size() || m[k + 1].start != m[k].end + 1 ||
            !is_blank(text[m[k].end]))
            return false;
        const std::u32string_view g = surface(k + 1);
        if (g.empty() || g.size() > 2 || !std::all_of(g.begin(), g.end(), is_kanji)) return false;
        for (size_t p = m[k].start; p > 0 && text[p - 1] != U'\n'; --p)
            if (!is_blank(text[p - 1])) return false;
        for (size_t p = m[k + 1].end; p < text.size() && text[p] != U'\n'; ++p)
            if (!is_blank(text[p])) return false;
        return true;
    }

    // Text after `end` starts with an honorific (様, 氏, さん, ...), the
    // first entries of AFTER_CUES.
    bool after_honorific(size_t end) const {
        size_t p = end;
        if (p < text.size() && is_blank(text[p])) ++p;
        const std::u32string_view rest = text.substr(p, 4);
        for (size_t i = 0; i < HONORIFIC_COUNT; ++i)
            if (rest.starts_with(AFTER_CUES[i])) return true;
        return false;
    }

    // Text after `end` starts with an honorific or a title.
    bool after_cue(size_t end) const {
        size_t p = end;
        if (p < text.size() && is_blank(text[p])) ++p;
        return starts_with_any(text.substr(p, 8), AFTER_CUES);
    }
    // The writer giving their own name (総務の大野です, 山田と申します): a
    // surname at the head of a clause or after a particle, then the copula
    // or a verb of naming.
    bool introduces(size_t k, size_t end) const {
        const size_t s = m[k].start;
        const bool head = k == 0 || m[k - 1].pos == Pos::Particle ||
                          !(is_kanji(text[s - 1]) || is_hiragana(text[s - 1]) ||
                            is_katakana(text[s - 1]) || is_latin_or_digit(text[s - 1]));
        return head && starts_with_any(text.substr(end, 8), SELF_NAMING);
    }
    // Text before `start` ends with a role word or a label (separators
    // between them skipped).
    // Text before `start` is a department and a separator (経理部・, 総務課　).
    bool after_department(size_t start) const {
        size_t p = start;
        while (p > 0 && (is_blank(text[p - 1]) || text[p - 1] == U'・')) --p;
        if (p == start || p < 2) return false;
        const size_t from = p >= 8 ? p - 8 : 0;
        const std::u32string_view head = text.substr(from, p - from);
        for (auto w : DEPARTMENTS)
            if (head.size() > w.size() && head.ends_with(w) &&
                (is_kanji(head[head.size() - w.size() - 1]) || is_katakana(head[head.size() - w.size() - 1])))
                return true;
        return false;
    }

    bool before_cue(size_t start) const {
        size_t p = start;
        bool separated = false;
        while (p > 0 && (is_blank(text[p - 1]) || text[p - 1] == U'：' || text[p - 1] == U':' ||
                         text[p - 1] == U'｜' || text[p - 1] == U'|' || text[p - 1] == U'「' ||
                         text[p - 1] == U'『' || text[p - 1] == U'（' || text[p - 1] == U'(')) {
            --p;
            separated = true;
        }
        // A party label in brackets between the role and the name (借主（乙）).
        if (p >= 3 && (text[p - 1] == U'）' || text[p - 1] == U')')) {
            const size_t open = text.find_last_of(U"（(", p - 1);
            if (open != std::u32string_view::npos && p - open <= 6) {
                p = open;
                separated = true;
            }
        }
        const size_t from = p >= 8 ? p - 8 : 0;
        const std::u32string_view head = text.substr(from, p - from);
        for (auto w : BEFORE_CUES)
            if (head.ends_with(w)) return true;
        // 甲：山田太郎 — a party label only with its colon.
        if (separated && p > 0 && start - p >= 1 && (text[p] == U'：' || text[p] == U':'))
            return std::u32string_view(U"甲乙丙丁").find(text[p - 1]) != std::u32string_view::npos;
        return false;
    }
};

Finding person_finding(size_t s, size_t e, double score, const char* rule,
                       const char* description) {
    static const SharedText type = "PERSON";
    return finding_of(type, s, e, score, rule, description);
}

// The cells of name columns (find_name_columns) as findings, in place of
// whatever part of them the morphemes gave; `out` is sorted by start. A
// heading row that holds a name found is a row of a key-value table, whose
// next rows are labels, not names.
void add_name_columns(std::u32string_view text, std::vector<Finding>& out,
                      std::set<std::u32string, std::less<>>& surnames) {
    // The morphemes' findings stay within a line, so the first one starting
    // in a span is the only one that may overlap it.
    auto first_from = [&](size_t at) {
        return static_cast<size_t>(
            std::lower_bound(out.begin(), out.end(), at,
                             [](const Finding& f, size_t a) { return f.start < a; }) -
            out.begin());
    };
    std::vector<bool> replaced(out.size(), false);
    std::vector<Finding> cells;
    for (const NameColumn& column : find_name_columns(text)) {
        const size_t h = first_from(column.heading_start);
        if (h < out.size() && out[h].start < column.heading_end) continue;
        for (const auto& [a, b] : column.cells) {
            size_t i = first_from(a);
            // The heading is a stronger cue than none (an uncued katakana
            // name), not than a pair or an honorific.
            if (i < out.size() && out[i].start == a && out[i].end == b &&
                out[i].score >= NAME_SCORE_ROLE)
                continue;
            for (; i < out.size() && out[i].start < b; ++i) replaced[i] = out[i].end <= b;
            cells.push_back(
                person_finding(a, b, NAME_SCORE_ROLE, "name_table_column", "表の氏名欄"));
            // 江口　沙織: the part before the blank is the surname of later
            // mentions.
            const std::u32string_view name = text.substr(a, b - a);
            const size_t blank = std::find_if(name.begin(), name.end(), is_blank) - name.begin();
            if (blank >= 2 && blank < name.size() &&
                std::all_of(name.begin(), name.begin() + blank, is_kanji))
                surnames.insert(std::u32string(name.substr(0, blank)));
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (!replaced[i]) {
            if (kept != i) out[kept] = std::move(out[i]);
            ++kept;
        }
    out.resize(kept);
    out.insert(out.end(), cells.begin(), cells.end());
}

// English names in the English parts of a document, which MeCab is never
// given: after a title (Mr. Tanaka), a salutation (Dear Hiroshi Sato,) or a
// label (Name:, Attn:), and the line of capitalised words under a closing
// (Best regards, / Hiroshi Sato). Two to four words, one after a title.
void add_english_names(std::u32string_view text, std::vector<Finding>& out) {
    auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
    auto letter = [](char32_t c) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'\'' || c == U'’' || c == U'-';
    };
    // Capitalised words from `p` on the same line: the end of the last one.
    auto words_from = [&](size_t p, size_t max_words, size_t& count) {
        size_t end = p;
        count = 0;
        while (count < max_words && p < text.size() && upper(text[p])) {
            size_t e = p;
            while (e < text.size() && letter(text[e])) ++e;
            if (e - p < 2 || has_firm_word(text.substr(p, e - p))) break;
            end = e;
            ++count;
            if (e + 1 < text.size() && text[e] == U' ' && upper(text[e + 1])) {
                p = e + 1;
                continue;
            }
            break;
        }
        return end;
    };
    static constexpr std::u32string_view TITLES[] = {U"Mr. ", U"Mrs. ", U"Ms. ", U"Dr. ", U"Prof. ",
                                                     U"Mr ", U"Mrs ", U"Ms ", U"Dr "};
    static constexpr std::u32string_view LABELS[] = {U"Dear ", U"Name: ", U"Attn: ", U"Attention: ",
                                                     U"By: ", U"Signed by: ", U"Contact: ", U"Printed Name: "};
    static constexpr std::u32string_view CLOSINGS[] = {
        U"Best regards", U"Kind regards", U"Warm regards", U"Regards", U"Sincerely", U"Sincerely yours",
        U"Yours sincerely", U"Yours faithfully", U"Yours truly", U"Best wishes", U"Best"};
    auto at_word_start = [&](size_t i) { return i == 0 || !letter(text[i - 1]); };
    for (size_t i = 0; i < text.size(); ++i) {
        if (!upper(text[i]) || !at_word_start(i)) continue;
        bool done = false;
        for (auto t : TITLES) {
            if (text.substr(i, t.size()) != t) continue;
            size_t n = 0;
            const size_t e = words_from(i + t.size(), 3, n);
            if (n >= 1) {
                out.push_back(person_finding(i + t.size(), e, NAME_SCORE_HONORIFIC, "name_latin_title",
                                             "文中の氏名（ローマ字・敬称）"));
                i = e;
            }
            done = true;
            break;
        }
        if (done) continue;
        for (auto l : LABELS) {
            if (text.substr(i, l.size()) != l) continue;
            const size_t from = i + l.size();
            bool titled = false;
            for (auto t : TITLES) titled = titled || text.substr(from, t.size()) == t;
            size_t n = 0;
            const size_t e = titled ? from : words_from(from, 4, n);
            if (n >= 2 || (n == 1 && l == U"Dear ")) {
                out.push_back(person_finding(from, e, NAME_SCORE_ROLE, "name_latin_after_role",
                                             "文中の氏名（ローマ字・役割語）"));
                i = e;
            }
            break;
        }
    }
    // The line under a closing.
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) end = text.size();
        std::u32string_view l = text.substr(line, end - line);
        while (!l.empty() && (is_blank(l.back()) || l.back() == U',' || l.back() == U'\r')) l.remove_suffix(1);
        while (!l.empty() && is_blank(l.front())) l.remove_prefix(1);
        const bool closing = std::find(std::begin(CLOSINGS), std::end(CLOSINGS), l) != std::end(CLOSINGS);
        line = end + 1;
        if (!closing || line >= text.size()) continue;
        size_t next_end = text.find(U'\n', line);
        if (next_end == std::u32string_view::npos) next_end = text.size();
        size_t p = line;
        while (p < next_end && is_blank(text[p])) ++p;
        size_t n = 0;
        const size_t e = words_from(p, 4, n);
        size_t rest = e;
        while (rest < next_end && (is_blank(text[rest]) || text[rest] == U'\r')) ++rest;
        if (n >= 2 && rest == next_end)
            out.push_back(person_finding(p, e, NAME_SCORE_ROLE, "name_latin_signature",
                                         "文中の氏名（ローマ字・署名）"));
    }
}

// The reading written in brackets right after a name (山崎花子（やまさき
// はなこ）, 山田太郎（ヤマダ　タロウ）) spells the name out: a finding of its
// own. `out` is sorted by start and stays so.
void add_readings(std::u32string_view text, std::vector<Finding>& out) {
    std::vector<Finding> readings;
    for (const Finding& f : out) {
        const size_t open = f.end;
        if (open >= text.size() || (text[open] != U'（' && text[open] != U'(')) continue;
        size_t p = open + 1;
        while (p < text.size() && p - open <= 30 &&
               (is_hiragana(text[p]) || is_katakana(text[p]) || is_blank(text[p]) || text[p] == U'・'))
            ++p;
        if (p >= text.size() || (text[p] != U'）' && text[p] != U')') || p - open < 3) continue;
        readings.push_back(person_finding(open + 1, p, f.score, "name_reading", "氏名の読み"));
    }
    if (readings.empty()) return;
    const size_t before = out.size();
    out.insert(out.end(), readings.begin(), readings.end());
    std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                       [](const Finding& a, const Finding& b) { return a.start < b.start; });
}

}  // namespace

NameFinder::NameFinder(std::shared_ptr<const MecabDictionary> dictionary)
    : dict_(std::move(dictionary)) {}

std::vector<Finding> NameFinder::detect(const DetectionInput& in) const {
    const std::u32string_view text = in.text;
    std::vector<Finding> out;
    std::set<std::u32string, std::less<>> surnames;  // of the full names found
    size_t last_end = 0;
    // A name in a list right after a cued name (cc：山田太郎、佐藤花子).
    size_t cued_list_end = std::u32string_view::npos;
    auto in_cued_list = [&](size_t start) {
        if (cued_list_end == std::u32string_view::npos) return false;
        size_t p = start;
        while (p > cued_list_end &&
               (text[p - 1] == U'、' || text[p - 1] == U'，' || text[p - 1] == U',' ||
                text[p - 1] == U'・' || is_blank(text[p - 1])))
            --p;
        return p == cued_list_end && p < start;
    };
    auto emit = [&](size_t s, size_t e, double score, const char* rule, const char* desc,
                    bool cued) {
        out.push_back(person_finding(s, e, score, rule, desc));
        last_end = e;
        if (cued) cued_list_end = e;
    };

    // Line by line, so that only one line's morphemes are held at a time.
    dict_->tokenize_lines(text, [&](const std::vector<Morpheme>& ms) {
        const Scan sc{text, ms};
        for (size_t k = 0; k < ms.size(); ++k) {
            if (ms[k].start < last_end) continue;
            // 第百十一条 is split into 百十 and 一条 (a surname); 日本 is a person
            // name in the dictionary too; アル of old statutes (差異アルトキハ)
            // is a given name.
            const std::u32string_view first = sc.surface(k);
            const size_t fe = ms[k].end;
            const bool katakana_full = is_katakana(text[ms[k].start]) && fe + 1 < text.size() &&
                                       is_name_joint(text[fe]) && is_katakana(text[fe + 1]);
            const bool starts_person =
                sc.person(k) && !katakana_full &&
                !(ms[k].start > 0 && is_numeral(text[ms[k].start - 1])) &&
                !in_list(first, NOT_NAMES) &&
                !(first.size() < 3 && std::all_of(first.begin(), first.end(), is_katakana));
            size_t j = k;  // last morpheme of the name
            bool pair = false, given_like = false;
            if (sc.surname(k) && k + 1 < ms.size() && sc.joined(k, k + 1)) {
                if (sc.given(k + 1) || (sc.person(k + 1) && !sc.surname(k + 1))) {
                    j = k + 1;
                    pair = true;
                } else if (sc.given_like(k + 1)) {
                    j = k + 1;
                    given_like = true;
                } else if (sc.given_in_cue(k + 1) &&
                           (sc.before_cue(ms[k].start) || sc.after_cue(ms[k + 1].end))) {
                    j = k + 1;
                    pair = true;
                }
            }
            const size_t s = ms[k].start;
            size_t e = ms[j].end;
            if (starts_person) {
                const bool before = sc.before_cue(s) || in_cued_list(s) || sc.after_department(s);
                // Without a cue, a common kanji noun after a surname is read as
                // the next word (原裁判所), not as a given name (瞳, 誠).
                const bool uncued_full =
                    given_like &&
                    (ms[j].pos1 == Pos1::Proper || !ms[j].known || !is_kanji(text[ms[j].start]));
                if (given_like && !uncued_full && !before && !sc.after_cue(e)) {
                    j = k;
                    e = ms[k].end;
                }
                if (sc.after_cue(e)) {
                    emit(s, e, NAME_SCORE_HONORIFIC, "name_honorific", "文中の氏名（敬称）", true);
                } else if (before) {
                    emit(s, e, NAME_SCORE_ROLE, "name_after_role", "文中の氏名（役割語）", true);
                } else if (pair) {
                    emit(s, e, NAME_SCORE_PAIR, "name_pair", "文中の氏名（姓名）", false);
                } else if (sc.surname(k) && sc.introduces(k, e)) {
                    emit(s, e, NAME_SCORE_ROLE, "name_self_introduction", "文中の氏名（名乗り）",
                         false);
                } else if (uncued_full) {
                    emit(s, e, NAME_SCORE_UNCUED, "name_uncued", "文中の氏名の候補（要確認）",
                         false);
                } else if (j == k && sc.alone_on_line_with_given(k)) {
                    e = ms[k + 1].end;
                    j = k + 1;
                    emit(s, e, NAME_SCORE_UNCUED, "name_uncued", "文中の氏名の候補（要確認）",
                         false);
                } else if (j == k && sc.lone_surname(k)) {
                    emit(s, e, NAME_SCORE_UNCUED, "name_uncued_surname", "文中の姓の候補（要確認）",
                         false);
                } else {
                    continue;
                }
                if (j > k && sc.surname(k)) surnames.insert(std::u32string(sc.surface(k)));
                k = j;
                continue;
            }

            // Katakana full names (マリア・ガルシア, ヤマダ　タロウ) with a cue on
            // either side.
            if (is_katakana(text[s])) {
                size_t p = s;
                size_t words = 0;
                while (true) {
                    const size_t w = p;
                    while (p < text.size() && is_katakana(text[p])) ++p;
                    if (p == w) break;
                    ++words;
                    if (p + 1 < text.size() && is_name_joint(text[p]) && is_katakana(text[p + 1])) {
                        ++p;
                        continue;
                    }
                    break;
                }
                while (p > s && !is_katakana(text[p - 1])) --p;
                if (p > s) {
                    const bool before = sc.before_cue(s) || in_cued_list(s);
                    const bool after = sc.after_cue(p);
                    if ((words >= 2 && (before || after)) ||
                        (words == 1 && sc.after_honorific(p) && p - s >= 2)) {
                        emit(s, p, after ? NAME_SCORE_HONORIFIC : NAME_SCORE_ROLE,
                             after ? "name_katakana_honorific" : "name_katakana_after_role",
                             after ? "文中の氏名（カタカナ・敬称）"
                                   : "文中の氏名（カタカナ・役割語）",
                             true);
                        while (k + 1 < ms.size() && ms[k + 1].start < p) ++k;
                        continue;
                    }
                    // No cue, but the dictionary knows one of the words as a
                    // person name (｜マリア　サントス｜): flagged for review.
                    bool known_person = false;
                    size_t q = k;
                    for (; q < ms.size() && ms[q].start < p; ++q) known_person |= sc.person(q);
                    if (words >= 2 && known_person) {
                        emit(s, p, NAME_SCORE_UNCUED, "name_katakana_uncued",
                             "文中の氏名の候補（カタカナ・要確認）", false);
                        k = q - 1;
                        continue;
                    }
                }
            }

            // A name in Latin letters after a role word or label (カード名義：
            // MAYUMI OKADA) or before an honorific (Kim Minji様): two to four
            // capitalised words, none of them a word of a firm's name.
            if (is_latin_upper(text[s]) && !(s > 0 && is_latin_or_digit(text[s - 1]))) {
                size_t p = s, words = 0;
                while (p < text.size() && is_latin_upper(text[p]) && words < 4) {
                    const size_t w = p;
                    while (p < text.size() && is_latin_letter(text[p])) ++p;
                    if (p - w < 2) break;
                    ++words;
                    if (p + 1 < text.size() && text[p] == U' ' && is_latin_upper(text[p + 1])) {
                        ++p;
                        continue;
                    }
                    break;
                }
                while (p > s && !is_latin_letter(text[p - 1])) --p;
                const bool before = words >= 2 && sc.before_cue(s);
                const bool after = words >= 2 && !before && sc.after_honorific(p) &&
                                   !(p < text.size() && is_latin_or_digit(text[p])) &&
                                   !has_firm_word(text.substr(s, p - s));
                if (before || after) {
                    emit(s, p, before ? NAME_SCORE_ROLE : NAME_SCORE_HONORIFIC,
                         before ? "name_latin_after_role" : "name_latin_honorific",
                         before ? "文中の氏名（ローマ字・役割語）" : "文中の氏名（ローマ字・敬称）",
                         true);
                    while (k + 1 < ms.size() && ms[k + 1].start < p) ++k;
                    continue;
                }
            }

            // After a role word or label: a short kanji word, a blank and a
            // given name (代表取締役　森　明美), the surname unknown as one.
            if (sc.noun(k) && (ms[k].pos1 == Pos1::Proper || !ms[k].known) && is_kanji(text[s]) &&
                ms[k].end - s <= 3 && k + 1 < ms.size() && ms[k + 1].start == ms[k].end + 1 &&
                is_blank(text[ms[k].end]) &&
                (sc.given(k + 1) || sc.given_like(k + 1) || sc.given_in_cue(k + 1)) &&
                !in_list(sc.surface(k), BEFORE_CUES) &&
                !starts_with_any(sc.surface(k), AFTER_CUES) && sc.before_cue(s)) {
                emit(s, ms[k + 1].end, NAME_SCORE_ROLE, "name_after_role", "文中の氏名（役割語）",
                     true);
                surnames.insert(std::u32string(sc.surface(k)));
                ++k;
                continue;
            }

            // A proper noun the dictionary reads as a place (石川, 森) before an
            // honorific or a title.
            if (sc.noun(k) && ms[k].pos1 == Pos1::Proper && ms[k].end - s <= 3 &&
                is_kanji(text[s]) && !(s > 0 && is_kanji(text[s - 1])) && sc.after_cue(ms[k].end)) {
                emit(s, ms[k].end, NAME_SCORE_HONORIFIC, "name_honorific", "文中の氏名（敬称）",
                     true);
                continue;
            }

            // A proper noun of two or three kanji standing alone after a
            // department (経理部・森本まで; the dictionary reads 森本 as a place).
            if (sc.noun(k) && ms[k].pos1 == Pos1::Proper && ms[k].end - s >= 2 && ms[k].end - s <= 3 &&
                std::all_of(text.begin() + s, text.begin() + ms[k].end, is_kanji) &&
                !in_list(sc.surface(k), NOT_NAMES) &&
                (ms[k].end >= text.size() ||
                 !(is_kanji(text[ms[k].end]) || is_latin_or_digit(text[ms[k].end]))) &&
                sc.after_department(s)) {
                emit(s, ms[k].end, NAME_SCORE_ROLE, "name_after_role", "文中の氏名（役割語）", true);
                continue;
            }

            // A one- or two-kanji word the dictionary reads as a common noun
            // (東, 林) right before an honorific proper (東さん, 林様): a
            // surname, flagged for review; not a word of kin or of a role
            // (皆さん, お客様, 奥さん, 担当者様).
            if (sc.noun(k) && ms[k].pos1 == Pos1::General && ms[k].end - s <= 2 &&
                std::all_of(text.begin() + s, text.begin() + ms[k].end, is_kanji) &&
                !(s > 0 && (is_kanji(text[s - 1]) || text[s - 1] == U'お' || text[s - 1] == U'ご' ||
                            text[s - 1] == U'御')) &&
                sc.after_honorific(ms[k].end) && !in_list(sc.surface(k), NOT_SURNAMES) &&
                !in_list(sc.surface(k), BEFORE_CUES)) {
                emit(s, ms[k].end, NAME_SCORE_UNCUED, "name_uncued_surname", "文中の姓の候補（要確認）",
                     true);
                continue;
            }

            // A name the dictionary does not know, after a role word or label
            // (with a separator unless the word is a proper noun): the kanji
            // nouns up to the next other word.
            if (sc.noun(k) && (ms[k].pos1 == Pos1::Proper || !ms[k].known) && is_kanji(text[s]) &&
                !in_list(sc.surface(k), NOT_NAMES) && s > 0 &&
                (!is_kanji(text[s - 1]) || ms[k].pos1 == Pos1::Proper) && sc.before_cue(s)) {
                size_t q = k;
                while (q + 1 < ms.size() && ms[q + 1].start == ms[q].end && sc.noun(q + 1) &&
                       is_kanji(text[ms[q + 1].start]) && ms[q + 1].end - s <= 6 &&
                       !starts_with_any(sc.surface(q + 1), AFTER_CUES))
                    ++q;
                e = ms[q].end;
                bool all_kanji = true;
                for (size_t i = s; i < e; ++i) all_kanji = all_kanji && is_kanji(text[i]);
                if (all_kanji && e - s >= 2 && e - s <= 6) {
                    emit(s, e, NAME_SCORE_ROLE, "name_after_role", "文中の氏名（役割語）", true);
                    k = q;
                }
            }
        }
    });

    auto by_start = [](const Finding& a, const Finding& b) { return a.start < b.start; };
    {
        // English names where no finding of the lines MeCab read stands.
        std::vector<Finding> english;
        add_english_names(text, english);
        std::sort(out.begin(), out.end(), by_start);
        for (Finding& f : english) {
            const auto it = std::lower_bound(out.begin(), out.end(), f, by_start);
            const bool overlaps = (it != out.end() && it->start < f.end) ||
                                  (it != out.begin() && std::prev(it)->end > f.start);
            if (!overlaps) out.insert(it, std::move(f));
        }
    }
    std::sort(out.begin(), out.end(), by_start);
    add_name_columns(text, out, surnames);
    std::sort(out.begin(), out.end(), by_start);
    add_readings(text, out);

    // Other mentions of a surname alone (佐藤は、…) once the full name was
    // seen, whatever the dictionary read them as. A lone surname taken as
    // uncued above is such a mention when its full name was seen.
    std::erase_if(out, [&](const Finding& f) {
        return f.rule_id.str() == "name_uncued_surname" &&
               surnames.count(text.substr(f.start, f.end - f.start)) > 0;
    });
    std::vector<std::pair<size_t, size_t>> taken;
    for (const Finding& f : out) taken.emplace_back(f.start, f.end);
    auto is_taken = [&](size_t a, size_t b) {
        auto it = std::upper_bound(taken.begin(), taken.end(), std::make_pair(a, SIZE_MAX));
        if (it != taken.end() && it->first < b) return true;
        return it != taken.begin() && std::prev(it)->second > a;
    };
    dict_->release_pages();
    const std::vector<Morpheme> none;
    const Scan plain{text, none};
    // One pass over the text for all the surnames at once: a long document
    // names hundreds of people, and searching it again for each would cost
    // its length once per surname. The mentions are taken surname by
    // surname in the set's order, each surname's from the start of the text.
    if (!surnames.empty()) {
        const std::vector<std::u32string> terms(surnames.begin(), surnames.end());
        std::vector<TermOccurrences::Occurrence> mentions = TermOccurrences(terms).find_all(text);
        std::sort(mentions.begin(), mentions.end(), [](const auto& a, const auto& b) {
            return a.term != b.term ? a.term < b.term : a.start < b.start;
        });
        for (const auto& [at, term] : mentions) {
            const size_t e = at + terms[term].size();
            // 原 in 原契約 or 中野 in 中野区 is a word, not 原さん.
            if (e < text.size() && is_kanji(text[e]) && !plain.after_cue(e)) continue;
            if (at > 0 && is_kanji(text[at - 1])) continue;
            if (is_taken(at, e)) continue;
            out.push_back(person_finding(at, e, NAME_SCORE_REPEAT, "name_repeat_surname",
                                         "文中の氏名（既出の姓）"));
        }
    }

    if (!in.allow.empty()) {
        const std::unordered_set<std::u32string_view> allow(in.allow.begin(), in.allow.end());
        std::erase_if(out, [&](const Finding& f) {
            return allow.count(text.substr(f.start, f.end - f.start)) > 0;
        });
    }
    return out;
}

}  // namespace mireval
