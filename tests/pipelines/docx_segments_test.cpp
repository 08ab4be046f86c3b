/*
 * Writes small .docx packages, extracts their segments and compares the ids, the texts, the joined
 * text and the warnings. The order being checked is headers and footers first, then body
 * paragraphs, then table cells, and after these the further places such as text boxes, deletions,
 * notes, comments and custom XML. One counter runs through all kinds, so the number in an id is
 * the segment's index in the list. In the joined text each segment is followed by one line feed,
 * and global offsets depend on this.
 */
#include "docx_segments.h"

#include <gtest/gtest.h>

#include "docx_fixture.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace fixture;

// Gives entries such as "P000002:text". A segment without text still appears, as "P000003:", so
// the lists also show which empty paragraphs and cells were kept.
std::vector<std::string> listing(const DocxExtraction& ex) {
    std::vector<std::string> out;
    for (const auto& s : ex.segments) out.push_back(s.seg_id + ":" + to_utf8(s.text));
    return out;
}

TEST(ExtractDocxSegments, HeaderFooterParagraphsAndTable) {
    TempDir dir;
    DocxLayout layout;
    layout.header = para("ヘッダー行");
    layout.footer = para("フッター行");
    layout.body = para("第1条 目的") + para("") + para("甲は乙に委託する。") +
                  table({row({para("A1"), para("B1")}), row({para("A2"), para("B2")})});
    write_docx(dir / "in.docx", layout);
    // Keeps the bytes of the input so that the end of the test can show that extraction did not
    // write to it.
    const std::string before = slurp(dir / "in.docx");

    const DocxExtraction ex = extract_docx_segments((dir / "in.docx").string());

    EXPECT_EQ(listing(ex), (std::vector<std::string>{
                               "H000000:ヘッダー行", "F000001:フッター行", "P000002:第1条 目的",
                               "P000003:", "P000004:甲は乙に委託する。", "C000005:A1", "C000006:B1",
                               "C000007:A2", "C000008:B2"}));
    EXPECT_EQ(to_utf8(ex.text),
              "ヘッダー行\nフッター行\n第1条 目的\n\n甲は乙に委託する。\nA1\nB1\nA2\nB2\n");
    // None of the nine segments has a break inside, so the count equals the number of segments.
    EXPECT_EQ(std::count(ex.text.begin(), ex.text.end(), U'\n'), 9);
    const std::vector<std::string> kinds = {"H", "F", "P", "P", "P", "C", "C", "C", "C"};
    // The line feed after a segment takes one position, so the next segment starts one past its
    // end. ヘッダー行 covers 0 to 5, its line feed is at 5, and the footer starts at 6.
    size_t expected_start = 0;
    for (size_t i = 0; i < ex.segments.size(); ++i) {
        const Segment& s = ex.segments[i];
        EXPECT_EQ(s.kind, kinds[i]);
        EXPECT_EQ(s.global_start, expected_start) << s.seg_id;
        EXPECT_EQ(s.global_end, s.global_start + s.text.size());
        EXPECT_EQ(ex.text.substr(s.global_start, s.text.size()), s.text);
        // This index is valid for the last segment too, because the joined text ends with a line
        // feed.
        EXPECT_EQ(ex.text[s.global_end], U'\n');
        expected_start = s.global_end + 1;
    }
    // `obj` is the XML node behind the segment. For a header it is the root w:hdr and not the
    // first paragraph; for a cell it is the w:tc and not a paragraph in it.
    EXPECT_EQ(std::string(ex.segments[0].obj.name()), "w:hdr");
    EXPECT_EQ(std::string(ex.segments[2].obj.name()), "w:p");
    EXPECT_EQ(std::string(ex.segments[5].obj.name()), "w:tc");
    EXPECT_TRUE(ex.warnings.empty());
    EXPECT_EQ(slurp(dir / "in.docx"), before);
}

// `segments` is compared with the whole result of listing(), and `warnings` with the whole list,
// so an unexpected extra entry fails a case as well.
struct WalkCase {
    const char* name;
    DocxLayout layout;
    std::vector<std::string> segments;
    std::vector<std::string> warnings;
};

