// Peers of the host transport that write their own messages, as a hostile
// local user may: a connection of its own to a queue's socket, requests
// that claim any source address, and a socket at a queue's address that
// listens and never takes a connection (its backlog full), which is what a
// queue looks like that does not accept.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mts.h>
#include "platform/mts/wire.h"

namespace rawpeer {

inline sockaddr_un address_of(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// The socket of the queue at (node, sap) below the runtime directory rt.
inline std::string socket_path(const std::string &rt, mts_addr at) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.%u", static_cast<unsigned>(at.node), static_cast<unsigned>(at.sap));
    return rt + name;
}

// A connection of its own to the socket at `path`, made without waiting; -1
// when it cannot be made at once (errno tells why).
inline int connection(const std::string &path) {
    const sockaddr_un a = address_of(path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// A request of `opcode` on a connection of its own that claims to come
// from `from`; false when the connection did not take it (while the
// receiver has not read what it holds, 5 s are waited for room at most).
inline bool send_claiming(int fd, mts_addr from, uint32_t token, const void *payload, size_t size,
                          uint32_t opcode = 2777) {
    const mts::WireHeader h = mts::wire_header(opcode, token, 0, from.node, from.sap, token);
    std::string datagram(reinterpret_cast<const char *>(&h), sizeof h);
    datagram.append(static_cast<const char *>(payload), size);
    for (int tries = 0; tries < 500; ++tries) {
        if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(datagram.size()))
            return true;
        if (errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return false;
}

// Waits until the other end has read all that was sent on a connection of
// its own (5 s at most): true when it has.
inline bool read_by_peer(int fd) {
    for (int tries = 0; tries < 500; ++tries) {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
        if (unread == 0) return true;
        ::usleep(10000);  // nothing polls for an empty send queue
    }
    return false;
}

// Whether the other end has closed a connection of its own. (Nothing is
// sent to find out: the transport takes even an empty message as the end.)
inline bool ended(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// A socket at `path` that listens and never takes a connection, its
// backlog full. Removed with its name when it goes.
class Plug {
  public:
    explicit Plug(const std::string &path) : path_(path) {
        const sockaddr_un a = address_of(path);
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0)
            return;
        for (int fd; (fd = connection(path)) >= 0;) waiting_.push_back(fd);
    }
    ~Plug() {
        for (int fd : waiting_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    Plug(const Plug &) = delete;
    Plug &operator=(const Plug &) = delete;

    // Whether it listens, its backlog full.
    bool full() const { return fd_ >= 0 && !waiting_.empty(); }
    // How many connections wait in its backlog.
    size_t backlog() const { return waiting_.size(); }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<int> waiting_;
};

}  // namespace rawpeer
