// A receiver's memory while a peer floods its queue: a process waits for the
// reply to one request while another sends it 64 KiB messages for a while;
// then the reply is sent. Figures only, never a verdict.
//
//   mts_flood_bench [SECONDS]    (default 8)
//
// Two floods: requests from a queue of the peer's own (the receiver keeps
// them, up to its limits) and forged responses of one shared token (no
// reply to anything). For each: messages sent, whether the wait got its
// reply, the receiver's peak resident memory (VmHWM) and what its queue
// kept and dropped.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <mts.h>
#include "bench/scratch_runtime.h"
#include "platform/mts/wire.h"

#pragma weak mts_queue_stats_get

namespace {

constexpr mts_addr kService{0xFE000000u, 80};
constexpr mts_addr kReceiver{0x11, 40000};
constexpr uint32_t kFlooderNode = 0x22;
constexpr uint32_t kSize = 65536;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "mts_flood_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Matches at the start of a line, so the name is passed with its colon: "VmHWM:", a tab and "9000
// kB" give "9000 kB". Without a matching line the result is "?".
std::string status_field(const char *name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::strlen(name)));
    return "?";
}

// The receiver: asks the service, waits for the answer, then reports.
[[noreturn]] void receiver(int report) {
    const int q = mts_queue_open(kReceiver.node, kReceiver.sap);
    if (q < 0) die("receiver queue");
    mts_msg sent, m;
    if (mts_send(q, kService, 1, "w", 1, &sent, 0, 0) != 0) die("receiver send");
    // Asks for this request's token alone, so the wait lasts through the flood until the service
    // replies.
    mts_recv_opts o = bench::recv_opts(mts_rr_token_get(&sent), MTS_RECV_WAIT_FOREVER);
    const bool got = mts_recv(q, &m, &o) == 0;
    char line[512];
    mts_queue_stats st{};
    // The weak symbol is null where the library lacks the call, so its address is tested before
    // use; the three counts then read "-".
    const bool have = mts_queue_stats_get && mts_queue_stats_get(q, &st) == 0;
    // Five fields parted by bars, in the order main() prints them, such as "yes|9000 kB|12|3|0".
    // The peak is read after the wait, so it covers the time of the flood.
    std::snprintf(line, sizeof line, "%s|%s|%s|%s", got ? "yes" : "no",
                  status_field("VmHWM:").c_str(),
                  have ? std::to_string(st.kept).c_str() : "-",
                  have ? (std::to_string(st.dropped) + "|" + std::to_string(st.unsolicited)).c_str()
                       : "-|-");
    if (write(report, line, std::strlen(line)) < 0) _exit(1);
    // _exit skips the exit handlers and stdio buffers that fork copied from the parent.
    _exit(0);
}

// The flooder: sends for `seconds`, then reports how many it sent.
[[noreturn]] void flooder(bool responses, double seconds, const std::string &rt, int report) {
    std::vector<unsigned char> payload(kSize, 0x5a);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t sent = 0;
    if (responses) {
        std::vector<unsigned char> datagram(sizeof(mts::WireHeader) + kSize, 0x5a);
        mts::WireHeader h{};
        h.magic = mts::kWireMagic;
        h.opcode = 2777;
        h.token = 77;
        h.flags = mts::kFlagResponse;
        h.src_node = kService.node;
        h.src_sap = kService.sap;
        std::memcpy(datagram.data(), &h, sizeof h);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        // Must match the name the transport gives the receiver's socket: node 0x11 and sap 40000
        // give "00000011.40000".
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s/%08x.%u", rt.c_str(), kReceiver.node,
                      kReceiver.sap);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) die("flood connect");
        // The clock is read only between sends, so a send that blocks on a full socket can run
        // past the deadline.
        while (std::chrono::steady_clock::now() < until) {
            if (send(fd, datagram.data(), datagram.size(), 0) < 0) die("flood send");
            ++sent;
        }
    } else {
        const int q = mts_queue_open(kFlooderNode, 0);
        if (q < 0) die("flooder queue");
        while (std::chrono::steady_clock::now() < until) {
            mts_msg m;
            if (mts_send(q, kReceiver, 7, payload.data(), kSize, &m, 0, 0) != 0) die("flood send");
            mts_drop(q, &m);
            ++sent;
        }
    }
    const std::string line = std::to_string(sent);
    if (write(report, line.data(), line.size()) < 0) _exit(1);
    _exit(0);
}

// Stops at end of file, which comes only once every write end of the pipe is closed; spawn()
// closes the parent's copy for that reason. A read error also ends it, with what was read so far.
std::string read_all(int fd) {
    std::string s;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

// The body must not return, or the child would go on into main()'s loop; receiver() and flooder()
// both end the process themselves.
pid_t spawn(int *report, auto body) {
    int p[2];
    if (pipe(p) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(p[0]);
        body(p[1]);
    }
    ::close(p[1]);
    *report = p[0];
    return pid;
}

}  // namespace

int main(int argc, char **argv) {
    // An argument that is not a number becomes 0, and the floods then send nothing.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    // Set before any fork: each full line is written out at once, so a child that ends through
    // die() has no copied text to print again.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bench::ScratchRuntime scratch("mts-flood-bench");
    const std::string &rt = scratch.dir();
    const char *messages = std::getenv("MTS_KEEP_MAX_MESSAGES");
    const char *bytes = std::getenv("MTS_KEEP_MAX_BYTES");
    std::printf("flood of %u-byte messages for %.1f s; receiver limits %s messages, %s bytes\n",
                kSize, seconds, messages ? messages : "default", bytes ? bytes : "default");
    std::printf("%-34s %10s %8s %14s %8s %10s %12s\n", "flood", "sent", "reply", "receiver VmHWM",
                "kept", "dropped", "unsolicited");
    for (bool responses : {false, true}) {
        const int svc = mts_queue_open(kService.node, kService.sap);
        if (svc < 0) die("service queue");
        int from_receiver = -1, from_flooder = -1;
        // A new process for each flood, so the peak memory of the first does not carry over into
        // the second.
        const pid_t r = spawn(&from_receiver, [](int fd) { receiver(fd); });
        mts_msg request;
        mts_recv_opts any = bench::recv_opts(0, MTS_RECV_WAIT_FOREVER);
        // Once the request is in, the receiver's queue is known to be open, so the flooder can be
        // started against it.
        if (mts_recv(svc, &request, &any) != 0) die("service receive");
        const pid_t f = spawn(&from_flooder, [&](int fd) { flooder(responses, seconds, rt, fd); });
        // Returns when the flooder has closed its pipe by exiting, so the reply below goes out
        // after the flood is over.
        const std::string sent = read_all(from_flooder);
        waitpid(f, nullptr, 0);
        if (mts_reply(svc, &request, "r", 1) != 0) die("reply");
        mts_drop(svc, &request);
        std::string said = read_all(from_receiver);
        waitpid(r, nullptr, 0);
        mts_queue_close(svc);
        std::vector<std::string> cols;
        for (size_t at = 0;;) {
            // For the last field bar is npos, and substr cuts the huge count down to the end of
            // the string.
            const size_t bar = said.find('|', at);
            cols.push_back(said.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        // If the receiver ended without a report, the split gives one empty column; four "?" are
        // added so that the indexes below stay valid.
        cols.resize(5, "?");
        std::printf("%-34s %10s %8s %14s %8s %10s %12s\n",
                    responses ? "responses, one shared token" : "requests from a queue",
                    sent.c_str(), cols[0].c_str(), cols[1].c_str(), cols[2].c_str(),
                    cols[3].c_str(), cols[4].c_str());
    }
    return 0;
}
