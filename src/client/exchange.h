// The request exchange beneath every TLV operation: build the request in
// one zero-filled block, convert it to wire order, address it to the
// boot-variable service, send it on the caller's queue, then either return
// at once or wait for the reply that carries the request's token, validate
// its TLV and let the operation read its outputs, release every message and
// translate a final -1 into an errno-derived code.
//
// The sequence is written once, here, as a template over the operation's
// row: its TLV type, its L and its two steps. Each operation compiles it
// with its own row, so that the row's constants and steps are built into
// its body (the block's size is known, the steps are inlined); no operation
// writes any part of the sequence itself.
#pragma once

#include <cstdint>
#include <type_traits>

#include <bootvar.h>
#include "src/client/held_msg.h"
#include "src/frame/errno_result.h"
#include "src/frame/identity.h"
#include "src/frame/log.h"
#include <mts.h>
#include "src/wire/message.h"
#include "src/wire/received_size.h"
#include "src/wire/tlv_types.h"

namespace bv {

// What one operation brings to the exchange; Call is the type of the
// operation's own record of its arguments and outputs, handed to both steps.
template <class Call>
struct exchange_op {
    using call_type = Call;
    tlv_type tlv;
    // Writes the request payload: L bytes, all zero on entry. Integers are
    // stored in network order (the query's magic excepted).
    void (*fill)(const Call &call, uint8_t *payload);
    // Mode 0 only, after a successful wait, while the reply is still held.
    // `verdict` is the validation of the reply TLV against the request's
    // type and L. `tlv` is the reply TLV when it arrived whole, else null;
    // `payload` is its payload (null for no TLV or an empty one), set even
    // when the verdict is a failure. Returns the operation's result.
    bootvar_result (*reply)(Call &call, bootvar_result verdict, const bootvar_tlv_hdr *tlv,
                            const uint8_t *payload);
};

// The record type of the operation whose row is Op.
template <const auto &Op>
using call_of = typename std::remove_cvref_t<decltype(Op)>::call_type;

namespace exchange_detail {

inline constexpr uint32_t kRecvFlags = 1;
inline constexpr uint32_t kRecvTimeout = 60;
inline constexpr int kInterrupted = 4;  // EINTR, as mts_errno_get reports it
// The service's address for each value of the own address's two low bits:
// the other node for 2, the default node for the other three.
inline constexpr uint32_t kNodeSelectMask = 3;
inline constexpr mts_addr kDestinations[kNodeSelectMask + 1] = {
    {BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP},
    {BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP},
    {BOOTVAR_NODE_ALT, BOOTVAR_SAP},
    {BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP},
};
// A final value that asks for the thread's errno in its place.
inline constexpr bootvar_result kFromErrno = 0xFFFFFFFFu;

inline constexpr const char kReceiving[] = "Receiving";
inline constexpr const char kRxFailure[] = "Rx message failure";

// The request message: one heap block of 16 + Len bytes, freed when its
// owner ends.
template <uint32_t Len>
class request_block {
  public:
    [[gnu::always_inline]] request_block() : msg_(msg_malloc<Len>()) {}
    [[gnu::always_inline]] ~request_block() { msg_free(msg_); }
    request_block(const request_block &) = delete;
    request_block &operator=(const request_block &) = delete;

    bootvar_msg_hdr *get() const { return msg_; }

