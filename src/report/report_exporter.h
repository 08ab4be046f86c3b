// The side-by-side HTML report: one self-contained page (inline styles and
// script) with the pipelines' warnings, the PDF post-check verdict and the
// summary cards at the top, and below two panes kept in step while
// scrolling: the original text with every finding marked, and the masked
// text. Mark ids "mNNNNNN" follow the hit's position in `hits` and match the
// review payload's `mark_id`.
//
// Every text that comes from the document or the report is HTML-escaped, so
// nothing in a document can inject markup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document_report.h"

namespace mireval {

// What the page shows besides the two texts. Absent summaries and empty
// lists show nothing.
// A finding left readable on purpose, listed on the page with its reason.
struct KeptFinding {
    std::string entity_type;
    int64_t start = 0;
    int64_t end = 0;
    std::string original;
    std::string reason;  // "keep:…"
};

struct HtmlReport {
    // Each hit's [start, end) in the original text, in the order of the hits.
    std::vector<std::pair<size_t, size_t>> marks;
    HitSummary summary;
    std::vector<std::string> docx_warnings;
    std::vector<std::string> pdf_warnings;
    std::vector<int> ocr_pages;  // 1-based
    std::optional<PostCheckResult> post_check;
    std::string pdf_engine;
    std::optional<InputFileMeta> input_file;
    std::optional<OutputFileMeta> output_file;
    EntityStats entity_stats;
    NamedCounts user_actions_summary;
    std::optional<PostCheckSummary> post_check_summary;
    std::optional<AuditChainSummary> audit_chain_summary;
    // Shown in a list of their own above the panes; a page without any is
    // the page it always was.
    std::vector<KeptFinding> kept;
};

// The page of a document run: its hits, summary, warnings, post-check and
// the summaries it holds.
HtmlReport html_report_of(const DocumentReport& report);

// Builds the page and writes it to `out_html_path` (UTF-8 without byte-order
// mark, platform line separators), creating the folder when missing and
// replacing the file in one step. Throws Error when it cannot be written.
void export_html_side_by_side(const std::u32string& original_text,
                              const std::u32string& masked_text, const HtmlReport& report,
                              const std::string& out_html_path);

// Internal builders, exposed for tests. Each returns "" when it has nothing
// to show.

// &, <, >, " and ' as character references; with `line_breaks`, every LF
// then becomes <br> (a CR stays).
std::string _escape(std::string_view text, bool line_breaks = true);
// "512 B", "1.5 KB", "3.00 MB".
std::string _fmt_size(int64_t bytes);
// "-" when empty; else the first 16 characters, plus "…" when longer.
std::string _fmt_sha256(std::string_view hash);

// The original text, escaped, with each span wrapped in
// <mark id="mNNNNNN" class="mk"> (NNNNNN: its position in `marks`, from 1).
// Spans are clamped to the text. Overlapping spans nest: one that starts
// inside another is cut at that one's end, so the markup stays well formed.
std::string _inject_marks(const std::u32string& original_text,
                          const std::vector<std::pair<size_t, size_t>>& marks);

// One row of a key-value table. An empty `value` shows "-"; a `markup` value
// is inserted as it is (it was escaped when it was built).
struct KvItem {
    std::string label;
    std::string value;
    bool markup = false;
};
std::string _kv_table(const std::vector<KvItem>& items);

std::string _render_overview_card(const HitSummary& summary);
std::string _render_kept_findings(const std::vector<KeptFinding>& kept);
std::string _render_input_file_card(const InputFileMeta& input_file);
// With `run_warned`, a "pass" of the post-check shows as "warn": the run left
// warnings of its own (pdf_warnings, docx_warnings).
std::string _render_output_file_card(const OutputFileMeta& output_file, bool run_warned = false);
std::string _render_entity_stats_card(const EntityStats& entity_stats);
std::string _render_user_actions_card(const NamedCounts& user_actions_summary);
std::string _render_post_check_summary_card(const PostCheckSummary& post_check_summary);
std::string _render_audit_chain_card(const AuditChainSummary& audit_chain_summary);
std::string _render_summary_panel(const HtmlReport& report);

}  // namespace mireval
