// The payload records laid over a TLV payload: each field lands at its
// byte offset, integers in network order except the query's magic.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <bootvar.h>
#include "src/wire/tlv_types.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole object representation, padding included, so a comparison also fails when a
// field shifts or the record grows.
template <class Rec>
Bytes bytes_of(const Rec &r) {
    auto *b = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(b, b + sizeof r);
}

// Takes its own copy, so calls can be nested to patch several places. It overwrites and never
// lengthens: `at` plus the patch must lie within the vector.
Bytes with(Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
    return b;
}

TEST(PayloadRecords, EachIsAsLongAsItsTypesMinimumLength) {
    // The table is indexed by type number, so slot t has to hold type t.
    for (uint16_t t = 1; t <= BOOTVAR_TLV_MAX; ++t) EXPECT_EQ(bv::kTlvTypes[t].type, t);
    EXPECT_EQ(bv::kTlvTypes[BOOTVAR_TLV_GET_URI].len, sizeof(bootvar_uri_rec));
    EXPECT_EQ(bv::kTlvTypes[BOOTVAR_TLV_IS_SET].len, sizeof(bootvar_isset_rec));
    EXPECT_EQ(bv::kTlvTypes[BOOTVAR_TLV_CHK_IMG].len, sizeof(bootvar_check_rec));
    EXPECT_EQ(bv::kTlvTypes[BOOTVAR_TLV_CHECK_VAR].len, sizeof(bootvar_check_rec));
    EXPECT_EQ(bv::kTlvTypes[BOOTVAR_TLV_CHECK_IMG_URI].len, sizeof(bootvar_img_uri_rec));
    EXPECT_EQ(bv::kTlvTypes[BOOTVAR_TLV_QUERY].len, sizeof(bootvar_query_rec));
    // A message is 16 bytes of header, 8 of TLV header and the payload: 24 + 72 = 96, and 24 + 584
    // = 608 below.
    EXPECT_EQ(bv::msg_size(bv::kTlvIsSet.len), 96u);
    EXPECT_EQ(bv::msg_size(bv::kTlvCheckImgUri.len), 608u);
}

TEST(PayloadRecords, UriRecordPutsTheSelectorAt328) {
    bootvar_uri_rec r{};
    // The copied 4 bytes include the NUL. The rest is zero from the braces, which lets all 336
    // bytes be compared.
    std::memcpy(r.name, "abc", 4);
    r.selector = htonl(7);
    const Bytes want = with(with(Bytes(336, 0), 0, {'a', 'b', 'c'}), 328, {0, 0, 0, 7});
    EXPECT_EQ(bytes_of(r), want);
}

TEST(PayloadRecords, IsSetRecordHoldsSelectorThenAnswer) {
    bootvar_isset_rec r{};
    r.name[0] = 'a';
    r.selector = htonl(3);
    r.is_set = htonl(1);
    // The two integers fill bytes 64 to 71, the end of the 72-byte record.
    const Bytes want = with(with(with(Bytes(72, 0), 0, {'a'}), 64, {0, 0, 0, 3}), 68, {0, 0, 0, 1});
    EXPECT_EQ(bytes_of(r), want);
}

TEST(PayloadRecords, CheckRecordHoldsSubjectValueAndSelector) {
    bootvar_check_rec r{};
    std::memcpy(r.subject, "img", 4);
    r.value = htonl(2);
    r.selector = htonl(3);
    const Bytes want =
        with(with(with(Bytes(336, 0), 64, {'i', 'm', 'g'}), 328, {0, 0, 0, 2}), 332, {0, 0, 0, 3});
    EXPECT_EQ(bytes_of(r), want);
}

TEST(PayloadRecords, ImageUriRecordHoldsSelectorValueAndText) {
    bootvar_img_uri_rec r{};
    r.selector = htonl(3);
    r.value = htonl(9);
    std::memcpy(r.text, "ok", 3);
    // Both integers come before the text, which starts at 328 and leaves 256 bytes up to 584.
    const Bytes want =
        with(with(with(Bytes(584, 0), 320, {0, 0, 0, 3}), 324, {0, 0, 0, 9}), 328, {'o', 'k'});
    EXPECT_EQ(bytes_of(r), want);
}

// The magic travels in host order: on the little-endian target its bytes
// are 78 81 77 AD.
TEST(PayloadRecords, QueryRecordKeepsItsMagicInHostOrder) {
    // Fields are initialised in declaration order: the magic first, then the two arguments at
    // bytes 4 and 8.
    bootvar_query_rec r{BOOTVAR_QUERY_MAGIC, htonl(1), htonl(2)};
    EXPECT_EQ(bytes_of(r), (Bytes{0x78, 0x81, 0x77, 0xAD, 0, 0, 0, 1, 0, 0, 0, 2}));
}

}  // namespace
