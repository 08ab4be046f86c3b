// gui_screenshot: a grab of the workbench window, for looking at the layout
// without a display. Runs on the offscreen platform.
//
//   gui_screenshot [--base DIR] [--open FILE] [--all] [--black] [--decide]
//                  [--size WxH] [--page] [--sign-off] [--progress] [--print-log]
//                  --out PNG
//
// --open opens a document and waits for its analysis; --all switches the
// list to "全件"; --black switches the preview to black boxes; --decide makes
// a few reviewer decisions first (keep the first finding, force the second,
// give the third a custom replacement, add the first word of the last line
// by hand and select the second finding); --size resizes the window; --page
// waits for the page view of a PDF or scan and selects its first masked
// finding; --sign-off shows the question asked before a save; --progress
// shows the status bar's progress bar as it runs during an analysis;
// --print-log writes the log panel's whole text to stdout. On a display
// (Xvfb) the whole screen is grabbed, so that a question shows over the
// window; without one the offscreen platform grabs the window.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>

#include "bootstrap.h"
#include "masking_app.h"
#include "page_view.h"
#include "reviewer_actions.h"
#include "sign_off.h"
#include "text_panes.h"

namespace {

constexpr const char* JAPANESE_FONT = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

int usage() {
    std::cerr << "usage: gui_screenshot [--base DIR] [--open FILE] [--all] [--black] [--decide]"
                 " [--size WxH] [--page] [--sign-off] [--progress] [--print-log] --out PNG\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base, open, out;
    bool all = false, black = false, decide = false, page = false, sign_off = false,
         progress = false, print_log = false;
    int width = 0, height = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--base") base = value();
        else if (a == "--open") open = value();
        else if (a == "--out") out = value();
        else if (a == "--all") all = true;
        else if (a == "--black") black = true;
        else if (a == "--decide") decide = true;
        else if (a == "--page")
            page = true;
        else if (a == "--sign-off")
            sign_off = true;
        else if (a == "--progress")
            progress = true;
        else if (a == "--print-log")
            print_log = true;
        else if (a == "--size") {
            if (std::sscanf(value().c_str(), "%dx%d", &width, &height) != 2) return usage();
        } else
            return usage();
    }
    if (out.empty()) return usage();

    const bool on_display = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!on_display) qputenv("QT_QPA_PLATFORM", "offscreen");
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

    mireval::install_japanese_qt_texts();
    mireval::MaskingAppOptions options;
    options.base_dir = base;
    options.message_box = [](mireval::BoxKind, const QString& title, const QString& text) {
        std::cerr << "[box] " << title.toStdString() << ": " << text.toStdString() << "\n";
        return true;
    };
    mireval::MaskingApp window(options);
    if (width > 0) {
        window.setMinimumSize(std::min(width, 1000), std::min(height, 600));
        window.resize(width, height);
        window.move(0, 0);
    }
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
    if (page) {
        QElapsedTimer timer;
        timer.start();
        while (!window.page_reading && timer.elapsed() < 120000)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        for (const auto& d : window.detections)
            if (d.enabled) {
                window._jump_to_card(d.id);
                break;
            }
    }
    if (all) window._change_view("全件");
    if (decide && window.detections.size() >= 3) {
        window._on_detection_action(window.detections[0], "KEEP_ONCE");
        window._on_detection_action(window.detections[1], "MASK_ONCE");
        window.detections[2].mask_override = "甲社担当";
        window._render_texts(false);
        window._refresh_list(true);
        const std::u32string& text = window.original_text;
        const size_t line = text.rfind(U'\n', text.size() >= 2 ? text.size() - 2 : 0);
        const long long s = line == std::u32string::npos ? 0 : static_cast<long long>(line) + 1;
        const mireval::TokenRange t = mireval::token_range_at(text, s);
        if (!t.token.empty())
            window._quick_add_with_range(t.start, t.end, mireval::to_qstring(t.token), "CUSTOM");
        window._select_detection(2);
        window.selected_det_id = 2;
    }
    if (black) window.mask_combo->setCurrentIndex(1);
    if (progress) window._start_progress();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 50);

    QMessageBox* question = nullptr;
    if (sign_off) {
        question =
            new QMessageBox(QMessageBox::Question, "確定保存の確認",
                            QString::fromStdString(mireval::sign_off_text(
                                mireval::sign_off_summary(window.detections, window.use_blackout))),
                            QMessageBox::Ok | QMessageBox::Cancel, &window);
        question->setDefaultButton(QMessageBox::Cancel);
        question->show();
        settle.restart();
        while (settle.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const QPixmap shot = on_display ? QGuiApplication::primaryScreen()->grabWindow(0)
                                    : (question ? question->grab() : window.grab());
    if (!shot.save(QString::fromStdString(out))) {
        std::cerr << "cannot write " << out << "\n";
        return 1;
    }
    if (print_log) std::cout << window.log_text->toPlainText().toStdString();
    std::cout << out << "\n";
    return 0;
}
