// The store file, read by the info library itself when no service answers:
// the file that BOOTVAR_STORE names (default /var/lib/bootvard/store.json),
// read again whenever its identity changes, read as bootvard reads it.
#pragma once

#include <cstdint>

#include "platform/bvinfo/text.h"

namespace bvinfo {

// The store's answer for `name`: 0 with the identifier in `swid`,
// BVINFO_ERR_UNKNOWN, BVINFO_ERR_STORE (what failed added to `why`), or
// kStoreOutOfMemory. The store is read with the code that bootvard reads it
// with, which reports memory running out by an exception: none leaves this
// function.
inline constexpr uint32_t kStoreOutOfMemory = 0xFFFFFFFFu;
uint32_t look_up_store_file(const char *name, Text &swid, Text &why) noexcept;

}  // namespace bvinfo
