// The workbench's fixed vocabulary: window texts, the filter types
// with their labels, the named colours, fonts and sizes, the one style sheet
// built from them, and the shortening rule for texts in cards, log lines and
// audit records.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <QString>

namespace mireval {

inline constexpr const char* WINDOW_TITLE = "Mireval マスキング v1.0 | Brisknote";
extern const char* const DISCLAIMER_TEXT;

// Every type has a tick box, so that a bulk action on the cards on display
// never reaches a type the reviewer filtered out: the last box, OTHER,
// stands for every type without a box of its own (UNKNOWN, a type typed by
// the reviewer).
// clang-format off
inline constexpr std::array<std::string_view, 29> ENTITY_FILTER_TYPES = {
    "PERSON",         "COMPANY",          "ADDRESS",          "EMAIL",
    "PHONE",          "FAX",              "URL",              "MONEY",
    "DATE",           "CONTRACT_ID",      "CORPORATE_NUMBER", "INVOICE_NUMBER",
    "BANK_ACCOUNT",   "PERIOD_DATE",      "RENEWAL_DATE",     "SIGN_BLOCK",
    "MY_NUMBER",      "DRIVER_LICENSE",   "PASSPORT",         "PENSION_NUMBER",
    "RESIDENCE_CARD", "HEALTH_INSURANCE", "CREDIT_CARD",      "BIRTH_DATE",
    "ID",             "PARTIES",          "KEYWORD",          "CUSTOM",
    "OTHER"};
// clang-format on
inline constexpr std::string_view OTHER_FILTER_TYPE = "OTHER";

// Label of a filter type; "" for a type without a tick box of its own.
std::string_view ENTITY_DISPLAY_NAMES(std::string_view type);
bool has_filter_box(std::string_view type);
// The tick box a finding of `type` is filtered by.
std::string_view filter_type_of(std::string_view type);

// The named colours (`primary`, `accent`, `bg`, …) as "#RRGGBB"; "" for an
// unknown key.
QString UI_COLORS(std::string_view key);

struct UiFont {
    int point_size;
    bool bold;
};
// `header`, `header_sub`, `section`, `button`, `button_bold`, `subtext`,
// `subtext_bold`, `log`, `empty_title`, `empty_body`, `status`.
UiFont UI_FONTS(std::string_view key);

namespace UI_SPACING {
inline constexpr int button_height = 34;
inline constexpr int header_height = 62;
inline constexpr int log_height = 90;
inline constexpr int status_height = 30;
}  // namespace UI_SPACING

// The window's style sheet: every colour and font of the layout, addressed
// by object name, so widgets never carry style sheets of their own.
QString build_style_sheet();

// Line breaks become spaces, the ends are trimmed, and a text longer than `n`
// code points becomes its first n − 1 followed by "…".
std::string _short(std::string_view s, size_t n = 28);

}  // namespace mireval
