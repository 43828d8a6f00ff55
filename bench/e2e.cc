// End-to-end figures through the host transport and bootvard:
//
//  1. the round trip of a synchronous bootvar_is_set, beside a bare round
//     trip of the same bytes over a Unix datagram socket pair between two
//     processes, measured in the same run, in alternating batches; and
//     that of a synchronous bootvar_get_uri (the URI and the software
//     identifier), beside bare round trips over a SOCK_SEQPACKET pair, of
//     the presence test's 96 bytes and of the URI lookup's 360;
//  2. asynchronous throughput with 1, 10, 100 and 1,000 requests in flight
//     (mode 1 and a receive/dispatch loop);
//  3. the cost of a token-matched round trip while 10 to 100,000 unrelated
//     messages are kept on the client's queue;
//  4. the round trip to a bootvard that captures every message (--capture),
//     beside one to a bootvard that does not, in alternating batches;
//  5. 1, 16, 64 and 256 client processes making synchronous bootvar_is_set
//     calls at once, beside as many processes making the same round trips
//     to two bare single-threaded echo servers: one over one AF_UNIX
//     datagram socket (recvfrom/sendto), and one that waits in epoll over a
//     SOCK_SEQPACKET connection per client (recv/send), alternating, with
//     the system CPU time per call of every process involved;
//  6. 16 such clients alone, beside one client that floods bootvard with
//     requests through the transport, and beside one that sends requests on
//     its own connection and never reads.
//
// Figures only, never a verdict.
//
//   bootvar_e2e [--quick] [--count N]... [--peer NAME]... [--rounds R] [--seconds S]
//               [round] [async] [kept] [capture] [clients] [flood]
//
// --count N (repeated) runs section 5 with N clients alone, and --peer
// (datagram, epoll or bootvard; repeated) with those servers alone, for a
// profile;
// --rounds and --seconds set how many runs of how long sections 5 and 6
// alternate (9 of 1 s: with one client a run moves most with where the
// scheduler puts the processes, and the median of nine holds steadier than
// that of three; --quick: 3 of 0.5 s).
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <bootvar.h>
#include <bvinfo.h>
#include <mts.h>
#include "platform/mts/wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr char kName[] = "BOOT";
constexpr char kSwid[] = "bootimg-1";
constexpr uint32_t kSelector = 3;
constexpr uint32_t kClientNode = 0x11;
constexpr uint32_t kClientSap = 40000;
constexpr uint32_t kNoiseNode = 0x22;
constexpr uint32_t kNoiseOpcode = 4242;
constexpr int kReadyFd = 3;
constexpr uint32_t kRecvFlags = 1;
constexpr uint32_t kRecvTimeout = 60;

bool g_quick = false;
std::atomic<uint64_t> g_replies{0};

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The client runs on one CPU and its peers (bootvard, the echo process) on
// another, so that every round trip pays the same cross-CPU wake-up and
// the figures do not depend on where the scheduler happens to put them.
int g_client_cpu = -1, g_peer_cpu = -1;
// Where the many clients of sections 5 and 6 run: every CPU but the peers'.
// A client on the server's CPU would take turns with it there: its round
// trips would cost no cross-CPU wake-up, and the server would lose its
// time to it, both as the scheduler happens to place it.
cpu_set_t g_all_cpus;

void choose_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    g_all_cpus = set;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (g_client_cpu < 0)
            g_client_cpu = c;
        else if (g_peer_cpu < 0)
            g_peer_cpu = c;
    }
    if (g_peer_cpu >= 0) CPU_CLR(g_peer_cpu, &g_all_cpus);
}

void pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
}

// CPU time of the calling process, user and system, in seconds.
double cpu_seconds() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bootvar_e2e: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

// ---- bootvard -------------------------------------------------------------

