// Load on a running bootvard, for the figures of docs/RELIABILITY.md
// (scripts/bootvard-figures.sh): never a test. It talks to bootvard over
// the host transport of the environment (MTS_RUNTIME_DIR) and reads the
// service's memory and CPU time from /proc.
//
//   bootvard_load PID held COUNT SIZE      COUNT send-only queries of SIZE bytes
//   bootvard_load PID stalled QUEUES PER SECONDS
//                                          QUEUES clients send PER queries each
//                                          and never read; CPU over SECONDS
//   bootvard_load PID malformed COUNT      COUNT malformed requests, answers read
//   bootvard_load PID clear                one clear-all and its answer
//   bootvard_load PID memory               the service's memory now
//   bootvard_load PID rtt COUNT [IMAGE]    COUNT queries (or image checks of
//                                          IMAGE) one after the other: the
//                                          round trip's median and 99th
//                                          percentile
//   bootvard_load PID share QUEUES PER BURSTS BURST [GAP [PAUSE]]
//                                          QUEUES clients send PER queries
//                                          each and never read, and keep
//                                          sending (a query every GAP
//                                          microseconds, default 0: as fast
//                                          as they can) while another sends
//                                          BURSTS bursts of BURST queries and
//                                          reads the answers, PAUSE
//                                          milliseconds after each burst
//                                          (default 0), so that its queue
//                                          fills: what it lost, and the round
//                                          trip's median and 99th percentile
//   bootvard_load PID claimed HOSTILE CALLS SECONDS
//                                          a connection of its own claims the
//                                          address of a client queue (node
//                                          0x11 SAP 40001), sends HOSTILE
//                                          queries and never reads; that
//                                          client then makes CALLS queries one
//                                          after the other, for SECONDS at
//                                          most in all: how many were
//                                          answered, and their round trips;
//                                          then SIGTERM to PID, while the
//                                          connection is there: how long until
//                                          it has gone
//   bootvard_load PID hog UID GID CALLS    a child of user UID (group GID, which
//                                          may reach the service) opens as many
//                                          connections to the service as it
//                                          may, its descriptor limit raised to
//                                          the hard one, and sends nothing on
//                                          them; meanwhile CALLS calls, each on
//                                          a queue of its own, wait 60 units
//                                          each: how many were answered, the
//                                          longest, and how many were still
//                                          blocked after 15 s; then SIGTERM to
//                                          PID, while the child holds them
//   bootvard_load PID plug CALLS           a socket at the address of node 0x11
//                                          SAP 40002 that never accepts, its
//                                          backlog full; a connection of its
//                                          own sends a query that claims that
//                                          address and ends at once; then CALLS
//                                          queries, and SIGTERM to PID: how
//                                          long until it has gone
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bootvar.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mts.h>
#include "platform/mts/wire.h"
#include "tests/support/raw_peer.h"

