// Received messages that no receive has taken yet: kept in arrival order,
// within the queue's limits.
//
// Replies to the queue's own requests and all other messages (requests of
// other queues) are kept on two lists. Taking in order looks at the two
// oldest; a reply is taken by token through its request (request_table.h), so
// nothing here searches. When the limits are passed, the oldest other
// message goes first: a peer that floods the queue cannot push out the
// replies it is waiting for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mts {

// One received message: its bookkeeping followed by its payload, in a single
// heap block that lives until the message is dropped.
struct alignas(16) Node {
    Node *prev;
    Node *next;
    uint64_t arrival;    // order among kept messages
    uint64_t reply_key;  // a request's key, which its reply carries back
    uint32_t number;     // a reply to our request: the request's number
    uint32_t is_reply;   // kept as the reply to one of our requests
    uint32_t opcode;
    uint32_t token;
    uint32_t flags;
    uint32_t size;
    uint32_t src_node;
    uint32_t src_sap;
    // The connection it came in on, where its answer goes: the receiving
    // queue, that queue's opening and the connection's tag (0: none).
    const void *via_queue;
    uint64_t via;
    uint32_t via_epoch;
    // The process at that connection's other end, as the kernel told it.
    uint32_t peer_uid;
    uint32_t peer_gid;
    int32_t peer_pid;

    unsigned char *payload() { return reinterpret_cast<unsigned char *>(this + 1); }
    bool is_response() const;
};

// Allocates a node for size payload bytes, or null.
Node *node_alloc(uint32_t size);
void node_free(Node *n);

class Keep {
  public:
    Keep() = default;
    Keep(const Keep &) = delete;
    Keep &operator=(const Keep &) = delete;
    ~Keep() { clear(); }

    void set_limits(uint64_t messages, uint64_t bytes) {
        max_messages_ = messages;
        max_bytes_ = bytes;
    }
    uint64_t max_messages() const { return max_messages_; }
    uint64_t max_bytes() const { return max_bytes_; }

    bool empty() const { return count_ == 0; }
    uint64_t count() const { return count_; }
    uint64_t bytes() const { return bytes_; }
    bool over_limits() const { return count_ > max_messages_ || bytes_ > max_bytes_; }

    // Keeps n at the end of its list (n->is_reply chooses it).
    void push(Node *n);
    // The oldest kept message, taken out; null when none is kept.
    Node *take_front();
    // Takes out a kept message found elsewhere (a reply, through its request).
    void take(Node *n);
    // Takes out the message to drop while over the limits: the oldest other
    // message, or when there is none the oldest reply.
    Node *take_victim();
    // Frees every kept message.
    void clear();

    // Messages linked, unlinked and compared: the work done, for the
    // queue's counters.
    uint64_t steps() const { return steps_; }

  private:
    struct List {
        Node *head = nullptr;
        Node *tail = nullptr;
    };
    List &list_of(const Node *n) { return n->is_reply ? replies_ : others_; }
    void unlink(List &l, Node *n);

    List replies_;
    List others_;
    uint64_t count_ = 0;
    uint64_t bytes_ = 0;
    uint64_t next_arrival_ = 0;
    uint64_t max_messages_ = UINT64_MAX;
    uint64_t max_bytes_ = UINT64_MAX;
    uint64_t steps_ = 0;
};

}  // namespace mts
