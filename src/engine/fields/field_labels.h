// The labels of fields whose value is personal or confidential, and the type
// a value is masked as: one table for the detector of labelled identifiers in
// any text and for the OCR route, which also masks what the recogniser made
// of the value of a mail, web or phone field.
//
// Immutable tables; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mireval {

struct FieldLabel {
    std::u32string_view label;
    const char* entity_type;
    // A number or code that identifies a person or a contract, which no
    // pattern of the catalogue knows by its shape (住民票コード, 社員番号,
    // 車両番号), or an address that may lack its prefecture: its value is
    // masked in any text.
    bool identifier;
};

// Every label, a longer one before a shorter one it starts with
// (メールアドレス before メール).
std::span<const FieldLabel> field_labels();

// The label `line` starts with, followed by a colon; `value_from` is set to
// the offset (in `line`) after the colon. Nothing when it starts with none.
const FieldLabel* field_label_at(std::u32string_view line, size_t& value_from);

// The value of a field whose label ends at `label_end` in `text`: after
// blanks, a colon or a cell's bar (at least one of them), up to the end of
// the line at `line_end`, the cell, a tab or two blanks, and at most `max`
// characters; without blanks, 。 or a carriage return at its end. `cut`: the
// value ran on past `max`. Nothing when no separator follows the label.
struct FieldValue {
    size_t start = 0;
    size_t end = 0;
    bool cut = false;
};
std::optional<FieldValue> field_value_after(std::u32string_view text, size_t label_end, size_t line_end,
                                            size_t max);

}  // namespace mireval
