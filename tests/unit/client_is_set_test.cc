// The presence test passes the service's answer word on as it comes,
// converted from network order, not reduced to 0 or 1.
#include "tests/unit/client_fixture.h"

namespace client {
namespace {

class IsSet : public ClientTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(IsSet, StoresTheAnswerWordInHostOrder) {
    const Bytes word = hex(GetParam());
    Bytes p(72, 0);
    std::copy(word.begin(), word.end(), p.begin() + 68);
    reply_with(fake::reply(2, p));
    uint32_t is_set = kSentinel;
    ASSERT_EQ(bootvar_is_set("var", 3, &is_set, 0), BOOTVAR_OK);
    EXPECT_EQ(is_set, (uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) |
                          (uint32_t{word[2]} << 8) | word[3]);
}

INSTANTIATE_TEST_SUITE_P(Words, IsSet,
                         ::testing::Values("00000000", "00000001", "00000005", "01000000",
                                           "FFFFFFFF"));

}  // namespace
}  // namespace client
