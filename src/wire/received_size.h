// How much of a received message the transport delivered. The transport's
// interface delivers whole messages and tells no size; a transport that can
// tell it offers mts_payload_size_get as an extension. The library binds
// that name weakly, so that it loads where the name is missing, and asks it
// only where the running transport defines it. Without the size a message
// is whole, and only the checks that need no size apply: header and TLV
// validation, texts within their areas, lengths against the record sizes.
#pragma once

#include <cstdint>

#include "mts.h"
#include "wire/message.h"

extern "C" [[gnu::weak]] uint32_t mts_payload_size_get(const mts_msg *msg);

namespace bv {

// Whether the running transport tells the size: a load of the name's
// address, and the branch on it.
inline bool transport_tells_size() { return &mts_payload_size_get != nullptr; }

// The payload bytes of the received message `msg`, or kWholeMessage.
inline uint32_t received_size(const mts_msg *msg) {
    return transport_tells_size() ? mts_payload_size_get(msg) : kWholeMessage;
}

// The verdict of check_arrival(hdr, received_size(msg)), written as two
// paths: so GCC adds no more than the load and the branch to dispatch's
// path with the size (the exchange's code is tighter with the other form).
inline arrival arrival_of(const bootvar_msg_hdr *hdr, const mts_msg *msg) {
    if (!transport_tells_size()) return whole_arrival(hdr);
    return check_arrival(hdr, mts_payload_size_get(msg));
}

}  // namespace bv
