/*
 * Draws Japanese text into page pictures with known value positions, sends them through the PDF
 * and image pipelines, and checks that each listed value is reported as a masked hit and blacked
 * out in the rendered output. The end-to-end tests share one fixture, which supplies a temporary
 * directory and a fresh masking engine for each test. The remaining tests build recognised
 * characters by hand and call single OCR steps: splicing, repair, confidence annotation, weak-line
 * flagging and label values. Offsets into the text, the character records and the confidence list
 * run in parallel, and -1 in that list marks characters that came from a text layer.
 */
#include "mask_report_json.h"
#include "ocr.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <QFontMetricsF>
#include <QImageWriter>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>

#include "image_input.h"
#include "image_pdf.h"
#include "pdf/pdf_fixtures.h"
#include "pdf_pipeline.h"
#include "text/normalize.h"
#include "text/utf.h"

namespace mireval {
namespace {

using namespace testpdf;

// Ink boxes are measured in pixels at this resolution, so the same value has to be used when a
// scan is written to a PDF and when a box is scaled down to a rendered page.
constexpr double SCAN_DPI = 300.0;

// A page picture ("scan") with the text drawn in the IPAex font, and the ink
// box (pixels at SCAN_DPI) of each value that must end up masked.
struct Scan {
    QImage image;
    // Page size in points, while the image and the ink boxes are in pixels: 360 pt wide gives 360
    // * 300 / 72 = 1500 pixels.
    double width_pt = 0.0, height_pt = 0.0;
    std::vector<std::pair<std::string, QRect>> values;  // value text, ink box
};

// One line (or, vertically, one column) "label + value".
struct Field {
    std::string label;
    std::string value;
};

// Scans the bytes of each row directly, so the image must be 8-bit grayscale with one byte per
// pixel. Pixels darker than 128 widen the box, which keeps the faint edge of anti-aliased glyphs
// out of it.
QRect ink_box(const QImage& img) {
    int x0 = img.width(), y0 = img.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < img.height(); ++y) {
        const uchar* row = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x)
            if (row[x] < 128) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    }
    // Both corners are dark pixels, so the box is inclusive on all four sides. x1 is still -1 when
    // nothing dark was seen, and a null rectangle is returned.
    return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

// Horizontal lines from the top left, or vertical columns from the top right
// (read top to bottom, right to left), 12 pt text.
Scan make_scan(const std::vector<Field>& fields, bool vertical, double width_pt = 360.0,
               double height_pt = 200.0) {
    Scan scan;
    scan.width_pt = width_pt;
    scan.height_pt = height_pt;
    // Pixels per point, 300 / 72 or about 4.17. Layout numbers below are in points and are
    // multiplied by this once.
    const double px = SCAN_DPI / 72.0;
    scan.image = QImage(static_cast<int>(width_pt * px), static_cast<int>(height_pt * px),
                        QImage::Format_Grayscale8);
    scan.image.fill(Qt::white);
    QFont font(ipaex_family());
    font.setPixelSize(static_cast<int>(12 * px));
    const QFontMetricsF metrics(font);
    // Height and width of one character cell in a vertical column: 12 pt plus a tenth as spacing,
    // about 55 pixels.
    const double cell = 12 * px * 1.1;
    // Draws `text` from (x, y) (baseline start, or the top of a column's
    // first cell) on `img`.
    auto draw = [&](QImage& img, const QString& text, double x, double y) {
        QPainter p(&img);
        p.setFont(font);
        p.setPen(Qt::black);
        if (!vertical) {
            p.drawText(QPointF(x, y), text);
            return;
        }
        // Vertical writing is imitated by placing one character per cell, centred across the
        // column, with the baseline raised by the descent so that the glyph stays inside its cell.
        // The text is cut per UTF-16 unit, so a character outside the basic plane would be torn in
        // two.
        for (int i = 0; i < text.size(); ++i) {
            const QString ch = text.mid(i, 1);
            const double w = metrics.horizontalAdvance(ch);
            p.drawText(QPointF(x + (cell - w) / 2, y + cell * (i + 1) - metrics.descent()), ch);
        }
    };
    for (size_t i = 0; i < fields.size(); ++i) {
        const QString label = QString::fromStdString(fields[i].label);
        const QString value = QString::fromStdString(fields[i].value);
        double x, y, vx, vy;
        if (!vertical) {
            x = 24 * px;
            y = (30 + 24 * static_cast<double>(i)) * px;
            // The value starts where the label's advance ends. This has to agree with the single
            // draw of label and value together, or the ink box would miss the printed value.
            vx = x + metrics.horizontalAdvance(label);
            vy = y;
        } else {
            // Columns move left by 26 pt per field. On a 200 pt wide page they start at 160, 134
            // and 108 pt.
            x = (width_pt - 40 - 26 * static_cast<double>(i)) * px;
            y = 16 * px;
            vx = x;
            // The label takes one cell per character, so after a three-character label the value
            // begins three cells, about 165 pixels, below the top of the column.
            vy = y + cell * label.size();
        }
        draw(scan.image, label + value, x, y);
        // The value is drawn a second time, alone on a white canvas of the same size, so that its
        // ink can be measured without the label or the neighbouring lines. The canvas is discarded
        // afterwards.
        QImage alone(scan.image.size(), QImage::Format_Grayscale8);
        alone.fill(Qt::white);
        draw(alone, value, vx, vy);
        scan.values.emplace_back(fields[i].value, ink_box(alone));
    }
    return scan;
}

// The scan as the only content of a PDF page, the way a scanner writes it.
void write_scan_pdf(const Scan& scan, const fs::path& path) {
    ImagePdfOptions options;
    options.mode.assign(1, 'L');  // (assigning the literal trips a false -Wrestrict in GCC 12)
    // Ties the picture's pixels to SCAN_DPI. With another number the page would have a different
    // physical size, and the boxes scaled by dark_share would land beside the text.
    options.resolution = SCAN_DPI;
    assemble_image_pdf({scan.image}, path.string(), options);
}

// Walks the rendered pages until the zero-based index matches and stops there. A page that does
// not exist gives a null image, which the caller has to test for before reading pixels.
QImage render_page(const fs::path& pdf, int index, int dpi) {
    PageIterator pages = iter_render_pages(pdf.string(), dpi, true);
    while (std::optional<RenderedPage> page = pages.next())
        if (page->index == index) return page->image;
    return QImage();
}

// Share of dark pixels of `box` (pixels at SCAN_DPI) in `img` rendered at `dpi`.
double dark_share(const QImage& img, const QRect& box, int dpi) {
    // Scales the box from scan pixels to render pixels, then draws it in by one pixel on each side
    // so that blended edge pixels do not count. At 100 dpi a box from 301 to 601 is sampled from
    // 101 to 199, both ends included.
    const double s = dpi / SCAN_DPI;
    const int x0 = static_cast<int>(box.left() * s) + 1, x1 = static_cast<int>(box.right() * s) - 1;
    const int y0 = static_cast<int>(box.top() * s) + 1, y1 = static_cast<int>(box.bottom() * s) - 1;
    int dark = 0, all = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            ++all;
            if (img.pixelColor(x, y).value() < 100) ++dark;
        }
    // A box that shrinks to nothing has no samples and gives 0, which avoids a division by zero
    // and makes a test for a black box fail instead of passing by accident.
    return all ? static_cast<double>(dark) / all : 0.0;
}

