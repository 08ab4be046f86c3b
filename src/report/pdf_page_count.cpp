// The one place of the report module that reads a PDF. It stays in a file of
// its own so that builds which must compile qpdf's headers in C++17 mode
// (clang with libstdc++ 12, see the top-level CMakeLists.txt) do so for this
// function only.
#include <filesystem>
#include <system_error>

#include <qpdf/QPDF.hh>

#include "report_summary.h"

namespace mireval {

int64_t _safe_pdf_page_count(const std::string& path) {
    try {
        std::error_code ec;
        if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return 0;
        QPDF pdf;
        // A damaged file is only counted, not reported; its warnings are noise here.
        pdf.setSuppressWarnings(true);
        pdf.processFile(path.c_str());
        return static_cast<int64_t>(pdf.getAllPages().size());
    } catch (...) {
        return 0;
    }
}

}  // namespace mireval
