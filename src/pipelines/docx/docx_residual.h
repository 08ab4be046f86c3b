// The fail-closed check of the DOCX route: the written package is read again,
// every entry decompressed (packages inside it too), and searched for the
// original text of every masked finding. XML parts are searched in their
// character data joined across elements (so a term split over runs is found)
// and in every attribute value; other entries in their bytes read as UTF-8.
// Texts and terms are compared in NFKC, line breaks and tabs left out.
//
// One multi-pattern pass per entry, so the cost is linear in the size of the
// package whatever the number of terms. Terms of fewer than two characters
// are not searched.
#pragma once

#include <string>
#include <vector>

#include "post_check_record.h"

namespace mireval {

inline constexpr const char* WARNING_RESIDUAL_TERM = "warning:docx_residual_term";

struct ResidualTerm {
    std::u32string text;
    std::string entity_type;
};

// One entry holding masked terms, with their types in first-found order.
// A part inside an embedded package is named "outer!/inner".
struct DocxResidual {
    std::string part;
    std::vector<std::string> entity_types;
};

// Throws DocumentError when the package cannot be read.
std::vector<DocxResidual> find_docx_residuals(const std::string& path,
                                              const std::vector<ResidualTerm>& terms);

// "warning:docx_residual_term (<part>: TYPE, TYPE)", one per part.
std::string docx_residual_line(const DocxResidual& residual);

// The run's verdict on a package with residuals: no masked file is handed
// out. The message names each part and the types left in it, never the text.
class DocxResidualError : public PostCheckFailedError {
  public:
    explicit DocxResidualError(const std::vector<DocxResidual>& residuals);
};

}  // namespace mireval
