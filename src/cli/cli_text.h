// What both command-line programs share: the option parser, the engine as
// the CLI builds it, the error handling of a whole run, and the two text
// commands (`analyze`, `mask-text`), which the launcher `mireval-mask` runs
// itself without loading the document libraries.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_paths.h"
#include "masking_engine.h"

namespace mireval::cli {

// A command line the program cannot run: exit 2 with the usage text.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "--opt value" pairs in their order, flags with the value "1", and the rest.
struct Args {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;

    std::vector<std::string> get_all(const std::string& name) const;
    std::string get(const std::string& name, const std::string& fallback = "") const;
};

// Parses argv[first..]: `valued` options take the next argument, `flags`
// none; any other "--" argument is a UsageError.
Args parse_args(int argc, char** argv, int first, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags);

// The installation folder and its templates: --base, the organisation's
// folder, the build folder or the per-user folder (app_paths.h).
BaseChoice base_choice_of(const Args& args);
std::string base_dir_of(const Args& args);

// --mode: "LABEL", "BLACK" or "" (the policy's own); UsageError otherwise.
std::string mode_of(const Args& args);

// The engine alone, on an installation folder that is already set up (the
// batch runner's further engines): --no-ocr, --mode and --propagate applied.
std::unique_ptr<MaskingEngine> build_engine(const std::string& base, const Args& args, bool quiet);
// The first engine of a run: the start-up note and the installation folder's
// first-start files, then build_engine.
std::unique_ptr<MaskingEngine> make_engine(const std::string& base, const Args& args, bool quiet);

// Standard input as text, read and decoded on a thread of its own while the
// caller builds its engine (each takes about as long on a long document).
// A caller that fails before take() does not wait for the input to end.
class StdinText {
public:
    StdinText();
    ~StdinText();
    StdinText(const StdinText&) = delete;
    StdinText& operator=(const StdinText&) = delete;

    // The text (ill-formed UTF-8 decoded as U+FFFD); Error when standard
    // input cannot be read. Call once.
    std::u32string take();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// `analyze` and `mask-text` (argv[1] is the command). Once their output is
// written they end the process: exit 0, or 1 when the output could not be
// written.
int cmd_analyze(int argc, char** argv);
int cmd_mask_text(int argc, char** argv);

// `text` as a terminal may show it: control characters (C0, DEL, C1),
// bidirectional overrides and bytes that are not UTF-8 are written as
// escapes (\n, \r, \t, \x1b, \u202e), so that a file name cannot move the
// cursor, recolour the terminal or fake a line of its own.
std::string terminal_safe(std::string_view text);

// Runs `body` and turns what it throws into the exit code: a UsageError
// prints "mireval-mask: <reason>" and `usage` (exit 2), any other exception
// "mireval-mask: <reason>" (exit 1).
int run_reporting_errors(const std::function<int()>& body, const std::string& usage);

}  // namespace mireval::cli
