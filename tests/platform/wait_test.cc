// How a receive ends when no wanted message comes: scaled timeouts, a
// timeout of 0, signals, and the failure cause that each thread sees.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

using Clock = std::chrono::steady_clock;

class WaitTest : public MtsTest {};

struct Outcome {
    int result = 0;
    int err = 0;
    int mts_err = 0;
};

Outcome receive_on(int q, uint32_t token, uint32_t timeout) {
    mts_recv_opts o = recv_opts(token, timeout);
    mts_msg m;
    Outcome out;
    out.result = mts_recv(q, &m, &o);
    out.err = errno;
    out.mts_err = mts_errno_get(q);
    if (out.result == 0) mts_drop(q, &m);
    return out;
}

TEST_F(WaitTest, AReceiveThatRunsOutFailsWithEtimedout) {
    const int q = open(2, 0);
    ASSERT_GE(q, 0);
    for (uint32_t token : {0u, 12345u}) {
        const auto start = Clock::now();
        const Outcome o = receive_on(q, token, 3);
        const auto waited = Clock::now() - start;
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, ETIMEDOUT);
        EXPECT_EQ(o.mts_err, ETIMEDOUT);
        // It waited its timeout (3 units of kScaleMs), not less.
        EXPECT_GE(waited, std::chrono::milliseconds(3 * kScaleMs));
    }
}

TEST_F(WaitTest, ATimeoutOfZeroTakesOnlyWhatIsThere) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(2, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    const Outcome empty = receive_on(svc, 0, 0);
    EXPECT_EQ(empty.result, -1);
    EXPECT_EQ(empty.err, ETIMEDOUT);
    EXPECT_EQ(empty.mts_err, ETIMEDOUT);

    // A send returns once its message is on the destination's connection.
    mts_msg sent;
    ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
    mts_drop(cli, &sent);
    EXPECT_EQ(receive_on(svc, 0, 0).result, 0);
    EXPECT_EQ(receive_on(svc, 0, 0).err, ETIMEDOUT);
}

// A SIGUSR1 handler installed without SA_RESTART for the test's duration.
class SignalTest : public WaitTest {
  protected:
    void SetUp() override {
        WaitTest::SetUp();
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &old_, nullptr);
        WaitTest::TearDown();
    }

    // Runs a receive on its own thread and signals that thread until the
    // receive returns: at least one signal lands while it waits, whenever it
    // starts waiting.
    static Outcome interrupted_receive(int q, uint32_t token) {
        std::atomic<bool> done{false};
        Outcome out;
        std::thread t([&] {
            out = receive_on(q, token, kLongWait);
            done = true;
        });
        while (!done) {
            pthread_kill(t.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        t.join();
        return out;
    }

    struct sigaction old_ {};
};

TEST_F(SignalTest, ASignalEndsTheReceiveWithEintr) {
    const int q = open(2, 0);
    ASSERT_GE(q, 0);
    const Outcome o = interrupted_receive(q, 0);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, EINTR);
    EXPECT_EQ(o.mts_err, 4);
}

TEST_F(SignalTest, ASignalEndsAReceiveThatSleepsBehindAnotherReader) {
    const int q = open(2, 0);
    ASSERT_GE(q, 0);
    // Another thread already waits on q and reads its socket.
    std::atomic<bool> first_done{false};
    Outcome first;
    std::thread reader([&] {
        first = receive_on(q, 111, kLongWait);
        first_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome second = interrupted_receive(q, 222);
    EXPECT_EQ(second.result, -1);
    EXPECT_EQ(second.err, EINTR);
    EXPECT_EQ(second.mts_err, EINTR);
    // The first one still waits; it is interrupted in turn.
    EXPECT_FALSE(first_done);
    while (!first_done) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    EXPECT_EQ(first.result, -1);
    EXPECT_EQ(first.err, EINTR);
}

TEST_F(SignalTest, TheQueueWorksOnAfterAnInterruptedReceive) {
    Service echo(kServiceNode, kServiceSap, Service::echo);
    ASSERT_TRUE(echo.ok());
    const int q = open(6, 0);
    ASSERT_GE(q, 0);
    ASSERT_EQ(interrupted_receive(q, 0).err, EINTR);
    mts_msg sent;
    ASSERT_EQ(send_text(q, {kServiceNode, kServiceSap}, 1, "after", &sent), 0);
    mts_recv_opts o = recv_opts(mts_rr_token_get(&sent), kLongWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(q, &m, &o), 0);
    EXPECT_EQ(text_of(m), "after");
    mts_drop(q, &m);
    mts_drop(q, &sent);
}

TEST_F(WaitTest, EachThreadSeesItsOwnLastFailure) {
    const int q = open(2, 0);
    ASSERT_GE(q, 0);
    std::atomic<int> step{0};
    int seen_a = 0, seen_b = 0;
    std::thread a([&] {
        EXPECT_EQ(receive_on(q, 0, 1).result, -1);  // ETIMEDOUT
        step = 1;
        while (step != 2) std::this_thread::yield();
        seen_a = mts_errno_get(q);
    });
    std::thread b([&] {
        while (step != 1) std::this_thread::yield();
        static char big[MTS_MAX_PAYLOAD + 1];
        mts_msg sent;
        EXPECT_EQ(mts_send(q, {kServiceNode, kServiceSap}, 1, big, sizeof big, &sent, 0, 0), -1);
        seen_b = mts_errno_get(q);
        step = 2;
    });
    a.join();
    b.join();
    EXPECT_EQ(seen_a, ETIMEDOUT);
    EXPECT_EQ(seen_b, EMSGSIZE);
}

}  // namespace
}  // namespace mtstest
