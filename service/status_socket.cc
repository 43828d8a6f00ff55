// The status socket: each connection is answered at once, in the service's
// loop, with the answer built then from the figures that the service keeps
// as it serves, and closed.
#include "service/status_socket.h"
#include "service/side_socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/monitor/wire.h"
#include "service/tap.h"

namespace bvd {

namespace {

// Out of descriptors, the socket is not looked at for this long: a
// connection that waits to be taken would keep it ready, and the loop would
// spin on it.
constexpr long kPauseMs = 250;

int g_listen = -1;
int g_timer = -1;  // when the socket is looked at again
std::string g_path;
MonitorAccess g_access;
std::function<std::string()> g_describe;

// One packet, a header and its text, whole or not at all; a peer whose
// connection cannot take it at once is not waited for.
void send_answer(int fd, uint32_t kind, const std::string &text) {
    bvmon::Header h{kind, 0};
    const iovec parts[2] = {{&h, sizeof h}, {const_cast<char *>(text.data()), text.size()}};
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(parts);
    m.msg_iovlen = 2;
    while (::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void answer();
void pause_listening();

bool listen_again() {
    return tap::watch(g_listen, EPOLLIN, [](uint32_t) { answer(); });
}

void on_timer() {
    uint64_t expirations;
    while (::read(g_timer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    if (!listen_again()) pause_listening();
}

void pause_listening() {
    tap::forget(g_listen);
    itimerspec when{};
    when.it_value.tv_nsec = kPauseMs * 1000000;
    ::timerfd_settime(g_timer, 0, &when, nullptr);
}

void answer() {
    for (;;) {
        const int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            // Anything but "none waits any more" leaves a connection that
            // cannot be taken now (out of descriptors, or of memory): it
            // is taken a moment later.
            if (e != EAGAIN && e != EWOULDBLOCK) pause_listening();
            return;
        }
        ucred who{};
        socklen_t len = sizeof who;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) == 0) {
            if (may_watch(fd, who, g_access)) {
                std::string text = g_describe();
                if (text.size() > bvmon::kMaxStatus - sizeof(bvmon::Header))
                    text.resize(bvmon::kMaxStatus - sizeof(bvmon::Header));
                send_answer(fd, bvmon::kStatus, text);
            } else {
                send_answer(fd, bvmon::kRefused,
                            "uid " + std::to_string(who.uid) + " may not ask: " + who_may_watch(g_access));
            }
        }
        ::close(fd);
    }
}

}  // namespace

bool status_start(const std::string &path, const MonitorAccess &access,
                  std::function<std::string()> describe, std::string &why) {
    const int fd = open_side_socket(path, access, "the status socket", why);
    if (fd < 0) return false;
    // Made now, while descriptors are there: it is what brings the socket
    // back once they ran out.
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    g_listen = fd;
    if (timer < 0 || !listen_again() || !tap::watch(timer, EPOLLIN, [](uint32_t) { on_timer(); })) {
        why = "cannot wait on the status socket " + path + ": " + std::strerror(errno);
        tap::forget(fd);
        if (timer >= 0) ::close(timer);
        ::close(fd);
        ::unlink(path.c_str());
        g_listen = -1;
        return false;
    }
    g_timer = timer;
    g_path = path;
    g_access = access;
    g_describe = std::move(describe);
    return true;
}

void status_stop() {
    if (g_listen < 0) return;
    tap::forget(g_listen);
    tap::forget(g_timer);
    ::close(g_listen);
    ::close(g_timer);
    ::unlink(g_path.c_str());
    g_listen = g_timer = -1;
    g_describe = nullptr;
}

}  // namespace bvd
