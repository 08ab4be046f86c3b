// Writes a small two-page Japanese contract PDF with a real text layer (Qt's
// PDF writer and the IPAex font), for the command-line end-to-end checks.
// Usage: make_sample_pdf OUT.pdf [SCANNED]
//        make_sample_pdf --inflating OUT.pdf MB   (a decompression-bomb shape)
// SCANNED lists pages (from 1, comma-separated) drawn as a picture only, the
// way a scanner delivers them: "2" gives a scanned page among text pages.
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inflating_pdf.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--inflating") == 0) {
        mireval::fixture::write_inflating_pdf(argv[2], std::stoul(argv[3]));
        return 0;
    }
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_sample_pdf OUT.pdf [SCANNED]\n");
        return 2;
    }
    const QStringList scanned = argc == 3 ? QString::fromLocal8Bit(argv[2]).split(',') : QStringList();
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
    const std::vector<const char*> pages[] = {{page1, page1 + 4}, {page2, page2 + 3}};
    for (int p = 0; p < 2; ++p) {
        if (p > 0) writer.newPage();
        if (scanned.contains(QString::number(p + 1))) {
            QImage scan(595, 842, QImage::Format_Grayscale8);
            scan.fill(255);
            {
                QPainter ink(&scan);
                for (int y = 80; y < 700; y += 30) ink.fillRect(72, y, 400, 12, Qt::black);
            }
            painter.drawImage(QRectF(0, 0, 595, 842), scan);
            continue;
        }
        double y = 100;
        for (const char* line : pages[p]) {
            painter.drawText(QPointF(72, y), QString::fromUtf8(line));
            y += 30;
        }
    }
    painter.end();
    return 0;
}
