/*
 * Turns one table of command texts into terminal help and roff manual pages. The table holds plain
 * prose without layout. cli_usage and command_help lay it out for a terminal, with wrap filling
 * the lines, while the two manual page functions pass text through roff, which escapes it, and
 * place macros written by hand around it. The workbench page has no table behind it and is parsed
 * out of the indentation of WORKBENCH_USAGE. The functions return strings or references into
 * constant data; printing is left to the caller.
 */
#include "cli_help.h"

#include <sstream>

#include "app_info.h"

namespace mireval {

namespace {

// Shared by the commands that take the whole base folder; analyze and inspect-pdf read one part of
// it and carry their own wording. Adjacent literals join with nothing between them, so each piece
// but the last ends in its own space.
const char* const BASE_TEXT =
    "the folder holding resources/masking_policy.yaml and resources/dict/ (default: "
    "MIREVAL_MASKING_POLICY_DIR when set; when installed, the per-user folder "
    "~/.config/Mireval_Masking, filled from the shipped templates on first use; when run "
    "from the build folder, the executable's folder)";

// The two words are the ones mode_of in cli_text.cpp accepts; a new mode has to be added in both
// places.
const char* const MODE_TEXT = "label: stable labels such as [PERSON_01] (the policy's default); "
                              "black: black boxes";

// build_engine passes true to set_output when the flag is given and no value when it is absent, so
// the option can switch propagation on but has no form that switches it off.
const char* const PROPAGATE_TEXT =
    "also masks every further occurrence of a masked person or company name with the same "
    "replacement, flagged for review (policy: output.propagate)";

// Each entry follows the field order of CommandHelp: name, arguments, summary, description,
// options. Nothing ties the option names to the lists given to parse_args, so a new option must be
// entered in both. The strings go to wrap as well as to roff, so they must carry neither roff
// macros nor layout made of spaces. The vector is built during static initialization, so static
// initializers in other source files must not rely on it.
const std::vector<CommandHelp> COMMANDS = {
    {"analyze",
     "[--base DIR] [--table]",
     "stdin text -> the analyzer's findings as a JSON list (--table: one line each)",
     "Reads UTF-8 text on standard input and prints every finding of the rule analyzer "
     "(before the masking engine resolves overlaps) as a JSON list.",
     {{"--base DIR", "reads the dictionaries of DIR/resources/dict"},
      {"--table", "one line per finding: offsets, type, rule and text, then a count"}}},
    {"mask-text",
     "[--base DIR] [--mode label|black] [--overrides FILE.json] [--no-ocr] [--propagate]",
     "stdin text -> {\"masked_text\": ..., \"report\": ...}",
     "Reads UTF-8 text on standard input, masks it with the policy of the installation "
     "folder and prints one JSON object with the masked text and the masking report.",
     {{"--base DIR", BASE_TEXT},
      {"--mode label|black", MODE_TEXT},
      {"--overrides FILE.json",
       "decisions for this run: once_allowlist (terms), forced_masks and keep_spans "
       "(offsets into the text)"},
      {"--no-ocr", "leaves OCR-noise repair off whatever the policy says"},
      {"--propagate", PROPAGATE_TEXT}}},
    {"process",
     "[--base DIR] [--out DIR] [--mode label|black] [--json] [--propagate] [--strict] [--jobs N] [--force] "
     "[--document-threads 1|auto] [--return-audit [--plan-stdin]] FILE|FOLDER...",
     "each file through the processing controller; folders are walked and mirrored under --out",
     "Takes each FILE through backup, masking and outputs exactly as the workbench does: "
     "masked_<name>, report_<name>.html, review_payload_<name>.json, hits_<name>.csv and "
     "one audit record. .docx is masked run by run; .pdf becomes an image-only PDF that is "
     "inspected before it counts as written; anything else is read as text. Prints the "
     "masked file of each input; progress goes to standard error.",
     {{"--base DIR", BASE_TEXT},
      {"--out DIR", "writes the outputs to DIR instead of ~/.config/Mireval_Masking/output"},
      {"--mode label|black", MODE_TEXT},
      {"--json",
       "one JSON object per file: input, masked, report_html, payload_json, csv, summary"},
      {"--propagate", PROPAGATE_TEXT},
      {"--strict", "a document whose run leaves warnings (e.g. pages without text) fails and keeps "
                   "no outputs; without it every warning is printed on standard error and in --json "
                   "and the document counts as masked with warnings"},
      {"--jobs N", "masks N documents at once, each with its own engine (default: the number of cores)"},
      {"--document-threads 1|auto",
       "1: each document is scanned by one thread and rendered by one process, for a machine "
       "whose cores other work already fills; auto (the default): a long document may use a "
       "second thread and a second renderer, except with --jobs above 1"},
      {"--force", "redoes documents that the run manifest of the output folder lists as masked with "
                  "the same input and policy"},
      {"--return-audit", "prints each document's audit record instead of appending it (cluster workers)"},
      {"--plan-stdin", "with --return-audit: the documents are batch-plan lines on standard input"}}},
    {"batch-plan",
     "[--base DIR] [--out DIR] [--mode label|black] [--force] FILE|FOLDER...",
     "the documents of a batch run as JSON lines (for a cluster driver)",
     "Walks the inputs as process does and prints one JSON line per document: where its outputs "
     "go and whether the run manifest already lists it as done. Completes the audit records of "
     "an interrupted run first.",
     {{"--base DIR", BASE_TEXT},
      {"--out DIR", "the output root whose run manifest is read"},
      {"--mode label|black", MODE_TEXT},
      {"--force", "plans every document, done or not"}}},
    {"batch-commit",
     "[--base DIR] [--out DIR] [--mode label|black]",
     "stdin {\"plan\", \"result\"} lines -> manifest line and audit record, once each",
     "Reads one JSON line per finished document (its batch-plan line and the result that "
     "process --return-audit printed) and writes its run-manifest line and then its audit "
     "record, each only once, so a task retried after a lost worker adds nothing twice.",
     {{"--base DIR", BASE_TEXT},
      {"--out DIR", "the output root whose run manifest is written"},
      {"--mode label|black", MODE_TEXT}}},
    {"audit-append",
     "[--base DIR] [--log FILE]",
     "stdin audit record -> appended to the audit chain",
     "Appends one audit record read on standard input to the hash-chained audit log, with the "
     "log's own lock and format, and prints the record as written.",
     {{"--base DIR", BASE_TEXT},
      {"--log FILE", "the audit log (default: the per-user audit_log.jsonl)"}}},
    {"inspect-pdf",
     "[--base DIR] FILE [--term TEXT]...",
     "the post-check of a PDF as JSON; exit 1 when it fails",
     "Inspects a PDF for extractable text, metadata, annotations, forms, attachments, "
     "outlines and scripts, as done after every masked PDF is written.",
     {{"--base DIR", "reads the processing limits (limits.pdf_seconds, limits.pdf_memory_mb) "
                     "from the policy of DIR"},
      {"--term TEXT", "also fails when TEXT can be extracted (may be repeated)"}}},
    {"verify-audit",
     "[--strict] [FILE]",
     "checks the audit log's hash chain; exit 1 when it does not pass",
     "Recomputes the hash chain of the audit log (default: "
     "~/.config/Mireval_Masking/audit_log.jsonl) and prints the result as JSON. Restarted "
     "chain segments, unhashed lines after the chain began and a missing log pass but are "
     "printed as warnings.",
     {{"--strict", "also fails on a warning (a restarted chain, late unhashed lines, a missing log)"}}},
};

// Must agree with run_reporting_errors, which returns 2 for a UsageError and 1 for other standard
// exceptions. Printed by command_help and in the mireval-mask manual page.
const char* const EXIT_STATUS =
    "0 success; 1 a document or a check failed (one line on standard error names the file "
    "and the reason); 2 usage error.";

// Goes into both manual pages; command_help does not print it.
const char* const ENVIRONMENT =
    "MIREVAL_MASKING_POLICY_DIR names a folder of centrally fixed policy and dictionaries "
    "(resources/masking_policy.yaml, resources/dict/); it replaces the per-user folder. "
    "HOME locates ~/.config/Mireval_Masking.";

// Text set in roff: backslashes and hyphens escaped, no line may start with
// a control character.
std::string roff(const std::string& text) {
    // For example the two lines "a" and ".b-c" come out as "a" and "\&.b\-c". No newline is added
    // at the end, so callers append one before the next macro.
    std::string out;
    // The text is taken to begin a line. Some callers place it after ".B ", where an extra "\&"
    // does no harm because it has no width.
    bool line_start = true;
    for (char c : text) {
        // Roff reads a line beginning with a dot or an apostrophe as a request and would not print
        // it as text; the zero-width "\&" in front prevents that.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            // A bare backslash would begin an escape sequence and swallow what follows; "\e"
            // prints one.
            out += "\\e";
        } else if (c == '-') {
            // A plain "-" may be typeset as a typographic hyphen, and an option copied from the
            // page would then not work; "\-" gives the minus sign that shells expect.
            out += "\\-";
        } else {
            out += c;
        }
        // Set after every character, so the check above applies to each line of a text with
        // several lines.
        line_start = c == '\n';
    }
    return out;
}

// Paragraphs separated by blank lines become .PP paragraphs.
std::string roff_paragraphs(const std::string& text) {
    // The lines "A", "", "B" give "A", ".PP", "B". Each output line ends in a newline, even when
    // the text does not, so a macro can follow directly.
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += line.empty() ? std::string(".PP\n") : roff(line) + "\n";
    return out;
}

// Words filled into lines of at most 79 columns, each indented by `indent`.
std::string wrap(const std::string& text, size_t indent) {
    // Extraction splits at any white space, so line breaks, blank lines and runs of spaces in the
    // text all shrink to single spaces. A paragraph break in a description therefore shows in the
    // manual page but not in the terminal help.
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        // The 1 is the space before the word. With an indent of 6 and 68 bytes in the line, a word
        // of 4 makes 79 and stays, while one of 5 makes 80 and starts a new line. Sizes are bytes,
        // so text outside ASCII breaks early. A word longer than the width is not split but gets a
        // line of its own.
        if (!line.empty() && indent + line.size() + 1 + word.size() > 79) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // The last line is still pending when the words run out. Text without words gives an empty
    // string, not an empty line.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

// The .TH fields are title, section 1, an empty date, the source and the manual's name. `name`
// stands unquoted first, so it must be a single word, and `version` is not escaped, so it must not
// contain a double quote. The NAME section keeps the form "name \- description" on one line, which
// the indexers behind apropos and whatis parse.
std::string man_header(const std::string& name, const std::string& version, const std::string& about) {
    return ".TH " + name + " 1 \"\" \"" + name + " " + version + "\" \"User Commands\"\n.SH NAME\n" +
           roff(name) + " \\- " + roff(about) + "\n";
}

}  // namespace

const std::vector<CommandHelp>& cli_commands() { return COMMANDS; }

// Compares the whole name, so an abbreviation does not match. The pointer leads into the constant
// table and stays valid until the program's static objects are destroyed.
const CommandHelp* find_command(std::string_view name) {
    for (const auto& c : COMMANDS)
        if (c.name == name) return &c;
    return nullptr;
}

// Summaries are not wrapped here, so each must be short enough for one line. help and --version
// are not in the table: they are added by hand here and again in the synopsis of cli_man_page, and
// find_command does not know them.
std::string cli_usage() {
    std::string out = "usage: mireval-mask <command> [options]\ncommands:\n";
    for (const auto& c : COMMANDS) out += "  " + c.name + " " + c.arguments + "\n      " + c.summary + "\n";
    out += "  help [COMMAND]\n      this overview, or one command in full (also: COMMAND --help)\n";
    out += "  --version\n      the version and the versions of the PDF, regex and OCR libraries\n";
    return out;
}

// The usage line is left unwrapped, however long; description, option texts and exit status are
// filled. Option names stand 2 columns in and their texts 6, on lines of their own.
std::string command_help(const CommandHelp& command) {
    std::string out = "usage: mireval-mask " + command.name + " " + command.arguments + "\n\n" +
                      wrap(command.description, 0);
    if (!command.options.empty()) {
        out += "\noptions:\n";
        for (const auto& o : command.options) out += "  " + o.name + "\n" + wrap(o.text, 6);
    }
    out += '\n';
    out += wrap(std::string("exit status: ") + EXIT_STATUS, 0);
    return out;
}

// Every piece added must end in a newline, since roff recognises a macro only at the start of a
// line.
std::string cli_man_page(const std::string& version) {
    std::string out = man_header("mireval-mask", version, "mask personal data in Japanese legal documents");
    out += ".SH SYNOPSIS\n";
    // .B sets only its own line in bold, so the arguments go on the next one; .br keeps roff from
    // filling the following form into the same line.
    for (const auto& c : COMMANDS) out += ".B mireval\\-mask\n" + roff(c.name + " " + c.arguments) + "\n.br\n";
    // These literals do not pass through roff(), so their hyphens are escaped by hand.
    out += ".B mireval\\-mask\nhelp [COMMAND]\n.br\n.B mireval\\-mask\n\\-\\-version\n";
    out += ".SH DESCRIPTION\nThe command-line front end of the masking tool. Each command is described below; "
           "the same text is printed by\n.B mireval\\-mask help\n.IR COMMAND .\n";
    out += ".SH COMMANDS\n";
    for (const auto& c : COMMANDS) {
        out += ".SS " + roff(c.name) + "\n.B " + roff(c.name) + "\n" + roff(c.arguments) + "\n.PP\n" +
               roff_paragraphs(c.description);
        // .TP takes the next line as the tag and the text after it as the indented body, so an
        // option name must stay on one line.
        for (const auto& o : c.options) out += ".TP\n.B " + roff(o.name) + "\n" + roff(o.text) + "\n";
    }
    out += ".SH EXIT STATUS\n" + roff(EXIT_STATUS) + "\n";
    out += ".SH ENVIRONMENT\n" + roff(ENVIRONMENT) + "\n";
    out += ".SH FILES\n.TP\n.I ~/.config/Mireval_Masking/\nper-user folder: output/, output/backup/, "
           "audit_log.jsonl and, when installed, resources/ (policy and dictionaries)\n";
    out += ".SH SEE ALSO\n.BR mireval\\-masking (1)\n";
    return out;
}

// Depends on the layout of WORKBENCH_USAGE: forms first, then the lead sentence, then "options:"
// and its entries. A change of indentation there moves text to another section here.
std::string workbench_man_page(const std::string& version) {
    std::string out = man_header("mireval-masking", version, "review workbench for masking Japanese legal documents");
    // The usage text's forms make the synopsis; its option list, given as
    // "  --name TEXT" lines with their explanations indented below, the
    // OPTIONS section.
    std::string synopsis, options, lead;
    std::istringstream usage(WORKBENCH_USAGE);
    std::string line;
    bool in_options = false;
    while (std::getline(usage, line)) {
        // The marker line only switches the state and is not printed. There is no way back, so
        // everything after it counts as options.
        if (line == "options:") {
            in_options = true;
        } else if (!in_options && (line.rfind("usage: ", 0) == 0 || line.rfind("       ", 0) == 0)) {
            // The program name has 15 characters, so 16 skips it and the space after it: "usage:
            // mireval-masking [--base DIR] [FILE]" leaves "[--base DIR] [FILE]". Every usage form
            // must therefore contain the name.
            synopsis += ".B mireval\\-masking\n" + roff(line.substr(line.find("mireval-masking") + 16)) + "\n.br\n";
        } else if (!in_options) {
            // Text before the options that is not a usage form opens the DESCRIPTION section.
            lead += line + "\n";
        } else if (line.rfind("  --", 0) == 0) {
            // "  --help     this text": the name, then its explanation on the same line.
            const std::string item = line.substr(2);
            // Two spaces end the name, as a single one may belong to it. In "--help     this text"
            // the gap is at 6 and the explanation starts at 11; "--base DIR" has no gap, so the
            // whole item is the name and its text comes from the lines below.
            const size_t gap = item.find("  ");
            options += ".TP\n.B " + roff(item.substr(0, gap)) + "\n";
            if (gap != std::string::npos) options += roff(item.substr(item.find_first_not_of(' ', gap))) + "\n";
        } else {
            // Continues the body of the latest .TP entry. The line must hold something other than
            // spaces, since substr throws when find_first_not_of finds nothing.
            options += roff(line.substr(line.find_first_not_of(' '))) + "\n";
        }
    }
    out += ".SH SYNOPSIS\n" + synopsis;
    // `lead` already ends in a newline, so .PP starts its own line.
    out += ".SH DESCRIPTION\n" + roff(lead) + ".PP\n" + roff_paragraphs(WORKBENCH_DESCRIPTION);
    if (!options.empty()) out += ".SH OPTIONS\n" + options;
    out += ".SH ENVIRONMENT\n" + roff(ENVIRONMENT) + "\n";
    out += ".SH SEE ALSO\n.BR mireval\\-mask (1)\n";
    return out;
}

}  // namespace mireval
