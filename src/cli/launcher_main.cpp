// mireval-mask as installed on Linux: a launcher that runs the text commands
// (`analyze`, `mask-text`) itself and hands every other command, with its
// arguments, standard streams and exit code, to mireval-mask-full (beside it
// in the build tree, in the package's libexec folder when installed).
// The text commands need only the engine and its policy; loading the PDF, OCR
// and Qt libraries the document commands link costs ~70 ms and ~30 MB before
// any work, more than analysing a long contract.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <sys/stat.h>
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

#ifdef __GLIBC__
// Large heap blocks backed by transparent huge pages: a long document's text,
// findings and output then fault in a few thousand pages fewer, which on a
// virtual machine saves a third of the run. The heap also grows 64 MB at a
// time (address space, not memory): grown in small steps, its new end is
// rarely a whole aligned huge page, and those parts fault in page by page
// (3,800 faults on a 1M-character text instead of 600, a fifth of the time).
// glibc reads these settings only when a program starts, so the launcher
// starts itself once more with them (a few milliseconds) unless its input is
// a file too small to gain from it.
constexpr const char* RESTARTED = "MIREVAL_MASK_HUGE_PAGES";
constexpr const char* HUGE_PAGES = "glibc.malloc.hugetlb=1";
constexpr const char* HEAP_STEP = "glibc.malloc.top_pad=67108864";
constexpr off_t HUGE_PAGES_MIN_INPUT = 1 << 20;

void restart_with_huge_pages(char** argv) {
    if (std::getenv(RESTARTED)) {
        unsetenv(RESTARTED);
        return;
    }
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < HUGE_PAGES_MIN_INPUT) return;
    const char* set = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> tunables = set ? std::optional<std::string>(set) : std::nullopt;
    if (tunables && tunables->find("glibc.malloc.hugetlb") != std::string::npos) return;  // the caller's own choice
    std::string value = tunables && !tunables->empty() ? *tunables + ":" + HUGE_PAGES : HUGE_PAGES;
    if (!tunables || tunables->find("glibc.malloc.top_pad") == std::string::npos)
        value = value + ":" + HEAP_STEP;
    if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0 || setenv(RESTARTED, "1", 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Not restarted: go on as we are, with the environment as it was.
    if (tunables) setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
    else unsetenv("GLIBC_TUNABLES");
    unsetenv(RESTARTED);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace mireval::cli;
    if (runs_here(argc, argv)) {
#ifdef __GLIBC__
        restart_with_huge_pages(argv);
#endif
        const std::string cmd = argv[1];
        return run_reporting_errors(
            [&] { return cmd == "analyze" ? cmd_analyze(argc, argv) : cmd_mask_text(argc, argv); },
            mireval::cli_usage());
    }
    const std::filesystem::path dir(mireval::executable_dir(argv[0]));
    const std::string beside = (dir / "mireval-mask-full").string();
    execv(beside.c_str(), argv);
    std::string why = beside + " (" + std::strerror(errno) + ")";
#ifdef MIREVAL_FULL_PROGRAM_FROM_BIN
    const std::string installed =
        (dir / MIREVAL_FULL_PROGRAM_FROM_BIN / "mireval-mask-full").lexically_normal().string();
    execv(installed.c_str(), argv);
    why += " or " + installed + " (" + std::strerror(errno) + ")";
#endif
    std::cerr << "mireval-mask: cannot start " << why << "; the installation is incomplete\n";
    return 1;
}
