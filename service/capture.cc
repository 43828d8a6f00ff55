// The service's capture, through libpcap's dump interface.
#include "capture.h"

#include <bootvar.h>

#include "log.h"

#ifdef BOOTVAR_HAVE_PCAP

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mts_capture.h"

namespace bvd {

namespace {

constexpr uint64_t kFileHeaderBytes = 24;
constexpr uint64_t kRecordHeaderBytes = 16;

class Capture {
  public:
    Capture(std::string path, uint64_t max) : path_(std::move(path)), max_(max) {}
    ~Capture() { close(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    bool open(std::string &why) {
        dead_ = pcap_open_dead(MTS_CAPTURE_LINKTYPE, MTS_CAPTURE_SNAPLEN);
        if (!dead_) {
            why = "--capture: libpcap cannot make a capture of link type 147";
            return false;
        }
        if (path_ == "-") {
            dumper_ = pcap_dump_open(dead_, "-");
        } else {
            // A link planted at the path is refused, never written through.
            const int fd =
                ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                const int e = errno;
                why = "--capture ";
                why += path_;
                why += ": cannot open: ";
                why += e == ELOOP ? "it is a symbolic link, which bootvard never writes through"
                                  : std::strerror(e);
                return false;
            }
            FILE *f = ::fdopen(fd, "wb");
            if (!f) {
                why = "--capture ";
                why.append(path_).append(": ").append(std::strerror(errno));
                ::close(fd);
                return false;
            }
            dumper_ = pcap_dump_fopen(dead_, f);
            if (!dumper_) std::fclose(f);
        }
        if (!dumper_ || pcap_dump_flush(dumper_) != 0) {
            why = "--capture ";
            why.append(path_).append(": cannot write: ").append(pcap_geterr(dead_));
            return false;
        }
        written_ = kFileHeaderBytes;
        return true;
    }

    void record(unsigned direction, uint32_t src_node, uint32_t src_sap, uint32_t dst_node,
                uint32_t dst_sap, uint32_t opcode, uint32_t token, bool response,
                const uint8_t *payload, size_t len) {
        if (!dumper_) return;
        const size_t caplen = MTS_CAPTURE_HDR_LEN + len;
        if (written_ + kRecordHeaderBytes + caplen > max_) {
            note(kLogWarning,
                 "capture %s reached its limit of %llu bytes (--capture-max-size); later "
                 "messages are not captured",
                 path_.c_str(), static_cast<unsigned long long>(max_));
            close();
            return;
        }
        const mts_capture_hdr h = mts_capture_hdr_make(direction, src_node, src_sap, dst_node,
                                                       dst_sap, opcode, token, response, 0);
        bytes_.resize(caplen);
        std::memcpy(bytes_.data(), &h, sizeof h);
        if (len) std::memcpy(bytes_.data() + sizeof h, payload, len);
        struct pcap_pkthdr ph {};
        ::gettimeofday(&ph.ts, nullptr);
        ph.caplen = ph.len = static_cast<bpf_u_int32>(caplen);
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &ph, bytes_.data());
        if (pcap_dump_flush(dumper_) != 0) {
            note(kLogErr, "capture %s: cannot write: %s; capturing stops", path_.c_str(),
                 std::strerror(errno));
            close();
            return;
        }
        written_ += kRecordHeaderBytes + caplen;
    }

  private:
    void close() {
        if (dumper_) pcap_dump_close(dumper_);
        dumper_ = nullptr;
        if (dead_) pcap_close(dead_);
        dead_ = nullptr;
    }

    std::string path_;
    uint64_t max_;
    uint64_t written_ = 0;
    pcap_t *dead_ = nullptr;
    pcap_dumper_t *dumper_ = nullptr;
    std::vector<uint8_t> bytes_;
};

std::unique_ptr<Capture> g_capture;

// The payload of a received message and its size.
std::span<const uint8_t> payload_of(const mts_msg &m) {
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&m));
    return p ? std::span<const uint8_t>(p, mts_payload_size_get(&m)) : std::span<const uint8_t>();
}

}  // namespace

bool capture_start(const std::string &path, uint64_t max_size, std::string &why) {
    auto c = std::make_unique<Capture>(path, max_size);
    if (!c->open(why)) return false;
    g_capture = std::move(c);
    return true;
}

void capture_stop() { g_capture.reset(); }

void capture_received(int q, const mts_msg &message) {
    if (!g_capture) return;
    mts_addr from{};
    mts_src_get(&message, &from);
    const auto bytes = payload_of(message);
    g_capture->record(MTS_CAPTURE_RECEIVED, from.node, from.sap, mts_my_addr_get(q), BOOTVAR_SAP,
                      mts_opc_get(&message), mts_rr_token_get(&message),
                      mts_is_response(&message) == 1, bytes.data(), bytes.size());
}

void capture_answered(int q, const mts_msg &request, std::span<const uint8_t> answer) {
    if (!g_capture) return;
    mts_addr to{};
    mts_src_get(&request, &to);
    g_capture->record(MTS_CAPTURE_SENT, mts_my_addr_get(q), BOOTVAR_SAP, to.node, to.sap,
                      mts_opc_get(&request), mts_rr_token_get(&request), true, answer.data(),
                      answer.size());
}

}  // namespace bvd

#else  // no libpcap: the service cannot capture

namespace bvd {

bool capture_start(const std::string &, uint64_t, std::string &why) {
    why = "--capture: this bootvard was built without libpcap and cannot capture";
    return false;
}

void capture_stop() {}
void capture_received(int, const mts_msg &) {}
void capture_answered(int, const mts_msg &, std::span<const uint8_t>) {}

}  // namespace bvd

#endif
