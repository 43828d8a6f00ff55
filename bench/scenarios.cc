// The scenarios. Texts and sizes reach the floors through volatile loads,
// so that the compiler builds the same calls into the C library that a
// request of unknown size needs.
#include "bench/scenarios.h"

#include <cstdlib>
#include <cstring>

#include <bootvar.h>
#include "bench/instant_mts.h"
#include <mts.h>

namespace {

using instant::kName;
using instant::kSelector;
using instant::kUri;

constexpr uint32_t kSend = BOOTVAR_MODE_ASYNC;
// The two operations that refuse mode 1 send only in any other non-zero mode.
constexpr uint32_t kSendOnly = 2;
constexpr uint32_t kHdrs = BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;
// The alignment of the output buffers on the stack, in the scenarios and
// in the floors: what the C library's copies into them cost depends on it,
// and the stack's alignment otherwise moves with the environment's size.
constexpr size_t kBufferAlign = 64;

// ---- the TLV operations -------------------------------------------------

bool is_set_sync(long n) {
    // Each run gathers its verdict with &=, which does not short-circuit: a failed call makes the
    // result false, yet the remaining calls are still made, so the count stays at n.
    bool ok = true;
    for (long i = 0; i < n; ++i) {
        // Cleared on every pass, so a call that returns BOOTVAR_OK without storing an answer fails
        // the v == 1 test instead of passing on the previous value.
        uint32_t v = 0;
        ok &= bootvar_is_set(kName, kSelector, &v, BOOTVAR_MODE_SYNC) == BOOTVAR_OK && v == 1;
    }
    return ok;
}

bool is_set_send(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i)
        ok &= bootvar_is_set(kName, kSelector, nullptr, kSend) == BOOTVAR_OK;
    return ok;
}

bool get_uri_sync(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i) {
        alignas(kBufferAlign) char uri[BOOTVAR_TEXT_AREA];
        alignas(kBufferAlign) char swid[32];
        ok &= bootvar_get_uri(kName, kSelector, uri, sizeof uri, swid, sizeof swid,
                              BOOTVAR_MODE_SYNC) == BOOTVAR_OK &&
              uri[0] == kUri[0];
    }
    return ok;
}

bool get_uri_send(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i)
        ok &= bootvar_get_uri(kName, kSelector, nullptr, 0, nullptr, 0, kSend) == BOOTVAR_OK;
    return ok;
}

bool chk_img_sync(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i) {
        alignas(kBufferAlign) char name[BOOTVAR_NAME_AREA];
        uint32_t v = 0;
        ok &= bootvar_chk_img(kName, name, sizeof name, &v, BOOTVAR_MODE_SYNC) == BOOTVAR_OK &&
              v == 1;
    }
    return ok;
}

bool chk_img_send(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i)
        ok &= bootvar_chk_img(kName, nullptr, 0, nullptr, kSend) == BOOTVAR_OK;
    return ok;
}

bool check_var_sync(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i) {
        alignas(kBufferAlign) char name[BOOTVAR_NAME_AREA];
        uint32_t v = 0;
        ok &= bootvar_check_var(kUri, name, sizeof name, &v, BOOTVAR_MODE_SYNC, kSelector) ==
                  BOOTVAR_OK &&
              v == 1;
    }
    return ok;
}

bool check_var_send(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i)
        ok &= bootvar_check_var(kUri, nullptr, 0, nullptr, kSend, kSelector) == BOOTVAR_OK;
    return ok;
}

bool check_img_uri_sync(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i) {
        alignas(kBufferAlign) char text[BOOTVAR_TEXT_AREA];
        uint32_t v = 0;
        ok &= bootvar_check_img_uri(kName, kUri, kSelector, &v, text, sizeof text,
                                    BOOTVAR_MODE_SYNC) == BOOTVAR_OK &&
              v == 1;
    }
    return ok;
}

bool check_img_uri_send(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i)
        ok &= bootvar_check_img_uri(kName, kUri, kSelector, nullptr, nullptr, 0, kSendOnly) ==
              BOOTVAR_OK;
    return ok;
}

bool query_sync(long n) {
    bootvar_query_rec rec;
    // The record is prepared once, outside the loop, so the preparation is not counted in the cost
    // per call.
    bool ok = bootvar_query_init(&rec) == BOOTVAR_OK;
    for (long i = 0; i < n; ++i)
        ok &= bootvar_query(&rec, BOOTVAR_MODE_SYNC) == BOOTVAR_OK && rec.arg1 == 7;
    return ok;
}