TEST(ExtractDocxSegments, WalkingChoices) {
    // The paragraph that carries the w:sectPr has no text but is still listed, as "P000002:".
    // Leaving it out would shift the id of the paragraph after it.
    const std::string two_sections_shared =
        para("前半") +
        R"(<w:p><w:pPr><w:sectPr><w:headerReference w:type="default" r:id="rIdH1"/></w:sectPr></w:pPr></w:p>)" +
        para("後半");
    // Only the first section refers to a header; the last one inherits it.
    const std::string inherit =
        para("前半") +
        R"(<w:p><w:pPr><w:sectPr><w:headerReference w:type="default" r:id="rIdH9"/></w:sectPr></w:pPr></w:p>)" +
        para("後半");
    // Body paragraphs come before cells even when a table stands between them, so 前, a table and 後
    // give P000000, P000001 and C000002. Only the first paragraph of a header belongs to its H
    // segment; the second follows later as HDR. Inserted text is part of its paragraph, while
    // w:delText is left out there and gets a DEL segment. The cell that continues a vertical merge
    // remains as an empty segment.
    const std::vector<WalkCase> cases = {
        {"table between paragraphs",
         {.body = para("前") + table({row({para("X")})}) + para("後")},
         {"P000000:前", "P000001:後", "C000002:X"},
         {}},
        {"cell with two paragraphs",
         {.body = table({row({para("一行目") + para("二行目"), para("")})})},
         {"C000000:一行目\n二行目", "C000001:"},
         {}},
        {"header with two paragraphs: the second comes after the described segments",
         {.body = para("本文"), .header = para("一行目") + para("二行目")},
         {"H000000:一行目", "P000001:本文", "HDR000002:二行目"},
         {}},
        {"tracked insertion is read as text",
         {.body =
              R"(<w:p><w:r><w:t>前</w:t></w:r><w:ins w:id="1" w:author="a"><w:r><w:t>挿入</w:t></w:r></w:ins></w:p>)"},
         {"P000000:前挿入"},
         {"warning:track_changes_detected"}},
        {"tracked deletion is not visible text",
         {.body =
              R"(<w:p><w:r><w:t>残る</w:t></w:r><w:del w:id="1" w:author="a"><w:r><w:delText>消えた</w:delText></w:r></w:del></w:p>)"},
         {"P000000:残る", "DEL000001:消えた"},
         {"warning:track_changes_detected"}},
        {"tracked change in the header only gives no warning",
         {.body = para("本文"),
          .header = R"(<w:p><w:ins w:id="1" w:author="a"><w:r><w:t>頭</w:t></w:r></w:ins></w:p>)"},
         {"H000000:頭", "P000001:本文"},
         {}},
        {"one empty paragraph", {.body = "<w:p/>"}, {"P000000:"}, {}},
        {"hyperlink, smart tag, content control, simple field",
         {.body =
              R"(<w:p><w:hyperlink r:id="rIdX"><w:r><w:t>リンク</w:t></w:r></w:hyperlink>)"
              R"(<w:smartTag w:element="x"><w:r><w:t>タグ</w:t></w:r></w:smartTag>)"
              R"(<w:sdt><w:sdtPr/><w:sdtContent><w:r><w:t>制御</w:t></w:r></w:sdtContent></w:sdt>)"
              R"(<w:fldSimple w:instr="PAGE"><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p>)"},
         {"P000000:リンクタグ制御1"},
         {}},
        {"tab, line break and carriage return",
         {.body =
              R"(<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/></w:r></w:p>)"},
         {"P000000:a\tb\nc\n"},
         {}},
        {"block-level content control holds body paragraphs and tables",
         {.body = para("前") + R"(<w:sdt><w:sdtContent>)" + para("中") + table({row({para("T")})}) +
                  R"(</w:sdtContent></w:sdt>)" + para("後")},
         {"P000000:前", "P000001:中", "P000002:後", "C000003:T"},
         {}},
        {"merged cells are listed once",
         {.body = table(
              {R"(<w:tr><w:tc><w:tcPr><w:gridSpan w:val="2"/><w:vMerge w:val="restart"/></w:tcPr>)" +
                   para("結合") + "</w:tc></w:tr>",
               R"(<w:tr><w:tc><w:tcPr><w:gridSpan w:val="2"/><w:vMerge/></w:tcPr><w:p/></w:tc></w:tr>)"})},
         {"C000000:結合", "C000001:"},
         {}},
        {"nested table comes after the described segments",
         {.body = table({row({para("外") + table({row({para("内")})})})})},
         {"C000000:外", "NTC000001:内"},
         {}},
        {"header shared by two sections is listed once",
         {.body = two_sections_shared, .header = para("共通ヘッダー")},
         {"H000000:共通ヘッダー", "P000001:前半", "P000002:", "P000003:後半"},
         {}},
        {"a section inheriting the header lists nothing again",
         {.body = inherit,
          .extra_parts = {{"word/header9.xml",
                           "<w:hdr" + NS + ">" + para("ヘッダー") + "</w:hdr>"}},
          .extra_rels =
              R"(<Relationship Id="rIdH9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header9.xml"/>)"},
         {"H000000:ヘッダー", "P000001:前半", "P000002:", "P000003:後半"},
         {}},
        {"unreadable header uses no number",
         {.body = para("本文"),
          .sect_extra = R"(<w:headerReference w:type="default" r:id="rIdMissing"/>)",
          .extra_rels =
              R"(<Relationship Id="rIdMissing" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header9.xml"/>)"},
         {"P000000:本文"},
         {}},
        {"first-page header comes after the described segments",
         {.body = para("本文"),
          .sect_extra = R"(<w:headerReference w:type="first" r:id="rIdFirst"/>)",
          .extra_parts = {{"word/header2.xml", "<w:hdr" + NS + ">" + para("表紙") + "</w:hdr>"}},
          .extra_rels =
              R"(<Relationship Id="rIdFirst" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header2.xml"/>)"},
         {"P000000:本文", "HDR000001:表紙"},
         {}},
    };
    // Two cases depend on what the counter skips: a header whose part is not in the package takes
    // no number, so the body starts at P000000, and a header that is shared or inherited is
    // numbered once.
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", c.layout);
        const DocxExtraction ex = extract_docx_segments((dir / "in.docx").string());
        EXPECT_EQ(listing(ex), c.segments) << c.name;
        // The warning for tracked changes depends on the body alone; an insertion found just in
        // the header gives none.
        EXPECT_EQ(ex.warnings, c.warnings) << c.name;
        // Rebuilds the joined text from the segments, so it may hold nothing that belongs to no
        // segment.
        std::u32string joined;
        for (const auto& s : ex.segments) joined += s.text + U"\n";
        EXPECT_EQ(ex.text, joined) << c.name;
    }
}

