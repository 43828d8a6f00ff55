// The four reply handlers. A reply that fails validation still reaches the
// callback, with all three arguments zero; nothing tells it why.
#include "async/handlers.h"

#include <cstring>

#include "async/tlv_log.h"
#include "wire/byte_order.h"
#include "wire/message.h"
#include "wire/text.h"
#include "wire/tlv_types.h"

namespace bv {
namespace {

constexpr const char kNoCallback[] = "No caller callback";

// The callback of slot `type`, read through the exported group so that a
// calling program's copy of it is the one used.
template <class Fn, const tlv_type &T>
Fn callback_of() {
    return reinterpret_cast<Fn>(lib_msg_cb.table[T.type].callback);
}

// The payload record of a TLV that passes validation for `t`, or null.
template <class Rec, const tlv_type &T>
[[gnu::always_inline]] inline const Rec *valid_record(const bootvar_tlv_hdr *tlv) {
    const uint8_t *payload = nullptr;
    if (get_tlv_payload(tlv, T.type, &payload, T.len) != BOOTVAR_OK) return nullptr;
    return reinterpret_cast<const Rec *>(payload);
}

// Types 3 and 4 share their record and their callback's arguments.
template <class Fn, const tlv_type &T>
int32_t check_reply(const bootvar_tlv_hdr *tlv) {
    const Fn cb = callback_of<Fn, T>();
    if (!cb) {
        log_tlv_error(tlv, kNoCallback);
        return -1;
    }
    const auto *rec = valid_record<bootvar_check_rec, T>(tlv);
    // A text without its NUL inside its area would be read past the area.
    if (!rec || !text_ok(rec->subject, sizeof rec->subject) || !text_ok(rec->name, sizeof rec->name))
        return cb(nullptr, nullptr, 0);
    return cb(rec->subject, rec->name, load_be32(&rec->value));
}

}  // namespace

int32_t rsp_get_uri(const bootvar_tlv_hdr *tlv) {
    const auto cb = callback_of<bootvarcb_get_uri_fn, kTlvGetUri>();
    if (!cb) {
        log_tlv_error(tlv, kNoCallback);
        return -1;
    }
    const auto *rec = valid_record<bootvar_uri_rec, kTlvGetUri>(tlv);
    if (!rec || !text_ok(rec->name, sizeof rec->name) || !text_ok(rec->uri, sizeof rec->uri))
        return cb(nullptr, 0, nullptr);
    return cb(rec->name, load_be32(&rec->selector), rec->uri);
}

int32_t rsp_is_set(const bootvar_tlv_hdr *tlv) {
    const auto cb = callback_of<bootvarcb_is_set_fn, kTlvIsSet>();
    if (!cb) {
        log_tlv_error(tlv, kNoCallback);
        return -1;
    }
    const auto *rec = valid_record<bootvar_isset_rec, kTlvIsSet>(tlv);
    if (!rec || !text_ok(rec->name, sizeof rec->name)) return cb(nullptr, 0, 0);
    // The callback gets is_set as it travels, in network byte order.
    uint32_t is_set_as_received;
    std::memcpy(&is_set_as_received, &rec->is_set, sizeof is_set_as_received);
    return cb(rec->name, load_be32(&rec->selector), is_set_as_received);
}

int32_t rsp_chk_img(const bootvar_tlv_hdr *tlv) {
    return check_reply<bootvarcb_chk_img_fn, kTlvChkImg>(tlv);
}

int32_t rsp_check_var(const bootvar_tlv_hdr *tlv) {
    return check_reply<bootvarcb_check_var_fn, kTlvCheckVar>(tlv);
}

}  // namespace bv
