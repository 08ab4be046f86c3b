#include "report_exporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "atomic_io.h"
#include "report_common.h"
#include "text/utf.h"

namespace mireval {

namespace {

using report_detail::as_text;
using report_detail::get;
using report_detail::hit_offset;
using report_detail::numbered_id;
using report_detail::truthy;

constexpr std::string_view STYLE_SHEET =
    "body { font-family:system-ui, -apple-system, Segoe UI, Arial; margin:0; }\n"
    ".top { padding:10px 14px; border-bottom:1px solid #ddd; background:#fafafa; }\n"
    ".wrap { display:flex; height:calc(100vh - 62px); }\n"
    ".pane { flex:1; overflow:auto; padding:12px 14px; line-height:1.6; }\n"
    ".left { border-right:1px solid #eee; background:#fff; }\n"
    ".right { background:#fcfcff; }\n"
    ".mk { background: #fff2a8; padding:0 2px; cursor:pointer; }\n"
    ".warn { margin-top:8px; padding:8px 10px; background:#fff0f0; border:1px solid #ffcccc; "
    "border-radius:8px; }\n"
    "small { color:#666; }\n"
    ".d8-summary { margin-top:8px; padding:8px 10px; background:#f7f9fc; border:1px solid "
    "#cfd8dc; border-radius:8px; }\n"
    ".d8-summary > summary { cursor:pointer; padding:4px 0; }\n"
    ".d8-grid { display:grid; grid-template-columns: repeat(auto-fit, minmax(280px, 1fr)); "
    "gap:10px; margin-top:8px; }\n"
    ".d8-card { background:#fff; border:1px solid #e0e0e0; border-radius:6px; padding:8px 10px; "
    "}\n"
    ".d8-card-wide { grid-column: 1 / -1; }\n"
    ".d8-card h4 { margin:0 0 6px 0; font-size:13px; color:#1a237e; }\n"
    ".d8-kv { width:100%; font-size:12px; border-collapse:collapse; }\n"
    ".d8-kv th { text-align:left; padding:3px 6px; color:#546e7a; font-weight:normal; width:36%; "
    "vertical-align:top; }\n"
    ".d8-kv td { padding:3px 6px; word-break:break-all; }\n"
    ".d8-stats { width:100%; font-size:12px; border-collapse:collapse; }\n"
    ".d8-stats th, .d8-stats td { padding:3px 6px; border-bottom:1px solid #eceff1; "
    "text-align:right; }\n"
    ".d8-stats th:first-child, .d8-stats td:first-child { text-align:left; }\n"
    ".d8-stats th { background:#eceff1; color:#37474f; }\n"
    ".d8-stats tr.d8-total td { background:#fafafa; border-top:2px solid #cfd8dc; }\n"
    ".d8-badge { display:inline-block; padding:1px 6px; border-radius:4px; font-size:11px; "
    "font-weight:bold; }\n"
    ".d8-pc-pass { background:#e8f5e9; color:#2e7d32; border:1px solid #a5d6a7; }\n"
    ".d8-pc-warn { background:#fffbe6; color:#b8860b; border:1px solid #ffe58f; }\n"
    ".d8-pc-fail { background:#fff0f0; color:#c62828; border:1px solid #ffcccc; }\n"
    ".d8-pc-none { background:#eceff1; color:#777; border:1px solid #cfd8dc; }\n"
    ".d8-ok { color:#2e7d32; font-weight:bold; }\n"
    ".d8-ng { color:#c62828; font-weight:bold; }\n";

// Scrolling one pane moves the other to the same relative position; the lock
// stops the two scroll handlers from driving each other in a loop.
constexpr std::string_view SCRIPT =
    "<script>\n"
    "(function () {\n"
    "  var left = document.getElementById('left');\n"
    "  var right = document.getElementById('right');\n"
    "  var lock = false;\n"
    "  function sync(a, b) {\n"
    "    if (lock) return;\n"
    "    lock = true;\n"
    "    var ratio = a.scrollTop / (a.scrollHeight - a.clientHeight + 1);\n"
    "    b.scrollTop = ratio * (b.scrollHeight - b.clientHeight);\n"
    "    setTimeout(function () { lock = false; }, 10);\n"
    "  }\n"
    "  left.addEventListener('scroll', function () { sync(left, right); });\n"
    "  right.addEventListener('scroll', function () { sync(right, left); });\n"
    "  document.querySelectorAll('mark.mk').forEach(function (m) {\n"
    "    m.addEventListener('click', function () {\n"
    "      m.scrollIntoView({block: 'center'});\n"
    "      sync(left, right);\n"
    "    });\n"
    "  });\n"
    "})();\n"
    "</script>\n";

std::string esc_text(const json& value) { return _escape(as_text(value), false); }

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

int64_t count_or_zero(const json& v) { return v.is_null() ? 0 : v.get<int64_t>(); }

// "key=count, key=count" sorted by key in code point order (UTF-8 byte order
// is code point order), or "-" when there is nothing.
std::string sorted_pairs(const json& mapping) {
    if (!mapping.is_object() || mapping.empty()) return "-";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto it = mapping.begin(); it != mapping.end(); ++it)
        pairs.emplace_back(it.key(), as_text(it.value()));
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += ", ";
        out += k + "=" + v;
    }
    return out;
}

