// The post-check: an independent inspector that re-opens a masked PDF and
// testifies that no masked term can be extracted from it and that it carries
// no metadata, annotations, forms, attachments, outline or scripts, every page
// being a bare image. Objects are read with qpdf, text with poppler.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors.h"
#include "post_check_record.h"

namespace mireval {

// `expected_redacted_terms`: the original texts that were painted over (UTF-8).
PostCheckResult inspect_pdf(const std::string& out_path,
                            const std::vector<std::string>& expected_redacted_terms = {});

}  // namespace mireval
