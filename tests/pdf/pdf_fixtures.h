// Test PDFs made in code: text pages drawn with Qt's PDF writer in the IPAex
// font, image-only pages, and qpdf edits (rotation, crop box, encryption, a
// form widget, an XFA entry). Also a masking engine on the policy template.
#pragma once

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QFontMetricsF>

#include "engine_policy.h"
#include "masking_engine.h"
#include "policy_loader.h"
#include "text/utf.h"

#include "temp_dir.h"

namespace mireval::testpdf {

namespace fs = std::filesystem;

inline const char* IPAEX_GOTHIC = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

// Fonts need a Qt application; the library under test does not. The
// application is made on first use and deleted when the tests end, before
// static destruction takes Qt's own globals away.
inline std::unique_ptr<QGuiApplication>& gui_app() {
    static std::unique_ptr<QGuiApplication> app;
    return app;
}

inline void ensure_gui_app() {
    if (gui_app()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "pdf_test";
    static char* argv[] = {name, nullptr};
    gui_app() = std::make_unique<QGuiApplication>(argc, argv);
}

class GuiAppEnvironment : public ::testing::Environment {
public:
    void TearDown() override { gui_app().reset(); }
};

inline ::testing::Environment* const gui_app_environment =
    ::testing::AddGlobalTestEnvironment(new GuiAppEnvironment);

inline QString ipaex_family() {
    ensure_gui_app();
    static QString family;
    if (family.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(IPAEX_GOTHIC);
        family = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    return family;
}

struct Line {
    std::string text;  // UTF-8
    double x = 72.0;   // left, points from the page's left edge
    double y = 100.0;  // baseline, points from the page's top edge
    double size = 12.0;
    double rotate = 0.0;  // degrees clockwise about (x, y)
};

using Page = std::vector<Line>;

// The picture of a scanned page: dark blocks like lines of text.
inline QImage scan_picture() {
    QImage scan(595, 842, QImage::Format_RGB888);
    scan.fill(Qt::white);
    {
        QPainter p(&scan);
        for (int y = 80; y < 700; y += 30) p.fillRect(72, y, 400, 12, Qt::black);
    }
    return scan;
}

// One PDF page per entry, `width` x `height` points; the pages listed in
// `scanned` (from 0) show the picture of a scan under their lines.
inline void write_text_pdf(const fs::path& path, const std::vector<Page>& pages,
                           double width = 595.0, double height = 842.0,
                           const std::vector<int>& scanned = {}) {
    const QString family = ipaex_family();
    EXPECT_FALSE(family.isEmpty()) << "IPAex font not found at " << IPAEX_GOTHIC;
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(width, height), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) writer.newPage();
        if (std::find(scanned.begin(), scanned.end(), static_cast<int>(i)) != scanned.end())
            painter.drawImage(QRectF(0, 0, width, height), scan_picture());
        for (const Line& line : pages[i]) {
            QFont font(family);
            font.setPixelSize(static_cast<int>(line.size));
            painter.setFont(font);
            painter.setPen(Qt::black);
            if (line.rotate != 0.0) {
                painter.save();
                painter.translate(line.x, line.y);
                painter.rotate(line.rotate);
                painter.drawText(QPointF(0, 0), QString::fromStdString(line.text));
                painter.restore();
            } else {
                painter.drawText(QPointF(line.x, line.y), QString::fromStdString(line.text));
            }
        }
    }
    painter.end();
}

inline bool full_width(char32_t c) { return c >= 0x2E80; }

// Width of `text` in the IPAex font at `size` points.
inline double advance_of(const std::u32string& text, double size) {
    QFont font(ipaex_family());
    font.setPixelSize(static_cast<int>(size));
    return QFontMetricsF(font).horizontalAdvance(QString::fromStdU32String(text));
}

// One line set the way word processors set Japanese text: a quarter em
// between full-width letters and Latin letters or digits, each run of one
// script drawn on its own.
inline void add_autospaced_line(Page& page, const std::string& text, double x, double y,
                                double size = 12.0) {
    const std::u32string s = from_utf8(text);
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i + 1;
        while (j < s.size() && full_width(s[j]) == full_width(s[i])) ++j;
        const std::u32string run = s.substr(i, j - i);
        page.push_back({to_utf8(run), x, y, size});
        x += advance_of(run, size);
        if (j < s.size()) x += 0.25 * size;
        i = j;
    }
}

// One vertical line: full-width letters upright one per cell of `pitch`
// points going down from `top`, the column's left edge at `x`. With
// `turn_latin`, runs of Latin letters and digits are drawn turned a quarter
// clockwise, as a vertical page of a word processor shows them; otherwise
// every character sits upright in a cell of its own.
inline void add_vertical_line(Page& page, const std::string& text, double x, double top,
                              double size = 12.0, double pitch = 12.0, bool turn_latin = false) {
    const std::u32string s = from_utf8(text);
    double y = top;
    size_t i = 0;
    while (i < s.size()) {
        if (turn_latin && !full_width(s[i])) {
            size_t j = i + 1;
            while (j < s.size() && !full_width(s[j])) ++j;
            const std::u32string run = s.substr(i, j - i);
            page.push_back({to_utf8(run), x + 0.12 * size, y, size, 90.0});
            y += advance_of(run, size);
            i = j;
            continue;
        }
        page.push_back({to_utf8(s.substr(i, 1)), x, y + 0.88 * size, size});
        y += pitch;
        ++i;
    }
}

