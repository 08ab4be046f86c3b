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

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app_controller.h"
#include "app_paths.h"
#include "audit_log.h"
#include "bootstrap.h"
#include "errors.h"
#include "fast_regex.h"
#include "masking_engine.h"
#include "pdf_render.h"
#include "pdf_worker.h"
#include "policy_loader.h"
#include "post_check.h"
#include "text/utf.h"

namespace {

using namespace mireval;

constexpr const char* USAGE =
    "usage: mireval-mask <command> [options]\n"
    "commands:\n"
    "  analyze [--base DIR] [--table]\n"
    "      stdin text -> the analyzer's findings as a JSON list (--table: one line each)\n"
    "  mask-text [--base DIR] [--mode label|black] [--overrides FILE.json] [--no-ocr]\n"
    "      stdin text -> {\"masked_text\": ..., \"report\": ...}\n"
    "  process [--base DIR] [--out DIR] [--mode label|black] [--json] FILE...\n"
    "      each file through the processing controller\n"
    "  inspect-pdf [--base DIR] FILE [--term TEXT]...\n"
    "      the post-check of a PDF as JSON; exit 1 when it fails\n"
    "  verify-audit [--strict] [FILE]\n"
    "      checks the audit log's hash chain; exit 1 when it does not pass\n"
    "      (--strict: also on a warning, e.g. a restarted chain or a missing log)\n";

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

    std::vector<std::string> get_all(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : options)
            if (k == name) out.push_back(v);
        return out;
    }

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

namespace fs = std::filesystem;

// The installation folder: --base, else the folder of this executable.
std::string base_dir_of(const Args& args) {
    if (!args.get("--base").empty()) return args.get("--base");
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path().string();
    return exe.parent_path().string();
}

void log_to_stderr(const std::string& line) { std::cerr << line << "\n"; }

std::string mode_of(const Args& args) {
    const std::string m = args.get("--mode", "");
    if (m.empty()) return "";
    if (m == "label") return "LABEL";
    if (m == "black") return "BLACK";
    throw UsageError("--mode must be label or black");
}

std::unique_ptr<MaskingEngine> make_engine(const std::string& base, const Args& args, bool quiet) {
    std::error_code ec;
    run_startup_hook(fs::read_symlink("/proc/self/exe", ec).parent_path().string());
    ensure_bootstrap(base);
    std::optional<bool> ocr;
    if (!args.get("--no-ocr").empty()) ocr = false;
    auto engine = std::make_unique<MaskingEngine>(
        (fs::path(base) / "resources" / "masking_policy.yaml").string(), base,
        quiet ? LogFn{} : LogFn(log_to_stderr), ocr);
    const std::string mode = mode_of(args);
    if (!mode.empty()) {
        if (!engine->policy.is_object()) engine->policy = json::object();
        if (!engine->policy["output"].is_object()) engine->policy["output"] = json::object();
        engine->policy["output"]["mode"] = mode;
    }
    return engine;
}

json read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open " + path);
    try {
        return json::parse(in);
    } catch (const std::exception& e) {
        throw Error(path + ": not valid JSON (" + e.what() + ")");
    }
}

int cmd_mask_text(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--mode", "--overrides"}, {"--no-ocr"});
    if (!args.positional.empty()) throw UsageError("mask-text reads its text from stdin");
    mode_of(args);
    auto engine = make_engine(base_dir_of(args), args, true);
    if (!args.get("--overrides").empty()) {
        json o = read_json_file(args.get("--overrides"));
        if (!o.is_object()) throw Error(args.get("--overrides") + ": overrides must be a JSON object");
        std::vector<std::u32string> once;
        if (o.contains("once_allowlist") && o["once_allowlist"].is_array())
            for (const auto& t : o["once_allowlist"])
                if (t.is_string()) once.push_back(from_utf8(t.get<std::string>()));
        engine->set_runtime_overrides(std::move(once), o.value("forced_masks", json::array()),
                                      o.value("keep_spans", json::array()));
    }
    std::u32string text = from_utf8(read_stdin());
    auto result = engine->mask_text_with_report(text);
    json out = json::object();
    out["masked_text"] = to_utf8(result.masked_text);
    out["report"] = std::move(result.report);
    std::cout << out.dump(2, ' ', false) << "\n";
    return 0;
}

