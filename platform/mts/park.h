// Sleeping until another thread wakes us, a timeout or a signal: a futex
// word per sleeper. Unlike a condition variable, a wait here returns EINTR
// when a signal handler interrupts it, so a receive that sleeps behind
// another thread's socket read reports a signal the same way as the reader.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/mts/deadline.h"

namespace mts {

class Parker {
  public:
    // Called by the sleeper, before it publishes itself to wakers.
    void arm() { std::atomic_ref<uint32_t>(word_).store(0, std::memory_order_relaxed); }

    void wake() {
        std::atomic_ref<uint32_t>(word_).store(1, std::memory_order_release);
        futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
    }

    // Sleeps until wake(), for at most timeout_ns (negative: no limit).
    // 0 when woken (or spuriously), ETIMEDOUT, or EINTR.
    int wait(int64_t timeout_ns) {
        if (std::atomic_ref<uint32_t>(word_).load(std::memory_order_acquire) != 0) return 0;
        struct timespec ts;
        struct timespec *limit = nullptr;
        if (timeout_ns >= 0) {
            constexpr int64_t kMaxSeconds = 0x3FFFFFFF;  // fits any time_t
            const int64_t s = timeout_ns / kBillion;
            ts.tv_sec = static_cast<time_t>(s > kMaxSeconds ? kMaxSeconds : s);
            ts.tv_nsec = static_cast<long>(timeout_ns % kBillion);
            limit = &ts;
        }
        if (futex(FUTEX_WAIT_PRIVATE, 0, limit) == 0) return 0;
        const int e = errno;
        if (e == ETIMEDOUT || e == EINTR) return e;
        return 0;  // EAGAIN: woken before we slept
    }

  private:
    long futex(int op, uint32_t val, const struct timespec *ts) {
#if defined(__USE_TIME_BITS64) && defined(SYS_futex_time64)
        // A 32-bit build with a 64-bit time_t passes a 64-bit timespec.
        return syscall(SYS_futex_time64, &word_, op, val, ts, nullptr, 0);
#else
        return syscall(SYS_futex, &word_, op, val, ts, nullptr, 0);
#endif
    }

    alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t word_ = 0;
};

}  // namespace mts
