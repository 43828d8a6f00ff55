// bootvard's serving loop: the queues, the signals, and a request's way
// through the service, step by step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "service/faults.h"
#include "service/handler.h"
#include "service/held_answers.h"
#include <mts.h>
#include "service/notify.h"
#include "service/options.h"
#include "service/rate_limit.h"
#include "service/replay.h"
#include "service/served_store.h"
#include "common/codes/tlv_table.h"
#include "common/store/store.h"
#include "service/wait.h"

namespace bvd {

// Lines that requesters can provoke (malformed requests, requests of no
// known opcode, answers that cannot be sent or are given up on, connections
// refused or closed): at most
// this many a second, then one line with the number left out.
inline constexpr unsigned kRequestLinesPerSecond = 10;

// Requests taken from the queues in one round of the serving loop before
// any of them is served: under load a wait, and the look at the store's
// reports that a batch needs, are paid once for up to this many requests.
// It bounds how long a signal, a tap or a held answer that falls due waits
// for its turn.
inline constexpr size_t kBatchMax = 64;

// Requesters (node and SAP) counted for the status at most: the set that
// tells them apart stays bounded however many come and go.
inline constexpr size_t kRequestersCounted = 65536;

class Server : private HeldAnswers::Outlet {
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
    // How the service has served since it started, for the status socket
    // (service/status_socket.h): the lines of the store, the requesters,
    // the requests by kind and the answers held.
    std::string status_lines() const;

  private:
    struct Queue {
        uint32_t node;
        int handle;
        int fd;
    };
    // A request on its way through serve(): the queue it came on, who sent
    // it, its opcode and bytes, the reply made for it, and a fault's delay.
    struct Exchange {
        int q;
        const Requester &from;
        mts_msg &request;
        uint32_t opcode;
        std::span<const uint8_t> bytes{};
        Reply reply{};
        bool replayed = false;  // the reply is the one a capture recorded
        uint32_t delay_ms = 0;  // the answer is due this much later
    };

    // Reads the signal that `signal_fd` holds. True after a hangup, which
    // reads the store again, and when there was nothing to read; false
    // after a stop signal, which is told.
    bool on_signal(int signal_fd, Notifier *notifier);
    // Takes what the queues of `ready` (bit i: queues_[i]) hold into the
    // batch, a request from each in turn, for at most `turns` turns, until
    // none has more, the batch is full or a requester's second request is
    // taken; `ready` keeps the queues that were not found empty. 0, or -1
    // after logging when the transport fails.
    int take(uint32_t &ready, size_t turns);
    // One request from q into the batch: 1, 0 when it has none, -1 after
    // logging when the transport fails.
    int receive(const Queue &q);
    // Serves the first `count` requests of the batch, in the order they
    // were received, and after each the held answers that are due; a
    // request carried over stays for the next batch.
    void serve_batch(size_t count);
    void handle(int q, const Requester &from, std::unique_ptr<mts_msg> request);
    // The steps of one request. A step that returns false has told what
    // there is to tell, and the request is dropped unanswered.
    void serve(int q, const Requester &from, std::unique_ptr<mts_msg> &request);
    // Only requests are answered: a response sent to the service is not.
    bool classify(Exchange &x);
    // --replay: the recorded reply, when the capture holds one; false under
    // --replay-strict when it holds none.
    bool recorded(Exchange &x);
    // A request that the capture holds no answer to, named in the log;
    // false under --replay-strict.
    bool unrecorded(const Exchange &x);
    // The store's reply, unless a recorded one was found; false when the
    // request is not to be answered.
    bool reply(Exchange &x);
    // The faults that hit the request; false when one drops it.
    bool inject_faults(Exchange &x, const Faults &f);
    // The request's line: a malformed one's always (within
    // kRequestLinesPerSecond), any other's with --verbose.
    void log_request(const Exchange &x);
    // Sends the answer, or holds it back when it is due later, when answers
    // to the same requester wait for room in its queue, or when it finds
    // the queue full.
    void send_or_hold(Exchange &x, std::unique_ptr<mts_msg> &request);

    // Sends an answer; false when the requester's queue is full and the
    // answer is to be tried again later.
    bool answer(int q, mts_msg &request, const Bytes &bytes);
    // The held answers' outlet.
    bool send(HeldAnswer &held) override;
    void giving_up(const HeldAnswer &held, const char *why) override;
    void release(HeldAnswer &held) override;
    // Tries the held answers that are due.
    void send_due();
    // Tells the connections that the transport refused or closed, within
    // kRequestLinesPerSecond, with their users.
    void tell_refusals();

    // The faults in force: the control file's while it exists and is
    // valid, else those of the command line.
    const Faults &faults();
    // Until the next held answer may be tried, or the count of suppressed
    // lines is due; -1 when neither is.
    int poll_timeout() const;
    // A line that requesters provoke, within kRequestLinesPerSecond.
    void request_note(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void tell_suppressed();

    // Requests by kind (the TLV types, then clear-all, autocopy, swid and
    // those of no known kind), counted where they are decided: plain
    // integers of the loop, which the status reads between requests.
    struct Counts {
        uint64_t answered = 0;  // with success
        uint64_t refused = 0;   // answered with a failure status
        uint64_t dropped = 0;   // not answered
    };
    static size_t kind_of(const Exchange &x);
    Counts &counts(const Exchange &x) { return counts_[kind_of(x)]; }

    const Config &config_;
    std::optional<Control> control_;
    Recording *recording_ = nullptr;
    std::vector<Queue> queues_;
    Wait wait_;
    ServedStore store_;
    // The requests received and not yet served, each with its queue's
    // handle; room for kBatchMax is made once.
    struct Received {
        int q;
        Requester from;
        std::unique_ptr<mts_msg> request;
    };
    std::vector<Received> batch_;
    // The last request of the batch is its requester's second: it is
    // served with the next batch.
    bool carried_ = false;
    // Descriptors' storage, free for the next requests: it passes from one
    // request to the next, and only a request held back for a later answer
    // keeps its own.
    std::vector<std::unique_ptr<mts_msg>> spares_;
    HeldAnswers held_;
    uint64_t unanswered_ = 0;  // answers that could not be sent, and were dropped
    LineLimit request_lines_{kRequestLinesPerSecond};
    std::array<Counts, std::size(bvcodes::kTlvTypes) + 4> counts_{};
    uint64_t ignored_ = 0;   // responses sent to the service
    uint64_t given_up_ = 0;  // held answers given up on
    std::unordered_set<uint64_t> requesters_;  // node and SAP of each seen
    int64_t started_ms_ = 0;
};

}  // namespace bvd
