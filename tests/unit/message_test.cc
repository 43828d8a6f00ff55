// Message and TLV codec: allocation, accessors, converters, validation of a
// received TLV and what arrived of a received message.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/alloc_hooks.h"
#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "src/wire/message.h"
#include "src/wire/received_size.h"
#include "src/wire/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

TEST(MsgMalloc, GivesAZeroFilledBlockWithAHostOrderHeader) {
    bootvar_msg_hdr *m = bootvar_msg_malloc(80);
    ASSERT_NE(m, nullptr);
    EXPECT_GE(malloc_usable_size(m), 96u);
    EXPECT_EQ(m->magic, 0x0A1B2C3Du);
    EXPECT_EQ(m->version, 1);
    EXPECT_EQ(m->hdr_len, 16);
    EXPECT_EQ(m->payload_len, 80u);
    EXPECT_EQ(m->ret_code, 0u);
    EXPECT_EQ(bytes_of(reinterpret_cast<uint8_t *>(m) + 16, 80), Bytes(80, 0));
    bootvar_msg_free(m);
}

TEST(MsgMalloc, EmptyMessageHasNoTlv) {
    bootvar_msg_hdr *m = bootvar_msg_malloc(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bootvar_msg_payload(m), nullptr);
    EXPECT_EQ(bootvar_msg_len(m), 16u);
    bootvar_msg_free(m);
}

// 16 + len must fit 32 bits; a sum that wraps would give a tiny block with
// the header written past its end.
TEST(MsgMalloc, RefusesALengthWhoseTotalDoesNotFit) {
    for (uint32_t len : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFF1u})
        EXPECT_EQ(bootvar_msg_malloc(len), nullptr) << len;
}

TEST(MsgMalloc, AllocationFailureGivesNull) {
    if (!alloc::available()) GTEST_SKIP() << "allocation hooks are off under sanitizers";
    alloc::fail_next(96);
    EXPECT_EQ(bootvar_msg_malloc(80), nullptr);
}

TEST(MsgFree, AcceptsNull) { bootvar_msg_free(nullptr); }

TEST(MsgPayload, NeedsAPayloadLengthOfAtLeastATlvHeader) {
    alignas(8) uint8_t buf[64] = {};
    auto *m = reinterpret_cast<bootvar_msg_hdr *>(buf);
    EXPECT_EQ(bootvar_msg_payload(nullptr), nullptr);
    EXPECT_EQ(bootvar_msg_payload_ntoh(nullptr), nullptr);

    m->payload_len = 7;
    EXPECT_EQ(bootvar_msg_payload(m), nullptr);
    m->payload_len = 8;
    EXPECT_EQ(reinterpret_cast<uint8_t *>(bootvar_msg_payload(m)), buf + 16);

    // The network-order accessor reads the same field in wire order.
    const uint8_t seven[] = {0, 0, 0, 7}, eight[] = {0, 0, 0, 8};
    std::memcpy(buf + 8, seven, 4);
    EXPECT_EQ(bootvar_msg_payload_ntoh(m), nullptr);
    std::memcpy(buf + 8, eight, 4);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(bootvar_msg_payload_ntoh(m)), buf + 16);
    // The TLV is at byte 16 whatever hdr_len says.
    m->hdr_len = 40;
    EXPECT_EQ(reinterpret_cast<uint8_t *>(bootvar_msg_payload_ntoh(m)), buf + 16);
}

TEST(TlvPayload, IsNullForAnEmptyTlv) {
    alignas(8) uint8_t buf[16] = {};
    auto *tlv = reinterpret_cast<bootvar_tlv_hdr *>(buf);
    EXPECT_EQ(bootvar_tlv_payload(nullptr), nullptr);
    EXPECT_EQ(bootvar_tlv_payload(tlv), nullptr);
    tlv->len = 1;
    EXPECT_EQ(bootvar_tlv_payload(tlv), buf + 8);
}

TEST(MsgLen, IsHeaderPlusPayloadLength) {
    for (auto [len, want] : {std::pair{80u, 96u}, {20u, 36u}, {344u, 360u}, {592u, 608u}}) {
        bootvar_msg_hdr *m = bootvar_msg_malloc(len);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(bootvar_msg_len(m), want);
        bootvar_msg_free(m);
    }
}

