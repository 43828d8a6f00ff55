#include "platform/mts/queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/mts/capture.h"
#include "platform/mts/error_text.h"
#include "common/writer/stream.h"

namespace mts {

namespace {

// Free SAPs are chosen from this range; services use fixed SAPs below it.
constexpr uint32_t kClientSapFirst = 0x8000;
constexpr uint32_t kClientSapCount = 0x8000;

// Internal outcomes of one read, besides errno values.
constexpr int kMalformed = -1;  // not one of our messages: skipped
constexpr int kNothing = -2;    // close() woke the reader

// Messages up to this size are copied together and sent from the stack.
constexpr size_t kFlatSendMax = 2048;

// Tags of the sources' epoll set beside the connections, which are tagged
// with their slot and generation (never all ones).
constexpr uint64_t kListenTag = UINT64_MAX;
constexpr uint64_t kCloseTag = UINT64_MAX - 1;

constexpr int64_t kMillion = 1000000;
constexpr int64_t kBillion = 1000000000;

std::atomic<uint32_t> g_sap_cursor{0};

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kBillion + ts.tv_nsec;
}

// Time left until deadline: kNoLimit, or 0 and up.
int64_t remaining(int64_t deadline) {
    if (deadline == kNoLimit) return kNoLimit;
    const int64_t left = deadline - now_ns();
    return left > 0 ? left : 0;
}

void nap() {
    struct timespec ts = {0, kMillion};
    nanosleep(&ts, nullptr);
}

// path fits: the runtime directory was measured when the queue opened.
void fill_address(sockaddr_un *a, const char *path) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    const size_t len = strnlen(path, sizeof a->sun_path - 1);
    std::memcpy(a->sun_path, path, len);
}

uint64_t tag_of(uint32_t index, uint32_t gen) { return static_cast<uint64_t>(gen) << 32 | index; }
uint32_t index_of(uint64_t tag) { return static_cast<uint32_t>(tag); }
uint32_t gen_of(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }

// An epoll_wait timeout in milliseconds, rounded up: a wait never ends
// before its deadline.
int wait_ms(int64_t timeout_ns) {
    if (timeout_ns == kNoLimit) return -1;
    const int64_t ms = (timeout_ns + kMillion - 1) / kMillion;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int watch(int ep, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

// A socket file whose socket is gone: connecting to it is refused.
bool is_stale(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un a;
    fill_address(&a, path);
    const bool stale = connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
                       errno == ECONNREFUSED;
    ::close(probe);
    return stale;
}

// Openers hold the runtime directory's lock only while they look at one
// socket: one that holds it longer has stopped (SIGSTOP, a debugger), and
// is waited for no longer than this, so that no open waits for it for good.
constexpr int64_t kLockPatienceNs = 1000 * kMillion;

bool lock_briefly(int fd) {
    const int64_t until = now_ns() + kLockPatienceNs;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (now_ns() >= until) return false;
        nap();
    }
    return true;
}

// What stands at a socket's path when it is not a socket: named, so that
// a file or link there is not taken for a queue.
const char *not_a_socket(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISSOCK(st.st_mode)) return nullptr;
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        return stat(path, &target) == 0 ? "a symbolic link" : "a dangling symbolic link";
    }
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    return "a device";
}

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

    scratch_ = static_cast<unsigned char *>(std::malloc(kMaxDatagram));
    if (!scratch_) {
        set_error_text("no memory for the queue's receive buffer");
        return ENOMEM;
    }
    int e = open_sources();
    if (e == 0) e = bind_listener(&sap);
    if (e != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (sources_fd_ >= 0) ::close(sources_fd_);
        if (close_fd_ >= 0) ::close(close_fd_);
        listen_fd_ = sources_fd_ = close_fd_ = -1;
        std::free(scratch_);
        scratch_ = nullptr;
        return e;
    }

    sap_ = sap;
    owner_ = getpid();
    ready_count_ = ready_at_ = 0;
    listen_paused_ = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = false;
        reading_ = false;
        keep_.set_limits(settings_.keep_messages, settings_.keep_bytes);
        next_number_ = tokens_.first_number();
        in_burst_ = false;
        dropped_ = dropped_bytes_ = unsolicited_ = waiter_steps_ = 0;
        blocked_senders_ = 0;
    }
    {
        std::lock_guard<std::mutex> g(conn_mu_);
        conns_closed_ = false;
        link_count_ = 0;
    }
    open_.store(true, std::memory_order_release);
    return 0;
}

