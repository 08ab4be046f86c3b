/*
 * Checks the CSV text made from a report's hits by reading it back with a small strict parser and
 * comparing cells by column position. The expected text starts with a three-byte UTF-8 mark, which
 * each test cuts off before parsing, then a header record, then one record per hit. The cases
 * cover quoting, defaults for absent fields, formula-like cells, an empty list of hits, and
 * agreement between a prepared list and a source that yields hits one at a time.
 */
#include "hits_csv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "report_summary.h"
#include "tools/report_hits.h"

namespace mireval {
namespace {

using json = nlohmann::ordered_json;

// A strict reader for what the writer promises: quoted fields may hold commas,
// doubled quotes and line breaks; records end in CR LF.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    // One empty row is open from the start, so rows.back() is valid before the first record end
    // has been seen.
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one. In a"" followed by more
            // text, the first quote would otherwise end the field and the second would open it
            // again, losing the character.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(cell);
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // CR LF ends a cell and a record together. A CR without LF falls through to the last
            // branch and stays in the cell.
            rows.back().push_back(cell);
            cell.clear();
            rows.emplace_back();
            ++i;
        } else {
            EXPECT_NE(c, '\n') << "bare LF outside quotes";
            cell += c;
        }
    }
    // Every CR LF opens a new row, so a well-formed text leaves an empty one at the end. If the
    // final CR LF were missing, this would drop a real record and the row counts in the tests
    // would fail.
    rows.pop_back();  // after the final CR LF
    return rows;
}

TEST(HitsCsv, QuotesOnlyWhatNeedsItAndReadsBack) {
    json hits = json::array();
    // This hit has no page_idx, enabled or review_flag; its row must show an empty cell, True and
    // False for them.
    hits.push_back({{"doc_id", "d"}, {"entity_type", "PERSON"}, {"start", 3}, {"end", 7},
                    {"score", 0.82}, {"original", "山田,\"太郎\"\r\n次"}, {"replacement", "[PERSON_01]"},
                    {"reason", "mask:stable_id"}, {"source", "analyzer"}, {"rule_id", "tanto_single_surname"},
                    {"description", "d"}});
    hits.push_back({{"entity_type", "CUSTOM"}, {"start", 0}, {"end", 2}, {"score", 1.0},
                    {"original", "機密"}, {"replacement", "機密"}, {"reason", "forced:manual_add"},
                    {"source", "forced"}, {"page_idx", 1}, {"enabled", false}, {"review_flag", true}});
    const std::string text = hits_csv_text(fixture::hits_of(hits));
    // The byte order mark must go before parsing, or its bytes would become part of the first
    // header cell.
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    const auto rows = read_csv(text.substr(3));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"entity_type", "start", "end", "original", "replacement",
                                                 "score", "reason", "source", "rule_id", "description",
                                                 "page_idx", "enabled", "review_flag", "action_state"}));
    EXPECT_EQ(rows[1][3], "山田,\"太郎\"\r\n次");
    EXPECT_EQ(rows[1][5], "0.82");
    EXPECT_EQ(rows[1][10], "");
    EXPECT_EQ(rows[1][11], "True");
    EXPECT_EQ(rows[1][12], "False");
    EXPECT_EQ(rows[1][13], "masked");
    EXPECT_EQ(rows[2][5], "1.0");
    EXPECT_EQ(rows[2][8], "");
    EXPECT_EQ(rows[2][10], "1");
    EXPECT_EQ(rows[2][11], "False");
    EXPECT_EQ(rows[2][12], "True");
    // Plain fields are not quoted.
    EXPECT_NE(text.find("\r\nPERSON,3,7,"), std::string::npos);
}

