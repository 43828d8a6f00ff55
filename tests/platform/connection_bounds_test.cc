// The bounds on the connections that peers make to a process, on their own:
// how they follow the descriptor limit, and which connection each user may
// still open as the others hold theirs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/mts/connection_bounds.h"

namespace {

using mts::Bounds;
using mts::ConnectionBounds;
using mts::Verdict;

struct BoundsCase {
    uint64_t descriptors;
    uint32_t total, per_user, reserve, reserve_per_user;
};

TEST(ConnectionBoundsTest, FollowTheDescriptorLimit) {
    const BoundsCase cases[] = {
        {1024, 768, 576, 192, 48},                     // a soft limit of many systems
        {2048, 1792, 1344, 448, 112},
        {20000, 19744, 14808, 4936, 1234},
        {524288, 524032, 393024, 131008, 32752},       // the hard limit that systemd gives
        {uint64_t{1} << 30, 1048576, 786432, 262144, 65536},  // never more than 2^20
        {512, 256, 192, 64, 16},                       // 512 and less: half of it
        {128, 64, 48, 16, 4},
        {8, 4, 3, 1, 1},                               // a reserve of one, for one more user
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors");
        const Bounds b = mts::bounds_for(c.descriptors);
        EXPECT_EQ(b.descriptors, c.descriptors);
        EXPECT_EQ(b.total, c.total);
        EXPECT_EQ(b.per_user, c.per_user);
        EXPECT_EQ(b.reserve, c.reserve);
        EXPECT_EQ(b.reserve_per_user, c.reserve_per_user);
        EXPECT_EQ(b.per_user + b.reserve, b.total);
    }
}

// One step: `uid` opens `n` connections (or closes them, with a negative
// n), and each opening gets `verdict`.
struct Step {
    uid_t uid;
    int n;
    Verdict verdict = Verdict::kTaken;
};

const char *name(Verdict v) {
    switch (v) {
    case Verdict::kTaken: return "taken";
    case Verdict::kUserFull: return "user full";
    case Verdict::kReserve: return "reserve";
    case Verdict::kFull: return "full";
    case Verdict::kNoMemory: return "no memory";
    }
    return "?";
}

// With 128 descriptors: 64 connections, 48 of one user, the last 16 for
// users that hold fewer than 4.
TEST(ConnectionBoundsTest, OneUserAtItsMostLeavesTheReserveToOthers) {
    const std::vector<Step> steps = {
        {1, 48},                       // the first user takes as many as one user may
        {1, 1, Verdict::kUserFull},    // and no more
        {2, 4},                        // the reserve: another user takes its part of it
        {2, 1, Verdict::kReserve},
        {3, 4}, {4, 4}, {5, 4},        // three more users take theirs: all 64 are open
        {6, 1, Verdict::kFull},
        {1, -1},                       // the first user closes one: it is below its most,
        {1, 1, Verdict::kReserve},     // but only the reserve is left, and it holds more than its part
        {6, 1},                        // a user that holds none takes the place
        {6, 1, Verdict::kFull},
        {2, -4}, {3, -4}, {4, -4}, {5, -4}, {6, -1},
        {1, 1},                        // the reserve is free again: the first user back at its most
        {1, 1, Verdict::kUserFull},
    };
    ConnectionBounds bounds;
    bounds.set(128);
    std::map<uid_t, uint32_t> held;
    uint32_t open = 0;
    int at = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(at++) + ": uid " + std::to_string(s.uid));
        for (int i = 0; i < -s.n; ++i) {
            bounds.leave(s.uid);
            --held[s.uid];
            --open;
        }
        for (int i = 0; i < s.n; ++i) {
            uint32_t h = 0, o = 0;
            const Verdict v = bounds.admit(s.uid, &h, &o);
            ASSERT_STREQ(name(v), name(s.verdict)) << "opening " << i;
            if (v == Verdict::kTaken) {
                ++held[s.uid];
                ++open;
            }
            EXPECT_EQ(h, held[s.uid]);
            EXPECT_EQ(o, open);
        }
    }
}

}  // namespace
