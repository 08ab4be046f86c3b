/*
 * Checks the image-to-PDF code from two sides: it writes small PDFs from solid or computed QImages
 * into a temporary folder, then reads them back with independent PDF libraries. Pages go through
 * assemble_image_pdf in one call, or through an ImagePdfWriter that takes add_page calls and is
 * closed by finish; one test demands identical bytes from both routes. read_pages turns a written
 * file into PageFacts, which the layout tests compare with sizes worked out from pixels and
 * resolution. Table-driven suites take their rows from the case structs, while the single tests
 * cover failures, leftover files and misuse of the writer.
 */
#include "image_pdf.h"

#include <gtest/gtest.h>
// Qt defines `signals` as a keyword macro, which breaks a glib struct member.
#undef signals
#include <poppler.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <unistd.h>

#include <QColor>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "errors.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace mireval {
namespace {

// Table rows print as their name in test output.
template <typename Case>
requires requires(const Case& c) { c.name; }
// googletest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the case structs. The constraint limits it to types with a name member, which
// leaves PageFacts to the default printer.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using testpdf::TempDir;

// QImage's size constructor leaves the pixels uninitialized, so the fill is what makes the
// content, and with it the output bytes, predictable.
QImage solid(int width, int height, QColor color, QImage::Format format = QImage::Format_RGB888) {
    QImage image(width, height, format);
    image.fill(color);
    return image;
}

// Binary mode prevents newline translation, which matters because the results are compared byte
// for byte. A file that cannot be opened gives an empty string.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces build a default istreambuf_iterator, which is the end-of-stream marker, so
    // the whole file is copied.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PageFacts {
    std::vector<double> media_box;
    long long width = 0, height = 0, bits = 0;
    std::string color_space, filter;
    std::vector<unsigned char> first_pixel;  // decoded samples of pixel (0, 0)
};

// Every page is expected to hold exactly one XObject, an image. The checks in here are non-fatal
// because a function that returns a value cannot use the ASSERT macros; callers check the page
// count themselves.
std::vector<PageFacts> read_pages(const std::string& path) {
    QPDF pdf;
    // Keeps warnings off stderr; qpdf still collects them in the document object.
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    std::vector<PageFacts> out;
    for (QPDFObjectHandle page : pdf.getAllPages()) {
        PageFacts facts;
        // getKey looks in the page dictionary itself, so a box inherited from a parent node is not
        // found. In that case media_box does not reach the four entries the layout test insists
        // on.
        QPDFObjectHandle box = page.getKey("/MediaBox");
        for (int i = 0; i < box.getArrayNItems(); ++i)
            facts.media_box.push_back(box.getArrayItem(i).getNumericValue());
        QPDFObjectHandle xobjects = page.getKey("/Resources").getKey("/XObject");
        EXPECT_EQ(xobjects.getKeys().size(), 1u);
        // getKeys returns a set by value. The temporary lives until the end of this full
        // expression, so the key it holds is still valid while getKey uses it.
        QPDFObjectHandle image = xobjects.getKey(*xobjects.getKeys().begin());
        QPDFObjectHandle dict = image.getDict();
        EXPECT_EQ(dict.getKey("/Subtype").getName(), "/Image");
        facts.width = dict.getKey("/Width").getIntValue();
        facts.height = dict.getKey("/Height").getIntValue();
        facts.bits = dict.getKey("/BitsPerComponent").getIntValue();
        facts.color_space = dict.getKey("/ColorSpace").getName();
        facts.filter = dict.getKey("/Filter").getName();
        // /DCTDecode is a lossy filter, and qpdf decodes it only at the qpdf_dl_all level. A lower
        // level would not give raw samples to compare.
        auto samples = image.getStreamData(qpdf_dl_all);
        // Samples are interleaved with 8 bits each, so pixel (0, 0) is the first byte for gray and
        // the first three bytes for RGB. Any color space other than /DeviceGray is read as three
        // components.
        const size_t components = facts.color_space == "/DeviceGray" ? 1 : 3;
        for (size_t i = 0; i < components && i < samples->getSize(); ++i)
            facts.first_pixel.push_back(samples->getBuffer()[i]);
        out.push_back(facts);
    }
    // qpdf warns (and recovers) when an xref offset or stream length is off.
    EXPECT_TRUE(pdf.getWarnings().empty()) << pdf.getWarnings().front().what();
    return out;
}

