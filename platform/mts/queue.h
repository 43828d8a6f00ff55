// One open queue: its listening socket, the connections it reads, the
// messages kept for later receives, the threads that wait on it, and the
// connections it sends its requests through.
//
// Every peer that sends to a queue does so over a connection of its own
// (a SOCK_SEQPACKET pair): one sender that floods fills its own connection
// and nobody else's, a sender waiting for room sleeps on its own socket and
// is woken alone, and an answer goes back over the connection its request
// came in on, so that it reaches the requester whatever address it claims.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <sys/epoll.h>

#include "platform/mts/keep.h"
#include "platform/mts/park.h"
#include "platform/mts/request_table.h"
#include "platform/mts/runtime_dir.h"
#include "platform/mts/settings.h"
#include "platform/mts/token.h"
#include "platform/mts/wire.h"

namespace mts {

// A receive timeout without limit.
constexpr int64_t kNoLimit = -1;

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
    struct Waiter {
        Waiter *prev = nullptr;
        Waiter *next = nullptr;
        bool linked = false;
        uint32_t token = 0;
        Node *msg = nullptr;  // handed over by a reader
        bool parker_used = false;
        Parker parker;
    };

    // A connection: one this queue made to a destination (a link, which
    // carries its requests there and their answers back), or one that a
    // peer made to the queue's listening socket (which carries the peer's
    // messages in and the queue's answers back). Slots are reused; an epoll
    // tag and a received message name a connection by slot and generation,
    // so that neither ever reaches a later connection in the same slot.
    // Guarded by conn_mu_; a user holds a lease while it reads or writes the
    // descriptor, and the last user of a connection that has ended closes
    // it.
    struct Conn {
        int fd = -1;  // -1: a free slot
        uint32_t gen = 0;
        uint32_t users = 0;
        bool link = false;
        bool ended = false;  // to be closed once unused
        uint32_t node = 0;   // a link's destination
        uint32_t sap = 0;
        uint64_t last_use = 0;
    };
    // Links kept at most, the least recently used idle one replaced beyond;
    // a connection that peers made is kept until the peer closes it.
    static constexpr uint32_t kMaxLinks = 64;
    struct Lease {
        uint32_t index = 0;
        int fd = -1;  // -1: no lease
    };
    // Ready descriptors taken from one epoll_wait, read one after another.
    static constexpr int kReadyMax = 64;

    int bind_listener(uint32_t *sap);
    int bind_at(int fd, uint32_t sap);
    int bind_free_sap(int fd, uint32_t *sap);
    int reclaim_stale(int fd, const char *path, uint32_t sap);
    int share_with_group(const char *path) const;
    int connect_to(uint32_t node, uint32_t sap, int *fd) const;
    int open_sources();

    // Holds the reader role until the wanted message comes or the wait
    // ends; left is the time that remains at the start.
    int read_as_reader(std::unique_lock<std::mutex> &lk, uint32_t token, uint32_t number,
                       bool nowait, int64_t deadline, int64_t left, Node **out);
    int read_one(int64_t timeout_ns, Node **out);
    int read_conn(uint64_t tag, Node **out);
    void accept_all();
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
    void pass_reader_role_locked();

    void describe_send_failure(uint32_t node, uint32_t sap, int e) const;
    int send_on(int fd, const WireHeader &h, const void *buf, uint32_t len, bool wait);
    int wait_writable(int fd);
    int acquire_link(uint32_t node, uint32_t sap, Lease *lease);
    bool acquire_conn(uint64_t tag, Lease *lease);
    void release(const Lease &lease, bool ended = false);
    int add_conn_locked(int fd, bool link, uint32_t node, uint32_t sap, uint32_t *index);
    void close_conn_locked(uint32_t index);
    void close_conns();

    // Fixed while the queue is open.
    std::atomic<bool> open_{false};
    int listen_fd_ = -1;  // -1: an unnamed queue
    int sources_fd_ = -1;  // epoll over the listening socket, the connections and close_fd_
    int close_fd_ = -1;    // an eventfd that close() sets to wake a reader
    uint32_t epoch_ = 0;   // counts the openings, so that a message names its queue's own
    uint32_t node_ = 0;
    uint32_t sap_ = 0;
    pid_t owner_ = 0;
    Settings settings_;
    RuntimeDir dir_;
    char path_[kPathCap] = {};
    Tokens tokens_;

    // Guarded by mu_.
    std::mutex mu_;
    bool closing_ = true;
    bool reading_ = false;  // a thread holds the reader role: only it reads the socket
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
    // Senders that wait for room while another thread reads: woken through
    // role_fd_ when the reader leaves, to read in its place.
    uint32_t blocked_senders_ = 0;
    int role_fd_ = -1;

    // Used only by the thread that holds the reader role.
    unsigned char *scratch_ = nullptr;
    epoll_event ready_[kReadyMax] = {};
    int ready_count_ = 0;
    int ready_at_ = 0;

    // Guarded by conn_mu_.
    std::mutex conn_mu_;
    bool conns_closed_ = true;
    bool listen_paused_ = false;  // out of descriptors: no connection is taken
    Conn *conns_ = nullptr;
    uint32_t conn_cap_ = 0;
    uint32_t links_[kMaxLinks] = {};  // slots of the links
    uint32_t link_count_ = 0;
    uint64_t link_clock_ = 0;
};

}  // namespace mts
