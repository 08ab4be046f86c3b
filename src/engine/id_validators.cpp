#include "id_validators.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "text/utf.h"

namespace mireval {
namespace {

using Sv = std::u32string_view;

int digit_value(char32_t c) {
    if (!is_form_digit(c)) return -1;
    return static_cast<int>(c <= U'9' ? c - U'0' : c - U'０');
}

bool all_digits(std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct LabelWord {
    Sv text;
    IdLabel kind;
};

// Longer words first where one ends another (運転免許証番号 before 番号), so
// that the longest label ending at a place is the one that counts.
// clang-format off
constexpr LabelWord LABELS[] = {
    {U"個人番号", IdLabel::my_number}, {U"マイナンバー", IdLabel::my_number},
    {U"ﾏｲﾅﾝﾊﾞｰ", IdLabel::my_number}, {U"My Number", IdLabel::my_number},
    {U"法人番号", IdLabel::corporate_number},
    {U"運転免許証番号", IdLabel::driver_license}, {U"運転免許証", IdLabel::driver_license},
    {U"免許証番号", IdLabel::driver_license}, {U"免許番号", IdLabel::driver_license},
    {U"免許証", IdLabel::driver_license}, {U"運転免許", IdLabel::driver_license},
    {U"旅券番号", IdLabel::passport}, {U"旅券", IdLabel::passport},
    {U"パスポート番号", IdLabel::passport}, {U"パスポート", IdLabel::passport},
    {U"Passport No", IdLabel::passport}, {U"PASSPORT NO", IdLabel::passport},
    {U"Passport", IdLabel::passport},
    {U"基礎年金番号", IdLabel::pension}, {U"年金番号", IdLabel::pension},
    {U"年金手帳", IdLabel::pension},
    {U"在留カード番号", IdLabel::residence_card}, {U"在留カード", IdLabel::residence_card},
    {U"特別永住者証明書番号", IdLabel::residence_card}, {U"特別永住者証明書", IdLabel::residence_card},
    {U"被保険者証", IdLabel::health_insurance}, {U"被保険者番号", IdLabel::health_insurance},
    {U"保険者番号", IdLabel::health_insurance}, {U"保険証", IdLabel::health_insurance},
    {U"健康保険", IdLabel::health_insurance}, {U"記号", IdLabel::health_insurance},
    {U"クレジットカード番号", IdLabel::credit_card}, {U"クレジットカード", IdLabel::credit_card},
    {U"カード番号", IdLabel::credit_card}, {U"クレジット", IdLabel::credit_card},
    {U"Card No", IdLabel::credit_card},
    {U"生年月日", IdLabel::birth_date}, {U"誕生日", IdLabel::birth_date},
    {U"電話番号", IdLabel::phone}, {U"電話", IdLabel::phone}, {U"TEL", IdLabel::phone},
    {U"Tel", IdLabel::phone}, {U"ＴＥＬ", IdLabel::phone}, {U"携帯", IdLabel::phone},
    {U"FAX", IdLabel::fax}, {U"Fax", IdLabel::fax}, {U"fax", IdLabel::fax},
    {U"ＦＡＸ", IdLabel::fax}, {U"ファックス", IdLabel::fax}, {U"ファクス", IdLabel::fax},
    {U"注文番号", IdLabel::other}, {U"発注番号", IdLabel::other}, {U"受注番号", IdLabel::other},
    {U"請求書番号", IdLabel::other}, {U"請求番号", IdLabel::other}, {U"伝票番号", IdLabel::other},
    {U"受付番号", IdLabel::other}, {U"管理番号", IdLabel::other}, {U"契約番号", IdLabel::other},
    {U"会員番号", IdLabel::other}, {U"顧客番号", IdLabel::other}, {U"社員番号", IdLabel::other},
    {U"従業員番号", IdLabel::other}, {U"口座番号", IdLabel::other}, {U"登録番号", IdLabel::other},
    {U"証券番号", IdLabel::other}, {U"郵便番号", IdLabel::other}, {U"品番", IdLabel::other},
    {U"型番", IdLabel::other}, {U"型式", IdLabel::other}, {U"製品番号", IdLabel::other},
    {U"商品番号", IdLabel::other}, {U"商品コード", IdLabel::other}, {U"部品番号", IdLabel::other},
    {U"製造番号", IdLabel::other}, {U"ロット", IdLabel::other}, {U"案件番号", IdLabel::other},
    {U"見積番号", IdLabel::other}, {U"法令番号", IdLabel::other}, {U"事件番号", IdLabel::other},
    {U"口座", IdLabel::other}, {U"金額", IdLabel::other}, {U"年月日", IdLabel::other},
    {U"入社日", IdLabel::other}, {U"提出日", IdLabel::other}, {U"作成日", IdLabel::other},
    {U"記入日", IdLabel::other}, {U"申込日", IdLabel::other}, {U"日付", IdLabel::other},
    {U"契約日", IdLabel::other}, {U"締結日", IdLabel::other}, {U"有効期限", IdLabel::other},
    {U"交付日", IdLabel::other}, {U"発行日", IdLabel::other}, {U"取得日", IdLabel::other},
    {U"期限", IdLabel::other}, {U"期間", IdLabel::other},
};
// clang-format on

// 番号 alone (a data sheet's field) is the individual number's label only
// when it is a word of its own, not the end of 注文番号 or カード番号.
constexpr Sv BARE_NUMBER_LABEL = U"番号";

constexpr size_t LABEL_WINDOW = 40;
// A table's header is looked for up through its rows, as far as a long
// roster reaches; the first line of another shape ends the table.
constexpr size_t HEADER_LINES_UP = 60;
constexpr size_t HEALTH_CONTEXT_LINES = 20;
// Every look back or ahead is bounded, so that a text of one long line
// costs each value a constant, not the length of the line.
constexpr size_t LINE_SCAN_LIMIT = 400;
constexpr size_t HEALTH_CONTEXT_CHARS = 2000;

bool is_word_char(char32_t c) {
    return is_cjk_kanji(c) || (c >= U'ぁ' && c <= U'ゖ') || (c >= U'ァ' && c <= U'ヺ') ||
           c == U'ー' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The label words by their last character, so that a window is read once
// from its end instead of searched for every word.
const std::unordered_map<char32_t, std::vector<LabelWord>>& labels_by_last_char() {
    static const auto table = [] {
        std::unordered_map<char32_t, std::vector<LabelWord>> t;
        for (const LabelWord& w : LABELS) t[w.text.back()].push_back(w);
        return t;
    }();
    return table;
}

// The label ending closest to the end of `s` (the longest of those ending
// there), or only one ending at its very end when `at_end`. `bare_at` gets
// the offset of a bare 番号 when that is the label found.
IdLabel last_label_in(Sv s, bool at_end = false, size_t* bare_at = nullptr) {
    const auto& table = labels_by_last_char();
    // Most characters end no label; a bit per character of the basic plane
    // says so without a lookup.
    static const std::vector<bool> may_end = [&] {
        std::vector<bool> bits(0x10000, false);
        for (const auto& [c, words] : table)
            if (c < 0x10000) bits[c] = true;
        bits[BARE_NUMBER_LABEL.back()] = true;
        return bits;
    }();
    for (size_t end = s.size(); end > 0; --end) {
        const char32_t last = s[end - 1];
        if (last < 0x10000 && !may_end[last]) {
            if (at_end) return IdLabel::none;
            continue;
        }
        const Sv head = s.substr(0, end);
        size_t best_len = 0;
        IdLabel best = IdLabel::none;
        if (auto it = table.find(last); it != table.end()) {
            for (const LabelWord& w : it->second) {
                if (w.text.size() > best_len && ends_with(head, w.text)) {
                    best_len = w.text.size();
                    best = w.kind;
                }
            }
        }
        if (best_len < BARE_NUMBER_LABEL.size() && ends_with(head, BARE_NUMBER_LABEL)) {
            const size_t at = end - BARE_NUMBER_LABEL.size();
            if (at == 0 || !is_word_char(s[at - 1])) {
                best = IdLabel::my_number;
                if (bare_at) *bare_at = at;
            }
        }
        if (best != IdLabel::none || at_end) return best;
    }
    return IdLabel::none;
}

// A bare 番号 field names the individual number unless the same line has
// named another document before it (書類：旅券　番号：…).
IdLabel resolve_bare_number(Sv s, size_t bare_at) {
    const IdLabel before = last_label_in(s.substr(0, bare_at));
    switch (before) {
        case IdLabel::none:
        case IdLabel::other:
        case IdLabel::phone:
        case IdLabel::fax:
        case IdLabel::birth_date:
            return IdLabel::my_number;
        default:
            return before;
    }
}

bool is_one_of_chars(char32_t c, Sv chars) { return chars.find(c) != Sv::npos; }

bool is_cell_separator(char32_t c) { return c == U'｜' || c == U'|' || c == U'\t'; }

// The start of the line holding `pos`, or npos when it lies more than
// `limit` characters back.
size_t line_start_within(Sv text, size_t pos, size_t limit) {
    const size_t stop = pos > limit ? pos - limit : 0;
    for (size_t p = pos; p > stop; --p)
        if (text[p - 1] == U'\n') return p;
    return stop == 0 ? 0 : Sv::npos;
}

// The end of the line holding `pos`, or npos when it lies more than `limit`
// characters ahead.
size_t line_end_within(Sv text, size_t pos, size_t limit) {
    const size_t stop = std::min(text.size(), pos + limit);
    for (size_t p = pos; p < stop; ++p)
        if (text[p] == U'\n') return p;
    return stop == text.size() ? stop : Sv::npos;
}

std::vector<Sv> cells_of(Sv line) {
    std::vector<Sv> cells;
    size_t b = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || is_cell_separator(line[i])) {
            cells.push_back(line.substr(b, i - b));
            b = i + 1;
        }
    }
    return cells;
}

// The label of the value's column: the same cell of the nearest line above,
// among the table's rows (lines of as many cells), with a label in that
// cell.
IdLabel header_label(Sv text, size_t line_start, size_t start) {
    size_t column = 0;
    for (size_t i = line_start; i < start; ++i)
        if (is_cell_separator(text[i])) ++column;
    if (column == 0) return IdLabel::none;
    const size_t row_end = line_end_within(text, start, LINE_SCAN_LIMIT);
    if (row_end == Sv::npos) return IdLabel::none;
    const size_t cells = cells_of(text.substr(line_start, row_end - line_start)).size();
    size_t ls = line_start;
    for (size_t up = 0; up < HEADER_LINES_UP && ls > 0; ++up) {
        const size_t end = ls - 1;
        ls = line_start_within(text, end, LINE_SCAN_LIMIT);
        if (ls == Sv::npos) return IdLabel::none;
        const std::vector<Sv> header = cells_of(text.substr(ls, end - ls));
        if (header.size() != cells) return IdLabel::none;
        const IdLabel l = last_label_in(header[column]);
        if (l != IdLabel::none) return l;
    }
    return IdLabel::none;
}

Sv strip_label_tail(Sv s) {
    while (!s.empty() && (s.back() == U' ' || s.back() == U'\u3000' || s.back() == U'\t' ||
                          s.back() == U':' || s.back() == U'：' || s.back() == U'\r'))
        s.remove_suffix(1);
    return s;
}

IdVerdict keep(double score, const char* type = nullptr) { return {true, score, type, 0}; }

// Kept, leaving out the first `label` characters of the match.
IdVerdict keep_from(size_t label, double score) { return {true, score, nullptr, label}; }

// The offset in [start, end) of the first character `is_value` accepts; end
// when none does.
template <typename Pred>
size_t first_of(Sv text, size_t start, size_t end, Pred is_value) {
    while (start < end && !is_value(text[start])) ++start;
    return start;
}

// A date begins with a digit, an era name or letter, or a kanji numeral.
bool begins_date(char32_t c) {
    return is_form_digit(c) || is_one_of_chars(c, U"明大昭平令MTSHRＭＴＳＨＲ〇一二三四五六七八九");
}
IdVerdict drop() { return {}; }

size_t digit_count(Sv s) {
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char32_t c) { return digit_value(c) >= 0; }));
}

