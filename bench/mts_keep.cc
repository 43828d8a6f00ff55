// The host transport's cost of keeping a message while a receive waits for
// another, and of taking it afterwards, for 10 to 100,000 kept messages of
// one shared token, of token 0, of tokens of their own, replies to the
// queue's own requests, and responses of one shared token that answer
// nothing. Figures only, never a verdict.
//
//   mts_keep_bench [MAX]     (MAX kept messages at most, default 100000)
//
// Per message: the CPU time of the thread that reads and keeps (during the
// wait) and of the thread that takes them all afterwards, and the steps
// the queue counts (mts_queue_stats.steps, where the library has it).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <mts.h>
#include "bench/scratch_runtime.h"
#include "platform/mts/wire.h"

// Bound weakly, so that the figures can be taken of a transport without
// them (an earlier one, for comparison).
#pragma weak mts_queue_stats_get
#pragma weak mts_error_text

namespace {

constexpr mts_addr kService{0xFE000000u, 80};
constexpr mts_addr kEcho{0xFE000001u, 80};
constexpr mts_addr kClient{0x11, 40000};
constexpr mts_addr kPeer{0x22, 40001};
constexpr uint32_t kForever = MTS_RECV_WAIT_FOREVER;
constexpr uint32_t kStop = 0x5709;

enum class Kind { Shared, Zero, Own, Replies, SharedResponses };
const char *const kNames[] = {"requests, one shared token", "requests, token 0",
                              "requests, a token each", "replies to own requests",
                              "responses, one shared token, no reply"};

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "mts_keep_bench: %s: %s (%s)\n", what, std::strerror(errno),
                 mts_error_text ? mts_error_text() : "");
    std::exit(1);
}

double thread_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t steps_of(int q) {
    mts_queue_stats st{};
    if (!mts_queue_stats_get || mts_queue_stats_get(q, &st) != 0) return 0;
    return st.steps;
}

// One message as a peer that writes its own header sends it, over its own
// connection to the queue.
void forge(int fd, uint32_t token, bool response, const char *text) {
    unsigned char buf[sizeof(mts::WireHeader) + 16] = {};
    mts::WireHeader h{};
    h.magic = mts::kWireMagic;
    h.opcode = 2777;
    h.token = token;
    h.flags = response ? mts::kFlagResponse : 0;
    h.src_node = response ? kService.node : kPeer.node;
    h.src_sap = response ? kService.sap : kPeer.sap;
    std::memcpy(buf, &h, sizeof h);
    const size_t len = std::strlen(text);
    std::memcpy(buf + sizeof h, text, len);
    if (send(fd, buf, sizeof h + len, 0) < 0) die("send");
}

struct Figures {
    int kept;
    double keep_us, take_us, steps;
};

