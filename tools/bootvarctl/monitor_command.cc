// bootvarctl monitor: attaches to the running bootvard through the socket
// beside its queue and prints every message that the service receives and
// sends from then on, as decode prints a capture, until it is stopped, the
// service lets it go, or N messages have been shown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bootvar.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/bootvarctl/commands.h"
#include "common/capture/decode.h"
#include "common/capture/decode_output.h"
#include "common/monitor/wire.h"
#include <mts.h>
#include <mts_capture.h>
#include "common/writer/open_for_writing.h"
#include "common/writer/stream.h"
#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"
#include "tools/bootvarctl/match_rules.h"
#include "tools/bootvarctl/side_socket.h"

namespace bvctl {

namespace {

Report monitor_failure(int exit, const std::string &why) { return failure("monitor", exit, why); }

// Writes all of `bytes` to a descriptor; false when that failed.
bool write_fd(int fd, const void *bytes, size_t len) {
    iovec all{const_cast<void *>(bytes), len};
    return bvwrite::write_whole(fd, &all, 1) == 0;
}


// Where --pcap FILE writes: the messages as a capture that decode, tshark
// and Wireshark read.
class PcapOut {
  public:
    ~PcapOut() {
        if (fd_ > STDOUT_FILENO) ::close(fd_);
    }
    // "" or why it cannot be written.
    std::string open(const std::string &path) {
        path_ = path;
        if (path == "-") {
            if (::isatty(STDOUT_FILENO))
                return "--pcap -: standard output is a terminal; pipe it into bootvarctl decode, "
                       "or name a file";
            fd_ = STDOUT_FILENO;
        } else {
            // Opened as every writer of ours opens a path it is given: never
            // through a link, never a file of another user's.
            bvwrite::Opened o;
            char why[bvwrite::kWhyCap];
            if (bvwrite::open_for_writing(path.c_str(), bvwrite::OpenAs::replace, false, &o, why) != 0)
                return "--pcap " + path + ": cannot open: " + why;
            fd_ = o.fd;
            // Written as it comes: a reader of a FIFO waits for it.
            if (o.stream) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
        constexpr mts_capture_pcap_file header = MTS_CAPTURE_PCAP_FILE_INIT;
        return write_fd(fd_, &header, sizeof header) ? "" : failed();
    }
    bool on() const { return fd_ >= 0; }
    // The record as it came: its pcap header and its bytes.
    std::string write(const uint8_t *record, size_t len) {
        return write_fd(fd_, record, len) ? "" : failed();
    }

  private:
    std::string failed() const {
        return "--pcap " + path_ + ": cannot write: " + std::strerror(errno);
    }
    std::string path_;
    int fd_ = -1;
};

class Monitor {
  public:
    Monitor(Format format, std::optional<uint32_t> count) : format_(format), count_(count) {}
    ~Monitor() {
        if (fd_ >= 0) ::close(fd_);
        if (signals_ >= 0) ::close(signals_);
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    PcapOut &pcap() { return pcap_; }
    MatchRules &rules() { return rules_; }
    // Lines are printed unless the capture goes to standard output.
    void print_lines(bool on) { lines_ = on; }

    // Connects to the monitors' socket of the service in the runtime
    // directory of `queue`. 0, or the exit status after saying why not.
    int attach(int queue) {
        std::string why;
        fd_ = connect_beside_service(queue, bvmon::socket_name(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP), "attach to",
                                     why);
        if (fd_ < 0) return emit(monitor_failure(kExitTransport, why), format_);
        // A stop ends the watch, and what was shown stays whole.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        signals_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
        return kExitOk;
    }

    // Shows what comes until the end; the exit status.
    int run() {
        std::vector<uint8_t> packet(bvmon::kMaxPacket);
        for (;;) {
            struct pollfd p[2] = {{fd_, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (::poll(p, signals_ >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return emit(monitor_failure(kExitTransport, std::string("waiting: ") + std::strerror(errno)), format_);
            }
            if (signals_ >= 0 && p[1].revents) return finish();
            const ssize_t n = ::recv(fd_, packet.data(), packet.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return emit(monitor_failure(kExitTransport,
                                            n == 0 ? "bootvard let the monitor go (it stopped)"
                                                   : std::string("receiving: ") + std::strerror(errno)),
                            format_);
            if (static_cast<size_t>(n) < sizeof(bvmon::Header)) continue;
            bvmon::Header h;
            std::memcpy(&h, packet.data(), sizeof h);
            const uint8_t *body = packet.data() + sizeof h;
            const size_t len = static_cast<size_t>(n) - sizeof h;
            switch (h.kind) {
            case bvmon::kHello:
                // With --count it ends by itself; Ctrl-C ends it sooner.
                note(format_, "monitor: attached to bootvard (pid " + std::to_string(h.value) + "); " +
                                  (count_ ? "stops after " + std::to_string(*count_) +
                                                (*count_ == 1 ? " message" : " messages") + ", or with Ctrl-C"
                                          : std::string("stop with Ctrl-C")));
                break;
            case bvmon::kRefused:
                return emit(monitor_failure(kExitService, "bootvard refused: " +
                                                              std::string(reinterpret_cast<const char *>(body), len)),
                            format_);
            case bvmon::kDropped:
                if (int exit = not_shown(h.value)) return exit;
                break;
            case bvmon::kRecord:
                if (int exit = record(body, len)) return exit;
                if (count_ && shown_ >= *count_) return kExitOk;
                break;
            default:
                break;  // a kind of a later bootvard
            }
        }
    }

  private:
    int record(const uint8_t *body, size_t len) {
        mts_capture_pcap_record rec;
        if (len < sizeof rec) return kExitOk;
        std::memcpy(&rec, body, sizeof rec);
        const size_t bytes = std::min<size_t>(rec.incl_len, len - sizeof rec);
        // Every message is numbered and paired, shown or not, so that a
        // line's number and the request that a reply names are the same
        // whatever the rules.
        ++seen_;
        // Without rules and without lines, nothing reads the message: it is
        // counted and written to the capture undecoded.
        const bool lines = lines_ && format_ != Format::quiet;
        if (rules_.empty() && !lines) return pass_on(body, sizeof rec + bytes);
        const bvdecode::Message m = bvdecode::decode({body + sizeof rec, bytes}, rec.orig_len);
        const bvdecode::Time t{static_cast<int64_t>(rec.ts_sec), rec.ts_usec};
        const auto pair = pairing_.see(seen_, t, m);
        if (!rules_.empty() && !shows(m, pair)) return kExitOk;
        if (const int status = pass_on(body, sizeof rec + bytes); status != kExitOk || !lines) return status;
        std::string line = format_ == Format::json ? json_line(bvdecode::json_of(seen_, t, m, pair))
                                                   : bvdecode::text_line(seen_, t, m, pair);
        line += '\n';
        return write_out(line) ? kExitOk : kExitOutput;
    }

    // A message shown: counted, and written to the capture when one is
    // asked for.
    int pass_on(const uint8_t *record, size_t size) {
        ++shown_;
        if (!pcap_.on()) return kExitOk;
        const std::string why = pcap_.write(record, size);
        return why.empty() ? kExitOk : emit(monitor_failure(kExitOutput, why), format_);
    }

    // Whether the rules show a message; a request's facts are kept for its
    // reply, as long as the pairing remembers the request.
    bool shows(const bvdecode::Message &m, const std::optional<bvdecode::Pair> &pair) {
        const MatchFacts *request = nullptr;
        auto asked = pair ? requests_.find(pair->request) : requests_.end();
        if (asked != requests_.end()) request = &asked->second;
        const MatchFacts f = facts_of(m, request);
        if (asked != requests_.end()) requests_.erase(asked);
        if (m.header_read && !m.response) {
            requests_[seen_] = f;
            while (requests_.size() > bvdecode::Pairing::kRemembered) requests_.erase(requests_.begin());
        }
        return rules_.match(f);
    }

    // bootvard did not send `count` messages, as the monitor had not read in
    // time: said on standard error, and with --json also in the stream of
    // objects, where they are missing after the last frame shown.
    int not_shown(uint32_t count) {
        dropped_ += count;
        note(format_, "monitor: " + std::to_string(count) +
                          " messages were not shown: the monitor did not read them in time");
        if (!lines_ || format_ != Format::json) return kExitOk;
        nlohmann::ordered_json j;
        j["not_shown"] = count;
        j["after_frame"] = seen_;
        j["why"] = "the monitor did not read them in time";
        return write_out(json_line(j) + "\n") ? kExitOk : kExitOutput;
    }

    int finish() {
        note(format_, "monitor: " + std::to_string(shown_) + " messages shown" +
                          (dropped_ ? ", " + std::to_string(dropped_) + " not shown" : std::string()));
        return kExitOk;
    }

    Format format_;
    std::optional<uint32_t> count_;
    bool lines_ = true;
    int fd_ = -1;
    int signals_ = -1;
    uint64_t seen_ = 0;   // messages received from bootvard
    uint64_t shown_ = 0;  // of them, those that the rules match
    uint64_t dropped_ = 0;
    MatchRules rules_;
    std::map<uint64_t, MatchFacts> requests_;  // by number, until their replies come
    bvdecode::Pairing pairing_;
    PcapOut pcap_;
};

}  // namespace

int Runner::monitor(const Step &s, bool) {
    const Format f = format();
    if (f == Format::value)
        return emit(monitor_failure(kExitUsage, "--value-only: a monitor has no one value; use --json"), f);
    Monitor m(f, s.maybe("--count"));
    for (const std::string &rule : s.list("--match")) {
        std::string why;
        if (!m.rules().add(rule, why)) return emit(monitor_failure(kExitUsage, "--match: " + why), f);
    }
    const std::string &pcap = s.text("--pcap");
    if (!pcap.empty()) {
        const std::string why = m.pcap().open(pcap);
        if (!why.empty()) return emit(monitor_failure(kExitUsage, why), f);
        m.print_lines(pcap != "-");
    }
    int exit = kExitOk;
    if (!open("monitor", "", exit)) return exit;
    if ((exit = m.attach(session_.queue())) != kExitOk) return exit;
    return m.run();
}

}  // namespace bvctl
