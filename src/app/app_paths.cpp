/*
 * Works out where the program reads its policy and where it keeps its results, from environment
 * variables and the location of the executable. choose_base_dir relies on installed_template_dir,
 * whose empty result stands for a build folder. The output, backup and audit log paths are all
 * derived from get_state_dir, so they move together.
 */
#include "app_paths.h"

#include <cstdlib>
#include <filesystem>

#include "errors.h"

#ifndef MIREVAL_BIN_TO_DATA
#define MIREVAL_BIN_TO_DATA "../share/mireval-masking"
#endif

namespace mireval {

namespace fs = std::filesystem;

namespace {

// Folds an unset variable into an empty string, so callers need one test and no std::string is
// built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path home_dir() {
#ifdef _WIN32
    std::string h = env("USERPROFILE");
#else
    std::string h = env("HOME");
#endif
    if (h.empty()) throw Error("cannot determine the home folder");
    return fs::path(h);
}

}  // namespace

std::string installed_template_dir(const std::string& exe_dir) {
    // MIREVAL_BIN_TO_DATA is the install layout's bin -> share/<package>
    // path, fixed at configure time so that a relocated prefix still works.
    const fs::path templates = fs::path(exe_dir) / MIREVAL_BIN_TO_DATA / "templates";
    std::error_code ec;
    // The policy file is the probe for an installed layout; the error_code overload makes a
    // missing path give false instead of throwing.
    if (!fs::is_regular_file(templates / "resources" / "masking_policy.yaml", ec)) return {};
    return fs::weakly_canonical(templates, ec).string();
}

BaseChoice choose_base_dir(const std::string& exe_dir, const std::string& option) {
    const std::string templates = installed_template_dir(exe_dir);
    if (!option.empty()) return {option, BaseSource::option, templates};
    const std::string central = env(POLICY_DIR_ENV);
    if (!central.empty()) return {central, BaseSource::environment, templates};
    if (templates.empty()) return {exe_dir, BaseSource::build_folder, {}};
    return {get_state_dir(), BaseSource::per_user, templates};
}

std::string executable_dir(const char* argv0) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // A relative argv0 is resolved against the current folder. On POSIX a null one becomes ".",
    // which in /work gives /work/. and so the parent /work.
    if (ec) exe = fs::absolute(argv0 ? argv0 : ".", ec);
    return exe.parent_path().string();
}

std::string get_state_dir() {
#ifdef _WIN32
    const std::string appdata = env("APPDATA");
    if (!appdata.empty()) return (fs::path(appdata) / "Mireval_Masking").string();
    return (home_dir() / "AppData" / "Roaming" / "Mireval_Masking").string();
#else
    return (home_dir() / ".config" / "Mireval_Masking").string();
#endif
}

std::string get_output_dir() { return (fs::path(get_state_dir()) / "output").string(); }

std::string get_backup_dir() { return (fs::path(get_output_dir()) / "backup").string(); }

std::string get_audit_log_path() { return (fs::path(get_state_dir()) / "audit_log.jsonl").string(); }

std::string ensure_state_dir(const std::optional<std::string>& other) {
    const std::string dir = other ? *other : get_state_dir();
    fs::create_directories(dir);
    return dir;
}

}  // namespace mireval
