/*
 * Exercises the DOCX rewriter from its smallest step up to whole files. The lower half of the
 * pipeline is tested on XML fragments held in memory: an edit is applied to a paragraph, run list
 * or cell, and the same pugixml tree is then read back as "text@format" strings or serialised. The
 * upper half writes a small package into a temporary folder, rewrites it with maps addressed by
 * segment id, and inspects the result by reopening or re-extracting the saved file. Replacements
 * are half-open character ranges into the text before any edit, which is why the order of
 * application matters throughout.
 */
#include "docx_rewrite.h"

#include <gtest/gtest.h>

#include <random>

#include "docx_fixture.h"
#include "docx_scrub.h"
#include "docx_segments.h"
#include "errors.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace fixture;

// A run with formatting `fmt` (an empty-element property such as "b").
std::string r(const std::string& fmt, const std::string& content) {
    // An empty `fmt` leaves out w:rPr altogether, so describe() shows such a run with nothing
    // after the "@". Empty `content` gives a run of zero length, which several cases below depend
    // on.
    return "<w:r>" + (fmt.empty() ? "" : "<w:rPr><w:" + fmt + "/></w:rPr>") + content + "</w:r>";
}
// The text goes in unescaped, so callers must pass characters that are valid as XML text.
std::string t(const std::string& text) { return R"(<w:t xml:space="preserve">)" + text + "</w:t>"; }

// Owns the tree and the names that paragraphs and cells point into through &f->w, so it has to
// outlive them. Handing it out by unique_ptr keeps those addresses fixed.
struct Fragment {
    pugi::xml_document doc;
    WordNames w;
    pugi::xml_node first(const char* name) const { return doc.document_element().child(name); }
};

// Wraps the fragment in a root that declares the namespaces, since the prefixes need a declaration
// in scope. parse_ws_pcdata keeps text made only of blanks, which pugixml would otherwise drop.
// The names are built after loading because they are taken from the root element.
std::unique_ptr<Fragment> parse(const std::string& inner) {
    auto f = std::make_unique<Fragment>();
    const std::string xml = "<w:root" + NS + ">" + inner + "</w:root>";
    EXPECT_TRUE(f->doc.load_string(xml.c_str(), pugi::parse_full | pugi::parse_ws_pcdata)) << inner;
    f->w = WordNames(f->doc.document_element());
    return f;
}

// "text@fmt": a run's text and the local names of its property children.
std::string describe(const DocxRun& run) {
    std::string fmt;
    for (pugi::xml_node c : run.properties().children()) {
        if (!fmt.empty()) fmt += ",";
        // Cuts off the two characters "w:", so "w:b" becomes "b". A child with a name shorter than
        // two characters, such as a text node, would make substr throw.
        fmt += std::string(c.name()).substr(2);
    }
    return to_utf8(run.text()) + "@" + fmt;
}

