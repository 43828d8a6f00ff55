// Where the fields of the payload records lie, for reading them in
// received messages. A received record is read through the byte addresses
// of its fields (see wire/message.h), never as an object: the transport
// promises no alignment.
#pragma once

#include <cstddef>
#include <cstdint>

#include <bootvar.h>
#include "src/wire/byte_order.h"

namespace bv {

// A text area of a payload record: its offset and its size.
struct text_area {
    uint16_t at;
    uint16_t size;
};

namespace uri_rec {
inline constexpr text_area name{offsetof(bootvar_uri_rec, name), sizeof(bootvar_uri_rec::name)};
inline constexpr text_area uri{offsetof(bootvar_uri_rec, uri), sizeof(bootvar_uri_rec::uri)};
inline constexpr size_t selector = offsetof(bootvar_uri_rec, selector);
}  // namespace uri_rec

namespace isset_rec {
inline constexpr text_area name{offsetof(bootvar_isset_rec, name), sizeof(bootvar_isset_rec::name)};
inline constexpr size_t selector = offsetof(bootvar_isset_rec, selector);
inline constexpr size_t is_set = offsetof(bootvar_isset_rec, is_set);
}  // namespace isset_rec

namespace check_rec {
inline constexpr text_area name{offsetof(bootvar_check_rec, name), sizeof(bootvar_check_rec::name)};
inline constexpr text_area subject{offsetof(bootvar_check_rec, subject),
                                   sizeof(bootvar_check_rec::subject)};
inline constexpr size_t value = offsetof(bootvar_check_rec, value);
}  // namespace check_rec

namespace img_uri_rec {
inline constexpr text_area text{offsetof(bootvar_img_uri_rec, text),
                                sizeof(bootvar_img_uri_rec::text)};
inline constexpr size_t value = offsetof(bootvar_img_uri_rec, value);
}  // namespace img_uri_rec

namespace query_rec {
inline constexpr size_t magic = offsetof(bootvar_query_rec, magic);  // travels in host order
inline constexpr size_t arg1 = offsetof(bootvar_query_rec, arg1);
inline constexpr size_t arg2 = offsetof(bootvar_query_rec, arg2);
}  // namespace query_rec

// The text area `a` of the received record at `payload`.
inline const char *text_of(const uint8_t *payload, text_area a) {
    return reinterpret_cast<const char *>(payload + a.at);
}

// The 32-bit word at `at` of the received record at `payload`, in host order.
inline uint32_t word_of(const uint8_t *payload, size_t at) { return load_be32(payload + at); }

}  // namespace bv
