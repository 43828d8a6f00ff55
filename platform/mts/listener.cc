#include "platform/mts/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/mts/deadline.h"
#include "platform/mts/error_text.h"
#include "platform/mts/sources.h"

namespace mts {

namespace {

// Free SAPs are chosen from this range; services use fixed SAPs below it.
constexpr uint32_t kClientSapFirst = 0x8000;
constexpr uint32_t kClientSapCount = 0x8000;

std::atomic<uint32_t> g_sap_cursor{0};

// A socket file whose socket is gone: connecting to it is refused.
bool is_stale(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un a;
    socket_address(&a, path);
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

int Listener::open(const RuntimeDir &dir, bool serve_group, const Tokens &tokens, uint32_t node,
                   uint32_t *sap, int sources) {
    dir_ = &dir;
    serve_group_ = serve_group;
    node_ = node;
    if (dir.foreign) {
        if (*sap != 0) {
            set_error_text("node 0x%08x SAP %u cannot be opened in runtime directory %s (%s): it "
                           "belongs to root and is shared with group %u, whose members only reach "
                           "the queues there",
                           static_cast<unsigned>(node), static_cast<unsigned>(*sap), dir.path,
                           choice_text(dir.choice), static_cast<unsigned>(dir.group));
            return EACCES;
        }
        const uint32_t r = tokens.token_of(g_sap_cursor.fetch_add(1, std::memory_order_relaxed));
        *sap = kClientSapFirst + r % kClientSapCount;
        owner_ = getpid();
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
    if (e == 0) e = watch(sources, fd, kListenTag);
    if (e != 0) {
        if (path_[0]) unlink(path_);
        ::close(fd);
        path_[0] = '\0';
        return e;
    }
    fd_ = fd;
    owner_ = getpid();
    return 0;
}

void Listener::close() {
    if (fd_ >= 0) {
        if (owner_ == getpid()) unlink(path_);
        ::close(fd_);
    }
    fd_ = -1;
    path_[0] = '\0';
}

void Listener::forget_name() const {
    if (fd_ >= 0 && owner_ == getpid()) unlink(path_);
}

// In a directory that root shares with a group, a socket of root's is for
// that group when the process serves it, else for root alone. Its group is
// changed only when it is not that group already: that needs no privilege
// where the process is in the group (and a service manager may forbid chown
// altogether).
int Listener::share_with_group(const char *path) const {
    if (!dir_->shared) return 0;
    const bool serve = serve_group_;
    struct stat st;
    const bool regroup = serve && (lstat(path, &st) != 0 || st.st_gid != dir_->group);
    if ((regroup && chown(path, static_cast<uid_t>(-1), dir_->group) != 0) ||
        chmod(path, serve ? 0660 : 0600) != 0) {
        const int e = errno;
        set_error_text("cannot give the queue's socket %s to group %u: %s", path,
                       static_cast<unsigned>(dir_->group), std::strerror(e));
        return e;
    }
    return 0;
}

int Listener::bind_free_sap(int fd, uint32_t *sap) {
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
                   dir_->path);
    return EADDRNOTAVAIL;
}

int Listener::bind_at(int fd, uint32_t sap) {
    char path[kPathCap];
    socket_path(path, dir_->path, node_, sap);
    sockaddr_un a;
    socket_address(&a, path);
    int e = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        e = errno;
        if (e == EADDRINUSE) e = reclaim_stale(fd, path, sap);
    }
    if (e == 0)
        std::memcpy(path_, path, sizeof path_);
    else if (e != EADDRINUSE)
        set_error_text("cannot bind the queue's socket %s: %s; runtime directory %s (%s)", path,
                       std::strerror(e), dir_->path, choice_text(dir_->choice));
    return e;
}

// A socket file left by a queue that was never closed (its process died)
// is taken over. The runtime directory's lock file makes the check and the
// takeover one step, so that two openers cannot both take over one name and
// a live socket is never unlinked. EADDRINUSE, with the error text, when
// the name cannot be taken.
int Listener::reclaim_stale(int fd, const char *path, uint32_t sap) {
    const unsigned node = static_cast<unsigned>(node_);
    if (const char *what = not_a_socket(path)) {
        // Nothing the transport made: left for whoever put it there.
        set_error_text("node 0x%08x SAP %u cannot be opened: %s is %s, not a queue's socket; "
                       "remove it",
                       node, static_cast<unsigned>(sap), path, what);
        return EADDRINUSE;
    }
    char lock_path[kPathCap + sizeof "/.lock"];
    std::snprintf(lock_path, sizeof lock_path, "%s/.lock", dir_->path);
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
        socket_address(&a, path);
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

}  // namespace mts
