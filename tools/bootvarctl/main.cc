// bootvarctl: asks the boot-variable service through libbootvar, one
// subcommand per operation of the library.
#include <bootvar.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "results.h"

namespace {

using namespace bvctl;

constexpr const char kFooter[] =
    "Exit status: 0 success (is-set, autocopy: yes), 1 the answer is no,\n"
    "2 usage error or an argument the library refused, 3 a failure status or an\n"
    "unusable reply from the service, 4 no answer (transport failure, timeout).\n"
    "See bootvarctl(1).\n";

// Numbers are decimal, or hexadecimal with 0x; an empty argument is none.
// The checks add nothing to the help text; the type names say it.
const CLI::Validator kNumber(
    [](std::string &s) { return s.empty() ? std::string("a number is needed") : std::string(); },
    "");

CLI::Validator range(uint32_t lo, uint32_t hi) { return CLI::Range(lo, hi).description(""); }

struct Parsed {
    Globals g;
    GetUriArgs get_uri;
    IsSetArgs is_set;
    CheckImageArgs check_image;
    CheckVarArgs check_var;
    CheckImageUriArgs check_image_uri;
    QueryArgs query;
    ClearAllArgs clear_all;
    AutocopyArgs autocopy;
    WatchArgs watch;
    uint32_t watch_count = 0;
};

void request_options(CLI::App *sub, RequestOpts &o) {
    sub->add_flag("--async", o.async,
                  "send only (mode 1) and print the reply that the dispatch loop delivers to "
                  "the tool's callback");
    sub->add_flag("--json", o.json, "print one JSON object per reply");
}

void selector_option(CLI::App *sub, uint32_t &selector) {
    sub->add_option("--selector", selector, "the selector carried to the service (default 0)")
        ->check(kNumber)
        ->type_name("N");
}

// A subcommand that reads the global options also after its own name.
CLI::App *subcommand(CLI::App &app, const char *name, const char *what) {
    CLI::App *sub = app.add_subcommand(name, what);
    sub->fallthrough();
    return sub;
}

// Whether a subcommand's name stands twice on the command line: the parser
// then takes the second one's arguments for extras of the first.
bool repeats_subcommand(const CLI::App &app, int argc, char **argv) {
    for (const CLI::App *sub : app.get_subcommands({})) {
        int seen = 0;
        for (int i = 1; i < argc; ++i) seen += sub->get_name() == argv[i];
        if (seen > 1) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Asks the boot-variable service through libbootvar.", "bootvarctl"};
    app.footer(kFooter);
    app.require_subcommand(1, 0);
    Parsed p;

    app.add_option("--node", p.g.node,
                   "own queue node (address); its low two bits choose the service node "
                   "(2: 0xFE000001, else 0xFE000000). Default 0")
        ->check(kNumber)
        ->type_name("N");
    app.add_option("--timeout", p.g.timeout,
                   "seconds to wait for an answer (transport units); default: the library's "
                   "own limit, 60 for --async and watch")
        ->check(kNumber & range(1, 86400))
        ->type_name("SECONDS");
    auto *quiet = app.add_flag("-q,--quiet", p.g.quiet, "print nothing; the exit status tells");
    app.add_flag("--value-only", p.g.value_only, "print only the value, for $(...)")->excludes(quiet);

    auto *get_uri = subcommand(app, "get-uri", "the URI and software identifier of a variable");
    get_uri->add_option("NAME", p.get_uri.name, "the variable")->required();
    selector_option(get_uri, p.get_uri.selector);
    request_options(get_uri, p.get_uri.o);

    auto *is_set = subcommand(app, "is-set", "whether a variable is set (exit 0 yes, 1 no)");
    is_set->add_option("NAME", p.is_set.name, "the variable")->required();
    selector_option(is_set, p.is_set.selector);
    request_options(is_set, p.is_set.o);

    auto *check_image = subcommand(app, "check-image", "have the service check an image name");
    check_image->add_option("IMAGE", p.check_image.image, "the image name")->required();
    request_options(check_image, p.check_image.o);

    auto *check_var = subcommand(app, "check-var", "have the service check a variable text");
    check_var->add_option("TEXT", p.check_var.text, "the variable text, NAME=URI")->required();
    selector_option(check_var, p.check_var.selector);
    request_options(check_var, p.check_var.o);

    auto *check_image_uri =
        subcommand(app, "check-image-uri", "have the service check a variable's image URI");
    check_image_uri->add_option("NAME", p.check_image_uri.name, "the variable")->required();
    check_image_uri->add_option("URI", p.check_image_uri.uri, "the image URI")->required();
    request_options(check_image_uri, p.check_image_uri.o);

    auto *query = subcommand(app, "query", "the generic two-argument query");
    query->add_option("ARG1", p.query.arg1, "first argument")->required()->check(kNumber)->type_name("N");
    query->add_option("ARG2", p.query.arg2, "second argument")->required()->check(kNumber)->type_name("N");
    request_options(query, p.query.o);

    auto *clear_all = subcommand(app, "clear-all", "clear all boot variables");
    clear_all->add_flag("-y,--yes", p.clear_all.yes, "do not ask for confirmation");
    clear_all->add_flag("-n,--dry-run", p.clear_all.dry_run, "say what would be done; send nothing");
    clear_all->add_flag("--json", p.clear_all.json, "print a JSON object");

    auto *autocopy = subcommand(app, "autocopy", "whether an autocopy is in progress (exit 0 yes, 1 no)");
    autocopy->add_option("--arg", p.autocopy.arg, "argument passed to the probe (default 0)")
        ->check(kNumber)
        ->type_name("N");
    autocopy->add_flag("--json", p.autocopy.json, "print a JSON object");

    auto *watch = subcommand(app, "watch",
                             "print the asynchronous replies that arrive on the tool's queue, "
                             "until --count replies, or until no message arrives for the timeout");
    auto *count = watch->add_option("--count", p.watch_count, "stop after this many replies")
                      ->check(kNumber & range(1, 1000000))
                      ->type_name("N");
    watch->add_flag("--json", p.watch.json, "print one JSON object per reply");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string why = e.what();
        std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty())
            why = "unknown subcommand '" + rest.front() + "'";
        else if (dynamic_cast<const CLI::ExtrasError *>(&e) && repeats_subcommand(app, argc, argv))
            why = "each subcommand may appear once on a command line; " + why;
        else if (dynamic_cast<const CLI::ConversionError *>(&e))
            why = "not a number: " + why.substr(why.find(':') + 2);
        std::fprintf(stderr, "bootvarctl: %s\nTry 'bootvarctl --help'.\n", why.c_str());
        return kExitUsage;
    }
    if (*count) p.watch.count = p.watch_count;
    bool any_json = p.get_uri.o.json || p.is_set.o.json || p.check_image.o.json ||
                    p.check_var.o.json || p.check_image_uri.o.json || p.query.o.json ||
                    p.clear_all.json || p.autocopy.json || p.watch.json;
    if (p.g.value_only && any_json) {
        std::fprintf(stderr, "bootvarctl: --value-only and --json exclude each other\n"
                             "Try 'bootvarctl --help'.\n");
        return kExitUsage;
    }

