/*
 * Turns report hits into CSV text, one row per hit under a fixed header. A single writer streams
 * the rows to whatever stream it is given; the string and file entry points both wrap it, so they
 * yield the same bytes for the same hits. Each row's cells pass through one quoting helper before
 * they are joined.
 */
#include "hits_csv.h"

#include <sstream>
#include <string_view>

#include "atomic_io.h"
#include "audit_log.h"
#include "report_summary.h"

namespace mireval {

namespace {

using json = nlohmann::ordered_json;

std::string field(const std::string& value) {
    // A spreadsheet runs a cell that starts like a formula; the quote mark
    // makes it text, and the quotes keep the mark from being read as data.
    const bool formula =
        !value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos;
    // Plain values go out bare; a comma, quote or line break would otherwise split the cell or
    // row.
    if (!formula && value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = formula ? "\"'" : "\"";
    for (char c : value) {
        // Inner quotes are doubled, so =A"B leaves as "'=A""B".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string boolean(bool v) { return v ? "True" : "False"; }

// A real number in the shortest form that reads back ("0.99", "1.0").
std::string real(double v) { return _canonical_json(json(v)); }

}  // namespace

void write_hits_csv(std::ostream& csv, const ReportHitSource& hits) {
    static const char* const COLUMNS[] = {"entity_type", "start",   "end",         "original", "replacement",
                                          "score",       "reason",  "source",      "rule_id",  "description",
                                          "page_idx",    "enabled", "review_flag", "action_state"};
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding; it must precede
    // the header.
    std::string out = "\xEF\xBB\xBF";
    for (size_t i = 0; i < std::size(COLUMNS); ++i) {
        if (i) out += ',';
        out += COLUMNS[i];
    }
    out += "\r\n";
    csv << out;
    hits.for_each([&](const ReportHit& h) {
        // Cells match COLUMNS by position alone, so add or move both together. A hit without a
        // page gets an empty cell, distinct from page 0.
        const std::string row[] = {
            h.entity_type,
            std::to_string(h.start),
            std::to_string(h.end),
            h.original,
            h.replacement,
            real(h.score),
            h.reason,
            h.source,
            h.rule_id,
            h.description,
            h.page_idx ? std::to_string(*h.page_idx) : std::string(),
            boolean(h.enabled),
            boolean(h.review_flag),
            derive_action_state(h),
        };
        // The header's buffer is reused for each row, hence the clear.
        out.clear();
        for (size_t i = 0; i < std::size(row); ++i) {
            if (i) out += ',';
            out += field(row[i]);
        }
        out += "\r\n";
        csv << out;
    });
}

std::string hits_csv_text(const ReportHitSource& hits) {
    std::ostringstream csv;
    write_hits_csv(csv, hits);
    return std::move(csv).str();
}

void _export_hits_csv(const ReportHitSource& hits, const std::string& out_path) {
    atomic_write_stream(out_path, [&](std::ostream& csv) { write_hits_csv(csv, hits); });
}

}  // namespace mireval
