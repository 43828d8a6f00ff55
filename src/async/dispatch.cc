// Reply dispatch: the caller's receive loop hands over every message it
// gets; boot-variable replies are delivered to the caller's callbacks and
// dropped, everything else goes back to the caller.
#include <cstdint>

#include "bootvar.h"
#include "frame/export.h"
#include "frame/identity.h"
#include "frame/log.h"
#include "mts.h"
#include "wire/byte_order.h"
#include "wire/message.h"

namespace bv {
namespace {

constexpr const char kInvalidTlv[] = "invalid TLV";
constexpr const char kUnknownTlv[] = "unknown TLV";
constexpr const char kNotResponse[] = "unexpected response message";

void log_tlv(const char *reason, const bootvar_tlv_hdr *tlv) {
    BV_LOG(syslog_msg_LIB_MSG_TLV_ERR, service_name(),
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tlv)),
           tlv ? static_cast<int>(load_be16(&tlv->type)) : 0,
           tlv ? static_cast<unsigned>(load_be16(&tlv->len)) : 0u,
           tlv ? load_be32(&tlv->ret_code) : 0u, reason);
}

// Everything between acceptance and the drop. The message is read where it
// lies and never written.
void deliver(const mts_msg *msg) {
    const auto *hdr = static_cast<const bootvar_msg_hdr *>(mts_payload_get(msg));
    if (!hdr) return;
    const arrival got = check_arrival(hdr, mts_payload_size_get(msg));
    if (got == arrival::no_header) {
        log_tlv(kInvalidTlv, nullptr);
        return;
    }
    // A service status for the whole request never reaches a callback.
    if (hdr->ret_code != 0) return;
    if (got == arrival::no_tlv) {
        log_tlv(kInvalidTlv, nullptr);
        return;
    }
    const bootvar_tlv_hdr *tlv = msg_payload_ntoh(hdr);
    const uint16_t type = load_be16(&tlv->type);
    if (type > BOOTVAR_TLV_MAX) {
        log_tlv(kInvalidTlv, tlv);
        return;
    }
    const bootvar_rsp_handler handler = lib_msg_cb.table[type].handler;
    if (!handler) {
        log_tlv(kUnknownTlv, tlv);
        return;
    }
    // A reply shorter than it announces is handed over as no TLV at all,
    // which fails validation: the callback gets its three zeros and nothing
    // is read past what arrived.
    (void)handler(got == arrival::complete ? tlv : nullptr);
}

}  // namespace
}  // namespace bv

BOOTVAR_EXPORT int32_t bootvar_dispatch(mts_msg *msg) {
    if (mts_opc_get(msg) != MTS_OPC_BOOTVAR) return -1;
    if (mts_is_response(msg) != 1) {
        BV_LOG(syslog_msg_LIB_RX_MSG_ERR, bv::service_name(), static_cast<int>(mts_opc_get(msg)),
               bv::kNotResponse);
        return -1;
    }
    bv::deliver(msg);
    mts_drop(bv::queue_handle(), msg);
    return 0;
}
