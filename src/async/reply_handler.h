// The body of each reply handler, over the slot of the callback table that
// it serves: the slot's callback, the validation of the TLV against the
// type's row, the texts' guard, the call. A reply that fails validation
// still reaches the callback, with all three arguments zero; nothing tells
// it why.
//
// The table's handlers (handlers.cc) are these bodies out of line, and
// dispatch runs the same bodies inline when a slot holds the library's own
// handler (dispatch.cc).
#pragma once

#include <cstdint>
#include <cstring>

#include "src/async/tlv_log.h"
#include <bootvar.h>
#include "src/wire/message.h"
#include "src/wire/records.h"
#include "src/wire/text.h"
#include "src/wire/tlv_types.h"

namespace bv {

namespace reply_detail {

inline constexpr const char kNoCallback[] = "No caller callback";

// The bytes of a payload record of type Rec in a received message, read by
// the offsets of its fields (wire/records.h), never as an object.
template <class Rec>
struct record_bytes {
    const uint8_t *p;
};

// The payload record of a TLV that passes validation for `T`, or null.
template <class Rec, const tlv_type &T>
[[gnu::always_inline]] inline record_bytes<Rec> valid_record(const bootvar_tlv_hdr *tlv) {
    if (!tlv_valid<T.len>(tlv, T.type)) return {nullptr};
    return {payload_of(tlv)};
}

// Each callback called with its record's fields (call_with), or with three
// zeros for a reply that failed validation (call_with_zeros). Types 3 and 4
// share their record and their callback's type.
inline int32_t call_with(bootvarcb_get_uri_fn cb, record_bytes<bootvar_uri_rec> r) {
    return cb(text_of(r.p, uri_rec::name), word_of(r.p, uri_rec::selector),
              text_of(r.p, uri_rec::uri));
}
inline int32_t call_with(bootvarcb_is_set_fn cb, record_bytes<bootvar_isset_rec> r) {
    // The callback gets is_set as it travels, in network byte order.
    uint32_t is_set_as_received;
    std::memcpy(&is_set_as_received, r.p + isset_rec::is_set, sizeof is_set_as_received);
    return cb(text_of(r.p, isset_rec::name), word_of(r.p, isset_rec::selector),
              is_set_as_received);
}
inline int32_t call_with(bootvarcb_chk_img_fn cb, record_bytes<bootvar_check_rec> r) {
    return cb(text_of(r.p, check_rec::subject), text_of(r.p, check_rec::name),
              word_of(r.p, check_rec::value));
}
inline int32_t call_with_zeros(bootvarcb_get_uri_fn cb) { return cb(nullptr, 0, nullptr); }
inline int32_t call_with_zeros(bootvarcb_is_set_fn cb) { return cb(nullptr, 0, 0); }
inline int32_t call_with_zeros(bootvarcb_chk_img_fn cb) { return cb(nullptr, nullptr, 0); }

// A text without its NUL inside its area would be read past the area. The
// areas of a well-formed reply end in a NUL, which answers at once.
inline bool padded(record_bytes<bootvar_uri_rec> r) {
    return area_ends_in_nul(r.p, uri_rec::name) && area_ends_in_nul(r.p, uri_rec::uri);
}
inline bool padded(record_bytes<bootvar_isset_rec> r) {
    return area_ends_in_nul(r.p, isset_rec::name);
}
inline bool padded(record_bytes<bootvar_check_rec> r) {
    return area_ends_in_nul(r.p, check_rec::subject) && area_ends_in_nul(r.p, check_rec::name);
}
inline bool texts_ok(record_bytes<bootvar_uri_rec> r) {
    return text_ok(r.p, uri_rec::name) && text_ok(r.p, uri_rec::uri);
}
inline bool texts_ok(record_bytes<bootvar_isset_rec> r) { return text_ok(r.p, isset_rec::name); }
inline bool texts_ok(record_bytes<bootvar_check_rec> r) {
    return text_ok(r.p, check_rec::subject) && text_ok(r.p, check_rec::name);
}

// A record with an area that does not end in a NUL: its areas are searched,
// out of line, so that the common path keeps no registers across a call.
template <class Fn, class Rec>
[[gnu::cold, gnu::noinline]] int32_t call_searched(Fn cb, record_bytes<Rec> rec) {
    if (!texts_ok(rec)) return call_with_zeros(cb);
    return call_with(cb, rec);
}

}  // namespace reply_detail

// The handler of type T, whose callback has the type Fn and whose payload
// record is Rec, for the slot `slot` of the table that dispatch took it
// from: slot T of the exported group.
template <class Fn, class Rec, const tlv_type &T>
[[gnu::always_inline]] inline int32_t handle_reply(const lib_msg_cb_entry &slot,
                                                   const bootvar_tlv_hdr *tlv) {
    using namespace reply_detail;
    const Fn cb = reinterpret_cast<Fn>(slot.callback);
    if (!cb) {
        log_tlv_error(tlv, kNoCallback);
        return -1;
    }
    const record_bytes<Rec> rec = valid_record<Rec, T>(tlv);
    if (!rec.p) return call_with_zeros(cb);
    if (!padded(rec)) return call_searched(cb, rec);
    return call_with(cb, rec);
}

}  // namespace bv