pid_t start_bootvard(const std::string &store, const std::vector<std::string> &extra = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        pin(g_peer_cpu);
        ::dup2(ready[1], kReadyFd);
        const std::string fd = std::to_string(kReadyFd);
        std::vector<std::string> args{"bootvard", "--foreground", "--store",
                                      store,      "--ready-fd",   fd};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(BOOTVAR_E2E_BOOTVARD, argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string said;
    char buf[16];
    struct pollfd p = {ready[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (said != "ready\n") {
        std::fprintf(stderr, "bootvard did not start\n");
        std::exit(1);
    }
    return pid;
}

// ---- 1. round trip ---------------------------------------------------------

// The bytes the library sends for the presence test of kName/kSelector: a
// request of 96 bytes, echoed back whole by the peer.
std::vector<unsigned char> is_set_request() {
    std::vector<unsigned char> b(96, 0);
    const unsigned char hdr[] = {0x0A, 0x1B, 0x2C, 0x3D, 0, 1, 0, 16, 0, 0, 0, 80, 0, 0, 0, 0,
                                 0,    2,    0,    72,   0, 0, 0, 0};
    std::memcpy(b.data(), hdr, sizeof hdr);
    std::memcpy(b.data() + 24, kName, sizeof kName);
    b[24 + 64 + 3] = kSelector;
    return b;
}

struct bare_pair {
    int fd = -1;
    pid_t child = -1;
};

// The echo peer. As a diagnosis of the difference, it can also wait the way
// bootvard does: in epoll_wait() on one set that holds an epoll descriptor
// over the socket (as the queue's descriptor is), a signalfd and an inotify
// descriptor watching the store's folder, with a non-blocking receive
// after it.
bare_pair start_echo(bool like_bootvard, const std::string &store_folder, int type = SOCK_DGRAM) {
    int sv[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        pin(g_peer_cpu);
        ::close(sv[0]);
        const int queue = ::epoll_create1(EPOLL_CLOEXEC);
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGUSR1);
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        const int sig = ::signalfd(-1, &signals, SFD_CLOEXEC);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        if (queue < 0 || set < 0 || watch < 0 || sig < 0 ||
            ::inotify_add_watch(watch, store_folder.c_str(), IN_MODIFY | IN_MOVED_TO) < 0 ||
            ::epoll_ctl(queue, EPOLL_CTL_ADD, sv[1], &ev) != 0 ||
            ::epoll_ctl(set, EPOLL_CTL_ADD, queue, &ev) != 0 ||
            ::epoll_ctl(set, EPOLL_CTL_ADD, watch, &ev) != 0 ||
            ::epoll_ctl(set, EPOLL_CTL_ADD, sig, &ev) != 0)
            ::_exit(1);
        unsigned char buf[2048];
        for (;;) {
            if (like_bootvard) {
                struct epoll_event ready[4];
                if (::epoll_wait(set, ready, 4, -1) < 0) ::_exit(1);
            }
            const ssize_t n = ::recv(sv[1], buf, sizeof buf, like_bootvard ? MSG_DONTWAIT : 0);
            if (n <= 0) ::_exit(0);  // the empty datagram that ends the run
            if (::send(sv[1], buf, static_cast<size_t>(n), 0) != n) ::_exit(1);
        }
    }
    ::close(sv[1]);
    return {sv[0], pid};
}

void stop_echo(const bare_pair &echo) {
    // A datagram peer sees no end of file: an empty datagram tells it to
    // stop (a SEQPACKET peer reads the end of file as the same 0).
    (void)::send(echo.fd, "", 0, 0);
    ::close(echo.fd);
    ::waitpid(echo.child, nullptr, 0);
}

double bare_batch(const bare_pair &p, const std::vector<unsigned char> &req, int n) {
    unsigned char buf[2048];
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
        if (::send(p.fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
            die("send");
        if (::recv(p.fd, buf, sizeof buf, 0) != static_cast<ssize_t>(req.size())) die("recv");
    }
    return seconds_since(t0) / n;
}

double library_batch(int n) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
        uint32_t v = 0;
        if (bootvar_is_set(kName, kSelector, &v, BOOTVAR_MODE_SYNC) != BOOTVAR_OK || v != 1) {
            std::fprintf(stderr, "bootvar_is_set failed\n");
            std::exit(1);
        }
    }
    return seconds_since(t0) / n;
}

// The bytes of the URI lookup of kName/kSelector: a request of 360 bytes
// (message header, TLV header, the 336-byte record), as long as its reply.
std::vector<unsigned char> get_uri_request() {
    std::vector<unsigned char> b(360, 0);
    const unsigned char hdr[] = {0x0A, 0x1B, 0x2C, 0x3D, 0, 1, 0, 16, 0, 0, 1, 0x58, 0, 0, 0, 0,
                                 0,    1,    1,    0x50, 0, 0, 0, 0};
    std::memcpy(b.data(), hdr, sizeof hdr);
    std::memcpy(b.data() + 24, kName, sizeof kName);
    b[24 + 328 + 3] = kSelector;
    return b;
}

// Synchronous URI lookups: the service's round trip, then the identifier
// from the info library.
double get_uri_batch(int n) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
        char uri[256], swid[256];
        if (bootvar_get_uri(kName, kSelector, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC) !=
                BOOTVAR_OK ||
            std::strcmp(swid, kSwid) != 0) {
            std::fprintf(stderr, "bootvar_get_uri failed\n");
            std::exit(1);
        }
    }
    return seconds_since(t0) / n;
}

