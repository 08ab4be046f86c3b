// Throughput of FastRegexAnalyzer::analyze over a generated contract corpus
// (or, with --text FILE, over the UTF-8 text in FILE). With --dump DIR it also
// writes the corpus and the pattern list there, so bench/python_re_baseline.py
// and bench/cli_vs_re.py can time Python's `re` on the same input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "corpus.h"
#include "fast_regex.h"
#include "text/pattern_scanner.h"
#include "text/regex.h"
#include "text/utf.h"

// Times building the analyzer, then scans one in-memory text several times and reports the fastest
// pass. Both optional stages reuse that same text and analyzer: the profile replays the patterns
// one at a time to show where the time goes, and the dump writes out what was scanned. The profile
// runs after the main timing, so its extra work does not affect the headline figures.
int main(int argc, char** argv) {
    using namespace mireval;
    size_t chars = 1'000'000;
    std::string dump_dir;
    std::string text_file;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last fails the `i + 1 < argc` test, matches no
        // branch and is skipped, as an unknown argument is.
        if (!std::strcmp(argv[i], "--chars") && i + 1 < argc) chars = std::stoul(argv[++i]);
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--text") && i + 1 < argc) text_file = argv[++i];
        else if (!std::strcmp(argv[i], "--profile")) profile = true;
    }
    std::u32string text;
    if (text_file.empty()) {
        text = bench::make_contract_corpus(chars);
    } else {
        std::ifstream in(text_file, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The iterators read the stream buffer directly and leave the stream's state alone, so a
        // file that failed to open shows up here through its failbit.
        if (!in && !in.eof()) {
            std::fprintf(stderr, "analyzer_bench: cannot read %s\n", text_file.c_str());
            return 1;
        }
        text = from_utf8(raw);
    }

    auto t0 = std::chrono::steady_clock::now();
    FastRegexAnalyzer analyzer;
    auto t1 = std::chrono::steady_clock::now();
    const int runs = 3;
    size_t findings = 0;
    // Larger than any real run, so the first pass always replaces it.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto a = std::chrono::steady_clock::now();
        // Overwritten on each pass, so the printed count is one pass's findings, not the sum of
        // three.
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
        // Every pattern gets a scanner, with a dummy "x" for those that have a literal matcher, so
        // that scanners[i] stays in step with patterns()[i] in the timing loop.
        for (const auto& p : analyzer.patterns()) {
            scanners.emplace_back(p.literal_matcher ? std::u32string_view(U"x")
                                                    : std::u32string_view(p.regex));
            if (!scanners.back().indexable_chars().empty())
                sets.push_back(scanners.back().indexable_chars());
            for (const PatternAnchor& a : scanners.back().anchors()) sets.push_back(a.set);
        }
        // Needs the sets of all scanners, so it comes after the loop above; the lookup of each
        // anchor's set below relies on that set being in it. Its build time is in no row and not
        // in the total.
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
            // A pattern without a check keeps all its matches.
            if (p.check) {
                kept = 0;
                for (const Span& m : spans) {
                    double score = p.score;
                    if (p.check(text, m.start, m.end, score).keep) ++kept;
                }
            }
            auto c = std::chrono::steady_clock::now();
            // The interval from c to d covers compiling this Regex as well as its scan; it is
            // shown for comparison and not added to the total.
            Regex plain{std::u32string_view(p.regex)};
            plain.find_all(text);
            auto d = std::chrono::steady_clock::now();
            const double plain_scan = std::chrono::duration<double>(d - c).count();
            const double scan = std::chrono::duration<double>(b - a).count();
            const double check = std::chrono::duration<double>(c - b).count();
            total += scan + check;
            // The anchors the scanner knows, with their places in this text.
            std::string anchors;
            for (const PatternAnchor& a : scanners[i].anchors())
                anchors += " " + to_utf8(a.set) + "@" + std::to_string(a.lo) + ".." + std::to_string(a.hi) +
                           "x" + std::to_string(index.of(a.set)->size());
            char line[512];
            // Cuts the row at 511 characters, so a long anchor list may lose its end.
            std::snprintf(line, sizeof line,
                          "%s (%zu matches, %zu kept; check %.4f s; plain scan %.4f s;%s)",
                          p.name.c_str(), spans.size(), kept, check, plain_scan,
                          anchors.empty() ? " no anchors" : (" anchors" + anchors).c_str());
            rows.emplace_back(scan + check, line);
        }
        // Sorting ascending through reverse iterators leaves the rows descending: 0.1, 0.3, 0.2
        // becomes 0.3, 0.2, 0.1.
        std::sort(rows.rbegin(), rows.rend());
        std::printf("scans: %.3f s in all; slowest:\n", total);
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("  %.4f s  %s\n", rows[i].first, rows[i].second.c_str());
    }

    if (!dump_dir.empty()) {
        std::error_code ec;
        // With the error code this does not throw; if the folder cannot be made, the streams fail
        // to open and the test below reports it.
        std::filesystem::create_directories(dump_dir, ec);
        std::ofstream corpus(dump_dir + "/corpus.txt", std::ios::binary);
        corpus << to_utf8(text);
        nlohmann::ordered_json pats = nlohmann::ordered_json::array();
        for (const auto& p : analyzer.patterns()) pats.push_back({{"name", p.name}, {"regex", to_utf8(p.regex)}});
        std::ofstream patterns(dump_dir + "/patterns.json", std::ios::binary);
        patterns << pats.dump(1, ' ', false);
        // Closing flushes the buffers, so a late write error is already in the stream state when
        // it is tested.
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
