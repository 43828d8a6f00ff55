// The four reply handlers of the callback table: the bodies of
// reply_handler.h, each for its own slot.
#include "src/async/handlers.h"

#include "src/async/reply_handler.h"

namespace bv {

// The slot of type T, read through the exported group so that a calling
// program's copy of it is the one used.
template <const tlv_type &T>
const lib_msg_cb_entry &slot_of() {
    return lib_msg_cb.table[T.type];
}

int32_t rsp_get_uri(const bootvar_tlv_hdr *tlv) {
    return handle_reply<bootvarcb_get_uri_fn, bootvar_uri_rec, kTlvGetUri>(slot_of<kTlvGetUri>(),
                                                                           tlv);
}

int32_t rsp_is_set(const bootvar_tlv_hdr *tlv) {
    return handle_reply<bootvarcb_is_set_fn, bootvar_isset_rec, kTlvIsSet>(slot_of<kTlvIsSet>(),
                                                                           tlv);
}

int32_t rsp_chk_img(const bootvar_tlv_hdr *tlv) {
    return handle_reply<bootvarcb_chk_img_fn, bootvar_check_rec, kTlvChkImg>(slot_of<kTlvChkImg>(),
                                                                             tlv);
}

int32_t rsp_check_var(const bootvar_tlv_hdr *tlv) {
    return handle_reply<bootvarcb_check_var_fn, bootvar_check_rec, kTlvCheckVar>(
        slot_of<kTlvCheckVar>(), tlv);
}

}  // namespace bv
