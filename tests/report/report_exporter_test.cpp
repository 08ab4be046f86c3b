/*
 * Checks the side-by-side HTML report from its smallest helpers up to the written file. The first
 * tests compare escaping, number formats, marks, tables and cards with exact markup, mostly
 * through tables of named cases. The later ones export whole pages into a temporary folder, read
 * the bytes back and look for pieces that must or must not be there. The last ones cover how a
 * document run's report becomes the page's input and what happens when the file cannot be written.
 */
#include "report_exporter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "report_summary.h"
#include "text/utf.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

// A folder that lives as long as the object. Its name comes from the running test, so an object
// must be created inside a test body, where current_test_info() is not null. Leftovers of an
// earlier run are removed before the folder is made again.
class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("mireval_html_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_bytes(const fs::path& p) {
    // Binary mode keeps line ends and a possible byte order mark exactly as written.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that do not overlap. The needle must not be empty: the search moves on by its
// length and would never end.
size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// The text between the opening tag that starts with `open` and the next `close`.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
    const size_t a = page.find(open);
    // A missing tag gives a text that no expectation holds, so the comparison fails with a
    // readable message.
    if (a == std::string::npos) return "<missing>";
    // The opening tag may carry more attributes after `open`; the content starts after the next
    // '>'.
    const size_t b = page.find('>', a) + 1;
    const size_t e = page.find(close, b);
    return page.substr(b, e - b);
}

TEST(HtmlEscape, ShowsMarkupCharactersLiterally) {
    // An ampersand is escaped even when it already starts an entity, so "&amp;" shows as typed.
    // With line breaks on, only the LF turns into a br tag and a CR before it stays; with them
    // off, the LF stays as well.
    const struct {
        std::string text;
        bool line_breaks;
        std::string expected;
    } cases[] = {
        {"<script>alert(1)</script>", true, "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"&\"'", true, "&amp;&quot;&#x27;"},
        {"&amp;", true, "&amp;amp;"},
        {"甲\n乙", true, "甲<br>乙"},
        {"a\r\nb", true, "a\r<br>b"},
        {"a\nb", false, "a\nb"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_escape(c.text, c.line_breaks), c.expected);
    }
}

TEST(HtmlFormats, SizesAndHashes) {
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and 1023.999 rounds to "1024.0 KB". Bytes have no decimals, KB one and MB two.
    const struct {
        int64_t value;
        std::string expected;
    } sizes[] = {
        {512, "512 B"},       {0, "0 B"},          {1023, "1023 B"},
        {1024, "1.0 KB"},     {1536, "1.5 KB"},    {1048575, "1024.0 KB"},
        {3145728, "3.00 MB"}, {2048, "2.0 KB"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(_fmt_size(c.value), c.expected);
    }
    const std::string hash64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Values longer than 16 characters are cut to 16 and get an ellipsis; exactly 16 stay whole.
    // The limit counts characters, not bytes: the 17 kana lose just the last one, although each
    // takes three bytes in UTF-8. An empty value shows as a dash.
    const struct {
        std::string value;
        std::string expected;
    } hashes[] = {
        {hash64, "0123456789abcdef…"},
        {"0123456789abcdef", "0123456789abcdef"},
        {"GENESIS", "GENESIS"},
        {"", "-"},
        {"あいうえおかきくけこさしすせそたち", "あいうえおかきくけこさしすせそた…"},
    };
    for (const auto& c : hashes) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(_fmt_sha256(c.value), c.expected);
    }
}

using Spans = std::vector<std::pair<size_t, size_t>>;