// The masked hit whose original holds `text` (blanks ignored, full-width
// digits and signs read as ASCII), or null.
const json* masked_hit_with(const json& report, const std::string& text) {
    // Returns the first match as a pointer into `report`, so the report must outlive the pointer
    // and must not be changed while it is in use.
    for (const json& h : report["hits"]) {
        // NFKC also turns the ideographic space into an ordinary one, so the single erase below
        // removes both kinds. The searched text has to be given in normalised form, with ASCII
        // digits and hyphens and without blanks.
        std::string original = to_utf8(nfkc(from_utf8(h.value("original", ""))));
        original.erase(std::remove(original.begin(), original.end(), ' '), original.end());
        // The reason is tested by its prefix: a hit whose reason starts with "keep" was found but
        // left readable, so it does not count as masked.
        if (original.find(text) != std::string::npos &&
            h.value("reason", "").rfind("keep", 0) != 0)
            return &h;
    }
    return nullptr;
}

const std::vector<Field> CONTACT = {{"氏名：", "山田太郎"},
                                    {"電話：", "03-1234-5678"},
                                    {"住所：", "東京都千代田区丸の内一丁目"}};
// Full-width digits stand upright in vertical writing.
const std::vector<Field> CONTACT_VERTICAL = {{"氏名：", "佐藤花子"},
                                             {"電話：", "０３－１２３４－５６７８"},
                                             {"住所：", "東京都千代田区丸の内一丁目"}};

// GoogleTest builds a new fixture object for each test, so a policy changed inside one test does
// not reach the next.
class OcrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        engine_ = make_engine(dir_->path() / "base");
        engine_->policy["pdf"]["dpi"] = 100;  // the output pages; OCR reads at its own resolution
    }
    fs::path at(const std::string& name) const { return *dir_ / name; }

    // Every value of `scan` found by a masked hit carrying its OCR confidence
    // and painted over on page `page` of `out`.
    void expect_masked(const PipelineResult& r, const Scan& scan, const fs::path& out, int page,
                       const std::vector<std::string>& needles) {
        // The untouched scan brought to the scale of the rendered output: 300 dpi divided by 3 is
        // 100 dpi. If the render resolution below changes, this divisor has to change with it.
        const QImage before = [&] {
            QImage img = scan.image.scaled(scan.image.width() / 3, scan.image.height() / 3,
                                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            return img;
        }();
        const QImage after = render_page(out, page, 100);
        // An ASSERT in a helper leaves the helper but not the calling test, so the checks that
        // follow the call still run after a failure here.
        ASSERT_FALSE(after.isNull());
        const json r_report = pipeline_report_json(r);
        // `needles` runs parallel to scan.values and needs at least as many entries. A needle may
        // be just part of its value, because the box tested for blackness still spans the whole
        // printed value.
        for (size_t i = 0; i < scan.values.size(); ++i) {
            const auto& [value, box] = scan.values[i];
            SCOPED_TRACE(value);
            const json* hit = masked_hit_with(r_report, needles[i]);
            ASSERT_NE(hit, nullptr) << r_report["original_text_used"];
            ASSERT_TRUE(hit->contains("ocr_confidence"));
            EXPECT_GT((*hit)["ocr_confidence"].get<double>(), 0.0);
            // `page` and page_idx count from 0, whereas the report's ocr_pages list counts from 1.
            EXPECT_EQ((*hit)["page_idx"], page);
            // The check before masking shows that the box was not nearly black to begin with, so
            // the high share afterwards really comes from the painting.
            EXPECT_LT(dark_share(before, box, 100), 0.6);  // ink and paper before
            EXPECT_GT(dark_share(after, box, 100), 0.97);  // one black box after
        }
    }

    // Members are destroyed in reverse order, so the engine goes before the directory its base
    // path lies in. Keep the directory declared first.
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<MaskingEngine> engine_;
};

