// Command-line options of bootvard.
#include "service/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "service/fresh_store.h"
#include "common/text/number.h"
#include "common/store/store.h"

#ifndef BOOTVAR_VERSION_TEXT
#error "BOOTVAR_VERSION_TEXT names the project's version"
#endif

namespace bvd {

namespace {

// Values start at 0x100, above anything a char can hold, so the long-only options share
// getopt_long's return value with the short letters and ':' without a clash in the one switch of
// parse_options.
enum Long : int {
    kPidFile = 0x100,
    kMaxStoreSize,
    kReadyFd,
    kFaultDelay,
    kFaultDrop,
    kFaultHdrStatus,
    kFaultTlvStatus,
    kFaultOpcode,
    kFaultType,
    kVersion,
    kCapture,
    kCaptureMaxSize,
    kGroup,
    kReplay,
    kReplayStrict,
};

// An option with a short form carries its letter as the value, so both spellings reach the same
// case. The row of nulls ends the table. A new row needs its own case in parse_options, or the
// default branch reports the option as unknown.
constexpr struct option kOptions[] = {
    {"store", required_argument, nullptr, 's'},
    {"alt-node", no_argument, nullptr, 'a'},
    {"foreground", no_argument, nullptr, 'f'},
    {"control", required_argument, nullptr, 'c'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"max-store-size", required_argument, nullptr, kMaxStoreSize},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"ready-fd", required_argument, nullptr, kReadyFd},
    {"fault-delay", required_argument, nullptr, kFaultDelay},
    {"fault-drop", no_argument, nullptr, kFaultDrop},
    {"fault-hdr-status", required_argument, nullptr, kFaultHdrStatus},
    {"fault-tlv-status", required_argument, nullptr, kFaultTlvStatus},
    {"fault-opcode", required_argument, nullptr, kFaultOpcode},
    {"fault-type", required_argument, nullptr, kFaultType},
    {"capture", required_argument, nullptr, kCapture},
    {"capture-max-size", required_argument, nullptr, kCaptureMaxSize},
    {"group", required_argument, nullptr, kGroup},
    {"replay", required_argument, nullptr, kReplay},
    {"replay-strict", no_argument, nullptr, kReplayStrict},
    {nullptr, 0, nullptr, 0},
};

// A whole number from `min` to `max`; otherwise why not, for the message.
std::string number(const char *text, uint64_t min, uint64_t max, uint64_t &out) {
    // An empty result means success. The refusal is worded from the same bounds that were checked,
    // so the message cannot name a range other than the one enforced.
    bvnum::Verdict v = bvnum::parse(text ? text : "", min, max, out);
    return v == bvnum::Verdict::ok ? "" : bvnum::refusal(v, text ? text : "", min, max);
}

}  // namespace

