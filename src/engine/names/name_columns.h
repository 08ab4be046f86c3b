// The name columns of tables written as text: rows are lines cut into cells
// by ｜, | or tabs, and a heading row (short cells, no digits) with a cell
// that names a person (氏名, 名前, 氏　名, 担当者, 従業員名, 被保険者氏名,
// フリガナ, ...) makes the same cell of each row below it, down to the first
// line that is no row of that table, a name, whatever the words are: the
// heading is the cue a reader relies on, and a name column holds rare and
// foreign names that no dictionary knows.
//
// A key-value table (｜氏名｜山田太郎｜) has a row of the same shape as a
// heading; the caller tells them apart by what it found in the row.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mireval::names {

struct NameColumn {
    size_t heading_start = 0;  // the heading row, as a half-open span
    size_t heading_end = 0;
    // The name cells below it without their surrounding blanks, in text
    // order; cells that hold no name (blank, 同上, digits) are left out.
    std::vector<std::pair<size_t, size_t>> cells;
};

std::vector<NameColumn> find_name_columns(std::u32string_view text);

}  // namespace mireval::names
