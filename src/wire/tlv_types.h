// What the six TLV types have in common, in one table: the type, the
// payload record and its length L, which is both the payload length of a
// request and the minimum length of a valid reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include <bootvar.h>

namespace bv {

struct tlv_type {
    uint16_t type;
    uint16_t len;  // L
};

inline constexpr tlv_type kTlvGetUri{BOOTVAR_TLV_GET_URI, sizeof(bootvar_uri_rec)};
inline constexpr tlv_type kTlvIsSet{BOOTVAR_TLV_IS_SET, sizeof(bootvar_isset_rec)};
inline constexpr tlv_type kTlvChkImg{BOOTVAR_TLV_CHK_IMG, sizeof(bootvar_check_rec)};
inline constexpr tlv_type kTlvCheckVar{BOOTVAR_TLV_CHECK_VAR, sizeof(bootvar_check_rec)};
inline constexpr tlv_type kTlvCheckImgUri{BOOTVAR_TLV_CHECK_IMG_URI, sizeof(bootvar_img_uri_rec)};
inline constexpr tlv_type kTlvQuery{BOOTVAR_TLV_QUERY, sizeof(bootvar_query_rec)};

// Indexed by TLV type; slot 0 is unused.
inline constexpr tlv_type kTlvTypes[BOOTVAR_TLV_MAX + 1] = {
    {0, 0}, kTlvGetUri, kTlvIsSet, kTlvChkImg, kTlvCheckVar, kTlvCheckImgUri, kTlvQuery};

static_assert(kTlvGetUri.len == 336 && kTlvIsSet.len == 72 && kTlvChkImg.len == 336 &&
              kTlvCheckVar.len == 336 && kTlvCheckImgUri.len == 584 && kTlvQuery.len == 12);

// Bytes of a whole message for a payload of `len` bytes.
constexpr uint32_t msg_size(uint32_t len) {
    return BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN + len;
}

}  // namespace bv
