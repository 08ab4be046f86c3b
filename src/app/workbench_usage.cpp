// The workbench's usage text, apart from app_info.cpp so that the CLI's help
// library, which makes the manual pages from it, does not pull the library
// version queries (and with them the PDF and OCR libraries) into the
// mireval-mask launcher.
#include "app_info.h"

namespace mireval {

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