void round_trip(const std::string &store_folder) {
    const bare_pair echo = start_echo(false, store_folder);
    const bare_pair polled = start_echo(true, store_folder);
    const bare_pair packets = start_echo(false, store_folder, SOCK_SEQPACKET);
    const auto req = is_set_request(), uri_req = get_uri_request();
    const int batch = g_quick ? 2000 : 5000;
    const int rounds = g_quick ? 5 : 15;
    bare_batch(echo, req, batch / 10);  // warm every path
    bare_batch(polled, req, batch / 10);
    bare_batch(packets, req, batch / 10);
    bare_batch(packets, uri_req, batch / 10);
    library_batch(batch / 10);
    get_uri_batch(batch / 10);
    // Each round runs the batches one after the other, so that a ratio
    // taken within a round compares runs under the same load of the
    // machine.
    std::vector<double> bare, lib, like, lib_ratio, like_ratio;
    std::vector<double> packet, packet_uri, uri, lib_packet_ratio, uri_ratio, uri_ratio_96, uri_vs_is_set;
    for (int r = 0; r < rounds; ++r) {
        bare.push_back(bare_batch(echo, req, batch));
        lib.push_back(library_batch(batch));
        like.push_back(bare_batch(polled, req, batch));
        packet.push_back(bare_batch(packets, req, batch));
        packet_uri.push_back(bare_batch(packets, uri_req, batch));
        uri.push_back(get_uri_batch(batch));
        lib_ratio.push_back(lib.back() / bare.back());
        like_ratio.push_back(like.back() / bare.back());
        lib_packet_ratio.push_back(lib.back() / packet.back());
        uri_ratio.push_back(uri.back() / packet_uri.back());
        uri_ratio_96.push_back(uri.back() / packet.back());
        uri_vs_is_set.push_back(uri.back() / lib.back());
    }
    stop_echo(echo);
    stop_echo(polled);
    stop_echo(packets);
    const double b = median(bare) * 1e6, l = median(lib) * 1e6, p = median(like) * 1e6;
    std::printf("Round trip (%d rounds of six batches of %d: median time, median ratio of a "
                "round)\n",
                rounds, batch);
    std::printf("%-62s %9s %7s\n", "path", "us/trip", "ratio");
    std::printf("%-62s %9.2f %7.2f\n", "bare: 96 bytes over a socket pair, 2 processes", b, 1.0);
    std::printf("%-62s %9.2f %7.2f   (target <= 1.10)\n",
                "bootvar_is_set, mode 0, host transport, bootvard", l, median(lib_ratio));
    std::printf("%-62s %9.2f %7.2f\n",
                "bare, peer waits like bootvard (epoll: queue, store, signals)", p,
                median(like_ratio));
    std::printf("%-62s %9.2f %7.2f\n", "bare: 96 bytes over a SEQPACKET pair", median(packet) * 1e6, 1.0);
    std::printf("%-62s %9.2f %7.2f\n", "bootvar_is_set against it", l, median(lib_packet_ratio));
    std::printf("%-62s %9.2f %7.2f\n", "bare: 360 bytes (a URI lookup's) over a SEQPACKET pair",
                median(packet_uri) * 1e6, 1.0);
    std::printf("%-62s %9.2f %7.2f   (target <= 1.10)\n",
                "bootvar_get_uri, mode 0 (URI and identifier), against it", median(uri) * 1e6,
                median(uri_ratio));
    std::printf("%-62s %9s %7.2f\n", "bootvar_get_uri against the 96-byte SEQPACKET pair", "",
                median(uri_ratio_96));
    std::printf("%-62s %9s %7.2f\n", "bootvar_get_uri against bootvar_is_set", "", median(uri_vs_is_set));
    // What the identifier costs by itself, after the reply: the info
    // library's lookup of the variable that the reply names.
    const int lookups = g_quick ? 20000 : 200000;
    const auto t0 = clock_type::now();
    for (int i = 0; i < lookups; ++i) {
        uint32_t status = 0;
        bvinfo_fetch_by_name(kName, 1);
        const char *swid = bvinfo_swid_get(&status);
        if (status != 0 || !swid || std::strcmp(swid, kSwid) != 0) {
            std::fprintf(stderr, "bvinfo lookup failed\n");
            std::exit(1);
        }
    }
    std::printf("%-62s %9.3f\n", "the identifier's lookup alone (libbvinfo), us", seconds_since(t0) / lookups * 1e6);
    std::printf("\n");
}

// ---- 2. asynchronous throughput ---------------------------------------------

bool receive_any(int q, mts_msg *msg) {
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = kRecvFlags;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kRecvTimeout;
    int rc;
    do rc = mts_recv(q, msg, &opts);
    while (rc == -1 && mts_errno_get(q) == EINTR);
    return rc == 0;
}

