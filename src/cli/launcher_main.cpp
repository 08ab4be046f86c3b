// mireval-mask as installed on Linux: a launcher that runs the text commands
// (`analyze`, `mask-text`) itself and hands every other command, with its
// arguments, standard streams and exit code, to mireval-mask-full beside it.
// The text commands need only the engine and its policy; loading the PDF, OCR
// and Qt libraries the document commands link costs ~70 ms and ~30 MB before
// any work, more than analysing a long contract.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include "app_paths.h"
#include "cli_help.h"
#include "cli_text.h"

namespace {

// A text command this program runs itself: not when help is asked for, which
// the full program prints.
bool runs_here(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string cmd = argv[1];
    if (cmd != "analyze" && cmd != "mask-text") return false;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mireval::cli;
    if (runs_here(argc, argv)) {
        const std::string cmd = argv[1];
        return run_reporting_errors(
            [&] { return cmd == "analyze" ? cmd_analyze(argc, argv) : cmd_mask_text(argc, argv); },
            mireval::cli_usage());
    }
    const std::string full =
        (std::filesystem::path(mireval::executable_dir(argv[0])) / "mireval-mask-full").string();
    execv(full.c_str(), argv);
    std::cerr << "mireval-mask: cannot start " << full << " (" << std::strerror(errno)
              << "); the installation is incomplete\n";
    return 1;
}
