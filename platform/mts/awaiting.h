// The requests that a queue has sent and whose reply it has not taken yet:
// where each went and the key its reply must carry. A response is a reply
// only when it matches one of them.
//
// A table with open addressing, indexed by the request's number (the token
// without its permutation, see token.h). The numbers are the queue's own
// count, so no peer chooses where an entry goes, and a look-up costs the
// same however many requests wait. The table grows and shrinks with the
// number of requests that wait; beyond kMaxRequests the oldest is
// forgotten (its reply, should it still come, is no reply any more).
#pragma once

#include <cstdint>

namespace mts {

struct Node;

struct Awaited {
    uint32_t number;
    uint32_t dst_node;
    uint32_t dst_sap;
    uint32_t in_use;  // 0: a free slot
    uint64_t reply_key;
    Node *reply;  // its reply, while it is kept
};

class Awaiting {
  public:
    static constexpr uint32_t kMaxRequests = 16384;

    Awaiting() = default;
    Awaiting(const Awaiting &) = delete;
    Awaiting &operator=(const Awaiting &) = delete;
    ~Awaiting() { clear(); }

    // Remembers request `number`, numbered after every request remembered
    // so far; null when no memory can be had for it. Entries move when
    // others are added or removed: a pointer holds only until then.
    Awaited *add(uint32_t number, uint32_t dst_node, uint32_t dst_sap, uint64_t reply_key);
    // The request with this number, or null.
    Awaited *find(uint32_t number);
    void remove(Awaited *a);
    void clear();

    // Slots looked at and moved: the work done, for the queue's counters.
    uint64_t steps() const { return steps_; }

  private:
    uint32_t home(uint32_t number) const;
    bool resize(uint32_t count);
    void forget_oldest();

    Awaited *slots_ = nullptr;
    uint32_t mask_ = 0;    // slot count - 1
    uint32_t bits_ = 0;    // log2 of the slot count
    uint32_t live_ = 0;
    uint32_t oldest_ = 0;  // no remembered request is older
    uint64_t steps_ = 0;
};

}  // namespace mts
