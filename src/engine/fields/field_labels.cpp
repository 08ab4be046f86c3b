/*
 * Keeps the constant table of field labels and the two steps that read a field: finding the label
 * a line starts with, and finding where the value after a label begins and ends. field_label_at
 * walks the table in order and takes the first entry that fits, so the order of the rows is part
 * of its result. field_value_after does not look at the table; its caller passes the offset where
 * a label ended. Both work in code point offsets.
 */
#include "fields/field_labels.h"

namespace mireval {

namespace {

// clang-format off
constexpr FieldLabel FIELD_LABELS[] = {
    {U"メールアドレス", "EMAIL", false}, {U"メール", "EMAIL", false}, {U"E-mail", "EMAIL", false},
    {U"Email", "EMAIL", false}, {U"e-mail", "EMAIL", false}, {U"ウェブサイト", "URL", false},
    {U"ホームページ", "URL", false}, {U"URL", "URL", false}, {U"Web", "URL", false},
    {U"電話番号", "PHONE", false}, {U"電話", "PHONE", false}, {U"TEL", "PHONE", false},
    {U"Tel", "PHONE", false}, {U"携帯", "PHONE", false}, {U"FAX", "FAX", false},
    {U"Fax", "FAX", false}, {U"登録番号", "INVOICE_NUMBER", false},
    {U"法人番号", "CORPORATE_NUMBER", false}, {U"契約番号", "CONTRACT_ID", false},
    {U"案件No", "CONTRACT_ID", false}, {U"口座番号", "BANK_ACCOUNT", false},
    {U"個人番号", "MY_NUMBER", false}, {U"マイナンバー", "MY_NUMBER", false},
    // Identifiers of persons that have no shape of their own.
    {U"住民票コード", "ID", true}, {U"雇用保険被保険者番号", "ID", true},
    {U"特別永住者証明書番号", "RESIDENCE_CARD", true}, {U"身体障害者手帳番号", "ID", true},
    {U"精神障害者保健福祉手帳番号", "ID", true}, {U"障害者手帳番号", "ID", true},
    {U"療育手帳番号", "ID", true}, {U"社員番号", "ID", true}, {U"社員ID", "ID", true},
    {U"従業員番号", "ID", true}, {U"従業員ID", "ID", true}, {U"職員番号", "ID", true},
    {U"学籍番号", "ID", true}, {U"学生番号", "ID", true}, {U"生徒番号", "ID", true},
    {U"患者番号", "ID", true}, {U"患者ID", "ID", true}, {U"カルテ番号", "ID", true},
    {U"診察券番号", "ID", true}, {U"会員番号", "ID", true}, {U"会員ID", "ID", true},
    {U"顧客番号", "ID", true}, {U"顧客ID", "ID", true}, {U"お客様番号", "ID", true},
    {U"契約者番号", "ID", true}, {U"利用者番号", "ID", true}, {U"利用者ID", "ID", true},
    {U"ユーザーID", "ID", true}, {U"ユーザID", "ID", true}, {U"ログインID", "ID", true},
    {U"アカウントID", "ID", true}, {U"保険証券番号", "ID", true}, {U"証券番号", "ID", true},
    {U"受験番号", "ID", true}, {U"受講者番号", "ID", true}, {U"自動車登録番号", "ID", true},
    {U"車両番号", "ID", true}, {U"ナンバープレート", "ID", true}, {U"IPアドレス", "ID", true},
    // Accounts and the secrets that open them.
    {U"パスワード", "ID", true}, {U"Password", "ID", true}, {U"PW", "ID", true},
    {U"暗証番号", "ID", true}, {U"PIN", "ID", true}, {U"LINE ID", "ID", true}, {U"LINE", "ID", true},
    {U"Twitter", "ID", true}, {U"Instagram", "ID", true}, {U"Facebook", "ID", true},
    {U"Skype", "ID", true}, {U"ID", "ID", true},
    // Addresses, whose value may lack the prefecture the patterns start from.
    {U"本店所在地", "ADDRESS", true}, {U"所在地", "ADDRESS", true}, {U"現住所", "ADDRESS", true},
    {U"自宅住所", "ADDRESS", true}, {U"送付先住所", "ADDRESS", true}, {U"連絡先住所", "ADDRESS", true},
    {U"勤務先住所", "ADDRESS", true}, {U"住所", "ADDRESS", true}, {U"居所", "ADDRESS", true},
    // The reading of a name, which spells it out.
    {U"ふりがな", "PERSON", true}, {U"フリガナ", "PERSON", true}, {U"よみがな", "PERSON", true},
    {U"氏名カナ", "PERSON", true}, {U"カナ氏名", "PERSON", true},
};
// clang-format on

}  // namespace

// The span views static storage, so it and pointers to its rows stay valid for the whole run.
std::span<const FieldLabel> field_labels() { return FIELD_LABELS; }

// Needs label_end <= line_end <= text.size(), as characters are read up to line_end unchecked. For
// 社員番号：E-100 with label_end 4, v stops at 5 and the result is [5, 10).
std::optional<FieldValue> field_value_after(std::u32string_view text, size_t label_end, size_t line_end,
                                            size_t max) {
    auto blank = [](char32_t c) { return c == U' ' || c == U'\u3000' || c == U'\t'; };
    auto bar = [](char32_t c) { return c == U'｜' || c == U'|'; };
    size_t v = label_end;
    while (v < line_end && (blank(text[v]) || text[v] == U'：' || text[v] == U':' || bar(text[v]))) ++v;
    // A separator with nothing after it still gives a result, an empty span with start equal to
    // end, so callers must test the length.
    if (v == label_end) return std::nullopt;
    size_t e = v;
    // A single blank stays inside the value, as in 品川 300 あ 12-34; only a second blank right after
    // it ends the value.
    while (e < line_end && e - v < max && !bar(text[e]) && text[e] != U'\t' &&
           !(blank(text[e]) && e + 1 < line_end && blank(text[e + 1])))
        ++e;
    // Taken before the trimming below, which moves e back and would hide that the limit was
    // reached.
    const bool cut = e < line_end && e - v >= max;
    while (e > v && (blank(text[e - 1]) || text[e - 1] == U'。' || text[e - 1] == U'\r')) --e;
    return FieldValue{v, e, cut};
}

// value_from is written on a match only; on a null result the caller's variable keeps its old
// value.
const FieldLabel* field_label_at(std::u32string_view line, size_t& value_from) {
    for (const FieldLabel& f : FIELD_LABELS) {
        // A line no longer than the label has no room for the colon, and the size test keeps the
        // index below in range.
        if (line.size() <= f.label.size() || line.substr(0, f.label.size()) != f.label) continue;
        const char32_t colon = line[f.label.size()];
        if (colon != U':' && colon != U'：') continue;
        value_from = f.label.size() + 1;
        return &f;
    }
    return nullptr;
}

}  // namespace mireval