  private:
    bootvar_msg_hdr *msg_;
};

inline mts_addr destination(uint32_t own_addr) { return kDestinations[own_addr & kNodeSelectMask]; }

}  // namespace exchange_detail

// The blocking wait for the reply to `sent`, on the caller's queue.
// On 0 the caller holds `rcvd`, `*rsp` is the reply's message header and
// `*whole` says whether all that it announces arrived; on any other result
// a received message has been dropped. `sent` and `rcvd` go to the transport
// as they are, null included: what it makes of them is its own affair. Written once: inlined into the
// exchange, and out of line for the exported wait.
[[gnu::always_inline]] inline bootvar_result get_rsp_blocking(const mts_msg *sent, mts_msg *rcvd,
                                                              const bootvar_msg_hdr **rsp,
                                                              bool *whole) {
    using namespace exchange_detail;
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = kRecvFlags;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kRecvTimeout;
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(sent);
    if (opts.word[MTS_RECV_OPT_TOKEN] == 0) [[unlikely]]
        return BOOTVAR_ERR_BAD_RESPONSE;

    int rc;
    do {
        rc = mts_recv(queue_handle(), rcvd, &opts);
    } while (rc == -1 && mts_errno_get(queue_handle()) == kInterrupted);
    if (rc != 0) [[unlikely]] {
        BV_LOG(syslog_msg_LIB_MTS_MSG_ERR, service_name(), kReceiving, rc);
        return static_cast<bootvar_result>(rc);
    }

    held_msg reply(rcvd);
    const auto *hdr = static_cast<const bootvar_msg_hdr *>(mts_payload_get(rcvd));
    // Nowhere to hand the reply's header to: refused where it would be
    // stored, the reply dropped as on every refusal.
    if (!rsp) [[unlikely]]
        return BOOTVAR_ERR_INVALID_ARG;
    *rsp = hdr;
    if (!hdr) [[unlikely]]
        return BOOTVAR_ERR_BAD_RESPONSE;
    // A reply whose message header did not arrive whole has no status to
    // read: it counts as a reply without payload.
    const arrival got(hdr, rcvd);
    if (!got.header()) [[unlikely]]
        return BOOTVAR_ERR_BAD_RESPONSE;
    const uint32_t status = rx_status(hdr);
    if (status != BOOTVAR_OK) [[unlikely]] {
        reply.drop();  // before the line: the message is gone whatever the sink does
        BV_LOG(syslog_msg_LIB_MTS_MSG_ERR, service_name(), kRxFailure, static_cast<int>(status));
        return status;
    }
    *whole = got.whole();
    reply.release();  // the caller holds it now
    return BOOTVAR_OK;
}

namespace exchange_detail {

// The validation of a reply TLV: its verdict and the payload that
// get_tlv_payload gives with it.
struct judged_tlv {
    bootvar_result verdict;
    const uint8_t *payload;
};

// The validation of a reply TLV that is not valid, out of line, as few
// replies need it.
[[gnu::cold, gnu::noinline]] inline judged_tlv judge_invalid(const bootvar_tlv_hdr *tlv,
                                                             uint16_t type, uint32_t minlen) {
    judged_tlv j{BOOTVAR_OK, nullptr};
    j.verdict = get_tlv_payload(tlv, type, &j.payload, minlen);
    return j;
}

// Everything up to the release of the request, which happens on return.
template <const auto &Op>
[[gnu::always_inline]] inline bootvar_result converse(call_of<Op> &call, uint32_t mode) {
    request_block<BOOTVAR_TLV_HDR_LEN + Op.tlv.len> request;
    bootvar_msg_hdr *msg = request.get();
    if (!msg) [[unlikely]]
        return BOOTVAR_ERR_NOMEM;

    // Both headers are finished and converted before the payload is filled:
    // the fill writes only the payload, so the bytes are the same as when
    // the headers are converted last, and no header word is written twice.
    // The block is ours and announces a TLV of L bytes, L > 0: the TLV and
    // its payload are there.
    static_assert(Op.tlv.len > 0);
    bootvar_tlv_hdr *tlv = msg_tlv(msg);
    tlv->type = Op.tlv.type;
    tlv->len = Op.tlv.len;
    tlv_hdr_hton(tlv);
    const uint32_t len = msg_len(msg);  // the message header is still in host order
    msg_hdr_hton(msg);
    Op.fill(call, payload_of(tlv));

    // Every transport call reads the stored queue handle where it is made,
    // rather than a copy taken here: no register is held for it across the
    // calls in between, and the handle is the stored one at each.
    const mts_addr dst = destination(mts_my_addr_get(queue_handle()));
    mts_msg sent_desc;
    const int sent_rc =
        mts_send(queue_handle(), dst, MTS_OPC_BOOTVAR, msg, len, &sent_desc, 0, 0);
    if (sent_rc != 0) [[unlikely]]
        return static_cast<bootvar_result>(sent_rc);
    held_msg sent(&sent_desc);
    if (mode != BOOTVAR_MODE_SYNC) return BOOTVAR_OK;

    mts_msg rcvd_desc;
    const bootvar_msg_hdr *rsp = nullptr;
    bool whole = false;
    const bootvar_result waited = get_rsp_blocking(&sent_desc, &rcvd_desc, &rsp, &whole);
    if (waited != BOOTVAR_OK) [[unlikely]]
        return waited;
    held_msg received(&rcvd_desc);

    // A reply shorter than it announces is read as one without a TLV, which
    // fails validation; nothing past what arrived is read.
    const bootvar_tlv_hdr *reply_tlv = whole ? msg_tlv(rsp) : nullptr;
    // A valid reply is told in one compare of its type and len and one of
    // its status; which failure another reply is, in their order, only then,
    // out of line.
    judged_tlv j{BOOTVAR_OK, nullptr};
    if (tlv_valid<Op.tlv.len>(reply_tlv, Op.tlv.type)) [[likely]]
        j.payload = payload_of(reply_tlv);
    else
        j = judge_invalid(reply_tlv, Op.tlv.type, Op.tlv.len);
    return Op.reply(call, j.verdict, reply_tlv, j.payload);
}

}  // namespace exchange_detail

// Runs one request of the operation `Op`. Every mode other than
// BOOTVAR_MODE_SYNC only sends.
template <const auto &Op>
[[gnu::always_inline]] inline bootvar_result exchange(call_of<Op> &call, uint32_t mode) {
    const bootvar_result result = exchange_detail::converse<Op>(call, mode);
    // errno is read after the drops and the free, whatever produced the -1:
    // the send, the receive, a service status or the reply step.
    if (result == exchange_detail::kFromErrno) [[unlikely]]
        return errno_result();
    return result;
}

}  // namespace bv