// The set that the reader waits on, and the eventfd with which close()
// wakes it.
int Queue::open_sources() {
    sources_fd_ = epoll_create1(EPOLL_CLOEXEC);
    close_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int e = sources_fd_ < 0 || close_fd_ < 0 ? errno : watch(sources_fd_, close_fd_, kCloseTag);
    if (e) set_error_text("cannot make the queue's descriptors: %s", std::strerror(e));
    return e;
}

// The queue's name: a listening socket at its address. A queue in a
// directory that root shares with one of the user's groups has none; its
// SAP, when it asks for a free one, is only what its messages say they come
// from.
int Queue::bind_listener(uint32_t *sap) {
    if (dir_.foreign) {
        if (*sap != 0) {
            set_error_text("node 0x%08x SAP %u cannot be opened in runtime directory %s (%s): it "
                           "belongs to root and is shared with group %u, whose members only reach "
                           "the queues there",
                           static_cast<unsigned>(node_), static_cast<unsigned>(*sap), dir_.path,
                           choice_text(dir_.choice), static_cast<unsigned>(dir_.group));
            return EACCES;
        }
        const uint32_t r = tokens_.token_of(g_sap_cursor.fetch_add(1, std::memory_order_relaxed));
        *sap = kClientSapFirst + r % kClientSapCount;
        return 0;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int e = errno;
        set_error_text("cannot make a socket for a queue: %s", std::strerror(e));
        return e;
    }
    int e = *sap != 0 ? bind_at(fd, *sap) : bind_free_sap(fd, sap);
    if (e == 0) e = share_with_group(path_);
    if (e == 0 && ::listen(fd, SOMAXCONN) != 0) {
        e = errno;
        set_error_text("cannot listen on the queue's socket %s: %s", path_, std::strerror(e));
    }
    if (e == 0) e = watch(sources_fd_, fd, kListenTag);
    if (e != 0) {
        if (path_[0]) unlink(path_);
        ::close(fd);
        path_[0] = '\0';
        return e;
    }
    listen_fd_ = fd;
    return 0;
}

// In a directory that root shares with a group, a socket of root's is for
// that group when the process serves it, else for root alone. Its group is
// changed only when it is not that group already: that needs no privilege
// where the process is in the group (and a service manager may forbid chown
// altogether).
int Queue::share_with_group(const char *path) const {
    if (!dir_.shared) return 0;
    const bool serve = settings_.serve_group;
    struct stat st;
    const bool regroup = serve && (lstat(path, &st) != 0 || st.st_gid != dir_.group);
    if ((regroup && chown(path, static_cast<uid_t>(-1), dir_.group) != 0) ||
        chmod(path, serve ? 0660 : 0600) != 0) {
        const int e = errno;
        set_error_text("cannot give the queue's socket %s to group %u: %s", path,
                       static_cast<unsigned>(dir_.group), std::strerror(e));
        return e;
    }
    return 0;
}

int Queue::bind_free_sap(int fd, uint32_t *sap) {
    // Each process starts at its own place in the range and walks on from
    // there, so that concurrent openers rarely meet.
    const uint32_t start = static_cast<uint32_t>(getpid()) * 2654435761u +
                           g_sap_cursor.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < kClientSapCount; ++i) {
        const uint32_t candidate = kClientSapFirst + (start + i) % kClientSapCount;
        const int e = bind_at(fd, candidate);
        if (e == 0) *sap = candidate;
        if (e != EADDRINUSE) return e;
    }
    set_error_text("no free client SAP on node 0x%08x: all %u are taken in runtime directory %s",
                   static_cast<unsigned>(node_), static_cast<unsigned>(kClientSapCount),
                   dir_.path);
    return EADDRNOTAVAIL;
}

