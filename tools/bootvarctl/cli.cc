// The command line of bootvarctl.
#include "tools/bootvarctl/cli.h"

#include <algorithm>
#include <string_view>

#include "common/text/number.h"
#include "tools/bootvarctl/report.h"
#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"
#include "common/text/text.h"
#include "tools/bootvarctl/match_rules.h"

#ifndef BOOTVAR_VERSION_TEXT
#error "BOOTVAR_VERSION_TEXT names the project's version"
#endif

namespace bvctl {

namespace {

using Json = nlohmann::ordered_json;

// The largest number an option or argument can carry, 4294967295. Values are parsed as 64-bit
// numbers and then narrowed to 32 bits, so no upper bound in the tables may exceed it.
constexpr uint32_t kAny = UINT32_MAX;
constexpr size_t kWidth = 80;
constexpr size_t kColumn = 22;  // where the descriptions of a table begin

// The word that completion answers with where a path is wanted.
constexpr const char kFiles[] = ":files";

// Why a --match rule is refused; empty when it is taken.
std::string match_rule_refusal(const std::string &rule) {
    // Runs the real rule parser only for the reason it leaves in `why`; its result is dropped. The
    // command line therefore refuses exactly the rules for which that parser gives a reason.
    std::string why;
    parse_match_rule(rule, why);
    return why;
}

// The keys, and after KEY= the words that it takes.
std::vector<std::string> match_rule_completions(const std::string &cur) {
    std::vector<std::string> all;
    // Without a '=' the key is still being typed, so the keys are offered with '=' attached. After
    // it, the values of that key are offered with "KEY=" put back in front, because the candidates
    // are compared with all of `cur` below: for "op=i" a candidate has to begin with "op=i", not
    // with "i".
    const size_t eq = cur.find('=');
    if (eq == std::string::npos) {
        for (const std::string &k : match_keys()) all.push_back(k + "=");
    } else {
        const std::string key = cur.substr(0, eq + 1);
        for (const std::string &v : match_values(cur.substr(0, eq))) all.push_back(key + v);
    }
    std::vector<std::string> out;
    for (std::string &c : all)
        if (c.starts_with(cur)) out.push_back(std::move(c));
    return out;
}

// An option with a placeholder such as "N" takes a value; the two numbers after it are the
// inclusive bounds of that value. A letter of 0 means that there is no short form.
const OptionDef kSelector{"--selector", 's', "N", 0, kAny,
                           "the selector carried to the service (default 0)"};
// A null placeholder makes this a flag: it takes no value, and the bounds are not looked at.
const OptionDef kAsync{"--async", 0, nullptr, 0, 0,
                        "send only (mode 1) and print the reply that the dispatch loop "
                        "delivers to the tool's callback"};

// Options that are looked up when the current subcommand has none of that name, and that apply to
// the whole line wherever they stand. After the help text come, in order: whether the option is
// accepted only before the first subcommand, whether its value is text instead of a number, and
// the words allowed after '='. The first of those words is the one a bare option stands for, so
// "short" must stay first for --json to mean --json=short.
const std::vector<OptionDef> kGlobals = {
    {"--node", 0, "N", 0, kAny,
     "the tool's own queue node (its MTS address); its two low bits choose the service's "
     "node: 2 asks 0xFE000001, any other 0xFE000000 (default 0)"},
    {"--timeout", 0, "SECONDS", 1, 86400,
     "how long to wait for an answer; default: the library's own limit, and 60 transport "
     "units for --async and watch"},
    {"--json", 'j', nullptr, 0, 0,
     "one JSON object per answer, also for failures and usage errors; --json=pretty "
     "indents each over several lines, --json=short (the default) keeps each on one",
     false, false, {"short", "pretty"}},
    {"--value-only", 0, nullptr, 0, 0, "only the value of each answer, for $(...)"},
    {"--quiet", 'q', nullptr, 0, 0, "print nothing; the exit status tells"},
    {"--verbose", 'v', nullptr, 0, 0, "show the library's own diagnostic lines too"},
    {"--async", 0, nullptr, 0, 0,
     "before the first subcommand: every get-uri, is-set, check-image and check-var is "
     "sent as with its own --async",
     true},
    {"--store", 0, "FILE", 0, 0,
     "the store file of the store subcommands; default: $BOOTVAR_STORE, else "
     "/var/lib/bootvard/store.json",
     false, true},
    {"--help", 'h', nullptr, 0, 0,
     "show this help, or a subcommand's when given after its name, and exit"},
    {"--version", 0, nullptr, 0, 0, "show the version and exit"},
};

const ArgDef kName{"NAME", "the variable name", false, "the variable, 1 to 63 characters"};
// Differs from kName in its help text only; the parser checks neither the length nor the
// characters of a name, just that it isn't empty.
const ArgDef kStoreName{"NAME", "the variable name", false,
                        "the variable, 1 to 63 characters of A-Z a-z 0-9 _ . -"};

constexpr const char kStoreFile[] =
    "The store is the file of --store FILE, else of $BOOTVAR_STORE, else "
    "/var/lib/bootvard/store.json: the file that bootvard serves.";

// The one table behind parsing, help, suggestions and completion, so a new entry shows up in all
// of them. A name with a blank makes its first word a group. Parsed steps keep pointers to these
// entries, so the vector must not change after start-up. It copies kName, kStoreName, kSelector
// and kAsync while it is initialised, which is why they are defined above it. Optional arguments
// must come last, since arguments are filled by position.
const std::vector<CommandDef> kCommands = {
    {"get-uri", {kName}, {kSelector, kAsync},
     "the URI and software identifier of a variable",
     "The URI that variable NAME holds for the selector, and, synchronously, the "
     "variable's software identifier from the boot-variable info library. Value: the URI.",
     &Runner::get_uri},
    {"is-set", {kName}, {kSelector, kAsync},
     "whether a variable is set",
     "Whether variable NAME holds a URI for the selector: exit status 0 when it does, 1 when "
     "not. Value: the service's answer word, 1 or 0.",
     &Runner::is_set},
    {"check-image", {{"IMAGE", "the image name", false, "the image name, 1 to 63 characters"}},
     {kAsync},
     "have the service check an image name",
     "Has the service check an image name; it answers with a variable name and a value (the "
     "reference service: the first variable that names the image, and how many URIs do). "
     "Exit status 1 when the value is 0. Value: the value.",
     &Runner::check_image},
    {"check-var", {{"TEXT", "the variable text", false, "NAME=URI, at most 255 characters"}},
     {kSelector, kAsync},
     "have the service check a variable text",
     "Has the service check a variable text (the reference service: value 1 when variable "
     "NAME holds exactly URI for the selector). Exit status 1 when the value is 0. Value: "
     "the value.",
     &Runner::check_var},
    {"check-image-uri",
     {kName, {"URI", "the image URI", false, "the image URI, at most 255 characters"}},
     {{"--async", 0, nullptr, 0, 0, "refused: this request has no asynchronous reply"}},
     "have the service check a variable's image URI",
     "Has the service check an image URI for variable NAME, with selector 3, the only one the "
     "library accepts; it answers with a value and a text. Exit status 1 when the value is "
     "0. Value: the value.",
     &Runner::check_image_uri},
    {"query",
     {{"ARG1", "the first argument", true, "the first number carried to the service"},
      {"ARG2", "the second argument", true, "the second number"}},
     {{"--async", 0, nullptr, 0, 0, "refused: this request has no asynchronous reply"}},
     "the generic query of two numbers",
     "The generic query: carries two 32-bit numbers to the service and prints the two that "
     "it answers with. Value: the two answers, separated by a blank.",
     &Runner::query},
    {"clear-all", {},
     {{"--yes", 'y', nullptr, 0, 0, "clear without asking for confirmation"},
      {"--dry-run", 'n', nullptr, 0, 0, "say what would be sent, and send nothing"}},
     "clear all boot variables",
     "Has the service at node 0xFE000000 clear all boot variables. Without --yes it asks for "
     "confirmation on the terminal, and refuses when there is none. When the answer does not "
     "come in time, the variables may or may not have been cleared.",
     &Runner::clear_all},
    {"autocopy", {},
     {{"--arg", 0, "N", 0, kAny, "the argument passed to the probe (default 0)"}},
     "whether an autocopy is in progress",
     "Whether an autocopy is in progress, from the library's probe: exit status 0 when one "
     "is, 1 when not; a failed probe reads as no. Value: 1 or 0.",
     &Runner::autocopy},
    {"watch", {},
     {{"--count", 0, "N", 1, 1000000, "stop after N replies"}},
     "print the asynchronous replies as they arrive",
     "Prints the asynchronous replies that arrive on the tool's queue, those of the requests "
     "sent with --async before it on the command line, and ends when each of them has "
     "arrived, or after N replies with --count. It waits for each reply as long as "
     "--timeout says (default 60). Alone, it says what it waits for.",
     &Runner::watch},
    {"decode",
     {{"FILE", "the capture file", false,
       "a capture of bootvard --capture or MTS_CAPTURE=FILE; '-' or none: standard input", true}},
     {{"--follow", 0, nullptr, 0, 0,
       "once at its end, wait for more: print the messages of a growing file as they come"}},
     "print the messages of a capture",
     "Prints each message of a capture on a line of its own, or as one JSON object with --json: "
     "its time, direction, addresses, opcode and token, TLV type, fields and statuses by name; "
     "a reply names its request and the time between them. A malformed message is shown with "
     "what is wrong with it. Exit status 2 when FILE is no capture that can be read, 3 when it "
     "ends inside a record.",
     &Runner::decode},
    {"monitor", {},
     {{"--count", 0, "N", 1, kAny, "stop after N shown messages"},
      {"--match", 0, "KEY=VALUE", 0, 0,
       "show only the messages that the rule matches: op, name (a glob), selector, result "
       "(ok, failed, a status's name), direction (sent, received) or client (NODE[:SAP]); "
       "rules of one key are alternatives, of different keys all must match",
       false, true, {}, true, &match_rule_refusal, &match_rule_completions},
      {"--pcap", 0, "FILE", 0, 0,
       "also write the messages as a capture into FILE; '-': standard output, which then "
       "shows nothing else",
       false, true}},
     "print the messages of the running service as they come",
     "Attaches to the running bootvard of the tool's runtime directory and prints every "
     "message that it receives and sends from then on, as decode prints a capture, until it "
     "is stopped (Ctrl-C), the service stops, or N messages with --count. With --match, only "
     "the messages that the rules match are shown, written to the capture and counted; a "
     "reply is matched by its request's operation, name and selector. Only root, the "
     "service's own user and the members of the group it serves (bootvard --group) may "
     "attach. The service never waits for a monitor: messages that the monitor does not read "
     "in time are not shown, and it says how many. Exit status 3 when the service turns the "
     "monitor away, 4 when it cannot be reached or lets the monitor go.",
     &Runner::monitor},
    {"status", {}, {},
     "show how the running service is",
     "Asks the running bootvard of the tool's runtime directory how it is: its version, "
     "process id, start and uptime, its store file and when the service last read it and the "
     "file last changed, its runtime directory and group, the clients (requesters) it has "
     "seen, its queue's figures, the requests of each kind answered with success, refused "
     "with a failure status and dropped unanswered since it started, the answers it holds "
     "back, and its capture and monitors with what each has dropped. Only root, the "
     "service's own user and the members of the group it serves may ask. Exit status 3 when "
     "the service turns the tool away, 4 when it cannot be reached.",
     &Runner::status},
    {"store list", {{kStoreName.name, kStoreName.what, false, kStoreName.help, true}}, {},
     "the variables of the store file",
     "Lists the variables of the store file, or variable NAME alone, each with its software "
     "identifier and the URI that it holds for each selector. Exit status 1 when NAME is not "
     "in the store, 3 when the store cannot be read or does not parse. Value: a line NAME "
     "SELECTOR URI for each URI.",
     &Runner::store_list},
    {"store set",
     {kStoreName,
      {"SELECTOR", "the selector", true, "the selector, 0 to 4294967295"},
      {"URI", "the URI", false,
       "a scheme, a colon and the rest, at most 255 printable characters without blanks"}},
     {{"--swid", 0, "TEXT", 0, 0,
       "the variable's software identifier, at most 255 characters (default: kept, or empty "
       "for a new variable)",
       false, true}},
     "set the URI of a variable in the store file",
     "Sets the URI that variable NAME holds for SELECTOR in the store file, adding the "
     "variable when it is new. A name or URI that bootvard would refuse is a usage error and "
     "leaves the store as it was. The store is rewritten whole, under its lock and by atomic "
     "replace, and a running bootvard answers from it at its next request. Exit status 3 "
     "when the store cannot be read, does not parse or cannot be written.",
     &Runner::store_set},
    {"store unset",
     {kStoreName, {"SELECTOR", "the selector", true, "the selector, 0 to 4294967295", true}},
     {},
     "remove a variable, or one of its URIs, from the store file",
     "Removes variable NAME from the store file, or with SELECTOR only the URI that it holds "
     "for that selector. Nothing to remove is no error: the store stays as it was. Written "
     "as store set writes.",
     &Runner::store_unset},
    {"help",
     {{"SUBCOMMAND", "the subcommand", false, "a subcommand, or a group such as store", true}},
     {},
     "show the help of the tool or of a subcommand",
     "Shows the help of SUBCOMMAND, or of the tool.",
     nullptr},
};

// What each exit status means; the man page lists the same.
const std::pair<int, const char *> kExitStatuses[] = {
    {kExitOk, "success, or the answer is yes"},
    {kExitNo, "the answer is no: is-set, autocopy, a check-image, check-var or check-image-uri "
              "value of 0, store list of a name that is not there"},
    {kExitUsage, "usage error, or an argument that the library or the store refused"},
    {kExitService, "a failure status or an unusable reply; a store file that cannot be read, "
                   "does not parse or cannot be written"},
    {kExitTransport, "no answer: transport failure, timeout"},
    {kExitOutput, "standard output could not be written"},
};

// `text` broken into lines of at most `width` columns, every line but the
// first indented by `indent`; a word longer than a line stands alone.
std::string wrap(std::string_view text, size_t first_used, size_t indent, size_t width = kWidth) {
    std::string out;
    // `first_used` counts the columns that the caller has already written on the first line.
    // line_empty starts true even when that is not 0, so the first word follows directly, without
    // a blank.
    size_t used = first_used;
    bool line_empty = true;
    while (!text.empty()) {
        size_t end = text.find(' ');
        std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Two blanks in a row give an empty word, which is skipped, so runs of blanks shrink to
        // one.
        if (word.empty()) continue;
        // The 1 is the blank before the word. With 75 columns used, a word of 4 letters ends at
        // column 80 and stays; one of 5 goes to the next line. A line without a word yet is never
        // broken, which keeps an overlong word from causing endless empty lines.
        if (!line_empty && used + 1 + word.size() > width) {
            out += '\n';  // appended: see render() on GCC's -Wrestrict
            out.append(indent, ' ');
            used = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++used;
        }
        out += word;
        used += word.size();
        line_empty = false;
    }
    return out + "\n";
}

// A row of a table: "  left   description", the description wrapped in
// its column, or starting on the next line when the left side is too wide.
std::string row(const std::string &left, std::string_view help, size_t column = kColumn) {
    std::string out = "  " + left;
    // At least two blanks must separate the sides. For column 22, a left side of 18 characters
    // makes 20 with its indent and just fits; one of 19 puts the description on the next line.
    if (out.size() + 2 > column) return out + "\n" + std::string(column, ' ') + wrap(help, column, column);
    out += std::string(column - out.size(), ' ');
    return out + wrap(help, column, column);
}

std::string option_left(const OptionDef &o) {
    // Gives "-s, --selector N" with a letter, "--node N" without one, and "-j,
    // --json[=short|pretty]" for a flag with choices.
    std::string left = o.letter ? std::string("-") + o.letter + ", " + o.name : o.name;
    if (o.value) left += std::string(" ") + o.value;
    if (!o.choices.empty()) {
        left += "[=";
        for (size_t i = 0; i < o.choices.size(); ++i) left.append(i ? "|" : "").append(o.choices[i]);
        left += "]";
    }
    return left;
}

// "NAME", or "[FILE]" for an argument that may be left out.
std::string arg_word(const ArgDef &a) {
    std::string w = a.name;
    if (a.optional) w = std::string("[").append(w).append("]");
    return w;
}

std::string synopsis(const CommandDef &c) {
    // Makes for example "get-uri NAME [--selector N] [--async]". Only the subcommand's own options
    // are listed, and one that may be given several times is followed by "...".
    std::string s = c.name;
    for (const ArgDef &a : c.args) s.append(" ").append(arg_word(a));
    for (const OptionDef &o : c.options)
        s += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]" +
             (o.repeated ? "..." : "");
    return s;
}

// The placeholder itself is the mark: naming an option's value or an argument "FILE" is what makes
// completion offer paths for it. A flag's null placeholder gives false.
bool wants_path(const char *value_name) { return value_name && std::string_view(value_name) == "FILE"; }

// The group of a subcommand of two words ("store" of "store set"), or "".
std::string_view group_of(std::string_view name) {
    // Only the first blank counts, so a name is split into one group word and the rest.
    size_t blank = name.find(' ');
    return blank == std::string_view::npos ? std::string_view() : name.substr(0, blank);
}

bool is_group(std::string_view word) {
    // One-word subcommands have the empty group, so without the test for an empty word, "" would
    // match them and count as a group.
    return !word.empty() && std::any_of(kCommands.begin(), kCommands.end(),
                                        [&](const CommandDef &c) { return group_of(c.name) == word; });
}

// Compares the full name, so "store set" is found but "store" and "set" alone are not. The pointer
// leads into kCommands and stays valid as long as the table does.
const CommandDef *find_command(std::string_view name) {
    for (const CommandDef &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// A word that begins a subcommand: its name, or the name of its group.
bool begins_command(std::string_view word) {
    // The second half keeps out a single word that contains a blank, such as a quoted "store set":
    // it is a full name, but not a word that begins one.
    return is_group(word) || (find_command(word) && group_of(word).empty());
}

// The words that may begin a subcommand, and the subcommands of a group.
std::vector<std::string> command_words() {
    std::vector<std::string> words;
    for (const CommandDef &c : kCommands) {
        std::string first(group_of(c.name).empty() ? std::string_view(c.name) : group_of(c.name));
        // The subcommands of a group share their first word, so "store" is added once, at the
        // place of its first member.
        if (std::find(words.begin(), words.end(), first) == words.end()) words.push_back(first);
    }
    return words;
}

std::vector<std::string> members_of(std::string_view group) {
    std::vector<std::string> words;
    for (const CommandDef &c : kCommands)
        if (group_of(c.name) == group) words.emplace_back(std::string_view(c.name).substr(group.size() + 1));
    return words;
}

const OptionDef *find_option(const std::vector<OptionDef> &options, std::string_view name,
                              char letter) {
    // A letter other than 0 decides alone and the name is ignored. Options without a short form
    // hold 0, so they can't be hit by a letter.
    for (const OptionDef &o : options)
        if (letter ? o.letter == letter : name == o.name) return &o;
    return nullptr;
}

// "get-uri, is-set and check-var": the subcommands that have an option.
std::string owners_of(std::string_view name, char letter) {
    std::vector<std::string> owners;
    for (const CommandDef &c : kCommands)
        if (find_option(c.options, name, letter)) owners.push_back(c.name);
    std::string s;
    // The last owner is joined with " and ", those between with a comma; a single owner stands
    // alone.
    for (size_t i = 0; i < owners.size(); ++i)
        s += (i == 0 ? "" : i + 1 == owners.size() ? " and " : ", ") + owners[i];
    return s;
}

bool negative_number(std::string_view word) {
    // One digit after the minus is enough. The parser asks this only while an argument is
    // outstanding, so that "-5" reaches that argument instead of being reported as an unknown
    // option.
    return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

// How many single-character edits (insertions, deletions, substitutions and
// swaps of neighbours) turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] holds the edits that turn the first i characters of `a` into the first j of `b`. Row
    // and column 0 stand for an empty side, where each character costs one insertion or deletion.
    // The table grows with the product of the lengths, which is small for command words.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters are each other's swapped: one edit on top of what came
            // before both. "is-est" is thus 1 away from "is-set", where two substitutions would
            // have made it 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// "; did you mean 'get-uri'?" for the candidate closest to a mistyped word,
// when one is close enough (a third of the word's letters changed at most)
// or alone in beginning with it; else "".
std::string suggestion(std::string_view word, const std::vector<std::string> &candidates) {
    const std::string *best = nullptr, *prefixed = nullptr;
    // One more than the allowed distance, because the comparison below is strict. A word of 7
    // letters allows 7 / 3 = 2 edits, and one of up to 5 letters allows 1. On a tie the earlier
    // candidate stays.
    size_t best_distance = std::max<size_t>(1, word.size() / 3) + 1;
    size_t prefixes = 0;
    for (const std::string &c : candidates) {
        size_t d = edit_distance(word, c);
        if (d < best_distance) {
            best_distance = d;
            best = &c;
        }
        // Catches abbreviations that are too many edits away. "stat" is 2 edits from "status" but
        // may have only 1, yet no other subcommand begins with it, so "status" is suggested. "st"
        // also begins "store", so it gets no suggestion. A single letter is not tried.
        if (word.size() >= 2 && c.starts_with(word)) {
            ++prefixes;
            prefixed = &c;
        }
    }
    if (!best && prefixes == 1) best = prefixed;
    return best ? "; did you mean '" + *best + "'?" : "";
}

std::vector<std::string> option_names(const std::vector<OptionDef> &options) {
    std::vector<std::string> names;
    for (const OptionDef &o : options) names.emplace_back(o.name);
    return names;
}

// A word of "--json", "-j" or "--json=..." before "--": --json was asked
// for somewhere on the line, also where the parse stopped before it.
void look_for_json(const std::vector<std::string> &args, CommandLine &cl) {
    // Runs before the parse, which returns at its first error: in "get-uri --bogus --json" the
    // flag would otherwise never be reached and the error would be printed as plain text.
    for (const std::string &word : args) {
        if (word == "--") return;
        if (word == "--json" || word == "-j" || word.starts_with("--json=")) cl.json = true;
        if (word == "--json=pretty") cl.json_pretty = true;
    }
}

}  // namespace

const std::vector<CommandDef> &commands() { return kCommands; }

CommandLine parse_command_line(const std::vector<std::string> &args) {
    // Walks the words once. Each subcommand opens a step, and the words after it fill that step's
    // arguments by position until none is outstanding; options go to the step or to the globals.
    // The order of the tests in the loop matters: options come before arguments, and an
    // outstanding argument comes before a new subcommand. The result holds either steps to run, a
    // request for help or the version, or an error; rules that concern several options are checked
    // after the loop.
    CommandLine cl;
    look_for_json(args, cl);
    size_t at = 0;          // arguments of the current step taken so far
    bool operands = false;  // after "--"
    bool help = false;      // after the subcommand help: the words of its topic
    // Looked up afresh on each call, since adding a step can move the others in memory and a kept
    // pointer would dangle.
    auto current = [&]() -> Step * { return cl.steps.empty() ? nullptr : &cl.steps.back(); };
    // Records the step being filled as the place of the error, or none before the first
    // subcommand, and hands back a copy of the result, so that each failing branch can simply
    // return it.
    auto fail = [&](const std::string &why) {
        Step *cur = current();
        cl.error_in = cur ? cur->command : nullptr;
        cl.error = why;
        return cl;
    };
    // The next argument in the table's order, optional ones included; null when the step has all
    // of them or there is no step yet.
    auto missing = [&]() -> const ArgDef * {
        Step *cur = current();
        return cur && at < cur->command->args.size() ? &cur->command->args[at] : nullptr;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        // Only the first "--" is swallowed; a second one is an ordinary word. From here to the end
        // of the line no word is read as an option. Subcommands are still recognised once the
        // arguments are filled.
        if (!operands && word == "--") {
            operands = true;
            continue;
        }
        // A lone "-" is shorter than two characters and so counts as an argument, which decode
        // documents as standard input.
        if (!operands && word.size() > 1 && word[0] == '-' && !(missing() && negative_number(word))) {
            // An option: --name, --name=VALUE, --name VALUE, -l.
            std::string name = word;
            std::optional<std::string> inline_value;
            char letter = 0;
            if (word[1] == '-') {
                // Splits at the first '=', so the value may contain more of them:
                // "--match=op=is-set" gives --match and "op=is-set". "--swid=" gives an empty
                // value, which is not the same as none.
                if (size_t eq = word.find('='); eq != std::string::npos) {
                    name = word.substr(0, eq);
                    inline_value = word.substr(eq + 1);
                }
            } else if (word.size() == 2) {
                letter = word[1];
            } else {
                // A single dash takes exactly one letter: neither joined flags such as "-jq" nor a
                // value attached as in "-s3" is understood.
                return fail("unknown option '" + bvtext::shown(word) + "'");
            }
            Step *cur = current();
            // The subcommand's own options come first. --async is in both tables: after get-uri it
            // belongs to that step, and before the first subcommand it is the global one.
            const OptionDef *o = cur ? find_option(cur->command->options, name, letter) : nullptr;
            Step *into = cur;
            if (!o) {
                o = find_option(kGlobals, name, letter);
                into = &cl.globals;
                // Reached with --async after a subcommand that doesn't list it, such as status.
                // The global form would be found, but it is accepted only while no step exists.
                if (o && o->leading && cur)
                    return fail(std::string(o->name) + " is not one of its options");
            }
            if (!o) {
                // The option may exist elsewhere: "--count" before any subcommand is answered with
                // "is an option of watch and monitor; give it after the subcommand". Only a name
                // that no subcommand has is called unknown and compared with the names valid at
                // this point. A letter gets no suggestion.
                std::string owners = owners_of(name, letter);
                if (owners.empty()) {
                    std::vector<std::string> known = option_names(kGlobals);
                    if (cur)
                        for (const std::string &n : option_names(cur->command->options)) known.push_back(n);
                    return fail("unknown option '" + bvtext::shown(word) + "'" +
                                (letter ? "" : suggestion(name, known)));
                }
                return fail("'" + bvtext::shown(word) + "' is an option of " + owners +
                            (cur ? "" : "; give it after the subcommand"));
            }
            // Help ends the parse at once, so required arguments may still be outstanding:
            // "get-uri --help" works without a NAME. After the word help, the topic collected so
            // far is kept, and if there is none the topic is help itself.
            if (std::string_view(o->name) == "--help") {
                cl.help = true;
                if (help) cl.help_topic = cl.help_topic.empty() ? "help" : cl.help_topic;
                else cl.help_topic = cur ? cur->command->name : "";
                return cl;
            }
            if (std::string_view(o->name) == "--version") {
                cl.version = true;
                return cl;
            }
            if (!o->value) {
                // A flag takes a value only if it has choices, and only after '='. In "--json
                // pretty" the second word is not the flag's value but the next word of the line.
                if (inline_value && o->choices.empty()) return fail(std::string(o->name) + " takes no value");
                std::string choice = o->choices.empty() ? "" : o->choices.front();
                if (inline_value) {
                    auto it = std::find(o->choices.begin(), o->choices.end(), *inline_value);
                    if (it == o->choices.end()) {
                        std::string all;
                        for (size_t k = 0; k < o->choices.size(); ++k)
                            all.append(k ? " or " : "").append(o->choices[k]);
                        return fail(std::string(o->name) + ": '" + bvtext::shown(*inline_value) +
                                    "' is not " + all);
                    }
                    choice = *it;
                }
                // A flag with choices is stored twice, as set and with the chosen word, so
                // "--json" and "--json=short" look the same afterwards. When it is repeated, the
                // last choice stays.
                into->flags.insert(o->name);
                if (!o->choices.empty()) into->texts[o->name] = choice;
                continue;
            }
            std::string value;
            if (inline_value) value = *inline_value;
            else if (i + 1 < args.size()) value = args[++i];
            else return fail(std::string(o->name) + " needs a value (" + o->value + ")");
            if (o->text) {
                // The check runs before anything is stored, so a refused value never enters the
                // step. A check that returns an empty text has accepted the value.
                if (o->check)
                    if (std::string why = o->check(value); !why.empty())
                        return fail(std::string(o->name) + ": " + why);
                // `texts` keeps the last value given, while `lists` collects all values of a
                // repeatable option in their order on the line.
                into->texts[o->name] = value;
                if (o->repeated) into->lists[o->name].push_back(value);
                continue;
            }
            uint64_t n = 0;
            bvnum::Verdict v = bvnum::parse(value, o->min, o->max, n);
            if (v != bvnum::Verdict::ok)
                return fail(std::string(o->name) + ": " + bvnum::refusal(v, bvtext::shown(value), o->min, o->max));
            // Nothing is lost in the conversion, because the parse has already held the number to
            // the option's bounds and none of them exceeds kAny.
            into->numbers[o->name] = static_cast<uint32_t>(n);
            continue;
        }
        if (help) {
            // Joins the words with blanks, so "help store set" asks for "store set", the form in
            // which the table names it.
            cl.help_topic += (cl.help_topic.empty() ? "" : " ") + word;
            continue;
        }
        const ArgDef *a = missing();
        // An optional argument gives way to a word that begins a subcommand: "decode status" is
        // two steps, while "decode -- status" reads a file named status. A required argument takes
        // any word, so "get-uri status" asks for a variable of that name.
        if (a && a->optional && !operands && begins_command(word)) a = nullptr;
        if (a) {
            Step *cur = current();
            // An empty word, as an unset shell variable in quotes produces, is refused for every
            // argument, optional ones included.
            if (word.empty()) return fail(std::string(a->what) + " is empty");
            if (a->number) {
                uint64_t n = 0;
                bvnum::Verdict v = bvnum::parse(word, 0, kAny, n);
                if (v != bvnum::Verdict::ok)
                    return fail(std::string(a->name) + ": " + bvnum::refusal(v, bvtext::shown(word), 0, kAny));
                // Numbers and texts are kept apart, each under the argument's name from the table,
                // so the names within one subcommand must differ.
                cur->numbers[a->name] = static_cast<uint32_t>(n);
            } else {
                cur->texts[a->name] = word;
            }
            ++at;
            continue;
        }
        // Must come before the table lookup: help is listed there too, but with no method to run,
        // so it must not become a step.
        if (word == "help") {
            help = true;
            continue;
        }
        std::string name = word;
        if (is_group(word)) {
            // Looks one word ahead, because a group alone is no step that the option branch could
            // take as the topic. The help then covers all subcommands of the group.
            if (i + 1 < args.size() && (args[i + 1] == "--help" || args[i + 1] == "-h")) {
                cl.help = true;
                cl.help_topic = word;
                return cl;
            }
            if (i + 1 >= args.size()) {
                // No step stands for a group, so its name is kept separately; the message can then
                // point to the help of the group instead of the general one.
                cl.error_group = word;
                return fail("a subcommand is needed: " + [&] {
                    std::string all;
                    std::vector<std::string> m = members_of(word);
                    for (size_t k = 0; k < m.size(); ++k)
                        all.append(k == 0 ? "" : k + 1 == m.size() ? " or " : ", ").append(m[k]);
                    return all;
                }());
            }
            // Takes the member's word along, so that the lookup below finds the two-word name. The
            // word is used as it is, also when it looks like an option.
            name = word + " " + args[++i];
            if (!find_command(name)) {
                cl.error_group = word;
                return fail("unknown subcommand '" + bvtext::shown(args[i]) + "'" +
                            suggestion(args[i], members_of(word)));
            }
        }
        // Reaching this point means that the previous step has its required arguments, since they
        // would have taken the word. `at` starts again for the new step, but `operands` stays:
        // after "--" a later subcommand can't be given options either.
        if (const CommandDef *c = find_command(name)) {
            Step next;
            next.command = c;
            cl.steps.push_back(std::move(next));
            at = 0;
            continue;
        }
        if (!current()) {
            // A subcommand of a group, given without its group.
            for (const CommandDef &c : kCommands)
                if (!group_of(c.name).empty() && std::string_view(c.name).substr(group_of(c.name).size() + 1) == word)
                    return fail("unknown subcommand '" + bvtext::shown(word) + "'; did you mean '" + c.name + "'?");
            return fail("unknown subcommand '" + bvtext::shown(word) + "'" + suggestion(word, command_words()));
        }
        // With a step open, a surplus word is more likely one argument too many than a mistyped
        // subcommand, so no suggestion is made.
        return fail("unexpected argument '" + bvtext::shown(word) + "'");
    }
    if (help) {
        const std::string &topic = cl.help_topic;
        // Subcommands given before the word help are dropped, so a line that asks for help runs
        // nothing. An empty topic means the general help.
        cl.steps.clear();
        if (!topic.empty() && !find_command(topic) && !is_group(topic)) {
            cl.error = "help: unknown subcommand '" + bvtext::shown(topic) + "'" + suggestion(topic, command_words());
            return cl;
        }
        cl.help = true;
        return cl;
    }
    // Only the last step can be incomplete: an earlier one would have taken the words that opened
    // the next. An optional argument may stay unfilled.
    if (const ArgDef *a = missing(); a && !a->optional)
        return fail(std::string(a->name) + " is missing");
    if (cl.steps.empty()) return fail("a subcommand is needed");

    // The globals are collected over the whole line, so these conflicts can be seen only now,
    // after the last word. --quiet together with --json is allowed.
    const Step &g = cl.globals;
    if (g.flag("--value-only") && g.flag("--json"))
        return fail("--value-only and --json exclude each other");
    if (g.flag("--quiet") && (g.flag("--value-only") || g.flag("--verbose")))
        return fail(std::string("--quiet and ") + (g.flag("--verbose") ? "--verbose" : "--value-only") +
                    " exclude each other");
    if (g.texts.count("--store") &&
        std::none_of(cl.steps.begin(), cl.steps.end(),
                     [](const Step &s) { return group_of(s.command->name) == "store"; }))
        return fail("--store names the file of the store subcommands, and none is given");
    return cl;
}

std::string help_text(const std::string &topic) {
    std::string out;
    const std::string_view notes =
        "Numbers are decimal, or hexadecimal with 0x. 'bootvarctl --help' shows the options "
        "that every subcommand takes and the exit statuses.";
    // The general help must return here: further down, an empty topic would equal the empty group
    // of each one-word subcommand and select them all.
    if (topic.empty()) {
        out += "Usage: bootvarctl [OPTION]... SUBCOMMAND [ARGUMENT]... [SUBCOMMAND ...]...\n";
        out += wrap("Asks the boot-variable service through libbootvar: each subcommand makes "
                    "one request of the library, in the order given, on one queue of the tool's "
                    "own. The store subcommands read and edit the service's store file.", 0, 0);
        out += "\nSubcommands:\n";
        for (const CommandDef &c : kCommands) {
            std::string left = c.name;
            for (const ArgDef &a : c.args) left.append(" ").append(arg_word(a));
            out += row(left, c.summary);
        }
        out += "\nOptions, before or after a subcommand:\n";
        for (const OptionDef &o : kGlobals) out += row(option_left(o), o.help);
        out += "\n";
        out += wrap("Numbers are decimal, or hexadecimal with 0x. 'bootvarctl help SUBCOMMAND' "
                    "shows a subcommand's arguments and options.", 0, 0);
        out += "\nExit status:\n";
        // Column 5 leaves just the indent, one digit and two blanks. A status of two digits would
        // push its meaning onto the next line.
        for (const auto &[status, meaning] : kExitStatuses) out += row(std::to_string(status), meaning, 5);
        out += "See bootvarctl(1).\n";
        return out;
    }
    std::vector<const CommandDef *> shown_commands;
    // A full name selects one entry and a group's name all of its members. A topic that is not
    // empty has to match at least one, because the code below takes the front of the list.
    for (const CommandDef &c : kCommands)
        if (topic == c.name || topic == group_of(c.name)) shown_commands.push_back(&c);
    for (const CommandDef *command : shown_commands) {
        if (command != shown_commands.front()) out += "\n";
        // The indent of 7 is the width of "Usage: ", so that continued lines start below the
        // tool's name.
        out += wrap("Usage: bootvarctl [OPTION]... " + synopsis(*command), 0, 7);
        out += wrap(command->about, 0, 0);
        if (!command->args.empty()) {
            out += "\nArguments:\n";
            for (const ArgDef &a : command->args) out += row(a.name, a.help);
        }
        if (!command->options.empty()) {
            out += "\nOptions:\n";
            for (const OptionDef &o : command->options) out += row(option_left(o), o.help);
        }
    }
    // Looking at the first entry is enough, since a topic selects either one subcommand or the
    // members of a single group. The note on the store file is thus printed once, after the last
    // of them.
    if (group_of(shown_commands.front()->name) == "store") out += "\n" + wrap(kStoreFile, 0, 0);
    out += "\n";
    out += wrap(notes, 0, 0);
    return out;
}

std::string usage_error(const CommandLine &line) {
    // The subcommand is preferred to the group when both are recorded. "get-uri" without a name
    // gives "bootvarctl: get-uri: NAME is missing" and points to 'bootvarctl get-uri --help'; with
    // neither recorded, the prefix is left out and the general help is named.
    std::string where = line.error_in ? std::string(line.error_in->name) : line.error_group;
    std::string help = where.empty() ? "bootvarctl --help" : "bootvarctl " + where + " --help";
    return "bootvarctl: " + (where.empty() ? "" : where + ": ") + line.error + "\nTry '" + help + "'.\n";
}

std::string usage_error_json(const CommandLine &line) {
    // The ordered type keeps the keys in the order in which they are set here. "command" is
    // absent, not empty, when the error belongs to no subcommand or group.
    Json j;
    if (line.error_in) j["command"] = line.error_in->name;
    else if (!line.error_group.empty()) j["command"] = line.error_group;
    j["ok"] = false;
    j["error"] = line.error;
    j["exit"] = static_cast<int>(kExitUsage);
    return json_line(j);
}

std::string version_text() { return "bootvarctl (libbootvar) " BOOTVAR_VERSION_TEXT "\n"; }

std::vector<std::string> completions(const std::vector<std::string> &words) {
    // The last word is the one being typed, possibly empty; those before it only set the scene.
    // The loop repeats the parser's walk in a lenient form: it reports no errors and skips what it
    // doesn't know, since a half-typed line is normal here. What is left in `wants`, `group`,
    // `help`, `command` and `at` then decides which candidates fit. A change to how the parser
    // assigns words has to be made here as well.
    const std::string cur = words.empty() ? std::string() : words.back();
    const CommandDef *command = nullptr;
    size_t at = 0;               // arguments of the command taken so far
    bool operands = false;       // after "--"
    bool help = false;           // after help
    std::string group;           // after a group's word
    const OptionDef *wants = nullptr;  // the word before is an option that wants its value
    // Written as i + 1 because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string &w = words[i];
        // This word is the value of the option before it, so it is neither an argument nor a
        // subcommand. If no word follows the option, `wants` is still set after the loop and its
        // value is what gets completed.
        if (wants) {
            wants = nullptr;
            continue;
        }
        if (!operands && w == "--") {
            operands = true;
            continue;
        }
        if (!operands && w.size() > 1 && w[0] == '-') {
            const std::string name = w.substr(0, w.find('='));
            const char letter = w[1] != '-' && w.size() == 2 ? w[1] : 0;
            const OptionDef *o = command ? find_option(command->options, name, letter) : nullptr;
            if (!o) o = find_option(kGlobals, name, letter);
            // With a '=' the value is already in the word. Flags, including those with choices,
            // never take the next word.
            if (o && o->value && w.find('=') == std::string::npos) wants = o;
            continue;
        }
        if (help) {
            // Lets "help store" go on to the members of store; after any other topic word, the
            // words that begin a subcommand are offered again.
            group = is_group(w) ? w : "";
            continue;
        }
        if (!group.empty()) {
            // An unknown member leaves no command, and completion continues as at the start of a
            // line.
            command = find_command(group + " " + w);
            group.clear();
            at = 0;
            continue;
        }
        // The same rule as in the parser: an optional argument doesn't take a word that begins a
        // subcommand.
        if (command && at < command->args.size() &&
            !(command->args[at].optional && begins_command(w))) {
            ++at;
            continue;
        }
        if (w == "help") {
            help = true;
            command = nullptr;
        } else if (is_group(w)) {
            group = w;
        } else if (const CommandDef *c = find_command(w)) {
            command = c;
            at = 0;
        }
    }

    std::vector<std::string> all;
    if (wants) {
        if (wants_path(wants->value)) return {kFiles};
        if (wants->complete) return wants->complete(cur);
        // The value is free, like the number of --selector, so nothing is offered, not even
        // subcommands, which would be wrong in this place.
        return {};
    }
    if (!operands && cur.starts_with("--") && cur.find('=') != std::string::npos) {
        // --option=VALUE: the option's own candidates, after its name.
        const std::string name = cur.substr(0, cur.find('='));
        const OptionDef *o = command ? find_option(command->options, name, 0) : nullptr;
        // Only options with a completer of their own are handled here. Others fall through, so
        // "--json=p" is still completed to "--json=pretty" from the choices added below.
        if (o && o->value && o->complete) {
            std::vector<std::string> out;
            for (const std::string &c : o->complete(cur.substr(name.size() + 1)))
                out.push_back(name + "=" + c);
            return out;
        }
    }
    if (!operands && cur.size() && cur[0] == '-') {
        auto add = [&](const std::vector<OptionDef> &options, bool globals) {
            for (const OptionDef &o : options) {
                // Once there is a command, the global --async would be refused. Where the
                // subcommand has its own, that one has been added already.
                if (globals && o.leading && command) continue;
                all.emplace_back(o.name);
                for (const char *c : o.choices) all.push_back(std::string(o.name) + "=" + c);
            }
        };
        if (command) add(command->options, false);
        add(kGlobals, true);
    } else if (!group.empty()) {
        all = members_of(group);
    } else if (help) {
        all = command_words();
    } else if (command && at < command->args.size() && wants_path(command->args[at].name)) {
        return {kFiles};
    } else if (!command || at >= command->args.size() || command->args[at].optional) {
        all = command_words();
    }
    std::vector<std::string> out;
    for (std::string &c : all)
        if (c.starts_with(cur) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
    return out;
}

}  // namespace bvctl
