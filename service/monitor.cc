// The monitors of the service's traffic (bootvarctl monitor): a socket
// beside the service's queue, through which those who may watch attach,
// and to each of them every message it may see as one packet
// (common/monitor/wire.h). Root and the service's own user see every
// message; a member of the group served sees only those of its own user's
// peers, as a member receives no answer of another's. A packet goes out
// only when the monitor's connection can take it at once; else it is
// dropped, counted and said in the service's log, and the count is told to
// the monitor as soon as its connection can take it again.
//
// The lines that users other than root and the service's own provoke
// (attaching, leaving, being turned away, not keeping up) are limited to
// kLinesPerSecond; lines about root's and the service user's monitors are
// never held back by others' lines.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "common/monitor/wire.h"
#include "service/capture.h"
#include "service/clock.h"
#include "service/side_socket.h"
#include "service/log.h"
#include "service/rate_limit.h"
#include "service/tap.h"

namespace bvd {

namespace {

// Monitors attached at most. Of them, kKeptForOwners are kept for root and
// the service's own user: the members of the group served share the others,
// each user at most kMonitorsPerUser, so that no member takes what another
// user or the service's owners may need.
constexpr size_t kMaxMonitors = 16;
constexpr size_t kKeptForOwners = 4;
constexpr size_t kMonitorsPerUser = 4;
// What a monitor's connection may hold before packets are dropped (the
// kernel doubles it, and caps it at net.core.wmem_max): a pause of a
// monitor that prints to a terminal costs no message, one that stops
// reading costs at most this much of the service's memory.
constexpr int kSendBuffer = 1 << 20;
// Out of descriptors, the monitors' socket is not looked at for this long,
// or until a monitor leaves: a connection that waits to be taken would
// otherwise keep it ready, and the loop would spin on it.
constexpr int64_t kPauseMs = 250;
// Lines that others than the service's owners can provoke, at most so many
// a second; then one line tells how many were left out, and about whom.
constexpr unsigned kLinesPerSecond = 10;
// Users named in that line, the most provoking first; the rest are summed.
constexpr size_t kUsersNamed = 4;

struct Watcher {
    uid_t uid = 0;
    pid_t pid = 0;
    bool sees_all = false;  // root's or the service user's: every message
    uint64_t dropped = 0;   // not sent, and not yet told to the monitor
    uint64_t burst = 0;     // not sent since it last kept up, for the log
    uint64_t lost = 0;      // not sent since it attached, for the status
};

int g_listen = -1;
int g_timer = -1;  // when the socket is looked at again, or a count of lines is due
std::string g_path;
MonitorAccess g_access;
std::map<int, Watcher> g_watchers;
bool g_paused = false;  // the socket is out of the set: out of descriptors
int64_t g_resume_ms = 0;
bool g_short_told = false;  // the shortage was said; again after a monitor is taken
LineLimit g_lines{kLinesPerSecond};
std::map<uint32_t, uint64_t> g_left_out;  // lines left out, by the user they were about

// Root and the service's own user: they see everything, and their slots
// and lines are never taken by others.
bool owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string owners() {
    return ::geteuid() == 0 ? "root" : "root and uid " + std::to_string(::geteuid());
}

void arm_timer();

// Tells how many lines were left out in a second that is over.
void tell_left_out(int64_t now) {
    if (g_lines.due_ms() < 0) return;
    const uint64_t n = g_lines.take_suppressed(now);
    if (n == 0) return;
    std::vector<std::pair<uint32_t, uint64_t>> by_user(g_left_out.begin(), g_left_out.end());
    g_left_out.clear();
    std::sort(by_user.begin(), by_user.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string about;
    uint64_t others = 0;
    for (size_t i = 0; i < by_user.size(); ++i) {
        if (i >= kUsersNamed) {
            others += by_user[i].second;
            continue;
        }
        if (!about.empty()) about += ", ";
        about += std::to_string(by_user[i].second) + " about " +
                 (by_user[i].first == tap::kNoUser ? std::string("no known user")
                                                   : "uid " + std::to_string(by_user[i].first));
    }
    if (others) about += ", " + std::to_string(others) + " about other users";
    note(kLogWarning, "%" PRIu64 " more lines about monitors left out (at most %u a second are written): %s",
         n, kLinesPerSecond, about.c_str());
}

// A line about a monitor of `uid` (tap::kNoUser: of nobody known yet):
// within the limit unless it is an owner's.
void monitor_note(uint32_t uid, int severity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void monitor_note(uint32_t uid, int severity, const char *format, ...) {
    if (uid == tap::kNoUser || !owner(uid)) {
        const int64_t now = now_ms();
        tell_left_out(now);
        if (!g_lines.allow(now)) {
            ++g_left_out[uid];
            arm_timer();
            return;
        }
    }
    va_list ap;
    va_start(ap, format);
    vnote(severity, format, ap);
    va_end(ap);
}

// Sets the timer for the earliest of its two tasks, or stops it.
void arm_timer() {
    if (g_timer < 0) return;
    int64_t due = g_lines.due_ms();
    if (g_paused) due = due < 0 ? g_resume_ms : std::min(due, g_resume_ms);
    itimerspec when{};
    if (due >= 0) {
        when.it_value.tv_sec = static_cast<time_t>(due / 1000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000) * 1000000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(g_timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void attach();

// Looks at the socket again.
void resume_listening() {
    if (!g_paused) return;
    g_paused = false;
    if (!tap::watch(g_listen, EPOLLIN, [](uint32_t) { attach(); })) {
        g_paused = true;
        g_resume_ms = now_ms() + kPauseMs;
    }
    arm_timer();
}

// A connection waits that cannot be taken (out of descriptors, or of
// memory): the socket leaves the set for a while, and the shortage is said
// once until a monitor is taken again.
void pause_listening(int e) {
    tap::forget(g_listen);
    g_paused = true;
    g_resume_ms = now_ms() + kPauseMs;
    if (!g_short_told) {
        g_short_told = true;
        monitor_note(tap::kNoUser, kLogWarning,
                     "cannot take a monitor: %s; the monitors' socket is looked at again in %" PRId64
                     " ms, or when a monitor leaves",
                     std::strerror(e), kPauseMs);
    }
    arm_timer();
}

void on_timer() {
    uint64_t expirations;
    while (::read(g_timer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    const int64_t now = now_ms();
    if (g_paused && now >= g_resume_ms) resume_listening();
    tell_left_out(now);
    arm_timer();
}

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

// `limited`: the line is one that the monitor's user provokes (not the
// service's stop).
void detach(int fd, const char *why, bool limited = true) {
    auto it = g_watchers.find(fd);
    if (it == g_watchers.end()) return;
    const Watcher &w = it->second;
    if (limited)
        monitor_note(static_cast<uint32_t>(w.uid), kLogInfo, "monitor of uid %u (pid %d) %s",
                     static_cast<unsigned>(w.uid), static_cast<int>(w.pid), why);
    else
        note(kLogInfo, "monitor of uid %u (pid %d) %s", static_cast<unsigned>(w.uid),
             static_cast<int>(w.pid), why);
    tap::forget(fd);
    ::close(fd);
    g_watchers.erase(it);
    // A descriptor is free again.
    resume_listening();
}

void flush_dropped(int fd);

// Watches a monitor's connection for its end and, while a count of
// messages not sent is owed to it, for room to tell it.
bool watch_connection(int fd, bool owed) {
    return tap::watch(fd, EPOLLRDHUP | (owed ? EPOLLOUT : 0u), [fd](uint32_t events) {
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            detach(fd, "left");
        else if (events & EPOLLOUT)
            flush_dropped(fd);
    });
}

// Tells a monitor how many messages it was not sent, when its connection
// takes it: 0, EAGAIN, or the errno of a connection that ended.
int tell_dropped(int fd, Watcher &w) {
    const uint32_t told = static_cast<uint32_t>(std::min<uint64_t>(w.dropped, UINT32_MAX));
    if (int e = send_header(fd, bvmon::kDropped, told)) return e;
    w.dropped -= told;
    if (w.dropped > 0) return EAGAIN;  // more than one packet counts: the rest next
    monitor_note(static_cast<uint32_t>(w.uid), kLogWarning,
                 "monitor of uid %u (pid %d) keeps up again: %" PRIu64 " messages were not sent to it",
                 static_cast<unsigned>(w.uid), static_cast<int>(w.pid), w.burst);
    w.burst = 0;
    watch_connection(fd, false);
    return 0;
}

// The connection of a monitor that is owed a count has room.
void flush_dropped(int fd) {
    auto it = g_watchers.find(fd);
    if (it == g_watchers.end() || it->second.dropped == 0) return;
    const int e = tell_dropped(fd, it->second);
    if (e != 0 && e != EAGAIN) detach(fd, "left");
}

// Why a peer that may watch is turned away all the same, or "".
std::string no_slot_for(const ucred &who) {
    const std::string uid = "uid " + std::to_string(who.uid);
    if (!owner(who.uid)) {
        // A member sees its own user's traffic, so it needs the transport
        // to tell whose each message is.
        if (!tap::users_told())
            return uid + " may not watch: the transport does not tell whose each message is, and a "
                         "member of group " + g_access.group_name + " sees only its own; only " +
                   owners() + " may watch this bootvard";
        size_t mine = 0, members = 0;
        for (const auto &[fd, w] : g_watchers) {
            if (w.sees_all) continue;
            ++members;
            if (w.uid == who.uid) ++mine;
        }
        if (mine >= kMonitorsPerUser)
            return uid + " watches with " + std::to_string(mine) +
                   " monitors already, as many as one user may";
        if (members >= kMaxMonitors - kKeptForOwners)
            return std::to_string(members) + " monitors of the group's members watch already, as many as they may; the other " +
                   std::to_string(kKeptForOwners) + " are kept for " + owners();
    }
    if (g_watchers.size() >= kMaxMonitors)
        return std::to_string(kMaxMonitors) + " monitors watch already, as many as may";
    return {};
}

void attach() {
    for (;;) {
        const int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            // Anything but "none waits any more" leaves a connection waiting
            // that cannot be taken now: out of descriptors, or of memory.
            if (e != EAGAIN && e != EWOULDBLOCK) pause_listening(e);
            return;
        }
        g_short_told = false;
        ucred who{};
        socklen_t len = sizeof who;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0) {
            ::close(fd);
            continue;
        }
        std::string refusal;
        if (!may_watch(fd, who, g_access))
            refusal = "uid " + std::to_string(who.uid) + " may not watch: " + who_may_watch(g_access);
        else
            refusal = no_slot_for(who);
        if (!refusal.empty()) {
            monitor_note(static_cast<uint32_t>(who.uid), kLogWarning,
                         "monitor of uid %u (pid %d) turned away: %s", static_cast<unsigned>(who.uid),
                         static_cast<int>(who.pid), refusal.c_str());
            send_header(fd, bvmon::kRefused, 0, refusal);
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        if (send_header(fd, bvmon::kHello, static_cast<uint32_t>(::getpid())) != 0 ||
            !watch_connection(fd, false)) {
            ::close(fd);
            continue;
        }
        g_watchers[fd] = Watcher{who.uid, who.pid, owner(who.uid)};
        monitor_note(static_cast<uint32_t>(who.uid), kLogInfo, "monitor of uid %u (pid %d) attached",
                     static_cast<unsigned>(who.uid), static_cast<int>(who.pid));
    }
}

// A message for one monitor, after the count of those it was not sent.
void send_to(int fd, Watcher &w, const iovec *parts, int count) {
    int e = w.dropped > 0 ? tell_dropped(fd, w) : 0;
    if (e == 0) e = send_packet(fd, parts, count);
    if (e == 0) return;
    if (e != EAGAIN) {
        detach(fd, "left");
        return;
    }
    if (w.burst++ == 0)
        monitor_note(static_cast<uint32_t>(w.uid), kLogWarning,
                     "monitor of uid %u (pid %d) does not keep up: messages are not sent to it until "
                     "it reads again",
                     static_cast<unsigned>(w.uid), static_cast<int>(w.pid));
    // Told as soon as the connection has room, whether more messages come
    // or not.
    ++w.lost;
    if (w.dropped++ == 0) watch_connection(fd, true);
}

}  // namespace

bool monitor_start(const std::string &path, const MonitorAccess &access, std::string &why) {
    const int fd = open_side_socket(path, access, "the monitors' socket", why);
    if (fd < 0) return false;
    // Made now, while descriptors are there: it is what brings the socket
    // back once they ran out.
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0 || !tap::watch(fd, EPOLLIN, [](uint32_t) { attach(); }) ||
        !tap::watch(timer, EPOLLIN, [](uint32_t) { on_timer(); })) {
        why = "cannot wait on the monitors' socket " + path + ": " + std::strerror(errno);
        tap::forget(fd);
        if (timer >= 0) ::close(timer);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    g_listen = fd;
    g_timer = timer;
    g_path = path;
    g_access = access;
    return true;
}

void monitor_stop() {
    while (!g_watchers.empty()) detach(g_watchers.begin()->first, "let go: the service stops", false);
    if (g_listen < 0) return;
    tap::forget(g_listen);
    tap::forget(g_timer);
    ::close(g_listen);
    ::close(g_timer);
    ::unlink(g_path.c_str());
    g_listen = g_timer = -1;
    g_paused = false;
}

size_t monitors() { return g_watchers.size(); }

// Whether the peer may watch: root, the service's own user, or a member of
// the group served (its own group or a supplementary one, as the kernel
// tells them for the connection).
bool may_watch(int fd, const ucred &who, const MonitorAccess &access) {
    if (owner(who.uid)) return true;
    if (!access.group) return false;
    if (who.gid == *access.group) return true;
    std::vector<gid_t> groups(64);
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
    }
    groups.resize(len / sizeof(gid_t));
    for (gid_t g : groups)
        if (g == *access.group) return true;
    return false;
}

std::string who_may_watch(const MonitorAccess &access) {
    std::string who = "only root and uid " + std::to_string(::geteuid());
    if (access.group) who += " and the members of group " + access.group_name;
    return who + " may watch this bootvard";
}

std::vector<MonitorFigures> monitor_figures() {
    std::vector<MonitorFigures> all;
    for (const auto &[fd, w] : g_watchers) all.push_back({w.uid, w.pid, w.lost});
    return all;
}

namespace tap {

bool monitors_on() { return !g_watchers.empty(); }

void monitors_send(const Record &r) {
    bvmon::Header h{bvmon::kRecord, 0};
    iovec parts[4];
    parts[0] = {&h, sizeof h};
    r.parts(parts + 1);
    // A monitor that leaves meanwhile is let go of: the map changes.
    std::vector<int> fds;
    for (const auto &[fd, w] : g_watchers)
        if (w.sees_all || (r.peer_uid != kNoUser && r.peer_uid == static_cast<uint32_t>(w.uid)))
            fds.push_back(fd);
    for (int fd : fds) {
        auto it = g_watchers.find(fd);
        if (it != g_watchers.end()) send_to(fd, it->second, parts, 4);
    }
}

}  // namespace tap

}  // namespace bvd
