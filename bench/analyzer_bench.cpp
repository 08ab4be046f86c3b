// Throughput of FastRegexAnalyzer::analyze over a generated contract corpus.
// With --dump DIR it also writes the corpus and the pattern list there, so
// bench/python_re_baseline.py can time Python's `re` on the same input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "corpus.h"
#include "fast_regex.h"
#include "text/regex.h"
#include "text/utf.h"

int main(int argc, char** argv) {
    using namespace mireval;
    size_t chars = 1'000'000;
    std::string dump_dir;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--chars") && i + 1 < argc) chars = std::stoul(argv[++i]);
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--profile")) profile = true;
    }
    const std::u32string text = bench::make_contract_corpus(chars);

    auto t0 = std::chrono::steady_clock::now();
    FastRegexAnalyzer analyzer;
    auto t1 = std::chrono::steady_clock::now();
    const int runs = 3;
    size_t findings = 0;
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto a = std::chrono::steady_clock::now();
        findings = analyzer.analyze(text).size();
        auto b = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(b - a).count());
    }
    std::printf("patterns: %zu (compiled in %.3f s)\n", analyzer.patterns().size(),
                std::chrono::duration<double>(t1 - t0).count());
    std::printf("corpus: %zu chars, findings: %zu\n", text.size(), findings);
    std::printf("analyze: best of %d runs %.3f s, %.0f chars/s\n", runs, best, text.size() / best);

    if (profile) {
        // Raw scan time of each pattern, slowest first.
        std::vector<std::pair<double, std::string>> rows;
        double total = 0;
        for (const auto& p : analyzer.patterns()) {
            if (p.literal_matcher) continue;
            Regex re{std::u32string_view(p.regex)};
            auto a = std::chrono::steady_clock::now();
            size_t n = re.find_all(text).size();
            auto b = std::chrono::steady_clock::now();
            double dt = std::chrono::duration<double>(b - a).count();
            total += dt;
            rows.emplace_back(dt, p.name + " (" + std::to_string(n) + " matches)");
        }
        std::sort(rows.rbegin(), rows.rend());
        std::printf("raw scans: %.3f s in all; slowest:\n", total);
        for (size_t i = 0; i < rows.size() && i < 20; ++i)
            std::printf("  %.4f s  %s\n", rows[i].first, rows[i].second.c_str());
    }

    if (!dump_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dump_dir, ec);
        std::ofstream corpus(dump_dir + "/corpus.txt", std::ios::binary);
        corpus << to_utf8(text);
        nlohmann::ordered_json pats = nlohmann::ordered_json::array();
        for (const auto& p : analyzer.patterns()) pats.push_back({{"name", p.name}, {"regex", to_utf8(p.regex)}});
        std::ofstream patterns(dump_dir + "/patterns.json", std::ios::binary);
        patterns << pats.dump(1, ' ', false);
        corpus.close();
        patterns.close();
        if (!corpus || !patterns) {
            std::fprintf(stderr, "analyzer_bench: cannot write the corpus and patterns into %s\n", dump_dir.c_str());
            return 1;
        }
        std::printf("wrote %s/corpus.txt and %s/patterns.json\n", dump_dir.c_str(), dump_dir.c_str());
    }
    return 0;
}
