// How bootvarctl names result codes and which exit status each one gives.
#include <gtest/gtest.h>

#include "results.h"

namespace {

struct Case {
    bootvar_result code;
    const char *shown;
    int exit;
};

const Case kCases[] = {
    {0x00000000u, "BOOTVAR_OK (0x00000000)", 0},
    {0x4045000Cu, "BOOTVAR_ERR_NOMEM (0x4045000C)", 4},
    {0x40450016u, "BOOTVAR_ERR_BAD_RESPONSE (0x40450016)", 3},
    {0x40450017u, "BOOTVAR_ERR_INVALID_ARG (0x40450017)", 2},
    {0x40450018u, "BOOTVAR_ERR_TOO_LONG (0x40450018)", 2},
    {0x8045006Eu, "errno ETIMEDOUT (110) [0x8045006E]", 4},
    {0x8045006Fu, "errno ECONNREFUSED (111) [0x8045006F]", 4},
    {0x80450002u, "errno ENOENT (2) [0x80450002]", 4},
    {0x80450000u, "errno 0 [0x80450000]", 4},
    {0x80450FFFu, "errno 4095 [0x80450FFF]", 4},
    // Bits above the errno's twelve: not derived from errno.
    {0x80451000u, "status 0x80451000", 3},
    {0x40460003u, "status 0x40460003", 3},
    {0x00000005u, "status 0x00000005", 3},
    {0xFFFFFFFFu, "status 0xFFFFFFFF", 3},
    // Next to the library's codes, but not one of them.
    {0x40450019u, "status 0x40450019", 3},
};

class ResultCode : public testing::TestWithParam<Case> {};

TEST_P(ResultCode, IsShownWithItsNameAndValue) {
    EXPECT_EQ(bvctl::describe(GetParam().code), GetParam().shown);
}

TEST_P(ResultCode, GivesItsExitStatus) {
    EXPECT_EQ(bvctl::exit_status_of(GetParam().code), GetParam().exit);
}

INSTANTIATE_TEST_SUITE_P(Table, ResultCode, testing::ValuesIn(kCases));

TEST(ResultCode, ErrnoDerivedCodeCarriesItsErrnoAndName) {
    EXPECT_EQ(bvctl::errno_of(0x8045006Eu), 110);
    EXPECT_EQ(bvctl::errno_name(110), "ETIMEDOUT");
    EXPECT_EQ(bvctl::errno_name(0), "");
    EXPECT_EQ(bvctl::code_name(0x40450018u), "BOOTVAR_ERR_TOO_LONG");
    EXPECT_EQ(bvctl::code_name(0x40460003u), "");
}

}  // namespace
