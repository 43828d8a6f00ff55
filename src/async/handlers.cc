// The four reply handlers. A reply that fails validation still reaches the
// callback, with all three arguments zero; nothing tells it why.
#include "async/handlers.h"

#include <cstring>

#include "async/tlv_log.h"
#include "wire/message.h"
#include "wire/records.h"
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

// A received payload record of type Rec: its bytes, read by the offsets of
// its fields (wire/records.h), never as an object.
template <class Rec>
struct received {
    const uint8_t *p;
};

// The payload record of a TLV that passes validation for `t`, or null.
template <class Rec, const tlv_type &T>
[[gnu::always_inline]] inline received<Rec> valid_record(const bootvar_tlv_hdr *tlv) {
    const uint8_t *payload = nullptr;
    if (get_tlv_payload(tlv, T.type, &payload, T.len) != BOOTVAR_OK) return {nullptr};
    return {payload};
}

// What each record gives its callback: its fields when valid, three zeros
// when not. Types 3 and 4 share their record and their callback's type.
int32_t deliver(bootvarcb_get_uri_fn cb, received<bootvar_uri_rec> r) {
    return cb(text_of(r.p, uri_rec::name), word_of(r.p, uri_rec::selector),
              text_of(r.p, uri_rec::uri));
}
int32_t deliver(bootvarcb_is_set_fn cb, received<bootvar_isset_rec> r) {
    // The callback gets is_set as it travels, in network byte order.
    uint32_t is_set_as_received;
    std::memcpy(&is_set_as_received, r.p + isset_rec::is_set, sizeof is_set_as_received);
    return cb(text_of(r.p, isset_rec::name), word_of(r.p, isset_rec::selector),
              is_set_as_received);
}
int32_t deliver(bootvarcb_chk_img_fn cb, received<bootvar_check_rec> r) {
    return cb(text_of(r.p, check_rec::subject), text_of(r.p, check_rec::name),
              word_of(r.p, check_rec::value));
}
int32_t zeros(bootvarcb_get_uri_fn cb) { return cb(nullptr, 0, nullptr); }
int32_t zeros(bootvarcb_is_set_fn cb) { return cb(nullptr, 0, 0); }
int32_t zeros(bootvarcb_chk_img_fn cb) { return cb(nullptr, nullptr, 0); }

// A text without its NUL inside its area would be read past the area. The
// areas of a well-formed reply end in a NUL, which answers at once.
bool padded(received<bootvar_uri_rec> r) {
    return area_ends_in_nul(r.p, uri_rec::name) && area_ends_in_nul(r.p, uri_rec::uri);
}
bool padded(received<bootvar_isset_rec> r) { return area_ends_in_nul(r.p, isset_rec::name); }
bool padded(received<bootvar_check_rec> r) {
    return area_ends_in_nul(r.p, check_rec::subject) && area_ends_in_nul(r.p, check_rec::name);
}
bool texts_ok(received<bootvar_uri_rec> r) {
    return text_ok(r.p, uri_rec::name) && text_ok(r.p, uri_rec::uri);
}
bool texts_ok(received<bootvar_isset_rec> r) { return text_ok(r.p, isset_rec::name); }
bool texts_ok(received<bootvar_check_rec> r) {
    return text_ok(r.p, check_rec::subject) && text_ok(r.p, check_rec::name);
}

// A record with an area that does not end in a NUL: its areas are searched,
// out of line, so that the common path keeps no registers across a call.
template <class Fn, class Rec>
[[gnu::cold, gnu::noinline]] int32_t deliver_searched(Fn cb, received<Rec> rec) {
    if (!texts_ok(rec)) return zeros(cb);
    return deliver(cb, rec);
}

// The handler of one type: its callback, the validation of the TLV against
// its row, the texts' guard, the call.
template <class Fn, class Rec, const tlv_type &T>
int32_t handle(const bootvar_tlv_hdr *tlv) {
    const Fn cb = callback_of<Fn, T>();
    if (!cb) {
        log_tlv_error(tlv, kNoCallback);
        return -1;
    }
    const received<Rec> rec = valid_record<Rec, T>(tlv);
    if (!rec.p) return zeros(cb);
    if (!padded(rec)) return deliver_searched(cb, rec);
    return deliver(cb, rec);
}

}  // namespace

int32_t rsp_get_uri(const bootvar_tlv_hdr *tlv) {
    return handle<bootvarcb_get_uri_fn, bootvar_uri_rec, kTlvGetUri>(tlv);
}

int32_t rsp_is_set(const bootvar_tlv_hdr *tlv) {
    return handle<bootvarcb_is_set_fn, bootvar_isset_rec, kTlvIsSet>(tlv);
}

int32_t rsp_chk_img(const bootvar_tlv_hdr *tlv) {
    return handle<bootvarcb_chk_img_fn, bootvar_check_rec, kTlvChkImg>(tlv);
}

int32_t rsp_check_var(const bootvar_tlv_hdr *tlv) {
    return handle<bootvarcb_check_var_fn, bootvar_check_rec, kTlvCheckVar>(tlv);
}

}  // namespace bv
