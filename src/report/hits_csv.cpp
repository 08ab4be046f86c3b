#include "hits_csv.h"

#include <sstream>

#include "atomic_io.h"
#include "audit_log.h"
#include "report_common.h"
#include "report_summary.h"

namespace mireval {

namespace {

using json = nlohmann::ordered_json;

std::string field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string boolean(bool v) { return v ? "True" : "False"; }

// Numbers as the reports write them: integers in decimal, floats in the
// shortest form that reads back ("0.99", "1.0").
std::string number(const json& v) {
    if (v.is_null()) return "";
    if (v.is_number_float()) return _canonical_json(v);
    return report_detail::as_text(v);
}

}  // namespace

void write_hits_csv(std::ostream& csv, const json& hits) {
    static const char* const COLUMNS[] = {"entity_type", "start",   "end",         "original", "replacement",
                                          "score",       "reason",  "source",      "rule_id",  "description",
                                          "page_idx",    "enabled", "review_flag", "action_state"};
    std::string out = "\xEF\xBB\xBF";
    for (size_t i = 0; i < std::size(COLUMNS); ++i) {
        if (i) out += ',';
        out += COLUMNS[i];
    }
    out += "\r\n";
    csv << out;
    if (!hits.is_array()) return;
    for (const json& h : hits) {
        using report_detail::as_text;
        using report_detail::get;
        const json& enabled = get(h, "enabled");
        const json& review = get(h, "review_flag");
        const std::string row[] = {
            as_text(get(h, "entity_type")),
            number(get(h, "start")),
            number(get(h, "end")),
            as_text(get(h, "original")),
            as_text(get(h, "replacement")),
            number(get(h, "score")),
            as_text(get(h, "reason")),
            as_text(get(h, "source")),
            as_text(get(h, "rule_id")),
            as_text(get(h, "description")),
            number(get(h, "page_idx")),
            enabled.is_null() ? boolean(true) : boolean(report_detail::truthy(enabled)),
            review.is_null() ? boolean(false) : boolean(report_detail::truthy(review)),
            derive_action_state(h),
        };
        out.clear();
        for (size_t i = 0; i < std::size(row); ++i) {
            if (i) out += ',';
            out += field(row[i]);
        }
        out += "\r\n";
        csv << out;
    }
}

std::string hits_csv_text(const json& hits) {
    std::ostringstream csv;
    write_hits_csv(csv, hits);
    return std::move(csv).str();
}

void _export_hits_csv(const json& hits, const std::string& out_path) {
    atomic_write_stream(out_path, [&](std::ostream& csv) { write_hits_csv(csv, hits); });
}

}  // namespace mireval
