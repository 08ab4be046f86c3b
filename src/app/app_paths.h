// Where the per-user folders are. The installation ("base") folder holds the
// policy and dictionaries and may be read-only; every output, backup copy and
// the audit log go to the per-user state folder `Mireval_Masking`:
// %APPDATA%\Mireval_Masking on Windows (home\AppData\Roaming when APPDATA is
// unset), ~/.config/Mireval_Masking elsewhere. The path operations only
// compute paths; ensure_state_dir creates the folder.
//
// Where the installation folder is depends on how the program was started:
// choose_base_dir takes, in order, an explicit folder (--base), the
// organisation's policy folder named by MIREVAL_MASKING_POLICY_DIR, the
// executable's own folder when the program runs from its build folder, and
// otherwise (installed: the shipped templates sit in ../share beside bin/)
// the per-user state folder, which is writable and is filled from those
// templates on first start.
#pragma once

#include <optional>
#include <string>

namespace mireval {

// Throws Error when no home folder can be determined.
std::string get_state_dir();
std::string get_output_dir();
std::string get_backup_dir();
std::string get_audit_log_path();
// Creates `other` (when given) or the state folder, with missing parents, and
// returns it. Harmless when it exists.
std::string ensure_state_dir(const std::optional<std::string>& other = std::nullopt);

// Names the folder of centrally fixed policy and dictionaries.
inline constexpr const char* POLICY_DIR_ENV = "MIREVAL_MASKING_POLICY_DIR";

enum class BaseSource { option, environment, build_folder, per_user };

struct BaseChoice {
    std::string base_dir;
    BaseSource source = BaseSource::build_folder;
    // Shipped templates (resources/...) to copy on first start; "" when the
    // program is not installed and the built-in templates are written.
    std::string template_dir;
};

// The shipped template folder of an installed program whose executable lies
// in `exe_dir`, or "" when there is none (a build folder).
std::string installed_template_dir(const std::string& exe_dir);

// The installation folder for this start (see the top of this file). The
// environment variable is read here; an empty value counts as unset.
BaseChoice choose_base_dir(const std::string& exe_dir, const std::string& option = "");

// The folder of the running executable (/proc/self/exe), or `argv0`'s folder
// when that cannot be read.
std::string executable_dir(const char* argv0);

}  // namespace mireval
