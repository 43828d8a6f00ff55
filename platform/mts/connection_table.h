// A queue's connections: those it made to its destinations (links, which
// carry its requests there and their answers back), and those that peers
// made to its listening socket (which carry the peers' messages in and the
// queue's answers back).
//
// Slots are reused; an epoll tag and a received message name a connection
// by slot and generation, so that neither ever reaches a later connection
// in the same slot. A thread holds a lease while it reads or writes a
// connection's descriptor, and the last user of a connection that has ended
// closes it. Out of descriptors, the queue takes no connection until one of
// its own ends or a while has passed (the reader's timer): the listening
// socket is paused meanwhile.
#pragma once

#include <cstdint>
#include <mutex>

namespace mts {

class ConnectionTable {
  public:
    // Links kept at most, the least recently used idle one replaced beyond;
    // a connection that a peer made is kept until the peer closes it.
    static constexpr uint32_t kMaxLinks = 64;

    // The user of a connection's peer that the kernel did not tell.
    static constexpr uint32_t kNoUser = UINT32_MAX;

    // The right to use one connection's descriptor until it is released.
    struct Lease {
        uint32_t index = 0;
        int fd = -1;  // -1: no lease
        uint32_t uid = kNoUser;  // the user of the peer, as the connection was made
    };

    ConnectionTable() = default;
    ConnectionTable(const ConnectionTable &) = delete;
    ConnectionTable &operator=(const ConnectionTable &) = delete;
    ~ConnectionTable();

    // Takes connections again, watching each in the epoll set `sources`
    // (sources.h), where the listening socket listen_fd (-1: none) is
    // watched while the table does not pause it.
    void open(int sources, int listen_fd);
    // Waits until no connection is leased, then closes every one; until the
    // next open() nothing more is leased or added.
    void close();

    // A lease on the link to (node, sap): 0 with the lease, 0 without one
    // (lease->fd -1) when there is no such link, or EBADF once closed.
    int lease_link(uint32_t node, uint32_t sap, Lease *lease);
    // Adds fd, connected to (node, sap), as a link and leases it; or, when
    // another thread has made that link meanwhile, closes fd and leases
    // theirs. Beyond kMaxLinks the least recently used idle link is closed
    // (answers that its destination still owes come to the queue's address
    // instead); when every link is in use, fd is a one-off link, closed when
    // its lease is released. 0, or EBADF or ENOMEM with fd closed.
    int add_link(int fd, uint32_t node, uint32_t sap, Lease *lease);
    // A lease on the connection of an epoll tag, while the tag's connection
    // is there and has not ended.
    bool lease(uint64_t tag, Lease *lease);
    // Gives a lease back; `ended` says that the connection is over (its peer
    // closed it, or it failed), and it is closed once nobody uses it. A
    // connection closed gives the listening socket back to the set.
    void release(const Lease &lease, bool ended = false);
    // A connection that a peer made, which is closed when it cannot be kept.
    void add_accepted(int fd);
    // Out of descriptors: the listening socket leaves the set until a
    // connection is closed or resume_listening(). True when it left it now.
    bool pause_listening();
    // The listening socket is watched again, if it was paused: descriptors
    // may have been freed by others than the queue's connections.
    void resume_listening();

  private:
    struct Conn {
        int fd = -1;  // -1: a free slot
        uint32_t gen = 0;
        uint32_t users = 0;
        bool link = false;
        bool ended = false;  // to be closed once unused
        uint32_t node = 0;   // a link's destination
        uint32_t sap = 0;
        uint64_t last_use = 0;
        uint32_t uid = kNoUser;  // of the peer (SO_PEERCRED), whatever address it claims
    };

    bool find_link_locked(uint32_t node, uint32_t sap, Lease *lease);
    int add_locked(int fd, bool link, uint32_t node, uint32_t sap, uint32_t *index);
    void close_conn_locked(uint32_t index);

    // Guarded by mu_.
    std::mutex mu_;
    int sources_ = -1;
    int listen_fd_ = -1;
    bool closed_ = true;
    bool listen_paused_ = false;  // out of descriptors: no connection is taken
    Conn *conns_ = nullptr;
    uint32_t cap_ = 0;
    uint32_t links_[kMaxLinks] = {};  // slots of the links
    uint32_t link_count_ = 0;
    uint64_t link_clock_ = 0;
};

}  // namespace mts
