// The four reply handlers. A reply that fails validation still reaches the
// callback, with all three arguments zero; nothing tells it why.
#include "async/handlers.h"

#include <cstddef>

#include "frame/identity.h"
#include "frame/log.h"
#include "wire/byte_order.h"
#include "wire/message.h"
#include "wire/text.h"
#include "wire/tlv_types.h"

namespace bv {
namespace {

constexpr const char kNoCallback[] = "No caller callback";

// The callback of slot `type`, read through the exported group so that a
// calling program's copy of it is the one used.
void *callback_of(uint16_t type) { return lib_msg_cb.table[type].callback; }

void log_no_callback(const bootvar_tlv_hdr *tlv) {
    BV_LOG(syslog_msg_LIB_MSG_TLV_ERR, service_name(),
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tlv)),
           tlv ? static_cast<int>(load_be16(&tlv->type)) : 0,
           tlv ? static_cast<unsigned>(load_be16(&tlv->len)) : 0u,
           tlv ? load_be32(&tlv->ret_code) : 0u, kNoCallback);
}

// Validates the TLV against `t`; the payload, or null when it fails.
const uint8_t *valid_payload(const bootvar_tlv_hdr *tlv, const tlv_type &t) {
    const uint8_t *payload = nullptr;
    if (get_tlv_payload(tlv, t.type, &payload, t.len) != BOOTVAR_OK) return nullptr;
    return payload;
}

// Types 3 and 4 share their record and their callback's arguments.
int32_t check_reply(const bootvar_tlv_hdr *tlv, const tlv_type &t) {
    auto cb = reinterpret_cast<bootvarcb_chk_img_fn>(callback_of(t.type));
    if (!cb) {
        log_no_callback(tlv);
        return -1;
    }
    const auto *rec = reinterpret_cast<const bootvar_check_rec *>(valid_payload(tlv, t));
    if (!rec || !text_ok(rec->subject, sizeof rec->subject) || !text_ok(rec->name, sizeof rec->name))
        return cb(nullptr, nullptr, 0);
    return cb(rec->subject, rec->name, load_be32(&rec->value));
}

}  // namespace

int32_t rsp_get_uri(const bootvar_tlv_hdr *tlv) {
    auto cb = reinterpret_cast<bootvarcb_get_uri_fn>(callback_of(kTlvGetUri.type));
    if (!cb) {
        log_no_callback(tlv);
        return -1;
    }
    const auto *rec = reinterpret_cast<const bootvar_uri_rec *>(valid_payload(tlv, kTlvGetUri));
    if (!rec || !text_ok(rec->name, sizeof rec->name) || !text_ok(rec->uri, sizeof rec->uri))
        return cb(nullptr, 0, nullptr);
    return cb(rec->name, load_be32(&rec->selector), rec->uri);
}

int32_t rsp_is_set(const bootvar_tlv_hdr *tlv) {
    auto cb = reinterpret_cast<bootvarcb_is_set_fn>(callback_of(kTlvIsSet.type));
    if (!cb) {
        log_no_callback(tlv);
        return -1;
    }
    const auto *rec = reinterpret_cast<const bootvar_isset_rec *>(valid_payload(tlv, kTlvIsSet));
    if (!rec || !text_ok(rec->name, sizeof rec->name)) return cb(nullptr, 0, 0);
    uint32_t is_set_as_received;  // handed on in network byte order
    std::memcpy(&is_set_as_received, &rec->is_set, sizeof is_set_as_received);
    return cb(rec->name, load_be32(&rec->selector), is_set_as_received);
}

int32_t rsp_chk_img(const bootvar_tlv_hdr *tlv) { return check_reply(tlv, kTlvChkImg); }

int32_t rsp_check_var(const bootvar_tlv_hdr *tlv) { return check_reply(tlv, kTlvCheckVar); }

}  // namespace bv
