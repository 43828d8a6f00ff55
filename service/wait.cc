// bootvard's one descriptor set: epoll over the signal descriptor, the
// queues' descriptors and an inotify descriptor that watches the store's
// folders.
#include "service/wait.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/store/file_io.h"

namespace bvd {

namespace {

// Tags of the set's entries beside the queues, which are tagged with their
// index.
constexpr uint64_t kSignalTag = UINT64_MAX;
constexpr uint64_t kStoreTag = UINT64_MAX - 1;
constexpr uint64_t kTapsTag = UINT64_MAX - 2;

// Everything that can change what the store's path names or holds: its
// entry written, replaced, renamed, removed or given other attributes, and
// the folder itself going away.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
// Reports after which a watch must be made again: its folder went away or
// moved. (A full queue of reports, IN_Q_OVERFLOW, comes without a watch.)
constexpr uint32_t kWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr int kEventsAtOnce = 8;

int add(int epoll_fd, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

Wait::~Wait() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

int Wait::add_signals(int signal_fd, std::string &why) {
    if (add(epoll_fd_, signal_fd, kSignalTag) != 0) {
        why = std::string("cannot wait on the signal descriptor: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int Wait::add_taps(int taps_fd, std::string &why) {
    if (add(epoll_fd_, taps_fd, kTapsTag) != 0) {
        why = std::string("cannot wait on the traffic's taps: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int Wait::open(const std::vector<int> &queue_fds, const std::string &store_path, std::string &why) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        why = std::string("epoll_create1: ") + std::strerror(errno);
        return -1;
    }
    if (queue_fds.size() > kMaxQueues) {
        why = "more queues than a wait can tell apart";
        return -1;
    }
    queue_fds_ = queue_fds;
    store_path_ = store_path;
    for (size_t i = 0; i < queue_fds.size(); ++i) {
        if (add(epoll_fd_, queue_fds[i], i) != 0) {
            why = std::string("cannot wait on a queue's descriptor: ") + std::strerror(errno);
            return -1;
        }
    }
    watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0) {
        why_not_ = std::string("inotify_init1: ") + std::strerror(errno);
        return 0;
    }
    if (add(epoll_fd_, watch_fd_, kStoreTag) != 0) {
        why_not_ = std::string("cannot wait on the inotify descriptor: ") + std::strerror(errno);
        ::close(watch_fd_);
        watch_fd_ = -1;
        return 0;
    }
    watch_store();
    return 0;
}

void Wait::watch_store() {
    for (const Watched &w : watched_) ::inotify_rm_watch(watch_fd_, w.wd);
    watched_.clear();
    const std::string target = bvstore::final_target(store_path_);
    for (const std::string &path : {store_path_, target}) {
        const std::string folder = bvstore::folder_of(path), name = bvstore::base_of(path);
        const int wd = ::inotify_add_watch(watch_fd_, folder.c_str(), kFolderEvents);
        if (wd < 0) {
            const int err = errno;
            // Without its watch the store could change unseen: looked at
            // before every request from now on.
            why_not_ = std::string("cannot watch ").append(folder).append(": ");
            why_not_.append(std::strerror(err));
            ::close(watch_fd_);
            watch_fd_ = -1;
            watched_.clear();
            return;
        }
        watched_.push_back({wd, folder, name});
    }
}

void Wait::follow_store() {
    if (watch_fd_ < 0 || watched_.size() != 2) return;
    const std::string target = bvstore::final_target(store_path_);
    const Watched &now = watched_[1];
    if (bvstore::folder_of(target) != now.folder || bvstore::base_of(target) != now.name)
        watch_store();
}

// Reads every report there is; true when one may concern the store.
bool Wait::read_reports() {
    alignas(inotify_event) char buf[4096];
    bool changed = false, lost = false;
    for (;;) {
        const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *ev + ev->len);
            for (const Watched &w : watched_) {
                if (w.wd != ev->wd) continue;
                // A watch of ours gone, not one that watch_store() removed.
                if (ev->mask & kWatchLost) lost = true;
                else if (ev->len > 0 && w.name == ev->name) changed = true;
            }
            if (ev->mask & IN_Q_OVERFLOW) lost = true;
        }
    }
    if (lost) {
        watch_store();
        changed = true;
    }
    return changed;
}

int Wait::wait(int timeout_ms, Ready &ready) {
    ready.signal = false;
    ready.taps = false;
    ready.store = false;
    ready.queues = 0;
    epoll_event events[kEventsAtOnce];
    const int n = ::epoll_wait(epoll_fd_, events, kEventsAtOnce, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kSignalTag)
            ready.signal = true;
        else if (tag == kTapsTag)
            ready.taps = true;
        else if (tag == kStoreTag)
            ready.store = watch_fd_ >= 0 && read_reports();
        else if (tag < queue_fds_.size())
            ready.queues |= uint32_t{1} << tag;
    }
    return 0;
}

}  // namespace bvd
