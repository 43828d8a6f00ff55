// The reader role on its own, under a lock of the test's that stands for
// the queue's: one holder at a time, and the role handed on by its holder
// to the oldest sleeping receiver, else to the senders that wait for room,
// in threads of their own as a queue's receivers and senders are.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mts/park.h"
#include "platform/mts/reader_role.h"

namespace {

using mts::Parker;
using mts::ReaderRole;

// Whether fd polls readable now.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Whether the parker was woken (a wait that would otherwise time out at once).
bool woken(Parker &p) { return p.wait(0) == 0; }

class ReaderRoleTest : public ::testing::Test {
  protected:
    // Waits, under the lock, until `ready` holds.
    template <class F> void await(F ready) {
        std::unique_lock<std::mutex> lk(mu_);
        changed_.wait(lk, ready);
    }

    std::mutex mu_;
    std::condition_variable changed_;
    ReaderRole role_;
};

TEST_F(ReaderRoleTest, OneHolderAtATime) {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_TRUE(role_.idle());
    ASSERT_TRUE(role_.take());
    EXPECT_TRUE(role_.held());
    EXPECT_FALSE(role_.take());
    role_.leave(nullptr);
    EXPECT_FALSE(role_.held());
    EXPECT_TRUE(role_.idle());
    EXPECT_TRUE(role_.take());
}

TEST_F(ReaderRoleTest, HolderLeavingWakesTheSleepingReceiverToTakeOver) {
    {
        std::lock_guard<std::mutex> g(mu_);
        ASSERT_TRUE(role_.take());
    }
    Parker parker;
    bool sleeping = false, took = false;
    std::thread receiver([&] {
        std::unique_lock<std::mutex> lk(mu_);
        while (!role_.take()) {
            parker.arm();
            sleeping = true;
            changed_.notify_all();
            lk.unlock();
            parker.wait(mts::kNoLimit);
            lk.lock();
        }
        took = true;
    });
    await([&] { return sleeping; });
    {
        std::lock_guard<std::mutex> g(mu_);
        role_.leave(&parker);
    }
    receiver.join();
    EXPECT_TRUE(took);
    EXPECT_TRUE(role_.held());
}

TEST_F(ReaderRoleTest, HolderLeavingWithNoSleeperWakesTheBlockedSenderToTakeOver) {
    {
        std::lock_guard<std::mutex> g(mu_);
        ASSERT_TRUE(role_.take());
    }
    bool blocked = false, took = false;
    int fd = -1;
    std::thread sender([&] {
        std::unique_lock<std::mutex> lk(mu_);
        ASSERT_FALSE(role_.take());
        fd = role_.sender_blocks();
        blocked = true;
        changed_.notify_all();
        lk.unlock();
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, -1), 1);
        lk.lock();
        role_.sender_returns(true, false);
        took = role_.take();
    });
    await([&] { return blocked; });
    {
        std::lock_guard<std::mutex> g(mu_);
        EXPECT_FALSE(role_.idle());
        role_.leave(nullptr);
    }
    sender.join();
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_TRUE(took);
    // The wake was taken: a sender that blocks later sleeps until the next.
    role_.leave(nullptr);
    EXPECT_TRUE(role_.idle());
    ASSERT_TRUE(role_.take());
    EXPECT_EQ(role_.sender_blocks(), fd);
    EXPECT_FALSE(readable(fd));
    role_.sender_returns(false, false);
}

TEST_F(ReaderRoleTest, SleepingReceiverGoesBeforeTheBlockedSenders) {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_TRUE(role_.take());
    const int fd = role_.sender_blocks();
    ASSERT_GE(fd, 0);
    Parker parker;
    parker.arm();
    role_.leave(&parker);
    EXPECT_TRUE(woken(parker));
    EXPECT_FALSE(readable(fd));
    role_.sender_returns(false, false);
}

TEST_F(ReaderRoleTest, RoleIsHandedOnOnlyWhileNobodyHoldsIt) {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_TRUE(role_.take());
    const int fd = role_.sender_blocks();
    ASSERT_GE(fd, 0);
    Parker parker;
    parker.arm();
    // A receiver that gives up while another thread reads wakes nobody.
    role_.hand_on(&parker);
    role_.hand_on(nullptr);
    EXPECT_FALSE(woken(parker));
    EXPECT_FALSE(readable(fd));
    // Once the holder has left, it does.
    role_.leave(nullptr);
    ASSERT_TRUE(readable(fd));
    role_.sender_returns(true, false);
    parker.arm();
    role_.hand_on(&parker);
    EXPECT_TRUE(woken(parker));
}

TEST_F(ReaderRoleTest, ClosingWakesEveryBlockedSender) {
    {
        std::lock_guard<std::mutex> g(mu_);
        ASSERT_TRUE(role_.take());
    }
    constexpr int kSenders = 3;
    int blocked = 0;
    std::thread senders[kSenders];
    for (auto &t : senders) {
        t = std::thread([&] {
            std::unique_lock<std::mutex> lk(mu_);
            const int fd = role_.sender_blocks();
            ++blocked;
            changed_.notify_all();
            lk.unlock();
            ASSERT_GE(fd, 0);
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, -1), 1);
            lk.lock();
            // Closing: the wake is left for the others to see.
            role_.sender_returns(true, true);
        });
    }
    await([&] { return blocked == kSenders; });
    {
        std::lock_guard<std::mutex> g(mu_);
        role_.wake_senders();
    }
    for (auto &t : senders) t.join();
    std::lock_guard<std::mutex> g(mu_);
    role_.leave(nullptr);
    EXPECT_TRUE(role_.idle());
}

TEST_F(ReaderRoleTest, OpeningQueueFindsTheRoleFree) {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_TRUE(role_.take());
    role_.sender_blocks();
    role_.reset();
    EXPECT_TRUE(role_.idle());
    EXPECT_TRUE(role_.take());
}

}  // namespace