bool query_send(long n) {
    bootvar_query_rec rec;
    bool ok = bootvar_query_init(&rec) == BOOTVAR_OK;
    for (long i = 0; i < n; ++i) ok &= bootvar_query(&rec, kSendOnly) == BOOTVAR_OK;
    return ok;
}

// ---- floors ---------------------------------------------------------------
// Allocate the message from the thread cache, zero it, copy the texts in,
// store the selector, free it: the least any request of that size costs.

// A value the compiler cannot see through, so that a call into the C
// library stays a call of unknown size.
template <class T>
T opaque(T v) {
    // The empty asm emits no instruction, but "+r" tells the compiler that v may have changed, so
    // a constant passed in is no longer known as one afterwards.
    asm("" : "+r"(v));
    return v;
}

// The pointer itself is volatile, not the text. It is loaded again for every copy, so the compiler
// cannot learn the length and turn strcpy into a copy of fixed size.
const char *volatile g_name = kName;
const char *volatile g_uri = kUri;
volatile size_t g_name_len = sizeof kName - 1;
volatile size_t g_uri_len = sizeof kUri - 1;
volatile uint32_t g_selector = kSelector;

// What a synchronous call that returns texts must do with its reply at the
// least, beside the request's floor: the reply's texts read where they lie
// in the canned reply, through a volatile pointer, into buffers of the
// sizes that the scenarios pass.
enum class reply_texts {
    none,
    name,      // the checks: the returned name measured in its area and copied
    uri_swid,  // the URI lookup: the URI measured and copied, the identifier
               // copied bounded by its buffer and padded
    text,      // the image URI check: its text copied bounded and padded
};

const unsigned char *volatile g_replies[BOOTVAR_TLV_MAX + 1] = {
    nullptr,
    instant::reply_payload(BOOTVAR_TLV_GET_URI),
    instant::reply_payload(BOOTVAR_TLV_IS_SET),
    instant::reply_payload(BOOTVAR_TLV_CHK_IMG),
    instant::reply_payload(BOOTVAR_TLV_CHECK_VAR),
    instant::reply_payload(BOOTVAR_TLV_CHECK_IMG_URI),
    instant::reply_payload(BOOTVAR_TLV_QUERY),
};
const char *volatile g_swid = instant::kSwid;

// The length of a text read no further than `max` bytes, by the cheaper of
// the C library's two ways on each architecture (memchr on i386, strnlen on
// x86_64).
size_t measured(const char *s, size_t max) {
#if defined(__i386__)
    const void *nul = std::memchr(s, 0, max);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - s) : max;
#else
    return strnlen(s, max);
#endif
}

// A text measured within its area and copied with its NUL into a buffer of
// `dst_size` bytes when it fits.
[[gnu::always_inline]] inline bool copy_measured(char *dst, size_t dst_size, const char *area,
                                                 size_t area_size) {
    const size_t n = measured(area, opaque(area_size));
    if (n >= area_size || n >= dst_size) return false;
    std::memcpy(dst, area, opaque(n + 1));
    return true;
}

// A text copied with the buffer's size as the bound, NULs behind it: one
// strncpy, cheaper than measuring, copying and padding apart.
[[gnu::always_inline]] inline void copy_padded(char *dst, size_t dst_size, const char *src) {
    std::strncpy(dst, src, opaque(dst_size));
}

template <reply_texts Texts>
[[gnu::always_inline]] inline bool reply_floor() {
    if constexpr (Texts == reply_texts::name) {
        alignas(kBufferAlign) char name[BOOTVAR_NAME_AREA];
        const auto *p = g_replies[BOOTVAR_TLV_CHK_IMG];
        if (!copy_measured(name, sizeof name,
                           reinterpret_cast<const char *>(p + offsetof(bootvar_check_rec, name)),
                           sizeof(bootvar_check_rec::name)))
            return false;
        asm volatile("" : : "r"(name) : "memory");
    } else if constexpr (Texts == reply_texts::uri_swid) {
        alignas(kBufferAlign) char uri[BOOTVAR_TEXT_AREA];
        alignas(kBufferAlign) char swid[32];
        const auto *p = g_replies[BOOTVAR_TLV_GET_URI];
        if (!copy_measured(uri, sizeof uri,
                           reinterpret_cast<const char *>(p + offsetof(bootvar_uri_rec, uri)),
                           sizeof(bootvar_uri_rec::uri)))
            return false;
        copy_padded(swid, sizeof swid, g_swid);
        asm volatile("" : : "r"(uri), "r"(swid) : "memory");
    } else if constexpr (Texts == reply_texts::text) {
        alignas(kBufferAlign) char text[BOOTVAR_TEXT_AREA];
        const auto *p = g_replies[BOOTVAR_TLV_CHECK_IMG_URI];
        copy_padded(text, sizeof text,
                    reinterpret_cast<const char *>(p + offsetof(bootvar_img_uri_rec, text)));
        asm volatile("" : : "r"(text) : "memory");
    }
    return true;
}

