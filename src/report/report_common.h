// Private helpers of the report writers: reading the loosely typed values of
// a masking report the same way in every writer, and replacing an output file
// in one step. Not part of the module's public interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mireval::report_detail {

using json = nlohmann::ordered_json;

// Truth value as the report's writers mean it: null, false, 0, "" and empty
// containers are false, everything else true.
bool truthy(const json& value);

// The text form of a value: a string as itself, null as "", booleans as
// "True"/"False", numbers and containers as their JSON text.
std::string as_text(const json& value);

// `key` of `object` when `object` is a mapping holding it, else null.
const json& get(const json& object, const char* key);

// A hit's `start` or `end`. Throws Error when the key is missing or its value
// is not a whole number, because every offset-based output would be wrong.
int64_t hit_offset(const json& hit, const char* key);

// `prefix` + `n` written with at least six digits, zero-padded ("m000001").
std::string numbered_id(std::string_view prefix, size_t n);

// Replaces every LF by the platform's line separator (CR LF on Windows).
std::string to_platform_newlines(std::string text);

// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename, creating the folder when missing, so a reader never sees a half
// written file. Throws Error naming the path.
void write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace mireval::report_detail
