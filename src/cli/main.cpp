// mireval-mask's full program (mireval-mask-full beside the launcher on
// Linux): every command. Exit 0 on success, 1 when a document or a check
// failed (one line on stderr naming the reason), 2 on a usage error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_info.h"
#include "app_paths.h"
#include "audit_log.h"
#include "cli_help.h"
#include "cli_text.h"
#include "errors.h"
#include "masking_engine.h"
#include "pdf_render.h"
#include "pdf_worker.h"
#include "policy_loader.h"
#include "post_check.h"
#include "process_cmd.h"

namespace {

using namespace mireval;
using namespace mireval::cli;

namespace fs = std::filesystem;

// --jobs: a whole number from 1; default the number of cores.
size_t jobs_of(const Args& args) {
    // An empty value counts as not given. hardware_concurrency() may return 0 when the number is
    // unknown, so the default is raised to at least 1. The limit of 256 applies to a given value
    // only, not to this default.
    const std::string v = args.get("--jobs");
    if (v.empty()) return std::max(1u, std::thread::hardware_concurrency());
    size_t used = 0;
    unsigned long n = 0;
    try {
        // stoul stops at the first character it cannot use, so `used` has to cover the whole
        // string: "4x" gives n = 4 but used = 1 of 2 characters and is refused. "-1" wraps to a
        // huge number and fails the upper limit. For "abc" stoul throws, and used = 0 can never
        // match a non-empty value.
        n = std::stoul(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != v.size() || n < 1 || n > 256) throw UsageError("--jobs must be a whole number from 1 to 256");
    return n;
}

// --document-threads: 1, or auto (the default).
unsigned document_threads_of(const Args& args) {
    const std::string v = args.get("--document-threads", "auto");
    // 0 stands for auto: run_process_command then leaves the analyzer's thread count alone.
    if (v == "auto") return 0;
    if (v == "1") return 1;
    throw UsageError("--document-threads must be 1 or auto");
}

// Shared by process, batch-plan and batch-commit. An option that a command does not list in
// parse_args never gets this far, so here it simply reads as empty and keeps its default.
ProcessCommand process_command_of(const Args& args) {
    ProcessCommand cmd;
    cmd.base_dir = base_dir_of(args);
    // out_dir stays unset without --out, and out_root_of then picks the folder below the base
    // folder. A given path is made absolute against the current directory at this point.
    if (!args.get("--out").empty()) cmd.out_dir = fs::absolute(args.get("--out")).lexically_normal().string();
    cmd.mode = mode_of(args);
    cmd.as_json = !args.get("--json").empty();
    cmd.force = !args.get("--force").empty();
    cmd.return_audit = !args.get("--return-audit").empty();
    cmd.jobs = jobs_of(args);
    cmd.inputs = args.positional;
    return cmd;
}

// Checks the whole command line before anything is built, so a usage error costs no engine start.
int cmd_process(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--out", "--mode", "--jobs", "--document-threads"},
                           {"--json", "--force", "--return-audit", "--plan-stdin", "--propagate", "--strict"});
    ProcessCommand cmd = process_command_of(args);
    cmd.plan_from_stdin = !args.get("--plan-stdin").empty();
    cmd.strict = !args.get("--strict").empty();
    cmd.document_threads = document_threads_of(args);
    // With --plan-stdin the documents come as plan lines on standard input and the results go back
    // on standard output, so FILE arguments would have no place in the run.
    if (cmd.plan_from_stdin && (!cmd.return_audit || !args.positional.empty()))
        throw UsageError("--plan-stdin goes with --return-audit and takes no FILE");
    if (!cmd.plan_from_stdin && args.positional.empty())
        throw UsageError("process needs at least one FILE or FOLDER");
    bool first = true;
    // The closure owns copies of the base folder and the arguments, and `mutable` lets it remember
    // that the first engine was made. Only that first call prepares the installation folder.
    // run_process_command makes it before any batch work starts, so later calls from the engine
    // factory only read `first`.
    cmd.make_engine = [base = cmd.base_dir, args, first]() mutable {
        if (!first) return build_engine(base, args, true);
        first = false;
        return make_engine(base, args, true);
    };
    return run_process_command(cmd);
}

int cmd_batch_plan(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--out", "--mode"}, {"--force"});
    if (args.positional.empty()) throw UsageError("batch-plan needs at least one FILE or FOLDER");
    return run_batch_plan_command(process_command_of(args));
}

// Takes no --force: which documents run was settled when the plan was made, and this command only
// records their results.
int cmd_batch_commit(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--out", "--mode"}, {});
    if (!args.positional.empty()) throw UsageError("batch-commit reads its results from stdin");
    return run_batch_commit_command(process_command_of(args));
}

int cmd_audit_append(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--log"}, {});
    if (!args.positional.empty()) throw UsageError("audit-append reads its record from stdin");
    return run_audit_append_command(base_dir_of(args), args.get("--log"));
}

// The budgets of the installation's policy; the defaults when it has none.
ProcessingLimits inspect_limits(const Args& args) {
    const fs::path policy = fs::path(base_dir_of(args)) / "resources" / "masking_policy.yaml";
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be checked counts as no policy
    // and gives the defaults. A policy that exists but fails to load is not replaced by defaults;
    // its exception ends the command.
    if (!fs::exists(policy, ec)) return {};
    return processing_limits_of(load_policy(policy));
}

int cmd_inspect_pdf(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--term", "--base"}, {});
    if (args.positional.size() != 1) throw UsageError("inspect-pdf takes exactly one FILE");
    const std::string worker = pdf_worker_executable();
    // An empty worker path means the PDF is inspected in this process. The policy's limits are
    // read and passed on only when a worker is used, so --base matters only then.
    const PostCheckResult result =
        worker.empty() ? inspect_pdf(args.positional[0], args.get_all("--term"))
                       : inspect_pdf_in_worker(args.positional[0], args.get_all("--term"),
                                               inspect_limits(args), worker);
    std::cout << result.to_dict().dump(2, ' ', false) << "\n";
    return result.passed ? 0 : 1;
}

// The exit code has two stages: a check that did not pass is always 1, and --strict can only turn
// a passed check with warnings into 1. The JSON result goes to standard output and the warnings to
// standard error, so a script can parse the former.
int cmd_verify_audit(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {}, {"--strict"});
    if (args.positional.size() > 1) throw UsageError("verify-audit takes at most one FILE");
    std::string path;
    if (!args.positional.empty()) {
        path = args.positional[0];
    } else {
        // Without a FILE the configured log path comes first. If looking it up throws, the log in
        // the base folder is checked instead of ending the command.
        try {
            path = get_audit_log_path();
        } catch (const std::exception&) {
            path = (fs::path(base_dir_of(args)) / "audit_log.jsonl").string();
        }
    }
    const json result = verify_audit_log(path);
    std::cout << result.dump(2, ' ', false) << "\n";
    const json warnings = result.value("warnings", json::array());
    for (const auto& w : warnings)
        std::cerr << "mireval-mask: warning: " << terminal_safe(path) << ": "
                  << terminal_safe(w.get<std::string>()) << "\n";
    // A result without "passed" counts as failed.
    if (!result.value("passed", false)) return 1;
    // --strict: what the chain tolerates (restarted segments, unhashed lines
    // after it began, no log at all) fails the check as well.
    return !args.get("--strict").empty() && !warnings.empty() ? 1 : 0;
}

