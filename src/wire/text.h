// Texts in a received payload: NUL-terminated inside fixed-size areas. A
// text whose area holds no NUL is not a text, and is never read past its
// area.
#pragma once

#include <cstdint>
#include <cstring>

namespace bv {

// True when the area of `size` bytes at `p` holds a NUL.
inline bool text_ok(const void *p, size_t size) { return std::memchr(p, 0, size) != nullptr; }

}  // namespace bv
