// The result code that stands for a failure whose cause is in the calling
// thread's errno: the base code with errno's low 12 bits.
#pragma once

#include <cerrno>
#include <cstdint>

#include <bootvar.h>

namespace bv {

// Reads errno at the moment of the call, so callers call it only once
// every release that could disturb errno has happened, or right after the
// failed call whose cause it is.
[[gnu::cold]] inline bootvar_result errno_result() {
    return BOOTVAR_ERR_ERRNO_BASE | (static_cast<uint32_t>(errno) & BOOTVAR_ERRNO_MASK);
}

}  // namespace bv