// The default sizes are spelled out here as text and not taken from kDefaultMaxSize and
// kDefaultCaptureMax, so a change to either constant has to be made here too.
const char *usage() {
    return "Usage: bootvard [OPTION]...\n"
           "Serves the boot-variable requests of SAP 80 on node 0xFE000000 from a store\n"
           "file.\n"
           "\n"
           "  -s, --store FILE         the store file (default: $BOOTVAR_STORE, else\n"
           "                           store.json in $STATE_DIRECTORY or /var/lib/bootvard,\n"
           "                           created empty when it is not there yet); root's or\n"
           "                           the service's user's, in a folder that no one else\n"
           "                           may write\n"
           "      --max-store-size N   refuse a store file of more than N bytes\n"
           "                           (default 16777216, 16 MiB)\n"
           "  -a, --alt-node           also serve node 0xFE000001\n"
           "      --group GROUP        (root) serve the members of GROUP too: the runtime\n"
           "                           directory and the queues' sockets are shared with it\n"
           "  -f, --foreground         stay in the foreground; without it bootvard detaches\n"
           "                           once it serves, and its starter returns then\n"
           "  -c, --control FILE       fault control file, read before every request;\n"
           "                           when it exists and is valid it replaces the\n"
           "                           --fault-* options\n"
           "  -v, --verbose            log every request\n"
           "      --pid-file FILE      write the process id here once serving (never\n"
           "                           through a symbolic link); removed at exit\n"
           "      --ready-fd N         write \"ready\" and a newline to descriptor N once\n"
           "                           serving, then close it; N must be open for writing\n"
           "      --capture FILE       write every message received and sent to FILE, a pcap\n"
           "                           capture ('-': standard output, with --foreground)\n"
           "      --capture-max-size N stop capturing before FILE grows beyond N bytes\n"
           "                           (default 67108864, 64 MiB)\n"
           "      --replay FILE        answer each request recorded in the capture FILE with\n"
           "                           its recorded answer; the store answers the others\n"
           "                           (a capture of at most 1 GiB)\n"
           "      --replay-strict      with --replay: leave requests that FILE holds no\n"
           "                           answer to unanswered\n"
           "      --fault-delay MS     answer MS milliseconds late\n"
           "      --fault-drop         do not answer\n"
           "      --fault-hdr-status N answer with message-header status N (clear-all and\n"
           "                           autocopy status: answer word N)\n"
           "      --fault-tlv-status N answer with TLV status N\n"
           "      --fault-opcode N     only requests of opcode N suffer the faults\n"
           "      --fault-type T       only boot-variable requests of TLV type T do\n"
           "  -h, --help               show this help and exit\n"
           "      --version            show the version and exit\n"
           "\n"
           "Numbers are decimal (leading zeros allowed), or hexadecimal with 0x. SIGHUP\n"
           "reloads the store; SIGTERM and SIGINT stop the service. Detached, the\n"
           "service's lines go to $ORLO_SYSLOG_FILE, else to syslog where there is a\n"
           "system log (/dev/log), else to bootvard.log beside the store; its first\n"
           "line says where.\n";
}

