#include "platform/mts/queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/mts/capture.h"
#include "platform/mts/connection_bounds.h"
#include "platform/mts/error_text.h"
#include "platform/mts/sources.h"
#include "common/writer/stream.h"

namespace mts {

namespace {

// Messages up to this size are copied together and sent from the stack.
constexpr size_t kFlatSendMax = 2048;

// The destination takes no connection: its backlog is full.
constexpr int kNoBacklog = -1;

}  // namespace

// ---- opening and closing ----------------------------------------------------

int Queue::open(uint32_t node, uint32_t sap) {
    if (int e = settings_read(&settings_)) return e;
    if (int e = capture_start()) return e;
    if (int e = runtime_dir_prepare(&dir_, settings_.serve_group, settings_.group)) return e;
    // New secrets for every opening: a late response to the queue's
    // predecessor at the same address is no reply to this one.
    if (int e = tokens_.seed()) {
        set_error_text("cannot draw the queue's secrets from getrandom(): %s", std::strerror(e));
        return e;
    }
    node_ = node;
    ++epoch_;

    int e = reader_.open();
    if (e == 0) e = listener_.open(dir_, settings_.serve_group, tokens_, node_, &sap, reader_.fd());
    if (e != 0) {
        reader_.close();
        return e;
    }

    sap_ = sap;
    reader_.start(listener_.fd(), this, epoch_, node_, sap_);
    {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = false;
        role_.reset();
        keep_.set_limits(settings_.keep_messages, settings_.keep_bytes);
        next_number_ = tokens_.first_number();
        in_burst_ = false;
        dropped_ = dropped_bytes_ = unsolicited_ = waiter_steps_ = 0;
    }
    // The bounds follow the descriptor limit that the process has now.
    ConnectionBounds::process().update();
    conns_.open(reader_.fd(), listener_.fd(), idle_ms());
    open_.store(true, std::memory_order_release);
    return 0;
}

int Queue::close() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (closing_) return EBADF;
        closing_ = true;
        open_.store(false, std::memory_order_release);
        for (Waiter *w = waiters_head_; w; w = w->next) w->parker.wake();
        // A reader waiting for its sources, and senders waiting for room,
        // return at once.
        reader_.wake();
        role_.wake_senders();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (role_.idle() && !waiters_head_) break;
        }
        nap();
    }
    conns_.close();
    listener_.close();
    reader_.close();
    {
        std::lock_guard<std::mutex> g(mu_);
        keep_.clear();
        awaiting_.clear();
        waited_.clear();
        replied_.clear();
        if (ep_fd_ >= 0) ::close(ep_fd_);
        if (ev_fd_ >= 0) ::close(ev_fd_);
        ep_fd_ = ev_fd_ = -1;
        role_.close();
    }
    return 0;
}

void Queue::forget_name() {
    // Only the process that opened the queue names it; a forked child that
    // inherited it must not remove its parent's socket.
    if (is_open()) listener_.forget_name();
}

int Queue::await_reply(uint32_t node, uint32_t sap, uint32_t *token, uint64_t *reply_key) {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) return EBADF;
    uint32_t number, t;
    do {
        number = next_number_++;
        t = tokens_.token_of(number);
    } while (t == 0);
    const uint64_t key = tokens_.reply_key_of(number);
    if (!awaiting_.add(number, node, sap, key)) return ENOMEM;
    *token = t;
    *reply_key = key;
    return 0;
}

void Queue::forget_request(uint32_t token) {
    std::lock_guard<std::mutex> g(mu_);
    if (Request *r = awaiting_.find(tokens_.number_of(token))) awaiting_.remove(r);
}

uint64_t Queue::idle_ms() const { return uint64_t{kIdleUnits} * settings_.scale_ms; }

int64_t Queue::timeout_ns(uint32_t units) const {
    if (units == MTS_RECV_WAIT_FOREVER) return kNoLimit;
    constexpr uint64_t kMaxMs = uint64_t{1} << 40;  // about 35 years
    uint64_t ms = uint64_t{units} * settings_.scale_ms;
    if (ms > kMaxMs) ms = kMaxMs;
    return static_cast<int64_t>(ms) * kMillion;
}

int Queue::pollable_fd(int *out) {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) return EBADF;
    if (ep_fd_ < 0) {
        const int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ev < 0) return errno;
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            const int e = errno;
            ::close(ev);
            return e;
        }
        int e = watch(ep, reader_.fd(), 0);
        if (e == 0) e = watch(ep, ev, 1);
        if (e != 0) {
            ::close(ep);
            ::close(ev);
            return e;
        }
        if (!keep_.empty()) eventfd_write(ev, 1);
        ep_fd_ = ep;
        ev_fd_ = ev;
    }
    *out = ep_fd_;
    return 0;
}

