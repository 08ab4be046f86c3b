// mireval-masking: the workbench. No arguments; the command line is not read.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <QApplication>

#include "bootstrap.h"
#include "masking_app.h"
#include "pdf_render.h"

int main(int, char** argv) {
    mireval::tune_allocator_for_page_images();
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::absolute(argv[0], ec);
    const std::string base = exe.parent_path().string();

    mireval::run_startup_hook(base);
    try {
        mireval::ensure_bootstrap(base);
    } catch (const std::exception& e) {
        std::cerr << "start-up failed: " << e.what() << "\n";
        return 1;
    }

    // Qt reads its own options from the command line; hand it only the
    // program name so that nothing the user typed is taken as an option.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    return mireval::run_gui();
}