void send_async() {
    if (bootvar_is_set(kName, kSelector, nullptr, BOOTVAR_MODE_ASYNC) != BOOTVAR_OK) {
        std::fprintf(stderr, "asynchronous send failed\n");
        std::exit(1);
    }
}

double async_run(int q, uint64_t in_flight, uint64_t total) {
    const uint64_t base = g_replies.load();
    uint64_t sent = 0;
    const auto t0 = clock_type::now();
    for (; sent < in_flight && sent < total; ++sent) send_async();
    while (g_replies.load() - base < total) {
        mts_msg msg;
        if (!receive_any(q, &msg)) die("receive");
        if (bootvar_dispatch(&msg) != 0) mts_drop(q, &msg);
        while (sent < total && sent - (g_replies.load() - base) < in_flight) {
            send_async();
            ++sent;
        }
    }
    return total / seconds_since(t0);
}

void async_throughput(int q) {
    const uint64_t total = g_quick ? 5000 : 40000;
    std::printf("Asynchronous throughput (%llu replies each)\n",
                static_cast<unsigned long long>(total));
    std::printf("%-12s %12s %12s\n", "in flight", "replies/s", "us/reply");
    for (uint64_t k : {1u, 10u, 100u, 1000u}) {
        async_run(q, k, total / 10);  // settle
        const double rate = async_run(q, k, total);
        std::printf("%-12llu %12.0f %12.2f\n", static_cast<unsigned long long>(k), rate,
                    1e6 / rate);
    }
    std::printf("\n");
}

// ---- 3. kept messages ----------------------------------------------------------

// Sends `count` unrelated messages to the client queue from a queue of its own.
void noise(uint32_t count, std::atomic<bool> *done) {
    const int nq = mts_queue_open(kNoiseNode, 0);
    if (nq < 0) die("noise queue");
    const uint32_t word = 0x5a5a5a5a;
    for (uint32_t i = 0; i < count; ++i) {
        mts_msg sent;
        if (mts_send(nq, mts_addr{kClientNode, kClientSap}, kNoiseOpcode, &word, sizeof word,
                     &sent, 0, 0) != 0)
            die("noise send");
        mts_drop(nq, &sent);
    }
    mts_queue_close(nq);
    done->store(true);
}

void kept_messages() {
    const int trips = g_quick ? 2000 : 10000;
    const int rounds = g_quick ? 3 : 5;
    std::printf("Token-matched round trip with unrelated messages kept on the queue\n");
    std::printf("%-10s %10s %12s %14s %12s\n", "kept", "us/trip", "vs 10 kept", "client cpu us",
                "vs 10 kept");
    uint32_t kept = 0;
    double first = 0, first_cpu = 0;
    for (uint32_t level : {10u, 100u, 1000u, 10000u, 100000u}) {
        // The client's own round trips read the noise off its socket and
        // keep it, while the noise thread sends.
        std::atomic<bool> done{false};
        std::thread t(noise, level - kept, &done);
        while (!done.load()) library_batch(1);
        t.join();
        library_batch(2);  // whatever was still on the socket is kept now
        kept = level;
        std::vector<double> v, c;
        for (int r = 0; r < rounds; ++r) {
            const double c0 = cpu_seconds();
            v.push_back(library_batch(trips));
            c.push_back((cpu_seconds() - c0) / trips);
        }
        const double us = median(v) * 1e6, cpu = median(c) * 1e6;
        if (first == 0) first = us, first_cpu = cpu;
        std::printf("%-10u %10.2f %11.1f%% %14.2f %11.1f%%\n", level, us, (us / first - 1) * 100,
                    cpu, (cpu / first_cpu - 1) * 100);
    }
    std::printf("(target: within 10%% of the figure for 10 kept)\n");
}

// ---- 4. capturing -----------------------------------------------------------------

