// Reply dispatch: the caller's receive loop hands over every message it
// gets; boot-variable replies are delivered to the caller's callbacks and
// dropped, everything else goes back to the caller.
#include "src/async/handlers.h"
#include "src/async/reply_handler.h"
#include "src/async/tlv_log.h"
#include <bootvar.h>
#include "src/frame/export.h"
#include "src/frame/identity.h"
#include "src/frame/log.h"
#include "src/wire/message.h"
#include "src/wire/received_size.h"

namespace bv {
namespace {

constexpr const char kInvalidTlv[] = "invalid TLV";
constexpr const char kUnknownTlv[] = "unknown TLV";
constexpr const char kNotResponse[] = "unexpected response message";

// When `handler` is `own`, the library's handler of type T, its body runs
// here, inline: the same steps, on the same slot, without a second call
// and its set-up. False for any other handler.
template <class Fn, class Rec, const tlv_type &T>
[[gnu::always_inline]] inline bool run_if_own(bootvar_rsp_handler handler,
                                              bootvar_rsp_handler own,
                                              const bootvar_tlv_hdr *tlv) {
    if (handler != own) return false;
    (void)handle_reply<Fn, Rec, T>(lib_msg_cb.table[T.type], tlv);
    return true;
}

// A slot that holds one of the library's own handlers has its body run
// inline; any other handler is called.
[[gnu::always_inline]] inline bool run_own_handler(bootvar_rsp_handler handler,
                                                   const bootvar_tlv_hdr *tlv) {
    return run_if_own<bootvarcb_check_var_fn, bootvar_check_rec, kTlvCheckVar>(
               handler, rsp_check_var, tlv) ||
           run_if_own<bootvarcb_chk_img_fn, bootvar_check_rec, kTlvChkImg>(handler, rsp_chk_img,
                                                                             tlv) ||
           run_if_own<bootvarcb_get_uri_fn, bootvar_uri_rec, kTlvGetUri>(handler, rsp_get_uri,
                                                                           tlv) ||
           run_if_own<bootvarcb_is_set_fn, bootvar_isset_rec, kTlvIsSet>(handler, rsp_is_set, tlv);
}

// The TLV, or null, to the slot's handler.
[[gnu::always_inline]] inline void hand_over(bootvar_rsp_handler handler,
                                             const bootvar_tlv_hdr *tlv) {
    if (!run_own_handler(handler, tlv)) (void)handler(tlv);
}

// No TLV, for a reply shorter than it announces: out of line, so that the
// common path keeps its registers.
[[gnu::cold, gnu::noinline]] void hand_over_cut(bootvar_rsp_handler handler) {
    hand_over(handler, nullptr);
}

// Everything between acceptance and the drop. The message is read where it
// lies, never written, and never past the bytes that arrived.
void handle_accepted(const mts_msg *msg) {
    const auto *hdr = static_cast<const bootvar_msg_hdr *>(mts_payload_get(msg));
    if (!hdr) return;
    const arrival got(hdr, msg);
    // Too short to hold the header's status: nothing of it can be trusted.
    if (!got.header()) {
        log_tlv_error(nullptr, kInvalidTlv);
        return;
    }
    // A service status for the whole request never reaches a callback.
    if (rx_status(hdr) != BOOTVAR_OK) return;
    if (!got.tlv()) {
        log_tlv_error(nullptr, kInvalidTlv);
        return;
    }
    const bootvar_tlv_hdr *tlv = msg_tlv(hdr);
    const uint16_t type = rx_type(tlv);
    if (type > BOOTVAR_TLV_MAX) {
        log_tlv_error(tlv, kInvalidTlv);
        return;
    }
    // Through the exported group, so that the calling program's copy of the
    // table is the one used.
    const bootvar_rsp_handler handler = lib_msg_cb.table[type].handler;
    if (!handler) {
        log_tlv_error(tlv, kUnknownTlv);
        return;
    }
    // A reply shorter than it announces is handed over as no TLV at all,
    // which fails validation: the callback gets its three zeros and nothing
    // is read past what arrived.
    if (!got.whole()) [[unlikely]] {
        hand_over_cut(handler);
        return;
    }
    hand_over(handler, tlv);
}

}  // namespace

// Compiled into bootvar_dispatch itself, which only calls it.
[[gnu::always_inline]] inline int32_t dispatch(mts_msg *msg) {
    if (mts_opc_get(msg) != MTS_OPC_BOOTVAR) return -1;
    if (mts_is_response(msg) != 1) {
        BV_LOG(syslog_msg_LIB_RX_MSG_ERR, service_name(), static_cast<int>(mts_opc_get(msg)),
               kNotResponse);
        return -1;
    }
    // From here on the message is ours: every path ends in the one drop,
    // after the handler and its callback have returned.
    handle_accepted(msg);
    mts_drop(queue_handle(), msg);
    return 0;
}

}  // namespace bv

BOOTVAR_EXPORT int32_t bootvar_dispatch(mts_msg *msg) { return bv::dispatch(msg); }
