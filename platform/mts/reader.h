// What the holder of a queue's reader role reads: the queue's sources
// (sources.h), a connection at a time, each message into a node of its own.
// New connections on the listening socket are taken into the connection
// table as they come; out of descriptors, the listening socket is left
// alone until a connection ends or kResumeMs have passed.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "platform/mts/connection_table.h"
#include "platform/mts/keep.h"

namespace mts {

// Outcomes of one read, besides 0 and errno values.
constexpr int kMalformed = -1;  // not one of our messages: skipped
constexpr int kNothing = -2;    // close() woke the reader

class Reader {
  public:
    explicit Reader(ConnectionTable &conns) : conns_(conns) {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { close(); }

    // Makes the receive buffer, the set and the eventfd with which close()
    // wakes the reader. 0 or an errno value, with the error text set;
    // nothing is left open on a failure.
    int open();
    // The queue is bound: `listen_fd` is its listening socket (-1: none),
    // and what is read is marked as received by the queue `owner`, at
    // (node, sap), in its opening `epoch`.
    void start(int listen_fd, const void *owner, uint32_t epoch, uint32_t node, uint32_t sap);
    // Closes the set and the eventfd and frees the buffer.
    void close();
    // Wakes the reader: its read returns kNothing.
    void wake();

    // The set, which polls readable while a source has something.
    int fd() const { return sources_; }

    // Reads one message into a new node, from the connections that were
    // ready at the last look or, when none of them has one, from those that
    // become ready within timeout_ns (0: only what is there). 0 with *out,
    // EAGAIN when nothing came, kMalformed, kNothing, or an errno value.
    // Only by the holder of the reader role.
    int read_one(int64_t timeout_ns, Node **out);

  private:
    // Ready descriptors taken from one epoll_wait, read one after another.
    static constexpr int kReadyMax = 64;
    // Connections taken from the listening socket at a time.
    static constexpr int kAcceptMax = 64;

    // How long the listening socket is left alone out of descriptors, when
    // none of the queue's own connections ends meanwhile.
    static constexpr long kResumeMs = 250;

    int read_conn(uint64_t tag, Node **out);
    void accept_all();

    ConnectionTable &conns_;

    // Fixed while the queue is open: written by open(), start() and close()
    // while no other thread uses the reader.
    int sources_ = -1;   // the epoll set
    int close_fd_ = -1;  // an eventfd that close() sets to wake the reader
    int resume_fd_ = -1;  // a timerfd: the listening socket back after a shortage
    int listen_fd_ = -1;
    const void *owner_ = nullptr;
    uint32_t epoch_ = 0;
    uint32_t node_ = 0;
    uint32_t sap_ = 0;

    // Used only by the thread that holds the reader role.
    unsigned char *scratch_ = nullptr;
    epoll_event ready_[kReadyMax] = {};
    int ready_count_ = 0;
    int ready_at_ = 0;
};

}  // namespace mts
