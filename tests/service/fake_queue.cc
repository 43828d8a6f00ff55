/*
 * Implements the mts_* calls inside the test process, on the one Transport that Transport::get()
 * returns. A test's deliver() stores a message, puts it in the inbox of a node's queue and raises
 * that queue's eventfd; mts_recv() takes it out and hands the service a descriptor that holds only
 * a tagged id. Later calls look the message up by that id, and mts_reply() and mts_drop() record
 * what was done and wake the tests that wait. Misuse is mostly noted as text in faults_, for the
 * test to read at its end. Everything shared is guarded by the plain mutex mu, so a function that
 * holds it must not call another that locks it.
 */
#include "tests/service/fake_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fq {

namespace {

// Bounds both waits: when it runs out they return false, so a service that never answers fails its
// test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(20);
constexpr uint64_t kTag = 0xF00D000000000000ull;

}  // namespace

// Gives 0 for null and for a descriptor without the tag. Ids start at 1, so 0 matches no message.
// For example, 0xF00D000000000005 gives 5.
uint64_t id_of(const mts_msg *m) {
    return m && (m->opaque[0] & 0xFFFF000000000000ull) == kTag ? m->opaque[0] & 0xFFFFFFFFFFFFull : 0;
}

// Clears the whole descriptor first, so nothing from an earlier use stays in it. The id must fit
// in the low 48 bits, or it would change the tag that id_of() checks.
void tag(mts_msg *m, uint64_t id) {
    std::memset(m, 0, sizeof *m);
    m->opaque[0] = kTag | id;
}

Transport &Transport::get() {
    static Transport t;
    return t;
}

void Transport::reset() {
    std::lock_guard<std::mutex> lock(mu);
    // mts_queue_close() only marks a queue closed, so its eventfd lives until here. Queue numbers
    // start again at 0 afterwards, and payload pointers handed out before lose the map's hold on
    // their blocks.
    for (auto &q : queues) ::close(q.efd);
    queues.clear();
    messages.clear();
    answers_.clear();
    drops_.clear();
    closed_.clear();
    faults_.clear();
    open_failures.clear();
    full_.clear();
    answer_failures_.clear();
    clients_.clear();
    limits_ = {};
    tries_.clear();
    recv_failure = 0;
    on_received = nullptr;
    next_id = 1;
}

// An address keeps its number until reset(). The size is taken before the insertion, so the first
// client gets 1 and the second 2; 0 is never given out, which lets deliver() read it as "not
// said".
uint64_t Transport::connection_of(mts_addr from) {
    std::lock_guard<std::mutex> lock(mu);
    auto [it, made] = clients_.try_emplace({from.node, from.sap}, clients_.size() + 1);
    return it->second;
}

uint64_t Transport::deliver(uint32_t node, uint32_t opcode, const Bytes &payload, int is_response,
                            mts_addr from, uint64_t connection, uint32_t uid) {
    // Must come before the lock: connection_of() takes mu itself, and locking it twice on one
    // thread would deadlock.
    if (connection == 0) connection = connection_of(from);
    if (uid == kOwnUser) uid = static_cast<uint32_t>(10000 + connection);
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < queues.size(); ++i) {
        Queue &q = queues[i];
        // Closed queues are passed over, so after a node's queue is closed and opened again,
        // messages go to the new one. The first open match takes the message.
        if (q.node != node || !q.open) continue;
        auto m = std::make_shared<Message>();
        m->id = next_id++;
        m->from = from;
        m->connection = connection;
        m->uid = uid;
        m->opcode = opcode;
        m->is_response = is_response;
        m->size = static_cast<uint32_t>(payload.size());
        // An empty payload gets no block, so mts_payload_get() returns null for it, with a size of
        // 0.
        if (!payload.empty()) {
            m->bytes.reset(new uint8_t[payload.size()]);
            std::memcpy(m->bytes.get(), payload.data(), payload.size());
        }
        m->q = static_cast<int>(i);
        m->live = false;
        messages[m->id] = m;
        q.inbox.push_back(m);
        uint64_t one = 1;
        // One count for each message in the inbox: the descriptor stays readable for poll() until
        // mts_recv() has taken them all.
        if (::write(q.efd, &one, sizeof one) != sizeof one) faults_.push_back("eventfd write");
        return m->id;
    }
    faults_.push_back("deliver to a node without an open queue");
    return 0;
}

// Counts all answers since reset(), not since this call; a test that waits for a second answer
// passes 2.
bool Transport::wait_answers(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return answers_.size() >= n; });
}

bool Transport::wait_dropped(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return drops_.count(id) > 0; });
}

std::vector<Answer> Transport::answers() {
    std::lock_guard<std::mutex> lock(mu);
    return answers_;
}

std::map<uint64_t, int> Transport::drops() {
    std::lock_guard<std::mutex> lock(mu);
    return drops_;
}

std::vector<uint32_t> Transport::opened_nodes() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<uint32_t> nodes;
    for (auto &q : queues) nodes.push_back(q.node);
    return nodes;
}

std::vector<int> Transport::closed() {
    std::lock_guard<std::mutex> lock(mu);
    return closed_;
}

