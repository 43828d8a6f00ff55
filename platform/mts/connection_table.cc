#include "platform/mts/connection_table.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/mts/connection_bounds.h"
#include "platform/mts/deadline.h"
#include "platform/mts/sources.h"

namespace mts {

namespace {

uint64_t tag_of(uint32_t index, uint32_t gen) { return static_cast<uint64_t>(gen) << 32 | index; }
uint32_t index_of(uint64_t tag) { return static_cast<uint32_t>(tag); }
uint32_t gen_of(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }

// The time of a connection's last message, in milliseconds: the coarse
// clock, as idle times are counted in tens of seconds.
int64_t coarse_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kMillion;
}

ConnectionTable::Peer peer_of(int fd) {
    ConnectionTable::Peer p;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        p.uid = cred.uid;
        p.gid = cred.gid;
        p.pid = cred.pid;
    }
    return p;
}

uint32_t refusal_of(Verdict v) {
    switch (v) {
    case Verdict::kUserFull: return MTS_REFUSED_USER;
    case Verdict::kReserve: return MTS_REFUSED_RESERVE;
    case Verdict::kFull: return MTS_REFUSED_FULL;
    default: return MTS_REFUSED_MEMORY;
    }
}

}  // namespace

ConnectionTable::~ConnectionTable() {
    for (uint32_t i = 0; i < cap_; ++i) {
        if (conns_[i].fd < 0) continue;
        ::close(conns_[i].fd);
        if (conns_[i].counted) ConnectionBounds::process().leave(conns_[i].peer.uid);
    }
    std::free(conns_);
}

void ConnectionTable::open(int sources, int listen_fd, uint64_t idle_ms) {
    std::lock_guard<std::mutex> g(mu_);
    sources_ = sources;
    listen_fd_ = listen_fd;
    idle_ms_ = idle_ms;
    closed_ = false;
    listen_paused_ = false;
    link_count_ = 0;
    records_first_ = records_count_ = 0;
    records_waiting_.store(0, std::memory_order_relaxed);
}

void ConnectionTable::close() {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    for (;;) {
        bool busy = false;
        for (uint32_t i = 0; i < cap_; ++i) busy = busy || (conns_[i].fd >= 0 && conns_[i].users != 0);
        if (!busy) break;
        lk.unlock();
        nap();
        lk.lock();
    }
    for (uint32_t i = 0; i < cap_; ++i) {
        if (conns_[i].fd >= 0) close_conn_locked(i);
    }
    link_count_ = 0;
    listen_paused_ = false;
}

bool ConnectionTable::find_link_locked(uint32_t node, uint32_t sap, Lease *lease) {
    for (uint32_t i = 0; i < link_count_; ++i) {
        Conn &c = conns_[links_[i]];
        if (c.node == node && c.sap == sap && !c.ended) {
            ++c.users;
            c.last_use = ++link_clock_;
            *lease = {links_[i], c.fd, c.peer};
            return true;
        }
    }
    return false;
}

int ConnectionTable::lease_link(uint32_t node, uint32_t sap, Lease *lease) {
    std::lock_guard<std::mutex> g(mu_);
    *lease = Lease{};
    if (closed_) return EBADF;
    find_link_locked(node, sap, lease);
    return 0;
}

int ConnectionTable::add_link(int fd, uint32_t node, uint32_t sap, Lease *lease) {
    const Peer peer = peer_of(fd);
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || find_link_locked(node, sap, lease)) {
        // Closed meanwhile, or another thread made the link first.
        ::close(fd);
        return closed_ ? EBADF : 0;
    }
    bool one_off = false;
    // Beyond the limit, the least recently used idle link goes.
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
    if (int e = add_locked(fd, true, node, sap, peer, &index)) {
        ::close(fd);
        return e;
    }
    Conn &c = conns_[index];
    c.ended = one_off;  // a one-off link is closed by its one user
    ++c.users;
    c.last_use = ++link_clock_;
    *lease = {index, fd, peer};
    return 0;
}

