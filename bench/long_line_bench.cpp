// The engine on one long line against the same text with its line breaks:
// both should take about the same time (the line of a finding is looked up,
// not searched back for). Runs alternate so that machine noise hits both.
// Usage: long_line_bench [MEGABYTES]   (default 8)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_policy.h"
#include "corpus.h"
#include "masking_engine.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace fs = std::filesystem;
using namespace mireval;

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 8;
    // The contract corpus, with lists of names that the person rules look at
    // the start of the line for.
    std::u32string lines;
    const std::u32string corpus = bench::make_contract_corpus(200'000);
    while (to_utf8(lines).size() < (megabytes << 20)) {
        lines += corpus;
        lines += U"山田、鈴木、佐藤の三名は修理、交換、点検を行う。\n";
    }
    std::u32string one_line = lines;
    for (char32_t& c : one_line)
        if (c == U'\n') c = U'　';
    std::printf("text: %zu chars (%zu MB of UTF-8)\n", lines.size(), to_utf8(lines).size() >> 20);

    const fs::path base = fs::temp_directory_path() / "mireval_long_line_bench";
    fs::remove_all(base);
    fs::create_directories(base / "resources" / "dict");
    std::ofstream(base / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string(), {}, false);

    auto time = [&](const std::u32string& text) {
        const auto a = std::chrono::steady_clock::now();
        engine.mask_text_with_report(text);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    };
    double best_lines = 1e30, best_one = 1e30;
    for (int round = 0; round < 3; ++round) {
        best_lines = std::min(best_lines, time(lines));
        best_one = std::min(best_one, time(one_line));
    }
    std::printf("with line breaks: %.3f s\none line:         %.3f s\nratio:            %.2f\n",
                best_lines, best_one, best_one / best_lines);
    fs::remove_all(base);
    return 0;
}
