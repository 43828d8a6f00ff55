// A queue's requests by number (the token without its permutation, see
// token.h): the requests that await their reply, with where each went and
// the key its reply must carry, and the requests whose reply is kept, with
// the reply. A response is a reply only when it matches a request that
// awaits one.
//
// A table with open addressing, indexed by the request's number. The
// numbers are the queue's own count, so no peer chooses where an entry
// goes, and a look-up costs the same however many entries there are. The
// table grows and shrinks with them; beyond its limit the oldest entry is
// forgotten (a request's reply, should it still come, is no reply any more).
#pragma once

#include <cstdint>

namespace mts {

struct Node;

struct Request {
    uint32_t number;
    uint32_t dst_node;
    uint32_t dst_sap;
    uint32_t in_use;  // 0: a free slot
    uint64_t reply_key;
    Node *reply;       // its reply, while it is kept
    uint32_t waiters;  // receives that wait for its reply
};

class RequestTable {
  public:
    // Requests that await their reply, at most.
    static constexpr uint32_t kMaxAwaiting = 16384;

    explicit RequestTable(uint32_t limit) : limit_(limit) {}
    RequestTable(const RequestTable &) = delete;
    RequestTable &operator=(const RequestTable &) = delete;
    ~RequestTable() { clear(); }

    // Adds request `number`; null when no memory can be had for it. Entries
    // move when others are added or removed: a pointer holds only until
    // then.
    Request *add(uint32_t number, uint32_t dst_node, uint32_t dst_sap, uint64_t reply_key,
                 Node *reply = nullptr, uint32_t waiters = 0);
    // The request with this number, or null.
    Request *find(uint32_t number);
    void remove(Request *r);
    void clear();

    // Slots looked at and moved: the work done, for the queue's counters.
    uint64_t steps() const { return steps_; }

  private:
    uint32_t home(uint32_t number) const;
    bool resize(uint32_t count);
    void forget_oldest();

    const uint32_t limit_;
    Request *slots_ = nullptr;
    uint32_t mask_ = 0;    // slot count - 1
    uint32_t bits_ = 0;    // log2 of the slot count
    uint32_t live_ = 0;
    uint32_t oldest_ = 0;  // no entry is older
    uint64_t steps_ = 0;
};

}  // namespace mts