std::string severity_badge(const std::string& severity) {
    const char* cls = severity == "pass"   ? "d8-pc-pass"
                      : severity == "warn" ? "d8-pc-warn"
                      : severity == "fail" ? "d8-pc-fail"
                                           : "d8-pc-none";
    const std::string text = severity.empty() ? "-" : _escape(upper_ascii(severity), false);
    return std::string("<span class=\"d8-badge ") + cls + "\">" + text + "</span>";
}

std::string image_only_marker(const json& value) {
    if (value.is_null()) return "-";
    return truthy(value) ? "<span class=\"d8-ok\">OK</span>" : "<span class=\"d8-ng\">NG</span>";
}

std::string card(const std::string& heading, const std::string& body, bool wide = false) {
    return std::string("<div class=\"") + (wide ? "d8-card d8-card-wide" : "d8-card") + "\"><h4>" +
           heading + "</h4>" + body + "</div>";
}

std::string stats_row(const std::vector<std::string>& cells, const char* tag) {
    std::string row = "<tr>";
    for (const auto& c : cells) row += std::string("<") + tag + ">" + c + "</" + tag + ">";
    return row + "</tr>";
}

std::string warnings_block(const json& report) {
    std::vector<std::string> warnings;
    for (const char* key : {"docx_warnings", "pdf_warnings"}) {
        const json& list = get(report, key);
        if (!list.is_array()) continue;
        for (const json& w : list) warnings.push_back(esc_text(w));
    }
    if (warnings.empty()) return "";
    std::string out = "<div class=\"warn\"><b>Warnings:</b> ";
    for (size_t i = 0; i < warnings.size(); ++i) {
        if (i) out += " / ";
        out += warnings[i];
    }
    return out + "</div>";
}

// A run that left warnings (a page without text, a finding it could not
// place) is never shown as a pass, whatever the inspection of its output said.
bool run_has_warnings(const json& report) {
    for (const char* key : {"docx_warnings", "pdf_warnings"}) {
        const json& list = get(report, key);
        if (!list.is_array()) continue;
        for (const json& w : list)
            if (as_text(w).rfind("info:", 0) != 0) return true;
    }
    return false;
}

// The pages whose text was read by OCR; empty for documents without any.
std::string ocr_block(const json& report) {
    const json& pages = get(report, "ocr_pages");
    if (!pages.is_array() || pages.empty()) return "";
    std::string out = "<div class=\"ocr\"><b>OCR:</b> 文字認識で読み取ったページ ";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) out += ", ";
        out += esc_text(pages[i]);
    }
    return out + "（認識の確度が低い検出は要確認）</div>";
}

