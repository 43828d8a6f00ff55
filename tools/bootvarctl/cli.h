// The command line of bootvarctl: the table of its subcommands and options,
// the parser, the help that both make, and the completion of a word.
//
//   bootvarctl [OPTION]... SUBCOMMAND [ARGUMENT|OPTION]... [SUBCOMMAND ...]...
//
// Global options are taken anywhere on the line; a subcommand's own options
// follow its name; "--" makes every later word an argument. A subcommand may
// appear more than once. A subcommand of two words ("store set") belongs to
// the group its first word names. Adding a subcommand means adding a row to
// the table in cli.cc and a Runner method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bootvarctl/commands.h"
#include "tools/bootvarctl/step.h"

namespace bvctl {

struct OptionDef {
    const char *name;    // "--selector"
    char letter;         // 's' for "-s", or 0
    // The value's name ("N", "FILE"), or null for a flag. A value named FILE
    // is a path, for completion.
    const char *value;
    uint32_t min, max;   // a number's range
    const char *help;
    // A global option that is accepted only before the first subcommand,
    // where it applies to each that takes it (--async).
    bool leading = false;
    // The value is a text, not a number.
    bool text = false;
    // A flag that may be given one of these words after '=' instead
    // (--json=pretty); alone it means the first.
    std::vector<const char *> choices = {};
    // A text option that may be given more than once, each value kept in
    // order (Step::list).
    bool repeated = false;
    // Why a value is refused, as a usage error; empty when it is taken.
    std::string (*check)(const std::string &value) = nullptr;
    // The candidates that completion offers for the value begun with
    // `cur`, where it is no path.
    std::vector<std::string> (*complete)(const std::string &cur) = nullptr;
};

struct ArgDef {
    const char *name;    // "NAME"; an argument named FILE is a path, for completion
    const char *what;    // "the variable name", for messages
    bool number;         // a number from 0 to 2^32 - 1, not a text
    const char *help;
    // May be left out; then a word that names a subcommand begins that
    // subcommand instead of being taken for it.
    bool optional = false;
};

struct CommandDef {
    const char *name;     // "is-set", or "store set" in a group
    std::vector<ArgDef> args;
    std::vector<OptionDef> options;
    const char *summary;  // one line of the tool's help
    const char *about;    // the paragraph of the subcommand's help
    // Null for help, which the parser answers itself.
    int (Runner::*run)(const Step &, bool leave_reply);
};

struct CommandLine {
    Step globals;
    std::vector<Step> steps;
    bool help = false;        // show the help of help_topic and exit
    std::string help_topic;   // "" (the tool's), a subcommand or a group
    bool version = false;     // show the version and exit
    std::string error;        // a usage error: nothing is run
    const CommandDef *error_in = nullptr;  // the subcommand that the error concerns
    std::string error_group;  // or the group, when no subcommand of it was named
    // --json was asked for, so that a usage error is reported in JSON too,
    // and how.
    bool json = false;
    bool json_pretty = false;
};

const std::vector<CommandDef> &commands();
CommandLine parse_command_line(const std::vector<std::string> &args);

// The help of a topic: "" for the tool's, a subcommand ("is-set", "store
// set") or a group ("store"); no line is longer than 80 columns.
std::string help_text(const std::string &topic);
// "bootvarctl: <where>: <error>" and where to find help.
std::string usage_error(const CommandLine &line);
// A usage error as the JSON object of --json, without its newline.
std::string usage_error_json(const CommandLine &line);
std::string version_text();

// What may stand at the end of `words`, the words after the program's name
// up to the cursor, the last one the word being completed (maybe empty):
// the candidates that begin with it, or the one word ":files" when a path
// is wanted there.
std::vector<std::string> completions(const std::vector<std::string> &words);

}  // namespace bvctl
