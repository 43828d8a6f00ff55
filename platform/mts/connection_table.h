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
//
// A connection that a peer made is taken within the process's bounds
// (connection_bounds.h), by the peer's user as the kernel tells it; one
// beyond them is closed at once. One that has brought no message for the
// queue's idle time is shut for reading once a new connection comes: the
// peer can send no more on it, what it sent before is still read, and it
// then ends as a connection that its peer closed; its place within the
// bounds is free from the moment it is shut. Each refusal and closing
// is kept as a record for the program to tell (mts_refusal_take).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <mts.h>

namespace mts {

class ConnectionTable {
  public:
    // Links kept at most, the least recently used idle one replaced beyond;
    // a connection that a peer made is kept until the peer closes it.
    static constexpr uint32_t kMaxLinks = 64;

    // Refusal records kept at most until they are taken.
    static constexpr uint32_t kMaxRecords = 64;

    // The process at a connection's other end, as the kernel told it when
    // the connection was made.
    struct Peer {
        uint32_t uid = MTS_UID_UNKNOWN;
        uint32_t gid = MTS_UID_UNKNOWN;
        int32_t pid = 0;
    };

    // The right to use one connection's descriptor until it is released.
    struct Lease {
        uint32_t index = 0;
        int fd = -1;  // -1: no lease
        Peer peer;
    };

    ConnectionTable() = default;
    ConnectionTable(const ConnectionTable &) = delete;
    ConnectionTable &operator=(const ConnectionTable &) = delete;
    ~ConnectionTable();

    // Takes connections again, watching each in the epoll set `sources`
    // (sources.h), where the listening socket listen_fd (-1: none) is
    // watched while the table does not pause it. A connection that a peer
    // made and that brings no message for idle_ms is shut (0: never).
    void open(int sources, int listen_fd, uint64_t idle_ms = 0);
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
    // closed it, or it failed), and it is closed once nobody uses it;
    // `message`, that a message of the transport was read from it, so that
    // it is not idle. A connection closed gives the listening socket back
    // to the set.
    void release(const Lease &lease, bool ended = false, bool message = false);
    // A connection that a peer made: taken within the process's bounds,
    // else closed at once (and recorded).
    void add_accepted(int fd);
    // Shuts the connections that peers made and that have brought no
    // message for the idle time (and records them).
    void shut_idle();
    // Out of descriptors: the listening socket leaves the set until a
    // connection is closed or resume_listening() (and that is recorded).
    // True when it left it now.
    bool pause_listening(int err);
    // The listening socket is watched again, if it was paused: descriptors
    // may have been freed by others than the queue's connections.
    void resume_listening();

    // The oldest refusal record, taken: true with *out, false when none.
    bool take_record(mts_refusal *out);

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Conn {
        int fd = -1;  // -1: a free slot
        uint32_t gen = 0;
        uint32_t users = 0;
        bool link = false;
        bool ended = false;    // to be closed once unused
        bool counted = false;  // taken within the process's bounds: its user counts it
        bool shut = false;     // shut for reading as idle
        uint32_t node = 0;     // a link's destination
        uint32_t sap = 0;
        uint64_t last_use = 0;
        Peer peer;
        // Connections that peers made, from the one whose last message is
        // the oldest (or a free slot's next free slot, in next).
        uint32_t prev = kNone;
        uint32_t next = kNone;
        int64_t last_message_ms = 0;
    };

    bool find_link_locked(uint32_t node, uint32_t sap, Lease *lease);
    int add_locked(int fd, bool link, uint32_t node, uint32_t sap, const Peer &peer, uint32_t *index);
    void close_conn_locked(uint32_t index);
    void idle_unlink_locked(uint32_t index);
    void idle_push_locked(uint32_t index, int64_t now_ms);
    void record_locked(uint32_t what, const Peer &peer, uint32_t held, uint32_t open, int err);

    // Guarded by mu_, which is taken before the process's bounds' lock and
    // never while that is held.
    std::mutex mu_;
    int sources_ = -1;
    int listen_fd_ = -1;
    bool closed_ = true;
    bool listen_paused_ = false;  // out of descriptors: no connection is taken
    uint64_t idle_ms_ = 0;
    Conn *conns_ = nullptr;
    uint32_t cap_ = 0;
    uint32_t free_head_ = kNone;  // the free slots, chained through next
    uint32_t links_[kMaxLinks] = {};  // slots of the links
    uint32_t link_count_ = 0;
    uint64_t link_clock_ = 0;
    uint32_t idle_head_ = kNone;  // the list of connections that peers made
    uint32_t idle_tail_ = kNone;
    mts_refusal records_[kMaxRecords] = {};  // a ring, from records_first_
    uint32_t records_first_ = 0;
    uint32_t records_count_ = 0;
    // Written under mu_; read without it, so that a program that asks for
    // records after every receive costs nothing while there are none.
    std::atomic<uint32_t> records_waiting_{0};
};

}  // namespace mts
