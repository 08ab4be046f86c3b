#include "app_paths.h"

#include <cstdlib>
#include <filesystem>

#include "errors.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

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
