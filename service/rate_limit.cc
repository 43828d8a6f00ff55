/*
 * Counts log lines in windows of 1000 ms, each begun by its first line. An untold count keeps
 * allow() from opening a new window, so take_suppressed() has to collect it first.
 */
#include "service/rate_limit.h"

namespace bvd {

bool LineLimit::allow(int64_t now_ms) {
    // For a window begun at 5000, a line at 5999 still belongs to it and one at 6000 does not.
    if (written_ == 0 || now_ms >= start_ms_ + kSecondMs) {
        if (suppressed_ != 0) {
            // The second's count has not been told: it keeps its place.
            ++suppressed_;
            return false;
        }
        start_ms_ = now_ms;
        written_ = 0;
    }
    if (written_ < per_second_) {
        ++written_;
        return true;
    }
    ++suppressed_;
    return false;
}

uint64_t LineLimit::take_suppressed(int64_t now_ms) {
    if (suppressed_ == 0 || now_ms < start_ms_ + kSecondMs) return 0;
    uint64_t n = suppressed_;
    suppressed_ = 0;
    written_ = 0;
    return n;
}

int64_t LineLimit::due_ms() const { return suppressed_ ? start_ms_ + kSecondMs : -1; }

}  // namespace bvd