Figures run(Kind kind, int n, const std::string &rt) {
    const int svc = mts_queue_open(kService.node, kService.sap);
    const int cli = mts_queue_open(kClient.node, kClient.sap);
    if (svc < 0 || cli < 0) die("open");
    std::thread echo;
    int echo_q = -1;
    if (kind == Kind::Replies) {
        echo_q = mts_queue_open(kEcho.node, kEcho.sap);
        if (echo_q < 0) die("open echo");
        echo = std::thread([echo_q] {
            for (;;) {
                mts_recv_opts o = bench::recv_opts(0, kForever);
                mts_msg m;
                if (mts_recv(echo_q, &m, &o) != 0) continue;
                const bool stop = mts_opc_get(&m) == kStop;
                if (!stop) mts_reply(echo_q, &m, mts_payload_get(&m), mts_payload_size_get(&m));
                mts_drop(echo_q, &m);
                if (stop) return;
            }
        });
    }
    // The wait: a request to the service, which answers it only at the end.
    mts_msg sent, request;
    if (mts_send(cli, kService, 1, "w", 1, &sent, 0, 0) != 0) die("send");
    const uint32_t wanted = mts_rr_token_get(&sent);
    mts_drop(cli, &sent);
    mts_recv_opts any = bench::recv_opts(0, kForever);
    if (mts_recv(svc, &request, &any) != 0) die("service receive");
    const uint64_t steps0 = steps_of(cli);
    double keep_cpu = 0;
    std::thread waiter([&] {
        const double t0 = thread_cpu();
        mts_recv_opts mine = bench::recv_opts(wanted, kForever);
        mts_msg m;
        if (mts_recv(cli, &m, &mine) != 0) die("wait");
        keep_cpu = thread_cpu() - t0;
        mts_drop(cli, &m);
    });

    // Waits until the echo has answered everything sent so far: then all
    // those replies are kept.
    auto echo_caught_up = [&] {
        mts_msg s, m;
        if (mts_send(cli, kEcho, 1, "sync", 4, &s, 0, 0) != 0) die("send sync");
        mts_recv_opts o = bench::recv_opts(mts_rr_token_get(&s), kForever);
        if (mts_recv(cli, &m, &o) != 0) die("receive sync");
        mts_drop(cli, &m);
        mts_drop(cli, &s);
    };
    std::vector<uint32_t> tokens;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/%08x.%u", rt.c_str(), kClient.node,
                  kClient.sap);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) die("connect");
    for (int i = 0; i < n; ++i) {
        const std::string text = std::to_string(i);
        switch (kind) {
        case Kind::Shared: forge(fd, 77, false, text.c_str()); break;
        case Kind::Zero: forge(fd, 0, false, text.c_str()); break;
        case Kind::Own: forge(fd, static_cast<uint32_t>(i) + 1, false, text.c_str()); break;
        case Kind::SharedResponses: forge(fd, 77, true, text.c_str()); break;
        case Kind::Replies: {
            mts_msg s;
            const auto len = static_cast<uint32_t>(text.size());
            if (mts_send(cli, kEcho, 1, text.data(), len, &s, 0, 0) != 0) die("send to echo");
            tokens.push_back(mts_rr_token_get(&s));
            mts_drop(cli, &s);
            // A queue remembers 16384 requests awaiting replies; the echo
            // may lag further behind than that.
            if (i % 1000 == 999) echo_caught_up();
            break;
        }
        }
    }
    ::close(fd);
    if (kind == Kind::Replies) echo_caught_up();
    if (mts_reply(svc, &request, "r", 1) != 0) die("reply");
    mts_drop(svc, &request);
    waiter.join();

    const double t0 = thread_cpu();
    int taken = 0;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        mts_recv_opts o = bench::recv_opts(*it, 0);
        mts_msg m;
        if (mts_recv(cli, &m, &o) != 0) break;
        mts_drop(cli, &m);
        ++taken;
    }
    for (;; ++taken) {
        mts_recv_opts o = bench::recv_opts(0, 0);
        mts_msg m;
        if (mts_recv(cli, &m, &o) != 0) break;
        mts_drop(cli, &m);
    }
    const double take_cpu = thread_cpu() - t0;
    const uint64_t steps = steps_of(cli) - steps0;

    if (kind == Kind::Replies) {
        mts_msg s;
        mts_send(cli, kEcho, kStop, nullptr, 0, &s, 0, 0);
        mts_drop(cli, &s);
        echo.join();
        mts_queue_close(echo_q);
    }
    mts_queue_close(cli);
    mts_queue_close(svc);
    return {taken, keep_cpu / n * 1e6, taken ? take_cpu / taken * 1e6 : 0.0,
            static_cast<double>(steps) / n};
}

}  // namespace

int main(int argc, char **argv) {
    const int max = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bench::ScratchRuntime scratch("mts-keep-bench");
    const std::string &rt = scratch.dir();
    // Room for every message kept here.
    setenv("MTS_KEEP_MAX_MESSAGES", std::to_string(2 * max + 10).c_str(), 1);
    setenv("MTS_KEEP_MAX_BYTES", "1099511627776", 1);
    std::printf("%-40s %8s %8s %12s %12s %10s\n", "messages", "sent", "kept", "keep us/msg",
                "take us/msg", "steps/msg");
    for (int k = 0; k < 5; ++k) {
        for (int n = 10; n <= max; n *= 10) {
            const Figures f = run(static_cast<Kind>(k), n, rt);
            std::printf("%-40s %8d %8d %12.3f %12.3f %10.2f\n", kNames[k], n, f.kept, f.keep_us,
                        f.take_us, f.steps);
        }
    }
    return 0;
}