// Settings are laid down in layers: the initial values of Config, then the environment, then the
// command line from left to right, so a repeated option overwrites its earlier value. Rules that
// involve two options wait until the loop is over, because options may come in any order. The
// caller looks at exit_code first: -1 means go on with config, 0 that help or the version was
// asked for, 2 that the command line was refused.
Options parse_options(int argc, char **argv) {
    Options o;
    Config &c = o.config;
    const char *env = std::getenv(bvstore::kPathEnv);
    // A variable that is set but empty counts as not set: store_given stays false and the default
    // path is used.
    c.store_given = env && *env;
    c.store_path = c.store_given ? env : default_store_path();

    // Returns a copy of `o` that still holds the settings parsed so far, so exit_code and not the
    // state of config tells a refused command line.
    auto fail = [&](std::string why) {
        o.exit_code = 2;
        o.message = "bootvard: " + why + "\nTry 'bootvard --help'.\n";
        return o;
    };
    optind = 0;  // parse from the start, also when called more than once
    // Silences getopt's own messages on stderr; the ':' and default cases word these errors into
    // the message instead.
    opterr = 0;
    int opt;
    // The colon that opens the option string makes getopt_long return ':' for a missing argument
    // instead of '?', which keeps that error apart from an unknown option. The colons after s and
    // c mark the letters that take an argument.
    while ((opt = getopt_long(argc, argv, ":s:afc:vh", kOptions, nullptr)) != -1) {
        uint64_t n = 0;
        std::string why;
        // Parses optarg into `n` and leaves the reason in `why` when it is refused. Both belong to
        // this turn of the loop, so a case may use `n` only after need() returned true.
        auto need = [&](uint64_t max, uint64_t min = 0) {
            return (why = number(optarg, min, max, n)).empty();
        };
        std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (opt) {
        // Overrides the environment: with BOOTVAR_STORE=/a and -s /b the store is /b, and
        // store_given is true either way.
        case 's':
            c.store_path = optarg;
            c.store_given = true;
            break;
        case 'a':
            c.alt_node = true;
            break;
        case 'f':
            c.foreground = true;
            break;
        case 'c':
            c.control_path = optarg;
            break;
        case 'v':
            c.verbose = true;
            break;
        // Help ends the parsing at once, so its place matters: "--ready-fd x --help" reports the
        // bad number, while "--help --ready-fd x" shows the help and never looks at the number.
        case 'h':
            o.exit_code = 0;
            o.message = usage();
            return o;
        case kVersion:
            o.exit_code = 0;
            o.message = "bootvard (libbootvar) " BOOTVAR_VERSION_TEXT "\n";
            return o;
        case kMaxStoreSize:
            // The minimum of 1 refuses a limit of zero, and the maximum of SIZE_MAX lets the cast
            // below keep the whole value.
            if (!need(SIZE_MAX, 1)) return fail("--max-store-size: " + why);
            c.max_store_size = static_cast<size_t>(n);
            break;
        case kPidFile:
            c.pid_file = optarg;
            break;
        case kReadyFd:
            // The bound is the largest 32-bit int, so the cast cannot yield a negative number and
            // -1 keeps its meaning of no descriptor given. Descriptor 0 is accepted.
            if (!need(0x7FFFFFFF)) return fail("--ready-fd: " + why);
            c.ready_fd = static_cast<int>(n);
            break;
        case kFaultDelay:
            // The bound of each fault option is the width of the type it is cast to, here 32 bits,
            // so a number too large is refused instead of losing its upper bits.
            if (!need(0xFFFFFFFF)) return fail("--fault-delay: " + why);
            c.faults.delay_ms = static_cast<uint32_t>(n);
            break;
        case kFaultDrop:
            c.faults.drop = true;
            break;
        case kFaultHdrStatus:
            if (!need(0xFFFFFFFF)) return fail("--fault-hdr-status: " + why);
            c.faults.hdr_status = static_cast<uint32_t>(n);
            break;
        case kFaultTlvStatus:
            if (!need(0xFFFFFFFF)) return fail("--fault-tlv-status: " + why);
            c.faults.tlv_status = static_cast<uint32_t>(n);
            break;
        case kFaultOpcode:
            if (!need(0xFFFFFFFF)) return fail("--fault-opcode: " + why);
            c.faults.only_opcode = static_cast<uint32_t>(n);
            break;
        case kFaultType:
            // Types are 16 bits wide: 65535 is accepted, while 65536 is refused, which the cast
            // would otherwise turn into type 0.
            if (!need(0xFFFF)) return fail("--fault-type: " + why);
            c.faults.only_type = static_cast<uint16_t>(n);
            break;
        case kCapture:
            // An empty capture_path means that no capture is wanted, so without this check
            // "--capture=" would be ignored without a word. The same holds for --group and
            // --replay below.
            if (!*optarg) return fail("--capture: the file name is empty");
            c.capture_path = optarg;
            break;
        case kGroup:
            if (!*optarg) return fail("--group: the group name is empty");
            c.group = optarg;
            break;
        case kReplay:
            if (!*optarg) return fail("--replay: the file name is empty");
            c.replay_path = optarg;
            break;
        case kReplayStrict:
            c.replay_strict = true;
            break;
        case kCaptureMaxSize:
            // Only the lower bound restricts anything here, since the field is as wide as the
            // parsed number and needs no cast.
            if (!need(UINT64_MAX, kMinCaptureMax))
                return fail(std::string("--capture-max-size: ") + why);
            c.capture_max_size = n;
            break;
        case ':':
            return fail("option " + name + " needs an argument");
        default:
            return fail("unknown option " + name);
        }
    }
    // GNU getopt moves operands behind the options as it scans, so once the loop ends optind
    // stands at the first of them. None is accepted, and the first is named in the error.
    if (optind < argc) return fail(std::string("unexpected argument ") + argv[optind]);
    // Checked after the loop so that it covers each source of the path at once, and so that an
    // empty --store can still be replaced by a later one.
    if (c.store_path.empty()) return fail("the store file name is empty");
    // Waits for the end of the loop because --replay may follow --replay-strict on the command
    // line.
    if (c.replay_strict && c.replay_path.empty())
        return fail("--replay-strict: only with --replay FILE");
    // Detached, standard output is /dev/null.
    if (c.capture_path == "-" && !c.foreground)
        return fail("--capture -: standard output leads nowhere once bootvard detaches; add "
                    "--foreground, or capture to a file");
    // exit_code is still -1 and message empty here, which tells the caller to start the service
    // with config.
    return o;
}

}  // namespace bvd