std::vector<std::string> describe(const DocxParagraph& p) {
    std::vector<std::string> out;
    for (const DocxRun& run : p.runs()) out.push_back(describe(run));
    return out;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// One row of the paragraph table. `runs` is the full list expected from describe(), including
// emptied runs, and `counts` checks markup that the text cannot show.
struct ParagraphCase {
    const char* name;
    std::string paragraph;
    std::vector<LocalReplacement> replacements;
    std::vector<std::string> runs;
    std::vector<std::pair<std::string, size_t>>
        counts;  // substring of the paragraph -> occurrences
};

TEST(ApplyReplacementsToParagraph, RunLevelEdits) {
    // Offsets in "abcdef": the bold run covers 0 to 2, the italic one 2 to 4 and the underlined
    // one 4 to 6.
    const std::string three = r("b", t("ab")) + r("i", t("cd")) + r("u", t("ef"));
    // The new text lands in the first run touched, later runs are emptied but kept, and a last run
    // that is only partly covered is split. For {3, 9} on "Hello World", "Hel" plus MASKED stays
    // bold, the covered " Wor" leaves an empty italic run, and "ld" becomes a new italic run. A
    // tab or break counts as one character, so in "a\tb\ncd" the letter c is at offset 4.
    const std::vector<ParagraphCase> cases = {
        {"bold and italic example",
         "<w:p>" + r("b", t("Hello ")) + r("i", t("World")) + "</w:p>",
         {{3, 9, U"MASKED"}},
         {"HelMASKED@b", "@i", "ld@i"},
         {}},
        {"inside one run",
         "<w:p>" + three + "</w:p>",
         {{0, 1, U"X"}},
         {"Xb@b", "cd@i", "ef@u"},
         {}},
        {"ends at the end of its last run: no split",
         "<w:p>" + three + "</w:p>",
         {{1, 4, U"X"}},
         {"aX@b", "@i", "ef@u"},
         {}},
        {"starts at the start of its first run",
         "<w:p>" + three + "</w:p>",
         {{2, 5, U"X"}},
         {"ab@b", "X@i", "@u", "f@u"},
         {}},
        {"runs between first and last are emptied",
         "<w:p>" + three + "</w:p>",
         {{1, 5, U"Z"}},
         {"aZ@b", "@i", "@u", "f@u"},
         {}},
        {"two replacements land at their offsets",
         "<w:p>" + r("b", t("abcdef")) + "</w:p>",
         {{1, 2, U"XX"}, {4, 5, U"YY"}},
         {"aXXcdYYf@b"},
         {}},
        {"zero-length run strictly inside is affected",
         "<w:p>" + r("b", t("ab")) + r("i", "") + r("u", t("cd")) + "</w:p>",
         {{1, 3, U"Q"}},
         {"aQ@b", "@i", "@u", "d@u"},
         {}},
        {"zero-length run at the edge is not",
         "<w:p>" + r("b", t("ab")) + r("i", "") + r("u", t("cd")) + "</w:p>",
         {{2, 3, U"Q"}},
         {"ab@b", "@i", "Qd@u"},
         {}},
        {"paragraph without runs gets one plain run",
         R"(<w:p><w:pPr><w:jc w:val="center"/></w:pPr></w:p>)",
         {{0, 0, U"新しい文"}},
         {"新しい文@"},
         {{R"(<w:jc w:val="center"/>)", 1}}},
        {"split run stays inside its hyperlink",
         "<w:p>" + r("b", t("ab")) + "<w:hyperlink>" + r("i", t("cd")) + "</w:hyperlink></w:p>",
         {{1, 3, U"X"}},
         {"aX@b", "@i", "d@i"},
         {{"<w:hyperlink><w:r><w:rPr><w:i/></w:rPr></w:r><w:r><w:rPr><w:i/></w:rPr><w:t", 1}}},
        {"tab and page break outside the replacement stay",
         "<w:p>" + r("b", t("a") + "<w:tab/>" + t("b") + R"(<w:br w:type="page"/>)" + t("cd")) +
             "</w:p>",
         {{4, 5, U"X"}},
         {"a\tb\nXd@b"},
         {{"<w:tab/>", 1}, {R"(<w:br w:type="page"/>)", 1}}},
        {"a drawing is not duplicated by a split",
         "<w:p>" + r("b", t("ab")) + r("i", t("cd") + "<w:drawing/>" + t("ef")) + "</w:p>",
         {{1, 3, U"X"}},
         {"aX@b", "@i", "def@i"},
         {{"<w:drawing/>", 1}}},
        {"line feeds and tabs are written as elements",
         "<w:p>" + r("b", t("abc")) + "</w:p>",
         {{1, 2, U"x\ty\nz"}},
         {"ax\ty\nzc@b"},
         {{"<w:tab/>", 1}, {"<w:br/>", 1}}},
        {"leading blank keeps xml:space",
         "<w:p>" + r("b", "<w:t>abc</w:t>") + "</w:p>",
         {{0, 1, U" "}},
         {" bc@b"},
         {{R"(xml:space="preserve")", 1}}},
    };
    for (const auto& c : cases) {
        // Edits change the tree in place, so each case parses its own copy.
        auto f = parse(c.paragraph);
        DocxParagraph p(f->first("w:p"), &f->w);
        _apply_replacements_to_paragraph(p, c.replacements);
        EXPECT_EQ(describe(p), c.runs) << c.name;
        // Serialises the paragraph alone, so the needles are not searched for in the wrapping root
        // element.
        const std::string xml = xml_to_string(p.node());
        for (const auto& [needle, n] : c.counts)
            EXPECT_EQ(occurrences(xml, needle), n) << c.name << ": " << xml;
    }
}

// The range 2 to 5 runs past the three characters of "abc", which is an error as long as there are
// runs to edit. With an empty run list the same replacement is quietly ignored.
TEST(ApplyReplacementsToRuns, OutOfRangeReplacementFails) {
    auto f = parse("<w:p>" + r("b", t("abc")) + "</w:p>");
    DocxParagraph p(f->first("w:p"), &f->w);
    EXPECT_THROW(_apply_replacements_to_runs(p.runs(), {{2, 5, U"X"}}), DocumentError);
    EXPECT_NO_THROW(_apply_replacements_to_runs({}, {{2, 5, U"X"}}));
    // The failed call must not have written anything: the "c" at offset 2 was in range and is
    // still there.
    EXPECT_EQ(to_utf8(p.text()), "abc");
}

// Applying a paragraph's replacements together (one run map for all) gives
// the same document as applying them one at a time with a fresh map each.
TEST(ApplyReplacementsToRuns, TogetherEqualsOneAtATime) {
    // The fixed seed makes each execution produce the same 300 paragraphs, so a failure can be
    // repeated; the XML printed with it shows the input.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string xml = "<w:p>";
        const int runs = 1 + static_cast<int>(rng() % 6);
        std::u32string all;
        for (int i = 0; i < runs; ++i) {
            // Lengths from 0 to 3 make empty runs common, at the edges of replacements as well as
            // inside them.
            const int len = static_cast<int>(rng() % 4);
            std::string text;
            for (int k = 0; k < len; ++k) text.push_back(static_cast<char>('a' + rng() % 26));
            all += from_utf8(text);
            xml += r(i % 2 ? "b" : "", text.empty() ? "" : t(text));
        }
        xml += "</w:p>";
        std::vector<LocalReplacement> reps;
        for (size_t pos = 0; pos < all.size();) {
            // A gap of 0 to 2 characters lets neighbouring replacements touch without overlapping.
            // With pos 0 and a gap of 2, a replacement starts at 2 and the next one can start no
            // earlier than its end.
            const size_t start = pos + rng() % 3;
            if (start >= all.size()) break;
            // Spans are never empty (an insertion between two runs touches no run).
            const size_t end = std::min(all.size(), start + 1 + rng() % 4);
            // The new text has 0 to 2 characters, so pure deletions are covered as well as
            // shrinking and growing spans.
            reps.push_back({start, end, std::u32string(rng() % 3, U'X')});
            pos = std::max(end, start + 1);
        }
        auto together = parse(xml);
        auto single = parse(xml);
        DocxParagraph pt(together->first("w:p"), &together->w);
        DocxParagraph ps(single->first("w:p"), &single->w);
        _apply_replacements_to_runs(pt.runs(), reps);
        // Goes from the last replacement to the first because all offsets refer to the original
        // text. Starting at the front would shift the later spans whenever a replacement changes
        // the length.
        for (auto it = reps.rbegin(); it != reps.rend(); ++it)
            _apply_replacements_to_runs(ps.runs(), {*it});
        // Comparing the XML also catches differences in how runs were split or emptied, which
        // equal text would hide.
        EXPECT_EQ(xml_to_string(pt.node()), xml_to_string(ps.node())) << xml;
        // Checks against plain string editing, so a mistake shared by both ways of applying the
        // replacements still shows.
        EXPECT_EQ(pt.text(), _apply_backward(all, reps)) << xml;
    }
}

