// How many bytes of a received message the transport delivered. The
// transport's interface delivers whole messages and tells no size; a
// transport that can tell it offers mts_payload_size_get as an extension.
// The library binds that name weakly, so that it loads where the name is
// missing, and asks it only where the running transport defines it.
#pragma once

#include <cstdint>

#include "mts.h"

extern "C" [[gnu::weak]] uint32_t mts_payload_size_get(const mts_msg *msg);

namespace bv {

// What a received message is checked against when the transport tells no
// size: more than any header can announce, so that the message is taken
// whole, as the interface delivers it, and only the checks that need no
// size apply (header and TLV validation, texts within their areas, lengths
// against the record sizes).
inline constexpr uint32_t kWholeMessage = UINT32_MAX;

// On the request path: a load of the name's address and a branch, then
// the call where the transport has it.
inline uint32_t received_size(const mts_msg *msg) {
    return &mts_payload_size_get != nullptr ? mts_payload_size_get(msg) : kWholeMessage;
}

}  // namespace bv
