// Building, measuring and taking apart messages: a 16-byte message header
// followed by one TLV (8-byte header and payload).
#pragma once

#include <cstdint>

#include "bootvar.h"

namespace bv {

bootvar_msg_hdr *msg_malloc(uint32_t len);
void msg_free(bootvar_msg_hdr *msg);
bootvar_tlv_hdr *msg_payload(bootvar_msg_hdr *msg);
const bootvar_tlv_hdr *msg_payload_ntoh(const bootvar_msg_hdr *msg);
uint32_t msg_len(const bootvar_msg_hdr *msg);
uint8_t *tlv_payload(bootvar_tlv_hdr *tlv);
const uint8_t *tlv_payload(const bootvar_tlv_hdr *tlv);
bootvar_result get_tlv_payload(const bootvar_tlv_hdr *tlv, uint16_t type, const uint8_t **payload,
                               uint32_t minlen);
void tlv_hdr_hton(bootvar_tlv_hdr *tlv);
void msg_hdr_hton(bootvar_msg_hdr *msg);

// How much of a received message arrived, against what its headers
// announce. Every reader of a received message asks this first, so that
// nothing is read past the bytes the transport delivered.
enum class arrival {
    no_header,  // not even the message header arrived
    no_tlv,     // the header announces no TLV, or the TLV header did not arrive
    truncated,  // shorter than its payload_len or its TLV len announce
    complete,
};
arrival check_arrival(const bootvar_msg_hdr *msg, uint32_t size);

}  // namespace bv
