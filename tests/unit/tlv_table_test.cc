// The library's table of TLV types is the table of TLV types: the same
// types, each with the same payload length, and no other.
#include <gtest/gtest.h>

#include <iterator>

#include "common/codes/tlv_table.h"
#include "src/wire/tlv_types.h"

namespace {

constexpr bool same_types() {
    if (std::size(bv::kTlvTypes) != bvcodes::kTlvMax + 1u) return false;
    for (const bvcodes::TlvType &row : bvcodes::kTlvTypes)
        if (bv::kTlvTypes[row.type].type != row.type || bv::kTlvTypes[row.type].len != row.len)
            return false;
    for (uint16_t type = 1; type < std::size(bv::kTlvTypes); ++type)
        if (!bvcodes::tlv_type(type)) return false;
    return true;
}
static_assert(same_types(), "src/wire/tlv_types.h differs from common/codes/tlv_types.txt");

TEST(TlvTable, EachTypeHasTheTablesPayloadLength) {
    ASSERT_EQ(std::size(bv::kTlvTypes), bvcodes::kTlvMax + 1u);
    for (const bvcodes::TlvType &row : bvcodes::kTlvTypes) {
        EXPECT_EQ(bv::kTlvTypes[row.type].type, row.type) << row.name;
        EXPECT_EQ(bv::kTlvTypes[row.type].len, row.len) << row.name;
    }
    // Slot 0 is no type.
    EXPECT_EQ(bvcodes::tlv_type(0), nullptr);
    EXPECT_EQ(bv::kTlvTypes[0].type, 0);
}

}  // namespace
