// The process's link to the service: its queue, its runtime directory, and
// when it is made again.
#include "platform/bvinfo/service_link.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <mts.h>
#include "platform/bvinfo/snapshot.h"

namespace bvinfo {

namespace {

// The variables whose values a link was made under; a queue opened now
// would look at the same ones.
constexpr const char *kKeyVariables[] = {"MTS_RUNTIME_DIR", "XDG_RUNTIME_DIR", "MTS_TIMEOUT_SCALE_MS"};
constexpr size_t kKeys = sizeof kKeyVariables / sizeof kKeyVariables[0];

// An unset variable and an empty one choose alike.
const char *value_of(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool same_value(const char *a, const char *b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

}  // namespace

struct Link {
    int queue = -1;
    int dir = -1;
    char *dir_path = nullptr;
    char *key[kKeys] = {};
    uint64_t serial = 0;
    int users = 0;
    bool retired = false;

    ~Link() {
        if (dir >= 0) ::close(dir);
        if (queue >= 0) mts_queue_close(queue);
        std::free(dir_path);
        for (char *k : key) std::free(k);
    }
    bool fits_environment() const {
        for (size_t i = 0; i < kKeys; ++i)
            if (!same_value(key[i], value_of(kKeyVariables[i]))) return false;
        return true;
    }
};

namespace {

// Guards the links: the current one, and every use count.
std::mutex g_mutex;
Link *g_current = nullptr;
uint64_t g_serial = 0;
pthread_once_t g_fork_handlers = PTHREAD_ONCE_INIT;

// A fork waits until no thread is taking or handing back a link, or
// looking in the published file, so that the child finds both locks free;
// the child then forgets the links, whose queues are its parent's (their
// storage stays behind, unused).
void before_fork() {
    lock_mapping_for_fork();
    g_mutex.lock();
}
void after_fork_in_parent() {
    g_mutex.unlock();
    unlock_mapping_after_fork();
}
void after_fork_in_child() {
    if (g_current && g_current->dir >= 0) ::close(g_current->dir);
    g_current = nullptr;
    g_mutex.unlock();
    unlock_mapping_after_fork();
}
void register_fork_handlers() { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

// The runtime directory of `queue`, held open by a descriptor that no swap
// of the path moves, when it is still a directory of the user's or root's
// that nobody else may write (as the transport checked it).
int hold_directory(const char *path) {
    const int fd = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens a link under the lock; null, with errno, when its queue cannot be
// opened or memory ran out.
Link *make_link() {
    Link *l = new (std::nothrow) Link;
    if (!l) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < kKeys; ++i) {
        const char *v = value_of(kKeyVariables[i]);
        if (v && !(l->key[i] = ::strdup(v))) {
            delete l;
            errno = ENOMEM;
            return nullptr;
        }
    }
    l->queue = mts_queue_open(0, 0);
    if (l->queue < 0) {
        const int err = errno;
        delete l;
        errno = err;
        return nullptr;
    }
    char dir[PATH_MAX];
    if (mts_runtime_dir_get(l->queue, dir, sizeof dir) == 0 && (l->dir_path = ::strdup(dir)))
        l->dir = hold_directory(dir);
    l->serial = ++g_serial;
    return l;
}

void release(Link *l) {
    if (--l->users == 0 && l->retired) delete l;
}

}  // namespace

LinkUse::LinkUse() {
    ::pthread_once(&g_fork_handlers, register_fork_handlers);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_current && !g_current->fits_environment()) {
        g_current->retired = true;
        if (g_current->users == 0) delete g_current;
        g_current = nullptr;
    }
    if (!g_current && !(g_current = make_link())) {
        open_errno_ = errno;
        return;
    }
    link_ = g_current;
    ++link_->users;
}

LinkUse::~LinkUse() {
    if (!link_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    release(link_);
}

int LinkUse::queue() const { return link_ ? link_->queue : -1; }
int LinkUse::dir_fd() const { return link_ ? link_->dir : -1; }
const char *LinkUse::dir_path() const { return link_ && link_->dir_path ? link_->dir_path : ""; }
uint64_t LinkUse::serial() const { return link_ ? link_->serial : 0; }

void LinkUse::retire() {
    if (!link_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    link_->retired = true;
    if (g_current == link_) g_current = nullptr;
}

}  // namespace bvinfo
