// Texts in payloads: NUL-terminated inside fixed-size areas. A text whose
// area holds no NUL is not a text, and is never read past its area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "src/wire/records.h"

namespace bv {

// The length of the text at `s`, read no further than its NUL or than
// `max` bytes: strnlen(s, max). On i386 it asks memchr, which reads no
// further than the byte it finds either and is the cheaper of the two in
// that C library; on x86_64 strnlen is (docs/PERFORMANCE.md).
inline size_t text_length(const char *s, size_t max) {
#if defined(__i386__)
    const void *nul = std::memchr(s, 0, max);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - s) : max;
#else
    return strnlen(s, max);
#endif
}

// The search for a NUL in the first `n` bytes of an area, out of line: a
// well-formed reply rarely needs it.
[[gnu::cold, gnu::noinline]] inline bool text_scan(const unsigned char *area, size_t n) {
    return std::memchr(area, 0, n) != nullptr;
}

// True when the area of `size` bytes at `p` holds a NUL. A well-formed reply
// pads its areas with NULs, so the area's last byte answers first, without
// a scan; only an area whose last byte is not NUL is searched.
inline bool text_ok(const void *p, size_t size) {
    if (size == 0) return false;
    const auto *area = static_cast<const unsigned char *>(p);
    return area[size - 1] == 0 || text_scan(area, size - 1);
}

// The same for the text area `a` of the received record at `payload`.
inline bool text_ok(const uint8_t *payload, text_area a) { return text_ok(payload + a.at, a.size); }

// True when the last byte of the text area `a` of the received record at
// `payload` is a NUL: then the area holds a text, whatever lies before it.
// A false answer says nothing; the area must then be searched with text_ok.
inline bool area_ends_in_nul(const uint8_t *payload, text_area a) {
    return a.size > 0 && payload[a.at + a.size - 1] == 0;
}

}  // namespace bv
