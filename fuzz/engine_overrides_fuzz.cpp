// Engine with reviewer overrides read from JSON (once_allowlist,
// forced_masks, keep_spans) over a fixed contract text.
#include "fuzz_support.h"
#include "text/utf.h"

// Reads the input as JSON and masks one fixed text under the overrides it holds. The engine is
// shared by the runs of a process, so overrides outlive the call unless cleared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mireval;
    if (size > fuzz::MAX_FUZZ_INPUT) return 0;
    static const std::u32string text =
        U"業務委託契約書\n担当：山田太郎\n電話：03-1234-5678\nメール：taro@example.co.jp\n"
        U"住所：東京都千代田区丸の内一丁目1番1号\n株式会社架空商事（以下「甲」という。）\n";
    MaskingEngine& e = fuzz::engine();
    try {
        // With exceptions off, malformed JSON gives a discarded value, which is not an object and
        // so ends the run at the next check.
        const json o = json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size,
                                   nullptr, /*allow_exceptions=*/false);
        if (!o.is_object()) return 0;
        std::vector<std::u32string> once;
        if (auto it = o.find("once_allowlist"); it != o.end() && it->is_array())
            for (const auto& t : *it)
                if (t.is_string()) once.push_back(from_utf8(t.get<std::string>()));
        // The empty arrays stand in only for absent keys; a present value of another type is
        // passed on as it is.
        e.set_runtime_overrides(std::move(once), o.value("forced_masks", json::array()),
                                o.value("keep_spans", json::array()));
        e.mask_text_with_report(text);
    } catch (const std::exception&) {
    }
    // Placed after the try block so that it also runs when masking throws; otherwise one input's
    // overrides would affect the next run.
    e.set_runtime_overrides({}, json::array(), json::array());
    return 0;
}
