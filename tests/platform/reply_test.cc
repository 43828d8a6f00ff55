// A reply comes from where its request went: a response is taken as the
// reply to a request only when it comes from the queue that the request was
// sent to and carries the key that only that queue learnt from it. Tokens
// are unique on their queue, never 0, and follow no sequence.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

constexpr mts_addr kClient{0x11, 40000};

class ReplyTest : public MtsTest {
  protected:
    // A receive of any message that does not wait: its text, or "none".
    static std::string any_message(int q, uint32_t timeout = 0) { return next_text(q, timeout); }
};

TEST_F(ReplyTest, OnlyTheQueueThatTheRequestWentToCanAnswerIt) {
    const int svc = open(kServiceNode, kServiceSap);
    const int other = open(kAltServiceNode, kServiceSap);
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(svc, 0);
    ASSERT_GE(other, 0);
    ASSERT_GE(cli, 0);
    WaitingClient wait(cli, svc, {kServiceNode, kServiceSap});
    // A peer that knows the token and names the service as the source, but
    // has no key; and another queue that got the request and answers it in
    // the service's place. Either would end the wait if it were taken.
    Forged forged;
    forged.token = wait.token();
    ASSERT_EQ(forge(rt_, kClient, forged, "forged"), 0) << std::strerror(errno);
    wait.answer_from(other, "from elsewhere");
    wait.answer("genuine");
    EXPECT_EQ(wait.result(), "genuine");
    // Neither is kept for a receive of any message either, and a second
    // answer from the service itself is no reply any more.
    wait.answer("again");
    EXPECT_EQ(any_message(cli, 2), "none");
    const mts_queue_stats st = stats_of(cli);
    EXPECT_EQ(st.unsolicited, 3u);
    EXPECT_EQ(st.kept, 0u);
}

TEST_F(ReplyTest, ALateAnswerToAQueuesPredecessorAtTheSameAddressIsNoReply) {
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    const int before = open(kClient.node, kClient.sap);
    ASSERT_GE(before, 0);
    mts_msg sent;
    ASSERT_EQ(send_text(before, {kServiceNode, kServiceSap}, 1, "asked", &sent), 0);
    mts_drop(before, &sent);
    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg request;
    ASSERT_EQ(mts_recv(svc, &request, &any), 0);
    close(before);

    const int after = open(kClient.node, kClient.sap);
    ASSERT_GE(after, 0);
    ASSERT_EQ(mts_reply(svc, &request, "late", 4), 0);
    mts_drop(svc, &request);
    EXPECT_EQ(any_message(after, 2), "none");
    EXPECT_EQ(stats_of(after).unsolicited, 1u);
}

// How many requests a queue remembers while they await their reply.
constexpr int kRemembered = 16384;

TEST_F(ReplyTest, AQueueRemembersItsLatestRequestsAwaitingReplies) {
    // A sink that keeps every request it gets, unanswered.
    std::vector<mts_msg> got;
    std::mutex mu;
    Service sink(kServiceNode, kServiceSap, [&](int, mts_msg &m) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(m);
    });
    ASSERT_TRUE(sink.ok());
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(cli, 0);
    std::vector<uint32_t> tokens;
    for (int i = 0; i <= kRemembered; ++i) {
        mts_msg sent;
        ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, std::to_string(i), &sent), 0);
        tokens.push_back(mts_rr_token_get(&sent));
        mts_drop(cli, &sent);
    }
    // The stop comes from a queue of its own, and may be read before the
    // last requests: it is sent once they are all in.
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (got.size() == size_t{kRemembered + 1}) break;
        }
        usleep(1000);
    }
    sink.stop();
    ASSERT_EQ(got.size(), size_t{kRemembered + 1});
    // The first request is forgotten; the second still awaits its reply.
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    for (int i : {0, 1}) ASSERT_EQ(mts_reply(svc, &got[i], "re", 2), 0);
    mts_recv_opts o = recv_opts(tokens[1], kLongWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(cli, &m, &o), 0) << std::strerror(errno);
    mts_drop(cli, &m);
    EXPECT_EQ(stats_of(cli).unsolicited, 1u);
    for (auto &r : got) mts_drop(svc, &r);
}

