// The transport's C interface: queue handles, message descriptors and the
// per-thread record of each queue's last failure.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#pragma GCC visibility push(default)
#include <mts.h>
#pragma GCC visibility pop

#include "platform/mts/capture.h"
#include "platform/mts/connection_bounds.h"
#include "platform/mts/error_text.h"
#include "platform/mts/keep.h"
#include "platform/mts/queue.h"
#include "platform/mts/wire.h"

namespace {

using mts::Desc;
using mts::DescKind;
using mts::Node;
using mts::Queue;

// Handles index this table. A slot's Queue is never freed: a closed one is
// reopened by a later open, so a stale handle finds a closed queue (EBADF)
// instead of freed memory.
constexpr int kMaxQueues = 1024;
// Read without g_table_mu: the release store in mts_queue_open pairs with the acquire load in
// queue_of, so a thread that sees the pointer also sees a constructed Queue.
std::atomic<Queue *> g_slots[kMaxQueues];
// Held through the whole of an open or a close, so that two opens cannot pick the same slot.
std::mutex g_table_mu;

// The cause of the last failure of each queue, as the calling thread saw it.
thread_local uint16_t t_errors[kMaxQueues];

bool in_range(int q) { return q >= 0 && q < kMaxQueues; }

// Null for a handle out of range, a slot never used and a queue that is closed. The answer holds
// only for the moment of the check: another thread may close the queue right afterwards, and the
// calls made on it then have to report that themselves.
Queue *queue_of(int q) {
    if (!in_range(q)) return nullptr;
    Queue *qu = g_slots[q].load(std::memory_order_acquire);
    return qu && qu->is_open() ? qu : nullptr;
}

// A failure whose text is already set.
int fail(int q, int e) {
    // A handle outside the table has no record, so its cause is left in errno alone.
    if (in_range(q)) t_errors[q] = static_cast<uint16_t>(e);
    errno = e;
    return -1;
}

// For a closed queue whose handle is in range, EBADF is also recorded in its slot, where
// mts_errno_get finds it.
int fail_bad_handle(int q, const char *call) {
    mts::set_error_text("%s: handle %d is not an open queue", call, q);
    return fail(q, EBADF);
}

// Returns 0 when the payload is acceptable, and otherwise -1 with the failure recorded. A null
// buffer passes as long as len is 0.
int fail_payload(int q, const char *call, uint32_t len, const void *buf) {
    if (len > MTS_MAX_PAYLOAD) {
        mts::set_error_text("%s: a payload of %u bytes is more than MTS_MAX_PAYLOAD (%u)", call,
                            static_cast<unsigned>(len), MTS_MAX_PAYLOAD);
        return fail(q, EMSGSIZE);
    }
    if (len && !buf) {
        mts::set_error_text("%s: a payload of %u bytes without a buffer", call,
                            static_cast<unsigned>(len));
        return fail(q, EFAULT);
    }
    return 0;
}

int fail_argument(int q, const char *call, const char *what) {
    mts::set_error_text("%s: %s", call, what);
    return fail(q, EINVAL);
}

// Carries no node, since a sent message leaves nothing to free; the opcode and token are kept so
// that the caller can ask for the reply by its token.
Desc sent_desc(uint32_t opcode, uint32_t token) {
    Desc d{};
    d.magic = mts::kDescMagic;
    d.kind = DescKind::Sent;
    d.opcode = opcode;
    d.token = token;
    return d;
}

// Copies the node's bookkeeping but not its payload: the descriptor points at the node, which must
// stay allocated until mts_drop. The node passes to the descriptor's holder here.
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
    d.reply_key = n->reply_key;
    d.node = n;
    return d;
}

// Queues that are still open when the process exits leave no socket names
// behind.
__attribute__((destructor)) void forget_names_at_exit() {
    // Slots of closed queues are visited too, because a slot keeps its Queue after a close.
    for (auto &slot : g_slots) {
        if (Queue *qu = slot.load(std::memory_order_acquire)) qu->forget_name();
    }
}

