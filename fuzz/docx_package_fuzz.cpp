// DOCX package reader and segment walk.
#include "docx_segments.h"
#include "fuzz_scratch.h"

// Hands each input to the segment reader as a .docx file on disk, allowing up to 256 KiB per
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > 4 * fuzz::MAX_FUZZ_INPUT) return 0;
    const std::string path = fuzz::scratch_file(data, size, "input.docx");
    try {
        extract_docx_segments(path);
    } catch (const std::exception&) {
    }
    return 0;
}
