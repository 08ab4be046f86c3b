// Whole masking runs over the analyzer benchmark's corpus: the analyzer alone,
// the engine, and the engine with a 50,000-term company dictionary.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_policy.h"
#include "corpus.h"
#include "fast_regex.h"
#include "masking_engine.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace fs = std::filesystem;
using namespace mireval;

// Times the analyzer alone and then three engine set-ups on one shared corpus: without OCR repair,
// with it, and with a large company dictionary. make_base prepares a temporary folder with a
// policy and a dictionary file, which load_masking_engine then reads. best_of keeps the fastest of
// several runs, since interference from other work only adds time. Loading happens outside the
// timed calls, and later figures are given relative to earlier ones.
template <class F>
double best_of(int runs, F&& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        fn();
        auto b = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(b - a).count());
    }
    return best;
}

fs::path make_base(const std::string& name, size_t dict_terms) {
    fs::path base = fs::temp_directory_path() / name;
    fs::remove_all(base);
    fs::create_directories(base / "resources" / "dict");
    std::ofstream(base / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
    // The file is created even for 0 terms, and then stays empty. The stream closes when the
    // function returns, before an engine is loaded from the folder.
    std::ofstream dict(base / "resources" / "dict" / "custom_companies.txt");
    static const char32_t* syll[] = {U"ア", U"カ", U"サ", U"タ", U"ナ", U"ハ", U"マ", U"ヤ", U"ラ", U"ワ",
                                     U"イ", U"キ", U"シ", U"チ", U"ニ", U"ヒ", U"ミ", U"リ", U"ウ", U"ク"};
    for (size_t i = 0; i < dict_terms; ++i) {
        std::u32string term;
        // Writes i as four base-20 digits, lowest first, so terms stay distinct up to 160,000. For
        // i = 21 the digits are 1, 1, 0, 0 and the odd ending applies: "カカアア商会".
        size_t n = i;
        for (int k = 0; k < 4; ++k) {
            term += syll[n % 20];
            n /= 20;
        }
        term += (i % 2) ? U"商会" : U"興業";
        dict << to_utf8(term) << "\n";
    }
    return base;
}

int main(int argc, char** argv) {
    size_t chars = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const std::u32string text = bench::make_contract_corpus(chars);
    std::printf("corpus: %zu chars\n", text.size());

    FastRegexAnalyzer analyzer;
    const double t_an = best_of(3, [&] { analyzer.analyze(text); });
    std::printf("analyzer alone:          %.3f s  %10.0f chars/s\n", t_an, text.size() / t_an);

    fs::path plain = make_base("mireval_engine_bench_plain", 0);
    MaskingEngine engine = load_masking_engine((plain / "resources/masking_policy.yaml").string(), plain.string(), {}, false);
    const double t_en = best_of(3, [&] { engine.mask_text_with_report(text); });
    // This ratio compares speeds, so it falls below 1 when the engine is slower than the analyzer.
    std::printf("engine (no OCR repair):  %.3f s  %10.0f chars/s  (%.2fx of the analyzer)\n", t_en,
                text.size() / t_en, t_an / t_en);

    MaskingEngine engine_ocr = load_masking_engine((plain / "resources/masking_policy.yaml").string(), plain.string(), {}, true);
    const double t_ocr = best_of(3, [&] { engine_ocr.mask_text_with_report(text); });
    std::printf("engine (OCR repair on):  %.3f s  %10.0f chars/s  (%.2fx of the analyzer)\n", t_ocr,
                text.size() / t_ocr, t_an / t_ocr);

    fs::path dict = make_base("mireval_engine_bench_dict", 50000);
    MaskingEngine engine_dict = load_masking_engine((dict / "resources/masking_policy.yaml").string(), dict.string(), {}, false);
    const double t_dict = best_of(3, [&] { engine_dict.mask_text_with_report(text); });
    // Here the ratio compares times, the other way round: above 1 means the dictionary slows the
    // engine down.
    std::printf("engine + 50,000 terms:   %.3f s  %10.0f chars/s  (%.2fx the time without)\n", t_dict,
                text.size() / t_dict, t_dict / t_en);
    fs::remove_all(plain);
    fs::remove_all(dict);
    return 0;
}
