// Private helpers of the report writers: numbered ids, line separators, and
// replacing an output file in one step. Not part of the module's public interface.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mireval::report_detail {

using json = nlohmann::ordered_json;

// `prefix` + `n` written with at least six digits, zero-padded ("m000001").
std::string numbered_id(std::string_view prefix, size_t n);

// Replaces every LF by the platform's line separator (CR LF on Windows).
std::string to_platform_newlines(std::string text);
// Writes `text` to `out` as to_platform_newlines gives it, without a copy
// where the platform's separator is LF.
void write_platform_newlines(std::ostream& out, std::string_view text);

// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename, creating the folder when missing, so a reader never sees a half
// written file. Throws Error naming the path.
void write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace mireval::report_detail