std::vector<std::string> Transport::faults() {
    std::lock_guard<std::mutex> lock(mu);
    return faults_;
}

size_t Transport::live() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto &[id, m] : messages) n += m->live;
    return n;
}

void Transport::set_full(uint64_t connection, bool full) {
    std::lock_guard<std::mutex> lock(mu);
    // Removing first serves both cases: a connection set full twice is listed once, and with
    // `full` false it is simply gone.
    std::erase(full_, connection);
    if (full) full_.push_back(connection);
    cv.notify_all();
}

void Transport::fail_answers(uint64_t connection, int err) {
    std::lock_guard<std::mutex> lock(mu);
    answer_failures_[connection] = err;
}

// q indexes the queues without a check, so it must be the number of a queue already opened.
void Transport::refuse(int q, const mts_refusal &r) {
    std::lock_guard<std::mutex> lock(mu);
    queues[static_cast<size_t>(q)].refusals.push_back(r);
}

void Transport::set_limits(const mts_connection_limits &l) {
    std::lock_guard<std::mutex> lock(mu);
    limits_ = l;
}

std::vector<uint64_t> Transport::tries() {
    std::lock_guard<std::mutex> lock(mu);
    return tries_;
}

// Stays in force until it is called with 0 or reset() runs. Messages that wait in an inbox are
// kept meanwhile, since mts_recv() looks at this before it touches the inbox.
void Transport::fail_receives(int err) {
    std::lock_guard<std::mutex> lock(mu);
    recv_failure = err;
}

void Transport::when_received(std::function<void(uint64_t)> then) {
    std::lock_guard<std::mutex> lock(mu);
    on_received = std::move(then);
}

void Transport::fail_open(uint32_t node, int err) {
    std::lock_guard<std::mutex> lock(mu);
    open_failures[node] = err;
}

}  // namespace fq


using fq::Transport;

namespace {

// Call with t.mu held. Queue numbers are indexes into t.queues, which is why a closed queue keeps
// its entry: removing it would renumber those after it.
bool valid_queue(Transport &t, int q) {
    return q >= 0 && static_cast<size_t>(q) < t.queues.size() && t.queues[q].open;
}

// The message a descriptor stands for, with t.mu held; null (and a fault)
// for a descriptor that stands for none.
Transport::Message *message_of(Transport &t, const mts_msg *m, const char *call) {
    auto it = t.messages.find(fq::id_of(m));
    if (it == t.messages.end()) {
        t.faults_.push_back(std::string(call) + " of an unknown descriptor");
        return nullptr;
    }
    // The message is still returned, so the call goes on and the misuse shows up as a fault, not
    // as a crash; dropped messages stay in the map until reset().
    if (!it->second->live) t.faults_.push_back(std::string(call) + " of a dropped message");
    return it->second.get();
}

}  // namespace

extern "C" {

int mts_queue_open(uint32_t node, uint32_t sap) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.open_failures.find(node); it != t.open_failures.end()) {
        errno = it->second;
        return -1;
    }
    if (sap != 80) t.faults_.push_back("queue opened at SAP " + std::to_string(sap));
    // With EFD_SEMAPHORE a read takes 1 off the count instead of clearing it: after three
    // deliveries and one receive the count is 2, and the descriptor still polls readable.
    // EFD_NONBLOCK makes a read at count 0 fail rather than hang with t.mu held.
    int efd = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    t.queues.push_back({node, efd, true, {}, 0, {}});
    return static_cast<int>(t.queues.size() - 1);
}

// The fake has no words of its own for its failures.
const char *mts_error_text(void) { return ""; }

// Nor a runtime directory: nothing is published beside its queues.
int mts_runtime_dir_get(int, char *, size_t) {
    errno = ENOENT;
    return -1;
}

int mts_queue_close(int q) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!valid_queue(t, q)) {
        t.faults_.push_back("close of an unknown queue");
        errno = EBADF;
        return -1;
    }
    t.queues[q].open = false;
    t.closed_.push_back(q);
    t.cv.notify_all();
    return 0;
}

int mts_queue_fd(int q) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!valid_queue(t, q)) {
        errno = EBADF;
        return -1;
    }
    return t.queues[q].efd;
}

int mts_recv(int q, mts_msg *msg, const mts_recv_opts *opts) {
    Transport &t = Transport::get();
    std::unique_lock<std::mutex> lock(t.mu);
    if (!valid_queue(t, q) || !msg || !opts) {
        t.faults_.push_back("receive on an unknown queue");
        errno = EBADF;
        return -1;
    }
    auto &queue = t.queues[q];
    if (opts->word[MTS_RECV_OPT_TOKEN] != 0) t.faults_.push_back("the service waits for a token");
    if (t.recv_failure || queue.inbox.empty()) {
        // Kept with the queue as well as in errno, for mts_errno_get(). A later successful receive
        // does not clear it.
        queue.err = t.recv_failure ? t.recv_failure : EAGAIN;
        errno = queue.err;
        return -1;
    }
    uint64_t one;
    if (::read(queue.efd, &one, sizeof one) != sizeof one) t.faults_.push_back("eventfd read");
    auto m = queue.inbox.front();
    queue.inbox.pop_front();
    m->live = true;
    fq::tag(msg, m->id);
    // Copied while the lock is held, so a test that sets another hook meanwhile does not destroy
    // the one that is running.
    if (auto then = t.on_received) {
        lock.unlock();  // it may deliver
        then(m->id);
    }
    return 0;
}

