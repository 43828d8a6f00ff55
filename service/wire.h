// Byte order at the service's edge: every integer of a request is read, and
// every integer of a reply written, through these.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace bvd {

using Bytes = std::vector<uint8_t>;

inline uint32_t get_be32(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return ntohl(v);
}

inline uint16_t get_be16(std::span<const uint8_t> b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return ntohs(v);
}

inline void put_be32(std::span<uint8_t> b, size_t at, uint32_t v) {
    v = htonl(v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

inline void put_be16(std::span<uint8_t> b, size_t at, uint16_t v) {
    v = htons(v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

// The query's magic and the autocopy answer travel in the host's order.
inline uint32_t get_host32(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

inline void put_host32(std::span<uint8_t> b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

}  // namespace bvd
