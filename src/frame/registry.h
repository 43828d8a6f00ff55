// The registry of the caller's callbacks: one seven-slot table indexed by
// TLV type, reached through the exported group lib_msg_cb.
#pragma once

#include <cstdint>

#include <bootvar.h>

namespace bv {

// Walks the group list and resolves every table in it.
void cb_init();
// Looks up the symbol of each entry in the process's global scope.
void cb_resolve(lib_msg_cb_entry *table, uint32_t count);

}  // namespace bv
