/*
 * Builds small PDFs, runs inspect_pdf on them and compares the residuals, page counters and
 * severity with exact expectations. For most tests base_pdf assembles blank images into a file
 * inside a TempDir, edited_pdf rewrites it with chosen objects changed, and a table row supplies
 * the edit and the expected result. Text-layer tests draw their PDF with Qt instead, and the
 * broken-file tests write raw bytes. Residual lists are compared as ordered vectors, so the
 * sequence in which the checks report is pinned as well as their wording. The last tests fill a
 * PostCheckResult by hand and cover severity, serialisation and the error message without a file.
 */
#include "post_check.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <unistd.h>

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "image_pdf.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace mireval {

// Readable failure output for residual lists.
void PrintTo(const Residual& r, std::ostream* os) {
    *os << "{" << r.category << ", \"" << r.detail << "\", " << r.severity << "}";
}

namespace {

// Table rows print as their name in test output.
template <typename Case>
requires requires(const Case& c) { c.name; }
// gtest finds this overload through the namespace of the case type. The requires clause keeps it
// to types with a `name` member, so other types keep their own printing; without it a failing row
// would be shown as raw bytes or a less readable dump.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The text-layer tests need this font installed at this exact path; text_layer_pdf reports a test
// failure when it cannot be loaded.
constexpr const char* IPAEX_GOTHIC = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

using testpdf::TempDir;

// The fill is needed because a QImage built from a size alone has uninitialised pixels.
QImage solid(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    return image;
}

// Each page gets its own width, so with three pages the images are 60, 70 and 80 pixels wide and
// 80 high. The file is named base.pdf inside `dir`, so a second call with the same directory
// targets the same path.
std::string base_pdf(const TempDir& dir, int pages, const ImagePdfOptions& options = {}) {
    std::vector<QImage> images;
    for (int i = 0; i < pages; ++i) images.push_back(solid(60 + 10 * i, 80, Qt::white));
    return assemble_image_pdf(images, dir.file("base.pdf"), options);
}

// Re-writes `in` after `edit` has changed its objects. Streams are kept as
// given so that deliberately broken content stays broken.
std::string edited_pdf(const std::string& in, const std::string& out,
                       const std::function<void(QPDF&)>& edit) {
    // qpdf reads objects from the input on demand, also while writing, so `in` and `out` must be
    // different files.
    QPDF pdf;
    pdf.processFile(in.c_str());
    edit(pdf);
    QPDFWriter writer(pdf, out.c_str());
    // Together these two settings make the writer copy stream data without decoding it and leave
    // newly added plain streams uncompressed. The unreadable-content test depends on this: its
    // invalid data has to reach the output file as it is.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    return out;
}

// The index counts from zero while residual messages count from one, so page(pdf, 1) is the page
// reported as "page 2". An index past the end throws std::out_of_range.
QPDFObjectHandle page(QPDF& pdf, size_t index) { return pdf.getAllPages().at(index); }
// The result is a direct object. Callers wrap it with makeIndirectObject where the object has to
// be referenced from elsewhere.
QPDFObjectHandle parse(const std::string& text) { return QPDFObjectHandle::parse(text); }

// Binary mode keeps the bytes exact, which matters because callers cut the result at byte offsets.
// A file that cannot be opened gives an empty string.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the caller inspects it.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Keys are added in the order in which the result is expected to list them. ordered_json keeps
// insertion order, and the exact dump compared in KeysInFixedOrder depends on that order.
nlohmann::ordered_json counters(long long total, long long image, long long font, long long text_op,
                                long long undetermined) {
    nlohmann::ordered_json j;
    j["pages_total"] = total;
    j["pages_with_image_xobject"] = image;
    j["pages_with_font"] = font;
    j["pages_with_text_op"] = text_op;
    j["pages_undetermined"] = undetermined;
    return j;
}

// ------------------------------------------------------------ own output

struct OwnOutputCase {
    // Each row holds the writer options for an untouched base PDF and what the check should then
    // report. Every expected residual here must be a warning, because the test takes the warning
    // count from the size of the list and expects no errors.
    const char* name;
    int pages;
    ImagePdfOptions options;
    std::vector<Residual> expected;
    std::string severity;
};

// An unset producer and an empty title are different ways of leaving an entry out: the producer is
// optional, while the title is a plain string whose empty value yields no residual in the
// "with_producer" row.
ImagePdfOptions producing(std::optional<std::string> producer, std::string title = "") {
    ImagePdfOptions o;
    o.producer = std::move(producer);
    o.title = std::move(title);
    return o;
}

class OwnOutput : public ::testing::TestWithParam<OwnOutputCase> {};

// Runs the check on assembler output that has not been edited. Search terms are passed although
// the pages hold only images, so the test also shows that terms absent from the file add no
// residual.
TEST_P(OwnOutput, PassesWithOnlyWhatTheWriterRecorded) {
    const OwnOutputCase& c = GetParam();
    TempDir dir;
    const std::string path = base_pdf(dir, c.pages, c.options);
    const PostCheckResult r = inspect_pdf(path, {"甲野太郎", "東京都千代田区"});
    EXPECT_EQ(r.residuals, c.expected);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.severity_level, c.severity);
    EXPECT_EQ(r.errors_count, 0);
    EXPECT_EQ(r.warnings_count, static_cast<long long>(c.expected.size()));
    EXPECT_TRUE(r.image_only_passed);
    // Every page must count as an image page and none as having fonts, text operators or
    // undetermined content; for three pages that is 3, 3, 0, 0, 0.
    EXPECT_EQ(r.image_only_check, counters(c.pages, c.pages, 0, 0, 0));
    EXPECT_EQ(r.page_count, c.pages);
    EXPECT_EQ(r.file_size, static_cast<long long>(fs::file_size(path)));
    EXPECT_TRUE(std::regex_match(r.sha256, std::regex("[0-9a-f]{64}"))) << r.sha256;
    // The timestamp must carry the UTC offset +00:00. The fraction may be missing, but if present
    // it must have exactly six digits.
    EXPECT_TRUE(std::regex_match(r.inspection_ts,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << r.inspection_ts;
    EXPECT_EQ(r.inspector_version, "1.1");
}

// The lambda turns each row's name into the test name suffix, so names must be unique within a
// suite and use only letters, digits and underscores. The same holds for the other tables below.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnOutput,
    ::testing::Values(
        OwnOutputCase{"pipeline_settings_one_page", 1, ImagePdfOptions{}, {}, "pass"},
        OwnOutputCase{"pipeline_settings_three_pages", 3, ImagePdfOptions{}, {}, "pass"},
        OwnOutputCase{"with_producer",
                      2,
                      producing("mireval 1.0"),
                      {{"metadata", "/Producer present (technical): 'mireval 1.0'", "warning"}},
                      "warn"},
        // Stored order (Title before Producer), not the alphabetical one.
        OwnOutputCase{"title_and_producer",
                      1,
                      producing("P", "Zeta"),
                      {{"metadata", "metadata key /Title has value 'Zeta'", "warning"},
                       {"metadata", "/Producer present (technical): 'P'", "warning"}},
                      "warn"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values are expected as quoted literals: an apostrophe and a backslash each gain a backslash, a
// newline becomes the two characters \n, and Japanese text stays readable. The order is the one in
// which the entries are stored, with /Creator and /Producer worded as technical entries and the
// other three as plain metadata keys.
TEST(PostCheckMetadata, ReportsEveryEntryInStoredOrderAsLiterals) {
    TempDir dir;
    ImagePdfOptions o;
    o.title = "O'Brien \\ memo";
    o.author = "甲野";
    o.subject = "line\nbreak";
    o.creator = "scanner";
    o.producer = "maker";
    const std::string path = base_pdf(dir, 1, o);
    const PostCheckResult r = inspect_pdf(path);
    const std::vector<Residual> expected = {
        {"metadata", "metadata key /Title has value 'O\\'Brien \\\\ memo'", "warning"},
        {"metadata", "metadata key /Author has value '甲野'", "warning"},
        {"metadata", "metadata key /Subject has value 'line\\nbreak'", "warning"},
        {"metadata", "/Creator present (technical): 'scanner'", "warning"},
        {"metadata", "/Producer present (technical): 'maker'", "warning"},
    };
    EXPECT_EQ(r.residuals, expected);
    EXPECT_EQ(r.severity_level, "warn");
    EXPECT_TRUE(r.passed);
}

// Replaces the whole information dictionary to reach values that the assembler options cannot
// express. The empty string under /Empty must leave no residual, while the name value of /Trapped
// is reported with its leading slash.
TEST(PostCheckMetadata, SkipsNullAndEmptyValuesAndWritesOtherValueTypes) {
    TempDir dir;
    const std::string path = edited_pdf(base_pdf(dir, 1), dir.file("info.pdf"), [](QPDF& pdf) {
        QPDFObjectHandle info = pdf.makeIndirectObject(
            parse("<< /CreationDate (D:20240101000000Z) /Empty () /ModDate (D:20240102000000Z) "
                  "/Trapped /False >>"));
        pdf.getTrailer().replaceKey("/Info", info);
    });
    const PostCheckResult r = inspect_pdf(path);
    const std::vector<Residual> expected = {
        {"metadata", "/CreationDate present (technical): 'D:20240101000000Z'", "warning"},
        {"metadata", "/ModDate present (technical): 'D:20240102000000Z'", "warning"},
        {"metadata", "metadata key /Trapped has value '/False'", "warning"},
    };
    EXPECT_EQ(r.residuals, expected);
}

// ------------------------------------------------------ structural residuals

struct StructureCase {
    // The edit runs on a fresh base PDF with `pages` pages. image_only_passed is stated separately
    // from the residuals because it does not follow from them: an annotation is an error yet
    // leaves it true, while a font resource is only a warning yet makes it false.
    const char* name;
    int pages;
    std::function<void(QPDF&)> edit;
    std::vector<Residual> expected;
    bool image_only_passed;
    nlohmann::ordered_json image_only_check;
};

class Structure : public ::testing::TestWithParam<StructureCase> {};

// Applies one edit, inspects the rewritten file and requires exactly the listed residuals, so an
// additional finding fails the test just as a missing one does.
TEST_P(Structure, ReportsExactlyTheExpectedResiduals) {
    const StructureCase& c = GetParam();
    TempDir dir;
    const std::string path = edited_pdf(base_pdf(dir, c.pages), dir.file("edited.pdf"), c.edit);
    const PostCheckResult r = inspect_pdf(path);
    EXPECT_EQ(r.residuals, c.expected);
    EXPECT_EQ(r.image_only_passed, c.image_only_passed);
    EXPECT_EQ(r.image_only_check, c.image_only_check);
    EXPECT_EQ(r.page_count, c.pages);

    // The expected totals are tallied from the row itself, so a row never has to repeat them. For
    // "everything_at_once_in_check_order" this gives 6 errors and 1 warning.
    long long errors = 0, warnings = 0;
    for (const Residual& residual : c.expected)
        (residual.severity == "error" ? errors : warnings)++;
    EXPECT_EQ(r.errors_count, errors);
    EXPECT_EQ(r.warnings_count, warnings);
    EXPECT_EQ(r.passed, errors == 0);
    // Errors take precedence over warnings: one error gives "fail" whatever the warning count, and
    // warnings alone give "warn" while `passed` stays true.
    EXPECT_EQ(r.severity_level, errors ? "fail" : warnings ? "warn" : "pass");
}

// Replaces the page's entire content, so the image is no longer drawn unless `content` draws it.
// The page's resources are left alone, which is why the image can still be counted.
void set_content(QPDF& pdf, size_t index, const std::string& content) {
    page(pdf, index).replaceKey("/Contents", pdf.newStream(content));
}

// The matrix stretches the unit square to 60 by 80, the pixel size of the first image made by
// base_pdf.
const std::string DRAW_IMAGE = "q 60 0 0 80 0 0 cm /Im0 Do Q\n";

// Each row isolates one kind of finding, except the combined row that fixes the order across
// checks. Most rows keep the image pages intact, so their counters show that structural findings
// do not disturb the image-only result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Structure,
    ::testing::Values(
        StructureCase{"annotation_on_page_2",
                      3,
                      [](QPDF& pdf) {
                          QPDFObjectHandle annot = pdf.makeIndirectObject(
                              parse("<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (secret) >>"));
                          QPDFObjectHandle annots = QPDFObjectHandle::newArray();
                          annots.appendItem(annot);
                          page(pdf, 1).replaceKey("/Annots", annots);
                      },
                      {{"annot", "page 2 has 1 annotation entry(ies)", "error"}},
                      true,
                      counters(3, 3, 0, 0, 0)},
        StructureCase{"empty_annots_and_uncountable_annots",
                      2,
                      [](QPDF& pdf) {
                          // An empty array is not reported at all. A dictionary where an array
                          // belongs cannot be counted and must appear as -1 entries instead of
                          // being skipped.
                          page(pdf, 0).replaceKey("/Annots", QPDFObjectHandle::newArray());
                          page(pdf, 1).replaceKey("/Annots", parse("<< /Bogus 1 >>"));
                      },
                      {{"annot", "page 2 has -1 annotation entry(ies)", "error"}},
                      true,
                      counters(2, 2, 0, 0, 0)},
        StructureCase{"acroform",
                      1,
                      [](QPDF& pdf) {
                          // The form has no fields, which shows that the presence of /AcroForm
                          // alone is an error.
                          pdf.getRoot().replaceKey("/AcroForm", pdf.makeIndirectObject(parse("<< /Fields [] >>")));
                      },
                      {{"form", "AcroForm present in document catalog", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"embedded_file",
                      1,
                      [](QPDF& pdf) {
                          // The helper builds the /Names/EmbeddedFiles tree as well as the file,
                          // yet only the attachment count is expected. The message about the bare
                          // tree entry belongs to the next row, where no file can be counted.
                          QPDFEmbeddedFileDocumentHelper files(pdf);
                          files.replaceEmbeddedFile(
                              "secret.txt",
                              QPDFFileSpecObjectHelper::createFileSpec(
                                  pdf, "secret.txt", QPDFEFStreamObjectHelper::createEFStream(pdf, "data")));
                      },
                      {{"attachment", "1 attachment(s) present (reader.attachments)", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"empty_embedded_files_tree",
                      1,
                      [](QPDF& pdf) {
                          // A name tree without entries holds no attachment to count, so the
                          // finding rests on the presence of the entry itself.
                          pdf.getRoot().replaceKey("/Names", parse("<< /EmbeddedFiles << /Names [] >> >>"));
                      },
                      {{"attachment", "/Names/EmbeddedFiles entry present", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"outline",
                      2,
                      [](QPDF& pdf) {
                          // The outline and its item point at each other through /Parent and
                          // /First, so both must be indirect objects; direct objects could not
                          // express that cycle in a file.
                          QPDFObjectHandle outlines = pdf.makeIndirectObject(parse("<< /Type /Outlines >>"));
                          QPDFObjectHandle item = pdf.makeIndirectObject(parse("<< /Title (Chapter 1) >>"));
                          item.replaceKey("/Parent", outlines);
                          QPDFObjectHandle dest = QPDFObjectHandle::newArray();
                          // The page handle is an indirect reference, so the destination points at
                          // the existing second page instead of embedding a copy of it.
                          dest.appendItem(page(pdf, 1));
                          dest.appendItem(QPDFObjectHandle::newName("/Fit"));
                          item.replaceKey("/Dest", dest);
                          outlines.replaceKey("/First", item);
                          outlines.replaceKey("/Last", item);
                          outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
                          pdf.getRoot().replaceKey("/Outlines", outlines);
                      },
                      {{"outline", "outline (bookmarks) present", "warning"}},
                      true,
                      counters(2, 2, 0, 0, 0)},
        StructureCase{"open_action_javascript",
                      1,
                      [](QPDF& pdf) {
                          // A script action, yet the expected message names only the /OpenAction
                          // entry, not the script inside it.
                          pdf.getRoot().replaceKey("/OpenAction", parse("<< /S /JavaScript /JS (app.alert(1)) >>"));
                      },
                      {{"javascript", "/OpenAction present in catalog", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"additional_actions",
                      1,
                      [](QPDF& pdf) {
                          pdf.getRoot().replaceKey("/AA", parse("<< /WC << /S /JavaScript /JS (x) >> >>"));
                      },
                      {{"javascript", "/AA (additional actions) present in catalog", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"names_javascript",
                      1,
                      [](QPDF& pdf) {
                          // The name tree is placed under /Names, which the attachment rows use
                          // too; here only its /JavaScript branch exists, so no attachment finding
                          // may appear.
                          pdf.getRoot().replaceKey(
                              "/Names", parse("<< /JavaScript << /Names [(init) << /S /JavaScript /JS (x) >>] >> >>"));
                      },
                      {{"javascript", "/Names/JavaScript present", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"everything_at_once_in_check_order",
                      1,
                      [](QPDF& pdf) {
                          // Entries are set in a different order from the one expected, so the
                          // list proves that the order comes from the checks: metadata,
                          // annotations, form, attachments, then /OpenAction, /AA and
                          // /Names/JavaScript.
                          QPDFObjectHandle root = pdf.getRoot();
                          root.replaceKey("/OpenAction", parse("<< /S /JavaScript /JS (x) >>"));
                          root.replaceKey("/AA", parse("<< /WC << /S /JavaScript /JS (x) >> >>"));
                          root.replaceKey("/AcroForm", parse("<< /Fields [] >>"));
                          // Both branches have to be in a single dictionary, because a second
                          // replaceKey on /Names would discard the first.
                          root.replaceKey("/Names", parse("<< /EmbeddedFiles << /Names [] >> /JavaScript "
                                                          "<< /Names [] >> >>"));
                          // The annotations are direct objects inside the array, unlike the
                          // referenced one in the first row, and both are counted.
                          page(pdf, 0).replaceKey("/Annots", parse("[<< /Subtype /Link >> << /Subtype /Link >>]"));
                          pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(parse("<< /Producer (p) >>")));
                      },
                      {{"metadata", "/Producer present (technical): 'p'", "warning"},
                       {"annot", "page 1 has 2 annotation entry(ies)", "error"},
                       {"form", "AcroForm present in document catalog", "error"},
                       {"attachment", "/Names/EmbeddedFiles entry present", "error"},
                       {"javascript", "/OpenAction present in catalog", "error"},
                       {"javascript", "/AA (additional actions) present in catalog", "error"},
                       {"javascript", "/Names/JavaScript present", "error"}},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"page_without_resources",
                      2,
                      [](QPDF& pdf) { page(pdf, 1).removeKey("/Resources"); },
                      {{"image_only", "page 2: no /Resources dictionary", "warning"}},
                      false,
                      counters(2, 1, 0, 0, 1)},
        StructureCase{"resources_inherited_from_the_page_tree",
                      1,
                      [](QPDF& pdf) {
                          // The resources must be copied to the parent before they are removed
                          // from the page, as afterwards the page no longer has them to give. The
                          // expected result is the same as for an unedited page, so inherited
                          // resources must be followed.
                          QPDFObjectHandle p = page(pdf, 0);
                          p.getKey("/Parent").replaceKey("/Resources", p.getKey("/Resources"));
                          p.removeKey("/Resources");
                      },
                      {},
                      true,
                      counters(1, 1, 0, 0, 0)},
        StructureCase{"no_image_xobject",
                      1,
                      [](QPDF& pdf) {
                          // Removes the image and also replaces the content with a plain line, so
                          // the page has neither an image resource nor an operator that refers to
                          // one.
                          page(pdf, 0).replaceKey("/Resources", parse("<< /XObject << >> >>"));
                          set_content(pdf, 0, "0 0 m 10 10 l S\n");
                      },
                      {{"image_only", "page 1: no Image XObject found", "warning"}},
                      false,
                      counters(1, 0, 0, 0, 0)},
        StructureCase{"font_resources",
                      1,
                      [](QPDF& pdf) {
                          // getKey returns a handle to the page's own dictionary, so this adds the
                          // font to the page and keeps its image. The page therefore counts under
                          // both images and fonts, and the unused font is enough to make
                          // image_only_passed false.
                          page(pdf, 0).getKey("/Resources").replaceKey(
                              "/Font", parse("<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>"));
                      },
                      {{"image_only", "page 1: /Font resources present (count=1)", "warning"}},
                      false,
                      counters(1, 1, 1, 0, 0)},
        StructureCase{"empty_font_resources",
                      1,
                      [](QPDF& pdf) { page(pdf, 0).getKey("/Resources").replaceKey("/Font", parse("<< >>")); },
                      {},
                      true,
                      counters(1, 1, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// A page whose content cannot be decoded gives a warning and raises the undetermined counter, but
// image_only_passed stays true. A page without /Resources is also undetermined, yet there the flag
// becomes false.
TEST(PostCheckImageOnly, UnreadableContentIsUndeterminedNotFailed) {
    TempDir dir;
    const std::string path = edited_pdf(base_pdf(dir, 2), dir.file("edited.pdf"), [](QPDF& pdf) {
        QPDFObjectHandle broken = pdf.newStream();
        // The stream is labelled as Flate data but holds plain text, so decoding fails when the
        // page is inspected.
        broken.replaceStreamData("not a flate stream", QPDFObjectHandle::newName("/FlateDecode"),
                                 QPDFObjectHandle::newNull());
        page(pdf, 0).replaceKey("/Contents", broken);
    });
    const PostCheckResult r = inspect_pdf(path);
    // A hard assertion, because the lines below index the first residual.
    ASSERT_EQ(r.residuals.size(), 1u);
    EXPECT_EQ(r.residuals[0].category, "image_only");
    EXPECT_EQ(r.residuals[0].severity, "warning");
    // Comparing rfind at position 0 with zero is a prefix test. The rest of the message is not
    // fixed here; the next check only requires that some reason follows the prefix.
    EXPECT_EQ(r.residuals[0].detail.rfind("page 1: cannot inspect content stream: ", 0), 0u)
        << r.residuals[0].detail;
    EXPECT_GT(r.residuals[0].detail.size(),
              std::string("page 1: cannot inspect content stream: ").size());
    EXPECT_TRUE(r.image_only_passed);
    // The counters overlap: both pages still count as image pages because of their resources, and
    // page 1 is counted as undetermined as well.
    EXPECT_EQ(r.image_only_check, counters(2, 2, 0, 0, 1));
    EXPECT_EQ(r.severity_level, "warn");
}

// `streams` needs at least one element, which may be an empty string. `flagged` says whether a
// text drawing operator must be found.
struct ContentCase {
    const char* name;
    std::vector<std::string> streams;  // one: a single stream; more: a /Contents array
    bool flagged;
};

class TextOperator : public ::testing::TestWithParam<ContentCase> {};

// Checks operator detection apart from fonts: no row adds a font resource, so a flagged page still
// has a font count of zero and fails the image-only test through its content alone.
TEST_P(TextOperator, IsFoundOnlyInItsOperatorSpellings) {
    const ContentCase& c = GetParam();
    TempDir dir;
    const std::string path = edited_pdf(base_pdf(dir, 1), dir.file("content.pdf"), [&](QPDF& pdf) {
        if (c.streams.size() == 1) {
            set_content(pdf, 0, c.streams[0]);
            return;
        }
        QPDFObjectHandle parts = QPDFObjectHandle::newArray();
        // newStream returns an indirect object, as PDF requires for streams, so the array holds
        // references.
        for (const std::string& s : c.streams) parts.appendItem(pdf.newStream(s));
        page(pdf, 0).replaceKey("/Contents", parts);
    });
    const PostCheckResult r = inspect_pdf(path);
    // At most one residual is expected per page, and it also decides the flag and the text
    // operator counter.
    std::vector<Residual> expected;
    if (c.flagged)
        expected.push_back({"image_only",
                            "page 1: text drawing operator (Tj/TJ) detected in content stream",
                            "warning"});
    EXPECT_EQ(r.residuals, expected);
    EXPECT_EQ(r.image_only_passed, !c.flagged);
    EXPECT_EQ(r.image_only_check, counters(1, 1, 0, c.flagged ? 1 : 0, 0));
}

// The rows cover an operator directly after a string, hex string or array, and one followed by a
// space, newline or carriage return. /TJfont and /Tjx contain the same letters within names and
// must not match. "array_of_streams" has its text only in the second part, so reading just the
// first would miss it. "empty_content" still counts as an image page, so the image need not be
// drawn.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextOperator,
    ::testing::Values(ContentCase{"image_only", {DRAW_IMAGE}, false},
                      ContentCase{"string_then_tj", {DRAW_IMAGE + "BT (secret)Tj ET\n"}, true},
                      ContentCase{"hex_string_then_tj", {"BT <0041>Tj ET\n" + DRAW_IMAGE}, true},
                      ContentCase{"spaced_tj_newline", {"BT (a) Tj\nET\n"}, true},
                      ContentCase{"spaced_tj_return", {"BT (a) Tj\rET\n"}, true},
                      ContentCase{"spaced_tj_space", {"BT (a) Tj ET\n"}, true},
                      ContentCase{"array_then_tj_upper", {"BT [(a) 10 (b)]TJ ET\n"}, true},
                      ContentCase{"spaced_tj_upper", {"BT [(a)] TJ\nET\n"}, true},
                      ContentCase{"name_containing_tj", {"q /TJfont gs /Tjx Do Q\n"}, false},
                      ContentCase{"empty_content", {""}, false},
                      ContentCase{"array_of_streams", {DRAW_IMAGE, "BT (x)Tj ET\n"}, true},
                      ContentCase{"array_without_text", {"q\n", DRAW_IMAGE, "Q\n"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- text layer

QGuiApplication& gui() {
    // The function-local static creates the application on the first call and returns the same
    // object afterwards; Qt allows only one per process.
    static QGuiApplication* app = [] {
        // The platform plugin is chosen while the application is constructed, so this has to be
        // set first. It lets the tests run without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QGuiApplication keeps a reference to argc and uses argv for its whole life, so both must
        // be static and not locals of this lambda.
        static int argc = 1;
        static char name[] = "post_check_test";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);  // lives for the whole test run
    }();
    return *app;
}

// A PDF with a real Japanese text layer, drawn by Qt's PDF writer.
std::string text_layer_pdf(const TempDir& dir, const QString& text) {
    // Font loading and painting need a running QGuiApplication, so this call must come first.
    gui();
    // addApplicationFont returns -1 on failure. The check below records a failure but does not
    // stop, and value(0) then yields an empty family name instead of reading past the end of the
    // list.
    const int font_id = QFontDatabase::addApplicationFont(IPAEX_GOTHIC);
    EXPECT_GE(font_id, 0) << "IPAex font missing at " << IPAEX_GOTHIC;
    const QString family = QFontDatabase::applicationFontFamilies(font_id).value(0);
    const std::string path = dir.file("text.pdf");
    {
        // The inner scope finishes the PDF before the path is returned. The painter is declared
        // after the writer and so destroyed first, which ends the drawing while its device still
        // exists.
        QPdfWriter writer(QString::fromStdString(path));
        // At 72 dots per inch one unit equals one point, so the font is 14 points high and the
        // baseline starts at (50, 100) points.
        writer.setResolution(72);
        QPainter painter(&writer);
        QFont font(family);
        font.setPixelSize(14);
        painter.setFont(font);
        painter.drawText(QPointF(50, 100), text);
    }
    return path;
}

// `expected_text` lists residuals of the "text" category only; the test filters out the others
// before comparing.
struct TermCase {
    const char* name;
    std::vector<std::string> terms;
    std::vector<Residual> expected_text;
};

class TextLayer : public ::testing::TestWithParam<TermCase> {};

// Draws one fixed sentence and searches it for the row's terms, so each row's expectation depends
// on the wording of that sentence.
TEST_P(TextLayer, ReportsOnlyTermsStillExtractable) {
    const TermCase& c = GetParam();
    TempDir dir;
    const std::string path =
        text_layer_pdf(dir, QString::fromUtf8("契約者 甲野太郎 住所 東京都港区 担当 山田"));
    const PostCheckResult r = inspect_pdf(path, c.terms);
    std::vector<Residual> text;
    // The drawn page also breaks the image-only rule and so yields findings of other categories,
    // which are not the subject here.
    for (const Residual& residual : r.residuals)
        if (residual.category == "text") text.push_back(residual);
    EXPECT_EQ(text, c.expected_text);
    // Drawn text is never a bare image.
    EXPECT_FALSE(r.image_only_passed);
    EXPECT_EQ(r.image_only_check["pages_with_image_xobject"], 0);
    EXPECT_EQ(r.image_only_check["pages_with_font"], 1);
    EXPECT_EQ(r.image_only_check["pages_with_text_op"], 1);
}

// Findings follow the order of the terms, not of the page: 東京都港区 is reported first although 甲野太郎
// is drawn earlier. Surrounding blanks are trimmed before duplicates are dropped. Single
// characters are skipped even though 甲 and 住 occur in the sentence. The general warning about a
// non-empty layer appears when no terms are given, but not when terms were given and none matched.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLayer,
    ::testing::Values(TermCase{"term_found",
                               {"甲野太郎"},
                               {{"text", "masked term still extractable: '甲野太郎'", "error"}}},
                      TermCase{"two_terms_found",
                               {"東京都港区", "甲野太郎"},
                               {{"text", "masked term still extractable: '東京都港区'", "error"},
                                {"text", "masked term still extractable: '甲野太郎'", "error"}}},
                      TermCase{"duplicate_reported_once",
                               {"甲野太郎", " 甲野太郎\n", "甲野太郎"},
                               {{"text", "masked term still extractable: '甲野太郎'", "error"}}},
                      TermCase{"short_and_blank_terms_skipped", {"甲", "  ", "", " 住 "}, {}},
                      TermCase{"terms_given_none_found", {"大阪府", "乙山花子"}, {}},
                      // 田 is drawn from the IPAex font and extracted as the
                      // radical ⽥; the term is still found.
                      TermCase{"compatibility_forms_found",
                               {"山田"},
                               {{"text", "masked term still extractable: '山田'", "error"}}},
                      TermCase{"no_terms_non_empty_layer",
                               {},
                               {{"text", "raster output has a non-empty text layer", "warning"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of "no_terms_non_empty_layer": again no terms are passed, but pages holding only
// images must not raise the warning.
TEST(PostCheckText, ImageOnlyOutputHasNoTextLayerWarning) {
    TempDir dir;
    const PostCheckResult r = inspect_pdf(base_pdf(dir, 3));
    EXPECT_TRUE(r.residuals.empty());
    EXPECT_EQ(r.severity_level, "pass");
}

// ------------------------------------------------------------ broken files

TEST(PostCheckIo, MissingFileGivesTheSingleIoError) {
    TempDir dir;
    const PostCheckResult r = inspect_pdf(dir.file("does_not_exist.pdf"), {"甲野太郎"});
    ASSERT_EQ(r.residuals.size(), 1u);
    EXPECT_EQ(r.residuals[0].category, "io");
    EXPECT_EQ(r.residuals[0].severity, "error");
    EXPECT_EQ(r.residuals[0].detail.rfind("could not stat file: ", 0), 0u) << r.residuals[0].detail;
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.severity_level, "fail");
    EXPECT_EQ(r.errors_count, 1);
    EXPECT_EQ(r.warnings_count, 0);
    EXPECT_EQ(r.sha256, "");
    EXPECT_EQ(r.file_size, 0);
    EXPECT_EQ(r.page_count, 0);
    EXPECT_TRUE(r.image_only_check.empty());
    EXPECT_FALSE(r.image_only_passed);
    EXPECT_FALSE(r.inspection_ts.empty());
}

// `make` receives the directory so that a row can first build a valid PDF there and return part of
// its bytes.
struct BrokenCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the file's bytes
};

class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

// The damaged bytes go to broken.pdf, a different name from the base.pdf that `make` may have
// written to the same directory.
TEST_P(BrokenFile, GivesAnIoErrorAndDoesNotCrash) {
    const BrokenCase& c = GetParam();
    TempDir dir;
    const std::string bytes = c.make(dir);
    const std::string path = dir.file("broken.pdf");
    write_bytes(path, bytes);
    const PostCheckResult r = inspect_pdf(path, {"甲野太郎"});
    ASSERT_FALSE(r.residuals.empty());
    bool io_error = false;
    // Accepts additional residuals and looks for at least one qpdf error, since the amount that
    // can still be examined depends on the damage.
    for (const Residual& residual : r.residuals)
        io_error = io_error || (residual.category == "io" && residual.severity == "error" &&
                                residual.detail.rfind("qpdf inspection failed: ", 0) == 0);
    EXPECT_TRUE(io_error);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.severity_level, "fail");
    // Size and hash must be filled in even though the PDF cannot be read. This includes the empty
    // file, with size 0 and a full 64-digit hash.
    EXPECT_EQ(r.file_size, static_cast<long long>(bytes.size()));
    EXPECT_EQ(r.sha256.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFile,
    ::testing::Values(
        BrokenCase{"empty_file", [](const TempDir&) { return std::string(); }},
        BrokenCase{"garbage",
                   [](const TempDir&) { return std::string(5000, '\x7f') + "%%EOF garbage"; }},
        BrokenCase{"header_only", [](const TempDir&) { return std::string("%PDF-1.4\n%%EOF\n"); }},
        BrokenCase{"truncated_half",
                   [](const TempDir& dir) {
                       // Keeps the header and the first objects but loses the end of the file,
                       // where the trailer and cross-reference data are.
                       const std::string full = read_bytes(base_pdf(dir, 3));
                       return full.substr(0, full.size() / 2);
                   }},
        BrokenCase{"truncated_before_catalog",
                   [](const TempDir& dir) {
                       const std::string full = read_bytes(base_pdf(dir, 2));
                       // Cuts at the first match of the marker. The row relies on the marker being
                       // in the assembled file: with no match, substr would return the whole,
                       // intact PDF.
                       return full.substr(0, full.find("1 0 obj"));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the well-known SHA-256 test value for "abc". The file is not a PDF, so this also shows that
// hashing does not depend on parsing; other residuals are left unchecked.
TEST(PostCheckIo, Sha256IsOfTheFileBytes) {
    TempDir dir;
    const std::string path = dir.file("abc.pdf");
    write_bytes(path, "abc");
    const PostCheckResult r = inspect_pdf(path);
    EXPECT_EQ(r.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(r.file_size, 3);
}

// ------------------------------------------------------- result records

TEST(PostCheckSeverity, Rule) {
    struct Case {
        long long errors, warnings;
        const char* level;
    };
    for (const Case& c :
         {Case{0, 0, "pass"}, Case{0, 3, "warn"}, Case{1, 0, "fail"}, Case{2, 5, "fail"}})
        EXPECT_EQ(_compute_severity_level(c.errors, c.warnings), c.level)
            << c.errors << "/" << c.warnings;
}

// Severities other than "error" and "warning" count towards neither total, so a lone "notice"
// still passes.
TEST(PostCheckSeverity, ComputeSeverityRecountsFromResiduals) {
    struct Case {
        std::vector<std::string> severities;
        long long errors, warnings;
        const char* level;
        bool passed;
    };
    const Case cases[] = {
        {{}, 0, 0, "pass", true},
        {{"warning", "warning"}, 0, 2, "warn", true},
        {{"warning", "error", "info"}, 1, 1, "fail", false},
        {{"notice"}, 0, 0, "pass", true},
    };
    for (const Case& c : cases) {
        PostCheckResult r;
        // The counters start at a wrong value to prove that they are recounted. Adding to them
        // would give 101 warnings for the row with two, and the second call would expose the same
        // mistake from zero.
        r.errors_count = 99;
        r.warnings_count = 99;
        for (const std::string& s : c.severities) r.residuals.push_back({"text", "d", s});
        r.compute_severity();
        r.compute_severity();  // idempotent
        EXPECT_EQ(r.errors_count, c.errors);
        EXPECT_EQ(r.warnings_count, c.warnings);
        EXPECT_EQ(r.severity_level, c.level);
        EXPECT_EQ(r.passed, c.passed);
    }
}

// The serialised form is compared by key order and by exact text, so a renamed, moved or added key
// fails here. inspector_version is not set by the test and comes from the default of the result.
TEST(PostCheckResultDict, KeysInFixedOrder) {
    PostCheckResult r;
    r.residuals.push_back({"annot", "page 1 has 1 annotation entry(ies)", "error"});
    r.sha256 = "00";
    r.file_size = 12;
    r.page_count = 1;
    r.inspection_ts = "2024-01-01T00:00:00+00:00";
    r.image_only_check = counters(1, 1, 0, 0, 0);
    r.image_only_passed = true;
    // Must run before to_dict, because passed, severity_level and both counts are derived from the
    // residual added above.
    r.compute_severity();
    const nlohmann::ordered_json d = r.to_dict();
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"passed", "residuals", "sha256", "file_size",
                                              "page_count", "inspection_ts", "inspector_version",
                                              "severity_level", "warnings_count", "errors_count",
                                              "image_only_check", "image_only_passed"}));
    // The raw strings use the delimiter j because the text contains a closing parenthesis followed
    // by a quote, in "entry(ies)", which would end an ordinary raw string early.
    EXPECT_EQ(
        d.dump(),
        R"j({"passed":false,"residuals":[{"category":"annot","detail":"page 1 has 1 annotation entry(ies)",)j"
        R"j("severity":"error"}],"sha256":"00","file_size":12,"page_count":1,)j"
        R"j("inspection_ts":"2024-01-01T00:00:00+00:00","inspector_version":"1.1","severity_level":"fail",)j"
        R"j("warnings_count":0,"errors_count":1,"image_only_check":{"pages_total":1,)j"
        R"j("pages_with_image_xobject":1,"pages_with_font":0,"pages_with_text_op":0,)j"
        R"j("pages_undetermined":0},"image_only_passed":true})j");
}

// The message counts every error but names only the first five, in list order and without
// warnings: with seven errors the text says 7 and stops at e5. With no errors it ends right after
// the colon and space.
TEST(PostCheckFailed, MessageNamesTheFirstFiveErrors) {
    struct Case {
        std::vector<Residual> residuals;
        std::string message;
    };
    const Case cases[] = {
        {{{"io", "could not stat file: x", "error"}},
         "post_check failed (1 error(s)): could not stat file: x"},
        {{{"metadata", "w1", "warning"},
          {"annot", "e1", "error"},
          {"form", "e2", "error"},
          {"outline", "w2", "warning"},
          {"text", "e3", "error"},
          {"text", "e4", "error"},
          {"text", "e5", "error"},
          {"text", "e6", "error"},
          {"text", "e7", "error"}},
         "post_check failed (7 error(s)): e1; e2; e3; e4; e5"},
        {{{"metadata", "w1", "warning"}}, "post_check failed (0 error(s)): "},
    };
    for (const Case& c : cases) {
        PostCheckResult r;
        r.residuals = c.residuals;
        // The counts are brought in line with the assigned residuals before the error object is
        // built from the result.
        r.compute_severity();
        const PostCheckFailedError error(r);
        EXPECT_EQ(error.what(), c.message);
        // The exception gives access to the complete list, including the warnings and the errors
        // that the message leaves out.
        EXPECT_EQ(error.result().residuals, c.residuals);
        const Error& base = error;  // travels as the common error type
        EXPECT_EQ(std::string(base.what()), c.message);
    }
}

}  // namespace
}  // namespace mireval