    // Quiet means the library's own diagnostic lines too: at level 0 its
    // catalogue writes none of them.
    if (p.g.quiet) syslog_fac_LOG_LIBBOOTVAR.level = 0;

    // The subcommands run in the order given; an asynchronous request
    // leaves its reply to a watch that follows it.
    std::vector<CLI::App *> steps = app.get_subcommands();
    Runner runner(p.g);
    int status = kExitOk;
    for (size_t i = 0; i < steps.size(); ++i) {
        bool watch_follows = false;
        for (size_t j = i + 1; j < steps.size(); ++j) watch_follows |= steps[j] == watch;
        CLI::App *s = steps[i];
        int rc;
        if (s == get_uri) rc = runner.get_uri(p.get_uri, watch_follows);
        else if (s == is_set) rc = runner.is_set(p.is_set, watch_follows);
        else if (s == check_image) rc = runner.check_image(p.check_image, watch_follows);
        else if (s == check_var) rc = runner.check_var(p.check_var, watch_follows);
        else if (s == check_image_uri) rc = runner.check_image_uri(p.check_image_uri, watch_follows);
        else if (s == query) rc = runner.query(p.query, watch_follows);
        else if (s == clear_all) rc = runner.clear_all(p.clear_all);
        else if (s == autocopy) rc = runner.autocopy(p.autocopy);
        else rc = runner.watch(p.watch);
        status = std::max(status, rc);
    }
    return status;
}