bool has_separator(Sv s) {
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return digit_value(c) < 0; });
}

}  // namespace

std::string id_digits(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        const int v = digit_value(c);
        if (v >= 0) out.push_back(static_cast<char>('0' + v));
    }
    return out;
}

bool my_number_check_ok(std::string_view d) {
    if (d.size() != 12 || !all_digits(d)) return false;
    int sum = 0;
    for (int n = 1; n <= 11; ++n) {
        const int p = d[11 - n] - '0';
        const int q = n <= 6 ? n + 1 : n - 5;
        sum += p * q;
    }
    const int r = sum % 11;
    const int check = r <= 1 ? 0 : 11 - r;
    return d[11] - '0' == check;
}

bool corporate_number_check_ok(std::string_view d) {
    if (d.size() != 13 || !all_digits(d)) return false;
    int sum = 0;
    for (int n = 1; n <= 12; ++n) {
        const int p = d[13 - n] - '0';
        sum += p * (n % 2 == 1 ? 1 : 2);
    }
    return d[0] - '0' == 9 - sum % 9;
}

bool luhn_ok(std::string_view d) {
    if (d.size() < 2 || !all_digits(d)) return false;
    int sum = 0;
    bool twice = false;
    for (size_t i = d.size(); i-- > 0;) {
        int v = d[i] - '0';
        if (twice) {
            v *= 2;
            if (v > 9) v -= 9;
        }
        sum += v;
        twice = !twice;
    }
    return sum % 10 == 0;
}

