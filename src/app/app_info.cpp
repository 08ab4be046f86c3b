#include "app_info.h"

#include <poppler.h>
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>
#include <qpdf/QPDF.hh>

#include <QtGlobal>

#include <sstream>

#ifdef MIREVAL_WITH_TESSERACT
#include <tesseract/baseapi.h>
#endif

#ifndef MIREVAL_VERSION
#define MIREVAL_VERSION "0.0.0"
#endif

namespace mireval {

std::string build_version() { return MIREVAL_VERSION; }

std::string version_text(const std::string& program) {
    // The versions are those of the libraries actually loaded, not the ones
    // compiled against, since that is what a bug report needs.
    PCRE2_UCHAR32 buffer[64] = {};
    std::string pcre2;
    if (pcre2_config_32(PCRE2_CONFIG_VERSION, buffer) > 0)
        for (const PCRE2_UCHAR32* c = buffer; *c; ++c) pcre2.push_back(static_cast<char>(*c));
    std::ostringstream out;
    out << program << " " << build_version() << "\n";
    out << "PDF: poppler " << poppler_get_version() << ", qpdf " << QPDF::QPDFVersion() << ", Qt PDF "
        << qVersion() << " (PDFium)\n";
    out << "regex: PCRE2 " << pcre2 << "\n";
#ifdef MIREVAL_WITH_TESSERACT
    out << "OCR: Tesseract " << tesseract::TessBaseAPI::Version() << "\n";
#else
    out << "OCR: not built in\n";
#endif
    return out.str();
}

}  // namespace mireval