template <uint32_t Size, bool Uri, bool Selector, uint32_t SelectorAt,
          reply_texts Texts = reply_texts::none>
bool floor_of(long n) {
    for (long i = 0; i < n; ++i) {
        const size_t size = opaque<size_t>(Size);
        void *block = std::malloc(size);
        if (!block) return false;
        asm volatile("" : : "r"(block) : "memory");  // no fusing into calloc
        std::memset(block, 0, size);
        auto *payload = static_cast<unsigned char *>(block) + kHdrs;
        std::strcpy(reinterpret_cast<char *>(payload), g_name);
        if constexpr (Uri)
            std::strcpy(reinterpret_cast<char *>(payload) + BOOTVAR_NAME_AREA, g_uri);
        if constexpr (Selector) {
            const uint32_t sel = __builtin_bswap32(g_selector);
            std::memcpy(payload + SelectorAt, &sel, sizeof sel);
        }
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
        if (!reply_floor<Texts>()) return false;
    }
    return true;
}

// The query carries no text: its floor copies the 12-byte record in.
bool floor_query(long n) {
    bootvar_query_rec rec{BOOTVAR_QUERY_MAGIC, 1, 2};
    for (long i = 0; i < n; ++i) {
        const size_t size = opaque<size_t>(kHdrs + sizeof rec);
        void *block = std::malloc(size);
        if (!block) return false;
        // The same two barriers as in floor_of: this one keeps malloc and memset apart, the one
        // before free() keeps the stores alive.
        asm volatile("" : : "r"(block) : "memory");
        std::memset(block, 0, size);
        std::memcpy(static_cast<unsigned char *>(block) + kHdrs, &rec, sizeof rec);
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
    }
    return true;
}

// 24 + 72 = 96. The floors' names carry these totals: 24 + 336 = 360 for the URI and check
// records, 24 + 584 = 608 and 24 + 12 = 36. A changed record size makes the names in the table
// wrong.
constexpr uint32_t kIsSetSize = kHdrs + sizeof(bootvar_isset_rec);
constexpr uint32_t kUriSize = kHdrs + sizeof(bootvar_uri_rec);
constexpr uint32_t kCheckSize = kHdrs + sizeof(bootvar_check_rec);
constexpr uint32_t kImgUriSize = kHdrs + sizeof(bootvar_img_uri_rec);
constexpr uint32_t kQuerySize = kHdrs + sizeof(bootvar_query_rec);

// ---- dispatch -------------------------------------------------------------

template <uint16_t Type>
bool dispatch_of(long n) {
    mts_msg desc;
    instant::make_received(&desc, instant::reply_of(Type), instant::reply_size(Type));
    // A return of 0 does not prove delivery, as dispatch also returns 0 for a type without a
    // handler. The counter's growth must therefore equal n, one callback per call; the difference
    // is used because the counter runs on across scenarios.
    const uint64_t before = instant::callback_calls();
    bool ok = true;
    for (long i = 0; i < n; ++i) ok &= bootvar_dispatch(&desc) == 0;
    return ok && instant::callback_calls() - before == static_cast<uint64_t>(n);
}

// A reply of type 5, which no handler takes: dispatch writes its "unknown
// TLV" line, at the shipped level or under a level that stops it.
bool dispatch_log_line(long n, uint8_t level) {
    mts_msg desc;
    instant::make_received(&desc, instant::reply_of(BOOTVAR_TLV_CHECK_IMG_URI),
                           instant::reply_size(BOOTVAR_TLV_CHECK_IMG_URI));
    // The level is a global of the library, shared with every other scenario. The loop has no
    // early exit, so the saved value is put back even when calls fail.
    const uint8_t shipped = syslog_fac_LOG_LIBBOOTVAR.level;
    syslog_fac_LOG_LIBBOOTVAR.level = level;
    bool ok = true;
    for (long i = 0; i < n; ++i) ok &= bootvar_dispatch(&desc) == 0;
    syslog_fac_LOG_LIBBOOTVAR.level = shipped;
    return ok;
}

