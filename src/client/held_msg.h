// A message that reached the transport, held through its descriptor: the
// one owner of every message the library sends or receives, so that each
// is dropped exactly once on every path.
#pragma once

#include <mts.h>
#include "src/frame/identity.h"

namespace bv {

// The queues a message can be held on: the caller's own, whose handle
// bootvarlib_init stored and which is read where the message is dropped
// (so that no register holds it across the calls in between), or a queue
// handle given by the caller of an auxiliary request.
struct caller_queue {
    int handle() const { return queue_handle(); }
};
struct given_queue {
    int q;
    int handle() const { return q; }
};

// Holds the message of `desc` on `queue` from construction until it is
// dropped: once, by drop() or when the owner ends, unless it is handed on
// with release().
template <class Queue>
class held_on {
  public:
    [[gnu::always_inline]] held_on(Queue queue, mts_msg *desc) : queue_(queue), desc_(desc) {}
    [[gnu::always_inline]] ~held_on() { drop(); }
    held_on(const held_on &) = delete;
    held_on &operator=(const held_on &) = delete;

    [[gnu::always_inline]] void drop() {
        if (!desc_) return;
        mts_drop(queue_.handle(), desc_);
        desc_ = nullptr;
    }
    void release() { desc_ = nullptr; }

  private:
    [[no_unique_address]] Queue queue_;
    mts_msg *desc_;
};

// A message on the caller's own queue.
class held_msg : public held_on<caller_queue> {
  public:
    [[gnu::always_inline]] explicit held_msg(mts_msg *desc) : held_on(caller_queue{}, desc) {}
};

// A message on the queue `q` that a caller gave.
class held_msg_on : public held_on<given_queue> {
  public:
    [[gnu::always_inline]] held_msg_on(int q, mts_msg *desc) : held_on(given_queue{q}, desc) {}
};

}  // namespace bv
