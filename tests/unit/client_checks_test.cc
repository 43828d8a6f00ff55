// The twin checks: the returned name measured against the caller's buffer,
// both outputs cleared together on every failure.
#include "tests/unit/client_fixture.h"

namespace client {
namespace {

// Builds the 336-byte payload that both types share: the name in bytes 0 to 63, the subject in 64
// to 319 and the big-endian value at 328. `name_area` may hold at most 64 bytes, or it would
// overwrite the subject.
Bytes check_reply(uint16_t type, const Bytes &name_area, uint32_t value) {
    Bytes p(336, 0);
    std::fill(p.begin() + 64, p.begin() + 320, 's');  // subject: no NUL behind the name
    std::copy(name_area.begin(), name_area.end(), p.begin());
    put_be32(p, 328, value);
    return fake::reply(type, p);
}

struct Case {
    const char *name;
    Bytes name_area;
    bootvar_result result;
    Bytes name_buf;  // all 8 bytes after the call
    uint32_t value;
};

// The buffer holds 8 bytes. "1234567" and its NUL fill it exactly, while "12345678" would need 9
// and is refused. After "ab" and its NUL the last five bytes keep the marker.
const Case kCases[] = {
    {"name_of_name_len_minus_1_fills_the_buffer", str("1234567"), BOOTVAR_OK,
     cat({str("1234567"), rep(0, 1)}), 2},
    {"name_behind_its_nul_is_not_written", str("ab"), BOOTVAR_OK,
     cat({str("ab"), rep(0, 1), rep(kFill, 5)}), 2},
    {"name_of_name_len_is_too_long_and_clears_the_value", str("12345678"), BOOTVAR_ERR_TOO_LONG,
     rep(0, 8), 0},
    {"name_without_nul_is_a_bad_response", rep('n', 64), BOOTVAR_ERR_BAD_RESPONSE, rep(0, 8), 0},
};

class Checks : public ClientTest,
               public ::testing::WithParamInterface<std::tuple<uint16_t, Case>> {};

TEST_P(Checks, NameAndValue) {
    const uint16_t type = std::get<0>(GetParam());
    const Case &c = std::get<1>(GetParam());
    reply_with(check_reply(type, c.name_area, 2));
    std::vector<char> name(8, static_cast<char>(kFill));  // exact size: overruns are caught
    uint32_t value = kSentinel;
    // Both operations get the same reply and buffer, so one set of expected values serves the two
    // of them.
    const bootvar_result result = type == BOOTVAR_TLV_CHK_IMG
                                      ? bootvar_chk_img("img", name.data(), 8, &value, 0)
                                      : bootvar_check_var("v", name.data(), 8, &value, 0, 3);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Bytes(name.begin(), name.end()), c.name_buf);
    // Starts as kSentinel, so the 0 expected after a failure proves that the value was actively
    // cleared.
    EXPECT_EQ(value, c.value);
    EXPECT_TRUE(mts.clean());
}

INSTANTIATE_TEST_SUITE_P(Replies, Checks,
                         ::testing::Combine(::testing::Values(uint16_t{BOOTVAR_TLV_CHK_IMG},
                                                              uint16_t{BOOTVAR_TLV_CHECK_VAR}),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto &p) {
                             // The prefix keeps the names unique, since each case runs once per
                             // type.
                             return std::string(std::get<0>(p.param) == BOOTVAR_TLV_CHK_IMG
                                                    ? "chk_img_"
                                                    : "check_var_") +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace client
