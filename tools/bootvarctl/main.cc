// bootvarctl: asks the boot-variable service through libbootvar, one
// subcommand per operation of the library, and edits the service's store.
#include <bootvar.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bootvarctl/cli.h"
#include "tools/bootvarctl/commands.h"
#include "tools/bootvarctl/report.h"
#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"

namespace {

// The library's level for its own diagnostic lines: none, unless asked for
// with --verbose, and then every one, the informational lines too.
constexpr uint8_t kLevelSilent = 0;
constexpr uint8_t kLevelVerbose = 6;

// The first word with which the shell's completion script asks what may
// follow the words after it (bootvarctl.bash).
constexpr std::string_view kCompleteWord = "__complete";

}  // namespace

int main(int argc, char **argv) {
    using namespace bvctl;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == kCompleteWord) {
        std::string out;
        for (const std::string &c : completions({args.begin() + 1, args.end()})) out += c + "\n";
        return write_out(out) ? kExitOk : kExitOutput;
    }

    const CommandLine line = parse_command_line(args);
    if (line.json_pretty) set_json_style(JsonStyle::pretty);
    if (line.version) return write_out(version_text()) ? kExitOk : kExitOutput;
    if (line.help) return write_out(help_text(line.help_topic)) ? kExitOk : kExitOutput;
    if (!line.error.empty()) {
        if (line.json && !write_out(usage_error_json(line) + "\n")) return kExitOutput;
        std::fputs(usage_error(line).c_str(), stderr);
        return kExitUsage;
    }

    const Step &g = line.globals;
    Globals globals;
    globals.node = g.number("--node");
    globals.timeout = g.maybe("--timeout");
    globals.quiet = g.flag("--quiet");
    globals.value_only = g.flag("--value-only");
    globals.json = g.flag("--json");
    globals.async = g.flag("--async");
    if (auto it = g.texts.find("--store"); it != g.texts.end()) globals.store = it->second;

    // The library names its caller by the service name of the environment;
    // unless the system manager gave one, the caller is this tool.
    ::setenv("SYSMGR_SERVICE_NAME", "bootvarctl", 0);
    syslog_fac_LOG_LIBBOOTVAR.level = g.flag("--verbose") ? kLevelVerbose : kLevelSilent;

    // The subcommands run in the order given; an asynchronous request
    // leaves its reply to a watch that follows it.
    Runner runner(globals);
    int status = kExitOk;
    for (size_t i = 0; i < line.steps.size(); ++i) {
        bool watch_follows = false;
        for (size_t j = i + 1; j < line.steps.size(); ++j)
            watch_follows |= line.steps[j].command->run == &Runner::watch;
        const Step &step = line.steps[i];
        int rc = (runner.*step.command->run)(step, watch_follows);
        status = std::max(status, rc);
        if (rc == kExitOutput) break;  // nobody reads what follows
    }
    return status;
}