namespace {

constexpr mts_addr kService = {BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP};

long status_kib(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

void print_memory(pid_t pid, const char *when) {
    std::printf("%s: VmRSS %ld KiB, VmHWM %ld KiB\n", when, status_kib(pid, "VmRSS:"),
                status_kib(pid, "VmHWM:"));
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    v = htonl(v);
    std::memcpy(&b[at], &v, 4);
}

void put_be16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    v = htons(v);
    std::memcpy(&b[at], &v, 2);
}

// A request of `size` bytes (at least its headers) with one TLV of `type`,
// its payload zero.
std::vector<uint8_t> request(uint16_t type, size_t size) {
    std::vector<uint8_t> b(std::max<size_t>(size, 24), 0);
    put_be32(b, 0, BOOTVAR_MSG_MAGIC);
    put_be16(b, 4, BOOTVAR_MSG_VERSION);
    put_be16(b, 6, BOOTVAR_MSG_HDR_LEN);
    put_be32(b, 8, static_cast<uint32_t>(b.size() - 16));
    put_be16(b, 16, type);
    put_be16(b, 18, static_cast<uint16_t>(b.size() - 24));
    return b;
}

// A valid query of `size` bytes: a TLV longer than its type's payload.
std::vector<uint8_t> query(size_t size) {
    std::vector<uint8_t> b = request(BOOTVAR_TLV_QUERY, std::max<size_t>(size, 36));
    const uint32_t magic = BOOTVAR_QUERY_MAGIC;
    std::memcpy(&b[24], &magic, 4);
    put_be32(b, 28, 1);
    put_be32(b, 32, 2);
    return b;
}

// An image check of `image`.
std::vector<uint8_t> image_check(const std::string &image) {
    std::vector<uint8_t> b = request(BOOTVAR_TLV_CHK_IMG, 24 + sizeof(bootvar_check_rec));
    std::memcpy(&b[24 + offsetof(bootvar_check_rec, subject)], image.data(),
                std::min(image.size(), sizeof(bootvar_check_rec::subject) - 1));
    return b;
}

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The median and 99th percentile of round trips, in microseconds.
void print_round_trips(std::vector<double> us, const char *what) {
    if (us.empty()) {
        std::printf("%s: none\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("%s: %zu round trips, median %.1f us, p99 %.1f us\n", what, us.size(), us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

int open_queue() {
    int q = mts_queue_open(1, 0);
    if (q < 0) {
        std::perror("mts_queue_open");
        std::exit(1);
    }
    return q;
}

bool send(int q, uint32_t opcode, const std::vector<uint8_t> &bytes, uint32_t *token = nullptr) {
    mts_msg m;
    if (mts_send(q, kService, opcode, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()),
                 &m, 0, 0) != 0)
        return false;
    if (token) *token = mts_rr_token_get(&m);
    mts_drop(q, &m);
    return true;
}

// Takes whatever answers wait on the queue, without waiting.
int drain(int q) {
    int n = 0;
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    mts_msg m;
    while (mts_recv(q, &m, &opts) == 0) {
        mts_drop(q, &m);
        ++n;
    }
    return n;
}

// The socket of the queue at `at` in the environment's runtime directory.
std::string socket_path(mts_addr at) {
    const char *dir = std::getenv("MTS_RUNTIME_DIR");
    return rawpeer::socket_path(dir ? dir : ".", at);
}

// A connection of its own to the service, as a peer that writes its own
// messages has it; -1 when none can be made. Without `wait`, a service
// that takes no connection now is not waited for.
int raw_connection(bool wait = true) {
    if (!wait) return rawpeer::connection(socket_path(kService));
    const sockaddr_un a = rawpeer::address_of(socket_path(kService));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a query on a connection of its own that says it comes from `from`;
// false when the service has left no room on it for 5 s.
bool send_claiming(int fd, mts_addr from, uint32_t token, const std::vector<uint8_t> &bytes) {
    return rawpeer::send_claiming(fd, from, token, bytes.data(), bytes.size(), MTS_OPC_BOOTVAR);
}

// One query on queue q and its answer, waiting `units` at most: the round
// trip in microseconds, or -1 without an answer.
double round_trip(int q, const std::vector<uint8_t> &bytes, uint32_t units) {
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = units;
    uint32_t token = 0;
    const auto t0 = Clock::now();
    if (!send(q, MTS_OPC_BOOTVAR, bytes, &token)) return -1;
    opts.word[MTS_RECV_OPT_TOKEN] = token;
    mts_msg m;
    if (mts_recv(q, &m, &opts) != 0) return -1;
    mts_drop(q, &m);
    return micros(Clock::now() - t0);
}

// A call as a program makes it: a queue of its own (so a connection of its
// own), one query, 60 units for its answer. Run in a child, so that a call
// that hangs can be told from one that fails: 0 answered, 1 not; after
// `patience` still running, killed and counted as blocked (2).
int one_call(std::chrono::seconds patience, double *took_ms) {
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int q = mts_queue_open(1, 0);
        ::_exit(q >= 0 && round_trip(q, query(36), 60) >= 0 ? 0 : 1);
    }
    int status = 0;
    int outcome = 2;
    while (Clock::now() - t0 < patience) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            outcome = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (outcome == 2) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    *took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return outcome;
}

// Whether the process has ended (gone, or a zombie that its parent has not
// waited for yet).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() || all[close + 2] == 'Z' || all[close + 2] == 'X';
}

// Sends SIGTERM to bootvard and says how long it took to end (10 s at most).
void stop_and_time(pid_t pid) {
    const auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    while (!ended(pid) && Clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (ended(pid)) std::printf("SIGTERM: bootvard ended after %.0f ms\n", ms);
    else std::printf("SIGTERM: bootvard still running after %.0f ms\n", ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: see the head of bench/bootvard_load.cc\n");
        return 2;
    }
    const pid_t pid = std::atoi(argv[1]);
    const std::string mode = argv[2];
    auto arg = [&](int i) { return i < argc ? std::strtoul(argv[i], nullptr, 0) : 0ul; };

    if (mode == "memory") {
        print_memory(pid, "now");
    } else if (mode == "held") {
        const unsigned long count = arg(3), size = arg(4);
        int q = open_queue();
        print_memory(pid, "before");
        const auto bytes = query(size);
        unsigned long sent = 0;
        for (; sent < count; ++sent) {
            if (!send(q, MTS_OPC_BOOTVAR, bytes)) break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("%lu queries of %zu bytes sent\n", sent, bytes.size());
        print_memory(pid, "after");
    } else if (mode == "stalled") {
        const unsigned long queues = arg(3), per = arg(4), seconds = arg(5);
        std::vector<int> qs;
        const auto bytes = query(36);
        unsigned long sent = 0;
        for (unsigned long i = 0; i < queues; ++i) {
            qs.push_back(open_queue());
            for (unsigned long k = 0; k < per; ++k) sent += send(qs.back(), MTS_OPC_BOOTVAR, bytes);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long ticks = ::sysconf(_SC_CLK_TCK);
        const long t0 = cpu_ticks(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long used = cpu_ticks(pid) - t0;
        std::printf("%lu queues sent %lu requests and read none; bootvard used %.1f%% of a core over %lu s\n",
                    queues, sent, 100.0 * static_cast<double>(used) / static_cast<double>(ticks * static_cast<long>(seconds)),
                    seconds);
        print_memory(pid, "bootvard");
    } else if (mode == "malformed") {
        const unsigned long count = arg(3);
        int q = open_queue();
        const std::vector<uint8_t> garbage{0x0a, 0x1b, 0x2c};
        unsigned long answers = 0;
        for (unsigned long i = 0; i < count; ++i) {
            while (!send(q, MTS_OPC_BOOTVAR, garbage)) answers += drain(q);
            answers += drain(q);
        }
        for (int i = 0; i < 100 && answers < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answers += drain(q);
        }
        std::printf("%lu malformed requests sent, %lu answers\n", count, answers);
    } else if (mode == "clear") {
        int q = open_queue();
        uint32_t token = 0;
        if (!send(q, MTS_OPC_BOOTVAR_CLEAR_ALL, {}, &token)) return 1;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = 60;
        opts.word[MTS_RECV_OPT_TOKEN] = token;
        mts_msg m;
        if (mts_recv(q, &m, &opts) != 0) {
            std::perror("clear-all: no answer");
            return 1;
        }
        uint32_t word = 0;
        std::memcpy(&word, mts_payload_get(&m), 4);
        std::printf("clear-all answered 0x%08x\n", ntohl(word));
        mts_drop(q, &m);
    } else if (mode == "rtt") {
        const unsigned long count = arg(3);
        const auto bytes = argc > 4 ? image_check(argv[4]) : query(36);
        int q = open_queue();
        std::vector<double> us;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = 60;
        for (unsigned long i = 0; i < count; ++i) {
            uint32_t token = 0;
            const auto t0 = Clock::now();
            if (!send(q, MTS_OPC_BOOTVAR, bytes, &token)) return 1;
            opts.word[MTS_RECV_OPT_TOKEN] = token;
            mts_msg m;
            if (mts_recv(q, &m, &opts) != 0) {
                std::perror("no answer");
                return 1;
            }
            us.push_back(micros(Clock::now() - t0));
            mts_drop(q, &m);
        }
        print_round_trips(us, argc > 4 ? "image checks" : "queries");
    } else if (mode == "share") {
        const unsigned long queues = arg(3), per = arg(4), bursts = arg(5), burst = arg(6), gap = arg(7),
                            pause = arg(8);
        const auto bytes = query(36);
        std::vector<int> qs;
        for (unsigned long i = 0; i < queues; ++i) {
            qs.push_back(open_queue());
            for (unsigned long k = 0; k < per; ++k) send(qs.back(), MTS_OPC_BOOTVAR, bytes);
        }
        // The queues that never read go on sending.
        std::atomic<bool> done{false};
        std::thread flood([&] {
            for (size_t i = 0; !qs.empty() && !done; ++i) {
                send(qs[i % qs.size()], MTS_OPC_BOOTVAR, bytes);
                if (gap) std::this_thread::sleep_for(std::chrono::microseconds(gap));
            }
        });
        int q = open_queue();
        std::vector<double> us;
        unsigned long lost = 0;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = 2;
        for (unsigned long b = 0; b < bursts; ++b) {
            std::map<uint32_t, Clock::time_point> sent;
            for (unsigned long k = 0; k < burst; ++k) {
                uint32_t token = 0;
                const auto t0 = Clock::now();
                if (send(q, MTS_OPC_BOOTVAR, bytes, &token)) sent[token] = t0;
            }
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            unsigned long got = 0;
            while (got < sent.size()) {
                mts_msg m;
                if (mts_recv(q, &m, &opts) != 0) break;  // 2 s without one: the rest are lost
                auto it = sent.find(mts_rr_token_get(&m));
                if (it != sent.end()) {
                    us.push_back(micros(Clock::now() - it->second));
                    ++got;
                }
                mts_drop(q, &m);
            }
            lost += burst - got;
        }
        done = true;
        flood.join();
        std::printf("%lu queues that never read; a client sent %lu bursts of %lu and lost %lu answers\n", queues,
                    bursts, burst, lost);
        print_round_trips(us, "its answers");
    } else if (mode == "claimed") {
        const unsigned long hostile = arg(3), calls = arg(4), seconds = arg(5);
        constexpr mts_addr kVictim{0x11, 40001};
        const int victim = mts_queue_open(kVictim.node, kVictim.sap);
        const int fd = raw_connection();
        if (victim < 0 || fd < 0) {
            std::perror("claimed: no victim queue or no connection");
            return 1;
        }
        const auto bytes = query(36);
        unsigned long sent = 0;
        for (; sent < hostile && send_claiming(fd, kVictim, static_cast<uint32_t>(sent + 1), bytes); ++sent) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> us;
        const auto t0 = Clock::now();
        const auto budget = std::chrono::seconds(seconds);
        double first_ms = -1;
        for (unsigned long i = 0; i < calls && Clock::now() - t0 < budget; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(budget - (Clock::now() - t0));
            const double rt = round_trip(victim, bytes, static_cast<uint32_t>(std::max<long>(1, left.count())));
            if (rt < 0) break;
            if (first_ms < 0) first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            us.push_back(rt);
        }
        std::printf("a connection claiming the victim's address sent %lu queries and read none; the victim was "
                    "answered %zu of %lu times in %.1f s",
                    sent, us.size(), calls,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        if (!us.empty()) std::printf(", the first after %.2f ms", first_ms);
        std::printf("\n");
        if (!us.empty()) std::printf("victim's longest round trip: %.1f us\n", *std::max_element(us.begin(), us.end()));
        print_round_trips(us, "victim's answers");
        stop_and_time(pid);
        ::close(fd);
    } else if (mode == "hog") {
        const uid_t uid = static_cast<uid_t>(arg(3));
        const gid_t gid = static_cast<gid_t>(arg(4));
        const unsigned long calls = arg(5);
        int told[2], stop[2];
        if (::pipe(told) != 0 || ::pipe(stop) != 0) return 1;
        const pid_t hog = ::fork();
        if (hog == 0) {
            ::close(stop[1]);
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
            struct rlimit lim;
            if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
                lim.rlim_cur = lim.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &lim);
            }
            std::vector<int> fds;
            for (;;) {
                const int fd = raw_connection(false);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            const int why = errno;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            size_t open = 0;
            for (int fd : fds) {
                char c;
                if (::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
            }
            std::printf("uid %u opened %zu connections (then: %s); %zu of them are still open\n",
                        static_cast<unsigned>(uid), fds.size(), std::strerror(why), open);
            std::fflush(stdout);
            char c = 1;
            if (::write(told[1], &c, 1) != 1) ::_exit(1);
            if (::read(stop[0], &c, 1) < 0) ::_exit(1);
            ::_exit(0);
        }
        ::close(stop[0]);
        char c;
        if (::read(told[0], &c, 1) != 1) {
            std::fprintf(stderr, "hog: the child did not say how many it holds\n");
            return 1;
        }
        unsigned long answered = 0, blocked = 0;
        double longest = 0;
        for (unsigned long i = 0; i < calls; ++i) {
            double took = 0;
            const int outcome = one_call(std::chrono::seconds(15), &took);
            answered += outcome == 0;
            blocked += outcome == 2;
            longest = std::max(longest, took);
        }
        std::printf("%lu of %lu calls answered; the longest took %.0f ms; %lu still blocked after 15 s\n",
                    answered, calls, longest, blocked);
        stop_and_time(pid);
        ::close(stop[1]);
        ::waitpid(hog, nullptr, 0);
    } else if (mode == "plug") {
        const unsigned long calls = arg(3);
        constexpr mts_addr kPlug{0x11, 40002};
        const rawpeer::Plug plug(socket_path(kPlug));
        if (!plug.full()) {
            std::perror("plug: cannot listen");
            return 1;
        }
        const int fd = raw_connection();
        if (fd < 0 || !send_claiming(fd, kPlug, 1, query(36))) {
            std::perror("plug: cannot send");
            return 1;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        unsigned long answered = 0;
        double longest = 0;
        for (unsigned long i = 0; i < calls; ++i) {
            double took = 0;
            answered += one_call(std::chrono::seconds(15), &took) == 0;
            longest = std::max(longest, took);
        }
        std::printf("a query claimed the address of a socket that never accepts, %zu connections in its backlog; "
                    "then %lu of %lu calls answered, the longest in %.0f ms\n",
                    plug.backlog(), answered, calls, longest);
        stop_and_time(pid);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
