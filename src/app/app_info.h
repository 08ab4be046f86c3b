// What the two programs say about themselves: the version of the build with
// the versions of the PDF, regex and OCR libraries in use (for --version and
// bug reports), and the workbench's own usage text, kept as data so that its
// manual page is made from the same words.
#pragma once

#include <string>

namespace mireval {

// The version set by the build (the project version in CMake).
std::string build_version();

// "<program> <version>" followed by one line per library family.
std::string version_text(const std::string& program);

// `mireval-masking --help`.
extern const char* const WORKBENCH_USAGE;
// The workbench's longer description for its manual page (paragraphs
// separated by blank lines).
extern const char* const WORKBENCH_DESCRIPTION;

}  // namespace mireval
