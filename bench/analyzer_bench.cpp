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
#include "text/pattern_scanner.h"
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
        // Each pattern's scan as the analyzer runs it (the scanner, the shared
        // position index and the row check), slowest first.
        std::vector<PatternScanner> scanners;
        std::vector<std::u32string> sets;
        for (const auto& p : analyzer.patterns()) {
            scanners.emplace_back(p.literal_matcher ? std::u32string_view(U"x")
                                                    : std::u32string_view(p.regex));
            if (!scanners.back().indexable_chars().empty())
                sets.push_back(scanners.back().indexable_chars());
        }
        const CharPositions index(text, sets);
        std::vector<std::pair<double, std::string>> rows;
        double total = 0;
        for (size_t i = 0; i < analyzer.patterns().size(); ++i) {
            const auto& p = analyzer.patterns()[i];
            if (p.literal_matcher) continue;
            auto a = std::chrono::steady_clock::now();
            const std::vector<Span> spans = scanners[i].find_all(text, &index);
            auto b = std::chrono::steady_clock::now();
            size_t kept = spans.size();
            if (p.check) {
                kept = 0;
                for (const Span& m : spans) {
                    double score = p.score;
                    if (p.check(text, m.start, m.end, score).keep) ++kept;
                }
            }
            auto c = std::chrono::steady_clock::now();
            Regex plain{std::u32string_view(p.regex)};
            plain.find_all(text);
            auto d = std::chrono::steady_clock::now();
            const double plain_scan = std::chrono::duration<double>(d - c).count();
            const double scan = std::chrono::duration<double>(b - a).count();
            const double check = std::chrono::duration<double>(c - b).count();
            total += scan + check;
            char line[256];
            std::snprintf(line, sizeof line,
                          "%s (%zu matches, %zu kept; check %.4f s; plain scan %.4f s)",
                          p.name.c_str(), spans.size(), kept, check, plain_scan);
            rows.emplace_back(scan + check, line);
        }
        std::sort(rows.rbegin(), rows.rend());
        std::printf("scans: %.3f s in all; slowest:\n", total);
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("  %.4f s  %s\n", rows[i].first, rows[i].second.c_str());
    }

    return 0;
}
