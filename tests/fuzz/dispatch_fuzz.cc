// bootvar_dispatch on any received message: any opcode, any response flag,
// any bytes of any size, with or without each callback, at any log level.
// Besides memory safety it checks that a message is dropped exactly once
// when dispatch takes it and never when it turns it away, that each
// callback is called when and only when the reply says so, with the
// reply's own fields, and that every text handed to a callback lies in the
// received bytes and ends inside its area there.
#include <cstdlib>
#include <cstring>

#include <bootvar.h>
#include "tests/fuzz/fuzz_mts.h"
#include "tests/fuzz/input.h"

using fz::check;

namespace {

struct Call {
    int count = 0;
    uint16_t type = 0;
    bool zeros = false;
    size_t text1 = 0, text2 = 0;  // offsets into the received bytes
    uint32_t word = 0;
    uint32_t word2 = 0;  // is_set's selector
};
Call g_call;
const uint8_t *g_base = nullptr;  // the received bytes while they are live
void *g_callbacks[BOOTVAR_TLV_MAX + 1];

constexpr size_t kPayloadAt = BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;

size_t text_offset(const char *p, size_t area) {
    check(fz::inside_received(p, area), "callback text outside the received bytes");
    check(std::memchr(p, 0, area) != nullptr, "callback text without its NUL inside its area");
    return static_cast<size_t>(reinterpret_cast<const uint8_t *>(p) - g_base);
}

int32_t record(uint16_t type, const char *t1, size_t a1, const char *t2, size_t a2,
               uint32_t word, uint32_t word2, bool t2_is_word) {
    ++g_call.count;
    g_call.type = type;
    g_call.word = word;
    g_call.word2 = word2;
    if (!t1) {
        check(word == 0 && word2 == 0 && !t2, "callback of a bad reply with a non-zero argument");
        g_call.zeros = true;
        return -1;
    }
    g_call.text1 = text_offset(t1, a1);
    if (!t2_is_word) {
        check(t2 != nullptr, "callback with one text null and the other not");
        g_call.text2 = text_offset(t2, a2);
    }
    return 5;
}

}  // namespace

extern "C" {
int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    return record(BOOTVAR_TLV_GET_URI, name, BOOTVAR_NAME_AREA, uri, BOOTVAR_TEXT_AREA, selector,
                  0, false);
}
int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    return record(BOOTVAR_TLV_IS_SET, name, BOOTVAR_NAME_AREA, nullptr, 0, is_set, selector, true);
}
int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    return record(BOOTVAR_TLV_CHK_IMG, image, BOOTVAR_TEXT_AREA, name, BOOTVAR_NAME_AREA, value, 0,
                  false);
}
int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    return record(BOOTVAR_TLV_CHECK_VAR, var, BOOTVAR_TEXT_AREA, name, BOOTVAR_NAME_AREA, value, 0,
                  false);
}

int LLVMFuzzerInitialize(int *, char ***) {
    setenv("SYSMGR_SERVICE_NAME", "fuzzsvc", 1);
    bootvarlib_init(3);
    for (unsigned t = 0; t <= BOOTVAR_TLV_MAX; ++t) g_callbacks[t] = lib_msg_cb.table[t].callback;
    return 0;
}
}

