// bootvarctl decode: reads a capture with libpcap and prints its messages,
// also while it grows.
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "decode.h"
#include "decode_output.h"
#include "mts_capture.h"
#include "results.h"

#if BOOTVARCTL_CAN_DECODE
#include <pcap/pcap.h>
#endif

namespace bvctl {

namespace {

constexpr size_t kFlushAt = 64 * 1024;

Report decode_failure(const std::string &file, int exit, const std::string &why) {
    Report r;
    r.command = "decode";
    r.subject = file;
    r.exit = exit;
    r.error = why;
    return r;
}

#if BOOTVARCTL_CAN_DECODE

// How long a follower waits before it looks again.
constexpr long kFollowPauseNs = 100 * 1000 * 1000;

void pause_a_moment() {
    struct timespec ts = {0, kFollowPauseNs};
    ::nanosleep(&ts, nullptr);
}

bool regular_file(const std::string &path, off_t *size = nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

// What a capture that is still being written looks like at its end.
bool ends_midway(const char *error) { return std::strstr(error, "truncated dump file") != nullptr; }

// One capture being read, and what has been printed of it.
class Reader {
  public:
    Reader(std::string file, bool follow, Format format)
        : file_(std::move(file)), stdin_(file_.empty() || file_ == "-"),
          follow_(follow && !stdin_ && regular_file(file_)), format_(format) {
        // Lines go out as they are decoded when someone may be watching.
        live_ = follow_ || stdin_ || !regular_file(file_);
    }
    ~Reader() {
        if (p_) pcap_close(p_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int run() {
        if (int exit = open()) return exit;
        for (;;) {
            FILE *in = pcap_file(p_);
            const off_t at = follow_ && in ? ftello(in) : 0;
            struct pcap_pkthdr *h = nullptr;
            const u_char *data = nullptr;
            const int rc = pcap_next_ex(p_, &h, &data);
            if (rc == 1) {
                if (!print(*h, data)) return kExitOutput;
                continue;
            }
            const bool at_end = rc == PCAP_ERROR_BREAK;
            if (follow_ && in && (at_end || (rc == PCAP_ERROR && ends_midway(pcap_geterr(p_))))) {
                // The writer has not got further: wait where the last whole
                // record ended, and start again when the file was emptied.
                if (!flush()) return kExitOutput;
                pause_a_moment();
                off_t size = 0;
                if (regular_file(file_, &size) && size < at) {
                    note(format_, std::string("decode ") + file_ +
                                      ": the capture was started again; reading it from its start");
                    pcap_close(p_);
                    p_ = nullptr;
                    number_ = 0;
                    pairing_ = decode::Pairing();
                    if (int exit = open()) return exit;
                    continue;
                }
                fseeko(in, at, SEEK_SET);
                clearerr(in);
                continue;
            }
            if (!flush()) return kExitOutput;
            if (at_end) return kExitOk;
            std::string why = "the capture ends inside a record, or cannot be read (";
            why.append(pcap_geterr(p_)).append(")");
            return emit(decode_failure(file_, kExitService, why), format_);
        }
    }

  private:
    int open() {
        char err[PCAP_ERRBUF_SIZE] = "";
        if (stdin_) {
            p_ = pcap_fopen_offline(stdin, err);
        } else {
            // A file that is to be followed may not hold its header yet.
            for (;;) {
                off_t size = 0;
                const bool there = regular_file(file_, &size);
                if (!follow_ || (there && size >= 24)) break;
                pause_a_moment();
            }
            p_ = pcap_open_offline(file_.c_str(), err);
        }
        if (!p_) {
            std::string why = "cannot read it as a capture: ";
            why.append(err);
            return emit(decode_failure(file_, kExitUsage, why), format_);
        }
        if (pcap_datalink(p_) != static_cast<int>(MTS_CAPTURE_LINKTYPE)) {
            std::string why = "a capture of link type ";
            why.append(std::to_string(pcap_datalink(p_))).append(", not of MTS messages (147)");
            return emit(decode_failure(file_, kExitUsage, why), format_);
        }
        return kExitOk;
    }

    bool print(const struct pcap_pkthdr &h, const u_char *data) {
        ++number_;
        const decode::Message m = decode::decode({data, h.caplen}, h.len);
        const decode::Time t{static_cast<int64_t>(h.ts.tv_sec),
                             static_cast<uint32_t>(h.ts.tv_usec)};
        const auto pair = pairing_.see(number_, t, m);
        switch (format_) {
        case Format::quiet:
        case Format::value:
            return true;
        case Format::json:
            out_ += json_line(decode::json_of(number_, t, m, pair));
            break;
        case Format::text:
            out_ += decode::text_line(number_, t, m, pair);
            break;
        }
        out_ += '\n';
        return live_ || out_.size() >= kFlushAt ? flush() : true;
    }

    bool flush() {
        if (out_.empty()) return true;
        const bool ok = write_out(out_);
        out_.clear();
        return ok;
    }

    std::string file_;
    bool stdin_;
    bool follow_;
    bool live_ = false;
    Format format_;
    pcap_t *p_ = nullptr;
    uint64_t number_ = 0;
    decode::Pairing pairing_;
    std::string out_;
};

#endif

}  // namespace

int Runner::decode(const Step &s, bool) {
    const Format f = format();
    const std::string &file = s.text("FILE");
    if (f == Format::value)
        return emit(decode_failure(file, kExitUsage,
                                   "--value-only: a capture has no one value; use --json"),
                    f);
#if BOOTVARCTL_CAN_DECODE
    Reader reader(file, s.flag("--follow"), f);
    return reader.run();
#else
    return emit(
        decode_failure(file, kExitUsage,
                       "this bootvarctl was built without libpcap and cannot read captures"),
        f);
#endif
}

}  // namespace bvctl
