// The bound on lines that requesters provoke, at times of the test's
// choosing.
#include "service/rate_limit.h"

#include <gtest/gtest.h>

namespace {

// One step: at a time, either a line asks to be written (and is, or not),
// or the count left out is taken.
struct Step {
    int64_t at_ms;
    enum { kLine, kTake } what;
    uint64_t expect;  // kLine: 1 written, 0 left out; kTake: the count
    int64_t due_after;
};

TEST(LineLimit, WritesSoManyASecondAndCountsTheRest) {
    const Step steps[] = {
        {0, Step::kLine, 1, -1},     {10, Step::kLine, 1, -1},   {20, Step::kLine, 0, 1000},
        {500, Step::kLine, 0, 1000}, {999, Step::kTake, 0, 1000}, {1000, Step::kTake, 2, -1},
        {1000, Step::kTake, 0, -1},  {1000, Step::kLine, 1, -1},  {1500, Step::kLine, 1, -1},
        // A second begins with its first line, not on the clock's second.
        {1999, Step::kLine, 0, 2000}, {2000, Step::kTake, 1, -1}, {5000, Step::kLine, 1, -1},
        {5001, Step::kLine, 1, -1},  {5002, Step::kLine, 0, 6000},
        // Until the count is taken, lines go on being counted, even in a
        // later second.
        {6500, Step::kLine, 0, 6000}, {6500, Step::kTake, 2, -1}, {6500, Step::kLine, 1, -1},
    };
    bvd::LineLimit limit(2);
    for (const Step &s : steps) {
        uint64_t got = s.what == Step::kLine ? limit.allow(s.at_ms) : limit.take_suppressed(s.at_ms);
        EXPECT_EQ(got, s.expect) << "at " << s.at_ms << (s.what == Step::kLine ? " line" : " take");
        EXPECT_EQ(limit.due_ms(), s.due_after) << "at " << s.at_ms;
    }
}

}  // namespace
