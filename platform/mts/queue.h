// One open queue: its bound socket, the messages kept for later receives,
// the threads that wait on it, and the connected sockets it sends through.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "keep.h"
#include "park.h"
#include "request_table.h"
#include "runtime_dir.h"
#include "settings.h"
#include "token.h"
#include "wire.h"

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

    // Sends one datagram, h followed by len bytes of buf, to (node, sap).
    // Blocks while the receiver's socket is full, reading its own socket
    // meanwhile when no other thread does; without `wait` a full socket
    // fails the send at once with EAGAIN. 0 or an errno value, with the
    // error text set.
    int transmit(uint32_t node, uint32_t sap, const WireHeader &h, const void *buf, uint32_t len,
                 bool wait = true);

    // Takes the next message (token 0) or the reply that carries token,
    // kept or arriving within timeout_ns (0: only what is there already).
    // A reply is a response that comes from where its request went and
    // carries the request's reply key; other responses are dropped. 0 with
    // *out, or ETIMEDOUT, EINTR, EBADF, ENOMEM, or a socket error.
    int receive(uint32_t token, int64_t timeout_ns, Node **out);

    // What the queue keeps and has dropped, as mts_queue_stats_get reports it.
    void stats(mts_queue_stats *out);

    // A descriptor that polls readable while messages wait: epoll over the
    // socket and an eventfd that is set while messages are kept.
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

    // A connected datagram socket to one destination: sending on it needs no
    // path lookup, and it polls writable when the destination has room.
    // Taken under link_mu_; given back by an atomic decrement alone, so that
    // a send locks once. A link is replaced only while nobody uses it.
    struct Link {
        uint32_t node = 0;
        uint32_t sap = 0;
        int fd = -1;
        std::atomic<uint32_t> users{0};
        uint64_t last_use = 0;
    };
    static constexpr uint32_t kMaxLinks = 64;
    struct Lease {
        int index = -1;  // -1: a one-off socket, closed after the send
        int fd = -1;
    };

    int bind_at(int fd, uint32_t sap);
    int bind_free_sap(int fd, uint32_t *sap);
    int reclaim_stale(int fd, const char *path);
    int connect_to(int fd, uint32_t node, uint32_t sap) const;

    // Holds the reader role until the wanted message comes or the wait
    // ends; left is the time that remains at the start.
    int read_as_reader(std::unique_lock<std::mutex> &lk, uint32_t token, uint32_t number,
                       bool nowait, int64_t deadline, int64_t left, Node **out);
    int read_one(bool nowait, Node **out);
    void set_receive_timeout(int64_t left_ns);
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
    int wait_writable(int link_fd);
    int acquire_link(uint32_t node, uint32_t sap, Lease *lease);
    void release_link(const Lease &lease);
    void close_links();

    // Fixed while the queue is open.
    std::atomic<bool> open_{false};
    int fd_ = -1;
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

    // Used only by the thread that holds the reader role.
    unsigned char *scratch_ = nullptr;
    int64_t rcv_timeout_ns_ = -1;  // what SO_RCVTIMEO holds: -1 unknown, 0 none

    // Guarded by link_mu_.
    std::mutex link_mu_;
    bool links_closed_ = true;
    Link links_[kMaxLinks];
    uint32_t link_count_ = 0;
    uint64_t link_clock_ = 0;
};

}  // namespace mts
