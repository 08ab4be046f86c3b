// Writes a small two-page Japanese contract PDF with a real text layer (Qt's
// PDF writer and the IPAex font), for the command-line end-to-end checks.
// Usage: make_sample_pdf OUT.pdf
//        make_sample_pdf --inflating OUT.pdf MB   (a decompression-bomb shape)
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inflating_pdf.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--inflating") == 0) {
        mireval::fixture::write_inflating_pdf(argv[2], std::stoul(argv[3]));
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_pdf OUT.pdf\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int id = QFontDatabase::addApplicationFont("/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf");
    const QString family = QFontDatabase::applicationFontFamilies(id).value(0);
    if (family.isEmpty()) {
        std::fprintf(stderr, "make_sample_pdf: the IPAex font is not installed\n");
        return 1;
    }
    QPdfWriter writer(QString::fromLocal8Bit(argv[1]));
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font(family);
    font.setPixelSize(14);
    painter.setFont(font);
    const char* page1[] = {"業務委託契約書", "担当：山田太郎", "電話：03-1234-5678", "メール：taro@example.co.jp"};
    const char* page2[] = {"第2条（連絡先）", "担当：鈴木一郎", "以上"};
    double y = 100;
    for (const char* line : page1) {
        painter.drawText(QPointF(72, y), QString::fromUtf8(line));
        y += 30;
    }
    writer.newPage();
    y = 100;
    for (const char* line : page2) {
        painter.drawText(QPointF(72, y), QString::fromUtf8(line));
        y += 30;
    }
    painter.end();
    return 0;
}
