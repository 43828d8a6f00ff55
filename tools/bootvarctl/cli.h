// The command line of bootvarctl: the table of its subcommands and options,
// the parser, and the help that both make.
//
//   bootvarctl [OPTION]... SUBCOMMAND [ARGUMENT|OPTION]... [SUBCOMMAND ...]...
//
// Global options are taken anywhere on the line; a subcommand's own options
// follow its name; "--" makes every later word an argument. A subcommand may
// appear more than once. Adding a subcommand means adding a row to the table
// in cli.cc and a Runner method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "step.h"

namespace bvctl {

struct OptionDef {
    const char *name;    // "--selector"
    char letter;         // 'y' for "-y", or 0
    const char *value;   // the value's name ("N"), or null for a flag; every value is a number
    uint32_t min, max;   // the value's range
    const char *help;
    // A global option that is accepted only before the first subcommand,
    // where it applies to each that takes it (--async).
    bool leading = false;
};

struct ArgDef {
    const char *name;    // "NAME"
    const char *what;    // "the variable name", for messages
    bool number;         // a number from 0 to 2^32 - 1, not a text
    const char *help;
    // May be left out; then a word that names a subcommand begins that
    // subcommand instead of being taken for it.
    bool optional = false;
};

struct CommandDef {
    const char *name;
    std::vector<ArgDef> args;
    std::vector<OptionDef> options;
    const char *summary;  // one line of the tool's help
    const char *about;    // the paragraph of the subcommand's help
    int (Runner::*run)(const Step &, bool leave_reply);
};

struct CommandLine {
    Step globals;
    std::vector<Step> steps;
    bool help = false;                      // show the help of help_for, or the tool's, and exit
    const CommandDef *help_for = nullptr;
    bool version = false;                   // show the version and exit
    std::string error;                      // a usage error: nothing is run
    const CommandDef *error_in = nullptr;  // the subcommand that the error concerns
};

const std::vector<CommandDef> &commands();
CommandLine parse_command_line(const std::vector<std::string> &args);

// The help of a subcommand, or of the tool for null; no line is longer than
// 80 columns.
std::string help_text(const CommandDef *command);
// "bootvarctl: <error>" and where to find help.
std::string usage_error(const CommandLine &line);
std::string version_text();

}  // namespace bvctl
