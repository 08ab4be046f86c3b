// The side-by-side HTML report: one self-contained page (inline styles and
// script) with the pipelines' warnings, the PDF post-check verdict and the
// summary cards at the top, and below two panes kept in step while
// scrolling: the original text with every finding marked, and the masked
// text. Mark ids "mNNNNNN" follow the hit's position in `hits` and match the
// review payload's `mark_id`.
//
// Every text that comes from the document or the report is HTML-escaped, so
// nothing in a document can inject markup. Missing report keys are never an
// error; a hit without whole-number `start`/`end` is (Error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mireval {

using json = nlohmann::ordered_json;

// Builds the page and writes it to `out_html_path` (UTF-8 without byte-order
// mark, platform line separators), creating the folder when missing and
// replacing the file in one step. Throws Error when it cannot be written.
void export_html_side_by_side(const std::u32string& original_text,
                              const std::u32string& masked_text, const json& report,
                              const std::string& out_html_path);

// Internal builders, exposed for tests. Each returns "" when it has nothing
// to show.

// &, <, >, " and ' as character references; with `line_breaks`, every LF
// then becomes <br> (a CR stays).
std::string _escape(std::string_view text, bool line_breaks = true);
// "512 B", "1.5 KB", "3.00 MB"; "" when the value is not a whole number.
std::string _fmt_size(const json& value);
// "-" when empty; else the first 16 characters, plus "…" when longer.
std::string _fmt_sha256(const json& value);

// The original text, escaped, with each hit wrapped in
// <mark id="mNNNNNN" class="mk">. Overlapping hits nest: a hit that starts
// inside another one is cut at that one's end, so the markup stays well formed.
std::string _inject_marks(const std::u32string& original_text, const json& hits);

// One row of a key-value table. An absent or empty `value` shows "-"; a
// `markup` value is inserted as it is (it was escaped when it was built).
struct KvItem {
    std::string label;
    json value;
    bool markup = false;
};
std::string _kv_table(const std::vector<KvItem>& items);

std::string _render_overview_card(const json& report);
std::string _render_input_file_card(const json& input_file);
// With `run_warned`, a "pass" of the post-check shows as "warn": the run left
// warnings of its own (pdf_warnings, docx_warnings).
std::string _render_output_file_card(const json& output_file, bool run_warned = false);
std::string _render_entity_stats_card(const json& entity_stats);
std::string _render_user_actions_card(const json& user_actions_summary);
std::string _render_post_check_summary_card(const json& post_check_summary);
std::string _render_audit_chain_card(const json& audit_chain_summary);
std::string _render_summary_panel(const json& report);

}  // namespace mireval
