#include "fields/labelled_identifiers.h"

#include "fields/field_labels.h"
#include "names/name_text.h"

namespace mireval {

namespace {

using names::is_blank;

// A value longer than this is prose, not an identifier.
constexpr size_t MAX_VALUE = 40;

bool is_cell_bar(char32_t c) { return c == U'｜' || c == U'|'; }

bool letter_or_digit(char32_t c) {
    return names::is_latin_or_digit(c);
}

}  // namespace

std::vector<Finding> LabelledIdentifierDetector::detect(const DetectionInput& in) const {
    static const SharedText rule{std::string(LABELLED_IDENTIFIER_RULE)};
    static const SharedText description = "識別番号の欄の値（ラベル＋値）";
    const std::u32string_view text = in.text;
    std::vector<Finding> out;
    // A label at a line's head or right after a cell's bar.
    auto value_of = [&](size_t p, size_t line_end) {
        for (const FieldLabel& f : field_labels()) {
            if (!f.identifier || text.substr(p, f.label.size()) != f.label) continue;
            size_t v = p + f.label.size();
            bool separated = false;
            while (v < line_end && (is_blank(text[v]) || text[v] == U'：' || text[v] == U':' ||
                                    is_cell_bar(text[v]))) {
                separated = true;
                ++v;
            }
            if (!separated) return;
            size_t e = v;
            while (e < line_end && e - v < MAX_VALUE && !is_cell_bar(text[e]) && text[e] != U'\t' &&
                   !(is_blank(text[e]) && e + 1 < line_end && is_blank(text[e + 1])))
                ++e;
            while (e > v && (is_blank(text[e - 1]) || text[e - 1] == U'。' || text[e - 1] == U'\r')) --e;
            size_t alnum = 0;
            for (size_t i = v; i < e; ++i) alnum += letter_or_digit(text[i]);
            if (alnum < 2 || (e < line_end && e - v >= MAX_VALUE)) return;
            Finding fd;
            fd.start = v;
            fd.end = e;
            fd.entity_type = SharedText(f.entity_type);
            fd.score = 0.9;
            fd.pattern = rule;
            fd.rule_id = rule;
            fd.description = description;
            out.push_back(std::move(fd));
            return;
        }
    };
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) end = text.size();
        size_t p = line;
        while (p < end && is_blank(text[p])) ++p;
        value_of(p, end);
        for (size_t q = p; q < end; ++q)
            if (is_cell_bar(text[q]) && q + 1 < end) {
                size_t c = q + 1;
                while (c < end && is_blank(text[c])) ++c;
                value_of(c, end);
            }
        line = end + 1;
    }
    return out;
}

}  // namespace mireval
