// bootvard's serving loop: the queues, the signals, and answers that are
// due later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "faults.h"
#include "handler.h"
#include "mts.h"
#include "notify.h"
#include "options.h"
#include "rate_limit.h"
#include "store.h"
#include "wait.h"

namespace bvd {

// Answers held back, whether due later by a fault or waiting for room in
// their requester's full queue, share one cap: at most this many, holding at
// most this many bytes (the request as received and the answer). Beyond it
// the oldest is given up on.
inline constexpr size_t kHeldMax = 1024;
inline constexpr size_t kHeldBytesMax = 8u << 20;
// Lines that requesters can provoke (malformed requests, requests of no
// known opcode, answers that cannot be sent or are given up on): at most
// this many a second, then one line with the number left out.
inline constexpr unsigned kRequestLinesPerSecond = 10;

class Server {
  public:
    Server(const Config &config, bvstore::File &store);
    // Drops every request still waiting for a late answer and closes the
    // queues.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Opens the queue of each node served and starts to watch the store's
    // folders; 0, or -1 after logging why.
    int open();
    // The handle of the queue of the first node served, once open.
    int queue() const { return queues_.empty() ? -1 : queues_.front().handle; }
    // Serves until SIGTERM or SIGINT arrives on `signal_fd`: a signalfd of
    // SIGTERM, SIGINT and SIGHUP, or any descriptor that yields
    // signalfd_siginfo records. SIGHUP reloads the store. The exit code:
    // 0 after a signal, 1 when the transport fails. The service manager,
    // when there is one, hears of a reload and of the stop.
    int run(int signal_fd, Notifier *notifier = nullptr);

  private:
    struct Queue {
        uint32_t node;
        int handle;
        int fd;
    };
    // Who asked: answers to one requester go in the order they were made,
    // and while its queue is full none of them is tried.
    using Requester = std::tuple<int, uint32_t, uint32_t>;  // queue, node, SAP
    struct Late {
        int q;
        std::unique_ptr<mts_msg> request;
        Bytes answer;
        Requester to;
        size_t bytes;            // counted against kHeldBytesMax
        int64_t due_ms;          // not sent before this
        int64_t expires_ms = 0;  // 0: not yet tried; else given up on after this
    };
    // A requester with answers held: when its queue was full, the next try
    // and the wait after that one, which doubles each time.
    struct Held {
        size_t answers = 0;
        int64_t retry_ms = 0;  // 0: not known to be full
        int64_t backoff_ms = 0;
    };

    int receive(const Queue &q);
    void handle(int q, std::unique_ptr<mts_msg> request);
    void serve(int q, std::unique_ptr<mts_msg> &request);
    void clear_all(std::span<const uint8_t> request, uint32_t opcode, Reply &r);
    // Sends an answer; false when the requester's queue is full and the
    // answer is to be tried again later.
    bool answer(int q, mts_msg &request, const Bytes &bytes);
    // Holds an answer back, within the cap.
    void hold(Late late);
    // Drops a held answer unsent; the one after it.
    std::deque<Late>::iterator give_up(std::deque<Late>::iterator it, const char *why);
    void send_due();
    void reload();
    // Looks at the store when it may have changed since it was last read.
    void refresh_store();
    const Faults &faults();
    int poll_timeout() const;
    // A line that requesters provoke, within kRequestLinesPerSecond.
    void request_note(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void tell_suppressed();

    const Config &config_;
    bvstore::File &store_;
    std::optional<Control> control_;
    std::vector<Queue> queues_;
    Wait wait_;
    // A watched folder reported a change to the store, or a writer held it
    // when it was last looked at: it is looked at before the next request.
    // True at first, for a change made between the store's first reading
    // and the start of its watch.
    bool store_changed_ = true;
    bool watched_ = false;  // whether the store's watch was there when last looked at
    std::unique_ptr<mts_msg> spare_;  // a descriptor's storage, free for the next request
    std::deque<Late> late_;  // in the order received
    size_t late_bytes_ = 0;
    std::map<Requester, Held> held_;
    LineLimit request_lines_{kRequestLinesPerSecond};
};

}  // namespace bvd
