// mireval-mask: the command-line front end. Exit 0 on success, 1 when a
// document or a check failed (one line on stderr naming the reason), 2 on a
// usage error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors.h"
#include "fast_regex.h"
#include "text/utf.h"

namespace {

using namespace mireval;

constexpr const char* USAGE =
    "usage: mireval-mask <command> [options]\n"
    "commands:\n"
    "  analyze [--base DIR] [--table]\n"
    "      stdin text -> the analyzer's findings as a JSON list (--table: one line each)\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_stdin() {
    std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    return data;
}

// Splits "--opt value" pairs; flags without a value are listed in `flags`.
struct Args {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;

    std::string get(const std::string& name, const std::string& fallback = "") const {
        for (const auto& [k, v] : options)
            if (k == name) return v;
        return fallback;
    }
};

Args parse_args(int argc, char** argv, int first, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            bool is_valued = std::find(valued.begin(), valued.end(), arg) != valued.end();
            bool is_flag = std::find(flags.begin(), flags.end(), arg) != flags.end();
            if (is_valued) {
                if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
                a.options.emplace_back(arg, argv[++i]);
            } else if (is_flag) {
                a.options.emplace_back(arg, "1");
            } else {
                throw UsageError("unknown option " + arg);
            }
        } else {
            a.positional.push_back(arg);
        }
    }
    return a;
}

int cmd_analyze(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base"}, {"--table"});
    if (!args.positional.empty()) throw UsageError("analyze reads its text from stdin");
    std::string dict_dir;
    if (!args.get("--base").empty()) dict_dir = args.get("--base") + "/resources/dict";
    FastRegexAnalyzer analyzer(std::nullopt, dict_dir,
                               [](const std::string& line) { std::cerr << line << "\n"; });
    std::u32string text = from_utf8(read_stdin());
    const auto findings = analyzer.analyze(text);
    if (!args.get("--table").empty()) {
        for (const auto& f : findings) {
            std::printf("%6zu-%-6zu %-16s %-46s %s\n", f.start, f.end, f.entity_type.c_str(),
                        f.rule_id.c_str(),
                        to_utf8(std::u32string_view(text).substr(f.start, f.length())).c_str());
        }
        std::printf("%zu findings\n", findings.size());
        return 0;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : findings) out.push_back(f.to_json());
    std::cout << out.dump(2, ' ', false) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    try {
        if (cmd == "analyze") return cmd_analyze(argc, argv);
        throw UsageError("unknown command " + cmd);
    } catch (const UsageError& e) {
        std::cerr << "mireval-mask: " << e.what() << "\n" << USAGE;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mireval-mask: " << e.what() << "\n";
        return 1;
    }
}
