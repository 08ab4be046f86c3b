/*
 * Decides whether a match that looks like an identifier, a date or a phone number is kept, and
 * with what score, from the words around it and from check digits. The check functions get the
 * whole text and the half-open match [start, end). Where the label lies outside the match, they
 * ask id_label_before which kind of label governs the value and weigh its own label, no label and
 * a foreign label differently. Where the match includes its label, they find the value inside it
 * and report how many leading characters to leave out. No state is kept between calls.
 */
#include "id_validators.h"

#include <algorithm>
#include <vector>

#include "text/utf.h"

namespace mireval {
namespace {

using Sv = std::u32string_view;

// Accepts ASCII and full-width digits and gives -1 for anything else, kanji numerals included; the
// helpers below test the sign to tell digits from separators.
int digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'０' && c <= U'９') return static_cast<int>(c - U'０');
    return -1;
}

// True for an empty string too, so the callers test the length as well.
bool all_digits(std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct LabelWord {
    Sv text;
    // The kind `other` is there to rule values out: twelve digits after 注文番号 are dropped by
    // check_my_number even when their check digit fits.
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

// Counted in code points. It limits both how far back a label is sought on the value's line and
// how long the line above may be to count as a label.
constexpr size_t LABEL_WINDOW = 40;
// Counts all lines passed on the way up, also those whose number of cells differs from the value's
// row.
constexpr size_t HEADER_LINES_UP = 6;
constexpr size_t HEALTH_CONTEXT_LINES = 20;

// Digits, blanks and punctuation are not word characters, so 番号 after a bracket or a cell bar
// stands alone, while in 注文番号 it does not.
bool is_word_char(char32_t c) {
    return is_cjk_kanji(c) || (c >= U'ぁ' && c <= U'ゖ') || (c >= U'ァ' && c <= U'ヺ') ||
           c == U'ー' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The label ending closest to the end of `s` (at its end when `at_end`).
IdLabel last_label_in(Sv s, bool at_end = false) {
    size_t best_end = 0, best_len = 0;
    IdLabel best = IdLabel::none;
    auto consider = [&](size_t end, size_t len, IdLabel kind) {
        if (at_end && end != s.size()) return;
        // The later end wins, and on equal ends the longer word. 生年月日 also ends in 年月日, whose kind
        // is `other`; four characters beat three, so the result is birth_date.
        if (end > best_end || (end == best_end && len > best_len)) {
            best_end = end;
            best_len = len;
            best = kind;
        }
    };
    for (const LabelWord& w : LABELS) {
        // The last occurrence of a word is enough, since an earlier one ends sooner and could not
        // win, nor reach the end of `s` when at_end is set.
        const size_t at = s.rfind(w.text);
        if (at != Sv::npos) consider(at + w.text.size(), w.text.size(), w.kind);
    }
    // Walks back over the occurrences because the last 番号 may be the tail of a longer word while
    // an earlier one stands alone. The first that stands alone ends the search.
    for (size_t at = s.rfind(BARE_NUMBER_LABEL); at != Sv::npos;
         at = at == 0 ? Sv::npos : s.rfind(BARE_NUMBER_LABEL, at - 1)) {
        if (at == 0 || !is_word_char(s[at - 1])) {
            consider(at + BARE_NUMBER_LABEL.size(), BARE_NUMBER_LABEL.size(), IdLabel::my_number);
            break;
        }
    }
    return best;
}

bool is_one_of_chars(char32_t c, Sv chars) { return chars.find(c) != Sv::npos; }

bool is_cell_separator(char32_t c) { return c == U'｜' || c == U'|' || c == U'\t'; }

// Searches strictly before pos, so a pos on a line break belongs to the line which that break
// ends. The test for 0 keeps pos - 1 from wrapping around.
size_t line_start_at(Sv text, size_t pos) {
    const size_t nl = pos == 0 ? Sv::npos : text.rfind(U'\n', pos - 1);
    return nl == Sv::npos ? 0 : nl + 1;
}

size_t line_end_at(Sv text, size_t pos) {
    const size_t nl = text.find(U'\n', pos);
    return nl == Sv::npos ? text.size() : nl;
}

// Empty cells are kept, so n separators give n + 1 cells and positions stay comparable between
// rows: ｜氏名｜個人番号｜ has four cells, with 個人番号 at index 2. The cells are views into the text `line`
// refers to.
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

// The label of the value's column: the same cell of the nearest line above
// that has as many cells and a label in that cell.
IdLabel header_label(Sv text, size_t line_start, size_t start) {
    const Sv row = text.substr(line_start, line_end_at(text, line_start) - line_start);
    const size_t in_row = start - line_start;
    size_t column = 0;
    // The number of separators before the value is the index of its cell in cells_of(row).
    for (size_t i = 0; i < in_row; ++i)
        if (is_cell_separator(row[i])) ++column;
    // A line without separators also ends up here, so ordinary prose is not read as a table; the
    // first cell of a row gets no heading either.
    if (column == 0) return IdLabel::none;
    const size_t cells = cells_of(row).size();
    size_t ls = line_start;
    for (size_t up = 0; up < HEADER_LINES_UP && ls > 0; ++up) {
        // ls - 1 is the line break that ends the line above, so this steps up exactly one line.
        ls = line_start_at(text, ls - 1);
        const Sv line = text.substr(ls, line_end_at(text, ls) - ls);
        const std::vector<Sv> header = cells_of(line);
        // Equal cell counts make the columns comparable and also keep header[column] in range.
        if (header.size() != cells) continue;
        const IdLabel l = last_label_in(header[column]);
        // A label of kind `other` ends the search as well, so a column headed 金額 does not take a
        // label from a table further up.
        if (l != IdLabel::none) return l;
    }
    return IdLabel::none;
}

// Lets a line such as 個人番号： end in its label, as last_label_in with at_end requires; the carriage
// return comes from CRLF line ends.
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

bool is_digit(char32_t c) { return digit_value(c) >= 0; }

// A date begins with a digit, an era name or letter, or a kanji numeral.
bool begins_date(char32_t c) {
    return is_digit(c) || is_one_of_chars(c, U"明大昭平令MTSHRＭＴＳＨＲ〇一二三四五六七八九");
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

// Folds full-width digits to ASCII and leaves out the rest, which is the form the check digit
// functions need: １２-34 becomes 1234.
std::string id_digits(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        const int v = digit_value(c);
        if (v >= 0) out.push_back(static_cast<char>('0' + v));
    }
    return out;
}

// The check digit is the last one. n counts leftwards from the digit beside it, with weights 2 to
// 7 and then 2 to 6. For 123456789018 the sum is 212, the remainder modulo 11 is 3, and 11 - 3 = 8
// matches the last digit.
bool my_number_check_ok(std::string_view d) {
    if (d.size() != 12 || !all_digits(d)) return false;
    int sum = 0;
    for (int n = 1; n <= 11; ++n) {
        const int p = d[11 - n] - '0';
        const int q = n <= 6 ? n + 1 : n - 5;
        sum += p * q;
    }
    const int r = sum % 11;
    // Remainders 0 and 1 would give 11 and 10, which are not single digits, so both map to 0.
    const int check = r <= 1 ? 0 : 11 - r;
    return d[11] - '0' == check;
}

// Here the check digit comes first, and the weights alternate 1, 2 from the right. For
// 7123456789012 the sum is 74, 74 % 9 = 2 and 9 - 2 = 7. The result lies between 1 and 9, so a
// number with a leading 0 fails.
bool corporate_number_check_ok(std::string_view d) {
    if (d.size() != 13 || !all_digits(d)) return false;
    int sum = 0;
    for (int n = 1; n <= 12; ++n) {
        const int p = d[13 - n] - '0';
        sum += p * (n % 2 == 1 ? 1 : 2);
    }
    return d[0] - '0' == 9 - sum % 9;
}

// Counts from the right, taking the last digit once and doubling every second one. Subtracting 9
// equals adding the two digits of the product: 7 doubled is 14, which counts as 5.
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

// Looks in three places, nearest first: the value's own line, the heading of its table column,
// then the line above. The first label found decides, even one of kind `other`, so a foreign label
// nearby hides a fitting one further off.
IdLabel id_label_before(std::u32string_view text, size_t start) {
    start = std::min(start, text.size());
    const size_t ls = line_start_at(text, start);
    size_t from = std::max(ls, start >= LABEL_WINDOW ? start - LABEL_WINDOW : 0);
    // A label governs the next value only: one after another value (its
    // last digit) names that value.
    for (size_t p = start; p > from; --p) {
        // In 電話 0312345678 FAX 0398765432 the search for the second number stops after the first,
        // leaves only FAX between them and does not see 電話.
        if (digit_value(text[p - 1]) >= 0) {
            from = p;
            break;
        }
    }
    const IdLabel same_line = last_label_in(text.substr(from, start - from));
    if (same_line != IdLabel::none) return same_line;
    const IdLabel column = header_label(text, ls, start);
    if (column != IdLabel::none) return column;
    if (ls == 0) return IdLabel::none;
    // ls - 1 is the line break before the value's line; the slice below ends just ahead of it.
    const size_t prev = line_start_at(text, ls - 1);
    const Sv above = strip_label_tail(text.substr(prev, ls - 1 - prev));
    if (above.size() > LABEL_WINDOW) return IdLabel::none;
    // The label must end the line above, so a sentence that merely mentions 個人番号 earlier on does
    // not count.
    return last_label_in(above, true);
}

// The check digit decides only when no label is found. Under its own label it merely sets the
// score, and under a foreign label the match goes whatever the digits say.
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

// Its own label is enough without the check digit. Otherwise the check digit alone decides, and
// unlike in check_my_number a foreign label does not rule the match out.
IdVerdict check_corporate_number(std::u32string_view text, size_t start, size_t end, double score) {
    if (id_label_before(text, start) == IdLabel::corporate_number) return keep(score);
    return corporate_number_check_ok(id_digits(text.substr(start, end - start))) ? keep(score)
                                                                                 : drop();
}

// Nothing in the digits is tested here, so the label is the only evidence, and a match without one
// is dropped.
IdVerdict check_driver_license(std::u32string_view text, size_t start, size_t, double score) {
    return id_label_before(text, start) == IdLabel::driver_license ? keep(score) : drop();
}

// The written form counts for something by itself: without a label the match stays at the
// unlabelled score, and only a foreign label removes it.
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
        // So 1234-567890 is kept without a label and 1234567890 is not.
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
            // Lowered relative to the rule's own score, not set to the fixed unlabelled score as
            // for passports.
            return keep(score - 0.1);
        default:
            return drop();
    }
}

namespace {

// 記号 and 番号 are common words; the card itself must be named on the
// value's line or in the lines above it, as a form names it in its heading.
bool health_insurance_context(Sv text, size_t start) {
    const size_t ls = line_start_at(text, start);
    size_t from = ls;
    // Stops early at the start of the text, where from is 0; otherwise from ends up twenty lines
    // above the value's line.
    for (size_t up = 0; up < HEALTH_CONTEXT_LINES && from > 0; ++up)
        from = line_start_at(text, from - 1);
    const Sv context = text.substr(from, start - from);
    static constexpr Sv WORDS[] = {U"保険", U"被保険者", U"資格確認書"};
    for (Sv w : WORDS)
        if (context.find(w) != Sv::npos) return true;
    return false;
}

}  // namespace

IdVerdict check_health_insurance(std::u32string_view text, size_t start, size_t end, double score) {
    const size_t value = first_of(text, start, end, is_digit);
    // The context is measured up to the value, not up to the match, so words in the label that the
    // match itself includes count too.
    if (value >= end || !health_insurance_context(text, value)) return drop();
    return keep_from(value - start, score);
}

IdVerdict check_health_insurance_number(std::u32string_view text, size_t start, size_t end,
                                        double score) {
    // Takes the last run of digits, where check_health_insurance takes the first: in 記号 12 番号 3456
    // the value is 3456 and nine characters are left out. A match that does not end in a digit
    // leaves value at end and is dropped.
    size_t value = end;
    while (value > start && is_digit(text[value - 1])) --value;
    if (value >= end || !health_insurance_context(text, value)) return drop();
    return keep_from(value - start, score);
}

IdVerdict check_birth_date_after_label(std::u32string_view text, size_t start, size_t end,
                                       double score) {
    // The label itself may hold a note in brackets (（西暦）), never a date.
    size_t value = start;
    while (value < end && text[value] != U'：' && text[value] != U':' && !begins_date(text[value]))
        ++value;
    // Passes over the colon and blanks after it. In 生年月日（西暦）：1990年 the loop above stops at the
    // colon, offset 8, and the value starts at 9.
    value = first_of(text, value, end, begins_date);
    return value < end ? keep_from(value - start, score) : drop();
}

IdVerdict check_extension(std::u32string_view text, size_t start, size_t end, double score) {
    // The value starts at the first digit, so for 内線 123 three characters are left out.
    const size_t value = first_of(text, start, end, is_digit);
    return value < end ? keep_from(value - start, score) : drop();
}

IdVerdict check_after_field_label(std::u32string_view text, size_t start, size_t end,
                                  double score) {
    auto separator = [](char32_t c) {
        return c == U' ' || c == U'\u3000' || c == U'\t' || c == U':' || c == U'：';
    };
    // The label ends at the first blank or colon, and the whole run of separators is skipped: for
    // 部署： 営業部 the value starts at offset 4. A match without a separator, or with nothing after it,
    // is dropped.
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
            // Under its own label a number that fails the Luhn test is kept at the lower score,
            // since a mistyped card number is still confidential.
            return keep(luhn ? score : UNLABELLED_ID_SCORE);
        case IdLabel::none: {
            // Card numbers start with 3 to 6; grouped as printed, or long
            // enough not to be a corporate number.
            const bool issuer = !d.empty() && d[0] >= '3' && d[0] <= '6';
            const bool shape = has_separator(span) || digit_count(span) >= 14;
            // One in ten arbitrary numbers passes the Luhn test, so without a label the first
            // digit and the shape must fit as well.
            return luhn && issuer && shape ? keep(score - 0.1) : drop();
        }
        default:
            return drop();
    }
}

// Dates are common, so only the label makes one a birth date; after 契約日 or 有効期限, or with no label,
// it is dropped.
IdVerdict check_birth_date(std::u32string_view text, size_t start, size_t, double score) {
    return id_label_before(text, start) == IdLabel::birth_date ? keep(score) : drop();
}

// Does not drop a match: the label only chooses the type, and the score stays the same.
IdVerdict check_phone_or_fax(std::u32string_view text, size_t start, size_t, double score) {
    return keep(score, id_label_before(text, start) == IdLabel::fax ? "FAX" : nullptr);
}

}  // namespace mireval