// A text box as Word writes it: the drawing in mc:Choice, its VML copy in
// mc:Fallback.
std::string text_box(const std::string& choice, const std::string& fallback) {
    // The prefixes mc, wps and v are declared at the elements that use them, so the result can be
    // placed in any body. Different arguments make a fallback that no longer matches its drawing.
    // The outer paragraph has no text of its own and is listed as an empty P segment.
    return R"(<w:p><w:r><mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)"
           R"(<mc:Choice Requires="wps"><w:drawing><wps:txbx xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><w:txbxContent>)" +
           para(choice) +
           R"(</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox xmlns:v="urn:schemas-microsoft-com:vml"><w:txbxContent>)" +
           para(fallback) +
           "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>";
}

// Builds one entry for `extra_rels`. `target` is relative to the word folder, so "comments.xml"
// stands for word/comments.xml.
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
    return R"(<Relationship Id=")" + id +
           R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
           type + R"(" Target=")" + target + R"("/>)";
}

// Text found in these places must not disturb the ids of the headers, paragraphs and cells, so it
// is numbered after them. A fallback with the same text as its drawing is dropped, while one with
// other text gets a segment of its own, so that no text is missed.
TEST(ExtractDocxSegments, FurtherPlacesComeAfterTheDescribedSegments) {
    // In the notes case the parts are given as footnotes, endnotes, comments but the relationships
    // as comments, footnotes, endnotes, and the ids CMT000001, FTN000002, ETN000003 follow the
    // relationships. The separator footnote has just an empty paragraph and gives no segment. For
    // custom XML the element with only blanks is skipped, and so is the itemProps1.xml part.
    // Deletions in the body come before those in a header.
    const std::vector<WalkCase> cases = {
        {"text box: the fallback twin is not listed again",
         {.body = para("本文") + text_box("箱の中", "箱の中")},
         {"P000000:本文", "P000001:", "TXB000002:箱の中"},
         {}},
        {"text box whose fallback differs is listed twice",
         {.body = text_box("新しい", "古い")},
         {"P000000:", "TXB000001:新しい", "TXB000002:古い"},
         {}},
        {"footnotes, endnotes and comments in the order of the relationships",
         {.body = para("本文"),
          .extra_parts = {{"word/footnotes.xml",
                           "<w:footnotes" + NS +
                               R"(><w:footnote w:type="separator" w:id="-1"><w:p/></w:footnote>)"
                               R"(<w:footnote w:id="1">)" +
                               para("脚注") + "</w:footnote></w:footnotes>"},
                          {"word/endnotes.xml", "<w:endnotes" + NS + R"(><w:endnote w:id="1">)" +
                                                    para("文末") + "</w:endnote></w:endnotes>"},
                          {"word/comments.xml",
                           "<w:comments" + NS + R"(><w:comment w:id="0" w:author="x">)" +
                               para("コメント") + "</w:comment></w:comments>"}},
          .extra_rels = rel("rIdC", "comments", "comments.xml") +
                        rel("rIdFn", "footnotes", "footnotes.xml") +
                        rel("rIdEn", "endnotes", "endnotes.xml")},
         {"P000000:本文", "CMT000001:コメント", "FTN000002:脚注", "ETN000003:文末"},
         {}},
        {"a table in the header and an even-page footer",
         {.body = para("本文"),
          .header = para("頭") + table({row({para("表の中")})}),
          .sect_extra = R"(<w:footerReference w:type="even" r:id="rIdEven"/>)",
          .extra_parts = {{"word/footer2.xml", "<w:ftr" + NS + ">" + para("偶数") + "</w:ftr>"}},
          .extra_rels = rel("rIdEven", "footer", "footer2.xml")},
         {"H000000:頭", "P000001:本文", "HDR000002:表の中", "FTR000003:偶数"},
         {}},
        {"deletions of a described paragraph and of a header",
         {.body =
              R"(<w:p><w:r><w:t>残</w:t></w:r><w:del w:id="1" w:author="a"><w:r><w:delText>消</w:delText></w:r></w:del></w:p>)",
          .header =
              R"(<w:p><w:del w:id="2" w:author="a"><w:r><w:delText>頭消</w:delText></w:r></w:del></w:p>)"},
         {"H000000:", "P000001:残", "DEL000002:消", "DEL000003:頭消"},
         {"warning:track_changes_detected"}},
        {"custom XML data",
         {.body = para("本文"),
          .extra_parts = {{"customXml/item1.xml",
                           "<root><name>山田</name><empty>  </empty></root>"},
                          {"customXml/itemProps1.xml", "<props><x>no</x></props>"}}},
         {"P000000:本文", "XML000001:山田"},
         {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_docx(dir / "in.docx", c.layout);
        const DocxExtraction ex = extract_docx_segments((dir / "in.docx").string());
        EXPECT_EQ(listing(ex), c.segments) << c.name;
        EXPECT_EQ(ex.warnings, c.warnings) << c.name;
        // The further places follow the same rule as the others: they are part of the joined text,
        // each with its line feed.
        std::u32string joined;
        for (const auto& s : ex.segments) joined += s.text + U"\n";
        EXPECT_EQ(ex.text, joined) << c.name;
    }
}

// Elements have to be found by the namespace that their prefix is bound to. Code that looked for a
// fixed "w:p" would find no paragraph here.
TEST(ExtractDocxSegments, OtherPrefixForTheWordNamespace) {
    TempDir dir;
    auto entries = docx_entries({.body = para("x")});
    // Index 2 must be the main document in the list from docx_entries; another order there would
    // overwrite a different part. The body with "x" is replaced completely.
    entries[2].data =
        R"(<x:document xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><x:body>)"
        R"(<x:p><x:r><x:t>別の接頭辞</x:t></x:r></x:p></x:body></x:document>)";
    write_zip(dir / "in.docx", entries);
    EXPECT_EQ(listing(extract_docx_segments((dir / "in.docx").string())),
              std::vector<std::string>{"P000000:別の接頭辞"});
}

}  // namespace
}  // namespace mireval
