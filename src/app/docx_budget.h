// The DOCX budgets, checked before the DOCX route opens a package: the
// uncompressed size its entries declare (limits.docx_max_mb in all,
// limits.docx_max_xml_mb for its XML parts) and the number of XML elements
// in its XML parts (limits.docx_max_xml_nodes).
//
// Declared sizes may lie, so the parts are inflated in small pieces and only
// counted: the inflating stops as soon as a budget is passed or a part gives
// more than it declares, and a refused package costs a few
// megabytes of memory whatever it would inflate to. Entries that share their
// compressed data (an overlapping-entry ZIP bomb: many names for one part
// that inflates far) are told from the local header offsets of the central
// directory, before anything is inflated, and so is a part of more than a
// megabyte that inflates more than 100 times over. A file that is no ZIP archive is
// left to the route, which names what is wrong with it.
#pragma once

#include <string>

#include "engine_policy.h"

namespace mireval {

// Throws DocumentError naming the budget that the package exceeds, or the
// entries that overlap.
void check_docx_budget(const std::string& path, const DocumentLimits& limits);

}  // namespace mireval
