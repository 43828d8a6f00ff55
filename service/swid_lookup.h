// The host-only software-identifier request (opcode BVINFO_OPC_SWID): the
// host's boot-variable info library in a client asks it, so that the
// identifiers come from the store as the service holds it in memory, also
// while the file on disk is broken or the client knows no store file.
#pragma once

#include <cstdint>
#include <span>

#include "service/handler.h"

namespace bvd {

Reply swid_lookup(const bvstore::Snapshot &store, std::span<const uint8_t> request);

}  // namespace bvd
