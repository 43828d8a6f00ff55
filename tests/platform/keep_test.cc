// A receive that waits for one token keeps every other message that arrives
// meanwhile, and later receives get them, in arrival order.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

class KeepTest : public MtsTest {
  protected:
    void SetUp() override {
        MtsTest::SetUp();
        cli_ = open(0, 0);
        ASSERT_GE(cli_, 0);
    }

    // A service queue that the test drives itself, on its own thread. At
    // most a few messages may then wait unread on a socket: a send blocks
    // while the destination's socket is full.
    void open_service() {
        svc_ = open(kServiceNode, kServiceSap);
        ASSERT_GE(svc_, 0);
    }

    // Sends text to the service and returns the request's token.
    uint32_t request(const std::string &text) {
        mts_msg sent;
        EXPECT_EQ(send_text(cli_, {kServiceNode, kServiceSap}, 2777, text, &sent), 0)
            << std::strerror(errno);
        const uint32_t t = mts_rr_token_get(&sent);
        mts_drop(cli_, &sent);
        return t;
    }

    // The service takes n requests, in order, without answering yet.
    std::vector<mts_msg> take_requests(int n) {
        std::vector<mts_msg> reqs(n);
        for (auto &r : reqs) {
            mts_recv_opts o = recv_opts(0, kLongWait);
            EXPECT_EQ(mts_recv(svc_, &r, &o), 0);
        }
        return reqs;
    }

    void answer(mts_msg &req) {
        const std::string text = "re:" + text_of(req);
        EXPECT_EQ(mts_reply(svc_, &req, text.data(), static_cast<uint32_t>(text.size())), 0);
        mts_drop(svc_, &req);
    }

    // Receives with the given token and timeout; returns the text, or
    // "error <errno>" when the receive fails.
    std::string receive(uint32_t token, uint32_t timeout, uint32_t *got_token = nullptr) {
        mts_recv_opts o = recv_opts(token, timeout);
        mts_msg m;
        if (mts_recv(cli_, &m, &o) != 0) return "error " + std::to_string(errno);
        if (got_token) *got_token = mts_rr_token_get(&m);
        std::string text = text_of(m);
        mts_drop(cli_, &m);
        return text;
    }

    int svc_ = -1;
    int cli_ = -1;
};

TEST_F(KeepTest, TheReplyWaitedForByTokenComesFirstAndTheOthersFollowInOrder) {
    open_service();
    std::vector<uint32_t> async;
    // Appended, not "a" + string: GCC 12 at -O3 warns falsely (-Wrestrict)
    // of the inlined prepend.
    for (int i = 1; i <= 5; ++i)
        async.push_back(request(std::string("a").append(std::to_string(i))));
    const uint32_t sync = request("s");
    std::vector<mts_msg> reqs = take_requests(6);
    for (auto &r : reqs) answer(r);  // a1..a5 arrive before s

    EXPECT_EQ(receive(sync, kLongWait), "re:s");
    for (int i = 1; i <= 5; ++i) {
        uint32_t token = 0;
        EXPECT_EQ(receive(0, 0, &token), "re:a" + std::to_string(i));
        EXPECT_EQ(token, async[i - 1]);
    }
    EXPECT_EQ(receive(0, 0), "error " + std::to_string(ETIMEDOUT));
}

TEST_F(KeepTest, KeptRepliesAreFoundByTokenInAnyOrder) {
    Service echo(kServiceNode, kServiceSap, Service::echo);
    ASSERT_TRUE(echo.ok());
    constexpr int kCount = 300;
    std::vector<uint32_t> tokens;
    for (int i = 0; i < kCount; ++i) tokens.push_back(request(std::to_string(i)));
    // The echo answers in order, so once the reply to s is in, every reply
    // before it has been read and kept, and receives that do not wait find
    // each one.
    ASSERT_EQ(receive(request("s"), kLongWait), "s");
    for (int i = kCount - 1; i >= 0; i -= 2) EXPECT_EQ(receive(tokens[i], 0), std::to_string(i));
    for (int i = 0; i < kCount; i += 2) {
        uint32_t token = 0;
        EXPECT_EQ(receive(0, 0, &token), std::to_string(i));
        EXPECT_EQ(token, tokens[i]);
    }
    EXPECT_EQ(receive(0, 0), "error " + std::to_string(ETIMEDOUT));
}

