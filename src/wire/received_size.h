// How much of a received message the transport delivered, against what its
// headers announce: the one question every reader of a received message
// asks first, so that nothing is read past the bytes that arrived.
//
// The transport's interface delivers whole messages and tells no size. The
// stand-in transport tells it as an addition, mts_payload_size_get. Where
// the library is built for the stand-in (BOOTVAR_RECEIVED_SIZE_CALL, which
// follows the transport setting), it binds that name weakly, so that it
// still loads where the name is missing, and asks it only where the running
// transport defines it. Built for another transport, it has no reference to
// the name at all. Without the size a message is whole, as the transport
// delivered it, and only the checks that need no size apply: header and
// TLV validation, texts within their areas, lengths against the record
// sizes.
#pragma once

#include <cstdint>

#include "bootvar.h"
#include "mts.h"
#include "wire/message.h"

#if BOOTVAR_RECEIVED_SIZE_CALL
extern "C" [[gnu::weak]] uint32_t mts_payload_size_get(const mts_msg *msg);
#endif

namespace bv {

enum class arrival {
    no_header,  // not even the message header arrived: nothing of it can be trusted
    no_tlv,     // the header announces no TLV, or the TLV header did not arrive
    truncated,  // shorter than its payload_len or its TLV len announce
    whole,
};

#if BOOTVAR_RECEIVED_SIZE_CALL
// Whether the running transport tells the size: a load of the name's
// address, and the branch on it.
inline bool transport_tells_size() { return &mts_payload_size_get != nullptr; }
#endif

// What arrived of the received message `msg`, whose payload `hdr` is not
// null. Where the transport tells no size, only the message's own header
// can leave it without a TLV: no length that it announces is compared with
// anything.
[[gnu::always_inline]] inline arrival arrival_of(const bootvar_msg_hdr *hdr, const mts_msg *msg) {
#if BOOTVAR_RECEIVED_SIZE_CALL
    if (transport_tells_size()) {
        const uint32_t size = mts_payload_size_get(msg);
        if (size < BOOTVAR_MSG_HDR_LEN) return arrival::no_header;
        const uint32_t payload_len = rx_payload_len(hdr);
        if (payload_len < BOOTVAR_TLV_HDR_LEN || size < BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN)
            return arrival::no_tlv;
        const uint32_t after_hdr = size - BOOTVAR_MSG_HDR_LEN;
        if (after_hdr < payload_len || after_hdr - BOOTVAR_TLV_HDR_LEN < rx_len(msg_tlv(hdr)))
            return arrival::truncated;
        return arrival::whole;
    }
#else
    (void)msg;
#endif
    return rx_payload_len(hdr) < BOOTVAR_TLV_HDR_LEN ? arrival::no_tlv : arrival::whole;
}

// Whether the received message `msg` is known to hold fewer than `n`
// payload bytes: never, where the transport tells no size.
inline bool known_shorter_than(const mts_msg *msg, uint32_t n) {
#if BOOTVAR_RECEIVED_SIZE_CALL
    return transport_tells_size() && mts_payload_size_get(msg) < n;
#else
    (void)msg;
    (void)n;
    return false;
#endif
}

}  // namespace bv