// `help [COMMAND]` and `COMMAND --help`: the exit code, or -1 when the
// command line asks for no help.
int print_help(int argc, char** argv) {
    // Reads argv[1] unchecked, so main must have dealt with an empty command line before calling
    // this.
    const std::string cmd = argv[1];
    if (cmd == "help") {
        if (argc < 3) {
            std::cout << cli_usage();
            return 0;
        }
        if (const CommandHelp* c = find_command(argv[2])) {
            std::cout << command_help(*c);
            return 0;
        }
        std::cerr << "mireval-mask: no command " << terminal_safe(argv[2]) << "\n" << cli_usage();
        return 2;
    }
    const CommandHelp* c = find_command(cmd);
    if (!c) return -1;
    // Looks at every argument after the command, before any option is parsed, so `process --jobs x
    // --help` prints the help instead of complaining about --jobs.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << command_help(*c);
            return 0;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator_for_page_images();
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Usage that was asked for is normal output with exit 0. Started without arguments, the
        // same text is an error message on stderr with exit 2.
        std::fputs(cli_usage().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    if (cmd == "--version") {
        std::cout << version_text("mireval-mask");
        return 0;
    }
    // Has to come before the dispatch, since the commands' own parsers do not list --help and
    // would refuse it. An unknown command gives -1 here and ends in the UsageError below.
    if (const int rc = print_help(argc, argv); rc >= 0) return rc;
    return run_reporting_errors(
        [&] {
            if (cmd == "analyze") return cmd_analyze(argc, argv);
            if (cmd == "mask-text") return cmd_mask_text(argc, argv);
            if (cmd == "process") return cmd_process(argc, argv);
            if (cmd == "batch-plan") return cmd_batch_plan(argc, argv);
            if (cmd == "batch-commit") return cmd_batch_commit(argc, argv);
            if (cmd == "audit-append") return cmd_audit_append(argc, argv);
            if (cmd == "verify-audit") return cmd_verify_audit(argc, argv);
            if (cmd == "inspect-pdf") return cmd_inspect_pdf(argc, argv);
            if (cmd == PDF_WORKER_COMMAND) return run_pdf_worker(argc, argv);
            throw UsageError("unknown command " + cmd);
        },
        cli_usage());
}
