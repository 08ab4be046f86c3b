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

// Every folder or file considered, in order, with true when this call created
// it. Lack of permission for a folder is recorded as false; a template that
// cannot be written throws Error.
std::vector<std::pair<std::string, bool>> ensure_bootstrap(const std::string& base_dir);

}  // namespace mireval