struct LayoutCase {
    const char* name;
    std::vector<std::pair<QSize, QColor>> pages;
    std::string mode;
    double resolution;
    // The inner list has one value per component, so a gray page has {0} where an RGB page has
    // {255, 0, 0}.
    std::vector<std::vector<int>> expected_pixels;  // per page, approximate
};

class ImagePdfLayout : public ::testing::TestWithParam<LayoutCase> {};

// Pages differ in size and color within a row, so a swapped, dropped or repeated page shows up in
// the box, the pixel size or the first pixel.
TEST_P(ImagePdfLayout, OnePageImagePerInputInOrder) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    std::vector<QImage> images;
    for (const auto& [size, color] : c.pages)
        images.push_back(solid(size.width(), size.height(), color));
    ImagePdfOptions options;
    options.mode = c.mode;
    options.resolution = c.resolution;
    const std::string out = dir.file("out.pdf");
    EXPECT_EQ(assemble_image_pdf(images, out, options), out);

    const std::vector<PageFacts> pages = read_pages(out);
    // Fatal, because the loop indexes c.pages by the page number read from the file.
    ASSERT_EQ(pages.size(), c.pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const QSize size = c.pages[i].first;
        ASSERT_EQ(pages[i].media_box.size(), 4u);
        EXPECT_DOUBLE_EQ(pages[i].media_box[0], 0.0);
        EXPECT_DOUBLE_EQ(pages[i].media_box[1], 0.0);
        // A point is 1/72 inch, so points are pixels * 72 / resolution: 100 pixels at 200 dpi give
        // 36, and 300 pixels at 72.5 dpi give about 297.931. The tolerance leaves room for numbers
        // written as rounded decimals.
        EXPECT_NEAR(pages[i].media_box[2], size.width() * 72.0 / c.resolution, 1e-3);
        EXPECT_NEAR(pages[i].media_box[3], size.height() * 72.0 / c.resolution, 1e-3);
        EXPECT_EQ(pages[i].width, size.width());
        EXPECT_EQ(pages[i].height, size.height());
        EXPECT_EQ(pages[i].bits, 8);
        EXPECT_EQ(pages[i].color_space, c.mode == "L" ? "/DeviceGray" : "/DeviceRGB");
        EXPECT_EQ(pages[i].filter, "/DCTDecode");
        // Must hold before the loop below indexes expected_pixels by component. The values
        // themselves may be off by up to 6, since JPEG and its color conversion do not restore
        // samples exactly.
        ASSERT_EQ(pages[i].first_pixel.size(), c.expected_pixels[i].size());
        for (size_t k = 0; k < pages[i].first_pixel.size(); ++k)
            EXPECT_NEAR(pages[i].first_pixel[k], c.expected_pixels[i][k], 6) << "component " << k;
    }
}

// The last argument turns each row's name into part of the test name, so names must be unique
// within the suite and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePdfLayout,
    ::testing::Values(
        LayoutCase{"single", {{QSize(100, 50), QColor(255, 0, 0)}}, "RGB", 200.0, {{255, 0, 0}}},
        LayoutCase{"three_in_order",
                   {{QSize(30, 10), QColor(255, 0, 0)},
                    {QSize(40, 20), QColor(0, 255, 0)},
                    {QSize(50, 30), QColor(0, 0, 255)}},
                   "RGB",
                   200.0,
                   {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}},
        LayoutCase{"a4_at_200dpi",
                   {{QSize(1654, 2339), QColor(255, 255, 255)}},
                   "RGB",
                   200.0,
                   {{255, 255, 255}}},
        LayoutCase{"grayscale",
                   {{QSize(64, 64), QColor(0, 0, 0)}, {QSize(64, 32), QColor(255, 255, 255)}},
                   "L",
                   150.0,
                   {{0}, {255}}},
        LayoutCase{"fractional_resolution",
                   {{QSize(300, 300), QColor(128, 128, 128)}},
                   "RGB",
                   72.5,
                   {{128, 128, 128}}}),
    [](const auto& info) { return std::string(info.param.name); });

