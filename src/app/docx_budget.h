// The DOCX budgets, checked before the DOCX route opens a package: the
// uncompressed size its entries declare (limits.docx_max_mb) and the number
// of XML elements in its XML parts (limits.docx_max_xml_nodes). The parts
// are inflated in small pieces and only counted, so a refused package costs
// a few megabytes of memory whatever it would inflate to. A file that is no
// ZIP archive is left to the route, which names what is wrong with it.
#pragma once

#include <string>

#include "engine_policy.h"

namespace mireval {

// Throws DocumentError naming the budget that the package exceeds.
void check_docx_budget(const std::string& path, const DocumentLimits& limits);

}  // namespace mireval