TEST_F(KeepTest, ManyRepliesArrivingDuringOneWaitAreAllDeliveredAfterwardsInOrder) {
    // The service answers on its own thread while the client sends; both
    // sockets fill up, so the client's sends must read its own socket while
    // they wait for room, and the service's answers read its own socket
    // too. Both queues may keep that many (the limits are above the
    // default).
    constexpr int kCount = 10000;
    setenv("MTS_KEEP_MAX_MESSAGES", std::to_string(2 * kCount).c_str(), 1);
    close(cli_);
    cli_ = open(0, 0);
    ASSERT_GE(cli_, 0);
    Service echo(kServiceNode, kServiceSap, Service::echo);
    ASSERT_TRUE(echo.ok());
    std::vector<uint32_t> tokens;
    tokens.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        const std::string text = std::to_string(i);
        mts_msg sent;
        ASSERT_EQ(send_text(cli_, {kServiceNode, kServiceSap}, 2777, text, &sent), 0)
            << std::strerror(errno);
        tokens.push_back(mts_rr_token_get(&sent));
        mts_drop(cli_, &sent);
    }
    mts_msg sent;
    ASSERT_EQ(send_text(cli_, {kServiceNode, kServiceSap}, 2777, "sync", &sent), 0);
    mts_recv_opts mine = recv_opts(mts_rr_token_get(&sent), kLongWait);
    mts_msg rsp;
    ASSERT_EQ(mts_recv(cli_, &rsp, &mine), 0) << std::strerror(errno);
    EXPECT_EQ(text_of(rsp), "sync");
    mts_drop(cli_, &rsp);
    mts_drop(cli_, &sent);

    int in_order = 0;
    for (int i = 0; i < kCount; ++i) {
        mts_recv_opts any = recv_opts(0, kLongWait);
        mts_msg m;
        ASSERT_EQ(mts_recv(cli_, &m, &any), 0) << i;
        if (text_of(m) == std::to_string(i) && mts_rr_token_get(&m) == tokens[i]) ++in_order;
        mts_drop(cli_, &m);
    }
    EXPECT_EQ(in_order, kCount);
    EXPECT_EQ(receive(0, 0), "error " + std::to_string(ETIMEDOUT));
}

TEST_F(KeepTest, AReceiveByTokenTakesOnlyAResponse) {
    // A request that happens to carry the awaited token is no reply.
    open_service();
    request("probe");
    std::vector<mts_msg> probe = take_requests(1);
    const mts_addr cli_addr = source_of(probe[0]);
    mts_drop(svc_, &probe[0]);
    mts_msg sent;
    ASSERT_EQ(send_text(svc_, cli_addr, 7, "unsolicited request", &sent), 0);
    const uint32_t its_token = mts_rr_token_get(&sent);
    mts_drop(svc_, &sent);

    EXPECT_EQ(receive(its_token, 2), "error " + std::to_string(ETIMEDOUT));
    uint32_t token = 0;
    EXPECT_EQ(receive(0, 0, &token), "unsolicited request");
    EXPECT_EQ(token, its_token);
}

TEST_F(KeepTest, TheQueueDescriptorPollsReadableWhileMessagesWaitOrAreKept) {
    open_service();
    const int fd = mts_queue_fd(cli_);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(mts_queue_fd(cli_), fd);
    auto readable = [fd](int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
    };
    EXPECT_FALSE(readable(0));

    const uint32_t a = request("a");
    const uint32_t b = request("b");
    std::vector<mts_msg> reqs = take_requests(2);
    answer(reqs[0]);
    EXPECT_TRUE(readable(5000));  // a waits on the socket
    answer(reqs[1]);
    EXPECT_EQ(receive(b, kLongWait), "re:b");  // reads a into the keep, then b
    EXPECT_TRUE(readable(0));                  // a is kept
    EXPECT_EQ(receive(a, 0), "re:a");
    EXPECT_FALSE(readable(0));

    // The same with a message that is kept before the descriptor exists.
    const int cli2 = open(0, 0);
    ASSERT_GE(cli2, 0);
    mts_msg s1, s2;
    ASSERT_EQ(send_text(cli2, {kServiceNode, kServiceSap}, 1, "c", &s1), 0);
    ASSERT_EQ(send_text(cli2, {kServiceNode, kServiceSap}, 1, "d", &s2), 0);
    reqs = take_requests(2);
    answer(reqs[0]);
    answer(reqs[1]);
    mts_recv_opts o = recv_opts(mts_rr_token_get(&s2), kLongWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(cli2, &m, &o), 0);
    mts_drop(cli2, &m);
    const int fd2 = mts_queue_fd(cli2);
    ASSERT_GE(fd2, 0);
    pollfd p{fd2, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    mts_drop(cli2, &s1);
    mts_drop(cli2, &s2);
}

}  // namespace
}  // namespace mtstest