IdLabel id_label_before(std::u32string_view text, size_t start) {
    start = std::min(start, text.size());
    const size_t near_ls = line_start_within(text, start, LABEL_WINDOW);
    size_t from = near_ls == Sv::npos ? start - LABEL_WINDOW : near_ls;
    // A label governs the next value only: one after another value (its
    // last digit) names that value.
    for (size_t p = start; p > from; --p) {
        if (is_form_digit(text[p - 1])) {
            from = p;
            break;
        }
    }
    // The whole line before the value (within the window) may name the
    // document a bare 番号 belongs to.
    const Sv window = text.substr(from, start - from);
    size_t bare_at = Sv::npos;
    const IdLabel same_line = last_label_in(window, false, &bare_at);
    if (same_line != IdLabel::none) {
        if (bare_at == Sv::npos) return same_line;
        const size_t line_from = near_ls == Sv::npos ? start - LABEL_WINDOW : near_ls;
        const size_t offset = from - line_from;
        return resolve_bare_number(text.substr(line_from, start - line_from), offset + bare_at);
    }
    const size_t ls =
        near_ls != Sv::npos ? near_ls : line_start_within(text, start, LINE_SCAN_LIMIT);
    if (ls == Sv::npos) return IdLabel::none;
    const IdLabel column = header_label(text, ls, start);
    if (column != IdLabel::none) return column;
    // A label alone on the line above names a value that opens its line.
    if (ls == 0 || near_ls == Sv::npos) return IdLabel::none;
    for (size_t p = ls; p < start; ++p)
        if (text[p] != U' ' && text[p] != U'\u3000' && text[p] != U'\t') return IdLabel::none;
    const size_t prev = line_start_within(text, ls - 1, LABEL_WINDOW);
    if (prev == Sv::npos) return IdLabel::none;
    return last_label_in(strip_label_tail(text.substr(prev, ls - 1 - prev)), true);
}

