// One open queue: the messages it keeps for later receives, the threads
// that wait on it, and its sends. Its name (listener.h), its connections
// (connection_table.h), the reader role (reader_role.h) and the reading that
// the role's holder does (reader.h) are parts of their own.
//
// Every peer that sends to a queue does so over a connection of its own
// (a SOCK_SEQPACKET pair): one sender that floods fills its own connection
// and nobody else's, a sender waiting for room sleeps on its own socket and
// is woken alone, and an answer goes back over the connection its request
// came in on, so that it reaches the requester whatever address it claims.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/mts/connection_table.h"
#include "platform/mts/deadline.h"
#include "platform/mts/keep.h"
#include "platform/mts/listener.h"
#include "platform/mts/park.h"
#include "platform/mts/reader.h"
#include "platform/mts/reader_role.h"
#include "platform/mts/request_table.h"
#include "platform/mts/runtime_dir.h"
#include "platform/mts/settings.h"
#include "platform/mts/token.h"
#include "platform/mts/wire.h"

namespace mts {

// A send waits this many timeout units at most for its destination to take
// its connection, as long as libbootvar's calls wait for their reply.
constexpr uint32_t kConnectUnits = 60;
// A connection that a peer made and that has brought no message for this
// many timeout units is shut: twice as long as a call waits for its reply.
constexpr uint32_t kIdleUnits = 120;

class Queue {
  public:
    Queue() = default;
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

    // Binds the queue's socket at (node, sap); sap 0 picks a free client SAP.
    // 0 or an errno value, with the error text set. A closed Queue may be
    // opened again.
    int open(uint32_t node, uint32_t sap);
    // Wakes the threads that wait on the queue (their receives fail with
    // EBADF), waits until they have left, removes the socket and frees every
    // kept message. 0 or EBADF.
    int close();
    bool is_open() const { return open_.load(std::memory_order_acquire); }

    uint32_t node() const { return node_; }
    uint32_t epoch() const { return epoch_; }
    uint32_t sap() const { return sap_; }
    const RuntimeDir &runtime_dir() const { return dir_; }
    uint32_t scale_ms() const { return settings_.scale_ms; }

    // Numbers a request to (node, sap) and remembers it until its reply is
    // taken: its token (never 0, unique on this queue, unpredictable) and
    // the key its reply must carry. 0 or ENOMEM.
    int await_reply(uint32_t node, uint32_t sap, uint32_t *token, uint64_t *reply_key);
    // Forgets a request that could not be sent.
    void forget_request(uint32_t token);
    // A receive timeout in the caller's units, as nanoseconds (or kNoLimit).
    int64_t timeout_ns(uint32_t units) const;

    // Sends one message, h followed by len bytes of buf, to (node, sap),
    // over this queue's connection to that address. Blocks while the
    // connection is full, reading the queue's own connections meanwhile
    // when no other thread does; without `wait` a full connection fails the
    // send at once with EAGAIN. 0 or an errno value, with the error text set.
    int transmit(uint32_t node, uint32_t sap, const WireHeader &h, const void *buf, uint32_t len,
                 bool wait = true);
    // The same for an answer to a message that this queue received: over
    // the connection it came in on while that is there, else to (node, sap)
    // like a request.
    int transmit_answer(const Node &request, uint32_t node, uint32_t sap, const WireHeader &h,
                        const void *buf, uint32_t len, bool wait);

    // The oldest record of a connection refused or closed, taken: true with
    // *out, false when there is none.
    bool take_refusal(mts_refusal *out) { return conns_.take_record(out); }
    // A connection of a peer's that brings no message for this long is shut.
    uint64_t idle_ms() const;

    // Takes the next message (token 0) or the reply that carries token,
    // kept or arriving within timeout_ns (0: only what is there already).
    // A reply is a response that comes from where its request went and
    // carries the request's reply key; other responses are dropped. 0 with
    // *out, or ETIMEDOUT, EINTR, EBADF, ENOMEM, or a socket error.
    int receive(uint32_t token, int64_t timeout_ns, Node **out);

    // What the queue keeps and has dropped, as mts_queue_stats_get reports it.
    void stats(mts_queue_stats *out);

    // A descriptor that polls readable while messages wait: epoll over the
    // queue's connections and an eventfd that is set while messages are
    // kept.
    int pollable_fd(int *fd);

    // At process exit: removes the socket's name so that no stale socket
    // stays behind. The socket itself is left alone.
    void forget_name();

