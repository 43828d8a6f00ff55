// The bounds on the connections that peers make to a process's queues, one
// count for all of its queues: each such connection holds one of the
// process's descriptors, and a user who held them all would leave every
// other user unserved (and, out of descriptors, a queue takes no new
// connection at all).
//
// From the process's limit of open descriptors L (RLIMIT_NOFILE, as it is
// when a queue opens):
// - the process takes at most T = L - 256 connections (L / 2 for an L of
//   512 or less), keeping the rest for its own files, its queues' sockets
//   and their links;
// - one user (the peer's uid, as the kernel tells it) holds at most
//   T - T / 4 of them;
// - the last R = T / 4 are a reserve: once T - R are open, a connection is
//   taken only from a user that holds fewer than R / 4.
// So while one user holds as many as one user may, R stay for the others,
// and at least four more users get a share of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

namespace mts {

struct Bounds {
    uint64_t descriptors = 0;  // the limit they come from
    uint32_t total = 0;
    uint32_t per_user = 0;
    uint32_t reserve = 0;
    uint32_t reserve_per_user = 0;  // a user who holds this many takes none of the reserve
};

// The bounds for a limit of `descriptors` open descriptors.
Bounds bounds_for(uint64_t descriptors);

// Whether a connection is taken, and if not, why.
enum class Verdict {
    kTaken,
    kUserFull,   // its user holds per_user
    kReserve,    // only the reserve is left, and its user holds reserve_per_user
    kFull,       // total are open
    kNoMemory,   // its user cannot be counted
};

class ConnectionBounds {
  public:
    // The process's one count.
    static ConnectionBounds &process();

    ConnectionBounds() = default;
    ConnectionBounds(const ConnectionBounds &) = delete;
    ConnectionBounds &operator=(const ConnectionBounds &) = delete;
    ~ConnectionBounds();

    // The bounds again from the process's descriptor limit now.
    void update();
    // The same from a given limit (for the tests of the parts).
    void set(uint64_t descriptors);
    Bounds bounds();

    // A new connection of `uid`: counted when taken. *held is what the user
    // holds (with it, when taken), *open the connections open.
    Verdict admit(uid_t uid, uint32_t *held, uint32_t *open);
    // A connection that admit() took has been closed.
    void leave(uid_t uid);

  private:
    struct User {
        uid_t uid;
        uint32_t held;
    };
    User *find_locked(uid_t uid);

    // Guarded by mu_. Users are few (each holds a connection at least), so
    // they are found by a walk.
    std::mutex mu_;
    Bounds bounds_ = bounds_for(1024);
    uint32_t open_ = 0;
    User *users_ = nullptr;
    uint32_t count_ = 0;
    uint32_t cap_ = 0;
};

}  // namespace mts
