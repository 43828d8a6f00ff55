// Reply handlers of the callback table: each validates a reply TLV of its
// type and calls the caller's callback of its slot with the reply's fields.
#pragma once

#include <cstdint>

#include <bootvar.h>

namespace bv {

int32_t rsp_get_uri(const bootvar_tlv_hdr *tlv);
int32_t rsp_is_set(const bootvar_tlv_hdr *tlv);
int32_t rsp_chk_img(const bootvar_tlv_hdr *tlv);
int32_t rsp_check_var(const bootvar_tlv_hdr *tlv);

}  // namespace bv
