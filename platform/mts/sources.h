// A queue's sources: one epoll set over its listening socket, its
// connections, the eventfd with which close() wakes its reader and the
// timer that gives the listening socket back after a shortage of
// descriptors. Each is watched with a tag: a connection's names its slot and
// generation (connection_table.h) and is never all ones; the other three are
// these.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>

namespace mts {

constexpr uint64_t kListenTag = UINT64_MAX;
constexpr uint64_t kCloseTag = UINT64_MAX - 1;
constexpr uint64_t kResumeTag = UINT64_MAX - 2;

// Adds fd to the epoll set ep, ready to read as tag. 0 or an errno value.
inline int watch(int ep, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

}  // namespace mts
