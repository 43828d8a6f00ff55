// Received messages that no receive has taken yet: kept in arrival order,
// and found by token in constant time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mts {

// One received message: its bookkeeping followed by its payload, in a single
// heap block that lives until the message is dropped.
struct alignas(16) Node {
    Node *prev;
    Node *next;
    Node *chain;  // next response in the same token bucket
    uint32_t opcode;
    uint32_t token;
    uint32_t flags;
    uint32_t size;
    uint32_t src_node;
    uint32_t src_sap;

    unsigned char *payload() { return reinterpret_cast<unsigned char *>(this + 1); }
    bool is_response() const;
};

// Allocates a node for size payload bytes, or null.
Node *node_alloc(uint32_t size);
void node_free(Node *n);

// An intrusive FIFO of every kept message, plus a chained hash index of the
// kept responses by token. Taking by token finds the oldest response with
// that token; taking the front finds the oldest message of all. Neither walks
// the kept messages. Not thread-safe: the queue's lock guards it.
class Keep {
  public:
    Keep() = default;
    Keep(const Keep &) = delete;
    Keep &operator=(const Keep &) = delete;
    ~Keep();

    bool empty() const { return head_ == nullptr; }

    void push(Node *n);
    Node *take_front();
    Node *take_response(uint32_t token);
    // Frees every kept message, and the index with them.
    void clear();

  private:
    void list_unlink(Node *n);
    void index_insert(Node *n);
    void index_remove(Node *n);
    void chain_append(Node *n);
    bool index_rebuild();
    uint32_t bucket_of(uint32_t token) const;

    Node *head_ = nullptr;
    Node *tail_ = nullptr;
    // Null before the first kept response, or when no table could be allocated.
    Node **buckets_ = nullptr;
    uint32_t bits_ = 0;
    size_t indexed_ = 0;
    // Kept responses, indexed or not. With none kept, a take by token has
    // nothing to find: it must not walk the requests kept before any table
    // exists.
    size_t responses_ = 0;
};

}  // namespace mts
