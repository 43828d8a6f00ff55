// The transport's C interface: queue handles, message descriptors and the
// per-thread record of each queue's last failure.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#pragma GCC visibility push(default)
#include "mts.h"
#pragma GCC visibility pop

#include "keep.h"
#include "queue.h"
#include "wire.h"

namespace {

using mts::Desc;
using mts::DescKind;
using mts::Node;
using mts::Queue;

// Handles index this table. A slot's Queue is never freed: a closed one is
// reopened by a later open, so a stale handle finds a closed queue (EBADF)
// instead of freed memory.
constexpr int kMaxQueues = 1024;
std::atomic<Queue *> g_slots[kMaxQueues];
std::mutex g_table_mu;

// The cause of the last failure of each queue, as the calling thread saw it.
thread_local uint16_t t_errors[kMaxQueues];

bool in_range(int q) { return q >= 0 && q < kMaxQueues; }

Queue *queue_of(int q) {
    if (!in_range(q)) return nullptr;
    Queue *qu = g_slots[q].load(std::memory_order_acquire);
    return qu && qu->is_open() ? qu : nullptr;
}

int fail(int q, int e) {
    if (in_range(q)) t_errors[q] = static_cast<uint16_t>(e);
    errno = e;
    return -1;
}

Desc sent_desc(uint32_t opcode, uint32_t token) {
    Desc d{};
    d.magic = mts::kDescMagic;
    d.kind = DescKind::Sent;
    d.opcode = opcode;
    d.token = token;
    return d;
}

Desc received_desc(Node *n) {
    Desc d{};
    d.magic = mts::kDescMagic;
    d.kind = DescKind::Received;
    d.opcode = n->opcode;
    d.token = n->token;
    d.flags = n->flags;
    d.size = n->size;
    d.src_node = n->src_node;
    d.src_sap = n->src_sap;
    d.node = n;
    return d;
}

// Queues that are still open when the process exits leave no socket names
// behind.
__attribute__((destructor)) void forget_names_at_exit() {
    for (auto &slot : g_slots) {
        if (Queue *qu = slot.load(std::memory_order_acquire)) qu->forget_name();
    }
}

}  // namespace

extern "C" {

int mts_queue_open(uint32_t node, uint32_t sap) {
    std::lock_guard<std::mutex> g(g_table_mu);
    int q = -1;
    for (int i = 0; i < kMaxQueues && q < 0; ++i) {
        Queue *qu = g_slots[i].load(std::memory_order_relaxed);
        if (!qu || !qu->is_open()) q = i;
    }
    if (q < 0) {
        errno = EMFILE;
        return -1;
    }
    Queue *qu = g_slots[q].load(std::memory_order_relaxed);
    if (!qu) {
        qu = new (std::nothrow) Queue;
        if (!qu) {
            errno = ENOMEM;
            return -1;
        }
        g_slots[q].store(qu, std::memory_order_release);
    }
    if (int e = qu->open(node, sap)) {
        errno = e;
        return -1;
    }
    t_errors[q] = 0;
    return q;
}

int mts_queue_close(int q) {
    std::lock_guard<std::mutex> g(g_table_mu);
    Queue *qu = queue_of(q);
    if (!qu) return fail(q, EBADF);
    if (int e = qu->close()) return fail(q, e);
    return 0;
}

uint32_t mts_my_addr_get(int q) {
    Queue *qu = queue_of(q);
    if (!qu) {
        fail(q, EBADF);
        return 0;
    }
    return qu->node();
}

int mts_send(int q, mts_addr dst, uint32_t opcode, const void *buf, uint32_t len, mts_msg *msg,
             uint32_t, uint32_t) {
    Queue *qu = queue_of(q);
    if (!qu) return fail(q, EBADF);
    if (!msg) return fail(q, EINVAL);
    mts::desc_store(msg, Desc{});
    if (len > MTS_MAX_PAYLOAD) return fail(q, EMSGSIZE);
    if (len && !buf) return fail(q, EFAULT);
    const uint32_t token = qu->next_token();
    const mts::WireHeader h{mts::kWireMagic, opcode, token, 0, qu->node(), qu->sap()};
    if (int e = qu->transmit(dst.node, dst.sap, h, buf, len)) return fail(q, e);
    mts::desc_store(msg, sent_desc(opcode, token));
    return 0;
}

int mts_reply(int q, const mts_msg *request, const void *buf, uint32_t len) {
    Queue *qu = queue_of(q);
    if (!qu) return fail(q, EBADF);
    if (!request) return fail(q, EINVAL);
    const Desc r = mts::desc_load(request);
    if (r.kind != DescKind::Received || (r.flags & mts::kFlagResponse) != 0) return fail(q, EINVAL);
    if (len > MTS_MAX_PAYLOAD) return fail(q, EMSGSIZE);
    if (len && !buf) return fail(q, EFAULT);
    const mts::WireHeader h{mts::kWireMagic, r.opcode, r.token, mts::kFlagResponse, qu->node(),
                            qu->sap()};
    if (int e = qu->transmit(r.src_node, r.src_sap, h, buf, len)) return fail(q, e);
    return 0;
}

int mts_recv(int q, mts_msg *msg, const mts_recv_opts *opts) {
    Queue *qu = queue_of(q);
    if (!qu) return fail(q, EBADF);
    if (!msg || !opts) return fail(q, EINVAL);
    Node *n = nullptr;
    const int e = qu->receive(opts->word[MTS_RECV_OPT_TOKEN],
                              qu->timeout_ns(opts->word[MTS_RECV_OPT_TIMEOUT]), &n);
    if (e) return fail(q, e);
    mts::desc_store(msg, received_desc(n));
    return 0;
}

void mts_drop(int, mts_msg *msg) {
    // The message block does not belong to the queue, so a drop frees it
    // whatever handle comes with it.
    if (!msg) return;
    const Desc d = mts::desc_load(msg);
    if (d.kind == DescKind::Received) mts::node_free(d.node);
    mts::desc_store(msg, Desc{});
}

int mts_errno_get(int q) {
    if (!in_range(q)) return EBADF;
    return t_errors[q];
}

uint32_t mts_rr_token_get(const mts_msg *msg) { return msg ? mts::desc_load(msg).token : 0; }

void *mts_payload_get(const mts_msg *msg) {
    if (!msg) return nullptr;
    const Desc d = mts::desc_load(msg);
    if (d.kind != DescKind::Received || d.size == 0) return nullptr;
    return d.node->payload();
}

uint32_t mts_payload_size_get(const mts_msg *msg) {
    if (!msg) return 0;
    const Desc d = mts::desc_load(msg);
    return d.kind == DescKind::Received ? d.size : 0;
}

uint32_t mts_opc_get(const mts_msg *msg) { return msg ? mts::desc_load(msg).opcode : 0; }

int mts_is_response(const mts_msg *msg) {
    return msg && (mts::desc_load(msg).flags & mts::kFlagResponse) != 0 ? 1 : 0;
}

int mts_src_get(const mts_msg *msg, mts_addr *src) {
    if (!msg || !src) {
        errno = EINVAL;
        return -1;
    }
    const Desc d = mts::desc_load(msg);
    if (d.kind != DescKind::Received) {
        errno = EINVAL;
        return -1;
    }
    src->node = d.src_node;
    src->sap = d.src_sap;
    return 0;
}

int mts_queue_fd(int q) {
    Queue *qu = queue_of(q);
    if (!qu) return fail(q, EBADF);
    int fd = -1;
    if (int e = qu->pollable_fd(&fd)) return fail(q, e);
    return fd;
}

}  // extern "C"
