// The answers bootvard holds back, at times of the test's choosing and with
// queues that are full for as long as a test says: how many are held, for
// how long each is tried, and which is given up on first when the cap is
// reached.
#include "service/held_answers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using bvd::HeldAnswer;
using bvd::HeldAnswers;
using bvd::Requester;

constexpr size_t kMiB = size_t{1} << 20;
// A monotonic clock is never near 0; nor is the tests'.
constexpr int64_t kStart = 1000000;

// How a step holds answers of one requester.
enum class How {
    kDelay,  // due later by a fault (never due within the test)
    kFull,   // its queue is full: the first found it so, the others wait behind it
    kRead,   // not a hold: its queue takes this many answers, then is full again
};

struct Step {
    char who;
    How how;
    size_t n = 1;      // answers held, or taken
    size_t bytes = 1;  // of each answer held
};

// Requesters (connections) are named by a letter, answers by their
// requester's letter and their number among its answers, from 0: "B3".
// Each requester is a user of its own, unless users_ names another for it.
class Held : public ::testing::Test, public HeldAnswers::Outlet {
  protected:
    Requester to(char who) const {
        const auto user = users_.find(who);
        return {7, static_cast<uint64_t>(who), static_cast<uint64_t>(user == users_.end() ? who : user->second),
                false};
    }

    HeldAnswer answer(char who, size_t bytes) {
        const std::string label = who + std::to_string(made_[who]++);
        return {7, nullptr, bvd::Bytes(label.begin(), label.end()), bytes};
    }

    void run(const Step &s) {
        switch (s.how) {
        case How::kDelay:
            for (size_t i = 0; i < s.n; ++i) held_.delay(to(s.who), answer(s.who, s.bytes), now_ + 600000);
            return;
        case How::kFull:
            full_[s.who] = true;
            for (size_t i = 0; i < s.n; ++i) {
                if (held_.waiting(to(s.who)))
                    held_.behind(to(s.who), answer(s.who, s.bytes), now_);
                else
                    held_.unsent(to(s.who), answer(s.who, s.bytes), now_);
            }
            return;
        case How::kRead:
            // Later than every wait for room, shorter than any answer is kept.
            now_ += bvd::kRetryMaxMs;
            room_[s.who] = s.n;
            held_.send_due(now_);
            return;
        }
    }

    static std::string label(const HeldAnswer &h) { return {h.answer.begin(), h.answer.end()}; }

    bool send(HeldAnswer &h) override {
        const std::string l = label(h);
        tried_.push_back(l);
        if (full_[l[0]]) {
            if (room_[l[0]] == 0) return false;
            --room_[l[0]];
        }
        sent_.push_back(l);
        return true;
    }
    void giving_up(const HeldAnswer &h, const char *why) override {
        given_up_.push_back(label(h));
        whys_.push_back(why);
        told_count_.push_back(held_.count());
    }
    void release(HeldAnswer &h) override { released_.push_back(label(h)); }

    HeldAnswers held_{*this};
    int64_t now_ = kStart;
    std::map<char, char> users_;  // a requester's user, where it is not its own
    std::map<char, size_t> made_;
    std::map<char, bool> full_;
    std::map<char, size_t> room_;
    std::vector<std::string> tried_, sent_, given_up_, whys_, released_;
    std::vector<size_t> told_count_;
};

struct GiveUpCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> given_up;  // in the order they were given up on
    std::map<char, char> users = {};    // requesters of one user: requester -> user
};