int mts_errno_get(int q) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    return q >= 0 && static_cast<size_t>(q) < t.queues.size() ? t.queues[q].err : EBADF;
}

// The pointer outlives the lock, and even the drop, because the messages map owns the block until
// reset().
void *mts_payload_get(const mts_msg *msg) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, msg, "payload");
    return m ? m->bytes.get() : nullptr;
}

uint32_t mts_payload_size_get(const mts_msg *msg) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, msg, "payload size");
    return m ? m->size : 0;
}

uint32_t mts_opc_get(const mts_msg *msg) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, msg, "opcode");
    return m ? m->opcode : 0;
}

int mts_is_response(const mts_msg *msg) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, msg, "response flag");
    return m ? m->is_response : 0;
}

int mts_src_get(const mts_msg *msg, mts_addr *src) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!message_of(t, msg, "source") || !src) {
        errno = EINVAL;
        return -1;
    }
    *src = t.messages[fq::id_of(msg)]->from;
    return 0;
}

int mts_reply(int q, const mts_msg *request, const void *buf, uint32_t len) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, request, "reply");
    // A null buffer is accepted only with length 0, which records an empty answer.
    if (!valid_queue(t, q) || !m || (len && !buf)) {
        errno = EINVAL;
        return -1;
    }
    if (m->q != q) t.faults_.push_back("reply on another queue than the request's");
    const auto *p = static_cast<const uint8_t *>(buf);
    t.answers_.push_back({q, m->id, fq::Bytes(p, p + len)});
    t.cv.notify_all();
    return 0;
}

// The in-process queues have room unless a test says they are full.
int mts_reply_nowait(int q, const mts_msg *request, const void *buf, uint32_t len) {
    {
        // This block ends the lock before mts_reply() below, which takes t.mu again. A descriptor
        // that stands for no message also falls through to there and fails with EINVAL.
        Transport &t = Transport::get();
        std::lock_guard<std::mutex> lock(t.mu);
        Transport::Message *m = message_of(t, request, "reply");
        if (m) {
            // Noted before the checks, so tries() also shows the attempts that were turned away. A
            // full connection is looked at first: its EAGAIN wins over an error set with
            // fail_answers().
            t.tries_.push_back(m->id);
            if (std::find(t.full_.begin(), t.full_.end(), m->connection) != t.full_.end()) {
                errno = EAGAIN;
                return -1;
            }
            if (auto f = t.answer_failures_.find(m->connection); f != t.answer_failures_.end() && f->second) {
                errno = f->second;
                return -1;
            }
        }
    }
    return mts_reply(q, request, buf, len);
}

void mts_drop(int q, mts_msg *msg) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, msg, "drop");
    if (!m) return;
    if (m->q != q) t.faults_.push_back("drop on another queue than the message's");
    m->live = false;
    // Counts each drop: a message dropped twice shows 2 here, besides the fault from message_of().
    ++t.drops_[m->id];
    t.cv.notify_all();
}

// The service only serves; none of these is for it.
uint32_t mts_my_addr_get(int) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.faults_.push_back("mts_my_addr_get called");
    return 0;
}

int mts_send(int, mts_addr, uint32_t, const void *, uint32_t, mts_msg *, uint32_t, uint32_t) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.faults_.push_back("mts_send called");
    errno = ENOSYS;
    return -1;
}

uint32_t mts_rr_token_get(const mts_msg *) { return 0; }

#ifndef FQ_WITHOUT_PEERS
// All values come from the message: one on connection 3 with the default user gives 3, 10003,
// 10003, 3 and 0.
int mts_peer_get(const mts_msg *msg, mts_peer *peer) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    Transport::Message *m = message_of(t, msg, "peer");
    if (!m || !peer) {
        errno = EINVAL;
        return -1;
    }
    *peer = mts_peer{m->connection, m->uid, m->uid, static_cast<int32_t>(m->connection), 0};
    return 0;
}

int mts_connection_limits_get(int q, mts_connection_limits *limits) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!valid_queue(t, q) || !limits) {
        errno = EBADF;
        return -1;
    }
    *limits = t.limits_;
    return 0;
}

// Returns 1 with the oldest record, 0 with `refusal` untouched when none is left, and -1 on an
// error, so the service can call it until it no longer gives 1.
int mts_refusal_take(int q, mts_refusal *refusal) {
    Transport &t = Transport::get();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!valid_queue(t, q) || !refusal) {
        errno = EBADF;
        return -1;
    }
    auto &records = t.queues[static_cast<size_t>(q)].refusals;
    if (records.empty()) return 0;
    *refusal = records.front();
    records.pop_front();
    return 1;
}
#endif

}  // extern "C"
