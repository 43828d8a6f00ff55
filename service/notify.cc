// The service manager's notification protocol: one datagram of
// newline-separated assignments to the AF_UNIX socket that NOTIFY_SOCKET
// names, a path or, with a leading '@', an abstract name.
#include "service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bvd {

Notifier::Notifier() {
    const char *where = std::getenv("NOTIFY_SOCKET");
    if (!where || (where[0] != '/' && where[0] != '@')) return;
    address_ = where;
    ::unsetenv("NOTIFY_SOCKET");
}

Notifier::~Notifier() {
    if (fd_ >= 0) ::close(fd_);
}

bool Notifier::send(const std::string &text) {
    if (address_.empty()) return true;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (address_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, address_.data(), address_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (a.sun_path[0] == '@') a.sun_path[0] = '\0';  // abstract: no terminating NUL counts
    else ++len;
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // A service manager that does not read is not waited for: the
    // notification is lost instead of the service's time.
    return ::sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr *>(&a), len) == static_cast<ssize_t>(text.size());
}

void Notifier::ready(const std::string &status) {
    send("READY=1\nSTATUS=" + status + "\nMAINPID=" + std::to_string(::getpid()));
}

void Notifier::reloading() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                          static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    send("RELOADING=1\nSTATUS=reloading the store\nMONOTONIC_USEC=" + std::to_string(usec));
}

void Notifier::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

}  // namespace bvd
