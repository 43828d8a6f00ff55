// The URI lookup's own edges: the URI measured against the caller's buffer,
// the info library asked under the reply's name while the reply is held,
// the identifier copied with the caller's bound, and what is wiped when.
#include <cstring>

#include "tests/unit/client_fixture.h"

namespace client {
namespace {

Bytes uri_reply(const std::string &name, const Bytes &uri_area) {
    Bytes p(336, 0);
    std::copy(name.begin(), name.end(), p.begin());
    std::copy(uri_area.begin(), uri_area.end(), p.begin() + 64);
    return fake::reply(1, p);
}
Bytes uri_reply(const std::string &name, const std::string &uri) {
    return uri_reply(name, str(uri));
}

struct Case {
    const char *name;
    Bytes reply;
    uint32_t uri_len;
    uint32_t swid_len;
    const char *swid;  // what the info library returns
    uint32_t status;   // and the status it stores
    int err;           // and the errno it leaves
    bootvar_result result;
    Bytes uri_buf;   // the first uri_len bytes after the call
    Bytes swid_buf;  // the first swid_len bytes after the call
    bool asked;      // whether the info library was asked
};

const std::string k7("tftp://");

const Case kCases[] = {
    {"uri_of_uri_len_minus_1_fills_the_buffer", uri_reply("boot", k7), 8, 4, "SW", 0, 0, BOOTVAR_OK,
     cat({str(k7), rep(0, 1)}), cat({str("SW"), rep(0, 2)}), true},
    {"uri_behind_its_nul_is_not_written", uri_reply("boot", "ab"), 8, 4, "SW", 0, 0, BOOTVAR_OK,
     cat({str("ab"), rep(0, 1), rep(kFill, 5)}), cat({str("SW"), rep(0, 2)}), true},
    // Bytes above 127 are bytes, whether char is signed (x86) or not (ARM).
    {"bytes_above_127_pass_unchanged", uri_reply("b\xE9\xFF", "u\x80\xC3\xA9"), 8, 4, "S\xFE", 0, 0,
     BOOTVAR_OK, cat({hex("75 80 C3 A9 00"), rep(kFill, 3)}), hex("53 FE 00 00"), true},
    {"uri_of_uri_len_is_too_long", uri_reply("boot", k7 + "x"), 8, 4, "SW", 0, 0,
     BOOTVAR_ERR_TOO_LONG, rep(0, 8), rep(kFill, 4), false},
    {"swid_shorter_than_its_buffer_is_padded", uri_reply("boot", "u"), 8, 16, "0123456789", 0, 0,
     BOOTVAR_OK, cat({str("u"), rep(0, 1), rep(kFill, 6)}), cat({str("0123456789"), rep(0, 6)}),
     true},
    {"swid_that_fills_its_buffer_has_no_nul", uri_reply("boot", "u"), 8, 4, "0123456789", 0, 0,
     BOOTVAR_OK, cat({str("u"), rep(0, 1), rep(kFill, 6)}), str("0123"), true},
    {"swid_len_0_writes_nothing",
     uri_reply("boot", "u"),
     8,
     0,
     "0123456789",
     0,
     0,
     BOOTVAR_OK,
     cat({str("u"), rep(0, 1), rep(kFill, 6)}),
     {},
     true},
    {"swid_status_wipes_the_copied_uri", uri_reply("boot", "u"), 8, 4, nullptr, 5, 0, 5, rep(0, 8),
     rep(kFill, 4), true},
    {"swid_status_minus_1_is_errno_derived", uri_reply("boot", "u"), 8, 4, nullptr, 0xFFFFFFFF,
     0x1123, errno_code(0x123), rep(0, 8), rep(kFill, 4), true},
    // Success without an identifier: nothing to copy; reported as a bad
    // answer, the URI wiped like on every other failure.
    {"swid_missing_on_success_is_a_bad_response", uri_reply("boot", "u"), 8, 4, nullptr, 0, 0,
     BOOTVAR_ERR_BAD_RESPONSE, rep(0, 8), rep(kFill, 4), true},
    // With a bound of 0 nothing of the identifier is read: none is no failure.
    {"swid_missing_with_swid_len_0_is_no_failure", uri_reply("boot", "u"), 8, 0, nullptr, 0, 0,
     BOOTVAR_OK, cat({str("u"), rep(0, 1), rep(kFill, 6)}), {}, true},
    // A name whose area goes on past its NUL without padding is a name.
    {"name_unpadded_after_its_nul_is_a_name",
     uri_reply(std::string("boot") + '\0' + std::string(59, 'n'), "u"), 8, 4, "SW", 0, 0,
     BOOTVAR_OK, cat({str("u"), rep(0, 1), rep(kFill, 6)}), cat({str("SW"), rep(0, 2)}), true},
    // Texts without a NUL in their area are never read past it; the bytes
    // behind the URI area (up to the end of the payload) hold no NUL either.
    {"name_without_nul_is_a_bad_response", uri_reply(std::string(64, 'n'), "u"), 8, 4, "SW", 0, 0,
     BOOTVAR_ERR_BAD_RESPONSE, rep(0, 8), rep(kFill, 4), false},
    // The URI is measured first; the name is looked at only where it goes
    // to the info library.
    {"uri_too_long_is_told_before_a_name_without_nul", uri_reply(std::string(64, 'n'), k7 + "x"),
     8, 4, "SW", 0, 0, BOOTVAR_ERR_TOO_LONG, rep(0, 8), rep(kFill, 4), false},
    {"uri_without_nul_is_a_bad_response", uri_reply("boot", rep('u', 272)), 8, 4, "SW", 0, 0,
     BOOTVAR_ERR_BAD_RESPONSE, rep(0, 8), rep(kFill, 4), false},
};

class GetUri : public ClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(GetUri, Outputs) {
    const Case &c = GetParam();
    info.swid = c.swid;
    info.status = c.status;
    info.err = c.err;
    reply_with(c.reply);
    // Exact-size buffers: a write past uri_len or swid_len is caught.
    std::vector<char> uri(c.uri_len, static_cast<char>(kFill)),
        swid(c.swid_len, static_cast<char>(kFill));
    EXPECT_EQ(bootvar_get_uri("var", 7, uri.data(), c.uri_len, swid.empty() ? nullptr : swid.data(),
                              c.swid_len, 0),
              c.result);
    EXPECT_EQ(Bytes(uri.begin(), uri.end()), c.uri_buf);
    EXPECT_EQ(Bytes(swid.begin(), swid.end()), c.swid_buf);
    EXPECT_EQ(info.fetches.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(info.status_on_entry.size(), c.asked ? 1u : 0u);
    EXPECT_TRUE(mts.clean());
}

INSTANTIATE_TEST_SUITE_P(Replies, GetUri, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

// The identifier belongs to the variable that the reply names, which is
// looked up while the reply (and the request) are still held.
TEST_F(ClientTest, GetUriAsksTheInfoLibraryUnderTheRepliesName) {
    reply_with(uri_reply("other", "u"));
    char uri[8], swid[4];
    ASSERT_EQ(bootvar_get_uri("var", 7, uri, sizeof uri, swid, sizeof swid, 0), BOOTVAR_OK);
    ASSERT_EQ(info.fetches.size(), 1u);
    EXPECT_EQ(info.fetches[0].name, "other");
    EXPECT_EQ(info.fetches[0].flags, 1u);
    EXPECT_EQ(info.fetches[0].live_messages, 2u);
    EXPECT_EQ(info.status_on_entry, std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace client
