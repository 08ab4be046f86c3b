// PDF text extraction with character boxes, and the post-check.
#include "fuzz_scratch.h"
#include "pdf_text.h"
#include "post_check.h"

// Writes the input once and reads it in two ways. Each reader has its own try block, so a PDF that
// the first refuses still reaches the second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > 4 * fuzz::MAX_FUZZ_INPUT) return 0;
    const std::string path = fuzz::scratch_file(data, size, "input.pdf");
    try {
        extract_text_with_positions(path);
    } catch (const std::exception&) {
    }
    try {
        inspect_pdf(path, {"山田太郎"});
    } catch (const std::exception&) {
    }
    return 0;
}
