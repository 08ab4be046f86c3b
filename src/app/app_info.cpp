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

const char* const WORKBENCH_USAGE =
    "usage: mireval-masking [--base DIR] [FILE]\n"
    "       mireval-masking --help | --version\n"
    "Opens the review workbench, and FILE in it when given (.txt, .docx, .pdf).\n"
    "options:\n"
    "  --base DIR\n"
    "      the folder holding resources/masking_policy.yaml and resources/dict/\n"
    "      (default: MIREVAL_MASKING_POLICY_DIR when set; when installed, the per-user\n"
    "      folder ~/.config/Mireval_Masking, filled from the shipped templates on\n"
    "      first start; when run from the build folder, the executable's folder)\n"
    "  --help     this text\n"
    "  --version  the version and the versions of the PDF, regex and OCR libraries\n";

const char* const WORKBENCH_DESCRIPTION =
    "The workbench shows a document's original and masked text side by side with a list of "
    "findings: names of persons and companies, addresses, contact details, identifiers, amounts "
    "and dates found by rules in Japanese legal documents. The reviewer keeps or masks each "
    "finding, adds findings by hand and saves the masked document with an HTML report and a CSV "
    "of all findings.\n"
    "\n"
    "Every output, backup copy and the audit log go to ~/.config/Mireval_Masking. A PDF is "
    "always written as a new image-only PDF and inspected before it counts as saved.";

}  // namespace mireval