// The round trip of section 1 to two services side by side, one of which
// captures every message into a file (a second runtime directory, with a
// client queue of its own there): the library is initialised on one queue,
// then on the other, between batches.
void capture_cost(int plain_q, const std::string &tmp, const std::string &store) {
    const std::string rt = tmp + "/rt-capture", file = tmp + "/capture.pcap";
    const char *saved = std::getenv("MTS_RUNTIME_DIR");
    const std::string plain_rt = saved ? saved : "";
    ::setenv("MTS_RUNTIME_DIR", rt.c_str(), 1);
    const pid_t server =
        start_bootvard(store, {"--capture", file, "--capture-max-size", "1099511627776"});
    const int capture_q = mts_queue_open(kClientNode, kClientSap + 1);
    ::setenv("MTS_RUNTIME_DIR", plain_rt.c_str(), 1);
    if (capture_q < 0) die("client queue of the capturing service");

    const int batch = g_quick ? 2000 : 10000;
    const int rounds = g_quick ? 3 : 7;
    auto on = [](int q) {
        if (bootvarlib_init(q) != 0) die("bootvarlib_init");
    };
    on(capture_q);
    library_batch(batch / 10);
    on(plain_q);
    library_batch(batch / 10);
    std::vector<double> plain, captured;
    for (int r = 0; r < rounds; ++r) {
        on(plain_q);
        plain.push_back(library_batch(batch));
        on(capture_q);
        captured.push_back(library_batch(batch));
    }
    on(plain_q);
    mts_queue_close(capture_q);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    struct stat st {};
    ::stat(file.c_str(), &st);
    const double trips = static_cast<double>(rounds) * batch + batch / 10;

    // What a flush costs by itself: one write of a record's size to a file
    // beside the capture.
    const std::string scratch = tmp + "/writes";
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("scratch file");
    const int writes = g_quick ? 20000 : 200000;
    const std::vector<unsigned char> record(16 + 32 + 96, 0);
    const auto t0 = clock_type::now();
    for (int i = 0; i < writes; ++i)
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
            die("write");
    const double per_write = seconds_since(t0) / writes * 1e6;
    ::close(fd);
    ::unlink(scratch.c_str());

    const double p = median(plain) * 1e6, c = median(captured) * 1e6;
    std::printf("Capturing (median of %d alternating batches of %d)\n", rounds, batch);
    std::printf("%-58s %9s %7s\n", "path", "us/trip", "ratio");
    std::printf("%-58s %9.2f %7.2f\n", "bootvar_is_set, mode 0, to bootvard", p, 1.0);
    std::printf("%-58s %9.2f %7.2f\n", "the same, to bootvard --capture FILE", c, c / p);
    std::printf("capture file: %.0f bytes per round trip (two records)\n",
                static_cast<double>(st.st_size) / trips);
    std::printf("one write() of a record (%zu bytes) to a file beside it: %.2f us (%d writes)\n\n",
                record.size(), per_write, writes);
}

// ---- 5. concurrent clients ----------------------------------------------------

// System CPU time of another process so far, in seconds (clock ticks).
double process_system_seconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char *rest = read ? std::strrchr(line, ')') : nullptr;
    if (!rest) return 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    unsigned long long stime = 0;
    int field = 2;
    for (const char *p = rest + 1; *p; ++p) {
        if (*p != ' ') continue;
        if (++field == 15) {
            stime = std::strtoull(p + 1, nullptr, 10);
            break;
        }
    }
    return static_cast<double>(stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double system_seconds_self() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
}

// What one client process did within the measured time.
struct ClientReport {
    uint64_t calls;
    double system_s;
};

// One kind of client: set up in the child, then one round trip per call.
struct ClientKind {
    bool (*setup)(int index);
    bool (*call)();
};

struct Run {
    double calls_per_s;
    double system_us_per_call;  // of every process involved, servers included
};