// A run's report read hit by hit (one record used again for every hit) gives
// the CSV and the counts that its list of hits gives: nothing of one hit
// stays behind in the next (a page, a flag, a longer text).
TEST(HitsCsv, AReportReadHitByHitIsItsListOfHits) {
    DocumentReport report;
    const char* originals[] = {"株式会社架空商事東京本社営業部第一課", "山田", "", "a,\"b\"\r\nc"};
    const char* reasons[] = {"mask:stable_id", "keep:unchanged", "forced:manual_add", ""};
    // The fields repeat with different periods (2, 3, 4, 5 and 6), so neighbouring hits differ in
    // which texts are long, short or empty.
    for (size_t i = 0; i < 24; ++i) {
        Hit h;
        h.entity_type = i % 5 == 4 ? "" : (i % 2 ? "PERSON" : "COMPANY");
        h.start = i * 10;
        h.end = i * 10 + 4;
        h.score = i % 3 ? 0.99 : 0.5;
        h.original = originals[i % 4];
        h.replacement = originals[(i + 1) % 4];
        h.reason = reasons[i % 4];
        h.forced = i % 6 == 2;
        h.rule_id = i % 2 ? "rule_a" : "";
        h.description = i % 3 ? "説明" : "";
        report.mask.hits.push_back(h);
    }
    // Pages go to hits 0, 3, 6 and so on, review flags to 0, 4, 8 and so on; hits 0 and 12 get
    // both, and most neighbours get neither.
    for (size_t i = 0; i < 24; i += 3) report.extras(i).set_page_idx(static_cast<int>(i));
    for (size_t i = 0; i < 24; i += 4) report.extras(i).set_review_flag();

    const std::vector<ReportHit> list = report_hits(report);
    const ReportHitSource hit_by_hit(report);
    EXPECT_EQ(hit_by_hit.size(), list.size());
    const std::string csv = hits_csv_text(hit_by_hit);
    EXPECT_EQ(csv, hits_csv_text(list));
    // Turns the statistics into pairs of a type and its six counts, which compare in one step.
    const auto flat = [](const EntityStats& stats) {
        std::vector<std::pair<std::string, std::vector<int64_t>>> out;
        for (const auto& [type, c] : stats)
            out.push_back({type, {c.total, c.masked, c.kept, c.review, c.forced, c.manual}});
        return out;
    };
    EXPECT_EQ(flat(compute_entity_stats(hit_by_hit)), flat(compute_entity_stats(list)));
    EXPECT_EQ(compute_user_actions_summary(hit_by_hit), compute_user_actions_summary(list));
    // The list itself is what the report says.
    const auto rows = read_csv(csv.substr(3));
    // 24 hits and the header. Row i + 1 is hit i, so row 1 shows page 0 as "0" while row 2,
    // without a page, stays empty, and row 5 is hit 4 with its flag.
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[1][10], "0");
    EXPECT_EQ(rows[2][10], "");
    EXPECT_EQ(rows[2][3], "山田");
    EXPECT_EQ(rows[3][12], "False");
    EXPECT_EQ(rows[5][12], "True");
    EXPECT_EQ(rows[4][3], "a,\"b\"\r\nc");
}

TEST(HitsCsv, NoHitsGiveTheHeaderAloneAndTheFolderIsCreated) {
    const auto dir = std::filesystem::temp_directory_path() / "mireval_hits_csv" / "sub";
    std::filesystem::remove_all(dir.parent_path());
    // The parent folder was just removed, so the export has to create both levels.
    _export_hits_csv({}, (dir / "hits.csv").string());
    std::ifstream in(dir / "hits.csv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(read_csv(ss.str().substr(3)).size(), 1u);
    std::filesystem::remove_all(dir.parent_path());
}

// A cell a spreadsheet would run as a formula is written as quoted text with
// a leading quote mark; a cell that merely holds such a character inside does
// not change.
TEST(HitsCsv, FormulaLikeCellsStayText) {
    struct Case {
        const char* original;
        const char* cell;  // as written
        bool marked;       // read back with the quote mark before it
    };
    const Case cases[] = {
        {"+cmd@example.jp", "\"'+cmd@example.jp\"", true},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", true},
        {"-5678", "\"'-5678\"", true},
        {"@SUM(A1)", "\"'@SUM(A1)\"", true},
        {"\tx", "\"'\tx\"", true},
        {"\rx", "\"'\rx\"", true},
        {"a=b+c-d@e", "a=b+c-d@e", false},
        {"山田太郎", "山田太郎", false},
    };
    for (const Case& c : cases) {
        json hits = json::array();
        hits.push_back({{"entity_type", "EMAIL"},
                        {"start", 0},
                        {"end", 1},
                        {"score", 0.5},
                        {"original", c.original},
                        {"replacement", "[EMAIL]"},
                        {"reason", "mask:x"},
                        {"source", "analyzer"}});
        // Looks at the raw bytes, with the neighbouring columns included, so that the quotes
        // around the cell are checked too; the parser would hide them.
        const std::string text = hits_csv_text(fixture::hits_of(hits));
        EXPECT_NE(text.find(std::string("\r\nEMAIL,0,1,") + c.cell + ",[EMAIL],"),
                  std::string::npos)
            << c.original << "\n"
            << text;
        // The leading quote mark is part of the cell's data, so it survives parsing.
        std::string expected = c.marked ? "'" : "";
        expected += c.original;
        EXPECT_EQ(read_csv(text.substr(3))[1][3], expected);
    }
}

}  // namespace
}  // namespace mireval
