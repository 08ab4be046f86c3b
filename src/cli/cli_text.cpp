/*
 * Runs the commands that read text from standard input, and provides argument parsing, engine
 * set-up, terminal escaping and the mapping of exceptions to exit codes. cmd_mask_text and
 * cmd_analyze check their arguments, start StdinText so that input is read on a second thread
 * while the engine loads, then take the text, process it and write one result. After output they
 * end the process through exit_after_output instead of returning. Errors travel as exceptions,
 * which run_reporting_errors turns into a message and an exit code for the body it runs.
 */
#include "cli_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "bootstrap.h"
#include "engine_policy.h"
#include "errors.h"
#include "fast_regex.h"
#include "mask_report_json.h"
#include "text/utf.h"
#include "utf8_check.h"

namespace mireval::cli {

namespace fs = std::filesystem;

std::vector<std::string> Args::get_all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : options)
        if (k == name) out.push_back(v);
    return out;
}

// The first occurrence wins: "--mode label --mode black" gives label. get_all returns every value
// in command-line order.
std::string Args::get(const std::string& name, const std::string& fallback) const {
    for (const auto& [k, v] : options)
        if (k == name) return v;
    return fallback;
}

// `first` is the index of the first argument to parse; the commands here pass 2, after the
// executable and the command name. Options and positional arguments may be mixed.
Args parse_args(int argc, char** argv, int first, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // Only a double hyphen marks an option; "-x" is positional. The whole argument is
        // compared, so "--base=DIR" is reported as unknown.
        if (arg.rfind("--", 0) == 0) {
            bool is_valued = std::find(valued.begin(), valued.end(), arg) != valued.end();
            bool is_flag = std::find(flags.begin(), flags.end(), arg) != flags.end();
            if (is_valued) {
                if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
                // The next argument is taken as the value whatever it looks like, even when it
                // begins with "--".
                a.options.emplace_back(arg, argv[++i]);
            } else if (is_flag) {
                // The "1" only makes the value nonempty, which is how callers test for a flag.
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

BaseChoice base_choice_of(const Args& args) { return choose_base_dir(executable_dir(nullptr), args.get("--base")); }

std::string base_dir_of(const Args& args) { return base_choice_of(args).base_dir; }

namespace {

// Standard error keeps log lines out of the JSON on standard output, and the escaping keeps each
// message on one line.
void log_to_stderr(const std::string& line) { std::cerr << terminal_safe(line) << "\n"; }

}  // namespace

// An empty result means that no mode was chosen; build_engine then passes no value to set_output.
std::string mode_of(const Args& args) {
    const std::string m = args.get("--mode", "");
    if (m.empty()) return "";
    if (m == "label") return "LABEL";
    if (m == "black") return "BLACK";
    throw UsageError("--mode must be label or black");
}

std::unique_ptr<MaskingEngine> build_engine(const std::string& base, const Args& args, bool quiet) {
    // Three states: without --no-ocr the value stays unset, which is different from true.
    std::optional<bool> ocr;
    if (!args.get("--no-ocr").empty()) ocr = false;
    auto engine = std::make_unique<MaskingEngine>(load_masking_engine(
        (fs::path(base) / "resources" / "masking_policy.yaml").string(), base,
        quiet ? LogFn{} : LogFn(log_to_stderr), ocr));
    const std::string mode = mode_of(args);
    // --propagate: further occurrences of a masked name or company are masked too.
    set_output(*engine, mode.empty() ? std::nullopt : std::optional<std::string>(mode),
               args.get("--propagate").empty() ? std::nullopt : std::optional<bool>(true));
    return engine;
}

// The order matters: build_engine reads the policy file under `base`, so the hook and the
// bootstrap, which is given the template folder, have to run first.
std::unique_ptr<MaskingEngine> make_engine(const std::string& base, const Args& args, bool quiet) {
    run_startup_hook(executable_dir(nullptr));
    ensure_bootstrap(base, base_choice_of(args).template_dir);
    return build_engine(base, args, quiet);
}

namespace {

// A whole JSON file; Error naming the file when it cannot be read or parsed.
json read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open " + path);
    // The parser's message does not name the file, so the error is rethrown with the path in
    // front.
    try {
        return json::parse(in);
    } catch (const std::exception& e) {
        throw Error(path + ": not valid JSON (" + e.what() + ")");
    }
}

// The whole of standard input as bytes: whole blocks straight into the
// string, sized up front when it is a file (a character at a time through a
// stream, or a string grown by doubling, costs more than analysing a long
// input). POSIX read, not stdio: the reader thread may still wait in it when
// a failed run exits.
std::string read_all_stdin() {
    std::string data;
    size_t used = 0;
#ifndef _WIN32
    struct stat st {};
    // Only a regular file has a size worth trusting here. The extra byte leaves room for the read
    // that finds the end: for 10 bytes the buffer is 11, so the second read asks for 1, gets 0 and
    // no growth is needed.
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.resize(static_cast<size_t>(st.st_size) + 1);
#endif
    for (;;) {
        // Keeps at least one free byte before every read. A read of zero bytes would return 0 and
        // be taken for the end of input. An empty buffer starts at 65536 bytes and then doubles.
        if (used == data.size()) data.resize(std::max<size_t>(data.size() * 2, 1 << 16));
#ifndef _WIN32
        const ssize_t n = ::read(STDIN_FILENO, data.data() + used, data.size() - used);
        // A signal interrupted the read before any data came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::string("cannot read standard input: ") + std::strerror(errno));
#else
        const size_t n = std::fread(data.data() + used, 1, data.size() - used, stdin);
        if (n == 0 && std::ferror(stdin)) throw Error("cannot read standard input");
#endif
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    data.resize(used);
    return data;
}

}  // namespace

// The reader writes `text` and `error`, and take() looks at them only after joining it, so they
// need no lock.
struct StdinText::State {
    std::u32string text;
    std::exception_ptr error;
    std::thread reader;
};

StdinText::StdinText() : state_(std::make_shared<State>()) {
    // The thread holds the state too, so a caller that leaves early can let
    // it run on.
    state_->reader = std::thread([state = state_] {
        // An exception that left the thread function would end the program, so a read or decoding
        // error is kept for take() to rethrow in the caller's thread.
        try {
            state->text = from_utf8(read_all_stdin());
        } catch (...) {
            state->error = std::current_exception();
        }
    });
}

// Destroying a joinable std::thread terminates the program, and joining could wait as long as
// standard input stays open, so the thread is let go. After take() nothing is left to detach.
StdinText::~StdinText() {
    if (state_->reader.joinable()) state_->reader.detach();
}

// May be called once: it moves the text out, and a second join would throw.
std::u32string StdinText::take() {
    state_->reader.join();
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(state_->text);
}

namespace {

// Ends a text command once its output is written: the output is flushed and
// checked, and the process ends at once. Freeing a long document's findings,
// report and engine piece by piece takes longer than the system's taking back
// the whole process.
[[noreturn]] void exit_after_output() {
    // _Exit flushes no buffers and runs no destructors, so both have to be emptied first; the
    // table output uses printf and the JSON uses std::cout. A failed write, such as to a full
    // disk, ends with 1.
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0) {
        std::cerr << "mireval-mask: cannot write the output\n";
        std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace

int cmd_mask_text(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base", "--mode", "--overrides"}, {"--no-ocr", "--propagate"});
    if (!args.positional.empty()) throw UsageError("mask-text reads its text from stdin");
    // Called only for its UsageError, so that a wrong mode is reported before input is read or the
    // engine built.
    mode_of(args);
    StdinText input;
    auto engine = make_engine(base_dir_of(args), args, true);
    if (!args.get("--overrides").empty()) {
        json o = read_json_file(args.get("--overrides"));
        if (!o.is_object()) throw Error(args.get("--overrides") + ": overrides must be a JSON object");
        std::vector<std::u32string> once;
        // Entries that are not strings are skipped, and a value that is not an array counts as an
        // empty list.
        if (o.contains("once_allowlist") && o["once_allowlist"].is_array())
            for (const auto& t : o["once_allowlist"])
                if (t.is_string()) once.push_back(from_utf8(t.get<std::string>()));
        engine->set_runtime_overrides(std::move(once), o.value("forced_masks", json::array()),
                                      o.value("keep_spans", json::array()));
    }
    // Waits for the reader and throws here if reading or decoding failed.
    std::u32string text = input.take();
    const MaskResult result = engine->mask_text_with_report(text);
    // Frees the input's memory before the output is written; clear() could keep the buffer.
    text = std::u32string();
    write_mask_text_output(std::cout, result.masked_text, result.report);
    std::cout << "\n";
    exit_after_output();
}

int cmd_analyze(int argc, char** argv) {
    Args args = parse_args(argc, argv, 2, {"--base"}, {"--table"});
    if (!args.positional.empty()) throw UsageError("analyze reads its text from stdin");
    std::string dict_dir;
    if (!args.get("--base").empty()) dict_dir = args.get("--base") + "/resources/dict";
    StdinText input;
    // An installation whose policy switches on the names in text lists the
    // name detectors' findings too; any other runs the rule analyzer alone.
    std::vector<Finding> findings;
    const std::string policy =
        args.get("--base").empty() ? "" : args.get("--base") + "/resources/masking_policy.yaml";
    std::unique_ptr<MaskingEngine> engine;
    // The checks run from cheap to costly: the policy is loaded only when --base was given and the
    // file exists, and an engine is built only when its names_in_text is on.
    if (!policy.empty() && std::filesystem::is_regular_file(policy) &&
        engine_settings_of(load_policy(policy)).names_in_text)
        engine = std::make_unique<MaskingEngine>(
            load_masking_engine(policy, args.get("--base"), log_to_stderr));
    const std::u32string text = input.take();
    if (engine) {
        findings = engine->analyze(text);
    } else {
        FastRegexAnalyzer analyzer(std::nullopt, dict_dir, log_to_stderr);
        findings = analyzer.analyze(text);
    }
    if (!args.get("--table").empty()) {
        // Offsets count code points of the decoded text, not UTF-8 bytes.
        for (const auto& f : findings) {
            std::printf("%6zu-%-6zu %-16s %-46s %s\n", f.start, f.end, f.entity_type.c_str(),
                        f.rule_id.c_str(),
                        to_utf8(std::u32string_view(text).substr(f.start, f.length())).c_str());
        }
        std::printf("%zu findings\n", findings.size());
        exit_after_output();
    }
    write_findings_json(std::cout, findings);
    std::cout << "\n";
    exit_after_output();
}

std::string terminal_safe(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t next = i;
        char32_t c = 0;
        // On malformed UTF-8 one byte is escaped and decoding resumes at the next, so a stray 0xFF
        // becomes "\xff" and the text after it survives.
        if (!utf8::next_code_point(text, next, c)) {
            const auto b = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
            ++i;
            continue;
        }
        // These characters change the direction of the text around them, so a file name could be
        // displayed in another order than it is stored.
        const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // Two digits are enough below 0x80: escape, 0x1B, becomes "\x1b" and cannot start a
            // terminal sequence.
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else if ((c >= 0x80 && c <= 0x9F) || bidi) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
        } else {
            // A backslash also passes unchanged, so the result is for display and cannot be
            // decoded back unambiguously.
            out.append(text, i, next - i);
        }
        i = next;
    }
    return out;
}

// UsageError and bad_alloc are caught before the general handler, which would otherwise take them
// too. Only a usage error prints `usage` and gives 2. Something thrown that does not derive from
// std::exception passes through.
int run_reporting_errors(const std::function<int()>& body, const std::string& usage) {
    try {
        return body();
    } catch (const UsageError& e) {
        std::cerr << "mireval-mask: " << terminal_safe(e.what()) << "\n" << usage;
        return 2;
    } catch (const std::bad_alloc&) {
        std::cerr << "mireval-mask: not enough memory\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "mireval-mask: " << terminal_safe(e.what()) << "\n";
        return 1;
    }
}

}  // namespace mireval::cli
