#include "platform/mts/connection_table.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/mts/deadline.h"
#include "platform/mts/sources.h"

namespace mts {

namespace {

uint64_t tag_of(uint32_t index, uint32_t gen) { return static_cast<uint64_t>(gen) << 32 | index; }
uint32_t index_of(uint64_t tag) { return static_cast<uint32_t>(tag); }
uint32_t gen_of(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }

// The user of the process at the other end, as the kernel recorded it when
// the connection was made.
uint32_t peer_uid(int fd) {
    ucred who{};
    socklen_t len = sizeof who;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0 || len != sizeof who)
        return ConnectionTable::kNoUser;
    return static_cast<uint32_t>(who.uid);
}

}  // namespace

ConnectionTable::~ConnectionTable() {
    for (uint32_t i = 0; i < cap_; ++i) {
        if (conns_[i].fd >= 0) ::close(conns_[i].fd);
    }
    std::free(conns_);
}

void ConnectionTable::open(int sources, int listen_fd) {
    std::lock_guard<std::mutex> g(mu_);
    sources_ = sources;
    listen_fd_ = listen_fd;
    closed_ = false;
    listen_paused_ = false;
    link_count_ = 0;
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
        if (conns_[i].fd >= 0) ::close(conns_[i].fd);
        conns_[i].fd = -1;
    }
    link_count_ = 0;
}

bool ConnectionTable::find_link_locked(uint32_t node, uint32_t sap, Lease *lease) {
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
}

int ConnectionTable::lease_link(uint32_t node, uint32_t sap, Lease *lease) {
    std::lock_guard<std::mutex> g(mu_);
    *lease = Lease{};
    if (closed_) return EBADF;
    find_link_locked(node, sap, lease);
    return 0;
}

int ConnectionTable::add_link(int fd, uint32_t node, uint32_t sap, Lease *lease) {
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
    if (int e = add_locked(fd, true, node, sap, &index)) {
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

bool ConnectionTable::lease(uint64_t tag, Lease *lease) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t index = index_of(tag);
    if (index >= cap_) return false;
    Conn &c = conns_[index];
    if (c.fd < 0 || c.gen != gen_of(tag) || c.ended) return false;
    ++c.users;
    *lease = {index, c.fd, c.uid};
    return true;
}

void ConnectionTable::release(const Lease &lease, bool ended) {
    if (lease.fd < 0) return;
    std::lock_guard<std::mutex> g(mu_);
    Conn &c = conns_[lease.index];
    if (ended) c.ended = true;
    if (--c.users == 0 && c.ended) close_conn_locked(lease.index);
}

void ConnectionTable::add_accepted(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    uint32_t index = 0;
    if (add_locked(fd, false, 0, 0, &index) != 0) ::close(fd);
}

bool ConnectionTable::pause_listening() {
    std::lock_guard<std::mutex> g(mu_);
    if (listen_paused_ || epoll_ctl(sources_, EPOLL_CTL_DEL, listen_fd_, nullptr) != 0) return false;
    listen_paused_ = true;
    return true;
}

void ConnectionTable::resume_listening() {
    std::lock_guard<std::mutex> g(mu_);
    if (listen_paused_ && !closed_ && listen_fd_ >= 0 && watch(sources_, listen_fd_, kListenTag) == 0)
        listen_paused_ = false;
}

// A new connection in a free slot, watched in the set. 0 or an errno value
// (the descriptor is then the caller's).
int ConnectionTable::add_locked(int fd, bool link, uint32_t node, uint32_t sap, uint32_t *index) {
    uint32_t i = 0;
    while (i < cap_ && conns_[i].fd >= 0) ++i;
    if (i == cap_) {
        // Slots are found by number, never by address, so they may move.
        const uint32_t cap = cap_ ? cap_ * 2 : 8;
        Conn *grown = static_cast<Conn *>(std::malloc(sizeof(Conn) * cap));
        if (!grown) return ENOMEM;
        for (uint32_t k = 0; k < cap; ++k) grown[k] = k < cap_ ? conns_[k] : Conn{};
        std::free(conns_);
        conns_ = grown;
        cap_ = cap;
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
    c.uid = peer_uid(fd);
    if (int e = watch(sources_, fd, tag_of(i, c.gen))) {
        c.fd = -1;
        return e;
    }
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
    }
    ::close(c.fd);
    c.fd = -1;
    c.users = 0;
    // A connection freed a descriptor: the listening socket is taken again.
    if (listen_paused_ && listen_fd_ >= 0 && watch(sources_, listen_fd_, kListenTag) == 0)
        listen_paused_ = false;
}

}  // namespace mts