int cmd_process(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--out", "--mode"}, {"--json"});
    if (args.positional.empty()) throw UsageError("process needs at least one FILE");
    mode_of(args);
    const std::string base = base_dir_of(args);
    auto engine = make_engine(base, args, true);
    std::optional<std::string> out_dir;
    if (!args.get("--out").empty()) out_dir = fs::absolute(args.get("--out")).string();
    AppController controller(base, engine.get(), {}, out_dir);
    const bool as_json = !args.get("--json").empty();
    const size_t n = args.positional.size();
    int failures = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::string& file = args.positional[i];
        std::cerr << "[" << (i + 1) << "/" << n << "] " << fs::path(file).filename().string() << " ... "
                  << std::flush;
        try {
            if (!fs::is_regular_file(file)) throw DocumentError("no such file");
            ProcessResult r = controller.process_file(file);
            std::cerr << "done\n";
            if (as_json) {
                json j = json::object();
                j["input"] = fs::absolute(file).string();
                j["masked"] = r.out_masked_path;
                j["report_html"] = r.out_report_html;
                j["payload_json"] = r.out_payload_json;
                j["csv"] = r.out_csv_path;
                j["summary"] = r.report.value("summary", json::object());
                std::cout << j.dump(-1, ' ', false) << "\n";
            } else {
                std::cout << r.out_masked_path << "\n";
            }
        } catch (const std::exception& e) {
            std::cerr << "failed\n" << "mireval-mask: " << file << ": " << e.what() << "\n";
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

// The budgets of the installation's policy; the defaults when it has none.
ProcessingLimits inspect_limits(const Args& args) {
    const fs::path policy = fs::path(base_dir_of(args)) / "resources" / "masking_policy.yaml";
    std::error_code ec;
    if (!fs::exists(policy, ec)) return {};
    return processing_limits_of(load_policy(policy));
}

int cmd_inspect_pdf(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--term", "--base"}, {});
    if (args.positional.size() != 1) throw UsageError("inspect-pdf takes exactly one FILE");
    const std::string worker = pdf_worker_executable();
    const PostCheckResult result =
        worker.empty() ? inspect_pdf(args.positional[0], args.get_all("--term"))
                       : inspect_pdf_in_worker(args.positional[0], args.get_all("--term"),
                                               inspect_limits(args), worker);
    std::cout << result.to_dict().dump(2, ' ', false) << "\n";
    return result.passed ? 0 : 1;
}

int cmd_verify_audit(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {}, {"--strict"});
    if (args.positional.size() > 1) throw UsageError("verify-audit takes at most one FILE");
    std::string path;
    if (!args.positional.empty()) {
        path = args.positional[0];
    } else {
        try {
            path = get_audit_log_path();
        } catch (const std::exception&) {
            path = (fs::path(base_dir_of(args)) / "audit_log.jsonl").string();
        }
    }
    const json result = verify_audit_log(path);
    std::cout << result.dump(2, ' ', false) << "\n";
    const json warnings = result.value("warnings", json::array());
    for (const auto& w : warnings) std::cerr << "mireval-mask: warning: " << path << ": " << w.get<std::string>() << "\n";
    if (!result.value("passed", false)) return 1;
    // --strict: what the chain tolerates (restarted segments, unhashed lines
    // after it began, no log at all) fails the check as well.
    return !args.get("--strict").empty() && !warnings.empty() ? 1 : 0;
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
    tune_allocator_for_page_images();
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    try {
        if (cmd == "analyze") return cmd_analyze(argc, argv);
        if (cmd == "mask-text") return cmd_mask_text(argc, argv);
        if (cmd == "process") return cmd_process(argc, argv);
        if (cmd == "verify-audit") return cmd_verify_audit(argc, argv);
        if (cmd == "inspect-pdf") return cmd_inspect_pdf(argc, argv);
        if (cmd == PDF_WORKER_COMMAND) return run_pdf_worker(argc, argv);
        throw UsageError("unknown command " + cmd);
    } catch (const UsageError& e) {
        std::cerr << "mireval-mask: " << e.what() << "\n" << USAGE;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mireval-mask: " << e.what() << "\n";
        return 1;
    }
}
