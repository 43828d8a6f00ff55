// The monotonic clock in whole milliseconds, cut short: what bootvard's
// timers (held answers, line limits, pauses) count in.
#pragma once

#include <time.h>

#include <cstdint>

namespace bvd {

inline int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace bvd