IdVerdict check_my_number(std::u32string_view text, size_t start, size_t end, double score) {
    const std::string d = id_digits(text.substr(start, end - start));
    const bool check = my_number_check_ok(d);
    switch (id_label_before(text, start)) {
        case IdLabel::my_number:
            // A mistyped number under its own label is still someone's number.
            return keep(check ? score : UNLABELLED_ID_SCORE);
        case IdLabel::none:
            return check ? keep(UNLABELLED_ID_SCORE) : drop();
        default:
            return drop();
    }
}

IdVerdict check_corporate_number(std::u32string_view text, size_t start, size_t end, double score) {
    if (id_label_before(text, start) == IdLabel::corporate_number) return keep(score);
    return corporate_number_check_ok(id_digits(text.substr(start, end - start))) ? keep(score)
                                                                                 : drop();
}

IdVerdict check_driver_license(std::u32string_view text, size_t start, size_t, double score) {
    return id_label_before(text, start) == IdLabel::driver_license ? keep(score) : drop();
}

IdVerdict check_passport(std::u32string_view text, size_t start, size_t, double score) {
    switch (id_label_before(text, start)) {
        case IdLabel::passport:
            return keep(score);
        case IdLabel::none:
            return keep(UNLABELLED_ID_SCORE);
        default:
            return drop();
    }
}

IdVerdict check_pension_number(std::u32string_view text, size_t start, size_t end, double score) {
    switch (id_label_before(text, start)) {
        case IdLabel::pension:
            return keep(score);
        case IdLabel::none:
            // Only the written 4-6 form speaks for itself; ten bare digits do not.
            return has_separator(text.substr(start, end - start)) ? keep(UNLABELLED_ID_SCORE)
                                                                  : drop();
        default:
            return drop();
    }
}

