// A scriptable in-process transport for unit tests. The test program defines
// the mts_* functions itself, so they take the place of libmts.so's for
// libbootvar. Every call is recorded; results, tokens, errno values and
// reply bytes are scripted; every descriptor is audited: each message that
// reached the transport must be dropped exactly once.
//
// Received messages lie in exact-size heap blocks, so that a read past the
// end is caught under AddressSanitizer. With BVTEST_REPLY_OFFSET=N in the
// environment each one starts N bytes into its block, at an address with no
// alignment (N = 1, say), so that UndefinedBehaviorSanitizer catches a read
// of a received message through its records.
//
// The received-size call, an extension of the transport, is defined in a
// file of its own (fake_mts_size.cc). Every unit program is linked once with
// it and once without (fake_mts_no_size.cc), the second time to run on
// platform libraries that have only the interface's names.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <mts.h>

namespace fake {

using Bytes = std::vector<uint8_t>;

// The outcome of one mts_send.
struct SendStep {
    int result = 0;
    int err = 0;          // errno set when result != 0
    uint32_t token = 0;   // 0: the next automatic (non-zero) token
    bool no_token = false; // the sent message carries token 0
};

// The outcome of one mts_recv.
struct RecvStep {
    int result = 0;
    int mts_err = 0;      // what mts_errno_get reports afterwards
    int err = 0;          // errno set afterwards (when non-zero)
    bool no_payload = false; // mts_payload_get answers null
    Bytes reply;          // the payload bytes delivered (exact-size heap block)
    uint32_t opcode = 2777;
    int is_response = 1;
};

// One call that reached the transport, in order.
struct Event {
    enum Kind { AddrGet, Send, TokenGet, Recv, ErrnoGet, PayloadGet, PayloadSizeGet, OpcGet,
                IsResponse, Drop, Free };
    Kind kind;
    int q = 0;
    uint64_t msg = 0;     // descriptor id where the call names a message
};

struct SendRecord {
    int q;
    mts_addr dst;
    uint32_t opcode;
    Bytes bytes;          // copy of what was handed over
    uint32_t len;
    const void *buf;      // the caller's buffer, for the free audit
    uint32_t a, b;
    uint64_t msg;         // descriptor id, 0 when the send failed
};

struct RecvRecord {
    int q;
    mts_recv_opts opts;
    uint64_t msg;         // descriptor id, 0 when the receive failed
};

// Frees the block of a message's bytes, which lie `offset` bytes into it
// (BVTEST_REPLY_OFFSET).
struct Unblock {
    size_t offset = 0;
    void operator()(uint8_t *bytes) const { delete[] (bytes - offset); }
};

class Transport {
  public:
    static Transport &get();

    // Forgets every script, record and message.
    void reset();

    uint32_t my_addr = 0;
    std::deque<SendStep> send_script;  // empty: sends succeed
    std::deque<RecvStep> recv_script;  // empty: receives fail (-1, ETIMEDOUT)
    int mts_errno = 0;                 // mts_errno_get's answer outside a scripted receive

    std::vector<Event> events;
    std::vector<SendRecord> sends;
    std::vector<RecvRecord> recvs;
    std::vector<uint64_t> drops;       // descriptor ids in drop order
    std::vector<std::string> faults;   // audit findings: drops of unknown/dead messages

    // Makes a received message outside a receive, as the caller's own loop
    // would get it, for bootvar_dispatch.
    mts_msg deliver(const RecvStep &step);

    // Ids of messages that reached the transport and were not dropped.
    std::vector<uint64_t> live() const;
    // True when every message was dropped once and nothing unknown was.
    bool clean() const;
    // The events of one kind, in order.
    std::vector<Event> of(Event::Kind k) const;

    // Used by the mts_* definitions.
    struct Message {
        uint64_t id;
        bool sent;
        bool live;
        uint32_t token;
        uint32_t opcode;
        int is_response;
        bool no_payload;
        std::unique_ptr<uint8_t[], Unblock> bytes;
        uint32_t size;
    };
    Message *find(const mts_msg *m);
    uint64_t add(Message msg, mts_msg *out);
    std::vector<Message> messages;
    uint32_t next_token = 1;
    uint64_t next_id = 1;
};

// Whether this program's transport has the received-size call.
bool size_call_present();
// True when the size call is absent and `step` delivers a reply shorter
// than its headers announce (which only the size call can tell the
// library), or, without an argument, when any scripted receive does: a case
// that only the size call can guard, to be skipped.
bool needs_size_call(const RecvStep &step);
bool needs_size_call();
constexpr const char kNeedsSizeCall[] =
    "a reply shorter than it announces is known only through the received-size call";

// Builds reply bytes: message header, TLV header and payload, every field
// given in host order and written in network order.
Bytes reply(uint16_t type, const Bytes &payload, uint32_t tlv_ret = 0, uint32_t hdr_ret = 0);
Bytes reply_raw(uint32_t payload_len, uint32_t hdr_ret, uint16_t type, uint16_t tlv_len,
                uint32_t tlv_ret, const Bytes &payload);

}  // namespace fake