TEST_F(ReplyTest, KeptRepliesDoNotCrowdOutARequestThatAwaitsItsReply) {
    // More replies are kept during one wait than requests may await theirs.
    setenv("MTS_KEEP_MAX_MESSAGES", std::to_string(2 * kRemembered).c_str(), 1);
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    Service echo(kAltServiceNode, kServiceSap, Service::echo);
    ASSERT_TRUE(echo.ok());
    WaitingClient wait(cli, svc, {kServiceNode, kServiceSap}, kSlowWait);
    for (int i = 0; i <= kRemembered; ++i) {
        mts_msg sent;
        ASSERT_EQ(send_text(cli, {kAltServiceNode, kServiceSap}, 1, "x", &sent), 0);
        mts_drop(cli, &sent);
    }
    // Once the echo has answered this one, every reply before it is kept.
    mts_msg sent;
    ASSERT_EQ(send_text(cli, {kAltServiceNode, kServiceSap}, 1, "last", &sent), 0);
    mts_recv_opts o = recv_opts(mts_rr_token_get(&sent), kSlowWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(cli, &m, &o), 0) << std::strerror(errno);
    mts_drop(cli, &m);
    mts_drop(cli, &sent);
    EXPECT_EQ(stats_of(cli).kept, uint64_t{kRemembered} + 1);
    wait.answer("the reply");
    EXPECT_EQ(wait.result(), "the reply");
    EXPECT_EQ(stats_of(cli).unsolicited, 0u);
}

TEST_F(ReplyTest, ARequestWhoseReplyIsWaitedForIsNeverForgotten) {
    Service sink(kAltServiceNode, kServiceSap, [](int q, mts_msg &m) { mts_drop(q, &m); });
    ASSERT_TRUE(sink.ok());
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    // Sending the requests below takes seconds where the machine is slow
    // (under qemu); the wait must outlast them.
    WaitingClient wait(cli, svc, {kServiceNode, kServiceSap}, kSlowWait);
    // The queue's count of work moves once the receive has begun to wait.
    const uint64_t asked = stats_of(cli).steps;
    for (int i = 0; i < 5000 && stats_of(cli).steps == asked; ++i) usleep(1000);
    for (int i = 0; i <= kRemembered; ++i) {
        mts_msg sent;
        ASSERT_EQ(send_text(cli, {kAltServiceNode, kServiceSap}, 1, "unanswered", &sent), 0);
        mts_drop(cli, &sent);
    }
    wait.answer("the reply");
    EXPECT_EQ(wait.result(), "the reply");
}

TEST_F(ReplyTest, TokensAreUniqueNeverZeroAndFollowNoSequence) {
    Service sink(kServiceNode, kServiceSap, [](int q, mts_msg &m) { mts_drop(q, &m); });
    ASSERT_TRUE(sink.ok());
    const int q = open(0, 0);
    ASSERT_GE(q, 0);
    constexpr int kCount = 3000;
    std::vector<uint32_t> tokens;
    for (int i = 0; i < kCount; ++i) {
        mts_msg sent;
        ASSERT_EQ(mts_send(q, {kServiceNode, kServiceSap}, 1, nullptr, 0, &sent, 0, 0), 0);
        tokens.push_back(mts_rr_token_get(&sent));
        mts_drop(q, &sent);
    }
    EXPECT_EQ(std::set<uint32_t>(tokens.begin(), tokens.end()).size(), size_t{kCount});
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 0u), 0);
    // From one token, the next cannot be told: no step between two tokens
    // comes back more than a few times.
    std::map<uint32_t, int> steps;
    for (int i = 1; i < kCount; ++i) ++steps[tokens[i] - tokens[i - 1]];
    int most = 0;
    for (const auto &s : steps) most = std::max(most, s.second);
    EXPECT_LT(most, 5) << "one step between tokens comes back " << most << " times";
}

}  // namespace
}  // namespace mtstest
