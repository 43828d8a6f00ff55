#include "platform/mts/connection_bounds.h"

#include <sys/resource.h>

#include <cstdlib>

namespace mts {

namespace {

// Descriptors a process keeps for itself beyond the connections of its
// peers: its files, its queues' sockets, epoll sets and eventfds, and the
// links of its queues (64 each).
constexpr uint64_t kKept = 256;
// More connections than this are never taken, whatever the limit.
constexpr uint64_t kMostConnections = uint64_t{1} << 20;

}  // namespace

Bounds bounds_for(uint64_t descriptors) {
    Bounds b;
    b.descriptors = descriptors;
    uint64_t total = descriptors > 2 * kKept ? descriptors - kKept : descriptors / 2;
    if (total > kMostConnections) total = kMostConnections;
    b.total = static_cast<uint32_t>(total);
    b.reserve = b.total / 4;
    b.per_user = b.total - b.reserve;
    b.reserve_per_user = b.reserve / 4 > 0 ? b.reserve / 4 : 1;
    return b;
}

ConnectionBounds &ConnectionBounds::process() {
    // Never destroyed: queues may still close connections while the
    // process exits.
    static ConnectionBounds *bounds = new ConnectionBounds;
    return *bounds;
}

ConnectionBounds::~ConnectionBounds() { std::free(users_); }

void ConnectionBounds::update() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    set(lim.rlim_cur == RLIM_INFINITY ? kMostConnections + kKept : lim.rlim_cur);
}

void ConnectionBounds::set(uint64_t descriptors) {
    std::lock_guard<std::mutex> g(mu_);
    bounds_ = bounds_for(descriptors);
}

Bounds ConnectionBounds::bounds() {
    std::lock_guard<std::mutex> g(mu_);
    return bounds_;
}

ConnectionBounds::User *ConnectionBounds::find_locked(uid_t uid) {
    for (uint32_t i = 0; i < count_; ++i)
        if (users_[i].uid == uid) return &users_[i];
    return nullptr;
}

Verdict ConnectionBounds::admit(uid_t uid, uint32_t *held, uint32_t *open) {
    std::lock_guard<std::mutex> g(mu_);
    User *u = find_locked(uid);
    *held = u ? u->held : 0;
    *open = open_;
    if (open_ >= bounds_.total) return Verdict::kFull;
    if (*held >= bounds_.per_user) return Verdict::kUserFull;
    if (open_ >= bounds_.total - bounds_.reserve && *held >= bounds_.reserve_per_user)
        return Verdict::kReserve;
    if (!u) {
        if (count_ == cap_) {
            const uint32_t cap = cap_ ? cap_ * 2 : 8;
            auto *grown = static_cast<User *>(std::realloc(users_, sizeof(User) * cap));
            if (!grown) return Verdict::kNoMemory;
            users_ = grown;
            cap_ = cap;
        }
        u = &users_[count_++];
        *u = {uid, 0};
    }
    *held = ++u->held;
    *open = ++open_;
    return Verdict::kTaken;
}

void ConnectionBounds::leave(uid_t uid) {
    std::lock_guard<std::mutex> g(mu_);
    User *u = find_locked(uid);
    if (!u) return;
    --open_;
    if (--u->held == 0) *u = users_[--count_];
}

}  // namespace mts