TEST(InjectMarks, WrapsEveryHitWithItsListPositionId) {
    // Hits are half-open ranges of code points, and ids count from 1 in list order, so {4, 6}
    // listed first is m000001 even though it comes later in the text. Overlapping marks must still
    // nest: with {0, 4} and {2, 6} the second opens inside the first and both close at 4, which
    // leaves "ef" outside. The bracketed text that looks like a placeholder is 18 characters long,
    // so the hit {18, 20} starts right behind it.
    const struct {
        const char* name;
        std::u32string text;
        Spans hits;
        std::string expected;
    } cases[] = {
        {"first three of five characters",
         U"abcde",
         {{0, 3}},
         "<mark id=\"m000001\" class=\"mk\">abc</mark>de"},
        {"ids follow the list, not the text",
         U"abcdefg",
         {{4, 6}, {0, 2}},
         "<mark id=\"m000002\" class=\"mk\">ab</mark>cd<mark id=\"m000001\" "
         "class=\"mk\">ef</mark>g"},
        {"adjacent hits",
         U"山田太郎",
         {{0, 2}, {2, 4}},
         "<mark id=\"m000001\" class=\"mk\">山田</mark><mark id=\"m000002\" "
         "class=\"mk\">太郎</mark>"},
        {"hostile text inside and outside a mark",
         U"<b>&\"'\nx",
         {{0, 3}},
         "<mark id=\"m000001\" class=\"mk\">&lt;b&gt;</mark>&amp;&quot;&#x27;<br>x"},
        {"placeholder-like text stays as it is",
         U"[[[MARK:m000001]]]ab",
         {{18, 20}},
         "[[[MARK:m000001]]]<mark id=\"m000001\" class=\"mk\">ab</mark>"},
        {"no hits", U"a<b", {}, "a&lt;b"},
        {"overlapping hits nest",
         U"abcdef",
         {{0, 4}, {2, 6}},
         "<mark id=\"m000001\" class=\"mk\">ab<mark id=\"m000002\" "
         "class=\"mk\">cd</mark></mark>ef"},
        {"offsets beyond the text are cut",
         U"abc",
         {{1, 10}},
         "a<mark id=\"m000001\" class=\"mk\">bc</mark>"},
        {"an end before its start marks nothing",
         U"abc",
         {{2, 1}},
         "ab<mark id=\"m000001\" class=\"mk\"></mark>c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_inject_marks(c.text, c.hits), c.expected);
    }
}

TEST(KvTable, EscapesLabelsAndValuesButNotMarkup) {
    // The third field of an item says that its value is finished markup. Without it both label and
    // value are escaped. An empty value becomes a dash, but "0" is a value and stays.
    const struct {
        const char* name;
        KvItem item;
        std::string expected_row;
    } cases[] = {
        {"empty value", {"ファイル名", ""}, "<tr><th>ファイル名</th><td>-</td></tr>"},
        {"number", {"n", "0"}, "<tr><th>n</th><td>0</td></tr>"},
        {"hostile value",
         {"<x>", "<script>alert(1)</script>\n&"},
         "<tr><th>&lt;x&gt;</th><td>&lt;script&gt;alert(1)&lt;/script&gt;<br>&amp;</td></tr>"},
        {"markup value",
         {"post_check", "<span class=\"d8-ok\">OK</span>", true},
         "<tr><th>post_check</th><td><span class=\"d8-ok\">OK</span></td></tr>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_kv_table({c.item}), "<table class=\"d8-kv\">" + c.expected_row + "</table>");
    }
    // No items give no table at all, not an empty one.
    EXPECT_EQ(_kv_table({}), "");
}

TEST(SummaryCards, RenderTheirRows) {
    const std::string hash64(64, 'a');
    // Each card is rendered while the table is built, and the loop below just searches the result.
    // Entity types are sorted by name, so "<X>" comes before "PERSON", and the total row adds the
    // columns: 2 and 1 give 3. User actions are sorted by falling count and then by reason, which
    // puts keep:parties before mask:stable_id at 2 each.
    const struct {
        const char* name;
        std::string html;
        std::vector<std::string> expected;
        // Pieces that must not appear. An escaped span would mean that a badge was treated as
        // plain text. The two chain rows are left out with one segment and no unhashed lines, but
        // both appear as soon as either number is out of the ordinary, as with 2 and 0 or 1 and 3.
        std::vector<std::string> absent;
    } cases[] = {
        {"overview of an empty summary",
         _render_overview_card(HitSummary{}),
         {"<h4>処理概要</h4>", "<th>総検出件数</th><td>0</td>", "<th>要確認件数</th><td>0</td>",
          "<th>entity 内訳 (生)</th><td>-</td>"},
         {}},
        {"overview sorts entity types",
         _render_overview_card({4, 1, {{"PERSON", 2}, {"COMPANY", 1}, {"ADDRESS", 1}}}),
         {"<td>4</td>", "<td>1</td>", "<td>ADDRESS=1, COMPANY=1, PERSON=2</td>"},
         {}},
        {"input file with pages",
         _render_input_file_card({"a<b>.pdf", ".pdf", 1536, hash64, "", 3,
                                  "2024-01-01T00:00:00+00:00", "1.0.0-d7"}),
         {"<h4>入力ファイル</h4>", "<td>a&lt;b&gt;.pdf</td>", "<th>サイズ</th><td>1.5 KB</td>",
          "<th>SHA-256</th><td>aaaaaaaaaaaaaaaa…</td>", "<th>更新日時</th><td>-</td>",
          "<th>ページ数</th><td>3</td>", "<th>アプリ版</th><td>1.0.0-d7</td>"},
         {}},
        {"input file without pages",
         _render_input_file_card({"a.txt", ".txt", 0, "", "", 0, "", "unknown"}),
         {"<th>SHA-256</th><td>-</td>", "<th>サイズ</th><td>0 B</td>"},
         {"ページ数"}},
        {"output file with a warn badge",
         _render_output_file_card({"masked_a.pdf", 3145728, "", "raster", "warn", false}),
         {"<h4>出力ファイル</h4>", "<td>3.00 MB</td>", "<th>SHA-256</th><td>-</td>",
          "<th>保存後の検証</th><td><span class=\"d8-badge d8-pc-warn\">WARN</span></td>",
          "<th>画像 PDF 構造</th><td><span class=\"d8-ng\">NG</span></td>"},
         {"&lt;span"}},
        {"output file of a text run",
         _render_output_file_card({"masked_a.txt", 12, "", "", "", std::nullopt}),
         {"<th>保存後の検証</th><td>-</td>", "<th>画像 PDF 構造</th><td>-</td>"},
         {}},
        {"entity statistics",
         _render_entity_stats_card({{"PERSON", {2, 1, 1, 0, 0, 0}}, {"<X>", {1, 1, 0, 0, 0, 0}}}),
         {"<div class=\"d8-card d8-card-wide\"><h4>種類別の件数</h4><table "
          "class=\"d8-stats\">"
          "<tr><th>種類</th><th>合計</th><th>マスク</th><th>残す</th><th>要確認</th>"
          "<th>強制</th><th>手動</th></tr>"
          "<tr><td>&lt;X&gt;</td><td>1</td><td>1</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>"
          "<tr><td>PERSON</td><td>2</td><td>1</td><td>1</td><td>0</td><td>0</td><td>0</td></tr>"
          "<tr class=\"d8-total\"><td><b>合計</b></td><td><b>3</b></td><td><b>2</b></td>"
          "<td><b>1</b></td><td><b>0</b></td><td><b>0</b></td><td><b>0</b></td></tr></table></"
          "div>"},
         {}},
        {"user actions by count, then reason",
         _render_user_actions_card(
             {{"mask:stable_id", 2}, {"keep:parties", 2}, {"forced:manual_add", 5}}),
         {"<h4>ユーザー操作サマリ</h4><table "
          "class=\"d8-stats\"><tr><th>理由</th><th>件数</th></tr>"
          "<tr><td>forced:manual_add</td><td>5</td></tr><tr><td>keep:parties</td><td>2</td></tr>"
          "<tr><td>mask:stable_id</td><td>2</td></tr></table>"},
         {}},
        {"post-check summary",
         _render_post_check_summary_card(
             {"pass", true, 0, 0, true, 2, {{"outline", 1}, {"metadata", 1}}, hash64}),
         {"<h4>保存後の検証結果</h4>",
          "<th>判定</th><td><span class=\"d8-badge d8-pc-pass\">PASS</span></td>",
          "<th>合格</th><td>✓</td>", "<th>画像のみ</th><td>OK</td>",
          "<th>残存件数</th><td>2</td>", "<td>metadata=1, outline=1</td>",
          "<th>出力の SHA-256</th><td>aaaaaaaaaaaaaaaa…</td>"},
         {}},
        {"post-check summary without severity",
         _render_post_check_summary_card(PostCheckSummary{}),
         {"<span class=\"d8-badge d8-pc-none\">-</span>", "<th>合格</th><td>×</td>",
          "<th>画像のみ</th><td>NG</td>", "<th>残存の内訳</th><td>-</td>",
          "<th>警告</th><td>0</td>"},
         {}},
        {"audit chain of an empty log",
         _render_audit_chain_card({"/x/audit_log.jsonl", true, "", 1, 0}),
         {"<h4>監査ログ</h4>", "<td>/x/audit_log.jsonl</td>",
          "<th>ファイル存在</th><td>YES</td>", "<th>最新記録のハッシュ</th><td>GENESIS</td>"},
         {"連鎖の区間数"}},
        {"audit chain with a restarted segment",
         _render_audit_chain_card({"/x/audit_log.jsonl", true, hash64, 2, 0}),
         {"<th>連鎖の区間数</th><td>2</td>",
          "<th>連鎖開始後のハッシュのない行</th><td>0</td>"},
         {}},
        {"audit chain with unhashed lines",
         _render_audit_chain_card({"/x/audit_log.jsonl", true, hash64, 1, 3}),
         {"<th>連鎖の区間数</th><td>1</td>",
          "<th>連鎖開始後のハッシュのない行</th><td>3</td>"},
         {}},
        {"audit chain of a missing log",
         _render_audit_chain_card({"", false, hash64, std::nullopt, std::nullopt}),
         {"<th>監査ログの場所</th><td>-</td>", "<td>NO</td>", "<td>aaaaaaaaaaaaaaaa…</td>"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& piece : c.expected)
            EXPECT_NE(c.html.find(piece), std::string::npos) << piece << "\n" << c.html;
        for (const auto& piece : c.absent)
            EXPECT_EQ(c.html.find(piece), std::string::npos) << piece;
    }
    // Without rows these two cards are empty strings, which lets the panel leave them out.
    EXPECT_EQ(_render_entity_stats_card({}), "");
    EXPECT_EQ(_render_user_actions_card({}), "");
}

// A report in which every optional section is present with as little content as it needs to be
// shown.
HtmlReport all_summaries() {
    HtmlReport r;
    // emplace() creates the section and returns a reference to it, so one statement both makes it
    // present and fills a field; the other fields keep their defaults.
    r.input_file.emplace().input_filename = "a";
    r.output_file.emplace().output_filename = "b";
    r.entity_stats = {{"PERSON", {1, 1, 0, 0, 0, 0}}};
    r.user_actions_summary = {{"mask:stable_id", 1}};
    r.post_check_summary.emplace().severity_level = "pass";
    // A default value is enough here, because the section counts as present once the optional
    // holds something.
    r.audit_chain_summary = AuditChainSummary{};
    return r;
}

TEST(SummaryPanel, HoldsTheNonEmptyCardsInOrder) {
    // Just one section is filled, to show that the panel skips those between it and the overview.
    HtmlReport some;
    some.user_actions_summary = {{"keep:parties", 1}};
    const struct {
        const char* name;
        HtmlReport report;
        std::vector<std::string> headings;
    } cases[] = {
        {"overview only", HtmlReport{}, {"処理概要"}},
        {"all cards",
         all_summaries(),
         {"処理概要", "入力ファイル", "出力ファイル", "種類別の件数",
          "ユーザー操作サマリ", "保存後の検証結果", "監査ログ"}},
        {"empty summaries are left out", some, {"処理概要", "ユーザー操作サマリ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string html = _render_summary_panel(c.report);
        // rfind with position 0 can match only at the very start, so this asks whether the panel
        // begins with the text.
        EXPECT_EQ(html.rfind("<details class=\"d8-summary\" open><summary><b>処理サマリ</b>"
                             "</summary><div class=\"d8-grid\">",
                             0),
                  0u);
        // Collects the card titles in page order, so one comparison checks which cards are there
        // and how they are arranged.
        std::vector<std::string> headings;
        for (size_t pos = html.find("<h4>"); pos != std::string::npos;
             pos = html.find("<h4>", pos + 1))
            headings.push_back(html.substr(pos + 4, html.find("</h4>", pos) - pos - 4));
        EXPECT_EQ(headings, c.headings);
    }
}

TEST(HtmlReport, WritesACompleteSelfContainedPage) {
    TempDir dir;
    // Positions matter for the marks below. The script element takes 25 characters, then come a
    // space, three special characters and another space, so the name starts at 30 and ends before
    // 34; the line break is at 34 and the last character at 35.
    const std::u32string original = U"<script>alert(1)</script> &\"' 山田太郎\n甲";
    const std::u32string masked = U"<script>alert(1)</script> &\"' [PERSON_01]\n甲";
    HtmlReport report;
    report.marks = {{30, 34}, {35, 36}};
    // The types are given out of order; the page must show PARTIES before PERSON.
    report.summary = {2, 0, {{"PERSON", 1}, {"PARTIES", 1}}};
    report.docx_warnings = {"warning:<track>"};
    report.pdf_warnings = {"page 2 & 3"};
    // A passed check with severity "warn" must show WARN. The count of 3 differs from the single
    // residual on purpose of the check below: the page prints the stored number and does not count
    // the list.
    PostCheckResult pc;
    pc.passed = true;
    pc.residuals = {{"metadata", "<Title>", "warning"}};
    pc.sha256 = std::string(64, 'c');
    pc.severity_level = "warn";
    pc.warnings_count = 3;
    pc.image_only_passed = true;
    report.post_check = pc;
    report.pdf_engine = "raster";
    report.output_file.emplace().output_filename = "masked.pdf";
    report.output_file->post_check_severity = "warn";
    // The folder "sub" does not exist yet, so the export has to create it.
    const fs::path out = dir.path() / "sub" / "report_a.txt.html";
    export_html_side_by_side(original, masked, report, out.string());
    const std::string page = read_bytes(out);

    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
                         "<title>Masking Report</title>\n<style>\n",
                         0),
              0u);
    // Unlike the CSV, the page has no byte order mark; the charset is declared in its head.
    EXPECT_NE(page.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(page.find(".mk { background: #fff2a8; padding:0 2px; cursor:pointer; }"),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"top\">\n  <div><b>Side-by-side Report</b> <small>(click "
                        "highlight / synced scroll)</small></div>\n  <div class=\"warn\">"),
              std::string::npos);
    EXPECT_NE(
        page.find(
            "<div class=\"warn\"><b>Warnings:</b> warning:&lt;track&gt; / page 2 &amp; 3</div>"),
        std::string::npos);
    EXPECT_NE(page.find("<div class=\"postcheck\" style=\"margin-top:8px;padding:8px 10px;"
                        "background:#fffbe6;border:1px solid #ffe58f;border-radius:8px;\">"),
              std::string::npos);
    EXPECT_NE(
        page.find(">WARN</span> <small>errors=0 / warnings=3</small> <small>engine=raster</small>"
                  " <small>image_only=OK</small> <small>SHA-256: cccccccccccccccc…</small>"
                  "<ul><li>[warning] metadata: &lt;Title&gt;</li></ul></div>"),
        std::string::npos);
    EXPECT_NE(page.find("<span class=\"d8-badge d8-pc-warn\">WARN</span>"), std::string::npos);
    EXPECT_NE(page.find("<td>PARTIES=1, PERSON=1</td>"), std::string::npos);

    // Both texts begin with the same hostile part, so both panes must begin with this escaped
    // form.
    const std::string hostile = "&lt;script&gt;alert(1)&lt;/script&gt; &amp;&quot;&#x27; ";
    // The left pane holds the original with its marks. The opening tag is given without its '>'
    // because between() looks for that itself.
    EXPECT_EQ(between(page, "<div id=\"left\" class=\"pane left\"", "</div>"),
              hostile +
                  "<mark id=\"m000001\" class=\"mk\">山田太郎</mark><br>"
                  "<mark id=\"m000002\" class=\"mk\">甲</mark>");
    // The right pane holds the masked text, escaped but without marks.
    EXPECT_EQ(between(page, "<div id=\"right\" class=\"pane right\"", "</div>"),
              hostile + "[PERSON_01]<br>甲");
    // The documents contain a script tag in both panes, so a second match would mean that one got
    // through unescaped.
    EXPECT_EQ(count_of(page, "<script>"), 1u) << "only the page's own script";
    EXPECT_EQ(count_of(page, "<mark "), 2u);
    EXPECT_NE(page.find("document.querySelectorAll('mark.mk')"), std::string::npos);
    EXPECT_NE(page.find("setTimeout(function () { lock = false; }, 10);"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>\n"));
    // The target must be the sole entry in its folder once the export has returned.
    for (const auto& entry : fs::directory_iterator(out.parent_path()))
        EXPECT_EQ(entry.path().filename(), out.filename()) << "temporary file left behind";
}

// A long document's panes are written piece by piece; what comes out is the
// text marked and escaped in one piece: nothing lost, doubled or cut at the
// pieces' ends, marks included.
TEST(HtmlReport, LongPanesAreTheTextsMarkedAndEscapedWhole) {
    TempDir dir;
    // Characters that escape to several bytes, Japanese, a line break and a
    // character outside the BMP, so that no piece ends on a simple boundary.
    const std::u32string unit = U"甲<&>\"'山田\n😀x";
    // The loop repeats the 11-character unit until the text passes 197608 characters, which makes
    // 197615: a little more than three times 65536.
    std::u32string original;
    while (original.size() < 3 * 65536 + 1000) original += unit;
    const size_t n = original.size();
    // The second case puts marks over 65536, 131072 and 196608, two marks directly next to each
    // other at 65538, and one that ends with the text. The third has a mark that covers both 65536
    // and 131072 and is followed at once by a mark of one character.
    const struct {
        const char* name;
        Spans marks;
    } cases[] = {
        {"no marks", {}},
        {"marks across the ends of pieces",
         {{5, 9}, {65534, 65538}, {65538, 65540}, {131071, 131073}, {196607, 196700}, {n - 3, n}}},
        {"a mark longer than a piece", {{10, 140000}, {140000, 140001}}},
        {"many short marks", [] {
             Spans many;
             // Gives 202 marks of two characters each. The step of 977 is no multiple of the
             // unit's 11, so the marks start on different characters of it.
             for (size_t at = 0; at + 2 < 3 * 65536; at += 977) many.push_back({at, at + 2});
             return many;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the left pane must hold, built whole: the marks here are in
        // text order and do not overlap, so each is its text between its
        // two tags.
        std::string left;
        // The end of the last mark handled; text from here to the next mark is still to be
        // written.
        size_t pos = 0;
        for (size_t i = 0; i < c.marks.size(); ++i) {
            const auto [a, b] = c.marks[i];
            left += _escape(to_utf8(original.substr(pos, a - pos)));
            // Ids have at least six digits with zeros in front and count from 1, so the first is
            // m000001. The buffer has room to spare for the 202 marks used here.
            char id[16];
            std::snprintf(id, sizeof id, "m%06zu", i + 1);
            left += std::string("<mark id=\"") + id + "\" class=\"mk\">" +
                    _escape(to_utf8(original.substr(a, b - a))) + "</mark>";
            pos = b;
        }
        // What follows the last mark, or the whole text when there are no marks.
        left += _escape(to_utf8(original.substr(pos)));

        HtmlReport report;
        report.marks = c.marks;
        // Seven characters are replaced by six, so the panes differ in both content and length and
        // cannot be mistaken for each other.
        const std::u32string masked = original.substr(0, n - 7) + U"[P_01]";
        const fs::path out = dir.path() / "long.html";
        export_html_side_by_side(original, masked, report, out.string());
        const std::string page = read_bytes(out);
        const std::string left_open = "<div id=\"left\" class=\"pane left\">";
        // The text between the panes is matched with its line break and indent, so the left pane's
        // content ends exactly where this begins.
        const std::string right_open = "</div>\n  <div id=\"right\" class=\"pane right\">";
        const size_t l = page.find(left_open) + left_open.size();
        const size_t r = page.find(right_open);
        ASSERT_NE(r, std::string::npos);
        // Compares inside EXPECT_TRUE, since EXPECT_EQ would put texts of several hundred thousand
        // bytes into the failure message.
        EXPECT_TRUE(page.substr(l, r - l) == left) << "left pane differs";
        const size_t m = r + right_open.size();
        // The pane's own text cannot match here, because each '<' in it is escaped; the first
        // match is the page's closing markup.
        const size_t e = page.find("</div>\n</div>\n<script>", m);
        EXPECT_TRUE(page.substr(m, e - m) == _escape(to_utf8(masked))) << "right pane differs";
    }
}

// A post-check with the given verdict fields.
PostCheckResult check(bool passed, const std::string& severity, long long errors = 0,
                      const std::string& sha256 = "") {
    // Fields without a parameter, such as the warnings count, keep their defaults.
    PostCheckResult pc;
    pc.passed = passed;
    pc.severity_level = severity;
    pc.errors_count = errors;
    pc.sha256 = sha256;
    return pc;
}

TEST(HtmlReport, MinimalReportAndPostCheckVerdicts) {
    TempDir dir;
    // The pages appear in the note as given, separated by commas.
    HtmlReport ocr;
    ocr.ocr_pages = {2, 5};
    // With an empty severity the verdict comes from the passed flag alone: PASS here, FAIL in the
    // last case.
    HtmlReport passed;
    passed.post_check = check(true, "");
    // Everything stored says "pass", but a page without text was not checked. The warning must
    // turn both the post-check block and the output file's badge into WARN.
    HtmlReport unread;
    unread.pdf_warnings = {"warning:pdf_page_without_text (page 2)"};
    unread.post_check = check(true, "pass");
    unread.output_file.emplace().output_filename = "masked_a.pdf";
    unread.output_file->post_check_severity = "pass";
    // A note that starts with "info:" does not lower the verdict, unlike one that starts with
    // "warning:".
    HtmlReport noted;
    noted.pdf_warnings = {"info:ocr_used (page 2)"};
    noted.post_check = check(true, "pass");
    // Two errors and a hash of fewer than 16 characters, which is printed whole without an
    // ellipsis.
    HtmlReport failed;
    failed.post_check = check(false, "", 2, "short");
    const struct {
        const char* name;
        HtmlReport report;
        std::vector<std::string> expected;
        // For the bare report these include the titles of the optional cards and the classes of
        // the optional blocks, so nothing of an absent section may leave a trace.
        std::vector<std::string> absent;
    } cases[] = {
        {"no hits, warnings, post-check or summaries",
         HtmlReport{},
         {"<h4>処理概要</h4>", "<td>-</td>", "<div id=\"left\" class=\"pane left\">abc</div>"},
         {"class=\"warn\"", "class=\"postcheck\"", "入力ファイル", "出力ファイル", "種類別の件数", "ユーザー操作サマリ", "保存後の検証結果", "監査ログ", "class=\"ocr\""}},
        {"pages read by OCR",
         ocr,
         {"<div class=\"ocr\"><b>OCR:</b> 文字認識で読み取ったページ 2, 5（"},
         {}},
        {"passed post-check without severity",
         passed,
         {"background:#e8f5e9;border:1px solid #a5d6a7;", ">PASS</span>", "image_only=NG/?",
          "errors=0 / warnings=0"},
         {"SHA-256:", "engine=", "<ul>"}},
        {"passed post-check of a run that left a page unread",
         unread,
         {"background:#fffbe6;border:1px solid #ffe58f;", ">WARN</span>",
          "<span class=\"d8-badge d8-pc-warn\">WARN</span>",
          "warning:pdf_page_without_text (page 2)"},
         {">PASS</span>", "d8-badge d8-pc-pass"}},
        {"passed post-check with an informational note only",
         noted,
         {">PASS</span>"},
         {">WARN</span>"}},
        {"failed post-check",
         failed,
         {"background:#fff0f0;border:1px solid #ffcccc;", ">FAIL</span>", "errors=2",
          "<small>SHA-256: short</small>"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to the same path, so the export must replace the earlier page
        // completely; a leftover would show up among the absent pieces.
        const fs::path out = dir.path() / "r.html";
        export_html_side_by_side(U"abc", U"abc", c.report, out.string());
        const std::string page = read_bytes(out);
        for (const auto& piece : c.expected)
            EXPECT_NE(page.find(piece), std::string::npos) << piece;
        for (const auto& piece : c.absent) EXPECT_EQ(page.find(piece), std::string::npos) << piece;
    }
}

TEST(HtmlReport, OfADocumentRunShowsWhatTheRouteAndTheRunAdded) {
    using Key = DocumentReport::Key;
    // Filling a field of the run's report is not enough for the page: the matching key has to be
    // added as well. The order of the two does not matter here, as the conversion runs after both.
    DocumentReport d;
    // The hits are listed against text order. The marks must keep that order, because the ids are
    // numbered by it.
    for (auto [start, end] : {std::pair<size_t, size_t>{5, 9}, {0, 2}}) {
        Hit h;
        h.start = start;
        h.end = end;
        d.mask.hits.push_back(h);
    }
    d.mask.summary = {2, 1, {{"PERSON", 2}}};
    // Set but not added: a route's leftovers are not shown.
    d.docx_warnings = {"warning:unused"};
    // The input file's name is filled without its key, so the page must have no input file
    // section.
    d.summaries.input_file.input_filename = "unused.txt";
    d.add(Key::pdf_warnings);
    d.pdf_warnings = {"warning:pdf_page_without_text (page 1)"};
    d.add(Key::post_check);
    d.post_check = check(true, "pass");
    d.add(Key::entity_stats);
    d.summaries.entity_stats = {{"PERSON", {2, 2, 0, 1, 0, 0}}};
    d.add(Key::post_check_summary);
    // The summary is computed from the post-check at this point, so the post-check has to be
    // filled first.
    d.summaries.post_check_summary = compute_post_check_summary(&d.post_check);

    // The conversion copies no more than was added: warnings, post-check, statistics and
    // post-check summary arrive, while the other optional sections stay without a value.
    const HtmlReport page = html_report_of(d);
    EXPECT_EQ(page.marks, (Spans{{5, 9}, {0, 2}}));
    EXPECT_EQ(page.summary.total_hits, 2u);
    EXPECT_TRUE(page.docx_warnings.empty());
    EXPECT_EQ(page.pdf_warnings, d.pdf_warnings);
    ASSERT_TRUE(page.post_check.has_value());
    EXPECT_EQ(page.post_check->severity_level, "pass");
    EXPECT_FALSE(page.input_file.has_value());
    EXPECT_FALSE(page.output_file.has_value());
    EXPECT_FALSE(page.audit_chain_summary.has_value());
    ASSERT_EQ(page.entity_stats.size(), 1u);
    ASSERT_TRUE(page.post_check_summary.has_value());
    EXPECT_TRUE(page.post_check_summary->passed);
}

TEST(HtmlReport, FailuresPropagate) {
    TempDir dir;
    // A regular file stands where the export needs a folder, so the page cannot be created below
    // it.
    const fs::path blocker = dir.path() / "file";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // export starts.
    std::ofstream(blocker) << "x";
    EXPECT_THROW(export_html_side_by_side(U"a", U"a", HtmlReport{}, (blocker / "r.html").string()),
                 Error);
    EXPECT_FALSE(fs::exists(blocker / "r.html"));
}

}  // namespace
}  // namespace mireval