// `clients` processes of `kind` at once for `seconds`, on every CPU, and the
// server `server`; `extra` (when not 0) runs beside them and is not counted.
Run run_clients(int clients, double seconds, pid_t server, ClientKind kind,
                pid_t (*extra)() = nullptr) {
    // Before the pipes: it must hold none of their ends.
    const pid_t beside = extra ? extra() : -1;
    int ready[2], go[2], results[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 ||
        ::pipe2(results, O_CLOEXEC) != 0)
        die("pipe");
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            (void)::sched_setaffinity(0, sizeof g_all_cpus, &g_all_cpus);
            ::close(go[1]);
            const bool ok = kind.setup(i);
            if (::write(ready[1], ok ? "r" : "x", 1) != 1 || !ok) ::_exit(1);
            char c;
            (void)::read(go[0], &c, 1);  // end of file: go
            ClientReport r{0, 0};
            const double s0 = system_seconds_self();
            const auto t0 = clock_type::now();
            while (seconds_since(t0) < seconds) {
                if (!kind.call()) ::_exit(2);
                ++r.calls;
            }
            r.system_s = system_seconds_self() - s0;
            if (::write(results[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(results[1]);
    ::close(go[0]);
    for (int i = 0; i < clients; ++i) {
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c != 'r') die("a client could not start");
    }
    const double server0 = process_system_seconds(server);
    ::close(go[1]);
    uint64_t calls = 0;
    double system_s = 0;
    for (int i = 0; i < clients; ++i) {
        ClientReport r;
        if (::read(results[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) die("a client failed");
        calls += r.calls;
        system_s += r.system_s;
    }
    system_s += process_system_seconds(server) - server0;
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    if (beside > 0) {
        ::kill(beside, SIGKILL);
        ::waitpid(beside, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(results[0]);
    return {static_cast<double>(calls) / seconds, system_s * 1e6 / static_cast<double>(calls)};
}

// The bare echo server: one AF_UNIX datagram socket, recvfrom and sendto.
std::string g_echo_path, g_scratch;
int g_bare_fd = -1;

pid_t start_bare_echo() {
    g_echo_path = g_scratch + "/echo";
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        pin(g_peer_cpu);
        ::prctl(PR_SET_NAME, "bare-datagram");  // its name in a profile
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", g_echo_path.c_str());
        ::unlink(a.sun_path);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ::_exit(1);
        unsigned char buf[2048];
        for (;;) {
            sockaddr_un from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) continue;
            (void)::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
    for (int i = 0; i < 2000 && ::access(g_echo_path.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    return pid;
}

// The bare epoll server: a listening SOCK_SEQPACKET socket and a connection
// per client, all in one level-triggered epoll set; each ready connection's
// message is received and sent back at once.
std::string g_epoll_path;
constexpr int kEpollReadyMax = 64;
constexpr int kEpollBacklog = 512;

pid_t start_bare_epoll() {
    g_epoll_path = g_scratch + "/epoll";
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        pin(g_peer_cpu);
        ::prctl(PR_SET_NAME, "bare-epoll");  // its name in a profile
        const int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", g_epoll_path.c_str());
        ::unlink(a.sun_path);
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = lfd;
        if (lfd < 0 || ep < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(lfd, kEpollBacklog) != 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) != 0)
            ::_exit(1);
        unsigned char buf[2048];
        struct epoll_event ready[kEpollReadyMax];
        for (;;) {
            const int n = ::epoll_wait(ep, ready, kEpollReadyMax, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == lfd) {
                    for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                        struct epoll_event cev = {};
                        cev.events = EPOLLIN;
                        cev.data.fd = c;
                        (void)::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0)
                    (void)::send(fd, buf, static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
                else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    ::close(fd);  // the client has gone: its entry leaves the set
            }
        }
    }
    for (int i = 0; i < 2000 && ::access(g_epoll_path.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    return pid;
}

bool epoll_setup(int) {
    g_bare_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", g_epoll_path.c_str());
    return g_bare_fd >= 0 && ::connect(g_bare_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

std::vector<unsigned char> g_request;
sockaddr_un g_echo_addr;

bool epoll_call() {
    unsigned char buf[2048];
    if (::send(g_bare_fd, g_request.data(), g_request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(g_request.size()))
        return false;
    return ::recv(g_bare_fd, buf, sizeof buf, 0) == static_cast<ssize_t>(g_request.size());
}

bool bare_setup(int index) {
    g_bare_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/c%d", g_scratch.c_str(), index);
    ::unlink(a.sun_path);
    g_echo_addr = {};
    g_echo_addr.sun_family = AF_UNIX;
    std::snprintf(g_echo_addr.sun_path, sizeof g_echo_addr.sun_path, "%s", g_echo_path.c_str());
    return g_bare_fd >= 0 && ::bind(g_bare_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool bare_call() {
    unsigned char buf[2048];
    if (::sendto(g_bare_fd, g_request.data(), g_request.size(), 0,
                 reinterpret_cast<const sockaddr *>(&g_echo_addr), sizeof g_echo_addr) !=
        static_cast<ssize_t>(g_request.size()))
        return false;
    return ::recvfrom(g_bare_fd, buf, sizeof buf, 0, nullptr, nullptr) ==
           static_cast<ssize_t>(g_request.size());
}

bool library_setup(int) {
    const int q = mts_queue_open(kClientNode, 0);
    return q >= 0 && bootvarlib_init(q) == 0;
}

bool library_call() {
    uint32_t set = 0;
    return bootvar_is_set(kName, kSelector, &set, BOOTVAR_MODE_SYNC) == BOOTVAR_OK && set == 1;
}

int g_rounds = 9;
double g_seconds = 1;
std::vector<int> g_client_counts;  // --count N, repeated; else 1, 16, 64 and 256
// The servers that section 5 runs (--peer NAME, repeated; else all three).
constexpr unsigned kDatagramPeer = 1, kEpollPeer = 2, kBootvardPeer = 4;
unsigned g_peers = 0;

void concurrent_clients(pid_t server) {
    const pid_t echo = start_bare_echo();
    const pid_t epolled = start_bare_epoll();
    g_request = is_set_request();
    std::printf("Concurrent synchronous clients (median of %d alternating runs of %.1f s; system CPU "
                "of clients and server per call)\n",
                g_rounds, g_seconds);
    std::printf("peers: datagram, a bare echo over one datagram socket; epoll, a bare echo in epoll "
                "over a SEQPACKET connection per client; \"slower\" and \"ratio\" are against "
                "epoll\n");
    std::printf("%-8s %12s %12s %14s %8s %10s %10s %10s %8s\n", "clients", "datagram/s",
                "epoll/s", "bootvard/s", "slower", "dgram sys", "epoll sys", "bvd sys", "ratio");
    for (int n : g_client_counts) {
        std::vector<double> dgram_rate, epoll_rate, lib_rate, dgram_sys, epoll_sys, lib_sys;
        std::vector<double> slower, ratio;
        auto run = [&](unsigned peer, pid_t at, ClientKind kind) {
            return (g_peers & peer) != 0 ? run_clients(n, g_seconds, at, kind) : Run{0, 0};
        };
        for (int r = 0; r < g_rounds; ++r) {
            // Every other round in the reverse order, so that neither peer
            // always runs just after bootvard.
            Run d, e, l;
            if (r % 2 == 0) {
                d = run(kDatagramPeer, echo, {bare_setup, bare_call});
                e = run(kEpollPeer, epolled, {epoll_setup, epoll_call});
                l = run(kBootvardPeer, server, {library_setup, library_call});
            } else {
                l = run(kBootvardPeer, server, {library_setup, library_call});
                e = run(kEpollPeer, epolled, {epoll_setup, epoll_call});
                d = run(kDatagramPeer, echo, {bare_setup, bare_call});
            }
            dgram_rate.push_back(d.calls_per_s);
            dgram_sys.push_back(d.system_us_per_call);
            epoll_rate.push_back(e.calls_per_s);
            epoll_sys.push_back(e.system_us_per_call);
            lib_rate.push_back(l.calls_per_s);
            lib_sys.push_back(l.system_us_per_call);
            // A round's ratios compare runs made one after the other, under
            // the same load of the machine.
            if (e.calls_per_s > 0 && l.calls_per_s > 0) {
                slower.push_back(e.calls_per_s / l.calls_per_s);
                ratio.push_back(l.system_us_per_call / e.system_us_per_call);
            }
        }
        // A peer that did not run shows as "-".
        auto cell = [](int width, int decimals, double v, const char *unit = "") {
            if (v > 0) std::printf(" %*.*f%s", width - static_cast<int>(std::strlen(unit)), decimals, v, unit);
            else std::printf(" %*s", width, "-");
        };
        std::printf("%-8d", n);
        cell(12, 0, median(dgram_rate));
        cell(12, 0, median(epoll_rate));
        cell(14, 0, median(lib_rate));
        cell(8, 2, slower.empty() ? 0 : median(slower), "x");
        cell(10, 2, median(dgram_sys));
        cell(10, 2, median(epoll_sys));
        cell(10, 2, median(lib_sys));
        cell(8, 2, ratio.empty() ? 0 : median(ratio), "x");
        std::printf("\n");
    }
    std::printf("(targets: slower <= 1.15x, ratio <= 1.25x)\n\n");
    ::kill(echo, SIGKILL);
    ::kill(epolled, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    ::waitpid(epolled, nullptr, 0);
}

// ---- 6. beside a client that floods or never reads ---------------------------------

// Sends presence tests through the transport as fast as it can and never
// takes an answer.
pid_t start_flooder() {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        (void)::sched_setaffinity(0, sizeof g_all_cpus, &g_all_cpus);
        const int q = mts_queue_open(kNoiseNode, 0);
        if (q < 0) ::_exit(1);
        const mts_addr to{BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP};
        for (;;) {
            mts_msg m;
            if (mts_send(q, to, MTS_OPC_BOOTVAR, g_request.data(),
                         static_cast<uint32_t>(g_request.size()), &m, 0, 0) == 0)
                mts_drop(q, &m);
        }
    }
    return pid;
}

// Sends presence tests on a connection of its own to bootvard's socket and
// never reads from it: bootvard's answers find it full.
pid_t start_never_reader() {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        (void)::sched_setaffinity(0, sizeof g_all_cpus, &g_all_cpus);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%08x.%u", std::getenv("MTS_RUNTIME_DIR"),
                      BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ::_exit(1);
        std::vector<unsigned char> datagram(sizeof(mts::WireHeader));
        for (uint32_t token = 1;; ++token) {
            const mts::WireHeader h = mts::wire_header(MTS_OPC_BOOTVAR, token, 0, kNoiseNode, 7, token);
            std::memcpy(datagram.data(), &h, sizeof h);
            datagram.resize(sizeof h);
            datagram.insert(datagram.end(), g_request.begin(), g_request.end());
            if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
        }
    }
    return pid;
}

void beside_noisy_client(pid_t server) {
    g_request = is_set_request();
    constexpr int kClients = 16;
    std::printf("%d synchronous clients beside one noisy client (median of %d runs of %.1f s)\n",
                kClients, g_rounds, g_seconds);
    std::printf("%-44s %12s %14s %8s\n", "beside them", "calls/s", "us/round trip", "slower");
    std::vector<double> alone, flood, stalled;
    for (int r = 0; r < g_rounds; ++r) {
        alone.push_back(run_clients(kClients, g_seconds, server, {library_setup, library_call}).calls_per_s);
        flood.push_back(
            run_clients(kClients, g_seconds, server, {library_setup, library_call}, start_flooder).calls_per_s);
        stalled.push_back(run_clients(kClients, g_seconds, server, {library_setup, library_call},
                                      start_never_reader)
                              .calls_per_s);
    }
    const double a = median(alone);
    auto row = [&](const char *what, double rate) {
        std::printf("%-44s %12.0f %14.1f %7.2fx\n", what, rate, 1e6 * kClients / rate, a / rate);
    };
    row("nobody", a);
    row("a client that floods through the transport", median(flood));
    row("a client that never reads its connection", median(stalled));
    std::printf("\n");
}

}  // namespace

extern "C" int32_t bootvarcb_is_set(const char *, uint32_t, uint32_t) {
    g_replies.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int main(int argc, char **argv) {
    g_quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (g_quick) {
        g_rounds = 3;
        g_seconds = 0.5;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0) g_client_counts.push_back(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rounds") == 0) g_rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::max(0.1, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--peer") == 0) {
            const char *name = argv[++i];
            g_peers |= std::strcmp(name, "datagram") == 0 ? kDatagramPeer
                       : std::strcmp(name, "epoll") == 0  ? kEpollPeer
                       : std::strcmp(name, "bootvard") == 0 ? kBootvardPeer
                                                            : 0;
        }
    }
    if (g_client_counts.empty()) g_client_counts = {1, 16, 64, 256};
    if (g_peers == 0) g_peers = kDatagramPeer | kEpollPeer | kBootvardPeer;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    choose_cpus();
    pin(g_client_cpu);
    char tmpl[] = "/tmp/bootvar-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const std::string tmp = tmpl;
    g_scratch = tmp;
    const std::string rt = tmp + "/rt", store = tmp + "/store.json";
    ::setenv("MTS_RUNTIME_DIR", rt.c_str(), 1);
    // The kept-messages figures keep up to 100,000, beyond the transport's default.
    ::setenv("MTS_KEEP_MAX_MESSAGES", "200000", 1);
    ::setenv("ORLO_SYSLOG_FILE", (tmp + "/log").c_str(), 1);
    ::unsetenv("MTS_TIMEOUT_SCALE_MS");
    FILE *f = std::fopen(store.c_str(), "w");
    if (!f) die("store");
    std::fprintf(f, "{\"variables\": {\"%s\": {\"swid\": \"%s\", \"uris\": "
                    "{\"%u\": \"flash0:/bootimg-1.bin\"}}}}\n",
                 kName, kSwid, kSelector);
    std::fclose(f);

    const pid_t server = start_bootvard(store);
    const int q = mts_queue_open(kClientNode, kClientSap);
    if (q < 0) die("client queue");
    if (bootvarlib_init(q) != 0) die("bootvarlib_init");

    // Parts may be named after the options: round, async, kept (default all).
    auto wanted = [&](const char *part) {
        bool any = false;
        for (int i = 1; i < argc; ++i) {
            if (argv[i][0] == '-') {
                if (std::strcmp(argv[i], "--count") == 0 || std::strcmp(argv[i], "--rounds") == 0 ||
                    std::strcmp(argv[i], "--seconds") == 0 || std::strcmp(argv[i], "--peer") == 0)
                    ++i;  // its number is no part
                continue;
            }
            any = true;
            if (std::strcmp(argv[i], part) == 0) return true;
        }
        return !any;
    };
    if (wanted("round")) round_trip(tmp);
    if (wanted("async")) async_throughput(q);
    if (wanted("kept")) kept_messages();
    if (wanted("capture")) capture_cost(q, tmp, store);
    if (wanted("clients")) concurrent_clients(server);
    if (wanted("flood")) beside_noisy_client(server);

    mts_queue_close(q);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::nftw(tmp.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
