// An in-process transport for bootvard's serving loop: the test program
// defines the mts_* functions itself. Tests put requests on a node's queue
// and watch what the service answers and drops. Every payload lies in a
// block of exactly its size, so that a read past it is caught by the
// sanitizers. Thread-safe: the service runs on a thread of its own.
//
// A message comes on a connection, from a user: unless a test says which,
// the connection that the client at its claimed address made, of a user of
// its own (uid 10000 and the connection's number).
// Built with FQ_WITHOUT_PEERS, the transport has none of the extensions
// that tell peers, bounds and refusals, as a platform's own may lack them.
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

    // Puts a message on the queue of `node`, from the client queue `from`,
    // on `connection` (0: the connection of the client at `from`) of `uid`
    // (kOwnUser: a user of the connection's own); its id.
    static constexpr uint32_t kOwnUser = UINT32_MAX;
    uint64_t deliver(uint32_t node, uint32_t opcode, const Bytes &payload, int is_response = 0,
                     mts_addr from = kClient, uint64_t connection = 0, uint32_t uid = kOwnUser);
    // The connection that the client at `from` made.
    uint64_t connection_of(mts_addr from);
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

    // While a connection is full, answers on it that must not wait fail
    // with EAGAIN; a client's is its own connection's.
    void set_full(uint64_t connection, bool full);
    void set_full(mts_addr client, bool full) { set_full(connection_of(client), full); }
    // Answers on a connection fail with `err` (0: they are sent), as when
    // it has ended and its address has no queue.
    void fail_answers(uint64_t connection, int err);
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
    // A record of a connection that queue q refused or closed, for the
    // service to take; and the bounds that the transport tells.
    void refuse(int q, const mts_refusal &r);
    void set_limits(const mts_connection_limits &l);

    // Used by the mts_* definitions.
    static constexpr mts_addr kClient = {0x2, 0x4000};

    struct Message {
        uint64_t id;
        mts_addr from;
        uint64_t connection;
        uint32_t uid;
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
        std::deque<mts_refusal> refusals;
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
    std::vector<uint64_t> full_;  // connections
    std::map<uint64_t, int> answer_failures_;  // connection -> errno
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> clients_;  // address -> its connection
    mts_connection_limits limits_{};
    std::vector<uint64_t> tries_;
    int recv_failure = 0;
    std::function<void(uint64_t)> on_received;
    uint64_t next_id = 1;
};

uint64_t id_of(const mts_msg *m);
void tag(mts_msg *m, uint64_t id);

}  // namespace fq
