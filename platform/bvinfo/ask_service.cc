// The software-identifier request to bootvard (BVINFO_OPC_SWID).
#include "platform/bvinfo/ask_service.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <bvinfo.h>
#include <mts.h>
#include "common/swids/format.h"

namespace bvinfo {

namespace {

// The service's address; bootvard always serves this node.
constexpr uint32_t kServiceNode = 0xFE000000u;
constexpr uint32_t kServiceSap = 80;
// Transport timeout units, as long as libbootvar waits for a reply.
constexpr uint32_t kTimeout = 60;
constexpr size_t kSwidMax = bvswids::kSwidMax;
constexpr int kInterrupted = 4;  // mts_errno_get() of an interrupted receive

// A received answer, dropped on every path.
class Received {
  public:
    explicit Received(int q) : q_(q) {}
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;
    ~Received() {
        if (have_) mts_drop(q_, &msg_);
    }
    mts_msg &msg() { return msg_; }
    void taken() { have_ = true; }

  private:
    int q_;
    mts_msg msg_{};
    bool have_ = false;
};

ServiceAnswer no_answer(Text &why, const char *what, int err) {
    why += what;
    why += " (";
    why += std::strerror(err);
    why += ")";
    return {};
}

}  // namespace

const char kServiceWhere[] = "bootvard at node 0xFE000000 SAP 80";

ServiceAnswer ask_service(LinkUse &link, std::string_view name, Text &swid, Text &why) {
    if (!link.ok()) {
        why += "cannot open a queue: ";
        why += std::strerror(link.open_errno());
        return {};
    }
    const int q = link.queue();
    mts_msg sent;
    if (mts_send(q, mts_addr{kServiceNode, kServiceSap}, BVINFO_OPC_SWID, name.data(),
                 static_cast<uint32_t>(name.size()), &sent, 0, 0) != 0)
        return no_answer(why, "not reachable", errno);
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kTimeout;
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
    mts_drop(q, &sent);
    Received reply(q);
    int rc;
    do rc = mts_recv(q, &reply.msg(), &opts);
    while (rc == -1 && mts_errno_get(q) == kInterrupted);
    if (rc != 0) {
        int err = mts_errno_get(q);
        if (!err) err = errno;
        link.retire();
        return no_answer(why, "no answer", err);
    }
    reply.taken();

    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&reply.msg()));
    const uint32_t size = p ? mts_payload_size_get(&reply.msg()) : 0;
    if (size < sizeof(uint32_t) || size - sizeof(uint32_t) > kSwidMax) {
        char words[96];
        std::snprintf(words, sizeof words, "an answer of %u bytes, not a status and an identifier", size);
        why += words;
        return {};
    }
    uint32_t status;
    std::memcpy(&status, p, sizeof status);
    ServiceAnswer a;
    a.status = ntohl(status);
    if (a.status != 0) {
        a.kind = ServiceAnswer::Kind::refused;
        return a;
    }
    const std::string_view text(reinterpret_cast<const char *>(p) + sizeof status, size - sizeof status);
    if (text.find('\0') != std::string_view::npos) {
        why += "an identifier with a NUL inside";
        return {};
    }
    if (!swid.assign(text)) {
        why += "out of memory for the identifier";
        return {};
    }
    a.kind = ServiceAnswer::Kind::found;
    return a;
}

}  // namespace bvinfo
