// Identifier validators: the check digits of the individual number (個人番号)
// and the corporate number (法人番号), Luhn for payment cards, and the label
// test that tells an identifier from any other number of its shape. A check
// digit passes for one random number in ten or so, so it is proof only
// together with a label; the row checks below weigh the two.
//
// Pure functions of the text and a half-open span [start, end) of code
// points; none reads outside the text. Digits may be ASCII or full-width.
#pragma once

#include <string>
#include <string_view>

namespace mireval {

// The decimal digits of `s` (ASCII or full-width) as ASCII, in order; every
// other character is skipped.
std::string id_digits(std::u32string_view s);

// 12 digits whose last is the check digit of the first eleven (weights 2-7
// then 2-6 from the right, modulus 11). False for any other length.
bool my_number_check_ok(std::string_view digits);
// 13 digits whose first is the check digit of the other twelve (weights 1, 2
// alternating from the right, 9 minus the sum modulo 9).
bool corporate_number_check_ok(std::string_view digits);
// The Luhn sum of the digits is a multiple of ten (at least two digits).
bool luhn_ok(std::string_view digits);

// What the label governing a value names.
enum class IdLabel {
    none,
    my_number,
    corporate_number,
    driver_license,
    passport,
    pension,
    residence_card,
    health_insurance,
    credit_card,
    birth_date,
    phone,
    fax,
    other,  // a label of some other number: an order, an article, an account
};

// The label that governs a value starting at `start`: the label word ending
// closest before it on its line (at most 40 characters back); in a table row
// (cells between ｜, | or tabs) the header cell of its column a few lines
// up; else a line above that holds a label alone.
IdLabel id_label_before(std::u32string_view text, size_t start);

// The verdict of a row check on one match: dropped, or kept with a score
// (below the review threshold for a shape without its label), when set a
// type other than the row's, and the length of a field label the match
// begins with and the finding leaves out. Rows match their label with the
// value rather than behind a lookbehind, since the label's width varies.
struct IdVerdict {
    bool keep = false;
    double score = 0.0;
    const char* entity_type = nullptr;
    size_t label_length = 0;
};
using IdCheck = IdVerdict (*)(std::u32string_view text, size_t start, size_t end, double score);

// The row checks the catalogue's identifier rows name.
IdVerdict check_my_number(std::u32string_view text, size_t start, size_t end, double score);
IdVerdict check_corporate_number(std::u32string_view text, size_t start, size_t end, double score);
IdVerdict check_driver_license(std::u32string_view text, size_t start, size_t end, double score);
IdVerdict check_passport(std::u32string_view text, size_t start, size_t end, double score);
IdVerdict check_pension_number(std::u32string_view text, size_t start, size_t end, double score);
IdVerdict check_residence_card(std::u32string_view text, size_t start, size_t end, double score);
// The health insurance rows: the value is the first run of digits after the
// label (記号：1234, 記号・番号：1234・56, 保険者番号：06123456), or for the
// number after a symbol the last run.
IdVerdict check_health_insurance(std::u32string_view text, size_t start, size_t end, double score);
IdVerdict check_health_insurance_number(std::u32string_view text, size_t start, size_t end,
                                        double score);
IdVerdict check_credit_card(std::u32string_view text, size_t start, size_t end, double score);
// A date after its birth-date label on the same line (the label is left out).
IdVerdict check_birth_date_after_label(std::u32string_view text, size_t start, size_t end,
                                       double score);
// An extension number after 内線 / ext. (the label is left out).
IdVerdict check_extension(std::u32string_view text, size_t start, size_t end, double score);
// A name after its field label: the finding starts after the separators
// that follow the label (署名：, 氏名（自署）：, 担当 ).
IdVerdict check_after_field_label(std::u32string_view text, size_t start, size_t end, double score);
// A date under a birth-date label (the header of its column, the line above).
IdVerdict check_birth_date(std::u32string_view text, size_t start, size_t end, double score);
// A phone number after a fax label is a FAX finding.
IdVerdict check_phone_or_fax(std::u32string_view text, size_t start, size_t end, double score);

// The score an identifier gets when only its shape (and check digit) speaks
// for it: under the default review threshold, so a reviewer sees it.
inline constexpr double UNLABELLED_ID_SCORE = 0.6;

}  // namespace mireval
