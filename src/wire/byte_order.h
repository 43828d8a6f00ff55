// Loads and stores of wire integers, which travel in network byte order. A
// received message is never converted in place: each field is converted as
// it is read, through these.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace bv {

inline uint32_t load_be32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
}

inline uint16_t load_be16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohs(v);
}

inline void store_be32(void *p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace bv
