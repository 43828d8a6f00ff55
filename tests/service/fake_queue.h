// An in-process transport for bootvard's serving loop: the test program
// defines the mts_* functions itself. Tests put requests on a node's queue
// and watch what the service answers and drops. Every payload lies in a
// block of exactly its size, so that a read past it is caught by the
// sanitizers. Thread-safe: the service runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mts.h>

namespace fq {

using Bytes = std::vector<uint8_t>;

struct Answer {
    int q;
    uint64_t request;  // id of the request answered
    Bytes bytes;
};

class Transport {
  public:
    static Transport &get();
    void reset();

    // Puts a message on the queue of `node`, from the client queue `from`;
    // its id.
    uint64_t deliver(uint32_t node, uint32_t opcode, const Bytes &payload, int is_response = 0,
                     mts_addr from = kClient);
    // Waits until `n` answers have been given, for a generous while at most.
    bool wait_answers(size_t n);
    // Waits until the message `id` has been dropped.
    bool wait_dropped(uint64_t id);

    std::vector<Answer> answers();
    std::map<uint64_t, int> drops();        // id -> number of drops
    std::vector<uint32_t> opened_nodes();
    std::vector<int> closed();
    std::vector<std::string> faults();      // misuse: unknown handles, drops of dead messages
    size_t live();                           // received and not yet dropped

    // While a client's queue is full, answers to it that must not wait fail
    // with EAGAIN.
    void set_full(mts_addr client, bool full);
    // The requests that answers not waiting were tried for, in order.
    std::vector<uint64_t> tries();

    // The next receives on any queue fail with this transport error.
    void fail_receives(int err);
    // Runs `then` with the message's id, on the service's thread, whenever
    // a receive takes a message: after it was taken, before the receive
    // returns it.
    void when_received(std::function<void(uint64_t)> then);
    // Opening a queue at this node fails with this errno.
    void fail_open(uint32_t node, int err);

    // Used by the mts_* definitions.
    static constexpr mts_addr kClient = {0x2, 0x4000};

    struct Message {
        uint64_t id;
        mts_addr from;
        uint32_t opcode;
        int is_response;
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t size;
        int q;
        bool live;
    };
    struct Queue {
        uint32_t node;
        int efd;
        bool open;
        std::deque<std::shared_ptr<Message>> inbox;
        int err;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Queue> queues;
    std::map<uint64_t, std::shared_ptr<Message>> messages;
    std::vector<Answer> answers_;
    std::map<uint64_t, int> drops_;
    std::vector<int> closed_;
    std::vector<std::string> faults_;
    std::map<uint32_t, int> open_failures;
    std::vector<std::pair<uint32_t, uint32_t>> full_;
    std::vector<uint64_t> tries_;
    int recv_failure = 0;
    std::function<void(uint64_t)> on_received;
    uint64_t next_id = 1;
};

uint64_t id_of(const mts_msg *m);
void tag(mts_msg *m, uint64_t id);

}  // namespace fq