bool ConnectionTable::lease(uint64_t tag, Lease *lease) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t index = index_of(tag);
    if (index >= cap_) return false;
    Conn &c = conns_[index];
    if (c.fd < 0 || c.gen != gen_of(tag) || c.ended) return false;
    ++c.users;
    *lease = {index, c.fd, c.peer};
    return true;
}

void ConnectionTable::release(const Lease &lease, bool ended, bool message) {
    if (lease.fd < 0) return;
    std::lock_guard<std::mutex> g(mu_);
    Conn &c = conns_[lease.index];
    if (ended) c.ended = true;
    // A message makes a connection that a peer made the last to be idle.
    if (message && !c.link && !c.shut && !c.ended) {
        if (idle_tail_ == lease.index) {
            c.last_message_ms = coarse_ms();
        } else {
            idle_unlink_locked(lease.index);
            idle_push_locked(lease.index, coarse_ms());
        }
    }
    if (--c.users == 0 && c.ended) close_conn_locked(lease.index);
}

void ConnectionTable::add_accepted(int fd) {
    const Peer peer = peer_of(fd);
    uint32_t held = 0, open = 0;
    const Verdict v = ConnectionBounds::process().admit(peer.uid, &held, &open);
    std::lock_guard<std::mutex> g(mu_);
    if (v != Verdict::kTaken) {
        // Nothing that came on it is read: its peer's calls run out.
        ::close(fd);
        record_locked(refusal_of(v), peer, held, open, 0);
        return;
    }
    uint32_t index = 0;
    if (closed_ || add_locked(fd, false, 0, 0, peer, &index) != 0) {
        ::close(fd);
        ConnectionBounds::process().leave(peer.uid);
        return;
    }
    conns_[index].counted = true;
    idle_push_locked(index, coarse_ms());
}

void ConnectionTable::shut_idle() {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_ms_ == 0 || idle_head_ == kNone) return;
    const int64_t now = coarse_ms();
    while (idle_head_ != kNone) {
        const uint32_t index = idle_head_;
        Conn &c = conns_[index];
        if (now - c.last_message_ms < static_cast<int64_t>(idle_ms_)) break;
        idle_unlink_locked(index);
        c.shut = true;
        // The reader then reads what came before, and the end. Its place is
        // free at once: nothing more comes on it.
        ::shutdown(c.fd, SHUT_RD);
        if (c.counted) ConnectionBounds::process().leave(c.peer.uid);
        c.counted = false;
        record_locked(MTS_CLOSED_IDLE, c.peer, 0, 0, 0);
    }
}

bool ConnectionTable::pause_listening(int err) {
    std::lock_guard<std::mutex> g(mu_);
    if (listen_paused_ || epoll_ctl(sources_, EPOLL_CTL_DEL, listen_fd_, nullptr) != 0) return false;
    listen_paused_ = true;
    record_locked(MTS_REFUSED_DESCRIPTORS, Peer{}, 0, 0, err);
    return true;
}

void ConnectionTable::resume_listening() {
    std::lock_guard<std::mutex> g(mu_);
    if (listen_paused_ && !closed_ && listen_fd_ >= 0 && watch(sources_, listen_fd_, kListenTag) == 0)
        listen_paused_ = false;
}

