#include "keep.h"

#include <cstdlib>

#include "wire.h"

namespace mts {

namespace {
constexpr uint32_t kFirstBits = 6;   // 64 buckets to start with
constexpr uint32_t kMaxBits = 30;
constexpr uint32_t kGoldenRatio32 = 0x9E3779B1u;
}  // namespace

bool Node::is_response() const { return (flags & kFlagResponse) != 0; }

Node *node_alloc(uint32_t size) {
    void *block = std::malloc(sizeof(Node) + size);
    if (!block) return nullptr;
    Node *n = static_cast<Node *>(block);
    n->prev = n->next = n->chain = nullptr;
    n->size = size;
    return n;
}

void node_free(Node *n) { std::free(n); }

Keep::~Keep() { clear(); }

uint32_t Keep::bucket_of(uint32_t token) const {
    // Tokens are mostly consecutive; the multiplicative hash spreads them
    // over the high bits.
    return (token * kGoldenRatio32) >> (32 - bits_);
}

void Keep::push(Node *n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_) tail_->next = n;
    else head_ = n;
    tail_ = n;
    if (n->is_response()) {
        ++responses_;
        index_insert(n);
    }
}

void Keep::list_unlink(Node *n) {
    if (n->prev) n->prev->next = n->next;
    else head_ = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail_ = n->prev;
    n->prev = n->next = nullptr;
}

Node *Keep::take_front() {
    Node *n = head_;
    if (!n) return nullptr;
    list_unlink(n);
    if (n->is_response()) {
        --responses_;
        index_remove(n);
    }
    return n;
}

Node *Keep::take_response(uint32_t token) {
    // The table is made by the first kept response: until then only
    // requests are kept, and there is no response to look for.
    if (responses_ == 0) return nullptr;
    if (!buckets_) {
        // No index could be allocated: fall back to a walk, oldest first.
        for (Node *n = head_; n; n = n->next) {
            if (n->is_response() && n->token == token) {
                list_unlink(n);
                --responses_;
                return n;
            }
        }
        return nullptr;
    }
    for (Node **link = &buckets_[bucket_of(token)]; *link; link = &(*link)->chain) {
        Node *n = *link;
        if (n->token != token) continue;
        *link = n->chain;
        n->chain = nullptr;
        --indexed_;
        list_unlink(n);
        --responses_;
        return n;
    }
    return nullptr;
}

void Keep::chain_append(Node *n) {
    // Appended, so that among equal tokens the oldest is found first. Chains
    // stay short: the table grows with the number of entries.
    Node **link = &buckets_[bucket_of(n->token)];
    while (*link) link = &(*link)->chain;
    n->chain = nullptr;
    *link = n;
    ++indexed_;
}

void Keep::index_insert(Node *n) {
    // n is already at the tail of the list; a rebuild of the table takes it in.
    if (!buckets_ || indexed_ >= (size_t{1} << bits_)) {
        if (index_rebuild()) return;
        // A failed growth keeps the current table; chains just get longer.
        if (!buckets_) return;
    }
    chain_append(n);
}

void Keep::index_remove(Node *n) {
    if (!buckets_) return;
    for (Node **link = &buckets_[bucket_of(n->token)]; *link; link = &(*link)->chain) {
        if (*link == n) {
            *link = n->chain;
            n->chain = nullptr;
            --indexed_;
            return;
        }
    }
}

bool Keep::index_rebuild() {
    const uint32_t bits = buckets_ ? bits_ + 1 : kFirstBits;
    if (bits > kMaxBits) return false;
    Node **fresh = static_cast<Node **>(std::calloc(size_t{1} << bits, sizeof(Node *)));
    if (!fresh) return false;
    std::free(buckets_);
    buckets_ = fresh;
    bits_ = bits;
    indexed_ = 0;
    // Every kept response, in arrival order: the oldest-first order of equal
    // tokens survives, and responses kept while no table could be allocated
    // are taken in as well.
    for (Node *n = head_; n; n = n->next) {
        if (n->is_response()) chain_append(n);
    }
    return true;
}

void Keep::clear() {
    Node *n = head_;
    while (n) {
        Node *next = n->next;
        node_free(n);
        n = next;
    }
    head_ = tail_ = nullptr;
    // The table is sized for the most messages ever kept; a queue that is
    // closed gives it back, and the next kept response allocates a new one.
    std::free(buckets_);
    buckets_ = nullptr;
    bits_ = 0;
    indexed_ = 0;
    responses_ = 0;
}

}  // namespace mts
