// Copies of reply texts into the caller's buffers. A reply text lies in a
// fixed-size area of the received message and ends with a NUL inside it;
// no copy reads past its area.
#pragma once

#include <cstddef>
#include <cstring>

#include <bootvar.h>
#include "src/wire/text.h"

namespace bv {

// A returned name or URI: measured first, and copied with its NUL only when
// it is shorter than the caller's buffer. An area without a NUL holds no
// text (BOOTVAR_ERR_BAD_RESPONSE); a text that does not fit is
// BOOTVAR_ERR_TOO_LONG. dst is written only on success.
inline bootvar_result copy_measured(char *dst, size_t dst_size, const char *area,
                                    size_t area_size) {
    const size_t n = text_length(area, area_size);
    if (n == area_size) return BOOTVAR_ERR_BAD_RESPONSE;
    if (n >= dst_size) return BOOTVAR_ERR_TOO_LONG;
    std::memcpy(dst, area, n + 1);
    return BOOTVAR_OK;
}

// A text copied with the caller's buffer size as the bound: followed by NULs
// up to dst_size when shorter, without a NUL when it fills the buffer. At
// most src_max bytes of src are read. strncpy does all of it in one call,
// for less than measuring, copying and padding in three (docs/PERFORMANCE.md);
// only a buffer larger than src_max is padded past it apart.
inline void copy_padded(char *dst, size_t dst_size, const char *src, size_t src_max) {
    if (dst_size == 0) return;
    if (dst_size <= src_max) {
        std::strncpy(dst, src, dst_size);
        return;
    }
    std::strncpy(dst, src, src_max);
    std::memset(dst + src_max, 0, dst_size - src_max);
}

}  // namespace bv