// An answer to a received request, to the request's source.
int reply(int q, const mts_msg *request, const void *buf, uint32_t len, bool wait) {
    const char *call = wait ? "mts_reply" : "mts_reply_nowait";
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, call);
    if (!request) return fail_argument(q, call, "no request to answer");
    const Desc r = mts::desc_load(request);
    // Refusing responses here keeps two queues from answering each other's answers.
    if (r.kind != DescKind::Received || (r.flags & mts::kFlagResponse) != 0)
        return fail_argument(q, call, "only a received request can be answered");
    if (fail_payload(q, call, len, buf)) return -1;
    // The answer carries back the request's token and reply key.
    const mts::WireHeader h = mts::wire_header(r.opcode, r.token, mts::kFlagResponse, qu->node(),
                                               qu->sap(), r.reply_key);
    // The request's node is read here for the connection it came in on, so the request must not be
    // dropped before it is answered.
    const int e = qu->transmit_answer(*r.node, r.src_node, r.src_sap, h, buf, len, wait);
    // An answer that a full queue refused without waiting is tried again by its sender.
    if (wait || e != EAGAIN)
        mts::capture_sent(qu->node(), qu->sap(), r.src_node, r.src_sap, h, buf, len, e);
    if (e) return fail(q, e);
    return 0;
}

// A receive that found nothing in time: the token waited for (0: any
// message), the timeout units and their milliseconds.
void say_timed_out(char *out, size_t size, const uint32_t *args) {
    // The order of args is fixed by the call in describe_receive_failure. For {0x12, 5, 10} the
    // text reads "no reply with token 0x00000012 came within 5 timeout units of 10 ms".
    const auto token = static_cast<unsigned>(args[0]), units = static_cast<unsigned>(args[1]),
               scale = static_cast<unsigned>(args[2]);
    if (token)
        std::snprintf(out, size, "no reply with token 0x%08x came within %u timeout units of %u ms",
                      token, units, scale);
    else
        std::snprintf(out, size, "no message came within %u timeout units of %u ms", units, scale);
}

// Why a receive failed, in words. A receive that does not wait finds
// nothing over and over in a service's loop: its words are made only when
// asked for.
void describe_receive_failure(const Queue &qu, int e, uint32_t token, uint32_t units) {
    switch (e) {
    case ETIMEDOUT:
        // Only three numbers are kept for later, not the queue, so the text can still be made
        // after the queue has been closed.
        mts::set_error_text_later(say_timed_out, token, units, qu.scale_ms());
        break;
    case EINTR:
        mts::set_error_text("a signal interrupted the receive");
        break;
    case EBADF:
        mts::set_error_text("the queue was closed while the receive waited");
        break;
    case ENOMEM:
        mts::set_error_text("no memory to hold a message read from the queue: it is lost");
        break;
    default:
        mts::set_error_text("receiving on node 0x%08x SAP %u failed: %s",
                            static_cast<unsigned>(qu.node()), static_cast<unsigned>(qu.sap()),
                            std::strerror(e));
        break;
    }
}

}  // namespace