int Queue::bind_at(int fd, uint32_t sap) {
    char path[kPathCap];
    socket_path(path, dir_.path, node_, sap);
    sockaddr_un a;
    fill_address(&a, path);
    int e = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        e = errno;
        if (e == EADDRINUSE) e = reclaim_stale(fd, path, sap);
    }
    if (e == 0)
        std::memcpy(path_, path, sizeof path_);
    else if (e != EADDRINUSE)
        set_error_text("cannot bind the queue's socket %s: %s; runtime directory %s (%s)", path,
                       std::strerror(e), dir_.path, choice_text(dir_.choice));
    return e;
}

// A socket file left by a queue that was never closed (its process died)
// is taken over. The runtime directory's lock file makes the check and the
// takeover one step, so that two openers cannot both take over one name and
// a live socket is never unlinked. EADDRINUSE, with the error text, when
// the name cannot be taken.
int Queue::reclaim_stale(int fd, const char *path, uint32_t sap) {
    const unsigned node = static_cast<unsigned>(node_);
    if (const char *what = not_a_socket(path)) {
        // Nothing the transport made: left for whoever put it there.
        set_error_text("node 0x%08x SAP %u cannot be opened: %s is %s, not a queue's socket; "
                       "remove it",
                       node, static_cast<unsigned>(sap), path, what);
        return EADDRINUSE;
    }
    char lock_path[kPathCap + sizeof "/.lock"];
    std::snprintf(lock_path, sizeof lock_path, "%s/.lock", dir_.path);
    const int lock = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        const int e = errno;
        set_error_text("node 0x%08x SAP %u: cannot take over the socket %s: its lock file %s: %s",
                       node, static_cast<unsigned>(sap), path, lock_path, std::strerror(e));
        return EADDRINUSE;
    }
    int e = EADDRINUSE;
    if (!lock_briefly(lock)) {
        set_error_text("node 0x%08x SAP %u: cannot look at the socket %s: another process keeps "
                       "the runtime directory's lock %s",
                       node, static_cast<unsigned>(sap), path, lock_path);
        ::close(lock);
        return e;
    }
    const bool live = !is_stale(path);
    if (!live && unlink(path) == 0) {
        sockaddr_un a;
        fill_address(&a, path);
        e = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
    }
    flock(lock, LOCK_UN);
    ::close(lock);
    if (e == EADDRINUSE)
        set_error_text(live ? "node 0x%08x SAP %u is taken: a live queue holds %s"
                            : "node 0x%08x SAP %u: cannot take over the stale socket %s",
                       node, static_cast<unsigned>(sap), path);
    return e;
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
        eventfd_write(close_fd_, 1);
        if (role_fd_ >= 0) eventfd_write(role_fd_, 1);
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!reading_ && !waiters_head_ && blocked_senders_ == 0) break;
        }
        nap();
    }
    close_conns();
    if (listen_fd_ >= 0) {
        if (owner_ == getpid()) unlink(path_);
        ::close(listen_fd_);
    }
    ::close(sources_fd_);
    ::close(close_fd_);
    listen_fd_ = sources_fd_ = close_fd_ = -1;
    path_[0] = '\0';
    {
        std::lock_guard<std::mutex> g(mu_);
        keep_.clear();
        awaiting_.clear();
        waited_.clear();
        replied_.clear();
        if (ep_fd_ >= 0) ::close(ep_fd_);
        if (ev_fd_ >= 0) ::close(ev_fd_);
        if (role_fd_ >= 0) ::close(role_fd_);
        ep_fd_ = ev_fd_ = role_fd_ = -1;
    }
    std::free(scratch_);
    scratch_ = nullptr;
    return 0;
}