// No options are passed, so this pins the default resolution: 1654 * 72 / 200 = 595.44 and 2339 *
// 72 / 200 = 842.04, both within one point of the expected size.
TEST(ImagePdf, A4At200DpiIsAbout595PointsWide) {
    TempDir dir;
    const std::string out = dir.file("a4.pdf");
    assemble_image_pdf({solid(1654, 2339, Qt::white)}, out);
    const std::vector<PageFacts> pages = read_pages(out);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].media_box[2], 595.0, 1.0);
    EXPECT_NEAR(pages[0].media_box[3], 842.0, 1.0);
}

// Blue is chosen because ARGB32 and RGB order their channels differently: if red and blue were
// swapped on the way, the sample at index 2 would be near 0 instead of 255.
TEST(ImagePdf, RgbaPagesAreWrittenAsRgb) {
    TempDir dir;
    const std::string out = dir.file("rgba.pdf");
    assemble_image_pdf({solid(20, 20, QColor(0, 0, 255, 255), QImage::Format_ARGB32)}, out);
    const std::vector<PageFacts> pages = read_pages(out);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].color_space, "/DeviceRGB");
    EXPECT_NEAR(pages[0].first_pixel[2], 255, 6);
}

struct InfoCase {
    const char* name;
    ImagePdfOptions options;
    std::map<std::string, std::string> expected;  // empty: no /Info at all
};

class ImagePdfInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ImagePdfInfo, WritesOnlyTheGivenNonEmptyFields) {
    const InfoCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("info.pdf");
    assemble_image_pdf({solid(10, 10, Qt::white)}, out, c.options);
    QPDF pdf;
    pdf.processFile(out.c_str());
    // getKey gives a null object for a missing key, so a trailer without /Info can be told apart
    // from one with an empty dictionary.
    QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
    if (c.expected.empty()) {
        EXPECT_TRUE(info.isNull());
        return;
    }
    ASSERT_TRUE(info.isDictionary());
    std::map<std::string, std::string> actual;
    // getUTF8Value decodes the PDF text string, whatever encoding it was stored in, so a Japanese
    // title can be compared with its UTF-8 source. Comparing whole maps also rejects extra entries
    // such as a creation date.
    for (const std::string& key : info.getKeys()) actual[key] = info.getKey(key).getUTF8Value();
    EXPECT_EQ(actual, c.expected);
}

// The producer is optional while the other fields are plain strings, so a row can pass either no
// producer or an empty one; neither may be written.
ImagePdfOptions with_info(std::string title, std::string author, std::string subject,
                          std::string keywords, std::string creator,
                          std::optional<std::string> producer) {
    ImagePdfOptions o;
    o.title = std::move(title);
    o.author = std::move(author);
    o.subject = std::move(subject);
    o.keywords = std::move(keywords);
    o.creator = std::move(creator);
    o.producer = std::move(producer);
    return o;
}

