// The permutations behind the transport's tokens and reply keys are Speck
// itself: the designers' published test vectors come out, and decryption
// undoes encryption.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/mts/token.h"

namespace {

// Keys as the designers write them, (l2, l1, l0, k0), go to set_key() as
// {k0, l0, l1, l2}; a block (x, y) is its first word and its second.
TEST(Speck, Speck32_64MatchesThePublishedVector) {
    const uint16_t key[4] = {0x0100, 0x0908, 0x1110, 0x1918};
    mts::Speck32_64 speck;
    speck.set_key(key);
    uint16_t x = 0x6574, y = 0x694c;
    speck.encrypt(x, y);
    EXPECT_EQ(x, 0xa868);
    EXPECT_EQ(y, 0x42f2);
    speck.decrypt(x, y);
    EXPECT_EQ(x, 0x6574);
    EXPECT_EQ(y, 0x694c);
}

TEST(Speck, Speck64_128MatchesThePublishedVector) {
    const uint32_t key[4] = {0x03020100, 0x0b0a0908, 0x13121110, 0x1b1a1918};
    mts::Speck64_128 speck;
    speck.set_key(key);
    uint32_t x = 0x3b726574, y = 0x7475432d;
    speck.encrypt(x, y);
    EXPECT_EQ(x, 0x8c6fa548u);
    EXPECT_EQ(y, 0x454e028bu);
    speck.decrypt(x, y);
    EXPECT_EQ(x, 0x3b726574u);
    EXPECT_EQ(y, 0x7475432du);
}

// A token comes back to its number, over a stretch of numbers that wraps.
TEST(Speck, TokensComeBackToTheirNumbers) {
    mts::Tokens tokens;
    ASSERT_EQ(tokens.seed(), 0);
    for (uint32_t n = 0xFFFFFF00u; n != 0x100u; ++n) {
        ASSERT_EQ(tokens.number_of(tokens.token_of(n)), n);
    }
}

}  // namespace