TEST(Converters, PutARequestsHeadersInWireOrder) {
    bootvar_msg_hdr *m = bv::msg_malloc(80);
    ASSERT_NE(m, nullptr);
    bootvar_tlv_hdr *tlv = bv::msg_payload(m);
    tlv->type = 2;
    tlv->len = 72;
    tlv->ret_code = 0x01020304;
    m->ret_code = 0x0A0B0C0D;
    bv::tlv_hdr_hton(tlv);
    EXPECT_EQ(bv::msg_len(m), 96u);
    bv::msg_hdr_hton(m);
    const Bytes want = {0x0A, 0x1B, 0x2C, 0x3D, 0x00, 0x01, 0x00, 0x10,
                        0x00, 0x00, 0x00, 0x50, 0x0A, 0x0B, 0x0C, 0x0D,
                        0x00, 0x02, 0x00, 0x48, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(bytes_of(m, 24), want);
    bv::msg_free(m);
}

// Each row is a received TLV; the checks run in a fixed order and the first
// that fails decides.
TEST(GetTlvPayload, ChecksInOrderAndAlwaysStoresThePayloadAddress) {
    struct Row {
        uint16_t type;
        uint16_t len;
        uint32_t ret;
        uint16_t want_type;
        uint32_t minlen;
        bootvar_result want;
        bool payload_set;
    };
    const Row rows[] = {
        {3, 20, 5, 1, 12, BOOTVAR_ERR_BAD_RESPONSE, true},   // other type beats the status
        {1, 0, 9, 1, 12, BOOTVAR_ERR_BAD_RESPONSE, false},   // empty TLV
        {1, 5, 7, 1, 12, 7, true},                           // status beats the length
        {1, 12, 0, 1, 12, BOOTVAR_OK, true},                 // exactly minlen
        {1, 11, 0, 1, 12, BOOTVAR_ERR_BAD_RESPONSE, true},   // one short
        {1, 400, 0, 1, 336, BOOTVAR_OK, true},               // longer passes
        {1, 0xFFFF, 0, 1, 0x10000, BOOTVAR_ERR_BAD_RESPONSE, true},  // minlen past 16 bits
        {6, 12, 0xFFFFFFFF, 6, 12, 0xFFFFFFFFu, true},       // status unchanged
    };
    for (const Row &r : rows) {
        const Bytes msg = fake::reply_raw(8 + r.len, 0, r.type, r.len, r.ret, Bytes(16, 0));
        const auto *tlv = reinterpret_cast<const bootvar_tlv_hdr *>(msg.data() + 16);
        uint8_t *payload = reinterpret_cast<uint8_t *>(1);
        EXPECT_EQ(bootvar_get_tlv_payload(tlv, r.want_type, &payload, r.minlen), r.want)
            << "type " << r.type << " len " << r.len << " ret " << r.ret;
        EXPECT_EQ(payload, r.payload_set ? msg.data() + 24 : nullptr);
    }
}

// The one-verdict form that the reply handlers use accepts exactly the TLVs
// that the validation accepts.
TEST(TlvValid, AcceptsExactlyWhatTheValidationAccepts) {
    for (uint16_t type : {1, 2})
        for (uint16_t len : {0, 1, 11, 12, 13, 0xFFFF})
            for (uint32_t ret : {0u, 7u}) {
                const Bytes msg = fake::reply_raw(8 + len, 0, type, len, ret, Bytes(16, 0));
                const auto *tlv = reinterpret_cast<const bootvar_tlv_hdr *>(msg.data() + 16);
                uint8_t *payload = nullptr;
                const bool accepted = bootvar_get_tlv_payload(tlv, 1, &payload, 12) == BOOTVAR_OK;
                EXPECT_EQ(bv::tlv_valid<12>(tlv, 1), accepted)
                    << "type " << type << " len " << len << " ret " << ret;
            }
    EXPECT_FALSE(bv::tlv_valid<12>(nullptr, 1));
}

TEST(GetTlvPayload, NullTlvIsABadResponseAndNullOutIsRefused) {
    uint8_t *payload = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(bootvar_get_tlv_payload(nullptr, 1, &payload, 12), BOOTVAR_ERR_BAD_RESPONSE);
    EXPECT_EQ(payload, nullptr);
    const Bytes msg = fake::reply(1, Bytes(336, 0));
    const auto *tlv = reinterpret_cast<const bootvar_tlv_hdr *>(msg.data() + 16);
    EXPECT_EQ(bootvar_get_tlv_payload(tlv, 1, nullptr, 336), BOOTVAR_ERR_INVALID_ARG);
}

// What arrived of a received message, as the transport tells its size: the
// bytes delivered against what the headers announce, asked in the order in
// which a reader reads them. (Where the transport tells no size, the unit
// programs without the size call show that only the header's own
// payload_len can leave a reply without a TLV.)
TEST(Arrival, ComparesWhatArrivedWithWhatTheHeadersAnnounce) {
    enum Arrived { header_cut, no_tlv, cut, whole };
    struct Row {
        Bytes msg;
        Arrived want;
        const char *what;
    };
    const Bytes full = fake::reply(2, Bytes(72, 0));  // 96 bytes
    auto cut_to = [&full](size_t n) { return Bytes(full.begin(), full.begin() + n); };
    const Row rows[] = {
        {full, whole, "whole reply"},
        {cut_to(15), header_cut, "header cut"},
        {cut_to(16), no_tlv, "only the header"},
        {cut_to(23), no_tlv, "TLV header cut"},
        {cut_to(24), cut, "only the headers"},
        {cut_to(95), cut, "payload cut"},
        {fake::reply_raw(4, 0, 2, 72, 0, Bytes(72, 0)), no_tlv, "payload_len 4"},
        {fake::reply_raw(8, 0, 2, 0, 0, {}), whole, "empty TLV"},
        {fake::reply_raw(200, 0, 2, 72, 0, Bytes(72, 0)), cut, "payload_len past the end"},
        {fake::reply_raw(0xFFFFFFFFu, 0, 2, 72, 0, Bytes(72, 0)), cut, "payload_len 0xFFFFFFFF"},
        {fake::reply_raw(80, 0, 2, 300, 0, Bytes(72, 0)), cut, "TLV len past the end"},
        {fake::reply_raw(80, 0, 2, 10, 0, Bytes(72, 0)), whole, "shorter TLV"},
        {fake::reply_raw(80, 0, 2, 72, 0, Bytes(200, 0)), whole, "bytes to spare"},
    };
    auto &t = fake::Transport::get();
    for (const Row &r : rows) {
        t.reset();
        fake::RecvStep step;
        step.reply = r.msg;
        mts_msg m = t.deliver(step);
        const auto *hdr = static_cast<const bootvar_msg_hdr *>(mts_payload_get(&m));
        ASSERT_NE(hdr, nullptr) << r.what;
        const bv::arrival got(hdr, &m);
        EXPECT_EQ(got.header(), r.want != header_cut) << r.what;
        if (got.header()) {
            EXPECT_EQ(got.tlv(), r.want == cut || r.want == whole) << r.what;
            EXPECT_EQ(got.whole(), r.want == whole) << r.what;
        }
        mts_drop(0, &m);
        EXPECT_TRUE(t.clean()) << r.what;
    }
}

// The length of a caller's text, measured within its area: never read past
// its NUL (the text ends right at the end of its own heap block here, where
// ASan and valgrind see any read beyond it) nor past the area.
TEST(TextLength, MeasuresLikeStrnlenWithinTheArea) {
    for (size_t n : {0, 1, 19, 63, 64, 65, 300}) {
        char *text = static_cast<char *>(std::malloc(n + 1));
        ASSERT_NE(text, nullptr);
        std::memset(text, 'a', n);
        text[n] = '\0';
        EXPECT_EQ(bv::text_length(text, 64), strnlen(text, 64)) << n;
        EXPECT_EQ(bv::text_length(text, 256), strnlen(text, 256)) << n;
        std::free(text);
    }
    const char area[4] = {'a', 'b', 'c', 'd'};  // no NUL within the area
    EXPECT_EQ(bv::text_length(area, sizeof area), sizeof area);
}

}  // namespace