extern "C" {

// Takes the lowest slot that is empty or holds a closed queue: with 0 and 2 open and 1 closed, the
// new handle is 1. A failure is told through errno and the error text only, as there is no handle
// to record it under.
int mts_queue_open(uint32_t node, uint32_t sap) {
    std::lock_guard<std::mutex> g(g_table_mu);
    int q = -1;
    for (int i = 0; i < kMaxQueues && q < 0; ++i) {
        // Relaxed is enough here, since slots are stored to only under the mutex held here.
        Queue *qu = g_slots[i].load(std::memory_order_relaxed);
        if (!qu || !qu->is_open()) q = i;
    }
    if (q < 0) {
        mts::set_error_text("mts_queue_open: all %d queues of the process are open", kMaxQueues);
        errno = EMFILE;
        return -1;
    }
    Queue *qu = g_slots[q].load(std::memory_order_relaxed);
    if (!qu) {
        qu = new (std::nothrow) Queue;
        if (!qu) {
            mts::set_error_text("mts_queue_open: no memory for a queue");
            errno = ENOMEM;
            return -1;
        }
        // Stored before the queue is opened. If the open then fails, the Queue stays in its slot
        // and is not freed, as other threads may already have loaded the pointer.
        g_slots[q].store(qu, std::memory_order_release);
    }
    if (int e = qu->open(node, sap)) {
        errno = e;
        return -1;
    }
    // The slot may have served an earlier queue, whose last failure in this thread must not show
    // up as the new one's.
    t_errors[q] = 0;
    return q;
}

int mts_queue_close(int q) {
    std::lock_guard<std::mutex> g(g_table_mu);
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_queue_close");
    // A close that the queue itself refuses is reported as a bad handle too, whatever value it
    // returned.
    if (qu->close() != 0) return fail_bad_handle(q, "mts_queue_close");
    return 0;
}

// Returns 0 on a bad handle, not -1; errno tells the cause.
uint32_t mts_my_addr_get(int q) {
    Queue *qu = queue_of(q);
    if (!qu) {
        fail_bad_handle(q, "mts_my_addr_get");
        return 0;
    }
    return qu->node();
}

// The request is registered for its reply first, then transmitted, and the descriptor is filled
// only once that has worked. The last two parameters are ignored.
int mts_send(int q, mts_addr dst, uint32_t opcode, const void *buf, uint32_t len, mts_msg *msg,
             uint32_t, uint32_t) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_send");
    if (!msg) return fail_argument(q, "mts_send", "no descriptor to fill");
    // Emptied before the remaining checks, so that a send that fails from here on leaves no
    // earlier message's token or node in the descriptor.
    mts::desc_store(msg, Desc{});
    if (fail_payload(q, "mts_send", len, buf)) return -1;
    uint32_t token = 0;
    uint64_t key = 0;
    // Registering comes before transmitting because the reply may arrive, and be read by another
    // thread, before transmit returns. It also yields the token and key that the header must
    // carry.
    if (int e = qu->await_reply(dst.node, dst.sap, &token, &key)) {
        mts::set_error_text("mts_send: no memory to remember the request for its reply");
        return fail(q, e);
    }
    const mts::WireHeader h = mts::wire_header(opcode, token, 0, qu->node(), qu->sap(), key);
    const int e = qu->transmit(dst.node, dst.sap, h, buf, len);
    // Failed sends are captured as well, with their errno value in e.
    mts::capture_sent(qu->node(), qu->sap(), dst.node, dst.sap, h, buf, len, e);
    if (e) {
        // No reply can be expected for a request that was not sent, so its registration is taken
        // back.
        qu->forget_request(token);
        return fail(q, e);
    }
    mts::desc_store(msg, sent_desc(opcode, token));
    return 0;
}

int mts_reply(int q, const mts_msg *request, const void *buf, uint32_t len) {
    return reply(q, request, buf, len, true);
}

int mts_reply_nowait(int q, const mts_msg *request, const void *buf, uint32_t len) {
    return reply(q, request, buf, len, false);
}

// A token of 0 takes any message; another value waits for the reply to that request. On failure
// the descriptor is left as it was, whereas mts_send empties it.
int mts_recv(int q, mts_msg *msg, const mts_recv_opts *opts) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_recv");
    if (!msg || !opts) return fail_argument(q, "mts_recv", "no descriptor or no options");
    const uint32_t token = opts->word[MTS_RECV_OPT_TOKEN];
    const uint32_t units = opts->word[MTS_RECV_OPT_TIMEOUT];
    Node *n = nullptr;
    if (int e = qu->receive(token, qu->timeout_ns(units), &n)) {
        describe_receive_failure(*qu, e, token, units);
        return fail(q, e);
    }
    // From here the caller owns the message block and must give it back with mts_drop. Whatever
    // the descriptor held before is overwritten without being freed.
    mts::desc_store(msg, received_desc(n));
    return 0;
}

void mts_drop(int, mts_msg *msg) {
    // The message block does not belong to the queue, so a drop frees it
    // whatever handle comes with it.
    if (!msg) return;
    const Desc d = mts::desc_load(msg);
    if (d.kind == DescKind::Received) mts::node_free(d.node);
    // Emptying the descriptor removes its pointer to the freed block, so that a second drop of the
    // same descriptor does not free it again. A copy made earlier still holds the old pointer and
    // must not be used.
    mts::desc_store(msg, Desc{});
}