// ---- receiving ----------------------------------------------------------------
//
// One thread at a time holds the reader role and reads the sockets; every
// other receiver sleeps on its own parker. The reader admits each message it
// reads (a response that is no reply to one of our requests is dropped) and
// files each that is not its own: to a sleeping receiver that wants it (a
// token receiver first, then the oldest receiver of any message), otherwise
// into the keep. A receiver that leaves while nobody reads wakes the oldest
// sleeper to take the role over.

int Queue::receive(uint32_t token, int64_t timeout, Node **out) {
    const bool nowait = timeout == 0;
    const int64_t deadline = timeout == kNoLimit ? kNoLimit : now_ns() + timeout;
    // The wanted reply's request number, taken from the token once for the
    // whole receive.
    const uint32_t number = token ? tokens_.number_of(token) : 0;
    Waiter w;
    w.token = token;
    std::unique_lock<std::mutex> lk(mu_);
    // Every return below holds the lock; this ends the wait under it.
    struct WaitScope {
        Queue *q;
        uint32_t number;
        bool waiting = false;
        ~WaitScope() {
            if (waiting) q->wait_ends_locked(number);
        }
    } scope{this, number};
    for (;;) {
        if (w.msg) {
            *out = w.msg;
            return 0;
        }
        if (closing_) {
            unlink_waiter(&w);
            return EBADF;
        }
        if (Node *n = take_kept_locked(token)) {
            unlink_waiter(&w);
            *out = n;
            return 0;
        }
        if (token && !scope.waiting) {
            wait_begins_locked(number);
            scope.waiting = true;
        }
        if (role_.take()) {
            unlink_waiter(&w);
            // On the first pass no time has gone by worth a clock read.
            const int64_t left = w.parker_used ? remaining(deadline) : timeout;
            return read_as_reader(lk, token, number, nowait, deadline, left, out);
        }
        const int64_t left = remaining(deadline);
        if (nowait || left == 0) {
            unlink_waiter(&w);
            pass_reader_role_locked();
            return ETIMEDOUT;
        }
        if (!w.linked) link_waiter(&w);
        w.parker_used = true;
        w.parker.arm();
        lk.unlock();
        const int rc = w.parker.wait(left);
        lk.lock();
        if (rc == EINTR && !w.msg) {
            unlink_waiter(&w);
            pass_reader_role_locked();
            return EINTR;
        }
    }
}

int Queue::read_as_reader(std::unique_lock<std::mutex> &lk, uint32_t token, uint32_t number,
                          bool nowait, int64_t deadline, int64_t left, Node **out) {
    int result = 0;
    for (bool first = true;; first = false) {
        if (!first) left = remaining(deadline);
        const bool dontwait = nowait || left == 0;
        lk.unlock();
        Node *n = nullptr;
        const int rc = reader_.read_one(dontwait ? 0 : left, &n);
        lk.lock();
        if (n && admit_locked(n, token, number)) {
            if (token == 0 || (n->is_reply && n->token == token)) {
                *out = n;
                break;
            }
            file_locked(lk, n);
        } else if (n) {
            // A response that is no reply: dropped.
        } else if (rc == EAGAIN) {
            // Nothing came within the wait, or nothing is there for a read
            // that does not wait.
            if (dontwait || remaining(deadline) == 0) {
                result = ETIMEDOUT;
                break;
            }
        } else if (rc == kMalformed || (rc == kNothing && !closing_)) {
            // Not one of our messages: skipped.
        } else {
            // EINTR, ENOMEM, a socket error, or close() woke us.
            result = rc == kNothing ? EBADF : rc;
            break;
        }
        if (closing_) {
            result = EBADF;
            break;
        }
    }
    role_.leave(oldest_sleeper_locked());
    return result;
}

void Queue::drain_locked(std::unique_lock<std::mutex> &lk) {
    for (;;) {
        lk.unlock();
        Node *n = nullptr;
        const int rc = reader_.read_one(0, &n);
        lk.lock();
        if (n) {
            if (admit_locked(n)) file_locked(lk, n);
        } else if (rc != kMalformed) {
            return;
        }
    }
}

