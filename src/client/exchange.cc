// The request exchange and its blocking wait. The request block and the two
// transport messages are held by scope-bound owners, declared in the order
// in which they are acquired, so that every path releases them in reverse:
// the received message, then the sent one, then the request. The errno
// translation runs only once all three are gone.
#include "client/exchange.h"

#include <cerrno>

#include "frame/errno_result.h"
#include "frame/export.h"
#include "frame/identity.h"
#include "frame/log.h"
#include "wire/received_size.h"

namespace bv {
namespace {

constexpr uint32_t kRecvFlags = 1;
constexpr uint32_t kRecvTimeout = 60;
constexpr int kInterrupted = 4;  // EINTR, as mts_errno_get reports it
// Own addresses whose two low bits read 2 are served through the other node.
constexpr uint32_t kNodeSelectMask = 3;
constexpr uint32_t kAltNodeBits = 2;
// A final value that asks for the thread's errno in its place.
constexpr bootvar_result kFromErrno = 0xFFFFFFFFu;

constexpr const char kReceiving[] = "Receiving";
constexpr const char kRxFailure[] = "Rx message failure";

// The request message: one heap block, freed when its owner ends.
class request_block {
  public:
    explicit request_block(uint32_t len) : msg_(msg_malloc(len)) {}
    ~request_block() { msg_free(msg_); }
    request_block(const request_block &) = delete;
    request_block &operator=(const request_block &) = delete;

    bootvar_msg_hdr *get() const { return msg_; }

  private:
    bootvar_msg_hdr *msg_;
};

// A message that reached the transport, held through its descriptor from
// construction until it is dropped: once, by drop() or when the owner ends,
// unless it is handed on with release().
class held_msg {
  public:
    held_msg(int q, mts_msg *desc) : q_(q), desc_(desc) {}
    ~held_msg() { drop(); }
    held_msg(const held_msg &) = delete;
    held_msg &operator=(const held_msg &) = delete;

    void drop() {
        if (!desc_) return;
        mts_drop(q_, desc_);
        desc_ = nullptr;
    }
    void release() { desc_ = nullptr; }

  private:
    int q_;
    mts_msg *desc_;
};

uint32_t destination_node(uint32_t own_addr) {
    return (own_addr & kNodeSelectMask) == kAltNodeBits ? BOOTVAR_NODE_ALT : BOOTVAR_NODE_DEFAULT;
}

// The blocking wait for the reply to `sent`. On 0 the caller holds `rcvd`,
// `*rsp` is the reply's message header and `*got` says how much of it
// arrived; on any other result a received message has been dropped.
// Written once: inlined into the exchange, and out of line for the
// exported wait.
[[gnu::always_inline]] inline bootvar_result get_rsp_blocking(const mts_msg *sent, mts_msg *rcvd,
                                                              const bootvar_msg_hdr **rsp,
                                                              arrival *got) {
    const int q = queue_handle();
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = kRecvFlags;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kRecvTimeout;
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(sent);
    if (opts.word[MTS_RECV_OPT_TOKEN] == 0) [[unlikely]]
        return BOOTVAR_ERR_BAD_RESPONSE;

    int rc;
    do {
        rc = mts_recv(q, rcvd, &opts);
    } while (rc == -1 && mts_errno_get(q) == kInterrupted);
    if (rc != 0) [[unlikely]] {
        BV_LOG(syslog_msg_LIB_MTS_MSG_ERR, service_name(), kReceiving, rc);
        return static_cast<bootvar_result>(rc);
    }

    held_msg reply(q, rcvd);
    const auto *hdr = static_cast<const bootvar_msg_hdr *>(mts_payload_get(rcvd));
    *rsp = hdr;
    if (!hdr) [[unlikely]]
        return BOOTVAR_ERR_BAD_RESPONSE;
    // A reply whose message header did not arrive whole has no status to
    // read: it counts as a reply without payload.
    *got = check_arrival(hdr, received_size(rcvd));
    if (*got == arrival::no_header) [[unlikely]]
        return BOOTVAR_ERR_BAD_RESPONSE;
    const uint32_t status = rx_status(hdr);
    if (status != BOOTVAR_OK) [[unlikely]] {
        reply.drop();  // before the line: the message is gone whatever the sink does
        BV_LOG(syslog_msg_LIB_MTS_MSG_ERR, service_name(), kRxFailure, static_cast<int>(status));
        return status;
    }
    reply.release();  // the caller holds it now
    return BOOTVAR_OK;
}

// Everything up to the release of the request, which happens on return.
[[gnu::always_inline]] inline bootvar_result converse(const exchange_op &op, void *ctx,
                                                      uint32_t mode) {
    request_block request(BOOTVAR_TLV_HDR_LEN + op.tlv.len);
    bootvar_msg_hdr *msg = request.get();
    if (!msg) [[unlikely]]
        return BOOTVAR_ERR_NOMEM;

    // Both headers are finished and converted before the payload is filled:
    // the fill writes only the payload, so the bytes are the same as when
    // the headers are converted last, and no header word is written twice.
    bootvar_tlv_hdr *tlv = msg_payload(msg);
    tlv->type = op.tlv.type;
    tlv->len = op.tlv.len;
    tlv_hdr_hton(tlv);
    const uint32_t len = msg_len(msg);  // the message header is still in host order
    msg_hdr_hton(msg);
    // A converted zero len is still zero, so this finds the payload as before.
    op.fill(ctx, tlv_payload(tlv));

    const int q = queue_handle();
    const mts_addr dst{destination_node(mts_my_addr_get(q)), BOOTVAR_SAP};
    mts_msg sent_desc;
    const int sent_rc = mts_send(q, dst, MTS_OPC_BOOTVAR, msg, len, &sent_desc, 0, 0);
    if (sent_rc != 0) [[unlikely]]
        return static_cast<bootvar_result>(sent_rc);
    held_msg sent(q, &sent_desc);
    if (mode != BOOTVAR_MODE_SYNC) return BOOTVAR_OK;

    mts_msg rcvd_desc;
    const bootvar_msg_hdr *rsp = nullptr;
    arrival got = arrival::no_header;
    const bootvar_result waited = get_rsp_blocking(&sent_desc, &rcvd_desc, &rsp, &got);
    if (waited != BOOTVAR_OK) [[unlikely]]
        return waited;
    held_msg received(q, &rcvd_desc);

    // A reply shorter than it announces is read as one without a TLV, which
    // fails validation; nothing past what arrived is read.
    const bootvar_tlv_hdr *reply_tlv = got == arrival::complete ? msg_payload_ntoh(rsp) : nullptr;
    const uint8_t *payload = nullptr;
    const bootvar_result verdict = get_tlv_payload(reply_tlv, op.tlv.type, &payload, op.tlv.len);
    return op.reply(ctx, verdict, reply_tlv, payload);
}

}  // namespace

bootvar_result exchange(const exchange_op &op, void *ctx, uint32_t mode) {
    const bootvar_result result = converse(op, ctx, mode);
    // errno is read after the drops and the free, whatever produced the -1:
    // the send, the receive, a service status or the reply step.
    if (result == kFromErrno) [[unlikely]]
        return errno_result();
    return result;
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_get_rsp_blocking(mts_msg *sent, mts_msg *rcvd,
                                                       bootvar_msg_hdr **rsp) {
    if (!sent || !rcvd || !rsp) return BOOTVAR_ERR_INVALID_ARG;
    bv::arrival got = bv::arrival::no_header;
    // The pointer types differ only in const; the reply is only read.
    return bv::get_rsp_blocking(sent, rcvd, const_cast<const bootvar_msg_hdr **>(rsp), &got);
}