namespace {

// What dispatch must do with the message, worked out from its bytes alone.
struct Expect {
    bool accepted = false;
    bool callback = false;
    uint16_t type = 0;
    bool fields = false;  // the callback gets the reply's fields, not zeros
};

bool has_nul(const uint8_t *p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

Expect expect(const fz::Script &s, unsigned cb_mask) {
    Expect e;
    e.accepted = s.opcode == MTS_OPC_BOOTVAR && s.is_response == 1;
    if (!e.accepted || s.no_payload || s.size < BOOTVAR_MSG_HDR_LEN) return e;
    const uint8_t *b = s.bytes;
    if (fz::be32(b + 12) != 0) return e;
    const uint32_t payload_len = fz::be32(b + 8);
    if (payload_len < BOOTVAR_TLV_HDR_LEN || s.size < kPayloadAt) return e;
    e.type = fz::be16(b + 16);
    if (e.type < BOOTVAR_TLV_GET_URI || e.type > BOOTVAR_TLV_CHECK_VAR) return e;
    if (!(cb_mask & 1u << e.type)) return e;
    e.callback = true;
    const size_t len = fz::be16(b + 18);
    const size_t L = e.type == BOOTVAR_TLV_IS_SET ? sizeof(bootvar_isset_rec) : sizeof(bootvar_uri_rec);
    const bool complete = s.size - BOOTVAR_MSG_HDR_LEN >= payload_len && s.size - kPayloadAt >= len;
    if (!complete || len == 0 || len < L || fz::be32(b + 20) != 0) return e;
    const uint8_t *p = b + kPayloadAt;
    if (e.type == BOOTVAR_TLV_GET_URI)
        e.fields = has_nul(p, BOOTVAR_NAME_AREA) && has_nul(p + 64, BOOTVAR_TEXT_AREA);
    else if (e.type == BOOTVAR_TLV_IS_SET)
        e.fields = has_nul(p, BOOTVAR_NAME_AREA);
    else
        e.fields = has_nul(p + 64, BOOTVAR_TEXT_AREA) && has_nul(p, BOOTVAR_NAME_AREA);
    return e;
}

void check_fields(const fz::Script &s) {
    const uint8_t *p = s.bytes + kPayloadAt;
    uint32_t raw;
    switch (g_call.type) {
    case BOOTVAR_TLV_GET_URI:
        check(g_call.text1 == kPayloadAt + 0 && g_call.text2 == kPayloadAt + 64,
              "get_uri callback texts not at name and uri");
        check(g_call.word == fz::be32(p + 328), "get_uri callback selector not the reply's");
        break;
    case BOOTVAR_TLV_IS_SET:
        check(g_call.text1 == kPayloadAt, "is_set callback name not at its offset");
        std::memcpy(&raw, p + 68, sizeof raw);
        check(g_call.word == raw, "is_set callback word not as received");
        check(g_call.word2 == fz::be32(p + 64), "is_set callback selector not the reply's");
        break;
    default:
        check(g_call.text1 == kPayloadAt + 64 && g_call.text2 == kPayloadAt,
              "check callback texts not at subject and name");
        check(g_call.word == fz::be32(p + 328), "check callback value not the reply's");
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    fz::Script s;
    const uint8_t opc = in.u8();
    s.opcode = opc < 0xC0 ? MTS_OPC_BOOTVAR : opc < 0xE0 ? MTS_OPC_BOOTVAR_CLEAR_ALL : in.u32();
    const uint8_t resp = in.u8();
    s.is_response = resp < 0xE0 ? 1 : static_cast<int8_t>(resp & 0x0F) - 4;
    const uint8_t flags = in.u8();
    s.no_payload = (flags & 0x80) != 0;
    syslog_fac_LOG_LIBBOOTVAR.level = static_cast<uint8_t>(flags & 0x40 ? 6 : 3);
    // Low nibble: which of the callbacks of types 1 to 4 are missing.
    unsigned cb_mask = 0;
    for (unsigned t = 0; t <= BOOTVAR_TLV_MAX; ++t) {
        const bool keep = t < 1 || t > 4 || !(flags & 1u << (t - 1));
        lib_msg_cb.table[t].callback = keep ? g_callbacks[t] : nullptr;
        if (keep && g_callbacks[t]) cb_mask |= 1u << t;
    }
    s.bytes = in.rest();
    s.size = in.rest_size();

    auto &t = fz::transport();
    t.begin(s);
    g_call = Call{};
    mts_msg msg = t.deliver();
    g_base = t.msgs[0].bytes;
    const Expect e = expect(s, cb_mask);

    const int32_t r = bootvar_dispatch(&msg);

    check(r == (e.accepted ? 0 : -1), "dispatch result does not follow opcode and response flag");
    check(t.msgs[0].drops == (e.accepted ? 1u : 0u), "message not dropped exactly once when taken");
    check(g_call.count == (e.callback ? 1 : 0), "callback called when it should not be, or not");
    if (e.callback) {
        check(g_call.type == e.type, "callback of another type than the reply's");
        check(g_call.zeros == !e.fields, "callback got zeros for a good reply, or fields for a bad");
        if (e.fields) check_fields(s);
    }
    if (!e.accepted) mts_drop(3, &msg);  // the caller's to drop
    check(t.live() == 0, "a message left undropped");
    t.end();
    return 0;
}
