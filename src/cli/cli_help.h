// The help texts of mireval-mask, kept as data: `--help`, `help COMMAND`,
// `COMMAND --help` and the manual page are all made from this one table, so
// they cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mireval {

struct OptionHelp {
    std::string name;  // "--base DIR"
    std::string text;
};

struct CommandHelp {
    std::string name;       // "process"
    std::string arguments;  // "[--base DIR] ... FILE..."
    std::string summary;    // one line for the overview
    std::string description;  // paragraphs separated by blank lines
    std::vector<OptionHelp> options;
};

// Every command, in the order of the overview.
const std::vector<CommandHelp>& cli_commands();
// The command called `name`, or nullptr.
const CommandHelp* find_command(std::string_view name);

// The overview printed by `--help` and after a usage error.
std::string cli_usage();
// `help COMMAND` and `COMMAND --help`.
std::string command_help(const CommandHelp& command);

// The manual pages (roff, man(7) macros), made from the same texts.
std::string cli_man_page(const std::string& version);
std::string workbench_man_page(const std::string& version);

}  // namespace mireval
