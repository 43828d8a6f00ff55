// The request/response call over the transport: a queue of its own for the
// one exchange, a request to the service's SAP, and the reply that carries
// the request's token.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <mts.h>

#pragma GCC visibility push(default)
#include <cmi.h>
#pragma GCC visibility pop

namespace {

// Services of the platform listen on this node; the caller's queue takes a
// free client SAP on node 0.
constexpr uint32_t kServiceNode = 0xFE000000u;
constexpr uint32_t kClientNode = 0;

// Holds the exchange's queue and received message, released in reverse
// order on every path; errno survives the release.
class Exchange {
  public:
    Exchange() : q_(mts_queue_open(kClientNode, 0)) {}
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange() {
        const int saved = errno;
        if (have_reply_) mts_drop(q_, &reply_);
        if (q_ >= 0) mts_queue_close(q_);
        errno = saved;
    }

    bool opened() const { return q_ >= 0; }

    // Sends the request and waits for its reply. 0 or -1 with errno.
    int run(uint32_t opcode, uint32_t sap, const void *req, uint32_t req_len, uint32_t timeout) {
        mts_msg sent;
        if (mts_send(q_, mts_addr{kServiceNode, sap}, opcode, req, req_len, &sent, 0, 0) != 0)
            return -1;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = timeout;
        opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
        mts_drop(q_, &sent);
        if (mts_recv(q_, &reply_, &opts) != 0) return -1;
        have_reply_ = true;
        return 0;
    }

    const mts_msg &reply() const { return reply_; }

  private:
    int q_;
    mts_msg reply_{};
    bool have_reply_ = false;
};

}  // namespace

extern "C" int cmi_req_resp(uint32_t opcode, uint32_t /*flags*/, const void *req, void **rsp,
                            uint32_t *rsp_len, uint32_t req_len, uint32_t /*reserved*/,
                            uint32_t sap, uint32_t /*arg*/, uint32_t timeout) {
    if (!rsp || !rsp_len || (req_len && !req)) {
        errno = EINVAL;
        return -1;
    }
    Exchange x;
    if (!x.opened()) return -1;
    if (x.run(opcode, sap, req, req_len, timeout) != 0) return -1;
    const uint32_t size = mts_payload_size_get(&x.reply());
    void *copy = nullptr;
    if (size) {
        copy = std::malloc(size);
        if (!copy) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(copy, mts_payload_get(&x.reply()), size);
    }
    *rsp = copy;
    *rsp_len = size;
    return 0;
}
