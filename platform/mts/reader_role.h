// The reader role of a queue: one thread at a time reads the queue's
// sources. A receive that finds nobody reading takes the role; so does a
// sender that waits for room in a full connection, which must read the
// queue's own connections meanwhile (the destination may itself be blocked
// sending to it). Every other receiver sleeps on its own parker, and every
// other such sender on its connection and on the role's eventfd. Whoever
// leaves the role hands it on: to the oldest sleeping receiver, else to the
// blocked senders, whose eventfd then polls readable.
#pragma once

#include <cstdint>

#include "platform/mts/park.h"

namespace mts {

class ReaderRole {
  public:
    ReaderRole() = default;
    ReaderRole(const ReaderRole &) = delete;
    ReaderRole &operator=(const ReaderRole &) = delete;
    ~ReaderRole();

    bool held() const { return held_; }
    // Takes the role when nobody holds it.
    bool take() {
        if (held_) return false;
        held_ = true;
        return true;
    }
    // Leaves the role and hands it on (see hand_on).
    void leave(Parker *next) {
        held_ = false;
        hand_on(next);
    }
    // While nobody holds the role: wakes `next`, the oldest sleeping
    // receiver (null: none), to take it, else the blocked senders.
    void hand_on(Parker *next);

    // A sender blocks while another thread reads: it counts among the
    // blocked senders until sender_returns(). The descriptor to poll beside
    // its connection, readable once the role is handed on or close() wakes
    // the senders; -1 when none could be made (the sender then polls its
    // connection in short rounds).
    int sender_blocks();
    // `woken`: its descriptor polled readable, which is then reset unless
    // the queue is closing (every sender is to see that).
    void sender_returns(bool woken, bool closing);
    // close(): every blocked sender returns at once.
    void wake_senders();

    // Nobody holds the role and no sender waits for it.
    bool idle() const { return !held_ && senders_ == 0; }
    // A queue that opens: nobody holds the role, no sender waits.
    void reset();
    // A queue that has closed, once idle: the eventfd goes.
    void close();

  private:
    // Guarded by the lock of the queue that holds the role: every call is
    // made under it.
    bool held_ = false;  // only its holder reads the queue's sources
    uint32_t senders_ = 0;  // blocked senders
    int fd_ = -1;  // made for the first blocked sender
};

}  // namespace mts