TEST_F(OcrTest, ScannedPageAfterATextPageIsReadAndMasked) {
    // Page 1 has a text layer and is never recognised; page 2 is a scan.
    const Scan scan = make_scan(CONTACT, false);
    {
        // Qt needs a GUI application object before fonts can be used and text can be painted. The
        // enclosing block destroys the painter and the writer before the pipeline opens the file.
        ensure_gui_app();
        QPdfWriter writer(QString::fromStdString(at("mixed.pdf").string()));
        // At 72 units per inch one painter unit is one point, so the drawing coordinates and the
        // scan's size in points can be used as they are.
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(scan.width_pt, scan.height_pt), QPageSize::Point));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        QFont font(ipaex_family());
        font.setPixelSize(12);
        painter.setFont(font);
        // Text drawn through the painter becomes real PDF text, while the picture drawn on the
        // next page carries no characters. That difference decides which of the two pages is
        // recognised.
        painter.drawText(QPointF(24, 40), QStringLiteral("業務委託契約書"));
        writer.newPage();
        painter.drawImage(QRectF(0, 0, scan.width_pt, scan.height_pt), scan.image);
        painter.end();
    }
    std::vector<std::string> log;
    const PipelineResult r = process_pdf_file(at("mixed.pdf").string(), at("out.pdf").string(),
                                              *engine_, [&](const std::string& l) { log.push_back(l); });
    const json r_report = pipeline_report_json(r);
    // Page numbers here count from 1, so the scan at page index 1 is listed as 2.
    EXPECT_EQ(r_report["ocr_pages"], json::array({2}));
    EXPECT_NE(to_utf8(r.original_text).find("業務委託契約書"), std::string::npos);
    EXPECT_TRUE(r_report["pdf_warnings"].empty()) << r_report["pdf_warnings"];
    ASSERT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("ocr: page 2", 0) == 0; }),
              1);
    expect_masked(r, scan, at("out.pdf"), 1, {"山田太郎", "03-1234-5678", "東京都千代田区"});
    // The text-layer page's characters carry no confidence.
    for (const json& h : r_report["hits"])
        if (h.value("page_idx", 1) == 0) {
            // A hit without page_idx is read as page 1 by the default above and is therefore
            // skipped here.
            EXPECT_FALSE(h.contains("ocr_confidence"));
        }
}

TEST_F(OcrTest, PagesReadAtOnceGiveWhatOneReaderGives) {
    // Three scanned pages, the middle one different: recognised on one
    // thread and on three, the text, the findings and the log are the same.
    const Scan a = make_scan(CONTACT, false);
    const Scan b = make_scan({{"代表取締役 ", "高橋三郎"}, {"電話：", "06-9876-5432"}}, false);
    {
        ensure_gui_app();
        QPdfWriter writer(QString::fromStdString(at("three.pdf").string()));
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(a.width_pt, a.height_pt), QPageSize::Point));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        // The first and last pages are identical and the middle one differs, so results put back
        // in the wrong order would change the text.
        const Scan* pages[] = {&a, &b, &a};
        for (size_t i = 0; i < 3; ++i) {
            if (i > 0) writer.newPage();
            painter.drawImage(QRectF(0, 0, a.width_pt, a.height_pt), pages[i]->image);
        }
        painter.end();
    }
    // Both runs share the engine and the input and write to the same output path, so the thread
    // count is the one setting that differs. The results are compared in memory, not through the
    // output file.
    auto run = [&](unsigned threads, std::vector<std::string>& log) {
        PdfRunOptions options;
        options.ocr_threads = threads;
        return process_pdf_file(
            at("three.pdf").string(), at("out.pdf").string(), *engine_,
            [&](const std::string& l) { log.push_back(l); }, options);
    };
    std::vector<std::string> log1, log3;
    const PipelineResult one = run(1, log1);
    const PipelineResult three = run(3, log3);
    EXPECT_EQ(one.original_text, three.original_text);
    // The compared entries include positions and OCR confidences, so the findings must agree in
    // more than their text.
    EXPECT_EQ(pipeline_report_json(one)["hits"], pipeline_report_json(three)["hits"]);
    EXPECT_EQ(log1, log3);
    EXPECT_NE(to_utf8(three.original_text).find("06-9876-5432"), std::string::npos)
        << to_utf8(three.original_text);
}

