// Analyzer and engine on UTF-8 text (invalid sequences become U+FFFD).
#include "fuzz_support.h"
#include "text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > fuzz::MAX_FUZZ_INPUT) return 0;
    try {
        const std::u32string text = from_utf8(std::string(reinterpret_cast<const char*>(data), size));
        MaskingEngine& e = fuzz::engine();
        e.fast_analyzer->analyze(text);
        e.mask_text_with_report(text);
    } catch (const std::exception&) {
    }
    return 0;
}
