// DOCX rewrite and scrub: the package is walked, a piece of every segment is
// replaced, the hidden data is scrubbed and the parts not understood dropped,
// and the written package is searched again by the route's own check.
#include <filesystem>

#include "docx_residual.h"
#include "docx_rewrite.h"
#include "docx_segments.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size == 0 || size > 4 * fuzz::MAX_FUZZ_INPUT) return 0;
    const std::string src = fuzz::scratch_file(data, size, "input.docx");
    const std::string dst = (fuzz::scratch_dir() / "masked.docx").string();
    // The last byte picks the options and the kind of replacement.
    const uint8_t knobs = data[size - 1];
    try {
        const DocxExtraction ex = extract_docx_segments(src);
        std::vector<DocxRewriteMap> maps;
        std::vector<ResidualTerm> terms;
        for (const Segment& s : ex.segments) {
            const size_t len = s.text.size();
            if (len == 0) continue;
            const size_t a = len / 4, b = std::min(len, len / 2 + 1);
            const std::u32string repl =
                knobs & 4 ? std::u32string(b - a, U'\u25A0') : std::u32string(U"[X]");
            maps.push_back({s.seg_id, a, b, repl});
            terms.push_back({s.text.substr(a, b - a), "FUZZ"});
        }
        DocxRewriteOptions options;
        options.keep_properties = knobs & 1;
        options.replace_images = knobs & 2;
        rewrite_docx_with_maps(src, dst, maps, options);
        find_docx_residuals(dst, terms);
    } catch (const std::exception&) {
    }
    std::error_code ec;
    std::filesystem::remove(dst, ec);
    return 0;
}
