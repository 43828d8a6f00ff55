// A bound on log lines that others can provoke: at most a number of lines a
// second, the rest counted and told in one line once the second is over.
#pragma once

#include <cstdint>

namespace bvd {

class LineLimit {
  public:
    explicit LineLimit(unsigned per_second) : per_second_(per_second) {}

    // Whether a line may be written at `now_ms`; a line that may not is
    // counted. Call take_suppressed() first, so that the count of a second
    // that is over is told before a new second begins.
    bool allow(int64_t now_ms);
    // The lines suppressed in a second that is over at `now_ms`, once, and 0
    // while the second lasts or when none were.
    uint64_t take_suppressed(int64_t now_ms);
    // When take_suppressed() will have a count to tell; -1 when never.
    int64_t due_ms() const;

  private:
    static constexpr int64_t kSecondMs = 1000;
    unsigned per_second_;
    int64_t start_ms_ = 0;  // of the current second, which began with its first line
    unsigned written_ = 0;  // lines written in it
    uint64_t suppressed_ = 0;
};

}  // namespace bvd