bool Queue::admit_locked(Node *n, uint32_t token, uint32_t token_number) {
    if (!n->is_response()) return true;
    // A reply comes from the queue that its request went to, and carries the
    // key that only that queue learnt from the request. Anything else, a
    // second answer to one request included, is dropped: no receive could
    // take it as a reply, and keeping it would only let a peer fill the keep.
    const uint32_t number =
        token != 0 && n->token == token ? token_number : tokens_.number_of(n->token);
    RequestTable *table = &awaiting_;
    Request *r = awaiting_.find(number);
    if (!r) r = (table = &waited_)->find(number);
    if (r && r->dst_node == n->src_node && r->dst_sap == n->src_sap &&
        r->reply_key == n->reply_key) {
        table->remove(r);
        n->is_reply = 1;
        n->number = number;
        return true;
    }
    ++unsolicited_;
    node_free(n);
    return false;
}

void Queue::wait_begins_locked(uint32_t number) {
    if (Request *r = waited_.find(number)) {
        ++r->waiters;
    } else if (Request *a = awaiting_.find(number)) {
        const Request copy = *a;
        if (waited_.add(copy.number, copy.dst_node, copy.dst_sap, copy.reply_key, nullptr, 1))
            awaiting_.remove(a);
    }
}

void Queue::wait_ends_locked(uint32_t number) {
    Request *r = waited_.find(number);
    if (!r || --r->waiters > 0) return;
    // The reply has not come: the request awaits it among the others again.
    const Request copy = *r;
    waited_.remove(r);
    awaiting_.add(copy.number, copy.dst_node, copy.dst_sap, copy.reply_key);
}

void Queue::file_locked(std::unique_lock<std::mutex> &lk, Node *n) {
    Waiter *any = nullptr;
    for (Waiter *w = waiters_head_; w; w = w->next) {
        ++waiter_steps_;
        if (w->token == 0) {
            if (!any) any = w;
        } else if (n->is_reply && n->token == w->token) {
            hand_over(w, n);
            return;
        }
    }
    // A receiver of any message sleeps only while nothing is kept, so giving
    // it this one keeps the arrival order.
    if (any) hand_over(any, n);
    else keep_push_locked(lk, n);
}

Node *Queue::take_kept_locked(uint32_t token) {
    if (keep_.empty()) return nullptr;
    Node *n = nullptr;
    if (token == 0) {
        n = keep_.take_front();
        if (n) forget_kept_reply_locked(n);
    } else if (Request *r = replied_.find(tokens_.number_of(token))) {
        n = r->reply;
        replied_.remove(r);
        keep_.take(n);
    }
    if (n) taken_locked();
    return n;
}

void Queue::forget_kept_reply_locked(Node *n) {
    if (!n->is_reply) return;
    if (Request *r = replied_.find(n->number); r && r->reply == n) replied_.remove(r);
}

// A message has left the keep, to a receive or to be dropped.
void Queue::taken_locked() {
    if (keep_.empty() && ev_fd_ >= 0) {
        eventfd_t v;
        eventfd_read(ev_fd_, &v);
    }
    // A burst of drops ends once the keep has room for half its limits again.
    if (in_burst_ && keep_.count() <= keep_.max_messages() / 2 &&
        keep_.bytes() <= keep_.max_bytes() / 2)
        in_burst_ = false;
}

void Queue::keep_push_locked(std::unique_lock<std::mutex> &lk, Node *n) {
    const bool was_empty = keep_.empty();
    // A kept reply is found by its request's number. Without memory for
    // that, it is still kept for a receive of any message.
    if (n->is_reply && !replied_.add(n->number, n->src_node, n->src_sap, n->reply_key, n))
        n->is_reply = 0;
    keep_.push(n);
    bool began = false;
    while (keep_.over_limits()) {
        Node *victim = keep_.take_victim();
        ++dropped_;
        dropped_bytes_ += victim->size;
        forget_kept_reply_locked(victim);
        taken_locked();
        node_free(victim);
        if (!in_burst_) in_burst_ = began = true;
    }
    if (was_empty && !keep_.empty() && ev_fd_ >= 0) eventfd_write(ev_fd_, 1);
    if (began) {
        const uint64_t count = keep_.count(), bytes = keep_.bytes();
        lk.unlock();
        note_burst(count, bytes);
        lk.lock();
    }
}

