// Several threads on one queue: each gets exactly the replies to its own
// requests, and receivers of any message share the arrivals.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

// Puts one queue handle under load from several threads at once and checks that no message is
// lost, doubled or handed to the wrong thread. Texts carry a number or a thread-and-round pair, so
// what comes back can be matched with what went out. A receive given the token of a sent message
// waits for that message's reply, while token 0 takes any message. Worker threads record into
// counters or vectors, and the main thread judges those only after joining the workers.
class ThreadsTest : public MtsTest {};

constexpr int kThreads = 8;

TEST_F(ThreadsTest, EachThreadGetsExactlyItsOwnReplies) {
    // The service answers each round of requests, one per thread, in reverse
    // order of arrival: replies mostly reach a thread other than the one that
    // reads the socket, and never in the order in which the threads asked.
    std::vector<mts_msg> round;
    Service svc(kServiceNode, kServiceSap, [&round](int q, mts_msg &m) {
        round.push_back(m);
        // A thread has at most one request outstanding, so a full round holds one from each of the
        // 8 threads. If a thread gave up, later rounds would stay short and the others would run
        // out their wait.
        if (round.size() < kThreads) return;
        for (auto it = round.rbegin(); it != round.rend(); ++it) Service::echo(q, *it);
        round.clear();
    });
    ASSERT_TRUE(svc.ok());
    const int q = open(2, 0);
    ASSERT_GE(q, 0);

    constexpr int kRounds = 150;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes; the rest may
        // be references since the threads are joined before the locals end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                mts_msg sent;
                if (send_text(q, {kServiceNode, kServiceSap}, 2777, text, &sent) != 0) {
                    ++failed;
                    return;
                }
                // The sent message is kept until after the comparison below, which reads its token
                // again, and so is dropped on the failure path too.
                mts_recv_opts o = recv_opts(mts_rr_token_get(&sent), kLongWait);
                mts_msg m;
                if (mts_recv(q, &m, &o) != 0) {
                    ++failed;
                    mts_drop(q, &sent);
                    return;
                }
                if (text_of(m) != text || mts_rr_token_get(&m) != mts_rr_token_get(&sent)) ++wrong;
                mts_drop(q, &m);
                mts_drop(q, &sent);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    mts_recv_opts o = recv_opts(0, 0);
    mts_msg left;
    EXPECT_EQ(mts_recv(q, &left, &o), -1);  // nothing strayed into the keep
}

TEST_F(ThreadsTest, ReceiversOfAnyMessageShareTheArrivalsWithoutLossOrDuplicate) {
    const int q = open(kServiceNode, kServiceSap);
    const int sender = open(0, 0);
    ASSERT_GE(q, 0);
    ASSERT_GE(sender, 0);
    constexpr int kReceivers = 4;
    constexpr int kMessages = 2000;
    std::mutex mu;
    std::vector<int> seen;
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&] {
            for (;;) {
                mts_recv_opts o = recv_opts(0, kLongWait);
                mts_msg m;
                // A failed receive ends this receiver without a report of its own; numbers that
                // nobody took are missing from the final comparison.
                if (mts_recv(q, &m, &o) != 0) return;
                const std::string text = text_of(m);
                mts_drop(q, &m);
                // Each receiver stops at its first end marker, so the sender adds exactly one
                // marker per receiver after the last number.
                if (text == "end") return;
                // Only the shared vector is locked, not the receive, so the receivers really do
                // wait on the queue together.
                std::lock_guard<std::mutex> g(mu);
                seen.push_back(std::stoi(text));
            }
        });
    }
    for (int i = 0; i < kMessages; ++i) {
        mts_msg sent;
        ASSERT_EQ(send_text(sender, {kServiceNode, kServiceSap}, 1, std::to_string(i), &sent), 0);
        mts_drop(sender, &sent);
    }
    for (int r = 0; r < kReceivers; ++r) {
        mts_msg sent;
        ASSERT_EQ(send_text(sender, {kServiceNode, kServiceSap}, 1, "end", &sent), 0);
        mts_drop(sender, &sent);
    }
    for (auto &th : receivers) th.join();
    // Arrivals are recorded in whatever order the threads got them. Sorted, they must equal 0 to
    // 1999: a lost or doubled number makes the vectors differ.
    std::sort(seen.begin(), seen.end());
    std::vector<int> all(kMessages);
    for (int i = 0; i < kMessages; ++i) all[i] = i;
    EXPECT_EQ(seen, all);
}

TEST_F(ThreadsTest, ThreadsSendingAtOnceThroughFullSocketsLoseNothing) {
    // Several threads send on one queue to an echo service faster than it
    // answers; the replies are taken by token afterwards, in any order.
    Service echo(kServiceNode, kServiceSap, Service::echo);
    ASSERT_TRUE(echo.ok());
    const int q = open(0, 0);
    ASSERT_GE(q, 0);
    constexpr int kPerThread = 400;
    // Sized before the threads start, so each one appends only to its own inner vector and needs
    // no lock.
    std::vector<std::vector<uint32_t>> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                mts_msg sent;
                // Unique over all threads: thread 2 at i = 5 sends 805, and the last text is 3199.
                const std::string text = std::to_string(t * kPerThread + i);
                ASSERT_EQ(send_text(q, {kServiceNode, kServiceSap}, 1, text, &sent), 0)
                    << std::strerror(errno);
                tokens[t].push_back(mts_rr_token_get(&sent));
                mts_drop(q, &sent);
            }
        });
    }
    for (auto &th : threads) th.join();
    int found = 0;
    for (int t = 0; t < kThreads; ++t) {
        // Newest first, so a reply must be found by its token even when earlier ones of the same
        // thread are still untaken.
        for (int i = kPerThread - 1; i >= 0; --i) {
            mts_recv_opts o = recv_opts(tokens[t][i], kLongWait);
            mts_msg m;
            ASSERT_EQ(mts_recv(q, &m, &o), 0) << std::strerror(errno);
            if (text_of(m) == std::to_string(t * kPerThread + i)) ++found;
            mts_drop(q, &m);
        }
    }
    EXPECT_EQ(found, kThreads * kPerThread);
}

}  // namespace
}  // namespace mtstest
