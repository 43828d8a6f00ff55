// Sending a request and answering it: what a message carries, tokens,
// payload limits, destinations that do not listen.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

class ExchangeTest : public MtsTest {};

TEST_F(ExchangeTest, RequestAndReplyCarryOpcodeTokenFlagAndSource) {
    const int svc = open(kAltServiceNode, kServiceSap);
    // Sap 0 leaves the choice of sap to the library; the source check below expects one from
    // 0x8000 up.
    const int cli = open(2, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);

    mts_msg sent;
    ASSERT_EQ(send_text(cli, {kAltServiceNode, kServiceSap}, 2777, "request bytes", &sent), 0)
        << std::strerror(errno);
    const uint32_t token = mts_rr_token_get(&sent);
    // Zero would be useless as a token, because a receive with token 0 takes any message.
    EXPECT_NE(token, 0u);
    EXPECT_EQ(mts_opc_get(&sent), 2777u);
    EXPECT_EQ(mts_is_response(&sent), 0);
    // The sender's descriptor keeps the opcode and token of the request but not its bytes.
    EXPECT_EQ(mts_payload_get(&sent), nullptr);
    EXPECT_EQ(mts_payload_size_get(&sent), 0u);

    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg req;
    ASSERT_EQ(mts_recv(svc, &req, &any), 0);
    EXPECT_EQ(mts_opc_get(&req), 2777u);
    EXPECT_EQ(mts_is_response(&req), 0);
    EXPECT_EQ(mts_rr_token_get(&req), token);
    EXPECT_EQ(text_of(req), "request bytes");
    // The source is the client's own address: the node it opened with, and the sap that was chosen
    // for it.
    const mts_addr from = source_of(req);
    EXPECT_EQ(from.node, 2u);
    EXPECT_GE(from.sap, 0x8000u);

    // The reply is given no address, opcode or token; they come from req, so req must be dropped
    // only after the reply.
    ASSERT_EQ(mts_reply(svc, &req, "reply", 5), 0) << std::strerror(errno);
    mts_drop(svc, &req);

    mts_recv_opts mine = recv_opts(token, kLongWait);
    mts_msg rsp;
    ASSERT_EQ(mts_recv(cli, &rsp, &mine), 0);
    // Opcode and token are those of the request; the response flag is what tells the two messages
    // apart.
    EXPECT_EQ(mts_opc_get(&rsp), 2777u);
    EXPECT_EQ(mts_is_response(&rsp), 1);
    EXPECT_EQ(mts_rr_token_get(&rsp), token);
    EXPECT_EQ(mts_payload_size_get(&rsp), 5u);
    EXPECT_EQ(text_of(rsp), "reply");
    const mts_addr replier = source_of(rsp);
    // The source of a reply is the queue that answered, not the one that asked.
    EXPECT_EQ(replier.node, kAltServiceNode);
    EXPECT_EQ(replier.sap, kServiceSap);
    mts_drop(cli, &rsp);
    mts_drop(cli, &sent);
}

TEST_F(ExchangeTest, MessagesWithoutPayloadHaveNone) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(0, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    // A null payload is accepted because the size is 0; with a size of 4 the same pointer gives
    // EFAULT in BadArgumentsAreRefused.
    ASSERT_EQ(mts_send(cli, {kServiceNode, kServiceSap}, 2779, nullptr, 0, &sent, 0, 0), 0);
    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg req;
    ASSERT_EQ(mts_recv(svc, &req, &any), 0);
    // No payload means a null pointer, not a pointer to zero bytes.
    EXPECT_EQ(mts_payload_get(&req), nullptr);
    EXPECT_EQ(mts_payload_size_get(&req), 0u);
    EXPECT_EQ(mts_opc_get(&req), 2779u);
    // An empty reply is still a reply: it carries the token and the flag, and so ends the client's
    // wait.
    ASSERT_EQ(mts_reply(svc, &req, nullptr, 0), 0);
    mts_drop(svc, &req);
    mts_recv_opts mine = recv_opts(mts_rr_token_get(&sent), kLongWait);
    mts_msg rsp;
    ASSERT_EQ(mts_recv(cli, &rsp, &mine), 0);
    EXPECT_EQ(mts_is_response(&rsp), 1);
    EXPECT_EQ(mts_payload_get(&rsp), nullptr);
    EXPECT_EQ(mts_payload_size_get(&rsp), 0u);
    mts_drop(cli, &rsp);
    mts_drop(cli, &sent);
}

