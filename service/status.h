// Statuses that bootvard answers with. A status in the message header
// concerns the request as a whole (its envelope could not be read); a status
// in the TLV concerns its contents. The clear-all request answers one status
// word. Every value is non-zero and outside the client library's own codes.
#pragma once

#include <cstdint>

namespace bvd {

inline constexpr uint32_t kOk = 0;
// Header: shorter than its header, wrong magic, version or header length,
// payload_len or TLV len not matching the bytes received, a TLV shorter than
// its type's payload, an unknown TLV type. Clear-all: a request with data.
inline constexpr uint32_t kBadRequest = 0x40460001u;
// TLV: a text without its NUL inside its area, or not of its form (variable
// name, image name, NAME=URI, URI).
inline constexpr uint32_t kBadText = 0x40460002u;
// TLV: the variable is not in the store.
inline constexpr uint32_t kUnknownVar = 0x40460003u;
// TLV (URI lookup): the variable holds no URI for the selector.
inline constexpr uint32_t kNotSet = 0x40460004u;
// TLV (query): the record's magic is not the query magic in either order.
inline constexpr uint32_t kBadMagic = 0x40460005u;
// Clear-all: the store could not be written (the file on disk does not
// parse, is locked, cannot be read, or an I/O error); nothing changed.
inline constexpr uint32_t kStoreFailed = 0x40460006u;
// Clear-all: the store is cleared and served so, but syncing its folder
// after the rename failed, so the change may not survive a crash. Asking
// again is safe.
inline constexpr uint32_t kClearedNotDurable = 0x40460007u;

}  // namespace bvd
