// The instant transport: canned replies, no queue, no copy.
#include "bench/instant_mts.h"

#include <arpa/inet.h>

#include <cstring>

#include <bvinfo.h>
#include <orlo_syslog.h>

namespace instant {
namespace {

// Descriptor words.
enum : unsigned { kPayload, kSize, kOpcode, kToken, kResponse };

constexpr uint32_t kToken1 = 0x5a5a0001;
// Slot 0 stands for no type, so that a TLV type indexes g_replies and kRecLen directly;
// g_replies[0] is never built and keeps size 0.
constexpr uint16_t kTypes = BOOTVAR_TLV_MAX + 1;

// One valid reply per type: header, TLV header, the type's record.
struct alignas(8) canned {
    // Sized by bootvar_img_uri_rec, so no record type may be larger: build() writes without a
    // bounds check. As the first member, the array shares the struct's 8-byte alignment, which the
    // casts to bootvar_msg_hdr rely on.
    unsigned char bytes[BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN + sizeof(bootvar_img_uri_rec)];
    uint32_t size;
};

canned g_replies[kTypes];
canned g_foreign;  // a reply whose TLV type no handler takes
const canned *g_pending = &g_replies[BOOTVAR_TLV_IS_SET];
uint64_t g_callback_calls = 0;

// Indexed by TLV type, so the order must follow the values of the BOOTVAR_TLV constants; a wrong
// entry would give a reply whose lengths disagree with its record.
constexpr uint16_t kRecLen[kTypes] = {0,
                                      sizeof(bootvar_uri_rec),
                                      sizeof(bootvar_isset_rec),
                                      sizeof(bootvar_check_rec),
                                      sizeof(bootvar_check_rec),
                                      sizeof(bootvar_img_uri_rec),
                                      sizeof(bootvar_query_rec)};

void store32(unsigned char *p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, sizeof v);
}
void store16(unsigned char *p, uint16_t v) {
    v = htons(v);
    std::memcpy(p, &v, sizeof v);
}

// `type` chooses the record and its length, `wire_type` only what the TLV header claims, so the
// two can differ.
void build(canned &c, uint16_t type, uint16_t wire_type) {
    std::memset(c.bytes, 0, sizeof c.bytes);
    const uint16_t len = kRecLen[type];
    store32(c.bytes, BOOTVAR_MSG_MAGIC);
    store16(c.bytes + 4, BOOTVAR_MSG_VERSION);
    store16(c.bytes + 6, BOOTVAR_MSG_HDR_LEN);
    // This length counts what follows the message header, whereas c.size below counts the header
    // too.
    store32(c.bytes + 8, BOOTVAR_TLV_HDR_LEN + len);
    store16(c.bytes + 16, wire_type);
    store16(c.bytes + 18, len);
    unsigned char *p = c.bytes + BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;
    switch (type) {
    case BOOTVAR_TLV_GET_URI: {
        auto *r = reinterpret_cast<bootvar_uri_rec *>(p);
        std::memcpy(r->name, kName, sizeof kName);
        std::memcpy(r->uri, kUri, sizeof kUri);
        store32(reinterpret_cast<unsigned char *>(&r->selector), kSelector);
        break;
    }
    case BOOTVAR_TLV_IS_SET: {
        auto *r = reinterpret_cast<bootvar_isset_rec *>(p);
        std::memcpy(r->name, kName, sizeof kName);
        store32(reinterpret_cast<unsigned char *>(&r->selector), kSelector);
        store32(reinterpret_cast<unsigned char *>(&r->is_set), 1);
        break;
    }
    case BOOTVAR_TLV_CHK_IMG:
    case BOOTVAR_TLV_CHECK_VAR: {
        auto *r = reinterpret_cast<bootvar_check_rec *>(p);
        std::memcpy(r->name, kName, sizeof kName);
        std::memcpy(r->subject, kUri, sizeof kUri);
        store32(reinterpret_cast<unsigned char *>(&r->value), 1);
        break;
    }
    case BOOTVAR_TLV_CHECK_IMG_URI: {
        auto *r = reinterpret_cast<bootvar_img_uri_rec *>(p);
        std::memcpy(r->name, kName, sizeof kName);
        std::memcpy(r->uri, kUri, sizeof kUri);
        store32(reinterpret_cast<unsigned char *>(&r->value), 1);
        std::memcpy(r->text, "image and URI agree", sizeof "image and URI agree");
        break;
    }
    case BOOTVAR_TLV_QUERY: {
        auto *r = reinterpret_cast<bootvar_query_rec *>(p);
        r->magic = BOOTVAR_QUERY_MAGIC;
        store32(reinterpret_cast<unsigned char *>(&r->arg1), 7);
        store32(reinterpret_cast<unsigned char *>(&r->arg2), 9);
        break;
    }
    default:
        break;
    }
    c.size = BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN + len;
}

// Built before main, so that no measured call pays for it.
struct builder {
    // Runs during static initialization, so another file's static initializer that calls
    // reply_of() may come first and see zeroed bytes.
    builder() {
        for (uint16_t t = 1; t < kTypes; ++t) build(g_replies[t], t, t);
        build(g_foreign, BOOTVAR_TLV_QUERY, BOOTVAR_TLV_QUERY);
    }
} g_builder;

}  // namespace