// Pages that hold only a picture (a "scan"): dark blocks like lines of text.
inline void write_scanned_pdf(const fs::path& path, int pages) {
    ensure_gui_app();
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    const QImage scan = scan_picture();
    for (int i = 0; i < pages; ++i) {
        if (i > 0) writer.newPage();
        painter.drawImage(QRectF(0, 0, 595, 842), scan);
    }
    painter.end();
}

// Applies `edit` to every page of `in` and writes `out`.
template <class F>
inline void edit_pages(const fs::path& in, const fs::path& out, F&& edit) {
    QPDF pdf;
    pdf.processFile(in.string().c_str());
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages())
        edit(pdf, page.getObjectHandle());
    // QPDFWriter keeps the name pointer until write(); the text must outlive it.
    const std::string out_name = out.string();
    QPDFWriter w(pdf, out_name.c_str());
    w.write();
}

inline void set_rotate(const fs::path& in, const fs::path& out, int degrees) {
    edit_pages(in, out, [degrees](QPDF&, QPDFObjectHandle page) {
        page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(degrees));
    });
}

inline void set_cropbox(const fs::path& in, const fs::path& out, double llx, double lly, double urx,
                        double ury) {
    edit_pages(in, out, [=](QPDF&, QPDFObjectHandle page) {
        page.replaceKey("/CropBox", QPDFObjectHandle::newArray(
                                        QPDFObjectHandle::Rectangle(llx, lly, urx, ury)));
    });
}

inline void encrypt(const fs::path& in, const fs::path& out, const char* user_password,
                    const char* owner_password) {
    QPDF pdf;
    pdf.processFile(in.string().c_str());
    // QPDFWriter keeps the name pointer until write(); the text must outlive it.
    const std::string out_name = out.string();
    QPDFWriter w(pdf, out_name.c_str());
    w.setR6EncryptionParameters(user_password, owner_password, true, true, true, true, true, true,
                                qpdf_r3p_full, true);
    w.write();
}

// A text-field widget on the first page whose appearance is a black box at
// (100, 100)-(300, 200) in default user space.
inline void add_black_widget(const fs::path& in, const fs::path& out) {
    QPDF pdf;
    pdf.processFile(in.string().c_str());
    QPDFObjectHandle ap = pdf.newStream(std::string("0 g 0 0 200 100 re f"));
    ap.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    ap.getDict().replaceKey(
        "/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 200, 100)));
    QPDFObjectHandle widget = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (secret) /F "
                                "4 /Rect [100 100 300 200] >>"));
    QPDFObjectHandle apdict = QPDFObjectHandle::newDictionary();
    apdict.replaceKey("/N", ap);
    widget.replaceKey("/AP", apdict);
    QPDFObjectHandle page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
    page.replaceKey("/Annots", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{widget}));
    QPDFObjectHandle acro = QPDFObjectHandle::newDictionary();
    acro.replaceKey("/Fields", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{widget}));
    pdf.getRoot().replaceKey("/AcroForm", pdf.makeIndirectObject(acro));
    // QPDFWriter keeps the name pointer until write(); the text must outlive it.
    const std::string out_name = out.string();
    QPDFWriter w(pdf, out_name.c_str());
    w.write();
}

inline void add_xfa(const fs::path& in, const fs::path& out) {
    QPDF pdf;
    pdf.processFile(in.string().c_str());
    QPDFObjectHandle xdp =
        pdf.newStream(std::string("<xdp:xdp xmlns:xdp=\"http://ns.adobe.com/xdp/\"></xdp:xdp>"));
    QPDFObjectHandle acro = QPDFObjectHandle::newDictionary();
    acro.replaceKey("/Fields", QPDFObjectHandle::newArray());
    acro.replaceKey("/XFA", xdp);
    pdf.getRoot().replaceKey("/AcroForm", pdf.makeIndirectObject(acro));
    // QPDFWriter keeps the name pointer until write(); the text must outlive it.
    const std::string out_name = out.string();
    QPDFWriter w(pdf, out_name.c_str());
    w.write();
}

inline void write_empty_pdf(const fs::path& out) {
    QPDF pdf;
    pdf.emptyPDF();
    // QPDFWriter keeps the name pointer until write(); the text must outlive it.
    const std::string out_name = out.string();
    QPDFWriter w(pdf, out_name.c_str());
    w.write();
}

inline int page_count_of(const fs::path& path) {
    QPDF pdf;
    pdf.processFile(path.string().c_str());
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

// `s` without blanks and line breaks: a finding's text however a reading
// spaced it.
inline std::u32string without_blanks(const std::string& s) {
    std::u32string out;
    for (char32_t c : from_utf8(s))
        if (c != U' ' && c != U'\n' && c != 0x3000) out.push_back(c);
    return out;
}

// A base folder holding the policy template, and an engine on it.
inline std::unique_ptr<MaskingEngine> make_engine(const fs::path& base) {
    fs::create_directories(base / "resources" / "dict");
    std::ofstream(base / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
    return std::make_unique<MaskingEngine>(load_masking_engine((base / "resources/masking_policy.yaml").string(),
                                           base.string()));
}

inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

}  // namespace mireval::testpdf