// Once per burst of drops, on standard error: the queue has no log of its
// own, and a queue that loses messages must not do so unseen.
void Queue::note_burst(uint64_t count, uint64_t bytes) {
    char line[kErrorTextCap];
    const int n = std::snprintf(
        line, sizeof line,
        "libmts: queue %s keeps %" PRIu64 " messages (%" PRIu64
        " bytes) that no receive has taken, as many as MTS_KEEP_MAX_MESSAGES=%" PRIu64
        " and MTS_KEEP_MAX_BYTES=%" PRIu64 " allow: dropping the oldest\n",
        listener_.path(), count, bytes, settings_.keep_messages, settings_.keep_bytes);
    if (n <= 0) return;
    const size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    // Nothing to be done about a standard error that cannot be written, and
    // its reader is not waited for.
    (void)bvwrite::write_line_nowait(STDERR_FILENO, line, len);
}

void Queue::stats(mts_queue_stats *out) {
    std::lock_guard<std::mutex> g(mu_);
    *out = mts_queue_stats{};
    out->kept = keep_.count();
    out->kept_bytes = keep_.bytes();
    out->max_messages = keep_.max_messages();
    out->max_bytes = keep_.max_bytes();
    out->dropped = dropped_;
    out->dropped_bytes = dropped_bytes_;
    out->unsolicited = unsolicited_;
    out->steps = keep_.steps() + awaiting_.steps() + waited_.steps() + replied_.steps() +
                 waiter_steps_;
}

void Queue::link_waiter(Waiter *w) {
    w->prev = waiters_tail_;
    w->next = nullptr;
    if (waiters_tail_) waiters_tail_->next = w;
    else waiters_head_ = w;
    waiters_tail_ = w;
    w->linked = true;
}

void Queue::unlink_waiter(Waiter *w) {
    if (!w->linked) return;
    if (w->prev) w->prev->next = w->next;
    else waiters_head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else waiters_tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
}

void Queue::hand_over(Waiter *w, Node *n) {
    unlink_waiter(w);
    w->msg = n;
    w->parker.wake();
}

void Queue::pass_reader_role_locked() {
    role_.hand_on(oldest_sleeper_locked());
}

// ---- sending --------------------------------------------------------------------

int Queue::transmit(uint32_t node, uint32_t sap, const WireHeader &h, const void *buf,
                    uint32_t len, bool wait) {
    int result = 0;
    // A link whose destination went away since it was made is made again
    // once: a new queue may have taken the address.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ConnectionTable::Lease lease;
        result = acquire_link(node, sap, wait, &lease);
        if (result == kNoBacklog) {
            // Said here: a full backlog is no full connection.
            char path[kPathCap];
            socket_path(path, dir_.path, node, sap);
            if (wait)
                set_error_text("the queue at %s took no connection within %u timeout units of %u ms: its "
                               "backlog of connections is full (its receiver does not take them)",
                               path, kConnectUnits, static_cast<unsigned>(settings_.scale_ms));
            else
                set_error_text("the queue at %s takes no connection now: its backlog of connections is "
                               "full (its receiver does not take them)",
                               path);
            return wait ? ETIMEDOUT : EAGAIN;
        }
        if (result) break;
        result = send_on(lease.fd, h, buf, len, wait);
        const bool gone = result == EPIPE || result == ECONNRESET || result == ENOTCONN ||
                          result == ECONNREFUSED;
        conns_.release(lease, gone);
        if (!gone) break;
    }
    if (result == EPIPE || result == ECONNRESET || result == ENOTCONN) result = ECONNREFUSED;
    if (result) describe_send_failure(node, sap, result);
    return result;
}

int Queue::transmit_answer(const Node &request, uint32_t node, uint32_t sap, const WireHeader &h,
                           const void *buf, uint32_t len, bool wait) {
    ConnectionTable::Lease lease;
    if (request.via_queue == this && request.via_epoch == epoch_ && request.via != 0 &&
        conns_.lease(request.via, &lease)) {
        const int e = send_on(lease.fd, h, buf, len, wait);
        const bool gone = e == EPIPE || e == ECONNRESET || e == ENOTCONN;
        conns_.release(lease, gone);
        if (!gone) {
            if (e) describe_send_failure(node, sap, e);
            return e;
        }
    }
    // The requester's connection has ended (or the request came to another
    // queue): the answer goes to its address, as a request would.
    return transmit(node, sap, h, buf, len, wait);
}

