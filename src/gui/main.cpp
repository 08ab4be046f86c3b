// mireval-masking: the workbench. `--help` and `--version` answer without a
// display; otherwise the window opens, with FILE when one is given (the
// desktop launcher passes the document the user opened with it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QIcon>

#include "app_info.h"
#include "app_paths.h"
#include "bootstrap.h"
#include "masking_app.h"
#include "pdf_render.h"

namespace {

struct StartOptions {
    std::string base;
    std::string file;
};

// Returns the exit code when the command line is answered without a window.
int parse(int argc, char** argv, StartOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(mireval::WORKBENCH_USAGE, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::cout << mireval::version_text("mireval-masking");
            return 0;
        }
        if (arg == "--base" && i + 1 < argc) {
            options.base = argv[++i];
        } else if (arg.rfind("-", 0) != 0 && options.file.empty()) {
            options.file = arg;
        } else {
            std::cerr << "mireval-masking: unexpected argument " << arg << "\n" << mireval::WORKBENCH_USAGE;
            return 2;
        }
    }
    return -1;
}

// Qt aborts when it finds no display; say so plainly instead.
bool display_available() {
#if defined(__unix__) && !defined(__APPLE__)
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    StartOptions options;
    if (const int rc = parse(argc, argv, options); rc >= 0) return rc;
    if (!display_available()) {
        std::cerr << "mireval-masking: no display to open the window on (DISPLAY is not set); "
                     "mireval-mask is the command-line tool\n";
        return 1;
    }

    mireval::tune_allocator_for_page_images();
    const std::string exe_dir = mireval::executable_dir(argv[0]);
    mireval::BaseChoice base;
    mireval::run_startup_hook(exe_dir);
    try {
        base = mireval::choose_base_dir(exe_dir, options.base);
        mireval::ensure_bootstrap(base.base_dir, base.template_dir);
    } catch (const std::exception& e) {
        std::cerr << "start-up failed: " << e.what() << "\n";
        return 1;
    }

    // Qt reads its own options from the command line; hand it only the
    // program name so that nothing the user typed is taken as an option.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationVersion(QString::fromStdString(mireval::build_version()));
    mireval::install_japanese_qt_texts();
    QGuiApplication::setDesktopFileName(QStringLiteral("mireval-masking"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("mireval-masking")));

    mireval::MaskingAppOptions app_options;
    app_options.base_dir = base.base_dir;
    mireval::MaskingApp window(app_options);
    window.show();
    if (!options.file.empty()) window._open_path(std::filesystem::absolute(options.file).string());
    return QApplication::exec();
}
