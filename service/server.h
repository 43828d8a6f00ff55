// bootvard's serving loop: the queues, the signals, and answers that are
// due later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "faults.h"
#include "mts.h"
#include "options.h"
#include "store.h"

namespace bvd {

class Server {
  public:
    Server(const Config &config, bvstore::File &store);
    // Drops every request still waiting for a late answer and closes the
    // queues.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Opens the queue of each node served; 0, or -1 after logging why.
    int open();
    // Serves until SIGTERM or SIGINT arrives on `signal_fd`: a signalfd of
    // SIGTERM, SIGINT and SIGHUP, or any descriptor that yields
    // signalfd_siginfo records. SIGHUP reloads the store. The exit code:
    // 0 after a signal, 1 when the transport fails.
    int run(int signal_fd);

  private:
    struct Queue {
        uint32_t node;
        int handle;
        int fd;
    };
    // A received request whose answer is due later.
    struct Late {
        int q;
        std::unique_ptr<mts_msg> request;
        Bytes answer;
        int64_t due_ms;
    };

    int receive(const Queue &q);
    void handle(int q, std::unique_ptr<mts_msg> request);
    void answer(int q, mts_msg &request, const Bytes &bytes);
    void send_due();
    void reload();
    const Faults &faults();
    int poll_timeout() const;

    const Config &config_;
    bvstore::File &store_;
    std::optional<Control> control_;
    std::vector<Queue> queues_;
    std::vector<Late> late_;
};

}  // namespace bvd