void Queue::forget_name() {
    // Only the process that opened the queue names it; a forked child that
    // inherited it must not remove its parent's socket.
    if (is_open() && listen_fd_ >= 0 && owner_ == getpid()) unlink(path_);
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
        int e = watch(ep, sources_fd_, 0);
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
// One thread at a time holds the reader role and reads the socket; every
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
        if (!reading_) {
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
    reading_ = true;
    int result = 0;
    for (bool first = true;; first = false) {
        if (!first) left = remaining(deadline);
        const bool dontwait = nowait || left == 0;
        lk.unlock();
        Node *n = nullptr;
        const int rc = read_one(dontwait ? 0 : left, &n);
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
    reading_ = false;
    pass_reader_role_locked();
    return result;
}

// Reads one message into a new node, from the connections that were ready
// at the last look or, when none of them has one, from those that become
// ready within timeout_ns (0: only what is there). 0 with *out, EAGAIN when
// nothing came, kMalformed, kNothing, or an errno value.
int Queue::read_one(int64_t timeout_ns, Node **out) {
    bool waited = false, accepted = false;
    for (;;) {
        while (ready_at_ < ready_count_) {
            const uint64_t tag = ready_[ready_at_++].data.u64;
            if (tag == kCloseTag) return kNothing;
            if (tag == kListenTag) {
                // A new connection carries what was sent on it already:
                // looked at once more before this read gives up.
                accept_all();
                accepted = true;
                continue;
            }
            const int rc = read_conn(tag, out);
            if (rc != EAGAIN) {
                // A connection with more to read comes again at the next
                // look; the others ready now go first.
                return rc;
            }
        }
        if (waited && !accepted) return EAGAIN;
        const int n =
            epoll_wait(sources_fd_, ready_, kReadyMax, waited ? 0 : wait_ms(timeout_ns));
        accepted = false;
        if (n < 0) return errno;
        ready_count_ = n;
        ready_at_ = 0;
        waited = true;
    }
}

// One message from the connection of `tag`: 0 with *out, EAGAIN when it has
// none (or has ended, or is no longer that connection), kMalformed, or an
// errno value.
int Queue::read_conn(uint64_t tag, Node **out) {
    Lease lease;
    if (!acquire_conn(tag, &lease)) return EAGAIN;
    // recv into one flat buffer is cheaper than recvmsg with a header iovec.
    // MSG_TRUNC makes it return the message's real length, so that one too
    // long for us is recognised.
    const ssize_t r = recv(lease.fd, scratch_, kMaxDatagram, MSG_TRUNC | MSG_DONTWAIT);
    const int e = r < 0 ? errno : 0;
    // An empty read is the end: every message has a header. A connection
    // that failed is given up too.
    const bool ended = r == 0 || (r < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR);
    release(lease, ended);
    if (r <= 0) return EAGAIN;
    const size_t got = static_cast<size_t>(r);
    WireHeader h;
    if (got < sizeof h || got > kMaxDatagram) return kMalformed;
    std::memcpy(&h, scratch_, sizeof h);
    if (h.magic != kWireMagic) return kMalformed;
    const uint32_t size = static_cast<uint32_t>(got - sizeof h);
    capture_received(node_, sap_, h, scratch_ + sizeof h, size);
    Node *n = node_alloc(size);
    if (!n) return ENOMEM;
    n->opcode = h.opcode;
    n->token = h.token;
    n->flags = h.flags;
    n->src_node = h.src_node;
    n->src_sap = h.src_sap;
    n->reply_key = h.reply_key();
    n->via_queue = this;
    n->via = tag;
    n->via_epoch = epoch_;
    if (size) std::memcpy(n->payload(), scratch_ + sizeof h, size);
    *out = n;
    return 0;
}

// Takes every connection that waits on the listening socket. Out of
// descriptors, the socket is left alone until a connection ends.
void Queue::accept_all() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                std::lock_guard<std::mutex> g(conn_mu_);
                if (!listen_paused_ && epoll_ctl(sources_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr) == 0)
                    listen_paused_ = true;
            }
            if (e == EINTR || e == ECONNABORTED) continue;
            return;
        }
        std::lock_guard<std::mutex> g(conn_mu_);
        uint32_t index = 0;
        if (add_conn_locked(fd, false, 0, 0, &index) != 0) ::close(fd);
    }
}

void Queue::drain_locked(std::unique_lock<std::mutex> &lk) {
    for (;;) {
        lk.unlock();
        Node *n = nullptr;
        const int rc = read_one(0, &n);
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
        path_, count, bytes, settings_.keep_messages, settings_.keep_bytes);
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
    if (reading_) return;
    if (waiters_head_) waiters_head_->parker.wake();
    else if (blocked_senders_ > 0 && role_fd_ >= 0) eventfd_write(role_fd_, 1);
}

