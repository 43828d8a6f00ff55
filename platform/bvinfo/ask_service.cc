// The software-identifier request to bootvard (BVINFO_OPC_SWID).
#include "platform/bvinfo/ask_service.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include <bvinfo.h>
#include <mts.h>

namespace bvinfo {

namespace {

// The service's address; bootvard always serves this node.
constexpr uint32_t kServiceNode = 0xFE000000u;
constexpr uint32_t kServiceSap = 80;
// Transport timeout units, as long as libbootvar waits for a reply.
constexpr uint32_t kTimeout = 60;
constexpr size_t kSwidMax = 255;
constexpr int kInterrupted = 4;  // mts_errno_get() of an interrupted receive

// One exchange's queue and messages, released in reverse order on every path.
class Exchange {
  public:
    Exchange() : q_(mts_queue_open(0, 0)) {}
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange() {
        if (have_reply_) mts_drop(q_, &reply_);
        if (q_ >= 0) mts_queue_close(q_);
    }
    int queue() const { return q_; }
    mts_msg &reply() { return reply_; }
    void received() { have_reply_ = true; }

  private:
    int q_;
    mts_msg reply_{};
    bool have_reply_ = false;
};

ServiceAnswer no_answer(std::string why) {
    ServiceAnswer a;
    a.why = std::move(why);
    return a;
}

}  // namespace

const char kServiceWhere[] = "bootvard at node 0xFE000000 SAP 80";

ServiceAnswer ask_service(std::string_view name) {
    Exchange x;
    if (x.queue() < 0) return no_answer(std::string("cannot open a queue: ") + std::strerror(errno));
    const int q = x.queue();
    mts_msg sent;
    if (mts_send(q, mts_addr{kServiceNode, kServiceSap}, BVINFO_OPC_SWID, name.data(),
                 static_cast<uint32_t>(name.size()), &sent, 0, 0) != 0)
        return no_answer(std::string("not reachable (") + std::strerror(errno) + ")");
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kTimeout;
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
    mts_drop(q, &sent);
    int rc;
    do rc = mts_recv(q, &x.reply(), &opts);
    while (rc == -1 && mts_errno_get(q) == kInterrupted);
    if (rc != 0) {
        int err = mts_errno_get(q);
        return no_answer(std::string("no answer (") + std::strerror(err ? err : errno) + ")");
    }
    x.received();

    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&x.reply()));
    const uint32_t size = p ? mts_payload_size_get(&x.reply()) : 0;
    if (size < sizeof(uint32_t) || size - sizeof(uint32_t) > kSwidMax)
        return no_answer("an answer of " + std::to_string(size) + " bytes, not a status and an identifier");
    uint32_t status;
    std::memcpy(&status, p, sizeof status);
    ServiceAnswer a;
    a.status = ntohl(status);
    if (a.status != 0) {
        a.kind = ServiceAnswer::Kind::refused;
        return a;
    }
    a.swid.assign(reinterpret_cast<const char *>(p) + sizeof status, size - sizeof status);
    if (a.swid.find('\0') != std::string::npos) return no_answer("an identifier with a NUL inside");
    a.kind = ServiceAnswer::Kind::found;
    return a;
}

}  // namespace bvinfo