TEST_F(ExchangeTest, TokensAreNonZeroAndUniqueAcrossThreads) {
    // Something has to read the requests, since a send blocks while the destination's socket is
    // full. The sink drops them unanswered, so no replies pile up at the client.
    Service sink(kServiceNode, kServiceSap, [](int q, mts_msg &m) { mts_drop(q, &m); });
    ASSERT_TRUE(sink.ok());
    const int cli = open(0, 0);
    ASSERT_GE(cli, 0);
    constexpr int kThreads = 4;
    constexpr int kSends = 500;
    // One vector per thread, all made before the threads start, so that pushing a token needs no
    // lock.
    std::vector<std::vector<uint32_t>> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, as the loop changes it; the rest is captured by
        // reference and outlives the threads because of the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i) {
                mts_msg sent;
                // A failed assertion here leaves only this thread's function. The tokens it did
                // not add then show up in the count below.
                ASSERT_EQ(mts_send(cli, {kServiceNode, kServiceSap}, 1, &i, sizeof i, &sent, 0, 0), 0)
                    << std::strerror(errno);
                tokens[t].push_back(mts_rr_token_get(&sent));
                mts_drop(cli, &sent);
            }
        });
    }
    for (auto &th : threads) th.join();
    std::set<uint32_t> all;
    for (const auto &v : tokens) all.insert(v.begin(), v.end());
    // The set merges duplicates: 4 threads with 500 sends give 2000 tokens, and a single repeat
    // would leave 1999.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kSends));
    EXPECT_EQ(all.count(0u), 0u);
}

TEST_F(ExchangeTest, TheLargestPayloadArrivesWholeAndOneByteMoreIsRefused) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(0, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    std::vector<unsigned char> big(MTS_MAX_PAYLOAD + 1);
    // The second term changes the pattern from one block of 256 bytes to the next: byte 0 is 0 and
    // byte 256 is 1. Without it the blocks would be equal, and a lost or swapped block could go
    // unnoticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + (i >> 8));

    mts_msg sent;
    errno = 0;
    EXPECT_EQ(mts_send(cli, {kServiceNode, kServiceSap}, 1, big.data(), MTS_MAX_PAYLOAD + 1, &sent,
                       0, 0),
              -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(mts_errno_get(cli), EMSGSIZE);
    // A refused send leaves a descriptor without a token, so no receive can wait for its reply by
    // mistake.
    EXPECT_EQ(mts_rr_token_get(&sent), 0u);

    ASSERT_EQ(mts_send(cli, {kServiceNode, kServiceSap}, 1, big.data(), MTS_MAX_PAYLOAD, &sent, 0, 0),
              0)
        << std::strerror(errno);
    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg req;
    ASSERT_EQ(mts_recv(svc, &req, &any), 0);
    // An assertion, because the comparison that follows reads that many bytes.
    ASSERT_EQ(mts_payload_size_get(&req), MTS_MAX_PAYLOAD);
    EXPECT_EQ(std::memcmp(mts_payload_get(&req), big.data(), MTS_MAX_PAYLOAD), 0);

    errno = 0;
    // The limit holds for replies as well. The refused reply does not use up the request, which
    // still has to be dropped.
    EXPECT_EQ(mts_reply(svc, &req, big.data(), MTS_MAX_PAYLOAD + 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(mts_errno_get(svc), EMSGSIZE);
    mts_drop(svc, &req);
    mts_drop(cli, &sent);
}

TEST_F(ExchangeTest, ASendWhereNoQueueListensFails) {
    const int cli = open(0, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    errno = 0;
    EXPECT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mts_errno_get(cli), ENOENT);

    // A queue that was open and is closed now.
    const int svc = mts_queue_open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    // This send succeeds first, so the later failure is due to the close and not to the address.
    ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
    mts_drop(cli, &sent);
    ASSERT_EQ(mts_queue_close(svc), 0);
    errno = 0;
    EXPECT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), -1);
    // Which number comes depends on what is left: ENOENT when the socket's path is gone,
    // ECONNREFUSED when the path remains but nobody listens.
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << std::strerror(errno);
}

TEST_F(ExchangeTest, ASendReachesAQueueThatReopenedAtTheSameAddress) {
    const int cli = open(0, 0);
    ASSERT_GE(cli, 0);
    for (const char *text : {"first", "second", "third"}) {
        // Opened without the fixture's open, which would note the number for TearDown to close
        // again after the close at the end of the round.
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        ASSERT_GE(svc, 0);
        mts_msg sent;
        ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, text, &sent), 0)
            << text << ": " << std::strerror(errno);
        mts_drop(cli, &sent);
        // The message is taken before the queue closes, which proves that it reached this round's
        // queue. The client stays open throughout, so from the second round on it has already
        // talked to a predecessor that is gone.
        mts_recv_opts any = recv_opts(0, kLongWait);
        mts_msg m;
        ASSERT_EQ(mts_recv(svc, &m, &any), 0);
        EXPECT_EQ(text_of(m), text);
        mts_drop(svc, &m);
        ASSERT_EQ(mts_queue_close(svc), 0);
    }
}

