// The command line of bootvarctl.
#include "cli.h"

#include <algorithm>
#include <string_view>

#include "number.h"
#include "text.h"

#ifndef BOOTVAR_VERSION_TEXT
#error "BOOTVAR_VERSION_TEXT names the project's version"
#endif

namespace bvctl {

namespace {

constexpr uint32_t kAny = UINT32_MAX;
constexpr size_t kWidth = 80;
constexpr size_t kColumn = 22;  // where the descriptions of a table begin

const OptionDef kSelector{"--selector", 0, "N", 0, kAny,
                           "the selector carried to the service (default 0)"};
const OptionDef kAsync{"--async", 0, nullptr, 0, 0,
                        "send only (mode 1) and print the reply that the dispatch loop "
                        "delivers to the tool's callback"};

const std::vector<OptionDef> kGlobals = {
    {"--node", 0, "N", 0, kAny,
     "the tool's own queue node (its MTS address); its two low bits choose the service's "
     "node: 2 asks 0xFE000001, any other 0xFE000000 (default 0)"},
    {"--timeout", 0, "SECONDS", 1, 86400,
     "how long to wait for an answer; default: the library's own limit, and 60 transport "
     "units for --async and watch"},
    {"--json", 0, nullptr, 0, 0, "one JSON object per answer, also for failures"},
    {"--value-only", 0, nullptr, 0, 0, "only the value of each answer, for $(...)"},
    {"--quiet", 'q', nullptr, 0, 0, "print nothing; the exit status tells"},
    {"--verbose", 'v', nullptr, 0, 0, "show the library's own diagnostic lines too"},
    {"--async", 0, nullptr, 0, 0,
     "before the first subcommand: every get-uri, is-set, check-image and check-var is "
     "sent as with its own --async",
     true},
    {"--help", 'h', nullptr, 0, 0,
     "show this help, or a subcommand's when given after its name, and exit"},
    {"--version", 0, nullptr, 0, 0, "show the version and exit"},
};

const ArgDef kName{"NAME", "the variable name", false, "the variable, 1 to 63 characters"};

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
     "sent with --async before it on the command line, until N replies have arrived or no "
     "message arrived for the timeout.",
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
};

constexpr const char kExitStatus[] =
    "Exit status: 0 success or yes, 1 the answer is no (is-set, autocopy, and a check-image, "
    "check-var or check-image-uri value of 0), 2 usage error or an argument the library refused, "
    "3 a failure status or an unusable reply, 4 no answer (transport failure, timeout), 5 "
    "standard output could not be written. See bootvarctl(1).";

// `text` broken into lines of at most `width` columns, every line but the
// first indented by `indent`; a word longer than a line stands alone.
std::string wrap(std::string_view text, size_t first_used, size_t indent, size_t width = kWidth) {
    std::string out;
    size_t used = first_used;
    bool line_empty = true;
    while (!text.empty()) {
        size_t end = text.find(' ');
        std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (word.empty()) continue;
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
std::string row(const std::string &left, std::string_view help) {
    std::string out = "  " + left;
    if (out.size() + 2 > kColumn) return out + "\n" + std::string(kColumn, ' ') + wrap(help, kColumn, kColumn);
    out += std::string(kColumn - out.size(), ' ');
    return out + wrap(help, kColumn, kColumn);
}

std::string option_left(const OptionDef &o) {
    std::string left = o.letter ? std::string("-") + o.letter + ", " + o.name : o.name;
    if (o.value) left += std::string(" ") + o.value;
    return left;
}

// "NAME", or "[FILE]" for an argument that may be left out.
std::string arg_word(const ArgDef &a) {
    std::string w = a.name;
    if (a.optional) w = std::string("[").append(w).append("]");
    return w;
}

std::string synopsis(const CommandDef &c) {
    std::string s = c.name;
    for (const ArgDef &a : c.args) s.append(" ").append(arg_word(a));
    for (const OptionDef &o : c.options)
        s += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    return s;
}

const CommandDef *find_command(std::string_view name) {
    for (const CommandDef &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

const OptionDef *find_option(const std::vector<OptionDef> &options, std::string_view name,
                              char letter) {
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
    for (size_t i = 0; i < owners.size(); ++i)
        s += (i == 0 ? "" : i + 1 == owners.size() ? " and " : ", ") + owners[i];
    return s;
}

bool negative_number(std::string_view word) {
    return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

}  // namespace

const std::vector<CommandDef> &commands() { return kCommands; }

CommandLine parse_command_line(const std::vector<std::string> &args) {
    CommandLine cl;
    size_t at = 0;          // arguments of the current step taken so far
    bool operands = false;  // after "--"
    auto current = [&]() -> Step * { return cl.steps.empty() ? nullptr : &cl.steps.back(); };
    auto fail = [&](const std::string &why) {
        Step *cur = current();
        cl.error_in = cur ? cur->command : nullptr;
        cl.error = cur ? std::string(cur->command->name) + ": " + why : why;
        return cl;
    };
    auto missing = [&]() -> const ArgDef * {
        Step *cur = current();
        return cur && at < cur->command->args.size() ? &cur->command->args[at] : nullptr;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (!operands && word == "--") {
            operands = true;
            continue;
        }
        if (!operands && word.size() > 1 && word[0] == '-' && !(missing() && negative_number(word))) {
            // An option: --name, --name=VALUE, --name VALUE, -l.
            std::string name = word;
            std::optional<std::string> inline_value;
            char letter = 0;
            if (word[1] == '-') {
                if (size_t eq = word.find('='); eq != std::string::npos) {
                    name = word.substr(0, eq);
                    inline_value = word.substr(eq + 1);
                }
            } else if (word.size() == 2) {
                letter = word[1];
            } else {
                return fail("unknown option '" + shown(word) + "'");
            }
            Step *cur = current();
            const OptionDef *o = cur ? find_option(cur->command->options, name, letter) : nullptr;
            Step *into = cur;
            if (!o) {
                o = find_option(kGlobals, name, letter);
                into = &cl.globals;
                if (o && o->leading && cur)
                    return fail(std::string(o->name) + " is not one of its options");
            }
            if (!o) {
                std::string owners = owners_of(name, letter);
                if (owners.empty()) return fail("unknown option '" + shown(word) + "'");
                return fail("'" + shown(word) + "' is an option of " + owners +
                            (cur ? "" : "; give it after the subcommand"));
            }
            if (std::string_view(o->name) == "--help") {
                cl.help = true;
                cl.help_for = cur ? cur->command : nullptr;
                return cl;
            }
            if (std::string_view(o->name) == "--version") {
                cl.version = true;
                return cl;
            }
            if (!o->value) {
                if (inline_value) return fail(std::string(o->name) + " takes no value");
                into->flags.insert(o->name);
                continue;
            }
            std::string value;
            if (inline_value) value = *inline_value;
            else if (i + 1 < args.size()) value = args[++i];
            else return fail(std::string(o->name) + " needs a value (" + o->value + ")");
            uint64_t n = 0;
            bvnum::Verdict v = bvnum::parse(value, o->min, o->max, n);
            if (v != bvnum::Verdict::ok)
                return fail(std::string(o->name) + ": " + bvnum::refusal(v, shown(value), o->min, o->max));
            into->numbers[o->name] = static_cast<uint32_t>(n);
            continue;
        }
        const ArgDef *a = missing();
        if (a && a->optional && find_command(word)) a = nullptr;
        if (a) {
            Step *cur = current();
            if (word.empty()) return fail(std::string(a->what) + " is empty");
            if (a->number) {
                uint64_t n = 0;
                bvnum::Verdict v = bvnum::parse(word, 0, kAny, n);
                if (v != bvnum::Verdict::ok)
                    return fail(std::string(a->name) + ": " + bvnum::refusal(v, shown(word), 0, kAny));
                cur->numbers[a->name] = static_cast<uint32_t>(n);
            } else {
                cur->texts[a->name] = word;
            }
            ++at;
            continue;
        }
        if (const CommandDef *c = find_command(word)) {
            Step next;
            next.command = c;
            cl.steps.push_back(std::move(next));
            at = 0;
            continue;
        }
        if (!current()) return fail("unknown subcommand '" + shown(word) + "'");
        return fail("unexpected argument '" + shown(word) + "'");
    }
    if (const ArgDef *a = missing(); a && !a->optional)
        return fail(std::string(a->name) + " is missing");
    if (cl.steps.empty()) return fail("a subcommand is needed");

    const Step &g = cl.globals;
    if (g.flag("--value-only") && g.flag("--json"))
        return fail("--value-only and --json exclude each other");
    if (g.flag("--quiet") && (g.flag("--value-only") || g.flag("--verbose")))
        return fail(std::string("--quiet and ") + (g.flag("--verbose") ? "--verbose" : "--value-only") +
                    " exclude each other");
    return cl;
}

std::string help_text(const CommandDef *command) {
    std::string out;
    if (!command) {
        out += "Usage: bootvarctl [OPTION]... SUBCOMMAND [ARGUMENT]... [SUBCOMMAND ...]...\n";
        out += wrap("Asks the boot-variable service through libbootvar: each subcommand makes "
                    "one request of the library, in the order given, on one queue of the tool's "
                    "own.", 0, 0);
        out += "\nSubcommands:\n";
        for (const CommandDef &c : kCommands) {
            std::string left = c.name;
            for (const ArgDef &a : c.args) left.append(" ").append(arg_word(a));
            out += row(left, c.summary);
        }
        out += "\nOptions, before or after a subcommand:\n";
        for (const OptionDef &o : kGlobals) out += row(option_left(o), o.help);
        out += "\n";
        out += wrap("Numbers are decimal, or hexadecimal with 0x. 'bootvarctl SUBCOMMAND --help' "
                    "shows a subcommand's arguments and options.", 0, 0);
    } else {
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
        out += "\n";
        out += wrap("Numbers are decimal, or hexadecimal with 0x. The options of every "
                    "subcommand: 'bootvarctl --help'.", 0, 0);
    }
    out += '\n';
    out += wrap(kExitStatus, 0, 0);
    return out;
}

std::string usage_error(const CommandLine &line) {
    std::string help = line.error_in ? std::string("bootvarctl ") + line.error_in->name + " --help"
                                     : std::string("bootvarctl --help");
    return "bootvarctl: " + line.error + "\nTry '" + help + "'.\n";
}

std::string version_text() { return "bootvarctl (libbootvar) " BOOTVAR_VERSION_TEXT "\n"; }

}  // namespace bvctl
