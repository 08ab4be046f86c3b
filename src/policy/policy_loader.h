// The masking policy file: reading it into memory, writing it back, and the
// text that a first start writes.
//
// The policy is held as an ordered JSON value built the way a YAML 1.1 "safe
// load" builds it: mappings keep their key order, plain scalars become null,
// booleans, integers or floats by the YAML 1.1 rules (quoted scalars are always
// text), and an empty file is an empty mapping. No schema is checked here;
// every reader of a key applies its own fallback and fails on a wrong shape.
//
// Writing produces block-style YAML that any YAML reader reads back to the
// same mapping: UTF-8 without escaping Japanese, LF line breaks, keys in the
// mapping's own order. The file is replaced in one step, so a failed write
// never leaves a half-written policy behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace mireval {

using Policy = nlohmann::ordered_json;

// The policy a first start writes when the file does not exist yet.
extern const std::string_view POLICY_TEMPLATE;

// Reads and parses the policy file. Throws PolicyError, naming the file, when
// it is missing, unreadable, not UTF-8, not valid YAML, holds more than one
// document, or does not hold a mapping at the top level.
Policy load_policy(const std::filesystem::path& path);

// The two halves of load_policy: the file's bytes (PolicyError when it is
// missing, unreadable or too large), and the parse of bytes already read,
// where `path` only names the file in the errors.
std::string read_policy_bytes(const std::filesystem::path& path);
Policy load_policy_text(std::string data, const std::filesystem::path& path);

// The policy as block-style YAML text. Throws PolicyError when the policy is
// not a mapping or holds something YAML text cannot carry (invalid UTF-8,
// binary data).
std::string dump_policy_text(const Policy& policy);

// Writes the policy to `path` through a ".tmp_" file in the same folder that
// is renamed onto it; the folder is created when missing. On failure the old
// file stays as it was, no temporary file is left, and PolicyError is thrown.
void dump_policy(const Policy& policy, const std::filesystem::path& path);

}  // namespace mireval