std::string post_check_block(const json& report) {
    const json& pc = get(report, "post_check");
    if (!truthy(pc) || !pc.is_object()) return "";
    std::string severity = as_text(get(pc, "severity_level"));
    if (severity.empty()) severity = truthy(get(pc, "passed")) ? "pass" : "fail";
    if (severity == "pass" && run_has_warnings(report)) severity = "warn";
    const char* background = "#fff0f0";
    const char* border = "#ffcccc";
    const char* label = "FAIL";
    if (severity == "pass") {
        background = "#e8f5e9";
        border = "#a5d6a7";
        label = "PASS";
    } else if (severity == "warn") {
        background = "#fffbe6";
        border = "#ffe58f";
        label = "WARN";
    }
    std::string out = std::string(
                          "<div class=\"postcheck\" style=\"margin-top:8px;padding:8px "
                          "10px;background:") +
                      background + ";border:1px solid " + border + ";border-radius:8px;\">";
    out += "<b>post_check:</b> <span style=\"font-weight:bold;\">" + std::string(label) + "</span>";
    out += " <small>errors=" + std::to_string(count_or_zero(get(pc, "errors_count"))) +
           " / warnings=" + std::to_string(count_or_zero(get(pc, "warnings_count"))) + "</small>";
    const std::string engine = as_text(get(report, "pdf_engine"));
    if (!engine.empty()) out += " <small>engine=" + _escape(engine, false) + "</small>";
    out += std::string(" <small>image_only=") +
           (truthy(get(pc, "image_only_passed")) ? "OK" : "NG/?") + "</small>";
    const std::u32string hash = from_utf8(as_text(get(pc, "sha256")));
    if (!hash.empty()) {
        std::string shown = _escape(to_utf8(hash.substr(0, 16)), false);
        if (hash.size() > 16) shown += "…";
        out += " <small>SHA-256: " + shown + "</small>";
    }
    const json& residuals = get(pc, "residuals");
    if (residuals.is_array() && !residuals.empty()) {
        out += "<ul>";
        for (const json& r : residuals)
            out += "<li>[" + esc_text(get(r, "severity")) + "] " + esc_text(get(r, "category")) +
                   ": " + esc_text(get(r, "detail")) + "</li>";
        out += "</ul>";
    }
    return out + "</div>";
}

}  // namespace

std::string _escape(std::string_view text, bool line_breaks) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            case '\n':
                if (line_breaks)
                    out += "<br>";
                else
                    out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string _fmt_size(const json& value) {
    int64_t n = 0;
    if (value.is_number_integer()) {
        n = value.get<int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 9.0e15) return "";
        n = static_cast<int64_t>(d);
    } else {
        return "";
    }
    char buf[64];
    if (n < 1024) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    } else if (n < 1048576) {
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576.0);
    }
    return buf;
}

std::string _fmt_sha256(const json& value) {
    const std::u32string hash = from_utf8(as_text(value));
    if (hash.empty()) return "-";
    std::string out = to_utf8(hash.substr(0, 16));
    if (hash.size() > 16) out += "…";
    return out;
}

std::string _inject_marks(const std::u32string& original_text, const json& hits) {
    struct MarkSpan {
        size_t start, end, index;
    };
    const size_t n = original_text.size();
    std::vector<MarkSpan> marks;
    if (hits.is_array()) {
        marks.reserve(hits.size());
        for (size_t i = 0; i < hits.size(); ++i) {
            const int64_t s = hit_offset(hits[i], "start");
            const int64_t e = hit_offset(hits[i], "end");
            const size_t start = static_cast<size_t>(std::clamp<int64_t>(s, 0, int64_t(n)));
            const size_t end =
                std::max(start, static_cast<size_t>(std::clamp<int64_t>(e, 0, int64_t(n))));
            marks.push_back({start, end, i + 1});
        }
    }
    // Text order; at one start the outer (longer) span opens first so that
    // the inner one nests inside it.
    std::stable_sort(marks.begin(), marks.end(), [](const MarkSpan& a, const MarkSpan& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.end > b.end;
    });

    // Marks are emitted while walking the text once, rather than by inserting
    // placeholder strings, so a document that itself contains such strings is
    // shown as it is.
    std::string out;
    size_t pos = 0;
    std::vector<size_t> open_ends;
    auto emit_text_to = [&](size_t to) {
        if (to > pos)
            out += _escape(to_utf8(std::u32string_view(original_text).substr(pos, to - pos)));
        pos = std::max(pos, to);
    };
    auto close_top = [&]() {
        emit_text_to(open_ends.back());
        out += "</mark>";
        open_ends.pop_back();
    };
    for (const MarkSpan& m : marks) {
        while (!open_ends.empty() && open_ends.back() <= m.start) close_top();
        size_t end = m.end;
        if (!open_ends.empty()) end = std::min(end, open_ends.back());
        emit_text_to(m.start);
        out += "<mark id=\"" + numbered_id("m", m.index) + "\" class=\"mk\">";
        open_ends.push_back(end);
    }
    while (!open_ends.empty()) close_top();
    emit_text_to(n);
    return out;
}

std::string _kv_table(const std::vector<KvItem>& items) {
    if (items.empty()) return "";
    std::string out = "<table class=\"d8-kv\">";
    for (const KvItem& item : items) {
        std::string value;
        if (item.value.is_null() ||
            (item.value.is_string() && item.value.get_ref<const std::string&>().empty()))
            value = "-";
        else if (item.markup)
            value = as_text(item.value);
        else
            value = _escape(as_text(item.value));
        out += "<tr><th>" + _escape(item.label, false) + "</th><td>" + value + "</td></tr>";
    }
    return out + "</table>";
}

