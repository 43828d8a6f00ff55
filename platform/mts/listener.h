// A queue's name: the listening socket bound at its address in the runtime
// directory, through which peers make their connections to it. A socket
// file left at the address by a queue whose process died is taken over; a
// live queue's, or anything the transport did not make, is left alone.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/mts/runtime_dir.h"
#include "platform/mts/token.h"

namespace mts {

class Listener {
  public:
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds and listens at (node, *sap) in dir and watches the socket in the
    // epoll set sources (sources.h); *sap 0 picks a free client SAP. In a
    // directory that root shares with one of the user's groups the queue
    // has no socket, and a free SAP is only what its messages say they come
    // from. `serve_group`: the process serves the directory's group, which
    // its socket is then given to. 0 or an errno value, with the error text
    // set; nothing is left bound on a failure.
    int open(const RuntimeDir &dir, bool serve_group, const Tokens &tokens, uint32_t node,
             uint32_t *sap, int sources);
    // Removes the name, when this process made it, and closes the socket.
    void close();
    // At process exit: removes the name, when this process made it (a forked
    // child must not remove its parent's socket). The socket is left alone.
    void forget_name() const;

    // The listening socket; -1: the queue has none.
    int fd() const { return fd_; }
    // The socket's path; empty without one.
    const char *path() const { return path_; }

  private:
    int bind_at(int fd, uint32_t sap);
    int bind_free_sap(int fd, uint32_t *sap);
    int reclaim_stale(int fd, const char *path, uint32_t sap);
    int share_with_group(const char *path) const;

    // Written by open() and close() alone; fixed while the queue is open.
    const RuntimeDir *dir_ = nullptr;
    bool serve_group_ = false;
    uint32_t node_ = 0;
    int fd_ = -1;
    pid_t owner_ = 0;  // the process that bound the name
    char path_[kPathCap] = {};
};

}  // namespace mts
