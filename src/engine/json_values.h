// Reading loosely typed values of the policy mapping and of reviewer
// overrides the way the rest of the system reads them: Python-style truth,
// int()- and float()-like conversions, and sections that must be mappings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace mireval {

bool truthy(const nlohmann::ordered_json& v);

// A section of the policy: an absent or empty value is an empty mapping; a
// value of another shape is a PolicyError naming `path`.
const nlohmann::ordered_json& section(const nlohmann::ordered_json& parent, const char* key, const char* path);

// The value under `key`, or null when `parent` is no mapping or lacks it.
const nlohmann::ordered_json* value_of(const nlohmann::ordered_json& parent, const char* key);

// A value as an integer the way int() reads it: numbers truncated (floats
// beyond the range saturate), strings holding a decimal integer; else nothing.
std::optional<long long> as_int(const nlohmann::ordered_json& v);

// A value as a number the way float() reads it; else nothing.
std::optional<double> as_number(const nlohmann::ordered_json& v);

// A string as it is, null as "", anything else as its JSON text.
std::string text_of(const nlohmann::ordered_json& v);

}  // namespace mireval
