// The masking policy as the engine sees it: the engine's settings read from
// the loaded policy mapping, an engine built from the installation's policy
// file, and a changed policy handed to a running engine. The engine itself
// knows nothing of the policy file; it takes its settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine_settings.h"
#include "log_fn.h"
#include "masking_engine.h"
#include "policy_loader.h"

namespace mireval {

// Reads the settings from a policy mapping: absent or empty sections and
// values keep their defaults; a section that is not a mapping, a priority,
// black_min_len or threshold that is not a number, or a label format longer
// than MAX_LABEL_FORMAT_CHARS or asking for too wide a number is a
// PolicyError. The document limits are checked as well.
EngineSettings engine_settings_of(const Policy& policy);

// The budgets of documents other than PDF, in the policy's `limits` section
// beside limits.pdf_*: text_max_mb (the size of a text file), docx_max_mb
// (what a DOCX package's parts inflate to, together), docx_max_xml_mb (what
// its XML parts inflate to, together: the route holds them parsed, at several
// times their size) and docx_max_xml_nodes (the elements of its XML parts).
// Absent or null keys give the defaults; a
// value that is not a whole number from 1 (up to 1048576 for the sizes) is a
// PolicyError.
inline constexpr uint64_t DEFAULT_TEXT_MAX_MB = 64;
inline constexpr uint64_t DEFAULT_DOCX_MAX_MB = 512;
inline constexpr uint64_t DEFAULT_DOCX_MAX_XML_MB = 64;
inline constexpr uint64_t DEFAULT_DOCX_MAX_XML_NODES = 5000000;
struct DocumentLimits {
    uint64_t text_max_bytes = DEFAULT_TEXT_MAX_MB * 1024 * 1024;
    uint64_t docx_max_bytes = DEFAULT_DOCX_MAX_MB * 1024 * 1024;
    uint64_t docx_max_xml_bytes = DEFAULT_DOCX_MAX_XML_MB * 1024 * 1024;
    uint64_t docx_max_xml_nodes = DEFAULT_DOCX_MAX_XML_NODES;
};
DocumentLimits document_limits_of(const Policy& policy);

// A label stands in for a few words; a longer format only serves to blow up
// the output (each finding repeats it).
inline constexpr size_t MAX_LABEL_FORMAT_CHARS = 100;

// Loads the policy file (PolicyError when it cannot be loaded or its engine
// settings are wrong) and builds the engine on it, keeping the mapping and
// its path on the engine for the layers above. `enable_ocr_normalize`
// absent: the policy's performance setting.
MaskingEngine load_masking_engine(const std::string& policy_path, const std::string& base_dir, LogFn log_fn = {},
                                  std::optional<bool> enable_ocr_normalize = std::nullopt);

// Sets the output mode ("LABEL" or "BLACK") and whether further occurrences
// of a masked term are masked, each when given: in the settings and in the
// policy mapping, which the PDF worker builds its own engine from.
void set_output(MaskingEngine& engine, std::optional<std::string> mode, std::optional<bool> propagate);

// Gives the engine a changed policy mapping (another output mode, a reloaded
// file): its settings are read first, so a wrong policy throws PolicyError
// and leaves the engine as it was.
void apply_policy(MaskingEngine& engine, Policy policy);

}  // namespace mireval