std::string _render_overview_card(const json& report) {
    const json& summary = get(report, "summary");
    const json& total = get(summary, "total_hits");
    const json& review = get(summary, "review_hits");
    return card("処理概要", _kv_table({
                                  {"総検出件数", total.is_null() ? json(0) : total},
                                  {"要確認件数", review.is_null() ? json(0) : review},
                                  {"entity 内訳 (生)", sorted_pairs(get(summary, "by_entity"))},
                              }));
}

std::string _render_input_file_card(const json& input_file) {
    if (!truthy(input_file)) return "";
    std::vector<KvItem> rows = {
        {"ファイル名", get(input_file, "input_filename")},
        {"拡張子", get(input_file, "input_ext")},
        {"サイズ", _fmt_size(get(input_file, "input_size"))},
        {"SHA-256", _fmt_sha256(get(input_file, "input_sha256"))},
        {"更新日時", get(input_file, "input_mtime")},
    };
    const json& pages = get(input_file, "input_page_count");
    if (truthy(pages)) rows.push_back({"ページ数", pages});
    rows.push_back({"処理日時", get(input_file, "processed_at")});
    rows.push_back({"アプリ版", get(input_file, "app_version")});
    return card("入力ファイル", _kv_table(rows));
}

std::string _render_output_file_card(const json& output_file, bool run_warned) {
    if (!truthy(output_file)) return "";
    std::string severity = as_text(get(output_file, "post_check_severity"));
    if (severity == "pass" && run_warned) severity = "warn";
    return card(
        "出力ファイル",
        _kv_table({
            {"ファイル名", get(output_file, "output_filename")},
            {"サイズ", _fmt_size(get(output_file, "output_size"))},
            {"SHA-256", _fmt_sha256(get(output_file, "output_sha256"))},
            {"PDF エンジン", get(output_file, "pdf_engine")},
            {"post_check", severity.empty() ? "-" : severity_badge(severity), true},
            {"画像 PDF 構造", image_only_marker(get(output_file, "image_only_passed")), true},
        }));
}

