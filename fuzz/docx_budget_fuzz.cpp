// DOCX budget check: the central-directory reader and the counting inflate,
// on small budgets so that a mutated size or count is reached quickly.
#include "docx_budget.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > 4 * fuzz::MAX_FUZZ_INPUT) return 0;
    const std::string path = fuzz::scratch_file(data, size, "input.docx");
    DocumentLimits limits;
    limits.docx_max_bytes = 4 * 1024 * 1024;
    limits.docx_max_xml_bytes = 2 * 1024 * 1024;
    limits.docx_max_xml_nodes = 20000;
    try {
        check_docx_budget(path, limits);
    } catch (const std::exception&) {
    }
    return 0;
}
