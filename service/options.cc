// Command-line options of bootvard.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "store.h"

namespace bvd {

namespace {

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
};

constexpr struct option kOptions[] = {
    {"store", required_argument, nullptr, 's'},
    {"alt-node", no_argument, nullptr, 'a'},
    {"foreground", no_argument, nullptr, 'f'},
    {"control", required_argument, nullptr, 'c'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"max-store-size", required_argument, nullptr, kMaxStoreSize},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"ready-fd", required_argument, nullptr, kReadyFd},
    {"fault-delay", required_argument, nullptr, kFaultDelay},
    {"fault-drop", no_argument, nullptr, kFaultDrop},
    {"fault-hdr-status", required_argument, nullptr, kFaultHdrStatus},
    {"fault-tlv-status", required_argument, nullptr, kFaultTlvStatus},
    {"fault-opcode", required_argument, nullptr, kFaultOpcode},
    {"fault-type", required_argument, nullptr, kFaultType},
    {nullptr, 0, nullptr, 0},
};

// A whole number in decimal, or hexadecimal with 0x, up to `max`.
bool number(const char *text, unsigned long long max, unsigned long long &out) {
    if (!text || !*text || *text == '-' || *text == '+') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

const char *usage() {
    return "Usage: bootvard [OPTION]...\n"
           "Serves the boot-variable requests of SAP 80 on node 0xFE000000 from a store file.\n"
           "\n"
           "  -s, --store FILE         the store file (default: $BOOTVAR_STORE, else\n"
           "                           /var/lib/bootvard/store.json)\n"
           "      --max-store-size N   refuse a store file of more than N bytes\n"
           "                           (default 16777216, 16 MiB)\n"
           "  -a, --alt-node           also serve node 0xFE000001\n"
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
           "      --fault-delay MS     answer MS milliseconds late\n"
           "      --fault-drop         do not answer\n"
           "      --fault-hdr-status N answer with message-header status N (clear-all and\n"
           "                           autocopy status: answer word N)\n"
           "      --fault-tlv-status N answer with TLV status N\n"
           "      --fault-opcode N     only requests of opcode N suffer the faults\n"
           "      --fault-type T       only boot-variable requests of TLV type T do\n"
           "  -h, --help               show this help and exit\n"
           "\n"
           "Numbers are decimal, or hexadecimal with 0x. SIGHUP reloads the store;\n"
           "SIGTERM and SIGINT stop the service. Detached, the service's lines go to\n"
           "$ORLO_SYSLOG_FILE, else to syslog.\n";
}

Options parse_options(int argc, char **argv) {
    Options o;
    Config &c = o.config;
    const char *env = std::getenv(bvstore::kPathEnv);
    c.store_path = env && *env ? env : bvstore::kDefaultPath;

    auto fail = [&](std::string why) {
        o.exit_code = 2;
        o.message = "bootvard: " + why + "\nTry 'bootvard --help'.\n";
        return o;
    };
    optind = 0;  // parse from the start, also when called more than once
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":s:afc:vh", kOptions, nullptr)) != -1) {
        unsigned long long n = 0;
        auto need = [&](unsigned long long max) { return number(optarg, max, n); };
        std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (opt) {
        case 's':
            c.store_path = optarg;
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
        case 'h':
            o.exit_code = 0;
            o.message = usage();
            return o;
        case kMaxStoreSize:
            if (!need(SIZE_MAX) || n == 0) return fail("--max-store-size takes a number of bytes above 0");
            c.max_store_size = static_cast<size_t>(n);
            break;
        case kPidFile:
            c.pid_file = optarg;
            break;
        case kReadyFd:
            if (!need(0x7FFFFFFF)) return fail("--ready-fd takes a descriptor number");
            c.ready_fd = static_cast<int>(n);
            break;
        case kFaultDelay:
            if (!need(0xFFFFFFFF)) return fail("--fault-delay takes milliseconds");
            c.faults.delay_ms = static_cast<uint32_t>(n);
            break;
        case kFaultDrop:
            c.faults.drop = true;
            break;
        case kFaultHdrStatus:
            if (!need(0xFFFFFFFF)) return fail("--fault-hdr-status takes a 32-bit number");
            c.faults.hdr_status = static_cast<uint32_t>(n);
            break;
        case kFaultTlvStatus:
            if (!need(0xFFFFFFFF)) return fail("--fault-tlv-status takes a 32-bit number");
            c.faults.tlv_status = static_cast<uint32_t>(n);
            break;
        case kFaultOpcode:
            if (!need(0xFFFFFFFF)) return fail("--fault-opcode takes a 32-bit number");
            c.faults.only_opcode = static_cast<uint32_t>(n);
            break;
        case kFaultType:
            if (!need(0xFFFF)) return fail("--fault-type takes a 16-bit number");
            c.faults.only_type = static_cast<uint16_t>(n);
            break;
        case ':':
            return fail("option " + name + " needs an argument");
        default:
            return fail("unknown option " + name);
        }
    }
    if (optind < argc) return fail(std::string("unexpected argument ") + argv[optind]);
    if (c.store_path.empty()) return fail("the store file name is empty");
    return o;
}

}  // namespace bvd
