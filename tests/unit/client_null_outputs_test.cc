// Outputs that an operation does not test before it sends: a null one is
// no reason to keep the request back. The request goes out and the reply is
// awaited as for any other call; only where a reply would be stored through
// the null pointer is it refused, with BOOTVAR_ERR_INVALID_ARG, and the
// other outputs end as they end on that operation's failures.
#include <cerrno>
#include <cstring>
#include <functional>

#include "tests/unit/client_fixture.h"

namespace client {
namespace {

struct Outputs {
    char buf[8];
    uint32_t word;
};

enum class Reply { valid, tlv_status_9, short_tlv, none };

struct Case {
    const char *name;
    uint16_t type;
    Reply reply;
    std::function<bootvar_result(Outputs &)> call;
    bootvar_result result;
    Bytes buf;      // the caller's buffer after the call
    uint32_t word;  // and its word
    bool asked;     // whether the info library was asked
};

// A reply of each type that every operation takes whole: a name or a text
// of "n", a URI of "u", the value 2.
Bytes payload_of(uint16_t type) {
    Bytes p(type == 5 ? 584 : 336, 0);
    if (type == 1) {
        put_text(p, 0, "boot");
        put_text(p, 64, "u");
    } else if (type == 3) {
        put_text(p, 0, "n");
        put_be32(p, 328, 2);
    } else {
        put_be32(p, 324, 2);
        put_text(p, 328, "n");
    }
    return p;
}

const Bytes kUntouched = rep(kFill, 8);
const Bytes kZero = rep(0, 8);

const Case kCases[] = {
    // get_uri: a null swid_buf with a length is written through only when the
    // identifier is copied.
    {"get_uri_null_swid_buf_refuses_the_identifiers_copy", 1, Reply::valid,
     [](Outputs &o) { return bootvar_get_uri("var", 7, o.buf, 8, nullptr, 4, 0); },
     BOOTVAR_ERR_INVALID_ARG, kZero, kSentinel, true},
    {"get_uri_null_swid_buf_keeps_a_tlv_status", 1, Reply::tlv_status_9,
     [](Outputs &o) { return bootvar_get_uri("var", 7, o.buf, 8, nullptr, 4, 0); }, 9, kZero,
     kSentinel, false},
    {"get_uri_null_swid_buf_keeps_a_failed_wait", 1, Reply::none,
     [](Outputs &o) { return bootvar_get_uri("var", 7, o.buf, 8, nullptr, 4, 0); },
     errno_code(ETIMEDOUT), kUntouched, kSentinel, false},
    // chk_img: every reply is stored into value, so every reply is refused.
    {"chk_img_null_value_refuses_a_valid_reply", 3, Reply::valid,
     [](Outputs &o) { return bootvar_chk_img("img", o.buf, 8, nullptr, 0); },
     BOOTVAR_ERR_INVALID_ARG, kZero, kSentinel, false},
    {"chk_img_null_value_refuses_a_tlv_status", 3, Reply::tlv_status_9,
     [](Outputs &o) { return bootvar_chk_img("img", o.buf, 8, nullptr, 0); },
     BOOTVAR_ERR_INVALID_ARG, kZero, kSentinel, false},
    {"chk_img_null_value_keeps_a_failed_wait", 3, Reply::none,
     [](Outputs &o) { return bootvar_chk_img("img", o.buf, 8, nullptr, 0); },
     errno_code(ETIMEDOUT), kUntouched, kSentinel, false},
    // check_img_uri: value is stored first, then the text copied when the
    // reply holds one.
    {"check_img_uri_null_value_refuses_the_reply", 5, Reply::valid,
     [](Outputs &o) { return bootvar_check_img_uri("n", "u", 3, nullptr, o.buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG, kUntouched, kSentinel, false},
    {"check_img_uri_null_value_keeps_a_failed_wait", 5, Reply::none,
     [](Outputs &) { return bootvar_check_img_uri("n", "u", 3, nullptr, nullptr, 0, 0); },
     errno_code(ETIMEDOUT), kUntouched, kSentinel, false},
    {"check_img_uri_null_text_buf_refuses_the_texts_copy", 5, Reply::valid,
     [](Outputs &o) { return bootvar_check_img_uri("n", "u", 3, &o.word, nullptr, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG, kUntouched, 2, false},
    {"check_img_uri_null_text_buf_and_a_tlv_status", 5, Reply::tlv_status_9,
     [](Outputs &o) { return bootvar_check_img_uri("n", "u", 3, &o.word, nullptr, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG, kUntouched, 0, false},
    // A reply too short for the text copies none: nothing is refused.
    {"check_img_uri_null_text_buf_and_a_short_tlv", 5, Reply::short_tlv,
     [](Outputs &o) { return bootvar_check_img_uri("n", "u", 3, &o.word, nullptr, 8, 0); },
     BOOTVAR_ERR_BAD_RESPONSE, kUntouched, 0, false},
    {"check_img_uri_null_text_buf_of_length_0", 5, Reply::valid,
     [](Outputs &o) { return bootvar_check_img_uri("n", "u", 3, &o.word, nullptr, 0, 0); },
     BOOTVAR_OK, kUntouched, 2, false},
};

class NullOutput : public ClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NullOutput, SentAndRefusedOnlyWhereTheReplyWouldBeStored) {
    const Case &c = GetParam();
    switch (c.reply) {
    case Reply::valid: reply_with(fake::reply(c.type, payload_of(c.type))); break;
    case Reply::tlv_status_9: reply_with(fake::reply(c.type, payload_of(c.type), 9)); break;
    case Reply::short_tlv: reply_with(fake::reply(c.type, Bytes(500, 0))); break;
    case Reply::none: break;  // the receive times out
    }
    Outputs o;
    std::memset(o.buf, kFill, sizeof o.buf);
    o.word = kSentinel;
    EXPECT_EQ(c.call(o), c.result);
    EXPECT_EQ(Bytes(o.buf, o.buf + sizeof o.buf), c.buf);
    EXPECT_EQ(o.word, c.word);
    EXPECT_EQ(info.fetches.size(), c.asked ? 1u : 0u);
    // The request went out and was waited for, as for any other call.
    const std::vector<Kind> k = kinds();
    ASSERT_GE(k.size(), 4u);
    EXPECT_EQ(std::vector<Kind>(k.begin(), k.begin() + 4),
              (std::vector<Kind>{Kind::AddrGet, Kind::Send, Kind::TokenGet, Kind::Recv}));
    EXPECT_TRUE(mts.clean());
}

INSTANTIATE_TEST_SUITE_P(Operations, NullOutput, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace client
