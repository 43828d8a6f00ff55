// The tool's own MTS queue, the library initialised on it, and the receive
// loop that hands every arriving message to bootvar_dispatch().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bvctl {

// One asynchronous reply as the library delivered it to a callback.
struct Reply {
    std::string command;      // the request it answers: "get-uri", "is-set", ...
    bool answered = false;    // false: the callback was called with three zeros
    std::string first;        // get-uri, is-set: the name; check-*: the checked text
    std::string second;       // get-uri: the URI; check-*: the returned name
    uint32_t number = 0;      // the selector (get-uri, is-set) or the value (check-*)
    uint32_t is_set = 0;      // is-set only, in host order
};

// What one receive brought.
struct Arrival {
    enum class Kind {
        reply,     // a reply reached its callback
        dropped,   // a reply that the library dropped without a callback
        foreign,   // a message that is no boot-variable reply; dropped by the tool
        timeout,   // nothing arrived in time
        failed,    // the receive failed
    };
    Kind kind = Kind::timeout;
    Reply reply;                          // kind reply
    std::optional<uint32_t> hdr_status;   // kind dropped: the reply header's status, if any
    std::optional<uint16_t> type;         // kind reply, dropped: the reply's TLV type, if any
    uint32_t opcode = 0;                  // kind foreign
    int error = 0;                        // kind failed: the transport's errno
};

class Session {
public:
    explicit Session(uint32_t node) : node_(node) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens the queue and initialises the library on it, once. 0, or -1 with
    // errno set.
    int open();
    int queue() const { return queue_; }
    uint32_t node() const { return node_; }

    // Receives one message, waiting up to `timeout` transport units, and
    // hands it to the library.
    Arrival next(uint32_t timeout);

private:
    uint32_t node_;
    int queue_ = -1;
};

}  // namespace bvctl