const bootvar_msg_hdr *reply_of(uint16_t type) {
    return reinterpret_cast<const bootvar_msg_hdr *>(g_replies[type].bytes);
}
uint32_t reply_size(uint16_t type) { return g_replies[type].size; }
const unsigned char *reply_payload(uint16_t type) {
    return g_replies[type].bytes + BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;
}

// Keeps only the pointer to msg, so the message must outlive the descriptor. The token word stays
// 0 from the memset.
void make_received(mts_msg *desc, const void *msg, uint32_t size) {
    std::memset(desc, 0, sizeof *desc);
    desc->opaque[kPayload] = reinterpret_cast<uintptr_t>(msg);
    desc->opaque[kSize] = size;
    desc->opaque[kOpcode] = 2777;
    desc->opaque[kResponse] = 1;
}

// Rewrites the one shared buffer: a later call also changes the type seen through pointers
// returned earlier. Record and lengths stay those of a query.
const bootvar_msg_hdr *reply_with_wire_type(uint16_t wire_type) {
    store16(g_foreign.bytes + 16, wire_type);
    return reinterpret_cast<const bootvar_msg_hdr *>(g_foreign.bytes);
}

uint64_t callback_calls() { return g_callback_calls; }

}  // namespace instant

using namespace instant;

extern "C" {

uint32_t mts_my_addr_get(int) { return 1; }

int mts_send(int, mts_addr, uint32_t, const void *buf, uint32_t, mts_msg *msg, uint32_t,
             uint32_t) {
    // The TLV type's low byte, at byte 17 of the request.
    const uint16_t type = static_cast<const unsigned char *>(buf)[17] % kTypes;
    // The modulo keeps the index inside the table: with seven slots, a byte of 2 picks slot 2, and
    // so does a byte of 9. Only one reply is pending, so a second send replaces the choice of the
    // first.
    g_pending = &g_replies[type];
    msg->opaque[kToken] = kToken1;
    return 0;
}

uint32_t mts_rr_token_get(const mts_msg *msg) { return static_cast<uint32_t>(msg->opaque[kToken]); }

// Ignores the options, so token and timeout have no effect, and does not use up the pending reply:
// a repeated receive returns the same one. Only payload and size are set; the other words keep
// what the caller's descriptor held.
int mts_recv(int, mts_msg *msg, const mts_recv_opts *) {
    msg->opaque[kPayload] = reinterpret_cast<uintptr_t>(g_pending->bytes);
    msg->opaque[kSize] = g_pending->size;
    return 0;
}

int mts_errno_get(int) { return 0; }
// After a receive this points into the canned reply itself, so writing through it would alter that
// reply for later receives.
void *mts_payload_get(const mts_msg *msg) {
    return reinterpret_cast<void *>(msg->opaque[kPayload]);
}
#ifndef BENCH_NO_SIZE_CALL
uint32_t mts_payload_size_get(const mts_msg *msg) {
    return static_cast<uint32_t>(msg->opaque[kSize]);
}
#endif
uint32_t mts_opc_get(const mts_msg *msg) { return static_cast<uint32_t>(msg->opaque[kOpcode]); }
int mts_is_response(const mts_msg *msg) { return static_cast<int>(msg->opaque[kResponse]); }
// Nothing to release: descriptors filled here point at static replies or at the caller's own
// message.
void mts_drop(int, mts_msg *) {}

int bvinfo_fetch_by_name(const char *, uint32_t) { return 0; }
const char *bvinfo_swid_get(uint32_t *status) {
    *status = 0;
    return kSwid;
}

int orlo_syslog(int, const char *, ...) { return 0; }

// The comma expression counts the call, then yields 0.
int32_t bootvarcb_get_uri(const char *, uint32_t, const char *) { return ++g_callback_calls, 0; }
int32_t bootvarcb_is_set(const char *, uint32_t, uint32_t) { return ++g_callback_calls, 0; }
int32_t bootvarcb_chk_img(const char *, const char *, uint32_t) { return ++g_callback_calls, 0; }
int32_t bootvarcb_check_var(const char *, const char *, uint32_t) { return ++g_callback_calls, 0; }

}  // extern "C"
