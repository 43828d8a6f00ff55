// The image URI check's text: copied with the caller's bound whatever the
// validation says, as long as the reply TLV is long enough to hold it, and
// never read past its own area.
#include "tests/unit/client_fixture.h"

namespace client {
namespace {

Bytes img_reply(uint16_t len, uint32_t tlv_ret, const Bytes &text_area) {
    Bytes p(584, 0);
    put_be32(p, 324, 9);
    std::copy(text_area.begin(), text_area.end(), p.begin() + 328);
    p.resize(len, 0);
    return fake::reply(5, p, tlv_ret);
}

struct Case {
    const char *name;
    Bytes reply;
    uint32_t text_len;
    bootvar_result result;
    Bytes text_buf;  // all text_len bytes after the call
    uint32_t value;
};

const Case kCases[] = {
    {"text_shorter_than_its_buffer_is_padded", img_reply(584, 0, str("ok")), 8, BOOTVAR_OK,
     cat({str("ok"), rep(0, 6)}), 9},
    {"text_that_fills_its_buffer_has_no_nul", img_reply(584, 0, str("ok")), 1, BOOTVAR_OK, str("o"),
     9},
    {"text_len_0_writes_nothing", img_reply(584, 0, str("ok")), 0, BOOTVAR_OK, {}, 9},
    {"text_len_0_writes_nothing_on_a_failure", img_reply(584, 7, str("ok")), 0, 7, {}, 0},
    {"status_7_still_copies_the_text", img_reply(584, 7, str("why")), 8, 7,
     cat({str("why"), rep(0, 5)}), 0},
    {"len_500_leaves_the_text", img_reply(500, 0, str("ok")), 8, BOOTVAR_ERR_BAD_RESPONSE,
     rep(kFill, 8), 0},
    {"buffer_longer_than_the_area_is_padded", img_reply(584, 0, str("ok")), 300, BOOTVAR_OK,
     cat({str("ok"), rep(0, 298)}), 9},
    // The area is the last 256 bytes of a TLV of exactly 584: a text that
    // fills it is copied up to its end and no further.
    {"text_without_nul_stops_at_its_area", img_reply(584, 0, rep('t', 256)), 300, BOOTVAR_OK,
     cat({rep('t', 256), rep(0, 44)}), 9},
};

class ImgUri : public ClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ImgUri, ValueAndText) {
    const Case &c = GetParam();
    reply_with(c.reply);
    std::vector<char> text(c.text_len, static_cast<char>(kFill));
    uint32_t value = kSentinel;
    EXPECT_EQ(bootvar_check_img_uri("n", "u", 3, &value, text.empty() ? nullptr : text.data(),
                                    c.text_len, 0),
              c.result);
    EXPECT_EQ(Bytes(text.begin(), text.end()), c.text_buf);
    EXPECT_EQ(value, c.value);
    EXPECT_TRUE(mts.clean());
}

INSTANTIATE_TEST_SUITE_P(Replies, ImgUri, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace client
