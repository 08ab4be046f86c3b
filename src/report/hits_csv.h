// The hits CSV: one row per hit for outside audit. UTF-8 with a byte-order
// mark (so spreadsheets read the Japanese correctly), comma-separated,
// records ending in CR LF, a field quoted only when it holds a comma, a
// double quote or a line break; booleans as "True" / "False". A field that a
// spreadsheet would take for a formula (starting with =, +, -, @, a tab or a
// carriage return) is quoted with a ' before it, so it stays text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "report_hit.h"

namespace mireval {

// Writes the CSV for `hits`, header row first, row by row to `csv`.
void write_hits_csv(std::ostream& csv, const ReportHitSource& hits);

// The same CSV as one text.
std::string hits_csv_text(const ReportHitSource& hits);

// Writes the CSV to `out_path` in one step, creating its folder, without
// holding the whole text.
void _export_hits_csv(const ReportHitSource& hits, const std::string& out_path);

}  // namespace mireval
