// Answers that bootvard could not send at once, held and tried again: those
// due later by a fault, and those whose requester's queue was full. One cap
// over all of them, a share of it for each requester, and an order in which
// they are given up on when the cap is reached. The policy sends and drops
// nothing itself and reads no clock: its owner does that, through an
// Outlet, and says what time it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include <mts.h>
#include "service/wire.h"

namespace bvd {

// Answers held back, whether due later by a fault or waiting for room in
// their requester's full queue, share one cap: at most this many, holding at
// most this many bytes (the request as received and the answer). Beyond it
// one is given up on, the oldest of its requester's: a user that holds
// more than its share of the cap goes first, so that one within its share
// loses none of its answers to the others, and of its requesters the one
// whose queue was found full first and has not been read since, so that
// one that reads keeps its answers over those that do not.
inline constexpr size_t kHeldMax = 1024;
inline constexpr size_t kHeldBytesMax = 8u << 20;

// An answer whose requester's queue is full is tried again after 10 ms,
// then after twice as long each time up to a second, while every other
// request is served; it is given up on once its requester has long stopped
// waiting (a requester waits 60 units of one second).
inline constexpr int64_t kRetryMs = 10;
inline constexpr int64_t kRetryMaxMs = 1000;
inline constexpr int64_t kKeepMs = 120000;

// Who asked: the connection that a request came in on, and the user at its
// other end, as the transport tells them; never the address that the
// request claims, which any peer can claim. Answers to one requester go in
// the order they were made, and while its queue is full none of them is
// tried; the cap is shared by users, however many connections each has.
// Where the transport tells neither, the claimed address stands for both.
struct Requester {
    int q = -1;               // the queue the request came to
    uint64_t connection = 0;  // the transport's number for the connection
    uint64_t user = 0;        // the peer's uid
    bool by_address = false;  // connection and user are the claimed address (node, SAP)

    auto operator<=>(const Requester &) const = default;
};

// An answer held, with the request it answers: the request stays received
// until its answer is sent or given up on.
struct HeldAnswer {
    int q;
    std::unique_ptr<mts_msg> request;
    Bytes answer;
    size_t bytes;            // counted against kHeldBytesMax
    int64_t due_ms = 0;      // not sent before this
    int64_t expires_ms = 0;  // 0: not yet tried; else given up on after this
    uint64_t order = 0;      // of holding, over every requester
};

class HeldAnswers {
  public:
    // What the owner does with the answers held.
    class Outlet {
      public:
        virtual ~Outlet() = default;
        // Sends a held answer; false when its requester's queue is still
        // full.
        virtual bool send(HeldAnswer &held) = 0;
        // Says that a held answer is given up on, and why, while it still
        // counts among those held.
        virtual void giving_up(const HeldAnswer &held, const char *why) = 0;
        // Lets go of the request of an answer sent or given up on.
        virtual void release(HeldAnswer &held) = 0;
    };

    explicit HeldAnswers(Outlet &outlet) : outlet_(outlet) {}
    HeldAnswers(const HeldAnswers &) = delete;
    HeldAnswers &operator=(const HeldAnswers &) = delete;

    bool empty() const { return held_.empty(); }
    // The answers held over every requester, and their bytes.
    size_t count() const { return count_; }
    size_t bytes() const { return bytes_; }

    // Holds an answer that a fault makes due at `due_ms`.
    void delay(const Requester &to, HeldAnswer held, int64_t due_ms);
    // Whether answers to `to` wait for room in its queue, so that a new one
    // goes behind them (behind()) and is not sent before them. Asked for
    // every request, as due_ms() is at every turn of the loop: while none
    // is held, each answers without a call.
    bool waiting(const Requester &to) const {
        if (held_.empty()) return false;
        auto it = held_.find(to);
        return it != held_.end() && it->second.retry_ms != 0;
    }
    // Holds an answer behind those that wait for room in `to`'s queue. A
    // request from it is a sign that it reads again: its answers are tried
    // at once, not only when its wait is over.
    void behind(const Requester &to, HeldAnswer held, int64_t now_ms);
    // Holds an answer that could not be sent at `now_ms`, as `to`'s queue
    // was full.
    void unsent(const Requester &to, HeldAnswer held, int64_t now_ms);

    // Tries the answers that are due at `now_ms`: sends, waits longer or
    // gives up on them.
    void send_due(int64_t now_ms);
    // When the next held answer may be tried; -1 when none is held.
    int64_t due_ms() const { return held_.empty() ? -1 : earliest_due(); }
    // Lets go of every answer held, unsent and untold, as when the service
    // stops.
    void clear();

  private:
    // A requester with answers held, in the order they were made: when its
    // queue was full, the next try and the wait after that one, which
    // doubles each time, and when its queue was found full.
    struct Record {
        std::deque<HeldAnswer> answers;
        size_t bytes = 0;  // of its answers, counted against kHeldBytesMax
        int64_t retry_ms = 0;  // 0: not known to be full
        int64_t backoff_ms = 0;
        uint64_t full_since = 0;  // 0: not full; else its place in the order queues were found full
    };
    using Records = std::map<Requester, Record>;
    // A user's answers held over all its requesters, for its share.
    struct Share {
        size_t answers = 0;
        size_t bytes = 0;
    };
    using User = std::pair<bool, uint64_t>;  // by_address, user
    static User user_of(const Requester &to) { return {to.by_address, to.user}; }

    int64_t earliest_due() const;  // of a held answer, at least one held
    // Holds an answer back behind the others of its requester, within the
    // cap; the requester's record.
    Record &hold(const Requester &to, HeldAnswer held);
    // The requester whose oldest answer goes first when the cap is reached.
    Records::iterator first_to_give_up();
    // Lets go of a held answer, sent or given up on; the one after it.
    std::deque<HeldAnswer>::iterator release(const Requester &to, Record &r,
                                             std::deque<HeldAnswer>::iterator it);
    // Tells, then lets go of a held answer given up on; the one after it.
    std::deque<HeldAnswer>::iterator give_up(const Requester &to, Record &r,
                                             std::deque<HeldAnswer>::iterator it, const char *why);
    // Records that a requester's queue was found full.
    void found_full(Record &r);

    Outlet &outlet_;
    Records held_;
    std::map<User, Share> users_;  // those that hold answers
    size_t count_ = 0;
    size_t bytes_ = 0;
    uint64_t held_order_ = 0;  // of the last answer held
    uint64_t full_order_ = 0;  // of the last queue found full
};

}  // namespace bvd
