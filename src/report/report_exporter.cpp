/*
 * Builds the side-by-side HTML page and streams it to its file. html_report_of copies a run's hits
 * and the parts its report has into an HtmlReport; export_html_side_by_side then writes head,
 * marked original, masked text and script, in page order. The block and card builders return
 * finished markup, and an empty string leaves their part out. _kv_table escapes plain values
 * itself, while card and stats_row insert what they get, so callers must escape first. The
 * post-check block and the output file card both ask run_has_warnings before they show a pass.
 */
#include "report_exporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "atomic_io.h"
#include "kept_findings.h"
#include "report_common.h"
#include "text/utf.h"

namespace mireval {

namespace {

using report_detail::numbered_id;

// The class names here are the ones the builders below write into their markup, so a renamed class
// has to change in both places. The fixed height of `.wrap` together with `overflow:auto` on
// `.pane` gives each pane its own scroll range, which the script relies on to keep them in step.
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

// Escapes for places where a line break should stay a plain LF instead of becoming <br>, such as
// table cells and list items.
std::string esc_text(std::string_view text) { return _escape(text, false); }

// Changes only the bytes a to z, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// "key=count, key=count" sorted by key in code point order (UTF-8 byte order
// is code point order), or "-" when there is nothing.
template <class N>
std::string sorted_pairs(const std::vector<std::pair<std::string, N>>& counts) {
    if (counts.empty()) return "-";
    // Sorts a copy, so the caller's counts keep their order. {b:2, a:1} gives "a=1, b=2". The keys
    // are not escaped here; the cards pass the result to _kv_table as a plain value, which does
    // that.
    std::vector<std::pair<std::string, N>> pairs = counts;
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += ", ";
        out += k + "=" + std::to_string(v);
    }
    return out;
}

// Picks the colour class by exact, lower-case match; any other level gets the neutral d8-pc-none
// but still shows its own text in capitals. The result is markup, so a KvItem holding it must set
// `markup`, or the tags would show as text.
std::string severity_badge(const std::string& severity) {
    const char* cls = severity == "pass"   ? "d8-pc-pass"
                      : severity == "warn" ? "d8-pc-warn"
                      : severity == "fail" ? "d8-pc-fail"
                                           : "d8-pc-none";
    // An empty level still yields a badge, reading "-". The output file card tests for that case
    // itself and shows a bare "-" instead.
    const std::string text = severity.empty() ? "-" : _escape(upper_ascii(severity), false);
    return std::string("<span class=\"d8-badge ") + cls + "\">" + text + "</span>";
}

// Three states: no value gives "-", otherwise a coloured OK or NG. Like the badge, this is markup
// and goes into a row flagged as such.
std::string image_only_marker(const std::optional<bool>& passed) {
    if (!passed) return "-";
    return *passed ? "<span class=\"d8-ok\">OK</span>" : "<span class=\"d8-ng\">NG</span>";
}

// Heading and body are inserted as they are, so both must already be valid markup. `wide` adds the
// class that stretches the card over all columns of the grid.
std::string card(const std::string& heading, const std::string& body, bool wide = false) {
    return std::string("<div class=\"") + (wide ? "d8-card d8-card-wide" : "d8-card") + "\"><h4>" +
           heading + "</h4>" + body + "</div>";
}

// Wraps each cell in `tag` ("th" or "td") without escaping it, which lets a cell carry markup such
// as <small>; any cell text that comes from a report has to be escaped by the caller.
std::string stats_row(const std::vector<std::string>& cells, const char* tag) {
    std::string row = "<tr>";
    for (const auto& c : cells) row += std::string("<") + tag + ">" + c + "</" + tag + ">";
    return row + "</tr>";
}

// Lists the docx warnings before the pdf ones, joined by " / ". Entries starting with "info:" are
// shown here too, although run_has_warnings does not count them.
std::string warnings_block(const HtmlReport& report) {
    std::vector<std::string> warnings;
    for (const auto* list : {&report.docx_warnings, &report.pdf_warnings})
        for (const std::string& w : *list) warnings.push_back(esc_text(w));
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
bool run_has_warnings(const HtmlReport& report) {
    // rfind with position 0 can match only at the very start, so it works as a prefix test. A run
    // whose entries all begin with "info:" therefore counts as having no warnings.
    for (const auto* list : {&report.docx_warnings, &report.pdf_warnings})
        for (const std::string& w : *list)
            if (w.rfind("info:", 0) != 0) return true;
    return false;
}

// The pages whose text was read by OCR; empty for documents without any.
std::string ocr_block(const HtmlReport& report) {
    if (report.ocr_pages.empty()) return "";
    std::string out = "<div class=\"ocr\"><b>OCR:</b> 文字認識で読み取ったページ ";
    for (size_t i = 0; i < report.ocr_pages.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(report.ocr_pages[i]);
    }
    return out + "（認識の確度が低い検出は要確認）</div>";
}

// Settles the level first and then maps it to colours and a label. The colours are written inline,
// so this block does not depend on the d8 classes of the style sheet.
std::string post_check_block(const HtmlReport& report) {
    if (!report.post_check) return "";
    const PostCheckResult& pc = *report.post_check;
    std::string severity = pc.severity_level;
    // Without a level the verdict follows from `passed`. This has to come before the next step, so
    // that a pass derived here is also lowered to "warn" when the run left warnings.
    if (severity.empty()) severity = pc.passed ? "pass" : "fail";
    if (severity == "pass" && run_has_warnings(report)) severity = "warn";
    // FAIL is the starting point, and only "pass" and "warn" replace it. A level that is neither,
    // including an unknown one, is thus shown as a failure and not as a success.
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
    out += " <small>errors=" + std::to_string(pc.errors_count) +
           " / warnings=" + std::to_string(pc.warnings_count) + "</small>";
    if (!report.pdf_engine.empty())
        out += " <small>engine=" + _escape(report.pdf_engine, false) + "</small>";
    out += std::string(" <small>image_only=") + (pc.image_only_passed ? "OK" : "NG/?") + "</small>";
    if (!pc.sha256.empty()) out += " <small>SHA-256: " + esc_text(_fmt_sha256(pc.sha256)) + "</small>";
    if (!pc.residuals.empty()) {
        out += "<ul>";
        for (const Residual& r : pc.residuals)
            out += "<li>[" + esc_text(r.severity) + "] " + esc_text(r.category) + ": " +
                   esc_text(r.detail) + "</li>";
        out += "</ul>";
    }
    return out + "</div>";
}

}  // namespace

// Works byte by byte, which is sound for UTF-8 because every byte of a multi-byte character is
// 0x80 or above and cannot equal one of the characters tested. Each input byte is looked at once,
// so the "&" of a reference just written is not escaped again.
std::string _escape(std::string_view text, bool line_breaks) {
    std::string out;
    // Leaves an eighth of extra room for the longer references; a text that needs more simply
    // makes the string grow.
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

// Units are powers of 1024: 1023 gives "1023 B", 1024 gives "1.0 KB" and 1572864 gives "1.50 MB".
// The cast to long long matches the %lld format whatever type int64_t is on the platform.
std::string _fmt_size(int64_t n) {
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

std::string _fmt_sha256(std::string_view value) {
    // Counts and cuts in code points, not bytes, so a value that is not plain ASCII is never split
    // inside a character. A 64-digit hash shows its first 16 digits and "…"; one of exactly 16 is
    // shown whole.
    const std::u32string hash = from_utf8(value);
    if (hash.empty()) return "-";
    std::string out = to_utf8(hash.substr(0, 16));
    if (hash.size() > 16) out += "…";
    return out;
}

namespace {

// The text between marks is converted and escaped this many code points at
// a time, and the marked text goes out in blocks of about this many bytes.
constexpr size_t ESCAPE_PIECE = 1 << 16;

// The marked original text of _inject_marks, handed to `put` block by block
// as it is made, so the left pane of a long document is never held whole.
void write_marked_text(const std::u32string& original_text,
                       const std::vector<std::pair<size_t, size_t>>& spans,
                       const std::function<void(std::string_view)>& put) {
    struct MarkSpan {
        size_t start, end, index;
    };
    const size_t n = original_text.size();
    // Clamps a span so that later steps need no range checks. With n = 10, (8,15) becomes [8,10),
    // (12,15) becomes [10,10) and a reversed (5,3) becomes [5,5); the last two give an empty mark,
    // so each span still has its id in the page. `index` keeps the position in `spans`, counted
    // from 1, through any sorting.
    const auto mark_of = [&](size_t i) {
        const size_t start = std::min(spans[i].first, n);
        const size_t end = std::max(start, std::min(spans[i].second, n));
        return MarkSpan{start, end, i + 1};
    };
    // Text order; at one start the outer (longer) span opens first so that
    // the inner one nests inside it.
    const auto before = [](const MarkSpan& a, const MarkSpan& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.end > b.end;
    };
    // A run's hits are in text order already: then they are read as they
    // stand, and only a list out of order is copied and sorted (for a long
    // document, tens of megabytes).
    bool in_order = true;
    for (size_t i = 1; i < spans.size() && in_order; ++i) in_order = !before(mark_of(i), mark_of(i - 1));
    std::vector<MarkSpan> sorted;
    if (!in_order) {
        sorted.reserve(spans.size());
        for (size_t i = 0; i < spans.size(); ++i) sorted.push_back(mark_of(i));
        // Stable, so spans with the same start and end keep the order of the hits, just as they do
        // when the list is read unsorted.
        std::stable_sort(sorted.begin(), sorted.end(), before);
    }
    // Both paths give the same sequence; when the list is in order, each mark is computed again
    // from `spans` on demand and no copy exists.
    const auto mark_at = [&](size_t k) { return in_order ? mark_of(k) : sorted[k]; };

    // Marks are emitted while walking the text once, rather than by inserting
    // placeholder strings, so a document that itself contains such strings is
    // shown as it is.
    std::string out;
    out.reserve(2 * ESCAPE_PIECE);
    // Runs after text was appended, so a block may be larger than the limit. The buffer is cleared
    // as soon as `put` returns, so `put` must be done with the view by then.
    const auto flush_if_full = [&] {
        if (out.size() >= ESCAPE_PIECE) {
            put(out);
            out.clear();
        }
    };
    // `pos` is the first code point not yet written. It only moves forward, which is why the marks
    // have to arrive sorted by start.
    size_t pos = 0;
    // A stack of the ends of the open marks, innermost last. Each new end is cut to the one below
    // it, so ends never grow towards the top and the top mark is always the first due to close.
    std::vector<size_t> open_ends;
    // Writes the text from `pos` up to `to`, and nothing when `pos` is already there. From 0 to
    // 150000 it takes pieces of 65536, 65536 and 18928 code points. Cutting between code points is
    // harmless, since each is converted and escaped on its own.
    auto emit_text_to = [&](size_t to) {
        const std::u32string_view text(original_text);
        for (; pos < to; pos = std::min(to, pos + ESCAPE_PIECE)) {
            out += _escape(to_utf8(text.substr(pos, std::min(to - pos, ESCAPE_PIECE))));
            flush_if_full();
        }
    };
    // The text up to the mark's end must go out before the closing tag. Needs at least one open
    // mark.
    auto close_top = [&]() {
        emit_text_to(open_ends.back());
        out += "</mark>";
        open_ends.pop_back();
    };
    // For "abcdefgh" with spans [0,5) and [3,8): mark 1 opens, "abc" is written, mark 2 opens with
    // its end cut to 5, "de" is written, both marks close, and the final call writes "fgh"
    // unmarked.
    for (size_t k = 0; k < spans.size(); ++k) {
        // Marks that end at or before this start are closed first. Because an equal end counts
        // too, touching spans such as [0,3) and [3,5) become neighbours instead of nesting.
        const MarkSpan m = mark_at(k);
        while (!open_ends.empty() && open_ends.back() <= m.start) close_top();
        // HTML elements may not cross, so a mark reaching past the enclosing one is shortened to
        // its end; the part beyond stays unmarked.
        size_t end = m.end;
        if (!open_ends.empty()) end = std::min(end, open_ends.back());
        emit_text_to(m.start);
        out += "<mark id=\"" + numbered_id("m", m.index) + "\" class=\"mk\">";
        open_ends.push_back(end);
        flush_if_full();
    }
    while (!open_ends.empty()) close_top();
    // Writes what follows the last mark, or the whole text when there are no spans.
    emit_text_to(n);
    if (!out.empty()) put(out);
}

}  // namespace

// Collects the blocks into one string, so its result is exactly what export_html_side_by_side puts
// into the left pane before line separators are converted.
std::string _inject_marks(const std::u32string& original_text,
                          const std::vector<std::pair<size_t, size_t>>& spans) {
    std::string out;
    write_marked_text(original_text, spans, [&](std::string_view piece) { out += piece; });
    return out;
}

std::string _kv_table(const std::vector<KvItem>& items) {
    if (items.empty()) return "";
    std::string out = "<table class=\"d8-kv\">";
    for (const KvItem& item : items) {
        // Emptiness is tested first, so an empty markup value also shows "-". Plain values are
        // escaped with line breaks turned into <br>, while labels keep theirs as they are.
        const std::string value =
            item.value.empty() ? "-" : item.markup ? item.value : _escape(item.value);
        out += "<tr><th>" + _escape(item.label, false) + "</th><td>" + value + "</td></tr>";
    }
    return out + "</table>";
}

std::string _render_overview_card(const HitSummary& summary) {
    return card("処理概要", _kv_table({
                                  {"総検出件数", std::to_string(summary.total_hits)},
                                  {"要確認件数", std::to_string(summary.review_hits)},
                                  {"entity 内訳 (生)", sorted_pairs(summary.by_entity)},
                              }));
}

std::string _render_input_file_card(const InputFileMeta& m) {
    std::vector<KvItem> rows = {
        {"ファイル名", m.input_filename},
        {"拡張子", m.input_ext},
        {"サイズ", _fmt_size(m.input_size)},
        {"SHA-256", _fmt_sha256(m.input_sha256)},
        {"更新日時", m.input_mtime},
    };
    // A page count of 0 stands for no count, and the row is left out instead of showing a zero.
    if (m.input_page_count != 0) rows.push_back({"ページ数", std::to_string(m.input_page_count)});
    rows.push_back({"処理日時", m.processed_at});
    rows.push_back({"アプリ版", m.app_version});
    return card("入力ファイル", _kv_table(rows));
}

std::string _render_output_file_card(const OutputFileMeta& m, bool run_warned) {
    std::string severity = m.post_check_severity;
    // Only a pass is lowered; "fail", "warn" and an empty level stay as they are. The severity is
    // changed in a local copy, so the metadata keeps the original verdict.
    if (severity == "pass" && run_warned) severity = "warn";
    return card("出力ファイル",
                _kv_table({
                    {"ファイル名", m.output_filename},
                    {"サイズ", _fmt_size(m.output_size)},
                    {"SHA-256", _fmt_sha256(m.output_sha256)},
                    {"PDF エンジン", m.pdf_engine},
                    {"保存後の検証", severity.empty() ? "-" : severity_badge(severity), true},
                    {"画像 PDF 構造", image_only_marker(m.image_only_passed), true},
                }));
}

std::string _render_entity_stats_card(const EntityStats& entity_stats) {
    if (entity_stats.empty()) return "";
    // A sorted copy gives rows in byte order of the type name, whatever order the counts came in.
    EntityStats types = entity_stats;
    std::sort(types.begin(), types.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string table = "<table class=\"d8-stats\">";
    table +=
        stats_row({"種類", "合計", "マスク", "残す", "要確認", "強制", "手動"}, "th");
    // Summed from the rows shown, so the last line always agrees with the table above it.
    EntityCounts sums;
    for (const auto& [type, c] : types) {
        table += stats_row({_escape(type, false), std::to_string(c.total), std::to_string(c.masked),
                            std::to_string(c.kept), std::to_string(c.review),
                            std::to_string(c.forced), std::to_string(c.manual)},
                           "td");
        sums.total += c.total;
        sums.masked += c.masked;
        sums.kept += c.kept;
        sums.review += c.review;
        sums.forced += c.forced;
        sums.manual += c.manual;
    }
    // Built by hand because stats_row cannot put a class on the <tr>. The sums listed below must
    // follow the column order of the header row.
    table += "<tr class=\"d8-total\"><td><b>合計</b></td>";
    for (int64_t s : {sums.total, sums.masked, sums.kept, sums.review, sums.forced, sums.manual})
        table += "<td><b>" + std::to_string(s) + "</b></td>";
    table += "</tr></table>";
    return card("種類別の件数", table, true);
}

std::string _render_user_actions_card(const NamedCounts& user_actions_summary) {
    if (user_actions_summary.empty()) return "";
    NamedCounts rows = user_actions_summary;
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        // Largest count first, ties by reason. {b:2, a:2, c:5} comes out as c, a, b, so equal
        // counts do not change places between runs.
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    std::string table = "<table class=\"d8-stats\">" + stats_row({"理由", "件数"}, "th");
    for (const auto& [reason, count] : rows)
        table += stats_row({_escape(reason, false), std::to_string(count)}, "td");
    table += "</table>";
    return card("ユーザー操作サマリ", table);
}

std::string _render_post_check_summary_card(const PostCheckSummary& s) {
    return card("保存後の検証結果",
                _kv_table({
                    {"判定", severity_badge(s.severity_level), true},
                    {"合格", s.passed ? "✓" : "×"},
                    {"警告", std::to_string(s.warnings_count)},
                    {"エラー", std::to_string(s.errors_count)},
                    {"画像のみ", s.image_only_passed ? "OK" : "NG"},
                    {"残存件数", std::to_string(s.residuals_count)},
                    {"残存の内訳", sorted_pairs(s.residuals_by_category)},
                    {"出力の SHA-256", _fmt_sha256(s.output_sha256)},
                }));
}

std::string _render_audit_chain_card(const AuditChainSummary& s) {
    std::vector<KvItem> rows = {
        {"監査ログの場所", s.audit_log_path},
        {"ファイル存在", s.audit_log_exists ? "YES" : "NO"},
        {"最新記録のハッシュ",
         _fmt_sha256(s.latest_entry_hash.empty() ? "GENESIS" : s.latest_entry_hash)},
    };
    // Shown only when the chain has something a reader should look at.
    const int64_t segments = s.chained_segments.value_or(0);
    const int64_t unhashed = s.unhashed_after_chain.value_or(0);
    if (segments > 1 || unhashed > 0) {
        rows.push_back({"連鎖の区間数", std::to_string(segments)});
        rows.push_back({"連鎖開始後のハッシュのない行", std::to_string(unhashed)});
    }
    return card("監査ログ", _kv_table(rows));
}

std::string _render_kept_findings(const std::vector<KeptFinding>& kept) {
    if (kept.empty()) return "";
    std::string rows = stats_row({"種別", "位置", "原文", "理由"}, "th");
    // Every text cell is escaped here, since stats_row does not do it and the reason cell adds its
    // own <small>. The readable reason is followed by the raw code in brackets.
    for (const KeptFinding& k : kept)
        rows += stats_row(
            {esc_text(k.entity_type), std::to_string(k.start) + "–" + std::to_string(k.end),
             esc_text(k.original),
             esc_text(kept_reason_text(k.reason)) + " <small>(" + esc_text(k.reason) + ")</small>"},
            "td");
    return "<details class=\"d8-summary\" open><summary><b>マスクせずに残した検出 (" +
           std::to_string(kept.size()) + "件)</b></summary><table class=\"d8-stats\">" + rows +
           "</table></details>";
}

std::string _render_summary_panel(const HtmlReport& report) {
    // The order of this array is the order in the grid. Cards without data are empty strings and
    // vanish when joined; the overview card is always there, so the panel is never empty.
    const std::string cards[] = {
        _render_overview_card(report.summary),
        report.input_file ? _render_input_file_card(*report.input_file) : "",
        report.output_file ? _render_output_file_card(*report.output_file, run_has_warnings(report))
                           : "",
        _render_entity_stats_card(report.entity_stats),
        _render_user_actions_card(report.user_actions_summary),
        report.post_check_summary ? _render_post_check_summary_card(*report.post_check_summary) : "",
        report.audit_chain_summary ? _render_audit_chain_card(*report.audit_chain_summary) : "",
    };
    std::string grid;
    for (const auto& c : cards) grid += c;
    return "<details class=\"d8-summary\" open><summary><b>処理サマリ</b></summary>"
           "<div class=\"d8-grid\">" +
           grid + "</div></details>";
}

HtmlReport html_report_of(const DocumentReport& report) {
    using Key = DocumentReport::Key;
    HtmlReport page;
    page.marks.reserve(report.mask.hits.size());
    // One mark for each hit, kept ones included, in the order of the hits. The mark ids are
    // derived from this position, so skipping or reordering a hit here would shift the ids after
    // it.
    for (const Hit& h : report.mask.hits) page.marks.emplace_back(h.start, h.end);
    page.summary = report.mask.summary;
    for (const Hit& h : report.mask.hits)
        if (is_keep_reason(h.reason))
            page.kept.push_back({h.entity_type.str(), static_cast<int64_t>(h.start),
                                 static_cast<int64_t>(h.end), h.original, h.reason});
    // Each field is copied only when the report has its key. Otherwise it keeps its empty default,
    // which the builders above take as nothing to show.
    if (report.has(Key::docx_warnings)) page.docx_warnings = report.docx_warnings;
    if (report.has(Key::pdf_warnings)) page.pdf_warnings = report.pdf_warnings;
    if (report.has(Key::ocr_pages)) page.ocr_pages = report.ocr_pages;
    if (report.has(Key::post_check)) page.post_check = report.post_check;
    if (report.has(Key::pdf_engine)) page.pdf_engine = report.pdf_engine;
    const RunSummaries& s = report.summaries;
    if (report.has(Key::input_file)) page.input_file = s.input_file;
    if (report.has(Key::output_file)) page.output_file = s.output_file;
    if (report.has(Key::entity_stats)) page.entity_stats = s.entity_stats;
    if (report.has(Key::user_actions_summary)) page.user_actions_summary = s.user_actions_summary;
    if (report.has(Key::post_check_summary)) page.post_check_summary = s.post_check_summary;
    if (report.has(Key::audit_chain_summary)) page.audit_chain_summary = s.audit_chain_summary;
    return page;
}

namespace {

// The page before the two panes: head, style sheet, warnings, summaries.
std::string head_of_page(const HtmlReport& report) {
    // Leaves <body> and the `wrap` div open; export_html_side_by_side closes them after the panes,
    // so the two must be changed together.
    std::string page = "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<title>Masking Report</title>\n<style>\n";
    page += STYLE_SHEET;
    page += "</style>\n</head>\n<body>\n<div class=\"top\">\n";
    page +=
        "  <div><b>Side-by-side Report</b> <small>(click highlight / synced "
        "scroll)</small></div>\n";
    page += "  " + warnings_block(report) + "\n";
    // The OCR and kept-findings lines are added only when they have content, whereas the warnings
    // and post-check lines are written even when blank.
    if (const std::string ocr = ocr_block(report); !ocr.empty()) page += "  " + ocr + "\n";
    page += "  " + post_check_block(report) + "\n";
    if (const std::string kept = _render_kept_findings(report.kept); !kept.empty())
        page += "  " + kept + "\n";
    page += "  " + _render_summary_panel(report) + "\n";
    page += "</div>\n<div class=\"wrap\">\n";
    return page;
}

}  // namespace

void export_html_side_by_side(const std::u32string& original_text,
                              const std::u32string& masked_text, const HtmlReport& report,
                              const std::string& out_html_path) {
    // The page goes to the file as it is made: the two panes of a long
    // document are the bulk of it, and each is marked and escaped piece by
    // piece rather than held whole once more.
    atomic_write_stream(out_html_path, [&](std::ostream& out) {
        // Every part of the page goes through this callback, so line separators are converted in
        // one place. An LF is a single character and cannot be split between two pieces.
        const auto put = [&](std::string_view piece) {
            report_detail::write_platform_newlines(out, piece);
        };
        put(head_of_page(report));
        put("  <div id=\"left\" class=\"pane left\">");
        write_marked_text(original_text, report.marks, put);
        put("</div>\n  <div id=\"right\" class=\"pane right\">");
        const std::u32string_view masked(masked_text);
        // Same piece size as the left pane, but without marks, so each piece can go straight out.
        // An empty text skips the loop and leaves an empty pane.
        for (size_t at = 0; at < masked.size(); at += ESCAPE_PIECE)
            put(_escape(to_utf8(masked.substr(at, ESCAPE_PIECE))));
        put("</div>\n</div>\n");
        // Must follow both panes: the script looks up `left`, `right` and the marks as soon as it
        // runs.
        put(SCRIPT);
        put("</body>\n</html>\n");
    });
}

}  // namespace mireval
