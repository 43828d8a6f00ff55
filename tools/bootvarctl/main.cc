// bootvarctl: asks the boot-variable service through libbootvar, one
// subcommand per operation of the library.
#include <bootvar.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "report.h"
#include "results.h"

namespace {

// The library's level for its own diagnostic lines: none, unless asked for
// with --verbose, and then every one, the informational lines too.
constexpr uint8_t kLevelSilent = 0;
constexpr uint8_t kLevelVerbose = 6;

}  // namespace

int main(int argc, char **argv) {
    using namespace bvctl;
    const CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (line.version) return write_out(version_text()) ? kExitOk : kExitOutput;
    if (line.help) return write_out(help_text(line.help_for)) ? kExitOk : kExitOutput;
    if (!line.error.empty()) {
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
