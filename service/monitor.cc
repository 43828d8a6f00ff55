// The monitors of the service's traffic (bootvarctl monitor): a socket
// beside the service's queue, through which those who may watch attach,
// and to each of them every message as one packet (monitor_wire.h). A
// packet goes out only when the monitor's connection can take it at once;
// else it is dropped, counted, said once per burst in the service's log, and
// told to the monitor with the next packet that goes out.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "service/capture.h"
#include "service/log.h"
#include "common/monitor/wire.h"
#include "service/tap.h"

namespace bvd {

namespace {

// Monitors attached at most; one more is told so and turned away.
constexpr size_t kMaxMonitors = 16;
// What a monitor's connection may hold before packets are dropped (the
// kernel doubles it, and caps it at net.core.wmem_max): a pause of a
// monitor that prints to a terminal costs no message, one that stops
// reading costs at most this much of the service's memory.
constexpr int kSendBuffer = 1 << 20;

struct Watcher {
    uid_t uid = 0;
    pid_t pid = 0;
    uint64_t dropped = 0;  // not sent since the last packet that went out
    uint64_t burst = 0;    // dropped since it last kept up
};

int g_listen = -1;
std::string g_path;
MonitorAccess g_access;
std::map<int, Watcher> g_watchers;

// One packet, whole or not at all. 0, EAGAIN (no room now), or the errno of
// a connection that ended.
int send_packet(int fd, const iovec *parts, int count) {
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        if (::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int send_header(int fd, uint32_t kind, uint32_t value, const std::string &text = {}) {
    bvmon::Header h{kind, value};
    const iovec parts[2] = {{&h, sizeof h}, {const_cast<char *>(text.data()), text.size()}};
    return send_packet(fd, parts, text.empty() ? 1 : 2);
}

void detach(int fd, const char *why) {
    auto it = g_watchers.find(fd);
    if (it == g_watchers.end()) return;
    note(kLogInfo, "monitor of uid %u (pid %d) %s", static_cast<unsigned>(it->second.uid),
         static_cast<int>(it->second.pid), why);
    tap::forget(fd);
    ::close(fd);
    g_watchers.erase(it);
}

// Whether the peer may watch: root, the service's own user, or a member of
// the group served (its own group or a supplementary one, as the kernel
// tells them for the connection).
bool may_watch(int fd, const ucred &who) {
    if (who.uid == 0 || who.uid == ::geteuid()) return true;
    if (!g_access.group) return false;
    if (who.gid == *g_access.group) return true;
    std::vector<gid_t> groups(64);
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
    }
    groups.resize(len / sizeof(gid_t));
    for (gid_t g : groups)
        if (g == *g_access.group) return true;
    return false;
}

std::string who_may() {
    std::string who = "only root and uid " + std::to_string(::geteuid());
    if (g_access.group) who += " and the members of group " + g_access.group_name;
    return who + " may watch this bootvard";
}

void attach() {
    for (;;) {
        const int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none waits any more (or out of descriptors: later)
        ucred who{};
        socklen_t len = sizeof who;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0) {
            ::close(fd);
            continue;
        }
        std::string refusal;
        if (!may_watch(fd, who))
            refusal = "uid " + std::to_string(who.uid) + " may not watch: " + who_may();
        else if (g_watchers.size() >= kMaxMonitors)
            refusal = std::to_string(kMaxMonitors) + " monitors watch already, as many as may";
        if (!refusal.empty()) {
            note(kLogWarning, "monitor of uid %u (pid %d) turned away: %s",
                 static_cast<unsigned>(who.uid), static_cast<int>(who.pid), refusal.c_str());
            send_header(fd, bvmon::kRefused, 0, refusal);
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        if (send_header(fd, bvmon::kHello, static_cast<uint32_t>(::getpid())) != 0 ||
            !tap::watch(fd, EPOLLRDHUP, [fd](uint32_t) { detach(fd, "left"); })) {
            ::close(fd);
            continue;
        }
        g_watchers[fd] = Watcher{who.uid, who.pid};
        note(kLogInfo, "monitor of uid %u (pid %d) attached", static_cast<unsigned>(who.uid),
             static_cast<int>(who.pid));
    }
}

// A message for one monitor, after the count of those it missed.
void send_to(int fd, Watcher &w, const iovec *parts, int count) {
    int e = 0;
    if (w.dropped > 0) {
        e = send_header(fd, bvmon::kDropped, static_cast<uint32_t>(std::min<uint64_t>(w.dropped, UINT32_MAX)));
        if (e == 0) w.dropped = 0;
    }
    if (e == 0) e = send_packet(fd, parts, count);
    if (e == 0) {
        if (w.burst > 0)
            note(kLogWarning, "monitor of uid %u (pid %d) keeps up again: %" PRIu64 " messages were not sent to it",
                 static_cast<unsigned>(w.uid), static_cast<int>(w.pid), w.burst);
        w.burst = 0;
        return;
    }
    if (e != EAGAIN) {
        detach(fd, "left");
        return;
    }
    if (w.burst++ == 0)
        note(kLogWarning,
             "monitor of uid %u (pid %d) does not keep up: messages are not sent to it until it "
             "reads again",
             static_cast<unsigned>(w.uid), static_cast<int>(w.pid));
    ++w.dropped;
}

}  // namespace

bool monitor_start(const std::string &path, const MonitorAccess &access, std::string &why) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        why = "the monitors' socket " + path + " is too long for a socket address";
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    // The service holds its queue's address, so a socket at this name is
    // one that a service before it left; anything else there is not ours.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = "the monitors' socket " + path + " is taken by something else than a socket";
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool group = access.group.has_value();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *access.group) != 0) ||
        ::chmod(path.c_str(), group ? 0660 : 0600) != 0 || ::listen(fd, 8) != 0) {
        why = "cannot open the monitors' socket " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        return false;
    }
    if (!tap::watch(fd, EPOLLIN, [](uint32_t) { attach(); })) {
        why = "cannot wait on the monitors' socket " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    g_listen = fd;
    g_path = path;
    g_access = access;
    return true;
}

void monitor_stop() {
    while (!g_watchers.empty()) detach(g_watchers.begin()->first, "let go: the service stops");
    if (g_listen < 0) return;
    tap::forget(g_listen);
    ::close(g_listen);
    ::unlink(g_path.c_str());
    g_listen = -1;
}

size_t monitors() { return g_watchers.size(); }

namespace tap {

bool monitors_on() { return !g_watchers.empty(); }

void monitors_send(const Record &r) {
    bvmon::Header h{bvmon::kRecord, 0};
    iovec parts[4];
    parts[0] = {&h, sizeof h};
    r.parts(parts + 1);
    // A monitor that leaves meanwhile is let go of: the map changes.
    std::vector<int> fds;
    for (const auto &[fd, w] : g_watchers) fds.push_back(fd);
    for (int fd : fds) {
        auto it = g_watchers.find(fd);
        if (it != g_watchers.end()) send_to(fd, it->second, parts, 4);
    }
}

}  // namespace tap

}  // namespace bvd
