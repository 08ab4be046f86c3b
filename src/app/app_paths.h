// Where the per-user folders are. The installation ("base") folder holds the
// policy and dictionaries and may be read-only; every output, backup copy and
// the audit log go to the per-user state folder `Mireval_Masking`:
// %APPDATA%\Mireval_Masking on Windows (home\AppData\Roaming when APPDATA is
// unset), ~/.config/Mireval_Masking elsewhere. The path operations only
// compute paths; ensure_state_dir creates the folder.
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

}  // namespace mireval