// A line is written when its severity is not above the level. Errors have severity 3, so level 3
// lets the line out and level 2 stops it.
bool log_passing(long n) { return dispatch_log_line(n, 3); }
bool log_suppressed(long n) { return dispatch_log_line(n, 2); }

// ---- message helpers --------------------------------------------------------

constexpr uint32_t kIsSetPayload = BOOTVAR_TLV_HDR_LEN + sizeof(bootvar_isset_rec);

bool msg_malloc_free(long n) {
    bool ok = true;
    for (long i = 0; i < n; ++i) {
        // The argument counts the bytes after the message header: 8 + 72 = 80. The 16-byte header
        // comes on top, giving the 96 bytes that floor_alloc allocates.
        bootvar_msg_hdr *m = bootvar_msg_malloc(kIsSetPayload);
        ok &= m != nullptr;
        bootvar_msg_free(m);
    }
    return ok;
}

// Only allocates, zeroes and frees, with no texts or selector, to match what msg_malloc_free does.
bool floor_alloc(long n) {
    for (long i = 0; i < n; ++i) {
        const size_t size = opaque<size_t>(kIsSetSize);
        void *block = std::malloc(size);
        if (!block) return false;
        asm volatile("" : : "r"(block) : "memory");
        std::memset(block, 0, size);
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
    }
    return true;
}

bool msg_payload(long n) {
    bootvar_msg_hdr *m = bootvar_msg_malloc(kIsSetPayload);
    bool ok = m != nullptr;
    // One message serves all calls, so only the helper is measured. Testing ok in the condition
    // skips the loop when the allocation failed and stops it at the first wrong answer.
    for (long i = 0; ok && i < n; ++i) ok &= bootvar_msg_payload(m) != nullptr;
    bootvar_msg_free(m);
    return ok;
}

bool msg_len(long n) {
    bootvar_msg_hdr *m = bootvar_msg_malloc(kIsSetPayload);
    bool ok = m != nullptr;
    // The length includes the message header: 80 + 16 = 96.
    for (long i = 0; ok && i < n; ++i) ok &= bootvar_msg_len(m) == kIsSetSize;
    bootvar_msg_free(m);
    return ok;
}

// The cast is needed because the helpers take a non-const pointer. The reply is shared with the
// dispatch scenarios, so nothing here may write through it. Its header is in network byte order,
// hence bootvar_msg_payload_ntoh in the callers.
bootvar_msg_hdr *received_is_set() {
    return const_cast<bootvar_msg_hdr *>(instant::reply_of(BOOTVAR_TLV_IS_SET));
}

bool msg_payload_ntoh(long n) {
    bootvar_msg_hdr *m = received_is_set();
    bool ok = true;
    for (long i = 0; i < n; ++i) ok &= bootvar_msg_payload_ntoh(m) != nullptr;
    return ok;
}

bool tlv_payload(long n) {
    bootvar_tlv_hdr *tlv = bootvar_msg_payload_ntoh(received_is_set());
    bool ok = tlv != nullptr;
    for (long i = 0; ok && i < n; ++i) ok &= bootvar_tlv_payload(tlv) != nullptr;
    return ok;
}

bool get_tlv_payload(long n) {
    const bootvar_tlv_hdr *tlv = bootvar_msg_payload_ntoh(received_is_set());
    bool ok = tlv != nullptr;
    for (long i = 0; ok && i < n; ++i) {
        // Reset on every pass, so an address left by an earlier call cannot satisfy the null test.
        uint8_t *payload = nullptr;
        ok &= bootvar_get_tlv_payload(tlv, BOOTVAR_TLV_IS_SET, &payload,
                                      sizeof(bootvar_isset_rec)) == BOOTVAR_OK &&
              payload != nullptr;
    }
    return ok;
}

constexpr double kSyncTarget = 1.25;
constexpr double kSendTarget = 1.15;
constexpr double kDispatchTarget = 90;