TEST_F(OcrTest, VerticalScanIsReadTopToBottom) {
    // The page is taller than the default because the longest column has 16 cells of 13.2 pt.
    // Starting at 16 pt it ends near 227 pt, which would run off a 200 pt page.
    const Scan scan = make_scan(CONTACT_VERTICAL, true, 200.0, 340.0);
    write_scan_pdf(scan, at("tategaki.pdf"));
    const PipelineResult r =
        process_pdf_file(at("tategaki.pdf").string(), at("out.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    EXPECT_EQ(r_report["ocr_pages"], json::array({1}));
    // The telephone value is printed in full-width digits but searched for in ASCII, since
    // masked_hit_with normalises the reported original.
    expect_masked(r, scan, at("out.pdf"), 0, {"佐藤花子", "03-1234-5678", "東京都千代田区"});
}

TEST_F(OcrTest, PngInputBecomesAMaskedImagePdf) {
    const Scan scan = make_scan(CONTACT, false);
    QImage png = scan.image;
    // PNG stores its resolution in pixels per metre: 300 / 0.0254 is about 11811.02, and adding
    // 0.5 before the cast rounds it to 11811. The copy is changed, so the scan's own image stays
    // as drawn.
    png.setDotsPerMeterX(static_cast<int>(SCAN_DPI / 0.0254 + 0.5));
    png.setDotsPerMeterY(static_cast<int>(SCAN_DPI / 0.0254 + 0.5));
    ASSERT_TRUE(png.save(QString::fromStdString(at("scan.png").string()), "PNG"));
    const PipelineResult r =
        process_image_file(at("scan.png").string(), at("masked_scan.png.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    EXPECT_EQ(page_count_of(at("masked_scan.png.pdf")), 1);
    EXPECT_EQ(r_report["ocr_pages"], json::array({1}));
    EXPECT_EQ(r_report["post_check"]["image_only_passed"], true);
    expect_masked(r, scan, at("masked_scan.png.pdf"), 0,
                  {"山田太郎", "03-1234-5678", "東京都千代田区"});
    // Findings carry the name of the picture the caller passed in, not that of the PDF it was
    // converted to.
    EXPECT_EQ(r_report["hits"][0]["doc_id"], "scan.png");
    // The temporary PDF of the picture is gone.
    for (const auto& e : fs::directory_iterator(dir_->path()))
        EXPECT_EQ(e.path().filename().string().find(".scan"), std::string::npos) << e.path();
}

TEST_F(OcrTest, BlankBetweenTitleAndNameIsReadFromTheGap) {
    // The recogniser gives no blank between full-width letters; the half-width
    // blanks after the titles are seen in the page, and a line set solid
    // gets none.
    const std::vector<Field> fields = {{"代表取締役 ", "山田太郎"},
                                       {"立会人 ", "高橋三郎"},
                                       {"住所：", "大阪府大阪市北区梅田"},
                                       {"電話：", "03-1234-5678"}};
    const Scan scan = make_scan(fields, false);
    write_scan_pdf(scan, at("signatures.pdf"));
    const PipelineResult r =
        process_pdf_file(at("signatures.pdf").string(), at("out.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    // Normalising turns the full-width colon into an ASCII one, which is why the address line is
    // searched with ":" although it was printed with "：".
    const std::string text = to_utf8(nfkc(r.original_text));
    // The line break belongs to the searched text, so a stray blank or character at the end of the
    // line makes the check fail too.
    EXPECT_NE(text.find("代表取締役 山田太郎\n"), std::string::npos) << text;
    EXPECT_NE(text.find("立会人 高橋三郎\n"), std::string::npos) << text;
    EXPECT_NE(text.find("住所:大阪府大阪市北区梅田\n"), std::string::npos) << text;
    for (const char* name : {"山田太郎", "高橋三郎"}) {
        const json* hit = masked_hit_with(r_report, name);
        ASSERT_NE(hit, nullptr) << name;
        EXPECT_EQ((*hit)["entity_type"], "PERSON") << name;
    }
    expect_masked(r, scan, at("out.pdf"), 0,
                  {"山田太郎", "高橋三郎", "大阪府大阪市", "03-1234-5678"});
}

TEST_F(OcrTest, OcrSwitchedOffLeavesTheScanUnreadWithAWarning) {
    // Has to be set before the pipeline runs, as the policy is handed over with the engine.
    engine_->policy["pdf"]["ocr"] = false;
    const Scan scan = make_scan(CONTACT, false);
    write_scan_pdf(scan, at("scan.pdf"));
    const PipelineResult r =
        process_pdf_file(at("scan.pdf").string(), at("out.pdf").string(), *engine_);
    const json r_report = pipeline_report_json(r);
    // An unread page still contributes its page separator, so the text of a one-page scan is a
    // single line break and not empty.
    EXPECT_EQ(r.original_text, U"\n");
    EXPECT_TRUE(r_report["hits"].empty());
    EXPECT_FALSE(r_report.contains("ocr_pages"));
    EXPECT_EQ(r_report["pdf_warnings"][0], "warning:pdf_no_text_layer");
}

TEST(OcrOptions, PolicySwitch) {
    struct Case {
        const char* yaml_value;
        json value;
        bool enabled;
    } cases[] = {{"absent", json(), true},        {"true", true, true},   {"false", false, false},
                 {"0", 0, false},                 {"1", 1, true},         {"'off'", "off", false},
                 {"'no'", "no", false},           {"'on'", "on", true}};
    for (const Case& c : cases) {
        json policy = {{"pdf", json::object()}};
        // A null value stands for a key that is left out, which tests the default. The other cases
        // show that numbers and words are accepted as switches as well as booleans.
        if (!c.value.is_null()) policy["pdf"]["ocr"] = c.value;
        EXPECT_EQ(_get_ocr_options(policy).enabled, c.enabled) << c.yaml_value;
    }
    // A null policy, without even a "pdf" section, must give the defaults: recognition on and a
    // threshold of 70.
    EXPECT_TRUE(_get_ocr_options(json()).enabled);
    EXPECT_DOUBLE_EQ(_get_ocr_options(json()).review_below, 70.0);
    EXPECT_DOUBLE_EQ(
        _get_ocr_options({{"pdf", {{"ocr_review_confidence", 55}}}}).review_below, 55.0);
}

// Builds a positioned character with a box 10 units wide and 10 high. Callers advance x by 10, so
// neighbouring boxes touch without overlapping.
OcrChar ocr_char(int page, char32_t c, double x0, float conf) {
    OcrChar oc;
    oc.pos = {page, c, x0, 10.0, x0 + 10.0, 20.0};
    oc.confidence = conf;
    return oc;
}

TEST(OcrSplice, RecognisedPagesReplaceTheirEmptyPartsOnly) {
    ExtractionResult ex;
    ex.page_sizes = {{100, 100}, {100, 100}, {100, 100}};
    // Page 0: "あ\n" + separator; page 1: separator only (a scan); page 2: separator only.
    _append_page(ex, 0, U"あ", {{1, 1, 11, 11}}, 100);
    _append_page(ex, 1, U"", {}, 100);
    _append_page(ex, 2, U"", {}, 100);
    // Page 0 takes three characters and the two empty pages one separator each, five in all. A
    // page counts as having no text when it holds nothing but its separator.
    ASSERT_EQ(ex.full_text, U"あ\n\n\n\n");
    EXPECT_EQ(pages_without_text(ex), (std::vector<int>{1, 2}));

    OcrPage page;
    page.chars = {ocr_char(1, U'山', 10, 90.0f), ocr_char(1, U'田', 20, 60.0f)};
    OcrChar br;
    // The line break has a page and a character but no box, and it has to be part of the page's
    // records because the splice adds none of its own.
    br.pos.page_idx = 1;
    br.pos.ch = U'\n';
    page.chars.push_back(br);
    const std::vector<float> conf = _splice_ocr_pages(ex, {{1, page}});
    EXPECT_EQ(ex.full_text, U"あ\n\n山田\n\n\n");
    ASSERT_EQ(ex.chars.size(), ex.full_text.size());
    ASSERT_EQ(conf.size(), ex.full_text.size());
    // Two characters and a break go in ahead of page 1's separator, so the text grows from 5 to 8.
    // The readings land at offsets 3 and 4; text-layer characters, breaks and separators hold -1.
    EXPECT_EQ(conf, (std::vector<float>{-1, -1, -1, 90, 60, -1, -1, -1}));
    EXPECT_EQ(ex.chars[3].page_idx, 1);
    EXPECT_DOUBLE_EQ(ex.chars[4].x0, 20.0);
    // The separator of page 2 has moved from offset 4 to 7 and must still name its own page.
    EXPECT_EQ(ex.chars[7].page_idx, 2);
    EXPECT_EQ(pages_without_text(ex), (std::vector<int>{2}));
}

TEST(OcrAnnotate, WeakFindingsAreFlaggedForReview) {
    // Offsets 0-3 text layer, 3-6 read at 95, 6-9 read at 40/50/60, 9-12
    // read at 30 (a hit the engine flagged already).
    const std::vector<float> conf = {-1, -1, -1, 95, 95, 95, 40, 50, 60, 30, 30, 30};
    // Ends are exclusive, so a hit from 3 to 6 covers offsets 3, 4 and 5.
    auto hit = [](const char* type, size_t start, size_t end, bool review) {
        Hit h;
        h.entity_type = type;
        h.start = start;
        h.end = end;
        h.score = 0.9;
        h.review = review;
        return h;
    };
    DocumentReport report;
    report.mask.hits = {hit("PERSON", 0, 3, true), hit("PHONE", 3, 6, false),
                        hit("ADDRESS", 5, 9, false), hit("PERSON", 9, 12, true)};
    // Four hits, two of them already flagged by the engine: the first and the last. The count has
    // to match the hits above, because the pass adds to it.
    report.mask.summary = {4, 2, {}};
    // The result counts the hits below the threshold, including one flagged earlier: the address
    // at 61.3 and the last person at 30. The first hit has no recognised characters and gets no
    // extras at all.
    EXPECT_EQ(_annotate_ocr_hits(report, conf, 70.0), 2u);
    EXPECT_EQ(report.extras_of(0), nullptr);
    ASSERT_NE(report.extras_of(1), nullptr);
    EXPECT_DOUBLE_EQ(report.extras_of(1)->ocr_confidence, 95.0);
    EXPECT_FALSE(report.extras_of(1)->flagged());
    ASSERT_NE(report.extras_of(2), nullptr);
    // The mean is 245 / 4 = 61.25, rounded upwards to one decimal. The hit starts on a well-read
    // character, so it is the mean that takes it below 70.
    EXPECT_DOUBLE_EQ(report.extras_of(2)->ocr_confidence, 61.3);  // (95+40+50+60)/4
    EXPECT_TRUE(report.extras_of(2)->flagged());
    // The new entry in text order, the engine's entry with the confidence
    // after its flag.
    const json review = document_report_to_json(report, {})["review"];
    ASSERT_EQ(review.size(), 3u);
    EXPECT_EQ(review[1]["entity_type"], "ADDRESS");
    EXPECT_EQ(review[1]["review_flag"], true);
    EXPECT_EQ(review[2]["start"], 9);
    // back() reads the value of the entry's last key, so this checks the order of the keys as well
    // as the number.
    EXPECT_EQ(review[2].back(), 30.0);
    // Two flags from the engine plus the new one on the address. The last hit was flagged before
    // and is not counted again.
    EXPECT_EQ(report.mask.summary.review_hits, 3u);
    // A second pass adds nothing twice.
    EXPECT_EQ(_annotate_ocr_hits(report, conf, 70.0), 2u);
    EXPECT_EQ(report.review_count(), 3u);
}

// A recognised line as records: every character positioned except blanks
// and line breaks, all read at `conf`.
OcrPage ocr_line(const std::u32string& text, float conf = 90.0f) {
    OcrPage page;
    double x = 10;
    for (char32_t c : text) {
        // A blank gets no box and does not move x, so the characters on either side of it touch.
        // The ideographic space is not matched here and is positioned like a letter.
        if (c == U' ' || c == U'\n') {
            OcrChar oc;
            oc.pos.ch = c;
            page.chars.push_back(oc);
            continue;
        }
        page.chars.push_back(ocr_char(0, c, x, conf));
        x += 10;
    }
    return page;
}

std::u32string text_of(const OcrPage& page) {
    std::u32string out;
    for (const OcrChar& oc : page.chars) out.push_back(oc.pos.ch);
    return out;
}

TEST(OcrRepair, RecognisedTextIsPutBackAsItWasPrinted) {
    // Several repairs are paired with a close neighbour that must not change. A stop followed by
    // three digits becomes a thousands comma, but the one in 1.5 stays. A long-vowel mark between
    // digits becomes a hyphen, but the one inside a word stays. Fourteen digits starting with 1
    // become T and thirteen digits after the invoice label, but not after another label.
    const struct {
        const char* what;
        std::u32string read, repaired;
    } cases[] = {
        {"full-width letters and digits", U"ｔａｒｏ＠ｅｘａｍｐｌｅ．ｊｐ ０３",
         U"taro@example.jp 03"},
        {"half-width colon after a label", U"住所:東京都", U"住所：東京都"},
        {"half-width brackets after a kanji", U"株式会社(甲)", U"株式会社（甲）"},
        {"a colon between digits stays", U"10:30", U"10:30"},
        {"full-width colon and brackets stay", U"電話：（代表）", U"電話：（代表）"},
        {"a blank inside a number", U"平成2 9年", U"平成29年"},
        {"blanks in a long number", U"T98765 43210 987", U"T9876543210987"},
        {"blanks between words stay", U"Tel 03", U"Tel 03"},
        {"the ideographic space stays", U"代表　山田", U"代表　山田"},
        {"a dash read as the long-vowel mark, doubled", U"FAX:062ー9760-ー2282",
         U"FAX:062-9760-2282"},
        {"the long-vowel mark in a word stays", U"メール", U"メール"},
        {"the yen sign read as a backslash", U"金額：\\650,280", U"金額：¥650,280"},
        {"a thousands comma read as a stop", U"金550.000円", U"金550,000円"},
        {"a decimal point stays", U"1.5倍", U"1.5倍"},
        {"a comma and a stop for one comma", U"\\851,.753", U"¥851,753"},
        {"an invoice number's T read as a 1", U"登録番号： 14692918510804",
         U"登録番号： T4692918510804"},
        {"fourteen digits without the label stay", U"口座 14692918510804", U"口座 14692918510804"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OcrPage page = ocr_line(c.read);
        // The repair changes the page in place, so the original boxes have to be copied first.
        const std::vector<OcrChar> before = page.chars;
        _repair_ocr_page(page);
        EXPECT_EQ(to_utf8(text_of(page)), to_utf8(c.repaired));
        // Every box of the reading is still covered: a character keeps its
        // box, a dropped doubled sign's box goes to the one before it.
        for (const OcrChar& b : before) {
            if (!b.pos.is_positioned()) continue;
            const bool covered =
                std::any_of(page.chars.begin(), page.chars.end(), [&](const OcrChar& a) {
                    return a.pos.x0 <= b.pos.x0 && b.pos.x1 <= a.pos.x1 && a.pos.y0 <= b.pos.y0 &&
                           b.pos.y1 <= a.pos.y1;
                });
            EXPECT_TRUE(covered) << b.pos.x0;
        }
        size_t positioned_before = 0, positioned_after = 0;
        for (const OcrChar& oc : before) positioned_before += oc.pos.is_positioned();
        for (const OcrChar& oc : page.chars) positioned_after += oc.pos.is_positioned();
        // No case may lose more than one positioned character. The subtraction is unsigned, so a
        // repair that added positioned characters would wrap to a huge number and fail as well.
        EXPECT_LE(positioned_before - positioned_after, 1u);
    }
}

TEST(OcrWeakLines, LinesBelowTheThresholdAreNamedAndTheirFindingsReviewed) {
    ExtractionResult ex;
    ex.page_sizes = {{100, 100}, {100, 100}, {100, 100}};
    _append_page(ex, 0, U"表", {{1, 1, 11, 11}}, 100);  // a text-layer page
    _append_page(ex, 1, U"", {}, 100);
    _append_page(ex, 2, U"", {}, 100);
    // Page 1: a clear line, a weak one, a clear one; page 2: one weak line.
    auto page_of = [](int p, const std::vector<std::pair<std::u32string, float>>& lines) {
        OcrPage page;
        for (const auto& [text, conf] : lines) {
            double x = 10;
            for (char32_t c : text) {
                page.chars.push_back(ocr_char(p, c, x, conf));
                x += 10;
            }
            OcrChar br;
            br.pos.page_idx = p;
            br.pos.ch = U'\n';
            page.chars.push_back(br);
        }
        return page;
    };
    const std::vector<float> conf =
        _splice_ocr_pages(ex, {{1, page_of(1, {{U"山田", 95}, {U"田中花子", 40}, {U"以上", 90}})},
                               {2, page_of(2, {{U"03", 55}})}});
    ASSERT_EQ(ex.full_text, U"表\n\n山田\n田中花子\n以上\n\n03\n\n");
    // Built after the splice, when the character records line up with the offsets of the final
    // text.
    const TextBoxes boxes(ex.chars);
    const std::vector<OcrWeakLine> weak = weak_ocr_lines(ex.full_text, boxes, conf, 70.0);
    ASSERT_EQ(weak.size(), 2u);
    EXPECT_EQ(weak[0].page_idx, 1);
    // Line numbers count from 1 and start again on each page, while page_idx counts from 0. The
    // warning adds one to the page, so page_idx 1 is printed as page 2.
    EXPECT_EQ(weak[0].line_no, 2);
    EXPECT_EQ(ex.full_text.substr(weak[0].start, weak[0].end - weak[0].start), U"田中花子");
    EXPECT_DOUBLE_EQ(weak[0].confidence, 40.0);
    EXPECT_EQ(weak[1].page_idx, 2);
    EXPECT_EQ(weak[1].line_no, 1);
    EXPECT_EQ(weak_ocr_lines_warning(weak),
              "warning:ocr_low_confidence_lines (page 2: line 2; page 3: line 1)");
    // Two entries on one page are joined under a plural "lines", and equal entries are not merged.
    EXPECT_EQ(weak_ocr_lines_warning({weak[0], weak[0]}),
              "warning:ocr_low_confidence_lines (page 2: lines 2, 2)");
    // The weak lines were read at 40 and 55, so neither lies below a threshold of 30.
    EXPECT_TRUE(weak_ocr_lines(ex.full_text, boxes, conf, 30.0).empty());

    // A finding on a weak line is reviewed even where its own characters
    // read better than the threshold; a kept one and one elsewhere are not.
    auto hit = [](size_t start, size_t end, const char* reason) {
        Hit h;
        h.entity_type = "PERSON";
        h.start = start;
        h.end = end;
        h.reason = reason;
        return h;
    };
    DocumentReport report;
    // The weak name occupies offsets 6 to 10, end excluded. The first hit overlaps it and is
    // flagged; the second overlaps too but has a "keep" reason; the third ends at 4, before the
    // line begins. Extras are looked up by position in this list.
    report.mask.hits = {hit(5, 9, "mask:person"), hit(5, 7, "keep:allowlist"),
                        hit(2, 4, "mask:person")};
    report.mask.summary = {3, 0, {}};
    EXPECT_EQ(_flag_hits_on_weak_lines(report, weak), 1u);
    ASSERT_NE(report.extras_of(0), nullptr);
    EXPECT_TRUE(report.extras_of(0)->flagged());
    EXPECT_EQ(report.extras_of(1), nullptr);
    EXPECT_EQ(report.extras_of(2), nullptr);
    EXPECT_EQ(report.mask.summary.review_hits, 1u);
    // This count covers newly flagged hits, so a repeated pass gives 0. _annotate_ocr_hits
    // differs: it returns the same number each time.
    EXPECT_EQ(_flag_hits_on_weak_lines(report, weak), 0u);
}

// The engine's run on `text` as recognised characters (or, with `conf` -1,
// as text-layer characters), then the label values added.
struct LabelValueRun {
    MaskResult engine;  // as the engine left it
    MaskResult result;  // with the label values added
    size_t added = 0;
};
LabelValueRun run_label_values(MaskingEngine& engine, const std::u32string& text, float conf) {
    LabelValueRun r;
    r.engine = engine.mask_text_with_report(text, "scan.png");
    // The engine's result is copied before anything is added, so the tests can compare both states
    // of the same run.
    r.result = r.engine;
    DocumentReport report(std::move(r.result.report));
    std::vector<float> confidence(text.size(), conf);
    // In recognised text, blanks and breaks get 0 instead of the line's confidence. That still
    // keeps them apart from the -1 of a text layer.
    for (size_t i = 0; i < text.size(); ++i)
        if (conf >= 0 && (text[i] == U' ' || text[i] == U'\n')) confidence[i] = 0.0f;
    // Changes both the report and the masked text in r.result. The report was moved out for this
    // call, so r.result.report must not be read until it is put back below.
    r.added = _add_ocr_label_value_hits(report, r.result.masked_text, text, confidence,
                                        engine.settings);
    // Hands back the hits and the summary. Any extras kept in the DocumentReport are dropped with
    // it at the end of the function.
    r.result.report = std::move(report.mask);
    return r;
}

TEST(OcrLabelValues, GarbledValuesAfterASensitiveLabelAreMaskedWhole) {
    TempDir dir;
    auto engine = make_engine(dir.path() / "base");
    const struct {
        std::u32string line;    // one recognised line
        std::u32string value;   // what must end up masked, blanks included
        std::string entity;     // the type of the added hit
    } cases[] = {
        {U"メール： taro . yamadaQkakuu- shoji.example.jp", U"taro . yamadaQkakuu- shoji.example.jp", "EMAIL"},
        {U"ウェブサイト： httDps ://www . kakuu - sho]ji .exampte .]p/contact?tang=]a.",
         U"httDps ://www . kakuu - sho]ji .exampte .]p/contact?tang=]a.", "URL"},
        {U"登録番号： TT9876543210987", U"TT9876543210987", "INVOICE_NUMBER"},
        {U"契約番号： KS-2025 - 0412", U"KS-2025 - 0412", "CONTRACT_ID"},
        {U"  TEL:O3-12 34-S678", U"O3-12 34-S678", "PHONE"},
    };
    for (const auto& c : cases) {
        // The garbled values hold blanks and misread signs, and the last line also has leading
        // blanks and a half-width colon. In each case the label must still be recognised and the
        // value taken to the end of its line.
        SCOPED_TRACE(to_utf8(c.line));
        // Between two other lines, so that the value ends at its own line.
        const std::u32string text = U"第1条 本契約\n" + c.line + U"\n以上\n";
        const LabelValueRun r = run_label_values(*engine, text, 90.0f);
        EXPECT_GE(r.added, 1u);
        const size_t from = text.find(c.value);
        ASSERT_NE(from, std::u32string::npos);
        // Every non-blank character of the value lies in a masking hit.
        for (size_t i = from; i < from + c.value.size(); ++i) {
            if (text[i] == U' ') continue;
            // Several hits may share the cover, so a character passes if one masking hit contains
            // it. Hits the engine made inside the value remain valid.
            const bool masked = std::any_of(
                r.result.report.hits.begin(), r.result.report.hits.end(), [&](const Hit& h) {
                    return h.start <= i && i < h.end && h.reason.rfind("mask:", 0) == 0;
                });
            EXPECT_TRUE(masked) << "offset " << i - from << " of the value is left in clear";
        }
        const auto added = std::find_if(r.result.report.hits.begin(), r.result.report.hits.end(),
                                        [](const Hit& h) { return h.rule_id.str() == "ocr_label_value"; });
        ASSERT_NE(added, r.result.report.hits.end());
        EXPECT_EQ(added->entity_type.str(), c.entity);
        EXPECT_FALSE(added->description.empty());
        // The hits stay in text order and are counted.
        EXPECT_TRUE(std::is_sorted(r.result.report.hits.begin(), r.result.report.hits.end(),
                                   [](const Hit& a, const Hit& b) { return a.start < b.start; }));
        EXPECT_EQ(r.result.report.summary.total_hits, r.result.report.hits.size());
        // Added hits come on top of the engine's own, so none of those may be dropped or merged to
        // make room.
        EXPECT_EQ(r.result.report.summary.total_hits, r.engine.report.summary.total_hits + r.added);
        // The masked text holds the replacement, not the value.
        EXPECT_NE(r.result.masked_text.find(from_utf8(added->replacement)), std::u32string::npos);
        EXPECT_EQ(r.result.masked_text.find(text.substr(added->start, added->end - added->start)),
                  std::u32string::npos);
        // The neighbouring lines must survive with their breaks, which shows that the replacement
        // neither ran past the line's end nor shifted the text around it.
        EXPECT_NE(r.result.masked_text.find(U"第1条 本契約\n"), std::u32string::npos);
        EXPECT_NE(r.result.masked_text.find(U"\n以上\n"), std::u32string::npos);
    }
}

TEST(OcrLabelValues, NothingIsAddedWhereTheEngineCoveredTheValueOrNoLabelLeadsTheLine) {
    TempDir dir;
    auto engine = make_engine(dir.path() / "base");
    // The text-layer case repeats a contract number line that does gain a hit at confidence 90.
    // Here -1 is the difference, which shows that the step is limited to recognised characters.
    const struct {
        const char* what;
        std::u32string text;
        float conf;
    } cases[] = {
        {"clean e-mail", U"メール：taro@example.jp\n", 90.0f},
        {"empty value", U"メール：\n電話番号：  \n", 90.0f},
        {"label not at the start", U"連絡先 メール： taro . yamadaQkakuu- shoji.example.jp\n", 90.0f},
        {"label without a colon", U"メール taro . yamadaQkakuu- shoji.example.jp\n", 90.0f},
        {"text-layer line", U"契約番号： KS-2025 - 0412\n", -1.0f},
        {"value of signs only", U"URL： - .\n", 90.0f},
        // The engine masks an identifier's field in any text itself.
        {"identifier field", U"会員番号：AB 12 cd\n", 90.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LabelValueRun r = run_label_values(*engine, c.text, c.conf);
        EXPECT_EQ(r.added, 0u);
        // Stops the case when the counts differ, since the loop below indexes both lists together.
        ASSERT_EQ(r.result.report.hits.size(), r.engine.report.hits.size());
        for (size_t i = 0; i < r.result.report.hits.size(); ++i) {
            EXPECT_EQ(r.result.report.hits[i].start, r.engine.report.hits[i].start);
            EXPECT_EQ(r.result.report.hits[i].end, r.engine.report.hits[i].end);
            EXPECT_EQ(r.result.report.hits[i].rule_id.str(), r.engine.report.hits[i].rule_id.str());
        }
        EXPECT_EQ(r.result.masked_text, r.engine.masked_text);
    }
    const LabelValueRun id = run_label_values(*engine, U"会員番号：AB 12 cd\n", 90.0f);
    // Explains the last case above: the engine's single hit already covers the whole field, blanks
    // included, so nothing is left to add.
    ASSERT_EQ(id.engine.report.hits.size(), 1u);
    EXPECT_EQ(id.engine.report.hits[0].original, "AB 12 cd");
    EXPECT_EQ(id.engine.report.hits[0].rule_id.str(), "labelled_identifier");
    // The clean line gives exactly the engine's own finding.
    const LabelValueRun clean = run_label_values(*engine, U"メール：taro@example.jp\n", 90.0f);
    ASSERT_EQ(clean.result.report.hits.size(), 1u);
    EXPECT_EQ(clean.result.report.hits[0].entity_type.str(), "EMAIL");
    EXPECT_EQ(clean.result.report.hits[0].original, "taro@example.jp");
}

TEST(OcrLabelValues, AddedLabelsAreNumberedAfterTheEnginesOwn) {
    TempDir dir;
    auto engine = make_engine(dir.path() / "base");
    // Must be set before the run, because the same settings number the engine's labels and the
    // added one.
    engine->settings.label_format["EMAIL"] = U"[EMAIL_{n}]";
    const std::u32string text = U"メール：a@example.jp\nメール：b@example.jp\nメール： c . dQexample.jp\n";
    const LabelValueRun r = run_label_values(*engine, text, 90.0f);
    // The third address has no at sign and is missed by the engine, so it is the added hit. It
    // follows two numbered addresses and must become 3, not start again at 1.
    ASSERT_EQ(r.added, 1u);
    std::vector<std::string> labels;
    for (const Hit& h : r.result.report.hits)
        if (h.entity_type.str() == "EMAIL") labels.push_back(h.replacement);
    EXPECT_EQ(labels, (std::vector<std::string>{"[EMAIL_1]", "[EMAIL_2]", "[EMAIL_3]"}));
}

TEST(ImageInput, EveryFrameOfAMultiPageTiffIsAPage) {
    TempDir dir;
    const std::string tiff = dir.file("scan.tif");
    for (int i = 0; i < 3; ++i) {
        // The frames are 300, 310 and 320 pixels wide, so they are not identical, and each is
        // filled with 255, which is white at 8 bits per pixel.
        PIX* pix = pixCreate(300 + i * 10, 200, 8);
        pixSetAllArbitrary(pix, 255);
        pixSetResolution(pix, 300, 300);
        // Mode "w" starts the file with the first frame and "a" appends the later ones to it.
        // Leptonica returns 0 on success.
        ASSERT_EQ(pixWriteTiff(tiff.c_str(), pix, IFF_TIFF_ZIP, i == 0 ? "w" : "a"), 0);
        // The caller owns what pixCreate returns, so each frame is released once it has been
        // written.
        pixDestroy(&pix);
    }
    EXPECT_EQ(_write_pictures_as_pdf(tiff, dir.file("scan.pdf")), 3);
    EXPECT_EQ(page_count_of(dir / "scan.pdf"), 3);
    EXPECT_TRUE(is_image_input_extension(".tiff"));
    EXPECT_FALSE(is_image_input_extension(".pdf"));
    EXPECT_THROW(_write_pictures_as_pdf(dir.file("missing.png"), dir.file("x.pdf")), DocumentError);
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the next call reads them. The extension fits a picture but the content does not, and that
    // must raise the same error type as a missing file.
    std::ofstream(dir / "broken.png") << "not a picture";
    EXPECT_THROW(_write_pictures_as_pdf(dir.file("broken.png"), dir.file("x.pdf")), DocumentError);
}

}  // namespace
}  // namespace mireval
