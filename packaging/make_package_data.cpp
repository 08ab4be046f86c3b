// Build-time generator of the installed data that is made from the program's
// own texts: the first-start templates, the manual pages and the launcher
// icon at the usual sizes.
//   make_package_data OUT_DIR VERSION
// writes OUT_DIR/templates/resources/..., OUT_DIR/mireval-mask.1,
// OUT_DIR/mireval-masking.1 and OUT_DIR/icons/<N>x<N>/mireval-masking.png.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "bootstrap.h"
#include "cli_help.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A page with lines of text, some of them covered by black bars, on a
// rounded blue tile; drawn on a 256-unit grid and scaled to `size`.
QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);
    QPainterPath page;
    page.moveTo(64, 36);
    page.lineTo(164, 36);
    page.lineTo(200, 72);
    page.lineTo(200, 220);
    page.lineTo(64, 220);
    page.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.setBrush(QColor(0xc9, 0xd6, 0xe8));
    p.drawPolygon(QPolygonF({QPointF(164, 36), QPointF(164, 72), QPointF(200, 72)}));
    struct Line {
        double y, width;
        bool masked;
    };
    const Line lines[] = {{88, 90, false}, {114, 112, true}, {140, 70, false}, {166, 112, true}, {192, 84, false}};
    for (const auto& l : lines) {
        p.setBrush(l.masked ? QColor(0x11, 0x11, 0x11) : QColor(0x9a, 0xa7, 0xb8));
        p.drawRoundedRect(QRectF(82, l.y, l.width, l.masked ? 16 : 9), 3, 3);
    }
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_package_data OUT_DIR VERSION\n";
        return 2;
    }
    const fs::path out = argv[1];
    const std::string version = argv[2];
    try {
        for (const auto& [relative, text] : mireval::builtin_templates()) write_file(out / "templates" / relative, text);
        write_file(out / "mireval-mask.1", mireval::cli_man_page(version));
        write_file(out / "mireval-masking.1", mireval::workbench_man_page(version));
        for (int size : {16, 32, 48, 64, 128, 256}) {
            const std::string dim = std::to_string(size) + "x" + std::to_string(size);
            const fs::path png = out / "icons" / dim / "mireval-masking.png";
            fs::create_directories(png.parent_path());
            if (!draw_icon(size).save(QString::fromStdString(png.string()), "PNG"))
                throw std::runtime_error("cannot write " + png.string());
        }
    } catch (const std::exception& e) {
        std::cerr << "make_package_data: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
