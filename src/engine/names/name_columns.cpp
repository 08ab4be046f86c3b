#include "name_columns.h"

#include <algorithm>
#include <array>

#include "name_text.h"

namespace mireval::names {

namespace {

// clang-format off
// Headings of a column of names, written whole (blanks taken out).
// Not 担当 or 本人 alone: those head columns of departments and of ticks.
constexpr std::array<std::u32string_view, 22> NAME_HEADINGS = {
    U"担当者", U"従業員", U"社員", U"被保険者", U"被扶養者", U"契約者", U"申請者",
    U"申込者", U"代表者", U"責任者", U"出席者", U"相続人", U"受取人", U"名義人", U"保証人",
    U"連帯保証人", U"代理人", U"入居者", U"同居人", U"利用者", U"カナ", U"ローマ字",
};
// Endings of such headings (従業員名, 被保険者氏名, 口座名義, 代理人名).
constexpr std::array<std::u32string_view, 8> NAME_HEADING_ENDINGS = {
    U"氏名", U"名前", U"者名", U"員名", U"人名", U"名義", U"フリガナ", U"ふりがな",
};
// Headings with such an ending that name no person.
constexpr std::array<std::u32string_view, 2> NOT_NAME_HEADINGS = {U"法人名", U"団体名"};
// What a name cell holds when there is no name to write.
constexpr std::array<std::u32string_view, 12> NO_NAME = {
    U"同上", U"未定", U"なし", U"無し", U"不明", U"空欄", U"該当なし", U"本人", U"省略",
    U"未記入", U"欠員", U"以下余白",
};
// clang-format on

constexpr size_t MAX_HEADING = 16;
constexpr size_t MAX_NAME = 30;

bool in_list(std::u32string_view s, const auto& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19); }

bool is_separator(char32_t c, char32_t sep) {
    return sep == U'|' ? (c == U'|' || c == U'｜') : c == sep;
}

struct Cell {
    size_t start, end;  // without the blanks around it
};

// The cells of one line, or none when it is no row of a table cut by `sep`.
std::vector<Cell> cells_of(std::u32string_view text, size_t begin, size_t end, char32_t sep) {
    std::vector<Cell> out;
    size_t seps = 0, p = begin;
    while (true) {
        size_t q = p;
        while (q < end && !is_separator(text[q], sep)) ++q;
        size_t a = p, b = q;
        while (a < b && is_blank(text[a])) ++a;
        while (b > a && is_blank(text[b - 1])) --b;
        out.push_back({a, b});
        if (q == end) break;
        ++seps;
        p = q + 1;
    }
    if (seps == 0) return {};
    // A frame at either end of the row is no cell.
    if (out.front().start == out.front().end) out.erase(out.begin());
    if (!out.empty() && out.back().start == out.back().end) out.pop_back();
    return out;
}

std::u32string without_blanks(std::u32string_view s) {
    std::u32string out;
    for (char32_t c : s)
        if (!is_blank(c)) out.push_back(c);
    return out;
}

bool names_a_person(std::u32string_view heading) {
    const std::u32string h = without_blanks(heading);
    if (in_list(std::u32string_view(h), NOT_NAME_HEADINGS)) return false;
    if (in_list(std::u32string_view(h), NAME_HEADINGS) || h.starts_with(U"氏名")) return true;
    return std::any_of(NAME_HEADING_ENDINGS.begin(), NAME_HEADING_ENDINGS.end(),
                       [&](std::u32string_view w) { return h.ends_with(w); });
}

// The index of the cell that heads a name column, or npos when the row is
// no heading row.
size_t name_heading(std::u32string_view text, const std::vector<Cell>& row) {
    size_t found = std::u32string_view::npos;
    for (size_t i = 0; i < row.size(); ++i) {
        const std::u32string_view c = text.substr(row[i].start, row[i].end - row[i].start);
        if (c.size() > MAX_HEADING || std::any_of(c.begin(), c.end(), is_digit))
            return std::u32string_view::npos;
        if (found == std::u32string_view::npos && names_a_person(c)) found = i;
    }
    return found;
}

// A markdown rule under the heading (|---|:---:|).
bool is_rule(std::u32string_view text, const std::vector<Cell>& row) {
    for (const Cell& c : row)
        for (size_t i = c.start; i < c.end; ++i)
            if (text[i] != U'-' && text[i] != U':' && text[i] != U'－' && text[i] != U'ー')
                return false;
    return true;
}

bool holds_a_name(std::u32string_view cell) {
    if (cell.size() < 2 || cell.size() > MAX_NAME || in_list(cell, NO_NAME)) return false;
    if (names_a_person(cell)) return false;  // the heading written again
    size_t letters = 0;
    for (char32_t c : cell) {
        if (is_kanji(c) || is_hiragana(c) || is_katakana(c) || is_latin_letter(c)) {
            ++letters;
            continue;
        }
        if (!is_blank(c) &&
            std::u32string_view(U"・･.'’-（）()").find(c) == std::u32string_view::npos)
            return false;
    }
    return letters >= 2;
}

}  // namespace

std::vector<NameColumn> find_name_columns(std::u32string_view text) {
    std::vector<NameColumn> out;
    char32_t sep = 0;  // of the current table; 0: none
    size_t column = std::u32string_view::npos;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find(U'\n', begin);
        if (end == std::u32string_view::npos) end = text.size();
        const size_t next = end + 1;
        if (end > begin && text[end - 1] == U'\r') --end;

        std::vector<Cell> row;
        if (sep != 0) row = cells_of(text, begin, end, sep);
        if (sep != 0 && row.empty()) sep = 0;  // the table ended
        if (sep != 0) {
            const size_t heading = name_heading(text, row);
            if (heading != std::u32string_view::npos) {
                column = heading;
                out.push_back({begin, end, {}});
            } else if (!is_rule(text, row) && column < row.size()) {
                const Cell c = row[column];
                if (holds_a_name(text.substr(c.start, c.end - c.start)))
                    out.back().cells.emplace_back(c.start, c.end);
            }
        } else {
            for (char32_t s : {U'|', U'\t'}) {
                row = cells_of(text, begin, end, s);
                if (row.empty()) continue;
                const size_t heading = name_heading(text, row);
                if (heading == std::u32string_view::npos) continue;
                sep = s;
                column = heading;
                out.push_back({begin, end, {}});
                break;
            }
        }
        begin = next;
    }
    std::erase_if(out, [](const NameColumn& c) { return c.cells.empty(); });
    return out;
}

}  // namespace mireval::names