std::string _render_entity_stats_card(const json& entity_stats) {
    if (!truthy(entity_stats) || !entity_stats.is_object()) return "";
    static constexpr const char* COLUMNS[] = {"total",  "masked", "kept",
                                              "review", "forced", "manual"};
    std::vector<std::pair<std::string, const json*>> types;
    for (auto it = entity_stats.begin(); it != entity_stats.end(); ++it)
        types.emplace_back(it.key(), &it.value());
    std::sort(types.begin(), types.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string table = "<table class=\"d8-stats\">";
    table +=
        stats_row({"entity_type", "total", "masked", "kept", "review", "forced", "manual"}, "th");
    int64_t sums[6] = {};
    for (const auto& [type, counters] : types) {
        std::vector<std::string> cells = {_escape(type, false)};
        for (int k = 0; k < 6; ++k) {
            const int64_t v = count_or_zero(get(*counters, COLUMNS[k]));
            sums[k] += v;
            cells.push_back(std::to_string(v));
        }
        table += stats_row(cells, "td");
    }
    table += "<tr class=\"d8-total\"><td><b>合計</b></td>";
    for (int64_t s : sums) table += "<td><b>" + std::to_string(s) + "</b></td>";
    table += "</tr></table>";
    return card("entity_type 別件数", table, true);
}

std::string _render_user_actions_card(const json& user_actions_summary) {
    if (!truthy(user_actions_summary) || !user_actions_summary.is_object()) return "";
    std::vector<std::pair<std::string, int64_t>> rows;
    for (auto it = user_actions_summary.begin(); it != user_actions_summary.end(); ++it)
        rows.emplace_back(it.key(), count_or_zero(it.value()));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    std::string table = "<table class=\"d8-stats\">" + stats_row({"reason", "count"}, "th");
    for (const auto& [reason, count] : rows)
        table += stats_row({_escape(reason, false), std::to_string(count)}, "td");
    table += "</table>";
    return card("ユーザー操作サマリ", table);
}

std::string _render_post_check_summary_card(const json& post_check_summary) {
    if (!truthy(post_check_summary)) return "";
    const json& s = post_check_summary;
    const json& image_only = get(s, "image_only_passed");
    const char* image_only_text = image_only.is_null() ? "-" : truthy(image_only) ? "OK" : "NG";
    return card("post_check 結果",
                _kv_table({
                    {"severity", severity_badge(as_text(get(s, "severity_level"))), true},
                    {"passed", truthy(get(s, "passed")) ? "✓" : "×"},
                    {"warnings", count_or_zero(get(s, "warnings_count"))},
                    {"errors", count_or_zero(get(s, "errors_count"))},
                    {"image_only", image_only_text},
                    {"residuals 件数", count_or_zero(get(s, "residuals_count"))},
                    {"residuals 内訳", sorted_pairs(get(s, "residuals_by_category"))},
                    {"output_sha256", _fmt_sha256(get(s, "output_sha256"))},
                }));
}

std::string _render_audit_chain_card(const json& audit_chain_summary) {
    if (!truthy(audit_chain_summary)) return "";
    const json& s = audit_chain_summary;
    const std::string latest = as_text(get(s, "latest_entry_hash"));
    std::vector<KvItem> rows = {
        {"audit_log path", get(s, "audit_log_path")},
        {"ファイル存在", truthy(get(s, "audit_log_exists")) ? "YES" : "NO"},
        {"latest_entry_hash", _fmt_sha256(latest.empty() ? "GENESIS" : latest)},
    };
    // Shown only when the chain has something a reader should look at.
    const json& segments = get(s, "chained_segments");
    const json& unhashed = get(s, "unhashed_after_chain");
    if ((segments.is_number() && segments.get<double>() > 1) ||
        (unhashed.is_number() && unhashed.get<double>() > 0)) {
        rows.push_back({"chained segments", count_or_zero(segments)});
        rows.push_back({"unhashed lines after the chain began", count_or_zero(unhashed)});
    }
    return card("audit chain 情報", _kv_table(rows));
}

std::string _render_summary_panel(const json& report) {
    if (!truthy(report)) return "";
    const std::string cards[] = {
        _render_overview_card(report),
        _render_input_file_card(get(report, "input_file")),
        _render_output_file_card(get(report, "output_file"), run_has_warnings(report)),
        _render_entity_stats_card(get(report, "entity_stats")),
        _render_user_actions_card(get(report, "user_actions_summary")),
        _render_post_check_summary_card(get(report, "post_check_summary")),
        _render_audit_chain_card(get(report, "audit_chain_summary")),
    };
    std::string grid;
    for (const auto& c : cards) grid += c;
    if (grid.empty()) return "";
    return "<details class=\"d8-summary\" open><summary><b>処理サマリ (Step D-8)</b></summary>"
           "<div class=\"d8-grid\">" +
           grid + "</div></details>";
}

namespace {

// The page before the two panes: head, style sheet, warnings, summaries.
std::string head_of_page(const json& report) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<title>Masking Report</title>\n<style>\n";
    page += STYLE_SHEET;
    page += "</style>\n</head>\n<body>\n<div class=\"top\">\n";
    page +=
        "  <div><b>Side-by-side Report</b> <small>(click highlight / synced "
        "scroll)</small></div>\n";
    page += "  " + warnings_block(report) + "\n";
    if (const std::string ocr = ocr_block(report); !ocr.empty()) page += "  " + ocr + "\n";
    page += "  " + post_check_block(report) + "\n";
    page += "  " + _render_summary_panel(report) + "\n";
    page += "</div>\n<div class=\"wrap\">\n";
    return page;
}

// The masked pane's text is escaped this many code points at a time.
constexpr size_t ESCAPE_PIECE = 1 << 16;

}  // namespace

void export_html_side_by_side(const std::u32string& original_text,
                              const std::u32string& masked_text, const json& report,
                              const std::string& out_html_path) {
    const std::string left = _inject_marks(original_text, get(report, "hits"));
    // The page goes to the file as it is made: the two panes of a long
    // document are the bulk of it, and the masked one is escaped piece by
    // piece rather than held whole once more.
    atomic_write_stream(out_html_path, [&](std::ostream& out) {
        const auto put = [&](const std::string& piece) { out << report_detail::to_platform_newlines(piece); };
        put(head_of_page(report));
        put("  <div id=\"left\" class=\"pane left\">");
        put(left);
        put("</div>\n  <div id=\"right\" class=\"pane right\">");
        const std::u32string_view masked(masked_text);
        for (size_t at = 0; at < masked.size(); at += ESCAPE_PIECE)
            put(_escape(to_utf8(masked.substr(at, ESCAPE_PIECE))));
        put("</div>\n</div>\n");
        put(std::string(SCRIPT));
        put("</body>\n</html>\n");
    });
}

}  // namespace mireval