// A paragraph of 60,000 runs with a replacement across every other pair of
// runs: a run map rebuilt per replacement would take hours here.
TEST(ApplyReplacementsToRuns, ManyRunsAreMappedOnce) {
    const size_t runs = 60000;
    std::string xml = "<w:p>";
    std::u32string all;
    for (size_t i = 0; i < runs; ++i) {
        xml += r(i % 2 ? "b" : "", t("甲乙"));
        all += U"甲乙";
    }
    xml += "</w:p>";
    std::vector<LocalReplacement> reps;
    // Each span covers the last character of an even run and the first of the run after it. For i
    // = 0 that is {1, 3}: the second character of run 0 and the first of run 1.
    for (size_t i = 0; i + 1 < runs; i += 2) reps.push_back({2 * i + 1, 2 * i + 3, U"■■"});
    auto f = parse(xml);
    DocxParagraph p(f->first("w:p"), &f->w);
    _apply_replacements_to_paragraph(p, reps);
    EXPECT_EQ(p.text(), _apply_backward(all, reps));
    // The text after each replacement kept its run's formatting.
    const std::vector<DocxRun> after = p.runs();
    // Splits only add runs and emptied ones remain, so the count cannot fall below the start.
    // Stopping here on failure protects the indexing that follows.
    ASSERT_GE(after.size(), runs);
    EXPECT_EQ(describe(after[0]), "甲■■@");
    EXPECT_EQ(describe(after[1]), "@b");
    EXPECT_EQ(describe(after[2]), "乙@b");
}