// The cap is 1024 answers and 8 MiB; each user's share is an equal part of
// it among the users holding answers, however many requesters (connections)
// each has.
TEST_F(Held, GivesUpInItsOrderWhenTheCapIsReached) {
    const GiveUpCase cases[] = {
        {"the cap is held whole, by number and by bytes",
         {{'A', How::kDelay, 1023}, {'B', How::kFull, 1, 8 * kMiB - 1023}},
         {}},
        {"one requester alone may use the whole cap by number: past it, its oldest goes",
         {{'A', How::kDelay, 1024}, {'A', How::kDelay, 1}},
         {"A0"}},
        {"... by bytes",
         {{'A', How::kDelay, 4, 2 * kMiB}, {'A', How::kDelay, 1}},
         {"A0"}},
        {"an answer that needs more room than one held costs as many as it takes",
         {{'A', How::kDelay, 8, kMiB}, {'B', How::kDelay, 1, 3 * kMiB}},
         {"A0", "A1", "A2"}},
        {"one beyond its share by number goes first, though the other was found full first",
         {{'B', How::kFull, 24}, {'A', How::kFull, 1000}, {'C', How::kDelay, 1}},
         {"A0"}},
        {"one beyond its share by bytes goes first, though the other holds more answers",
         {{'B', How::kFull, 100, 1024}, {'A', How::kFull, 2, 3 * kMiB}, {'C', How::kDelay, 1, 2 * kMiB}},
         {"A0"}},
        {"one that holds exactly its share by number is within it",
         {{'A', How::kFull, 256}, {'B', How::kFull, 300}, {'C', How::kFull, 234}, {'D', How::kFull, 234},
          {'E', How::kDelay, 1}},
         {"B0"}},
        {"... by bytes",
         {{'A', How::kFull, 1, 2 * kMiB}, {'B', How::kFull, 1, 3 * kMiB}, {'C', How::kFull, 1, 1024},
          {'D', How::kFull, 1, 1024}, {'E', How::kDelay, 1, 3 * kMiB}},
         {"B0"}},
        {"of those beyond their share, the one found full first",
         {{'A', How::kFull, 400}, {'B', How::kFull, 400}, {'C', How::kFull, 224}, {'D', How::kDelay, 1}},
         {"A0"}},
        {"... though another beyond its share holds more",
         {{'B', How::kFull, 1}, {'A', How::kFull, 500}, {'B', How::kFull, 399}, {'C', How::kFull, 124},
          {'D', How::kDelay, 1}},
         {"B0"}},
        {"one found full first that took an answer since is found full again after the others",
         {{'A', How::kFull, 400}, {'B', How::kFull, 400}, {'C', How::kFull, 223}, {'A', How::kRead, 1},
          {'A', How::kFull, 1}, {'D', How::kDelay, 2}},
         {"B0"}},
        {"a queue found full goes before answers held by a fault alone, older though they are",
         {{'A', How::kDelay, 400}, {'B', How::kFull, 400}, {'C', How::kDelay, 224}, {'D', How::kDelay, 1}},
         {"B0"}},
        {"when none is beyond its share, the one that holds the most answers",
         {{'B', How::kFull, 2, kMiB}, {'A', How::kFull, 3, kMiB}, {'C', How::kDelay, 1, 4 * kMiB}},
         {"A0"}},
        {"... and of those that hold as many, the one found full first",
         {{'B', How::kFull, 2, kMiB}, {'A', How::kFull, 2, kMiB}, {'C', How::kDelay, 1, 5 * kMiB}},
         {"B0"}},
        {"answers held by a fault alone go oldest first, whoever holds them",
         {{'B', How::kDelay, 1}, {'A', How::kDelay, 512}, {'B', How::kDelay, 511}, {'C', How::kDelay, 3}},
         {"B0", "A0", "A1"}},
        {"the requester of the new answer may be the one that gives up",
         {{'A', How::kFull, 1024}, {'A', How::kFull, 1}},
         {"A0"}},
        // A user's share is one, however many connections hold its answers:
        // counted by connection, V would be beyond its share of a fifth.
        {"a user of many requesters beyond its share goes first, though each of them is within a share",
         {{'V', How::kFull, 300}, {'H', How::kFull, 181}, {'I', How::kFull, 181}, {'J', How::kFull, 181},
          {'K', How::kFull, 181}, {'W', How::kDelay, 1}},
         {"H0"},
         {{'H', 'h'}, {'I', 'h'}, {'J', 'h'}, {'K', 'h'}}},
        {"... and of its requesters, the one found full first, though another holds more",
         {{'X', How::kFull, 100}, {'Y', How::kFull, 600}, {'A', How::kFull, 324}, {'B', How::kDelay, 1}},
         {"X0"},
         {{'X', 'x'}, {'Y', 'x'}}},
        {"when none is beyond its share, the user that holds the most over its requesters",
         {{'A', How::kFull, 2, kMiB}, {'P', How::kFull, 1, kMiB}, {'Q', How::kFull, 2, kMiB},
          {'C', How::kDelay, 1, 4 * kMiB}},
         {"P0"},
         {{'P', 'p'}, {'Q', 'p'}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        held_.clear();
        users_ = c.users;
        made_.clear();
        full_.clear();
        room_.clear();
        given_up_.clear();
        whys_.clear();
        for (const Step &s : c.steps) run(s);
        EXPECT_EQ(given_up_, c.given_up);
        for (const auto &why : whys_) EXPECT_EQ(why, "too many held back");
        EXPECT_LE(held_.count(), 1024u);
        EXPECT_LE(held_.bytes(), 8 * kMiB);
    }
}

// What the line that gives an answer up tells is how many are held with
// it, at most the cap.
TEST_F(Held, GivingUpIsToldWhileTheAnswerStillCounts) {
    run({'A', How::kDelay, 1024});
    run({'B', How::kDelay, 1});
    EXPECT_EQ(given_up_, std::vector<std::string>{"A0"});
    EXPECT_EQ(told_count_, std::vector<size_t>{1024});
    EXPECT_EQ(released_, std::vector<std::string>{"A0"});
    EXPECT_EQ(held_.count(), 1024u);
}

// A requester whose answers were all given up for a new one of its own
// still waits for room in its queue, however the new one came to be held.
TEST_F(Held, RequesterKeepsWhatItKnowsOfItsQueueWhenItsAnswersGo) {
    run({'A', How::kFull, 1, 8 * kMiB});
    run({'A', How::kDelay, 1, kMiB});
    EXPECT_EQ(given_up_, std::vector<std::string>{"A0"});
    EXPECT_TRUE(held_.waiting(to('A')));
}

struct TryCase {
    const char *name;
    How how;                            // kFull: found full at the start; kDelay: due after 500 ms
    std::vector<int64_t> first_tries;   // after the start, in ms
    int64_t given_up_at;                // after the start, in ms
};

// An answer to a queue that stays full is tried after 10 ms, then after
// twice as long each time up to a second, and given up on at the first try
// once it has waited 120 s since it was first tried.
TEST_F(Held, TriesAnAnswerToAFullQueueLessOftenAndGivesItUpAfter120Seconds) {
    const TryCase cases[] = {
        {"found full when it was made", How::kFull, {10, 30, 70, 150, 310, 630, 1270, 2270, 3270, 4270},
         120270},
        {"due later by a fault, then found full", How::kDelay,
         {500, 510, 530, 570, 650, 810, 1130, 1770, 2770, 3770}, 120770},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        held_.clear();
        given_up_.clear();
        whys_.clear();
        made_.clear();
        now_ = kStart;
        full_['A'] = true;
        if (c.how == How::kFull)
            held_.unsent(to('A'), answer('A', 1), now_);
        else
            held_.delay(to('A'), answer('A', 1), now_ + 500);
        std::vector<int64_t> tries;
        while (!held_.empty()) {
            const int64_t due = held_.due_ms();
            ASSERT_GE(due, now_);
            now_ = due;
            const size_t before = tried_.size();
            held_.send_due(now_);
            ASSERT_EQ(tried_.size(), before + 1) << "at " << now_ - kStart;
            tries.push_back(now_ - kStart);
        }
        ASSERT_GE(tries.size(), c.first_tries.size());
        EXPECT_EQ(std::vector<int64_t>(tries.begin(), tries.begin() + c.first_tries.size()), c.first_tries);
        for (size_t i = c.first_tries.size(); i < tries.size(); ++i) EXPECT_EQ(tries[i] - tries[i - 1], 1000);
        EXPECT_EQ(tries.back(), c.given_up_at);
        EXPECT_EQ(given_up_, std::vector<std::string>{"A0"});
        EXPECT_EQ(whys_, std::vector<std::string>{"its requester has not read its queue for 120 s"});
    }
}

// 120 s after its first try, to the millisecond, and not before: a request
// from its requester has it tried then.
struct KeepCase {
    How how;         // kFull: found full at the start; kDelay: due after 500 ms, then found full
    int64_t ask_at;  // after the start, in ms
    bool given_up;
};

TEST_F(Held, AnswerIsGivenUpOnceItWaited120SecondsSinceItsFirstTry) {
    const KeepCase cases[] = {
        {How::kFull, 119999, false},
        {How::kFull, 120000, true},
        {How::kDelay, 120499, false},
        {How::kDelay, 120500, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.how == How::kFull ? "found full" : "delayed") + ", asked at " +
                     std::to_string(c.ask_at));
        held_.clear();
        given_up_.clear();
        made_.clear();
        now_ = kStart;
        full_['A'] = true;
        if (c.how == How::kFull) {
            held_.unsent(to('A'), answer('A', 1), now_);
        } else {
            held_.delay(to('A'), answer('A', 1), now_ + 500);
            held_.send_due(now_ + 500);
        }
        now_ = kStart + c.ask_at;
        ASSERT_TRUE(held_.waiting(to('A')));
        held_.behind(to('A'), answer('A', 1), now_);
        held_.send_due(now_);
        EXPECT_EQ(given_up_, c.given_up ? std::vector<std::string>{"A0"} : std::vector<std::string>{});
    }
}

// A delayed answer is not sent before it is due, and is sent then.
TEST_F(Held, DelayedAnswerIsSentWhenDue) {
    held_.delay(to('A'), answer('A', 1), now_ + 500);
    EXPECT_EQ(held_.due_ms(), now_ + 500);
    held_.send_due(now_ + 499);
    EXPECT_TRUE(tried_.empty());
    held_.send_due(now_ + 500);
    EXPECT_EQ(sent_, std::vector<std::string>{"A0"});
    EXPECT_EQ(released_, std::vector<std::string>{"A0"});
    EXPECT_TRUE(held_.empty());
    EXPECT_EQ(held_.due_ms(), -1);
}

// Answers behind one that found its queue full are not tried while it is
// not sent; a request from the requester makes them due at once; once the
// queue has room, every one goes in that round, in order.
TEST_F(Held, AnswersBehindAFullOneWaitThenGoInOrder) {
    run({'A', How::kFull, 1});
    EXPECT_EQ(held_.due_ms(), kStart + 10);
    now_ += 3;
    run({'A', How::kFull, 2});
    EXPECT_EQ(held_.due_ms(), kStart + 3);
    held_.send_due(now_);
    EXPECT_EQ(tried_, std::vector<std::string>{"A0"});
    EXPECT_TRUE(held_.waiting(to('A')));
    room_['A'] = 3;
    now_ += bvd::kRetryMaxMs;
    held_.send_due(now_);
    EXPECT_EQ(sent_, (std::vector<std::string>{"A0", "A1", "A2"}));
    EXPECT_TRUE(held_.empty());
    EXPECT_FALSE(held_.waiting(to('A')));
}

// A requester waits for room in its own queue alone: another connection of
// the same user is not held up by it, nor sent behind it.
TEST_F(Held, RequesterWaitsForItsOwnQueueNotForAnotherOfItsUser) {
    users_ = {{'A', 'u'}, {'B', 'u'}};
    run({'A', How::kFull, 2});
    EXPECT_TRUE(held_.waiting(to('A')));
    EXPECT_FALSE(held_.waiting(to('B')));
    held_.delay(to('B'), answer('B', 1), now_ + 20);
    now_ += 20;
    held_.send_due(now_);
    EXPECT_EQ(sent_, std::vector<std::string>{"B0"});
    EXPECT_EQ(held_.count(), 2u);
}

// The answers of others are tried while one requester's queue is full.
TEST_F(Held, FullQueueHoldsUpNoOtherRequester) {
    run({'A', How::kFull, 3});
    held_.delay(to('B'), answer('B', 1), now_ + 20);
    now_ += 20;
    held_.send_due(now_);
    EXPECT_EQ(sent_, std::vector<std::string>{"B0"});
    EXPECT_EQ(held_.count(), 3u);
}

// When the service stops, every request held is let go of, untold.
TEST_F(Held, ClearLetsGoOfEveryAnswer) {
    run({'A', How::kFull, 2});
    run({'B', How::kDelay, 1});
    held_.clear();
    EXPECT_EQ(released_, (std::vector<std::string>{"A0", "A1", "B0"}));
    EXPECT_TRUE(given_up_.empty());
    EXPECT_TRUE(held_.empty());
    EXPECT_EQ(held_.count(), 0u);
    EXPECT_EQ(held_.bytes(), 0u);
}

}  // namespace