IdVerdict check_residence_card(std::u32string_view text, size_t start, size_t, double score) {
    switch (id_label_before(text, start)) {
        case IdLabel::residence_card:
            return keep(score);
        case IdLabel::none:
            return keep(score - 0.1);
        default:
            return drop();
    }
}

namespace {

// 記号 and 番号 are common words; the card itself must be named on the
// value's line or in the lines above it, as a form names it in its heading.
bool health_insurance_context(Sv text, size_t start) {
    const size_t floor = start > HEALTH_CONTEXT_CHARS ? start - HEALTH_CONTEXT_CHARS : 0;
    size_t from = start, lines = 0;
    while (from > floor && lines <= HEALTH_CONTEXT_LINES) {
        --from;
        if (text[from] == U'\n') ++lines;
    }
    const Sv context = text.substr(from, start - from);
    static constexpr Sv WORDS[] = {U"保険", U"被保険者", U"資格確認書"};
    for (Sv w : WORDS)
        if (context.find(w) != Sv::npos) return true;
    return false;
}

}  // namespace

IdVerdict check_health_insurance(std::u32string_view text, size_t start, size_t end, double score) {
    const size_t value = first_of(text, start, end, is_form_digit);
    if (value >= end || !health_insurance_context(text, value)) return drop();
    return keep_from(value - start, score);
}

IdVerdict check_health_insurance_number(std::u32string_view text, size_t start, size_t end,
                                        double score) {
    size_t value = end;
    while (value > start && is_form_digit(text[value - 1])) --value;
    if (value >= end || !health_insurance_context(text, value)) return drop();
    return keep_from(value - start, score);
}

IdVerdict check_birth_date_after_label(std::u32string_view text, size_t start, size_t end,
                                       double score) {
    // The label itself may hold a note in brackets (（西暦）), never a date.
    size_t value = start;
    while (value < end && text[value] != U'：' && text[value] != U':' && !begins_date(text[value]))
        ++value;
    value = first_of(text, value, end, begins_date);
    return value < end ? keep_from(value - start, score) : drop();
}

IdVerdict check_extension(std::u32string_view text, size_t start, size_t end, double score) {
    const size_t value = first_of(text, start, end, is_form_digit);
    return value < end ? keep_from(value - start, score) : drop();
}

IdVerdict check_after_field_label(std::u32string_view text, size_t start, size_t end,
                                  double score) {
    auto separator = [](char32_t c) {
        return c == U' ' || c == U'\u3000' || c == U'\t' || c == U':' || c == U'：';
    };
    size_t value = first_of(text, start, end, separator);
    while (value < end && separator(text[value])) ++value;
    return value < end ? keep_from(value - start, score) : drop();
}

IdVerdict check_credit_card(std::u32string_view text, size_t start, size_t end, double score) {
    const Sv span = text.substr(start, end - start);
    const std::string d = id_digits(span);
    const bool luhn = luhn_ok(d);
    switch (id_label_before(text, start)) {
        case IdLabel::credit_card:
            return keep(luhn ? score : UNLABELLED_ID_SCORE);
        case IdLabel::none: {
            // Card numbers start with 3 to 6; grouped as printed, or long
            // enough not to be a corporate number.
            const bool issuer = !d.empty() && d[0] >= '3' && d[0] <= '6';
            const bool shape = has_separator(span) || digit_count(span) >= 14;
            return luhn && issuer && shape ? keep(score - 0.1) : drop();
        }
        default:
            return drop();
    }
}

IdVerdict check_birth_date(std::u32string_view text, size_t start, size_t end, double score) {
    // 1980年1月15日生 / 生まれ; 生 starting another word (生命, 生産) is no mark.
    size_t p = end;
    while (p < text.size() && (text[p] == U' ' || text[p] == U'\u3000')) ++p;
    if (p < text.size() && text[p] == U'生') {
        const Sv rest = text.substr(p + 1);
        if (starts_with(rest, U"まれ") || rest.empty() || !is_cjk_kanji(rest[0]))
            return keep(score);
    }
    return id_label_before(text, start) == IdLabel::birth_date ? keep(score) : drop();
}

IdVerdict check_phone_or_fax(std::u32string_view text, size_t start, size_t, double score) {
    return keep(score, id_label_before(text, start) == IdLabel::fax ? "FAX" : nullptr);
}

}  // namespace mireval