// ---- sending --------------------------------------------------------------------

int Queue::transmit(uint32_t node, uint32_t sap, const WireHeader &h, const void *buf,
                    uint32_t len, bool wait) {
    int result = 0;
    // A link whose destination went away since it was made is made again
    // once: a new queue may have taken the address.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Lease lease;
        result = acquire_link(node, sap, &lease);
        if (result) break;
        result = send_on(lease.fd, h, buf, len, wait);
        const bool gone = result == EPIPE || result == ECONNRESET || result == ENOTCONN ||
                          result == ECONNREFUSED;
        release(lease, gone);
        if (!gone) break;
    }
    if (result == EPIPE || result == ECONNRESET || result == ENOTCONN) result = ECONNREFUSED;
    if (result) describe_send_failure(node, sap, result);
    return result;
}

int Queue::transmit_answer(const Node &request, uint32_t node, uint32_t sap, const WireHeader &h,
                           const void *buf, uint32_t len, bool wait) {
    Lease lease;
    if (request.via_queue == this && request.via_epoch == epoch_ && request.via != 0 &&
        acquire_conn(request.via, &lease)) {
        const int e = send_on(lease.fd, h, buf, len, wait);
        const bool gone = e == EPIPE || e == ECONNRESET || e == ENOTCONN;
        release(lease, gone);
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
        if (!reading_) {
            reading_ = reader = true;
        } else {
            if (role_fd_ < 0) role_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            role = role_fd_;
            ++blocked_senders_;
        }
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {reader ? sources_fd_ : role, POLLIN, 0}};
    const int n = poll(p, p[1].fd >= 0 ? 2 : 1, p[1].fd >= 0 ? -1 : 1);
    const int e = n < 0 ? errno : 0;
    std::unique_lock<std::mutex> lk(mu_);
    if (reader) {
        if (n > 0 && (p[1].revents & POLLIN) != 0) drain_locked(lk);
        reading_ = false;
        pass_reader_role_locked();
    } else {
        --blocked_senders_;
        if (role >= 0 && (p[1].revents & POLLIN) != 0 && !closing_) {
            eventfd_t v;
            eventfd_read(role, &v);
        }
    }
    if (closing_) return EBADF;
    if (e == EINTR) return EINTR;
    return 0;
}