// A send-only call is held against the floor of its request; a synchronous
// call that returns texts against that floor with its reply's text work
// (the floors whose names end in the texts).
constexpr scenario kScenarios[] = {
    {"is_set_sync", kind::operation, kIsSetSize, "floor_96", kSyncTarget, is_set_sync},
    {"is_set_send", kind::operation, kIsSetSize, "floor_96", kSendTarget, is_set_send},
    {"get_uri_sync", kind::operation, kUriSize, "floor_360_sel_uri_swid", kSyncTarget,
     get_uri_sync},
    {"get_uri_send", kind::operation, kUriSize, "floor_360_sel", kSendTarget, get_uri_send},
    {"chk_img_sync", kind::operation, kCheckSize, "floor_360_name", kSyncTarget, chk_img_sync},
    {"chk_img_send", kind::operation, kCheckSize, "floor_360", kSendTarget, chk_img_send},
    {"check_var_sync", kind::operation, kCheckSize, "floor_360_sel_name", kSyncTarget,
     check_var_sync},
    {"check_var_send", kind::operation, kCheckSize, "floor_360_sel", kSendTarget, check_var_send},
    {"check_img_uri_sync", kind::operation, kImgUriSize, "floor_608_text", kSyncTarget,
     check_img_uri_sync},
    {"check_img_uri_send", kind::operation, kImgUriSize, "floor_608", kSendTarget,
     check_img_uri_send},
    {"query_sync", kind::operation, kQuerySize, "floor_36", kSyncTarget, query_sync},
    {"query_send", kind::operation, kQuerySize, "floor_36", kSendTarget, query_send},
    {"floor_96", kind::floor, kIsSetSize, nullptr, 0,
     floor_of<kIsSetSize, false, true, offsetof(bootvar_isset_rec, selector)>},
    {"floor_360", kind::floor, kCheckSize, nullptr, 0, floor_of<kCheckSize, false, false, 0>},
    {"floor_360_sel", kind::floor, kUriSize, nullptr, 0,
     floor_of<kUriSize, false, true, offsetof(bootvar_uri_rec, selector)>},
    {"floor_608", kind::floor, kImgUriSize, nullptr, 0,
     floor_of<kImgUriSize, true, true, offsetof(bootvar_img_uri_rec, selector)>},
    {"floor_360_name", kind::floor, kCheckSize, nullptr, 0,
     floor_of<kCheckSize, false, false, 0, reply_texts::name>},
    {"floor_360_sel_name", kind::floor, kCheckSize, nullptr, 0,
     floor_of<kCheckSize, false, true, offsetof(bootvar_check_rec, selector), reply_texts::name>},
    {"floor_360_sel_uri_swid", kind::floor, kUriSize, nullptr, 0,
     floor_of<kUriSize, false, true, offsetof(bootvar_uri_rec, selector), reply_texts::uri_swid>},
    {"floor_608_text", kind::floor, kImgUriSize, nullptr, 0,
     floor_of<kImgUriSize, true, true, offsetof(bootvar_img_uri_rec, selector),
              reply_texts::text>},
    {"floor_36", kind::floor, kQuerySize, nullptr, 0, floor_query},
    {"dispatch_get_uri", kind::dispatch, kUriSize, nullptr, kDispatchTarget,
     dispatch_of<BOOTVAR_TLV_GET_URI>},
    {"dispatch_is_set", kind::dispatch, kIsSetSize, nullptr, kDispatchTarget,
     dispatch_of<BOOTVAR_TLV_IS_SET>},
    {"dispatch_chk_img", kind::dispatch, kCheckSize, nullptr, kDispatchTarget,
     dispatch_of<BOOTVAR_TLV_CHK_IMG>},
    {"dispatch_check_var", kind::dispatch, kCheckSize, nullptr, kDispatchTarget,
     dispatch_of<BOOTVAR_TLV_CHECK_VAR>},
    {"dispatch_log_suppressed", kind::dispatch, kImgUriSize, nullptr, 0, log_suppressed},
    {"dispatch_log_passing", kind::dispatch, kImgUriSize, nullptr, 0, log_passing},
    {"msg_malloc_free", kind::helper, kIsSetSize, "floor_alloc", 0, msg_malloc_free},
    {"floor_alloc", kind::floor, kIsSetSize, nullptr, 0, floor_alloc},
    {"msg_payload", kind::helper, 0, nullptr, 0, msg_payload},
    {"msg_payload_ntoh", kind::helper, 0, nullptr, 0, msg_payload_ntoh},
    {"msg_len", kind::helper, 0, nullptr, 0, msg_len},
    {"tlv_payload", kind::helper, 0, nullptr, 0, tlv_payload},
    {"get_tlv_payload", kind::helper, 0, nullptr, 0, get_tlv_payload},
};

}  // namespace

// The span points at an array of static storage duration, so it stays valid for the whole program
// and callers need not copy it.
std::span<const scenario> scenarios() { return kScenarios; }
