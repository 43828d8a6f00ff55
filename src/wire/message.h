// Building, measuring and taking apart messages: a 16-byte message header
// followed by one TLV (8-byte header and payload).
//
// A request is built in a heap block of the library's own, whose records
// are aligned. A received message lies wherever the transport put it, with
// no promise of alignment, so its fields are read through their byte
// addresses (the field_at helpers below and load_be16/load_be32), never
// through its records: nothing depends on the alignment rules of the
// target.
//
// These are defined here, inline, because every request and every reply
// runs through them: the exchange and dispatch compile them into their own
// bodies. message.cc holds the exported wrappers over the same functions.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include <bootvar.h>
#include "src/wire/byte_order.h"

namespace bv {

namespace detail {
// The TLV always lies right behind the 16-byte header, whatever hdr_len says.
// Byte arithmetic on the message's own address, so that the compiler knows
// that the TLV of a message that is there is there too.
template <class Tlv, class Hdr>
Tlv *tlv_of(Hdr *msg) {
    using byte = std::conditional_t<std::is_const_v<Hdr>, const unsigned char, unsigned char>;
    return reinterpret_cast<Tlv *>(reinterpret_cast<byte *>(msg) + BOOTVAR_MSG_HDR_LEN);
}
}  // namespace detail

// The address of the field `offset` bytes into a record of a received
// message, as bytes or as the text that an area holds.
inline const uint8_t *field_at(const void *rec, size_t offset) {
    return static_cast<const uint8_t *>(rec) + offset;
}
inline const char *text_at(const void *rec, size_t offset) {
    return reinterpret_cast<const char *>(field_at(rec, offset));
}

// The header fields of a received message, in host order.
inline uint32_t rx_payload_len(const bootvar_msg_hdr *msg) {
    return load_be32(field_at(msg, offsetof(bootvar_msg_hdr, payload_len)));
}
inline uint32_t rx_status(const bootvar_msg_hdr *msg) {
    return load_be32(field_at(msg, offsetof(bootvar_msg_hdr, ret_code)));
}
inline uint16_t rx_type(const bootvar_tlv_hdr *tlv) {
    return load_be16(field_at(tlv, offsetof(bootvar_tlv_hdr, type)));
}
inline uint16_t rx_len(const bootvar_tlv_hdr *tlv) {
    return load_be16(field_at(tlv, offsetof(bootvar_tlv_hdr, len)));
}
inline uint32_t rx_status(const bootvar_tlv_hdr *tlv) {
    return load_be32(field_at(tlv, offsetof(bootvar_tlv_hdr, ret_code)));
}

namespace detail {

// The message header of a new block of 16 + len bytes, all zero.
[[gnu::always_inline]] inline bootvar_msg_hdr *msg_init(void *block, uint32_t len) {
    auto *msg = static_cast<bootvar_msg_hdr *>(block);
    msg->magic = BOOTVAR_MSG_MAGIC;
    msg->version = BOOTVAR_MSG_VERSION;
    msg->hdr_len = BOOTVAR_MSG_HDR_LEN;
    msg->payload_len = len;
    return msg;
}

// Keeps the compiler from fusing malloc and the zero-fill into calloc,
// which bypasses the allocator's per-thread cache for small blocks.
inline void no_calloc(void *block) { asm volatile("" : : "r"(block) : "memory"); }

// A zero-fill of a size known when compiling: stores of kZeroChunk bytes
// written out, each a single store, where they are no more than
// kZeroStoresMax; the C library's memset beyond that. Against a call into
// memset, which picks its stores by size at run time, this saves the call
// and the choice. With 16-byte stores every request's block is filled so
// (the largest, 608 bytes, in 38); with word stores the C library's memset
// is the cheaper beyond 32 words (docs/PERFORMANCE.md).
#if defined(__SSE2__)
inline constexpr size_t kZeroChunk = 16;
inline constexpr size_t kZeroStoresMax = 40;
#else
inline constexpr size_t kZeroChunk = sizeof(uintptr_t);
inline constexpr size_t kZeroStoresMax = 32;
#endif

template <size_t... I>
[[gnu::always_inline]] inline void zero_chunks(unsigned char *p, std::index_sequence<I...>) {
    (std::memset(p + I * kZeroChunk, 0, kZeroChunk), ...);
}

template <size_t Size>
[[gnu::always_inline]] inline void zero_fill(void *block) {
    auto *p = static_cast<unsigned char *>(block);
    if constexpr (Size / kZeroChunk <= kZeroStoresMax) {
        zero_chunks(p, std::make_index_sequence<Size / kZeroChunk>{});
        if constexpr (Size % kZeroChunk != 0)
            std::memset(p + Size - Size % kZeroChunk, 0, Size % kZeroChunk);
    } else {
        std::memset(p, 0, Size);
    }
}

}  // namespace detail

inline bootvar_msg_hdr *msg_malloc(uint32_t len) {
    // 16 + len in 32 bits: a sum that wraps would give a block smaller than
    // the header that is written into it.
    if (len > UINT32_MAX - BOOTVAR_MSG_HDR_LEN) return nullptr;
    const uint32_t size = BOOTVAR_MSG_HDR_LEN + len;
    void *block = std::malloc(size);
    if (!block) return nullptr;
    detail::no_calloc(block);
    std::memset(block, 0, size);
    return detail::msg_init(block, len);
}

// msg_malloc(Len) for a length known when compiling: the request of an
// operation.
template <uint32_t Len>
[[gnu::always_inline]] inline bootvar_msg_hdr *msg_malloc() {
    static_assert(Len <= UINT32_MAX - BOOTVAR_MSG_HDR_LEN);
    constexpr uint32_t kSize = BOOTVAR_MSG_HDR_LEN + Len;
    void *block = std::malloc(kSize);
    if (!block) return nullptr;
    detail::no_calloc(block);
    detail::zero_fill<kSize>(block);
    return detail::msg_init(block, Len);
}

inline void msg_free(bootvar_msg_hdr *msg) { std::free(msg); }

inline bootvar_tlv_hdr *msg_payload(bootvar_msg_hdr *msg) {
    if (!msg || msg->payload_len < BOOTVAR_TLV_HDR_LEN) return nullptr;
    return detail::tlv_of<bootvar_tlv_hdr>(msg);
}

// The TLV of a message known to announce one (a request built for a TLV,
// a reply whose TLV header arrived): msg_payload or msg_payload_ntoh of
// it, which cannot be null there.
inline bootvar_tlv_hdr *msg_tlv(bootvar_msg_hdr *msg) {
    return detail::tlv_of<bootvar_tlv_hdr>(msg);
}
inline const bootvar_tlv_hdr *msg_tlv(const bootvar_msg_hdr *msg) {
    return detail::tlv_of<const bootvar_tlv_hdr>(msg);
}
// The payload of a TLV whose len is known not to be 0: tlv_payload of it,
// which cannot be null there.
inline uint8_t *payload_of(bootvar_tlv_hdr *tlv) {
    return reinterpret_cast<uint8_t *>(tlv) + BOOTVAR_TLV_HDR_LEN;
}
inline const uint8_t *payload_of(const bootvar_tlv_hdr *tlv) {
    return reinterpret_cast<const uint8_t *>(tlv) + BOOTVAR_TLV_HDR_LEN;
}

inline const bootvar_tlv_hdr *msg_payload_ntoh(const bootvar_msg_hdr *msg) {
    if (!msg || rx_payload_len(msg) < BOOTVAR_TLV_HDR_LEN) return nullptr;
    return detail::tlv_of<const bootvar_tlv_hdr>(msg);
}

inline uint32_t msg_len(const bootvar_msg_hdr *msg) {
    return static_cast<uint32_t>(msg->hdr_len) + msg->payload_len;
}

// A zero len reads the same in either byte order, so these serve a TLV
// header before and after its conversion, built or received.
inline uint8_t *tlv_payload(bootvar_tlv_hdr *tlv) {
    if (!tlv || rx_len(tlv) == 0) return nullptr;
    return reinterpret_cast<uint8_t *>(tlv) + BOOTVAR_TLV_HDR_LEN;
}

inline const uint8_t *tlv_payload(const bootvar_tlv_hdr *tlv) {
    return tlv_payload(const_cast<bootvar_tlv_hdr *>(tlv));
}

// The validation of a received TLV against the expected type and minimum
// length; the first failing check decides.
inline bootvar_result get_tlv_payload(const bootvar_tlv_hdr *tlv, uint16_t type,
                                      const uint8_t **payload, uint32_t minlen) {
    if (!payload) return BOOTVAR_ERR_INVALID_ARG;
    // The payload address is stored first and in every case, even when a
    // later check fails.
    *payload = tlv_payload(tlv);
    if (!*payload) return BOOTVAR_ERR_BAD_RESPONSE;
    if (rx_type(tlv) != type) return BOOTVAR_ERR_BAD_RESPONSE;
    const uint32_t status = rx_status(tlv);
    if (status != BOOTVAR_OK) return status;
    if (rx_len(tlv) >= minlen) return BOOTVAR_OK;
    return BOOTVAR_ERR_BAD_RESPONSE;
}

// Whether get_tlv_payload(tlv, type, &payload, MinLen) would give
// BOOTVAR_OK, for an L above 0: the same checks, as one verdict. Their
// order decides only which failure get_tlv_payload reports, and a caller
// of this one reports none. A len of at least MinLen is not 0.
//
// The type and the len are neighbouring 16-bit words: read as one 32-bit
// word in wire order, the type in its high half, a TLV of the type with a
// len of at least MinLen is a word from (type, MinLen) to (type, 0xFFFF),
// and one compare tells both.
template <uint32_t MinLen>
inline bool tlv_valid(const bootvar_tlv_hdr *tlv, uint16_t type) {
    static_assert(MinLen > 0 && MinLen <= UINT16_MAX);
    static_assert(offsetof(bootvar_tlv_hdr, len) == offsetof(bootvar_tlv_hdr, type) + 2);
    if (!tlv) return false;
    const uint32_t type_len = load_be32(field_at(tlv, offsetof(bootvar_tlv_hdr, type)));
    const uint32_t lowest = uint32_t{type} << 16 | MinLen;
    return type_len - lowest <= UINT16_MAX - MinLen && rx_status(tlv) == BOOTVAR_OK;
}

inline void tlv_hdr_hton(bootvar_tlv_hdr *tlv) {
    tlv->type = htons(tlv->type);
    tlv->len = htons(tlv->len);
    tlv->ret_code = htonl(tlv->ret_code);
}

inline void msg_hdr_hton(bootvar_msg_hdr *msg) {
    msg->magic = htonl(msg->magic);
    msg->version = htons(msg->version);
    msg->hdr_len = htons(msg->hdr_len);
    msg->payload_len = htonl(msg->payload_len);
    msg->ret_code = htonl(msg->ret_code);
}

}  // namespace bv