// A connected socket to (node, sap). 0 or an errno value.
int Queue::connect_to(uint32_t node, uint32_t sap, int *out) const {
    char path[kPathCap];
    socket_path(path, dir_.path, node, sap);
    sockaddr_un a;
    fill_address(&a, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int e = 0;
    while (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        e = errno;
        if (e != EINTR) break;
        e = 0;
    }
    if (e == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) e = errno;
    if (e) {
        ::close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

int Queue::acquire_link(uint32_t node, uint32_t sap, Lease *lease) {
    auto find_locked = [&]() {
        for (uint32_t i = 0; i < link_count_; ++i) {
            Conn &c = conns_[links_[i]];
            if (c.node == node && c.sap == sap && !c.ended) {
                ++c.users;
                c.last_use = ++link_clock_;
                *lease = {links_[i], c.fd};
                return true;
            }
        }
        return false;
    };
    {
        std::lock_guard<std::mutex> g(conn_mu_);
        if (conns_closed_) return EBADF;
        if (find_locked()) return 0;
    }
    // Connecting may wait for the destination to take the connection: not
    // under the lock.
    int fd = -1;
    if (int e = connect_to(node, sap, &fd)) return e;
    std::lock_guard<std::mutex> g(conn_mu_);
    if (conns_closed_ || find_locked()) {
        // Closed meanwhile, or another thread made the link first.
        ::close(fd);
        return conns_closed_ ? EBADF : 0;
    }
    bool one_off = false;
    // Beyond the limit, the least recently used idle link goes. Answers
    // that its destination still owes come to the queue's address instead.
    if (link_count_ == kMaxLinks) {
        int victim = -1;
        for (uint32_t i = 0; i < link_count_; ++i) {
            const Conn &c = conns_[links_[i]];
            if (c.users == 0 && (victim < 0 || c.last_use < conns_[links_[victim]].last_use))
                victim = static_cast<int>(i);
        }
        if (victim >= 0) {
            const uint32_t slot = links_[victim];
            conns_[slot].ended = true;
            close_conn_locked(slot);
        } else {
            one_off = true;  // every link is in use this very moment
        }
    }
    uint32_t index = 0;
    if (int e = add_conn_locked(fd, true, node, sap, &index)) {
        ::close(fd);
        return e;
    }
    Conn &c = conns_[index];
    c.ended = one_off;  // a one-off link is closed by its one user
    ++c.users;
    c.last_use = ++link_clock_;
    *lease = {index, fd};
    return 0;
}

bool Queue::acquire_conn(uint64_t tag, Lease *lease) {
    std::lock_guard<std::mutex> g(conn_mu_);
    const uint32_t index = index_of(tag);
    if (index >= conn_cap_) return false;
    Conn &c = conns_[index];
    if (c.fd < 0 || c.gen != gen_of(tag) || c.ended) return false;
    ++c.users;
    *lease = {index, c.fd};
    return true;
}

// Gives a lease back; `ended` says that the connection is over (its peer
// closed it, or it failed), and it is closed once nobody uses it.
void Queue::release(const Lease &lease, bool ended) {
    if (lease.fd < 0) return;
    std::lock_guard<std::mutex> g(conn_mu_);
    Conn &c = conns_[lease.index];
    if (ended) c.ended = true;
    if (--c.users == 0 && c.ended) close_conn_locked(lease.index);
}

// A new connection in a free slot, watched by the reader. 0 or an errno
// value (the descriptor is then the caller's).
int Queue::add_conn_locked(int fd, bool link, uint32_t node, uint32_t sap, uint32_t *index) {
    uint32_t i = 0;
    while (i < conn_cap_ && conns_[i].fd >= 0) ++i;
    if (i == conn_cap_) {
        // Slots are found by number, never by address, so they may move.
        const uint32_t cap = conn_cap_ ? conn_cap_ * 2 : 8;
        Conn *grown = static_cast<Conn *>(std::malloc(sizeof(Conn) * cap));
        if (!grown) return ENOMEM;
        for (uint32_t k = 0; k < cap; ++k) grown[k] = k < conn_cap_ ? conns_[k] : Conn{};
        std::free(conns_);
        conns_ = grown;
        conn_cap_ = cap;
    }
    Conn &c = conns_[i];
    c.fd = fd;
    ++c.gen;
    if (c.gen == UINT32_MAX) c.gen = 1;  // a tag is never all ones
    c.users = 0;
    c.link = link;
    c.ended = false;
    c.node = node;
    c.sap = sap;
    c.last_use = 0;
    if (int e = watch(sources_fd_, fd, tag_of(i, c.gen))) {
        c.fd = -1;
        return e;
    }
    if (link && link_count_ < kMaxLinks) links_[link_count_++] = i;
    *index = i;
    return 0;
}

// Closes an unused connection and frees its slot. A reader that still holds
// its tag finds another generation there.
void Queue::close_conn_locked(uint32_t index) {
    Conn &c = conns_[index];
    if (c.link) {
        for (uint32_t i = 0; i < link_count_; ++i) {
            if (links_[i] == index) {
                links_[i] = links_[--link_count_];
                break;
            }
        }
    }
    ::close(c.fd);
    c.fd = -1;
    c.users = 0;
    // A connection freed a descriptor: the listening socket is taken again.
    if (listen_paused_ && listen_fd_ >= 0 && watch(sources_fd_, listen_fd_, kListenTag) == 0)
        listen_paused_ = false;
}

void Queue::close_conns() {
    std::unique_lock<std::mutex> lk(conn_mu_);
    conns_closed_ = true;
    for (;;) {
        bool busy = false;
        for (uint32_t i = 0; i < conn_cap_; ++i) busy = busy || (conns_[i].fd >= 0 && conns_[i].users != 0);
        if (!busy) break;
        lk.unlock();
        nap();
        lk.lock();
    }
    for (uint32_t i = 0; i < conn_cap_; ++i) {
        if (conns_[i].fd >= 0) ::close(conns_[i].fd);
        conns_[i].fd = -1;
    }
    link_count_ = 0;
}

}  // namespace mts