bool ConnectionTable::take_record(mts_refusal *out) {
    if (records_waiting_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> g(mu_);
    if (records_count_ == 0) return false;
    *out = records_[records_first_];
    records_first_ = (records_first_ + 1) % kMaxRecords;
    records_waiting_.store(--records_count_, std::memory_order_relaxed);
    return true;
}

// One more refusal or closing: counted in the last record when it is of the
// same kind and user, or when there is no room for another.
void ConnectionTable::record_locked(uint32_t what, const Peer &peer, uint32_t held, uint32_t open,
                                    int err) {
    mts_refusal *last = records_count_ ? &records_[(records_first_ + records_count_ - 1) % kMaxRecords] : nullptr;
    if (last && ((last->what == what && last->uid == peer.uid) || records_count_ == kMaxRecords)) {
        ++last->count;
        if (last->what == what && last->uid == peer.uid) {
            last->pid = peer.pid;
            last->held = held;
            last->open = open;
            last->error = err;
        }
        return;
    }
    mts_refusal &r = records_[(records_first_ + records_count_) % kMaxRecords];
    r = mts_refusal{what, peer.uid, peer.pid, 1, held, open, err};
    records_waiting_.store(++records_count_, std::memory_order_relaxed);
}

// A new connection in a free slot, watched in the set. 0 or an errno value
// (the descriptor is then the caller's).
int ConnectionTable::add_locked(int fd, bool link, uint32_t node, uint32_t sap, const Peer &peer,
                                uint32_t *index) {
    if (free_head_ == kNone) {
        // Slots are found by number, never by address, so they may move.
        const uint32_t cap = cap_ ? cap_ * 2 : 8;
        Conn *grown = static_cast<Conn *>(std::malloc(sizeof(Conn) * cap));
        if (!grown) return ENOMEM;
        for (uint32_t k = 0; k < cap; ++k) grown[k] = k < cap_ ? conns_[k] : Conn{};
        // The new slots are free, the lowest first.
        for (uint32_t k = cap; k-- > cap_;) {
            grown[k].next = free_head_;
            free_head_ = k;
        }
        std::free(conns_);
        conns_ = grown;
        cap_ = cap;
    }
    const uint32_t i = free_head_;
    Conn &c = conns_[i];
    uint32_t gen = c.gen + 1;
    if (gen == UINT32_MAX) gen = 1;  // a tag is never all ones
    if (int e = watch(sources_, fd, tag_of(i, gen))) return e;
    free_head_ = c.next;
    c.fd = fd;
    c.gen = gen;
    c.users = 0;
    c.link = link;
    c.ended = false;
    c.counted = false;
    c.shut = false;
    c.node = node;
    c.sap = sap;
    c.last_use = 0;
    c.peer = peer;
    c.prev = c.next = kNone;
    if (link && link_count_ < kMaxLinks) links_[link_count_++] = i;
    *index = i;
    return 0;
}

// Closes an unused connection and frees its slot. A reader that still holds
// its tag finds another generation there.
void ConnectionTable::close_conn_locked(uint32_t index) {
    Conn &c = conns_[index];
    if (c.link) {
        for (uint32_t i = 0; i < link_count_; ++i) {
            if (links_[i] == index) {
                links_[i] = links_[--link_count_];
                break;
            }
        }
    } else if (!c.shut) {
        idle_unlink_locked(index);
    }
    ::close(c.fd);
    if (c.counted) ConnectionBounds::process().leave(c.peer.uid);
    c.fd = -1;
    c.users = 0;
    c.counted = false;
    c.next = free_head_;
    free_head_ = index;
    // A connection freed a descriptor: the listening socket is taken again.
    if (listen_paused_ && listen_fd_ >= 0 && watch(sources_, listen_fd_, kListenTag) == 0)
        listen_paused_ = false;
}

void ConnectionTable::idle_unlink_locked(uint32_t index) {
    Conn &c = conns_[index];
    if (c.prev != kNone) conns_[c.prev].next = c.next;
    else if (idle_head_ == index) idle_head_ = c.next;
    else return;  // not on the list
    if (c.next != kNone) conns_[c.next].prev = c.prev;
    else idle_tail_ = c.prev;
    c.prev = c.next = kNone;
}

void ConnectionTable::idle_push_locked(uint32_t index, int64_t now_ms) {
    Conn &c = conns_[index];
    c.last_message_ms = now_ms;
    c.prev = idle_tail_;
    c.next = kNone;
    if (idle_tail_ != kNone) conns_[idle_tail_].next = index;
    else idle_head_ = index;
    idle_tail_ = index;
}

}  // namespace mts
