// First-run bootstrap: creates the missing output, backup and resources
// folders, the policy and dictionary templates and an empty audit log, never
// overwriting anything that exists.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mireval {

extern const char* const PREFECTURES_TEMPLATE;
extern const char* const MUNICIPALITIES_TEMPLATE;
extern const char* const CUSTOM_COMPANIES_TEMPLATE;
extern const char* const CUSTOM_KEYWORDS_TEMPLATE;

// The five template files as (path relative to the installation folder,
// content), in the order the bootstrap considers them.
std::vector<std::pair<std::string, std::string>> builtin_templates();

// Every folder or file considered, in order, with true when this call created
// it. Lack of permission for a folder is recorded as false; a template that
// cannot be written throws Error. A missing template is copied from
// `template_dir` (the shipped templates of an installed program) when that
// holds it, else written from the built-in text.
std::vector<std::pair<std::string, bool>> ensure_bootstrap(const std::string& base_dir,
                                                           const std::string& template_dir = "");

// The start-up hook: sets MIREVAL_MASKING_BUNDLE_DIR to `bundle_dir` (the
// folder of the executable) and rewrites the start-up note
// <LOCALAPPDATA or home>/MirevalMasking/logs/runtime_hook.log. Returns the
// note's path, or "" when it could not be written (never throws).
std::string run_startup_hook(const std::string& bundle_dir);

}  // namespace mireval
