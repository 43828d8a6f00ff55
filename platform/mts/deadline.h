// Time as a queue's waits count it: the monotonic clock in nanoseconds, the
// time left until a deadline, and the short nap of a thread that waits for
// others to leave.
#pragma once

#include <cstdint>
#include <ctime>

namespace mts {

// A receive timeout, or a deadline, without limit.
constexpr int64_t kNoLimit = -1;

constexpr int64_t kMillion = 1000000;
constexpr int64_t kBillion = 1000000000;

inline int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kBillion + ts.tv_nsec;
}

// Time left until deadline: kNoLimit, or 0 and up.
inline int64_t remaining(int64_t deadline) {
    if (deadline == kNoLimit) return kNoLimit;
    const int64_t left = deadline - now_ns();
    return left > 0 ? left : 0;
}

inline void nap() {
    struct timespec ts = {0, kMillion};
    nanosleep(&ts, nullptr);
}

}  // namespace mts
