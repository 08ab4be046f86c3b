// Linked into every GoogleTest executable: its temporary files go to the
// build tree's own scratch folder (unless TMPDIR is set), so two build trees
// on one machine never share a scratch folder and nothing is left in /tmp.
#include <cstdlib>
#include <filesystem>

namespace {

const bool TMPDIR_SET = [] {
    if (std::getenv("TMPDIR")) return false;
    std::error_code ec;
    std::filesystem::create_directories(MIREVAL_TEST_TMPDIR, ec);
    return setenv("TMPDIR", MIREVAL_TEST_TMPDIR, 0) == 0;
}();

}  // namespace