// One message on a connection; while it is full, waits for room (or fails
// with EAGAIN without `wait`). 0 or an errno value.
int Queue::send_on(int fd, const WireHeader &h, const void *buf, uint32_t len, bool wait) {
    // A small message is put together on the stack and sent with send(),
    // which costs less than sendmsg with two iovecs; a large one is sent
    // from where it lies.
    unsigned char flat[kFlatSendMax];
    iovec iov[2] = {{const_cast<WireHeader *>(&h), sizeof h}, {const_cast<void *>(buf), len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = len ? 2 : 1;
    const bool small = sizeof h + len <= sizeof flat;
    if (small) {
        std::memcpy(flat, &h, sizeof h);
        if (len) std::memcpy(flat + sizeof h, buf, len);
    }
    for (;;) {
        const ssize_t sent = small ? send(fd, flat, sizeof h + len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return 0;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return e;
        if (!wait) return EAGAIN;
        if (int w = wait_writable(fd)) return w;
    }
}

void Queue::describe_send_failure(uint32_t node, uint32_t sap, int e) const {
    char path[kPathCap];
    socket_path(path, dir_.path, node, sap);
    const auto n = static_cast<unsigned>(node), s = static_cast<unsigned>(sap);
    switch (e) {
    case ENOENT:
        set_error_text("no queue at node 0x%08x SAP %u: nothing listens at %s; runtime directory "
                       "%s (%s)",
                       n, s, path, dir_.path, choice_text(dir_.choice));
        break;
    case ECONNREFUSED:
        set_error_text("no queue at node 0x%08x SAP %u: %s is left from a queue that is gone; "
                       "runtime directory %s (%s)",
                       n, s, path, dir_.path, choice_text(dir_.choice));
        break;
    case EAGAIN:
        set_error_text("the queue at %s is full: its receiver does not read", path);
        break;
    case EINTR:
        set_error_text("a signal interrupted a send that waited for room at %s", path);
        break;
    case EBADF:
        set_error_text("the queue was closed during a send to %s", path);
        break;
    default:
        set_error_text("cannot send to node 0x%08x SAP %u at %s: %s; runtime directory %s (%s)", n,
                       s, path, std::strerror(e), dir_.path, choice_text(dir_.choice));
        break;
    }
}

// The connection is full. A sender must not simply block: the destination
// may itself be blocked sending to us, so while we wait we read our own
// connections into the keep, unless another thread already reads them; then
// we sleep until there is room, or until that reader leaves and we are to
// read in its place. The connection is ours alone, so room in it wakes
// nobody else.
int Queue::wait_writable(int fd) {
    bool reader = false;
    int role = -1;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (closing_) return EBADF;
        reader = role_.take();
        if (!reader) role = role_.sender_blocks();
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {reader ? reader_.fd() : role, POLLIN, 0}};
    const int n = poll(p, p[1].fd >= 0 ? 2 : 1, p[1].fd >= 0 ? -1 : 1);
    const int e = n < 0 ? errno : 0;
    std::unique_lock<std::mutex> lk(mu_);
    if (reader) {
        if (n > 0 && (p[1].revents & POLLIN) != 0) drain_locked(lk);
        role_.leave(oldest_sleeper_locked());
    } else {
        role_.sender_returns(role >= 0 && (p[1].revents & POLLIN) != 0, closing_);
    }
    if (closing_) return EBADF;
    if (e == EINTR) return EINTR;
    return 0;
}

// A Unix socket's connect() waits while the listening socket's backlog is
// full, woken when its receiver takes a connection, for as long as the
// socket's send timeout says; a non-blocking one fails at once with EAGAIN.
int Queue::connect_to(uint32_t node, uint32_t sap, bool wait, int *out) const {
    char path[kPathCap];
    socket_path(path, dir_.path, node, sap);
    sockaddr_un a;
    socket_address(&a, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return errno;
    const int64_t deadline = wait ? now_ns() + timeout_ns(kConnectUnits) : 0;
    int e = 0;
    for (;;) {
        if (wait) {
            const int64_t left = remaining(deadline);
            // A zero timeout would wait without end: the time left, at least 1 us.
            timeval tv{static_cast<time_t>(left / kBillion),
                       static_cast<suseconds_t>(left % kBillion / 1000)};
            if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
                e = errno;
                break;
            }
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
        e = errno;
        if (e == EINTR && (!wait || remaining(deadline) > 0)) {
            e = 0;
            continue;
        }
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) e = kNoBacklog;
        break;
    }
    if (e == 0 && wait && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) e = errno;
    if (e) {
        ::close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

int Queue::acquire_link(uint32_t node, uint32_t sap, bool wait, ConnectionTable::Lease *lease) {
    if (int e = conns_.lease_link(node, sap, lease)) return e;
    if (lease->fd >= 0) return 0;
    // Connecting may wait for the destination to take the connection: not
    // under the table's lock.
    int fd = -1;
    if (int e = connect_to(node, sap, wait, &fd)) return e;
    return conns_.add_link(fd, node, sap, lease);
}

}  // namespace mts