TEST(SplitRunAt, Offsets) {
    // "-" stands for a missing half. Offsets at or below 0 give no first half and offsets at or
    // beyond the length 3 give no second half, so out-of-range values are accepted rather than
    // rejected.
    const std::vector<std::pair<long long, std::string>> cases = {{-1, "-|abc@b"}, {0, "-|abc@b"},
                                                                  {1, "a@b|bc@b"}, {2, "ab@b|c@b"},
                                                                  {3, "abc@b|-"},  {7, "abc@b|-"}};
    for (const auto& [offset, expected] : cases) {
        auto f = parse("<w:p>" + r("b", t("abc")) + "</w:p>");
        DocxParagraph p(f->first("w:p"), &f->w);
        const auto [before, after] = _split_run_at(p.runs().front(), offset);
        const std::string got =
            (before ? describe(before) : "-") + "|" + (after ? describe(after) : "-");
        EXPECT_EQ(got, expected) << offset;
        // Only a real split adds a run to the paragraph; at or beyond either edge the original run
        // remains alone.
        EXPECT_EQ(p.runs().size(), before && after ? 2u : 1u) << offset;
    }
}

TEST(ApplyBackward, Table) {
    struct Case {
        std::u32string text;
        std::vector<LocalReplacement> reps;
        std::u32string expected;
    };
    // The order of the list does not matter for separate spans. Two insertions at the same offset
    // are applied in list order, so Q goes in front of the P already placed at 2 and gives
    // "abQPc". An end beyond the text is cut to its length, unlike the run-level function, which
    // throws.
    const std::vector<Case> cases = {
        {U"abcdef", {{1, 2, U"X"}, {4, 6, U"YZ"}}, U"aXcdYZ"},
        {U"abcdef", {{4, 6, U"YZ"}, {1, 2, U"X"}}, U"aXcdYZ"},
        {U"abc", {{2, 2, U"P"}, {2, 2, U"Q"}}, U"abQPc"},
        {U"abc", {{2, 10, U"X"}}, U"abX"},
        {U"", {{0, 0, U"新"}}, U"新"},
        {U"abc", {}, U"abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_apply_backward(c.text, c.reps), c.expected) << to_utf8(c.text);
}

// Offsets in `replacements` count through the whole cell, with one line feed between neighbouring
// paragraphs. In "ab" and "cd" the break is at 2 and "c" at 3.
struct CellCase {
    const char* name;
    std::vector<std::string> paragraphs;  // paragraph elements
    std::vector<LocalReplacement> replacements;
    std::vector<std::string> expected;  // paragraph texts afterwards
};

TEST(ApplyReplacementsToCell, EveryReplacementTakesEffect) {
    // A replacement within one paragraph leaves the others alone. Once one crosses a break, the
    // text of the whole cell moves to the first paragraph and the rest stay as empty paragraphs.
    // With "ab\ncd\nef", {4, 7} gives "ab\ncXf" and {3, 4} then gives "ab\nYXf", all of it in the
    // first paragraph.
    const std::vector<CellCase> cases = {
        {"one paragraph", {para("abc")}, {{1, 2, U"X"}}, {"aXc"}},
        {"inside the second paragraph", {para("ab"), para("cd")}, {{4, 5, U"X"}}, {"ab", "cX"}},
        {"across the break", {para("ab"), para("cd")}, {{1, 4, U"X"}}, {"aXd", ""}},
        {"across the break, then one in the first paragraph",
         {para("abc"), para("def")},
         {{0, 1, U"Y"}, {2, 5, U"X"}},
         {"YbXef", ""}},
        {"across a break, then one in a later paragraph before it",
         {para("ab"), para("cd"), para("ef")},
         {{4, 7, U"X"}, {3, 4, U"Y"}},
         {"ab\nYXf", "", ""}},
        {"in the last paragraph, then across an earlier break",
         {para("ab"), para("cd"), para("ef")},
         {{7, 8, U"Z"}, {1, 4, U"X"}},
         {"aXd\neZ", "", ""}},
        {"first paragraph with an empty run",
         {"<w:p>" + r("b", "") + "</w:p>", para("cd")},
         {{0, 2, U"X"}},
         {"Xd", ""}},
        {"first paragraph without runs", {"<w:p/>", para("cd")}, {{0, 2, U"X"}}, {"Xd", ""}},
        {"no paragraphs", {}, {{0, 0, U"X"}}, {}},
    };
    for (const auto& c : cases) {
        std::string inner = "<w:tc><w:tcPr/>";
        for (const auto& p : c.paragraphs) inner += p;
        auto f = parse(inner + "</w:tc>");
        DocxCell cell(f->first("w:tc"), &f->w);
        _apply_replacements_to_cell(cell, c.replacements);
        std::vector<std::string> got;
        // Reads the paragraphs again from the cell, so the comparison also fixes how many there
        // are after the edit.
        for (const auto& p : cell.paragraphs()) got.push_back(to_utf8(p.text()));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The "d" that survives from the italic paragraph turns bold, because the joined text is written
// into the first run. The second paragraph keeps its italic run, emptied.
TEST(ApplyReplacementsToCell, CrossingTakesTheFirstRunsFormatting) {
    auto f = parse("<w:tc>" + std::string("<w:p>") + r("b", t("ab")) + "</w:p><w:p>" +
                   r("i", t("cd")) + "</w:p></w:tc>");
    DocxCell cell(f->first("w:tc"), &f->w);
    _apply_replacements_to_cell(cell, {{1, 4, U"X"}});
    const auto paragraphs = cell.paragraphs();
    EXPECT_EQ(describe(paragraphs[0]), std::vector<std::string>{"aXd@b"});
    EXPECT_EQ(describe(paragraphs[1]), std::vector<std::string>{"@i"});
}

// --- whole documents ------------------------------------------------------------

const std::string HEADER_TEXT = "TEL 03-1111-2222";

// The maps below depend on this layout. Segments are numbered in one sequence across kinds:
// H000000 header, F000001 footer, P000002 body paragraph, C000003 and C000004 cells. Changing the
// order or the texts shifts both ids and offsets.
DocxLayout sample_layout() {
    DocxLayout layout;
    layout.header = "<w:p>" + r("b", t(HEADER_TEXT)) + "</w:p>";
    layout.footer = "<w:p><w:r><w:t>フッター</w:t></w:r>" + picture_run("rIdImg") + "</w:p>";
    // The label takes offsets 0 to 3 and the name 3 to 7, so a map {3, 7} replaces exactly the
    // italic run. In the first cell the second paragraph starts at 3, after two characters and the
    // break.
    layout.body = "<w:p>" + r("b", t("担当：")) + r("i", t("山田太郎")) + "</w:p>" +
                  table({row({para("住所") + para("東京都"), para("電話")})});
    // The byte string is built with an explicit length because it contains zero bytes, at which a
    // plain C string would end.
    layout.extra_parts = {
        // A whole picture with nothing but pixels, which the scrub leaves as it is.
        {"word/media/image1.png",
         docx_grey_picture(
             std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x07\0\0\0\x03\x08\0\0\0\0", 29)),
         true},
        {"word/_rels/footer1.xml.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
             image_rel("rIdImg", "media/image1.png") + "</Relationships>"}};
    return layout;
}

// Looks the header up through the last section and reads its first paragraph, so the document must
// have a default header with at least one paragraph.
std::string header_text(const fs::path& path) {
    auto doc = DocxPackage::open(path.string());
    const auto sections = doc->sections();
    auto h = doc->default_header(sections.back());
    return to_utf8(h->paragraphs().front().text());
}

TEST(RewriteDocxWithMaps, UneditedPartsAreCopiedByteForByte) {
    struct Case {
        const char* name;
        std::vector<DocxRewriteMap> maps;
        std::vector<std::string> edited;
    };
    // `edited` names the entries that must differ afterwards. Ids that match no segment are
    // skipped without an error, so the last case expects no entry to change.
    const std::vector<Case> cases = {
        {"body only", {{"P000002", 3, 7, U"[PERSON_01]"}}, {"word/document.xml"}},
        {"header only", {{"H000000", 4, 16, U"[PHONE_01]"}}, {"word/header1.xml"}},
        {"cell only", {{"C000003", 3, 6, U"[ADDRESS_01]"}}, {"word/document.xml"}},
        {"unknown and empty ids", {{"P999999", 0, 1, U"X"}, {"", 0, 1, U"X"}}, {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", sample_layout());
        fs::create_directories(dir / "out");
        // Puts a file at the destination first, so the test also shows that existing output is
        // replaced.
        std::ofstream(dir / "out" / "masked.docx") << "old output";
        rewrite_docx_with_maps((dir / "in.docx").string(), (dir / "out" / "masked.docx").string(),
                               c.maps);

        const auto names = entry_names(dir / "in.docx");
        EXPECT_EQ(entry_names(dir / "out" / "masked.docx"), names) << c.name;
        EXPECT_EQ(names.front(), "[Content_Types].xml");
        for (const auto& name : names) {
            const bool edited = std::find(c.edited.begin(), c.edited.end(), name) != c.edited.end();
            // Works in both directions: an entry outside the list must be identical, and a listed
            // one must really have changed.
            EXPECT_EQ(read_entry(dir / "in.docx", name, true) ==
                          read_entry(dir / "out" / "masked.docx", name, true),
                      !edited)
                << c.name << ": " << name;
        }
        // One file in the folder means that the old output was replaced in place and no temporary
        // file was left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1)
            << c.name;
        int err = 0;
        // ZIP_CHECKCONS makes libzip run stricter consistency checks on the archive than a normal
        // open does.
        zip_t* z = zip_open((dir / "out" / "masked.docx").string().c_str(),
                            ZIP_RDONLY | ZIP_CHECKCONS, &err);
        EXPECT_NE(z, nullptr) << c.name << " " << err;
        if (z) zip_discard(z);
    }
}

TEST(RewriteDocxWithMaps, ResultsPerSegmentKind) {
    struct Case {
        const char* name;
        std::vector<DocxRewriteMap> maps;
        std::vector<std::string> texts;  // H, F, P, C, C after the rewrite
    };
    // The header text has 16 characters, so {4, 99} cannot be applied to runs and the plain-text
    // route cuts it at the end. In the first cell {1, 5} spans the break at 2 and leaves "住[X]都"
    // followed by an empty paragraph, hence the trailing line feed. The last case lists its maps
    // out of document order on purpose of coverage.
    const std::vector<Case> cases = {
        {"body paragraph keeps the formatting around the replacement",
         {{"P000002", 3, 7, U"[PERSON_01]"}},
         {HEADER_TEXT, "フッター", "担当：[PERSON_01]", "住所\n東京都", "電話"}},
        {"header",
         {{"H000000", 4, 16, U"[PHONE_01]"}},
         {"TEL [PHONE_01]", "フッター", "担当：山田太郎", "住所\n東京都", "電話"}},
        {"header edit that fails falls back to plain text",
         {{"H000000", 4, 99, U"[PHONE_01]"}},
         {"TEL [PHONE_01]", "フッター", "担当：山田太郎", "住所\n東京都", "電話"}},
        {"cell across its paragraph break",
         {{"C000003", 1, 5, U"[X]"}},
         {HEADER_TEXT, "フッター", "担当：山田太郎", "住[X]都\n", "電話"}},
        {"several kinds at once",
         {{"C000004", 0, 2, U"■■"}, {"P000002", 0, 2, U"[A]"}, {"F000001", 0, 4, U"[B]"}},
         {HEADER_TEXT, "[B]", "[A]：山田太郎", "住所\n東京都", "■■"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", sample_layout());
        rewrite_docx_with_maps((dir / "in.docx").string(), (dir / "out.docx").string(), c.maps);
        // Extracts from the saved file, so the texts have passed through writing and reading
        // again.
        const DocxExtraction ex = extract_docx_segments((dir / "out.docx").string());
        std::vector<std::string> got;
        for (const auto& s : ex.segments) got.push_back(to_utf8(s.text));
        EXPECT_EQ(got, c.texts) << c.name;
    }
}

// The VML copy of a text box in mc:Fallback receives the replacements of
// the drawing in mc:Choice.
TEST(RewriteDocxWithMaps, TextBoxTwinGetsTheSameReplacements) {
    // The two copies hold the same text but divide it into runs differently: the name is one run
    // in the first and spread over two in the second. The replacement must therefore follow text
    // offsets and not run positions.
    const std::string box =
        R"(<w:p><w:r><mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)"
        R"(<mc:Choice Requires="wps"><w:drawing><w:txbxContent>)" +
        para({"担当：", "山田太郎"}) +
        R"(</w:txbxContent></w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent>)" +
        para({"担当：山田", "太郎"}) +
        "</w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>";
    TempDir dir;
    write_docx(dir / "in.docx", {.body = box});
    const DocxExtraction ex = extract_docx_segments((dir / "in.docx").string());
    // The fallback copy does not appear as a segment of its own, so no map can address it
    // separately.
    ASSERT_EQ(ex.segments.size(), 2u);
    EXPECT_EQ(ex.segments[1].seg_id, "TXB000001");
    rewrite_docx_with_maps((dir / "in.docx").string(), (dir / "out.docx").string(),
                           {{"TXB000001", 3, 7, U"[PERSON_01]"}});
    const std::string out = read_entry(dir / "out.docx", "word/document.xml");
    // The name's first two characters stand together in both copies beforehand, so finding them
    // anywhere means that one copy was missed.
    EXPECT_EQ(out.find("山田"), std::string::npos);
    EXPECT_EQ(occurrences(out, "[PERSON_01]"), 2u);
}

TEST(RewriteDocxWithMaps, HeaderFallbackWritesOnePlainRun) {
    TempDir dir;
    write_docx(dir / "in.docx", sample_layout());
    rewrite_docx_with_maps((dir / "in.docx").string(), (dir / "out.docx").string(),
                           {{"H000000", 4, 99, U"[PHONE_01]"}});
    auto doc = DocxPackage::open((dir / "out.docx").string());
    auto h = doc->default_header(doc->sections().back());
    // The header run was bold, and the empty part after "@" shows that the fallback gives up
    // formatting in exchange for getting the replacement in.
    EXPECT_EQ(describe(h->paragraphs().front()), std::vector<std::string>{"TEL [PHONE_01]@"});
}

TEST(RewriteDocxWithMaps, SharedHeaderIsRewrittenOnce) {
    TempDir dir;
    DocxLayout layout = sample_layout();
    // Section properties inside a paragraph end a section there, so the text before and after it
    // belongs to different sections. The first one refers to the header by rIdH1.
    layout.body =
        para("前") +
        R"(<w:p><w:pPr><w:sectPr><w:headerReference w:type="default" r:id="rIdH1"/></w:sectPr></w:pPr></w:p>)" +
        para("後");
    write_docx(dir / "in.docx", layout);
    rewrite_docx_with_maps((dir / "in.docx").string(), (dir / "out.docx").string(),
                           {{"H000000", 4, 16, U"[PHONE_01]"}});
    EXPECT_EQ(header_text(dir / "out.docx"), "TEL [PHONE_01]");
}

TEST(RewriteDocxWithMaps, FailuresLeaveNoOutput) {
    struct Case {
        const char* name;
        std::vector<DocxRewriteMap> maps;
        std::string dst;  // relative to the test folder
    };
    // Body paragraphs and cells have no plain-text fallback as headers do, so a range past the end
    // fails the whole rewrite. P000002 has 7 characters and C000004 has 2.
    const std::vector<Case> cases = {
        {"body map outside its paragraph", {{"P000002", 0, 99, U"X"}}, "out/masked.docx"},
        {"cell map outside its cell", {{"C000004", 1, 9, U"X"}}, "out/masked.docx"},
        {"destination folder missing", {{"P000002", 0, 1, U"X"}}, "missing/masked.docx"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", sample_layout());
        fs::create_directories(dir / "out");
        EXPECT_THROW(
            rewrite_docx_with_maps((dir / "in.docx").string(), (dir / c.dst).string(), c.maps),
            DocumentError)
            << c.name;
        EXPECT_FALSE(fs::exists(dir / c.dst)) << c.name;
        // Checks the folder as well as the destination, so a partly written temporary file would
        // be noticed too.
        EXPECT_TRUE(fs::is_empty(dir / "out")) << c.name;
    }
}

TEST(RewriteDocxWithMaps, OverlappingMapsAreMerged) {
    TempDir dir;
    write_docx(dir / "in.docx", {.body = para("abcdefgh")});
    // The spans 1 to 4 and 3 to 6 share the character at 3. Merged they cover 1 to 6, and the five
    // characters "bcdef" become five marks instead of the six that both replacements hold
    // together.
    rewrite_docx_with_maps((dir / "in.docx").string(), (dir / "out.docx").string(),
                           {{"P000000", 1, 4, U"■■■"}, {"P000000", 3, 6, U"■■■"}});
    EXPECT_EQ(to_utf8(extract_docx_segments((dir / "out.docx").string()).text), "a■■■■■gh\n");
}

}  // namespace
}  // namespace mireval
