/*
 * Links received messages into two lists, replies and others, which share one arrival counter and
 * one set of totals. A push stamps the node with the next arrival number, so each list stays
 * sorted by age and comparing the two heads is enough to find the oldest. Every way out but
 * clear() goes through unlink, which keeps the count and bytes true.
 */
#include "platform/mts/keep.h"

#include <cstdlib>

#include "platform/mts/wire.h"

namespace mts {

bool Node::is_response() const { return (flags & kFlagResponse) != 0; }

// The opcode, token, flags and source fields are left unset, and the caller must fill them.
Node *node_alloc(uint32_t size) {
    void *block = std::malloc(sizeof(Node) + size);
    if (!block) return nullptr;
    Node *n = static_cast<Node *>(block);
    n->prev = n->next = nullptr;
    n->arrival = n->reply_key = 0;
    n->number = n->is_reply = 0;
    n->size = size;
    n->via_queue = nullptr;
    n->via = 0;
    n->via_epoch = 0;
    n->peer_uid = n->peer_gid = UINT32_MAX;
    n->peer_pid = 0;
    return n;
}

void node_free(Node *n) { std::free(n); }

void Keep::push(Node *n) {
    ++steps_;
    List &l = list_of(n);
    n->arrival = next_arrival_++;
    n->prev = l.tail;
    n->next = nullptr;
    if (l.tail) l.tail->next = n;
    else l.head = n;
    l.tail = n;
    ++count_;
    bytes_ += n->size;
}

void Keep::unlink(List &l, Node *n) {
    ++steps_;
    if (n->prev) n->prev->next = n->next;
    else l.head = n->next;
    if (n->next) n->next->prev = n->prev;
    else l.tail = n->prev;
    n->prev = n->next = nullptr;
    --count_;
    bytes_ -= n->size;
}

Node *Keep::take_front() {
    ++steps_;
    Node *r = replies_.head, *o = others_.head;
    // With a reply of arrival 5 and another message of arrival 3 at the heads, the other message
    // is taken.
    Node *n = !r ? o : !o ? r : r->arrival < o->arrival ? r : o;
    if (n) unlink(list_of(n), n);
    return n;
}

void Keep::take(Node *n) { unlink(list_of(n), n); }

Node *Keep::take_victim() {
    Node *n = others_.head ? others_.head : replies_.head;
    if (n) unlink(list_of(n), n);
    return n;
}

void Keep::clear() {
    List *lists[] = {&replies_, &others_};
    for (List *l : lists) {
        Node *n = l->head;
        while (n) {
            Node *next = n->next;
            node_free(n);
            n = next;
        }
        *l = List{};
    }
    // The limits survive a clear.
    count_ = 0;
    bytes_ = 0;
    next_arrival_ = 0;
    steps_ = 0;
}

}  // namespace mts
