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

#include "service/faults.h"
#include "service/handler.h"
#include <mts.h>
#include "service/notify.h"
#include "service/options.h"
#include "service/rate_limit.h"
#include "service/replay.h"
#include "common/store/store.h"
#include "service/wait.h"

namespace bvd {

// Answers held back, whether due later by a fault or waiting for room in
// their requester's full queue, share one cap: at most this many, holding at
// most this many bytes (the request as received and the answer). Beyond it
// one is given up on, the oldest of its requester's: a requester that holds
// more than its share of the cap goes first, so that one within its share
// loses none of its answers to the others, and of those the one whose queue
// was found full first and has not been read since, so that one that reads
// keeps its answers over those that do not.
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
    // Answers the requests that `recording` holds with their recorded
    // answers from now on (--replay); the store answers the others, unless
    // the configuration is strict (--replay-strict).
    void replay(Recording &recording) { recording_ = &recording; }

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
        size_t bytes;            // counted against kHeldBytesMax
        int64_t due_ms;          // not sent before this
        int64_t expires_ms = 0;  // 0: not yet tried; else given up on after this
        uint64_t order = 0;      // of holding, over every requester
    };
    // A requester with answers held, in the order they were made: when its
    // queue was full, the next try and the wait after that one, which
    // doubles each time, and when its queue was found full.
    struct Held {
        std::deque<Late> answers;
        size_t bytes = 0;  // of its answers, counted against kHeldBytesMax
        int64_t retry_ms = 0;  // 0: not known to be full
        int64_t backoff_ms = 0;
        uint64_t full_since = 0;  // 0: not full; else its place in the order queues were found full
    };

    int receive(const Queue &q);
    void handle(int q, std::unique_ptr<mts_msg> request);
    void serve(int q, std::unique_ptr<mts_msg> &request);
    // The reply to a request: the recorded one when a replay holds it, else
    // the store's. False when it is not to be answered (strict replay),
    // after one line that names it.
    bool reply_to(int q, const mts_msg &request, std::span<const uint8_t> bytes, uint32_t opcode,
                  Reply &r);
    void clear_all(std::span<const uint8_t> request, uint32_t opcode, Reply &r);
    // Sends an answer; false when the requester's queue is full and the
    // answer is to be tried again later.
    bool answer(int q, mts_msg &request, const Bytes &bytes);
    // Holds an answer back behind the others of its requester, within the
    // cap; the requester's record.
    Held &hold(const Requester &to, Late late);
    // The requester whose oldest answer goes first when the cap is reached.
    std::map<Requester, Held>::iterator first_to_give_up();
    // Drops a held answer unsent; the one after it.
    std::deque<Late>::iterator give_up(Held &h, std::deque<Late>::iterator it, const char *why);
    // Records that a requester's queue was found full.
    void found_full(Held &h);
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
    Recording *recording_ = nullptr;
    std::vector<Queue> queues_;
    Wait wait_;
    // A watched folder reported a change to the store, or a writer held it
    // when it was last looked at: it is looked at before the next request.
    // True at first, for a change made between the store's first reading
    // and the start of its watch.
    bool store_changed_ = true;
    bool watched_ = false;  // whether the store's watch was there when last looked at
    std::unique_ptr<mts_msg> spare_;  // a descriptor's storage, free for the next request
    std::map<Requester, Held> held_;
    size_t late_count_ = 0;
    size_t late_bytes_ = 0;
    uint64_t held_order_ = 0;  // of the last answer held
    uint64_t full_order_ = 0;  // of the last queue found full
    LineLimit request_lines_{kRequestLinesPerSecond};
};

}  // namespace bvd
