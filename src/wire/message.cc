// The exported message helpers: each a wrapper over the internal function
// of the same name in wire/message.h, which the library's own paths call
// directly.
#include "src/wire/message.h"

#include "src/frame/export.h"

BOOTVAR_EXPORT bootvar_msg_hdr *bootvar_msg_malloc(uint32_t len) { return bv::msg_malloc(len); }

BOOTVAR_EXPORT void bootvar_msg_free(bootvar_msg_hdr *msg) { bv::msg_free(msg); }

BOOTVAR_EXPORT bootvar_tlv_hdr *bootvar_msg_payload(bootvar_msg_hdr *msg) {
    return bv::msg_payload(msg);
}

BOOTVAR_EXPORT bootvar_tlv_hdr *bootvar_msg_payload_ntoh(bootvar_msg_hdr *msg) {
    return const_cast<bootvar_tlv_hdr *>(bv::msg_payload_ntoh(msg));
}

BOOTVAR_EXPORT uint32_t bootvar_msg_len(const bootvar_msg_hdr *msg) { return bv::msg_len(msg); }

BOOTVAR_EXPORT uint8_t *bootvar_tlv_payload(bootvar_tlv_hdr *tlv) { return bv::tlv_payload(tlv); }

// The payload pointer is the caller's to write through: the TLV lies in the
// caller's message, which the library only reads.
BOOTVAR_EXPORT bootvar_result bootvar_get_tlv_payload(const bootvar_tlv_hdr *tlv, uint16_t type,
                                                      uint8_t **payload, uint32_t minlen) {
    return bv::get_tlv_payload(tlv, type, const_cast<const uint8_t **>(payload), minlen);
}