// Does not ask whether the queue is open, so the cause of a failure can still be read after a
// close. The value is the calling thread's own; failures in other threads do not show.
int mts_errno_get(int q) {
    if (!in_range(q)) return EBADF;
    return t_errors[q];
}

uint32_t mts_rr_token_get(const mts_msg *msg) { return msg ? mts::desc_load(msg).token : 0; }

// The pointer leads into the message block itself and is valid until mts_drop. Null stands for an
// empty payload as well as for a descriptor that was not received.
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

// There is no queue handle here, so a failure goes to errno and the error text, and mts_errno_get
// does not show it.
int mts_src_get(const mts_msg *msg, mts_addr *src) {
    if (!msg || !src) {
        mts::set_error_text("mts_src_get: no descriptor or no address to fill");
        errno = EINVAL;
        return -1;
    }
    const Desc d = mts::desc_load(msg);
    if (d.kind != DescKind::Received) {
        mts::set_error_text("mts_src_get: only a received message has a source");
        errno = EINVAL;
        return -1;
    }
    src->node = d.src_node;
    src->sap = d.src_sap;
    return 0;
}

int mts_queue_fd(int q) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_queue_fd");
    int fd = -1;
    if (int e = qu->pollable_fd(&fd)) {
        mts::set_error_text("mts_queue_fd: cannot make a descriptor to poll: %s", std::strerror(e));
        return fail(q, e);
    }
    return fd;
}

const char *mts_error_text(void) { return mts::error_text(); }

int mts_runtime_dir_get(int q, char *buf, size_t size) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_runtime_dir_get");
    if (!buf) return fail_argument(q, "mts_runtime_dir_get", "no buffer");
    const char *dir = qu->runtime_dir().path;
    const size_t len = std::strlen(dir);
    // Equal lengths are refused because the terminating zero needs a byte: a path of 8 characters
    // fails with size 8 and fits with size 9.
    if (len >= size) {
        mts::set_error_text("mts_runtime_dir_get: %zu bytes hold no path of %zu characters", size, len);
        return fail(q, ERANGE);
    }
    std::memcpy(buf, dir, len + 1);
    return 0;
}

int mts_queue_stats_get(int q, mts_queue_stats *stats) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_queue_stats_get");
    if (!stats) return fail_argument(q, "mts_queue_stats_get", "no record to fill");
    qu->stats(stats);
    return 0;
}

int mts_peer_get(const mts_msg *msg, mts_peer *peer) {
    if (!msg || !peer) {
        mts::set_error_text("mts_peer_get: no descriptor or no record to fill");
        errno = EINVAL;
        return -1;
    }
    const Desc d = mts::desc_load(msg);
    if (d.kind != DescKind::Received) {
        mts::set_error_text("mts_peer_get: only a received message has a peer");
        errno = EINVAL;
        return -1;
    }
    *peer = mts_peer{};
    // The peer's identity is read from the message block, not from the descriptor, so the message
    // must not have been dropped yet.
    peer->connection = d.node->via;
    peer->uid = d.node->peer_uid;
    peer->gid = d.node->peer_gid;
    peer->pid = d.node->peer_pid;
    return 0;
}

int mts_connection_limits_get(int q, mts_connection_limits *limits) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_connection_limits_get");
    if (!limits) return fail_argument(q, "mts_connection_limits_get", "no record to fill");
    // The bounds are those of the whole process and the same for each handle; only the idle time
    // below belongs to this queue.
    const mts::Bounds b = mts::ConnectionBounds::process().bounds();
    *limits = mts_connection_limits{b.descriptors, b.total, b.per_user, b.reserve, b.reserve_per_user,
                                    qu->idle_ms()};
    return 0;
}

// Returns 1 with a record, 0 when none is waiting and -1 on failure, so a loop that drains the
// records must run while the result is 1, not while it is nonzero.
int mts_refusal_take(int q, mts_refusal *refusal) {
    Queue *qu = queue_of(q);
    if (!qu) return fail_bad_handle(q, "mts_refusal_take");
    if (!refusal) return fail_argument(q, "mts_refusal_take", "no record to fill");
    return qu->take_refusal(refusal) ? 1 : 0;
}

}  // extern "C"
