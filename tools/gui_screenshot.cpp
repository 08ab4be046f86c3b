// gui_screenshot: a grab of the workbench window, for looking at the layout
// without a display. Runs on the offscreen platform.
//
//   gui_screenshot [--base DIR] [--open FILE] [--all] [--black] --out PNG
//
// --open opens a document and waits for its analysis; --all switches the
// list to "全件"; --black switches the preview to black boxes.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QPixmap>

#include "bootstrap.h"
#include "masking_app.h"

namespace {

constexpr const char* JAPANESE_FONT = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

int usage() {
    std::cerr << "usage: gui_screenshot [--base DIR] [--open FILE] [--all] [--black] --out PNG\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base, open, out;
    bool all = false, black = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--base") base = value();
        else if (a == "--open") open = value();
        else if (a == "--out") out = value();
        else if (a == "--all") all = true;
        else if (a == "--black") black = true;
        else return usage();
    }
    if (out.empty()) return usage();

    qputenv("QT_QPA_PLATFORM", "offscreen");
    namespace fs = std::filesystem;
    if (base.empty()) {
        std::error_code ec;
        base = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
    }
    try {
        mireval::ensure_bootstrap(base);
    } catch (const std::exception& e) {
        std::cerr << "bootstrap failed: " << e.what() << "\n";
        return 1;
    }

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    const int font_id = QFontDatabase::addApplicationFont(JAPANESE_FONT);
    if (font_id < 0) {
        std::cerr << "cannot load " << JAPANESE_FONT << "\n";
    } else {
        QFont font(QFontDatabase::applicationFontFamilies(font_id).value(0));
        font.setPointSize(10);
        QApplication::setFont(font);
    }

    mireval::MaskingAppOptions options;
    options.base_dir = base;
    options.message_box = [](mireval::BoxKind, const QString& title, const QString& text) {
        std::cerr << "[box] " << title.toStdString() << ": " << text.toStdString() << "\n";
        return true;
    };
    mireval::MaskingApp window(options);
    window.show();
    QApplication::processEvents();

    if (!open.empty()) {
        window._open_path(fs::absolute(open).string());
        QElapsedTimer timer;
        timer.start();
        while (window._is_analyzing() && timer.elapsed() < 120000)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        // Let the posted result and the log poll run.
        for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (all) window._change_view("全件");
    if (black) window.mask_combo->setCurrentIndex(1);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 50);

    if (!window.grab().save(QString::fromStdString(out))) {
        std::cerr << "cannot write " << out << "\n";
        return 1;
    }
    std::cout << out << "\n";
    return 0;
}
