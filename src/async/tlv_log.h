// The TLV error line of reply dispatch and of the reply handlers: the TLV's
// address and its header fields in host order, or 0 and zeros when there is
// no TLV to show.
#pragma once

#include <cstdint>

#include <bootvar.h>
#include "src/frame/identity.h"
#include "src/frame/log.h"
#include "src/wire/message.h"

namespace bv {

// The line itself, once it has passed the gate: out of line, so that the
// paths that may log carry only the gate.
[[gnu::cold, gnu::noinline]] inline void emit_tlv_error(const bootvar_tlv_hdr *tlv,
                                                        const char *reason) {
    log_emit(syslog_msg_LIB_MSG_TLV_ERR, service_name(),
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tlv)),
             tlv ? static_cast<int>(rx_type(tlv)) : 0, tlv ? static_cast<unsigned>(rx_len(tlv)) : 0u,
             tlv ? rx_status(tlv) : 0u, reason);
}

inline void log_tlv_error(const bootvar_tlv_hdr *tlv, const char *reason) {
    if (log_passes(syslog_msg_LIB_MSG_TLV_ERR)) [[unlikely]]
        emit_tlv_error(tlv, reason);
}

}  // namespace bv