TEST_F(ExchangeTest, BadArgumentsAreRefused) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(0, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    errno = 0;
    EXPECT_EQ(mts_send(cli, {kServiceNode, kServiceSap}, 1, nullptr, 4, &sent, 0, 0), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    // The sent descriptor is required even when the caller has no use for the token.
    EXPECT_EQ(mts_send(cli, {kServiceNode, kServiceSap}, 1, "x", 1, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    mts_recv_opts o = recv_opts(0, 0);
    errno = 0;
    EXPECT_EQ(mts_recv(cli, nullptr, &o), -1);
    EXPECT_EQ(errno, EINVAL);
    mts_msg m;
    errno = 0;
    EXPECT_EQ(mts_recv(cli, &m, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // Only a received request can be answered.
    ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
    errno = 0;
    // This is a request, but one that this queue sent and did not receive.
    EXPECT_EQ(mts_reply(cli, &sent, "y", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg req;
    ASSERT_EQ(mts_recv(svc, &req, &any), 0);
    // A real reply is needed to obtain a received response, the second kind of message that must
    // not be answered.
    ASSERT_EQ(mts_reply(svc, &req, "y", 1), 0);
    mts_recv_opts mine = recv_opts(mts_rr_token_get(&sent), kLongWait);
    mts_msg rsp;
    ASSERT_EQ(mts_recv(cli, &rsp, &mine), 0);
    errno = 0;
    EXPECT_EQ(mts_reply(cli, &rsp, "z", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    mts_addr src;
    errno = 0;
    // A sent message has no source to ask for, though a received one has.
    EXPECT_EQ(mts_src_get(&sent, &src), -1);
    EXPECT_EQ(errno, EINVAL);
    mts_drop(cli, &rsp);
    mts_drop(svc, &req);
    mts_drop(cli, &sent);
}

TEST_F(ExchangeTest, DroppingTwiceOrDroppingStorageNeverFilledIsHarmless) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(0, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg req;
    ASSERT_EQ(mts_recv(svc, &req, &any), 0);
    mts_drop(svc, &req);
    mts_drop(svc, &req);  // a second drop of the same descriptor frees nothing
    // A dropped descriptor reads as empty, so whatever is needed from a message, such as its
    // token, must be read before the drop.
    EXPECT_EQ(mts_payload_get(&req), nullptr);
    EXPECT_EQ(mts_rr_token_get(&req), 0u);
    mts_drop(cli, &sent);
    mts_drop(cli, &sent);
    // Never filled means zeroed here, not left uninitialised.
    mts_msg never{};
    mts_drop(cli, &never);
    mts_drop(cli, nullptr);
}

}  // namespace
}  // namespace mtstest
