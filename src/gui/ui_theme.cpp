/*
 * Holds the window's labels, colours and fonts as lookup tables and joins them into one Qt style
 * sheet. build_style_sheet asks UI_COLORS and UI_FONTS for values by key, and small helpers turn
 * them into rules for fonts and for two sizes of button. Separately, a finding's type goes through
 * ENTITY_DISPLAY_NAMES to has_filter_box and on to filter_type_of, which names the tick box that
 * filters it. The tables do not change once built, so the functions can be called in any order,
 * and an unknown key gives an empty or default value rather than an error.
 */
#include "ui_theme.h"

#include <map>

#include "text/utf.h"

namespace mireval {

const char* const DISCLAIMER_TEXT =
    "【Mireval マスキング 免責事項】\n"
    "\n"
    "本ソフトウェアは、文書中の情報抽出およびマスキング作業を支援するツールです。\n"
    "抽出・判定・置換の結果は完全性・正確性を保証しません。\n"
    "提出・開示等の最終判断は利用者の責任において行い、必ず目視で最終確認してください。";

namespace {

// clang-format off
constexpr std::array<std::string_view, ENTITY_FILTER_TYPES.size()> FILTER_LABELS = {
    "氏名",     "会社",   "住所",     "メール",   "電話",       "FAX",    "URL",        "金額",
    "日付",     "契約ID", "法人番号", "登録番号", "口座",       "期間",   "更新日",     "署名欄",
    "個人番号", "免許証", "旅券",     "年金番号", "在留カード", "保険証", "カード番号", "生年月日",
    "ID/番号",  "当事者", "キーワード", "任意",   "その他"};
// clang-format on

const std::map<std::string_view, const char*>& colors() {
    // Built on the first call and shared from then on. The keys are views of string literals,
    // which live as long as the program; a key made from a temporary string would dangle.
    static const std::map<std::string_view, const char*> table = {
        {"primary", "#1F2A44"},   {"primary_hover", "#2A3656"}, {"accent", "#2563EB"},
        {"accent_hover", "#1D4ED8"}, {"success", "#16803C"},    {"success_hover", "#0F6E32"},
        {"bg", "#F5F7FA"},        {"card", "#FFFFFF"},          {"card_alt", "#FAFBFC"},
        {"border", "#E2E8F0"},    {"text", "#1F2937"},          {"subtext", "#64748B"},
        {"hover_bg", "#F1F5F9"}};
    return table;
}

// Point size and a bold flag per role. Several roles hold equal values today, such as log and
// status, but stay separate keys so that one can change without the other.
const std::map<std::string_view, UiFont>& fonts() {
    static const std::map<std::string_view, UiFont> table = {
        {"header", {16, true}},     {"header_sub", {10, false}},  {"section", {12, true}},
        {"button", {11, false}},    {"button_bold", {11, true}},  {"subtext", {10, false}},
        {"subtext_bold", {10, true}}, {"log", {10, false}},       {"empty_title", {14, true}},
        {"empty_body", {11, false}}, {"status", {10, false}}};
    return table;
}

// Looks the key up through UI_FONTS, so an unknown key still gives valid CSS in the fallback font.
// For "section" the result is "font-size: 12pt; font-weight: bold;".
QString font_css(std::string_view key) {
    const UiFont f = UI_FONTS(key);
    return QStringLiteral("font-size: %1pt; font-weight: %2;")
        .arg(f.point_size)
        .arg(f.bold ? "bold" : "normal");
}

// The arguments fill the placeholders by number, not by position in the text: the third argument
// (hover) is %3 although %4 stands before it. All five go into one arg() call, which replaces in a
// single pass, so a percent sign inside an argument is not taken for a placeholder. Hovered and
// pressed buttons share one colour.
QString button_css(const QString& name, const QString& bg, const QString& hover,
                   const QString& fg, std::string_view font) {
    return QStringLiteral(
               "QPushButton#%1 { background: %2; color: %4; border: none; border-radius: 6px; "
               "padding: 0 8px; %5 }\n"
               "QPushButton#%1:hover { background: %3; }\n"
               "QPushButton#%1:pressed { background: %3; }\n")
        .arg(name, bg, hover, fg, font_css(font));
}

// The colour order differs from button_css: here the text colour comes before the hover colour.
// All are strings, so a swapped pair compiles and shows only on screen. The first arg() call fills
// %1 to %4, and the second puts the size into %5, the lowest placeholder left.
QString small_button_css(const QString& name, const QString& bg, const QString& fg,
                         const QString& hover, int pt) {
    return QStringLiteral(
               "QPushButton#%1 { background: %2; color: %3; border: none; border-radius: 4px; "
               "padding: 0 2px; font-size: %5pt; }\n"
               "QPushButton#%1:hover { background: %4; }\n")
        .arg(name, bg, fg, hover)
        .arg(pt);
}

}  // namespace

// Pairs the two arrays by index: COMPANY stands at index 1 in ENTITY_FILTER_TYPES, so it gets the
// label at index 1. A type added or moved there must be added or moved in FILTER_LABELS too; their
// lengths are tied, but a label left out would only leave an empty view at the end.
std::string_view ENTITY_DISPLAY_NAMES(std::string_view type) {
    for (size_t i = 0; i < ENTITY_FILTER_TYPES.size(); ++i)
        if (ENTITY_FILTER_TYPES[i] == type) return FILTER_LABELS[i];
    return {};
}

// OTHER does have a label, so it is ruled out by name: it is the box for types that lack one.
// PERSON gives true, OTHER and UNKNOWN give false.
bool has_filter_box(std::string_view type) {
    return type != OTHER_FILTER_TYPE && !ENTITY_DISPLAY_NAMES(type).empty();
}

// PERSON stays PERSON, while UNKNOWN and OTHER both give OTHER. A type with its own box is
// returned as the caller's own view, so the result lives no longer than the string passed in.
std::string_view filter_type_of(std::string_view type) {
    return has_filter_box(type) ? type : OTHER_FILTER_TYPE;
}

QString UI_COLORS(std::string_view key) {
    auto it = colors().find(key);
    // An unknown key gives a null QString, which a style rule takes in as an empty value; a
    // misspelt key therefore raises no error and shows only as a missing colour.
    return it == colors().end() ? QString() : QString::fromLatin1(it->second);
}

UiFont UI_FONTS(std::string_view key) {
    auto it = fonts().find(key);
    // The fallback is 10 pt normal, the same as the subtext and log entries.
    return it == fonts().end() ? UiFont{10, false} : it->second;
}

// Appends rules in the order of the window's areas, from the header down to the status bar. The
// object names after each # must match those set on the widgets, since a rule for an unknown name
// simply has no effect.
QString build_style_sheet() {
    // Shortens the many lookups below; the keys must be those of the table in colors().
    auto c = [](std::string_view k) { return UI_COLORS(k); };
    QString s;
    s += QStringLiteral("QMainWindow, QWidget#central { background: %1; }\n").arg(c("bg"));
    s += QStringLiteral("QFrame#header { background: %1; border: none; border-bottom: 1px solid %2; }\n")
             .arg(c("card"), c("border"));
    s += QStringLiteral("QLabel#headerTitle { color: %1; %2 }\n").arg(c("primary"), font_css("header"));
    s += QStringLiteral("QLabel#headerSub { color: %1; %2 }\n").arg(c("subtext"), font_css("header_sub"));
    s += QStringLiteral("QFrame#toolbar { background: %1; border: none; border-bottom: 1px solid %2; }\n")
             .arg(c("bg"), c("border"));
    // The last argument is a font key, not CSS: button_css expands it. Open and save use the bold
    // variant, the other toolbar buttons the normal one.
    s += button_css("openButton", c("primary"), c("primary_hover"), "#FFFFFF", "button_bold");
    s += button_css("rerunButton", c("accent"), c("accent_hover"), "#FFFFFF", "button");
    s += button_css("manualAddButton", c("accent"), c("accent_hover"), "#FFFFFF", "button");
    s += button_css("reportButton", "#37414F", "#252C36", "#FFFFFF", "button");
    s += button_css("saveButton", c("success"), c("success_hover"), "#FFFFFF", "button_bold");
    // Has no fill of its own, so the toolbar shows through until the pointer is over it.
    s += button_css("disclaimerButton", "transparent", c("hover_bg"), c("subtext"), "button");
    s += QStringLiteral(
             "QComboBox#maskCombo { background: %1; color: %2; border: 1px solid %3; "
             "border-radius: 6px; padding: 0 8px; %4 }\n"
             "QComboBox#maskCombo QAbstractItemView { background: %1; color: %2; "
             "selection-background-color: %5; }\n")
             .arg(c("card"), c("text"), c("border"), font_css("button"), c("hover_bg"));
    s += QStringLiteral("QWidget#mainArea { background: %1; }\n").arg(c("bg"));
    s += QStringLiteral("QFrame#detectionColumn { background: #fafafa; border: 1px solid #e0e0e0; }\n");
    s += QStringLiteral(
        "QFrame#filterSection { background: #ffffff; border: 1px solid #e0e0e0; border-radius: 4px; }\n"
        "QLabel#filterTitle { color: #1a237e; font-size: 10pt; font-weight: bold; }\n"
        "QCheckBox#filterCheck { font-size: 10pt; color: #1F2937; spacing: 4px; }\n"
        "QCheckBox#filterCheck::indicator { width: 14px; height: 14px; }\n");
    s += small_button_css("filterAllButton", "#cfd8dc", "#1a237e", "#b0bec5", 9);
    s += small_button_css("filterClearButton", "#eceff1", "#37474f", "#cfd8dc", 9);
    s += QStringLiteral(
             "QLineEdit#searchEntry { background: %1; color: %2; border: 1px solid %3; "
             "border-radius: 4px; padding: 3px 6px; font-size: 10pt; }\n")
             .arg(c("card"), c("text"), c("border"));
    // The hover rule excludes the checked segment, so pointing at the active view does not cover
    // its accent colour.
    s += QStringLiteral(
             "QPushButton#viewSegment { background: #e8eaf0; color: %1; border: none; "
             "padding: 4px 0; font-size: 10pt; }\n"
             "QPushButton#viewSegment:checked { background: %2; color: #FFFFFF; font-weight: bold; }\n"
             "QPushButton#viewSegment:hover:!checked { background: #dde1ea; }\n")
             .arg(c("text"), c("accent"));
    // These two colour sets are repeated for maskOnceButton and keepOnceButton below, so that
    // masking looks red and keeping green both in bulk and on one card. Change them together.
    s += small_button_css("bulkMaskButton", "#fce4ec", "#c62828", "#f8bbd0", 10);
    s += small_button_css("bulkKeepButton", "#e8f5e9", "#2e7d32", "#c8e6c9", 10);
    s += QStringLiteral("QAbstractScrollArea#detectionList { background: #fafafa; border: none; }\n"
                        "QWidget#detectionListViewport { background: #fafafa; }\n"
                        "QLabel#listEmptyLabel { color: #546e7a; font-size: 10pt; }\n");
    // Detection cards.
    s += QStringLiteral(
        "QLabel#cardTitle { color: #1a237e; font-size: 11pt; font-weight: bold; }\n"
        "QLabel#cardValue { color: #546e7a; font-size: 11pt; }\n"
        "QLabel#cardRule { color: #90a4ae; font-size: 9pt; }\n"
        "QLabel#cardContext { color: #b0bec5; font-size: 9pt; }\n"
        "QLabel#cardPage { color: #4527a0; font-size: 10pt; }\n"
        "QFrame#cardRuleLine { background: #e0e0e0; border: none; }\n");
    s += small_button_css("cardEditButton", "#cfd8dc", "#1a237e", "#b0bec5", 10);
    s += small_button_css("keepOnceButton", "#e8f5e9", "#2e7d32", "#c8e6c9", 9);
    s += small_button_css("maskOnceButton", "#fce4ec", "#c62828", "#f8bbd0", 9);
    s += small_button_css("alwaysKeepButton", "#e0f2f1", "#00695c", "#b2dfdb", 9);
    s += small_button_css("alwaysCompanyButton", "#fff3e0", "#e65100", "#ffe0b2", 9);
    // Text panes.
    s += QStringLiteral(
             "QFrame#paneFrame { background: %1; border: 1px solid %2; border-radius: 6px; }\n"
             "QLabel#paneTitle { color: %3; %4 }\n"
             "QLabel#paneSubtitle { color: %5; %6 }\n"
             "QPlainTextEdit#paneText { background: %1; color: #1F2937; border: none; "
             "font-size: 13pt; }\n")
             .arg(c("card"), c("border"), c("primary"), font_css("section"), c("subtext"),
                  font_css("subtext"));
    s += QStringLiteral(
             "QFrame#emptyCard { background: %1; border: none; border-radius: 8px; }\n"
             "QLabel#emptyTitle { color: %2; %3 }\n"
             "QLabel#emptyStep { color: %4; %5 }\n"
             "QLabel#emptyTail { color: %6; %7 }\n")
             .arg(c("card_alt"), c("primary"), font_css("empty_title"), c("text"),
                  font_css("empty_body"), c("subtext"), font_css("subtext"));
    // Log panel and status bar.
    s += QStringLiteral(
             "QFrame#logPanel { background: %1; border: none; }\n"
             "QLabel#logLabel { color: %2; %3 }\n"
             "QPlainTextEdit#logText { background: %4; color: #1F2937; border: 1px solid %5; %6 }\n")
             .arg(c("bg"), c("subtext"), font_css("subtext_bold"), c("card"), c("border"),
                  font_css("log"));
    // %2 serves twice, as the line above the status bar and as the unfilled track of the progress
    // bar, so a new border colour changes both.
    s += QStringLiteral(
             "QFrame#statusBar { background: %1; border: none; border-top: 1px solid %2; }\n"
             "QLabel#statusLine { color: %3; %4 }\n"
             "QLabel#detailLabel { color: #1a237e; font-size: 10pt; }\n"
             "QProgressBar#progressBar { background: %2; border: none; border-radius: 4px; }\n"
             "QProgressBar#progressBar::chunk { background: %5; border-radius: 4px; }\n")
             .arg(c("card"), c("border"), c("subtext"), font_css("status"), c("accent"));
    s += QStringLiteral("QMenu { font-size: 10pt; }\n");
    // A focus ring that can be seen: keyboard users must know where Delete,
    // Enter and Space go.
    s += QStringLiteral(
             "QPushButton:focus, QComboBox:focus, QCheckBox:focus { outline: none; "
             "border: 2px solid %1; }\n"
             "QLineEdit:focus { border: 2px solid %1; }\n"
             "QAbstractScrollArea#detectionList:focus { border: 2px solid %1; }\n")
             .arg("#F59E0B");
    return s;
}

// Works on code points rather than bytes, so a Japanese character of three bytes is not cut apart.
// With n = 5 the eight characters of "株式会社ABC" become "株式会社…", five in all with the ellipsis.
std::string _short(std::string_view s, size_t n) {
    std::u32string t = from_utf8(s);
    // Done before the trim, so breaks at either end go with the other blanks. Inside the text a CR
    // LF pair becomes two spaces.
    for (auto& ch : t)
        if (ch == U'\r' || ch == U'\n') ch = U' ';
    std::u32string_view v = strip(t);
    if (v.size() <= n) return to_utf8(v);
    // Without this test n - 1 would wrap to the largest size_t, and the whole text would come back
    // with an ellipsis added.
    if (n == 0) return "";
    std::u32string out(v.substr(0, n - 1));
    out += U'…';
    return to_utf8(out);
}

}  // namespace mireval
