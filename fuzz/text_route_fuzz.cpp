// Text route: bytes of any encoding decoded as a text file is, then masked.
#include "fuzz_support.h"
#include "text_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > fuzz::MAX_FUZZ_INPUT) return 0;
    try {
        const std::u32string text = decode_text_auto(std::string(reinterpret_cast<const char*>(data), size));
        fuzz::engine().mask_text_with_report(text);
    } catch (const std::exception&) {
    }
    return 0;
}
