// What travels in one message and what a message descriptor holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <mts.h>

namespace mts {

struct Node;

// Every message starts with this header, followed by the payload bytes.
// Both ends sit on the same host, so the fields travel in host byte order.
struct WireHeader {
    uint32_t magic;
    uint32_t opcode;
    uint32_t token;     // request/response token; a response carries its request's
    uint32_t flags;
    uint32_t src_node;  // the sending queue's address, where a response goes
    uint32_t src_sap;
    // A request's reply key, which only its receiver learns; a response
    // carries back the key of the request it answers (see token.h).
    uint32_t key_lo;
    uint32_t key_hi;

    uint64_t reply_key() const { return static_cast<uint64_t>(key_hi) << 32 | key_lo; }
};
static_assert(sizeof(WireHeader) == 32);
static_assert(offsetof(WireHeader, magic) == 0);
static_assert(offsetof(WireHeader, opcode) == 4);
static_assert(offsetof(WireHeader, token) == 8);
static_assert(offsetof(WireHeader, flags) == 12);
static_assert(offsetof(WireHeader, src_node) == 16);
static_assert(offsetof(WireHeader, src_sap) == 20);
static_assert(offsetof(WireHeader, key_lo) == 24);
static_assert(offsetof(WireHeader, key_hi) == 28);

constexpr uint32_t kWireMagic = 0x3253544Du;  // "MTS2" in memory

inline WireHeader wire_header(uint32_t opcode, uint32_t token, uint32_t flags, uint32_t src_node,
                              uint32_t src_sap, uint64_t reply_key) {
    return WireHeader{kWireMagic, opcode,  token, flags, src_node, src_sap,
                      static_cast<uint32_t>(reply_key), static_cast<uint32_t>(reply_key >> 32)};
}

constexpr uint32_t kFlagResponse = 1u;
constexpr size_t kMaxDatagram = sizeof(WireHeader) + MTS_MAX_PAYLOAD;

// The contents of an mts_msg. A descriptor is either empty, stands for a
// sent message (no storage of its own) or owns one received message block.
enum class DescKind : uint32_t { Empty = 0, Sent = 1, Received = 2 };

struct Desc {
    uint32_t magic;
    DescKind kind;
    uint32_t opcode;
    uint32_t token;
    uint32_t flags;
    uint32_t size;
    uint32_t src_node;
    uint32_t src_sap;
    uint64_t reply_key;  // Received: the header's key (a request's, for its answer)
    Node *node;          // Received: the heap block holding the payload
};
static_assert(sizeof(Desc) <= sizeof(mts_msg));
static_assert(alignof(Desc) <= alignof(mts_msg));

constexpr uint32_t kDescMagic = 0x4D44534Du;

// Descriptors are read and written by copy: callers own the storage and its
// type is an opaque array. Storage that was never filled by the transport
// reads as empty.
inline Desc desc_load(const mts_msg *m) {
    Desc d;
    std::memcpy(&d, m, sizeof d);
    if (d.magic != kDescMagic) d = Desc{};
    return d;
}

inline void desc_store(mts_msg *m, const Desc &d) {
    std::memset(m, 0, sizeof *m);
    std::memcpy(m, &d, sizeof d);
}

}  // namespace mts
