// The TLV error line of reply dispatch and of the reply handlers: the TLV's
// address and its header fields in host order, or 0 and zeros when there is
// no TLV to show.
#pragma once

#include <cstdint>

#include "bootvar.h"
#include "frame/identity.h"
#include "frame/log.h"
#include "wire/byte_order.h"

namespace bv {

inline void log_tlv_error(const bootvar_tlv_hdr *tlv, const char *reason) {
    BV_LOG(syslog_msg_LIB_MSG_TLV_ERR, service_name(),
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tlv)),
           tlv ? static_cast<int>(load_be16(&tlv->type)) : 0,
           tlv ? static_cast<unsigned>(load_be16(&tlv->len)) : 0u,
           tlv ? load_be32(&tlv->ret_code) : 0u, reason);
}

}  // namespace bv