  private:
    // A receive that sleeps until a reader hands it a message or the role:
    // linked among the queue's waiters and, but for its parker (park.h),
    // guarded by mu_ like them.
    struct Waiter {
        Waiter *prev = nullptr;
        Waiter *next = nullptr;
        bool linked = false;
        uint32_t token = 0;
        Node *msg = nullptr;  // handed over by a reader
        bool parker_used = false;
        Parker parker;
    };

    // With the reader role taken, reads until the wanted message comes or
    // the wait ends, then hands the role on; left is the time that remains
    // at the start.
    int read_as_reader(std::unique_lock<std::mutex> &lk, uint32_t token, uint32_t number,
                       bool nowait, int64_t deadline, int64_t left, Node **out);
    void drain_locked(std::unique_lock<std::mutex> &lk);
    // Whether a message read is for this queue: a request, or the reply to
    // one of its requests (then marked so, and its request no longer
    // awaits it). Other responses are freed and counted. A response that
    // carries `token` has the request number `token_number`, known to the
    // caller: it is not taken from the token again.
    bool admit_locked(Node *n, uint32_t token = 0, uint32_t token_number = 0);
    // A receive for the request of this number begins or ends to wait: the
    // request, if it still awaits the reply, is kept apart from the others
    // meanwhile, so that no number of later requests makes the queue forget
    // it.
    void wait_begins_locked(uint32_t number);
    void wait_ends_locked(uint32_t number);
    // Gives n to a receiver that waits for it, else keeps it.
    void file_locked(std::unique_lock<std::mutex> &lk, Node *n);
    Node *take_kept_locked(uint32_t token);
    void forget_kept_reply_locked(Node *n);
    void taken_locked();
    void keep_push_locked(std::unique_lock<std::mutex> &lk, Node *n);
    void note_burst(uint64_t count, uint64_t bytes);
    void link_waiter(Waiter *w);
    void unlink_waiter(Waiter *w);
    void hand_over(Waiter *w, Node *n);
    // Who takes the reader role over when its holder leaves: the oldest
    // sleeping receiver (null: none; then a blocked sender).
    Parker *oldest_sleeper_locked() { return waiters_head_ ? &waiters_head_->parker : nullptr; }
    void pass_reader_role_locked();

    void describe_send_failure(uint32_t node, uint32_t sap, int e) const;
    int send_on(int fd, const WireHeader &h, const void *buf, uint32_t len, bool wait);
    int wait_writable(int fd);
    // A connection to (node, sap): made at once, or, with `wait`, within
    // kConnectUnits while the destination takes none (its backlog of
    // connections is full). 0, kNoBacklog, or an errno value.
    int connect_to(uint32_t node, uint32_t sap, bool wait, int *fd) const;
    int acquire_link(uint32_t node, uint32_t sap, bool wait, ConnectionTable::Lease *lease);

    // Fixed while the queue is open: written by open() and close() alone,
    // while no other call uses the queue.
    std::atomic<bool> open_{false};
    uint32_t epoch_ = 0;  // counts the openings, so that a message names its queue's own
    uint32_t node_ = 0;
    uint32_t sap_ = 0;
    Settings settings_;
    RuntimeDir dir_;
    Tokens tokens_;
    Listener listener_;  // -1 as its descriptor: an unnamed queue

    // Each under its own rules (connection_table.h, reader.h).
    ConnectionTable conns_;
    Reader reader_{conns_};

    // Guarded by mu_. The connection table's lock is never taken while mu_
    // is held, nor mu_ while that is.
    std::mutex mu_;
    bool closing_ = true;
    ReaderRole role_;
    Keep keep_;
    RequestTable awaiting_{RequestTable::kMaxAwaiting};  // requests awaiting their reply
    RequestTable waited_{UINT32_MAX};  // the same, while a receive waits for the reply
    RequestTable replied_{UINT32_MAX};  // requests whose reply is kept (the keep limits it)
    uint32_t next_number_ = 0;
    bool in_burst_ = false;  // dropping since the keep was last at most half full
    uint64_t dropped_ = 0;
    uint64_t dropped_bytes_ = 0;
    uint64_t unsolicited_ = 0;
    uint64_t waiter_steps_ = 0;
    Waiter *waiters_head_ = nullptr;
    Waiter *waiters_tail_ = nullptr;
    int ep_fd_ = -1;
    int ev_fd_ = -1;
};

}  // namespace mts
