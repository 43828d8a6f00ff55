// The service query's record: prepared by bootvar_query_init, its answer
// copied back with the magic unconverted, left alone on every failure.
#include "tests/unit/client_fixture.h"

namespace client {
namespace {

TEST_F(ClientTest, QueryInitPreparesAnyRecord) {
    bootvar_query_rec rec{1, 2, 3};
    ASSERT_EQ(bootvar_query_init(&rec), BOOTVAR_OK);
    EXPECT_EQ(bytes_of(rec), hex("788177AD 00000000 00000000"));
}

TEST_F(ClientTest, QueryAnswerIsCopiedBackInHostOrder) {
    reply_with(fake::reply(6, hex("788177AD 0000000A 00000014")));
    bootvar_query_rec rec{BOOTVAR_QUERY_MAGIC, 1, 2};
    ASSERT_EQ(bootvar_query(&rec, 0), BOOTVAR_OK);
    EXPECT_EQ(rec.magic, BOOTVAR_QUERY_MAGIC);
    EXPECT_EQ(rec.arg1, 10u);
    EXPECT_EQ(rec.arg2, 20u);
}

// The magic comes back as it is; a record spoilt by the reply is refused
// until it is prepared again.
TEST_F(ClientTest, QueryMagicFromTheReplyIsKeptUnchecked) {
    reply_with(fake::reply(6, hex("11223344 00000001 00000002 FFFFFFFF")));
    bootvar_query_rec rec{BOOTVAR_QUERY_MAGIC, 1, 2};
    ASSERT_EQ(bootvar_query(&rec, 0), BOOTVAR_OK);
    EXPECT_EQ(bytes_of(rec), hex("11223344 01000000 02000000"));  // the host's own layout
    EXPECT_EQ(bootvar_query(&rec, 0), BOOTVAR_ERR_INVALID_ARG);
    EXPECT_EQ(mts.sends.size(), 1u);
    ASSERT_EQ(bootvar_query_init(&rec), BOOTVAR_OK);
    EXPECT_EQ(bootvar_query(&rec, 2), BOOTVAR_OK);
}

struct Failure {
    const char *name;
    Bytes reply;
    bootvar_result result;
};

class QueryFailure : public ClientTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(QueryFailure, LeavesTheRecord) {
    reply_with(GetParam().reply);
    bootvar_query_rec rec{BOOTVAR_QUERY_MAGIC, 1, 2};
    EXPECT_EQ(bootvar_query(&rec, 0), GetParam().result);
    EXPECT_EQ(bytes_of(rec), bytes_of(bootvar_query_rec{BOOTVAR_QUERY_MAGIC, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, QueryFailure,
    ::testing::Values(Failure{"len_11", fake::reply(6, hex("788177AD 0000000A 000000")),
                              BOOTVAR_ERR_BAD_RESPONSE},
                      Failure{"status_3", fake::reply(6, hex("788177AD 0000000A 00000014"), 3), 3}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace client