// Parentheses and the backslash are syntax inside PDF literal strings, so the special_characters
// row fails if they are not escaped. The pipeline_defaults row shows that untouched options
// produce no /Info.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePdfInfo,
    ::testing::Values(
        InfoCase{"pipeline_defaults", ImagePdfOptions{}, {}},
        InfoCase{"title_only",
                 with_info("Masked contract", "", "", "", "", std::nullopt),
                 {{"/Title", "Masked contract"}}},
        InfoCase{"japanese_title",
                 with_info("秘密保持契約書", "", "", "", "", std::nullopt),
                 {{"/Title", "秘密保持契約書"}}},
        InfoCase{"special_characters",
                 with_info("a (b) \\ c", "", "", "", "", std::nullopt),
                 {{"/Title", "a (b) \\ c"}}},
        InfoCase{"empty_producer_is_skipped", with_info("", "", "", "", "", std::string()), {}},
        InfoCase{"all_fields",
                 with_info("T", "A", "S", "K", "C", std::string("P")),
                 {{"/Title", "T"},
                  {"/Author", "A"},
                  {"/Subject", "S"},
                  {"/Keywords", "K"},
                  {"/Creator", "C"},
                  {"/Producer", "P"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImagePdf, CreatesMissingFolders) {
    TempDir dir;
    const std::string out = (dir.path() / "a" / "b" / "c" / "out.pdf").string();
    // Fatal precondition: without it, the later file check would not prove that the call created
    // the folders.
    ASSERT_FALSE(fs::exists(dir.path() / "a"));
    assemble_image_pdf({solid(10, 10, Qt::white)}, out);
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(read_pages(out).size(), 1u);
}

TEST(ImagePdf, NoImagesFailsAndWritesNothing) {
    TempDir dir;
    const std::string out = (dir.path() / "sub" / "out.pdf").string();
    try {
        assemble_image_pdf({}, out);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "assemble_image_pdf: no images provided");
    }
    // The parent folder is absent too, so the empty list has to be refused before any folder is
    // made.
    EXPECT_FALSE(fs::exists(dir.path() / "sub"));
}

TEST(ImagePdfWriter, FinishWithoutPagesFailsAndRemovesTheFile) {
    TempDir dir;
    const std::string out = dir.file("empty.pdf");
    ImagePdfWriter writer(out, {});
    // The constructor already creates the file on disk, which is why finish has to remove it when
    // no page was added.
    EXPECT_TRUE(fs::exists(out));
    try {
        writer.finish();
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "assemble_image_pdf: no images provided");
    }
    EXPECT_FALSE(fs::exists(out));
}

// Equal bytes also mean that the output cannot depend on its own path, since the two files have
// different names. The title is set so that the comparison covers /Info as well.
TEST(ImagePdfWriter, StreamingGivesTheSameBytesAsAssemble) {
    TempDir dir;
    const std::vector<QImage> images = {solid(40, 30, Qt::red), solid(30, 40, Qt::blue)};
    ImagePdfOptions options;
    options.title = "same";
    const std::string whole = assemble_image_pdf(images, dir.file("whole.pdf"), options);

    ImagePdfWriter writer(dir.file("streamed.pdf"), options);
    EXPECT_EQ(writer.page_count(), 0u);
    for (size_t i = 0; i < images.size(); ++i) {
        writer.add_page(images[i]);
        EXPECT_EQ(writer.page_count(), i + 1);
    }
    // The file is read only after finish has returned; until then the document is not complete.
    const std::string streamed = writer.finish();
    EXPECT_EQ(streamed, dir.file("streamed.pdf"));
    EXPECT_EQ(read_bytes(whole), read_bytes(streamed));
}

// Opaque 32-bit pages go to the encoder without conversion; the file must be
// the one their 24-bit copies give.
TEST(ImagePdfWriter, Rgb32PagesGiveTheBytesOfTheirRgb888Copies) {
    TempDir dir;
    // The odd width matters: QImage pads rows to 4 bytes, so an RGB888 row takes 184 bytes for 183
    // bytes of samples, while an RGB32 row takes 244. Code that ignored the padding would shift
    // the rows and change the bytes.
    QImage page(61, 43, QImage::Format_RGB32);
    // Different factors make the channels vary independently; pixel (1, 1) is (37, 59, 26). A
    // channel swap or a shifted row therefore alters the encoded data, which a solid color might
    // hide.
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            page.setPixel(x, y, qRgb((x * 37) % 256, (y * 59) % 256, ((x + y) * 13) % 256));
    const std::string direct = assemble_image_pdf({page}, dir.file("rgb32.pdf"));
    const std::string copied =
        assemble_image_pdf({page.convertToFormat(QImage::Format_RGB888)}, dir.file("rgb888.pdf"));
    EXPECT_EQ(read_bytes(direct), read_bytes(copied));
}

TEST(ImagePdfWriter, RejectsMisuse) {
    TempDir dir;
    ImagePdfWriter writer(dir.file("misuse.pdf"), {});
    // A null image is refused without spoiling the writer: the valid page added next is accepted,
    // and it is the one page counted at the end.
    EXPECT_THROW(writer.add_page(QImage()), Error);
    writer.add_page(solid(5, 5, Qt::white));
    writer.finish();
    // finish closes the writer for good. Later calls throw, and the last check shows that they
    // leave the finished file readable with its single page.
    EXPECT_THROW(writer.add_page(solid(5, 5, Qt::white)), Error);
    EXPECT_THROW(writer.finish(), Error);
    EXPECT_EQ(read_pages(dir.file("misuse.pdf")).size(), 1u);
}

TEST(ImagePdfWriter, RejectsBadOptions) {
    TempDir dir;
    ImagePdfOptions cmyk;
    cmyk.mode = "CMYK";
    EXPECT_THROW(ImagePdfWriter(dir.file("a.pdf"), cmyk), Error);
    ImagePdfOptions zero;
    zero.resolution = 0.0;
    EXPECT_THROW(ImagePdfWriter(dir.file("b.pdf"), zero), Error);
    // Rejected options must leave no file behind, although a successful constructor creates one
    // right away. Zero resolution has to be refused because page sizes are divided by it.
    EXPECT_FALSE(fs::exists(dir.file("a.pdf")));
    EXPECT_FALSE(fs::exists(dir.file("b.pdf")));
}

TEST(ImagePdfWriter, UnwritablePathIsADocumentError) {
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its path is used as a folder.
    std::ofstream(dir.file("plain_file")) << "x";
    // A regular file where a folder is needed fails for every user, root included.
    EXPECT_THROW(ImagePdfWriter((dir.path() / "plain_file" / "out.pdf").string(), {}),
                 DocumentError);
    EXPECT_THROW(assemble_image_pdf({solid(5, 5, Qt::white)},
                                    (dir.path() / "plain_file" / "x.pdf").string()),
                 DocumentError);
}

struct NormalizeCase {
    const char* name;
    QImage::Format input;
    std::string mode;
    QImage::Format expected;
    // True when the result must share its pixel data with the input, that is, when no conversion
    // takes place.
    bool same_image;
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalize, BringsTheImageToTheMode) {
    const NormalizeCase& c = GetParam();
    const QImage input = solid(8, 4, QColor(10, 200, 30), c.input);
    const QImage out = _normalize(input, c.mode);
    EXPECT_EQ(out.format(), c.expected);
    EXPECT_EQ(out.size(), input.size());
    // Copies of a QImage share their data and keep the same cacheKey, while a conversion makes new
    // data with a new key. This detects a needless copy that format and size alone would not
    // reveal.
    EXPECT_EQ(out.cacheKey() == input.cacheKey(), c.same_image);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(
        NormalizeCase{"rgb_kept", QImage::Format_RGB888, "RGB", QImage::Format_RGB888, true},
        NormalizeCase{"gray_kept", QImage::Format_Grayscale8, "L", QImage::Format_Grayscale8, true},
        NormalizeCase{"rgba_to_rgb", QImage::Format_ARGB32, "RGB", QImage::Format_RGB888, false},
        NormalizeCase{"rgb32_to_rgb", QImage::Format_RGB32, "RGB", QImage::Format_RGB888, false},
        NormalizeCase{"rgb_to_gray", QImage::Format_RGB888, "L", QImage::Format_Grayscale8, false},
        NormalizeCase{"gray_to_rgb", QImage::Format_Grayscale8, "RGB", QImage::Format_RGB888,
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown mode throws instead of falling back to RGB. This test registers under Normalize and
// the table rows under Cases/Normalize, so the shared name does not mix fixtures.
TEST(Normalize, UnknownModeIsAnError) {
    EXPECT_THROW(_normalize(solid(2, 2, Qt::white), "P"), Error);
}

TEST(ImagePdf, PopplerReadsTheOutputWithoutText) {
    TempDir dir;
    const std::string out = dir.file("poppler.pdf");
    assemble_image_pdf({solid(200, 100, Qt::white), solid(100, 200, Qt::black)}, out);
    // g_filename_to_uri accepts absolute paths only, hence fs::absolute. The string it returns
    // belongs to the caller and is freed once the document has been opened.
    gchar* uri = g_filename_to_uri(fs::absolute(out).c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    GError* error = nullptr;
    PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    ASSERT_NE(doc, nullptr) << (error ? error->message : "");
    ASSERT_EQ(poppler_document_get_n_pages(doc), 2);
    // Sizes in points at the default 200 dpi: 200 pixels give 72 and 100 pixels give 36, so the
    // second page is the first one turned on its side.
    const double expected[2][2] = {{72.0, 36.0}, {36.0, 72.0}};
    for (int i = 0; i < 2; ++i) {
        PopplerPage* page = poppler_document_get_page(doc, i);
        double w = 0, h = 0;
        poppler_page_get_size(page, &w, &h);
        EXPECT_NEAR(w, expected[i][0], 1e-3);
        EXPECT_NEAR(h, expected[i][1], 1e-3);
        // The caller owns the returned text and the page reference, so both are released in each
        // round. Null is mapped to an empty string because EXPECT_STREQ treats the two as
        // different.
        char* text = poppler_page_get_text(page);
        EXPECT_STREQ(text ? text : "", "");
        g_free(text);
        g_object_unref(page);
    }
    g_object_unref(doc);
}

}  // namespace
}  // namespace mireval
