// A transport for the fuzz programs: the program defines the mts_*
// functions, so they take the place of libmts.so's for libbootvar. One
// run scripts at most one send and a few receives, hands back the fuzzer's
// bytes as the received message, and audits every message: each one that
// reached the transport is dropped exactly once, a dropped one is never
// read again, and the request's bytes stay readable until its sent message
// is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mts.h>

namespace fz {

// Aborts with a message: a broken invariant is a finding.
[[noreturn]] void fail(const char *what);
inline void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

struct RecvStep {
    int result = 0;
    int mts_err = 0;  // what mts_errno_get answers afterwards
    int err = 0;      // the thread's errno afterwards
};

struct Script {
    int send_result = 0;
    int send_err = 0;
    // A positive send result with the message sent all the same, as a
    // transport may answer that the clear-all request takes for success.
    bool send_fills = false;
    uint32_t token = 1;
    RecvStep recv[4];
    unsigned recv_steps = 0;  // receives beyond these time out
    // The message a successful receive (or deliver()) hands over.
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    bool no_payload = false;
    uint32_t opcode = 2777;
    int is_response = 1;
};

struct Message {
    bool used = false;
    bool live = false;
    bool sent = false;
    uint32_t token = 0;
    uint32_t opcode = 0;
    int is_response = 0;
    uint8_t *bytes = nullptr;  // an exact-size heap copy: a read past it is caught
    size_t size = 0;
    bool no_payload = false;
    const uint8_t *request = nullptr;  // a sent message's bytes, the caller's
    uint32_t request_len = 0;
    unsigned drops = 0;
};

constexpr unsigned kMaxMessages = 4;

struct Transport {
    Script script;
    Message msgs[kMaxMessages];
    unsigned sends = 0;
    unsigned recvs = 0;
    unsigned recv_calls = 0;

    // Starts a run: forgets the last one, which must have been audited.
    void begin(const Script &s);
    // A received message outside a receive, for bootvar_dispatch.
    mts_msg deliver();
    // Messages that reached the transport and were not dropped.
    unsigned live() const;
    // Releases the bytes of every message; to be called at the end of a run.
    void end();
};

Transport &transport();

// True when [p, p + n) lies inside the bytes of a live received message.
bool inside_received(const void *p, size_t n);
// True when p points into a live received message and a NUL follows
// within that message's bytes.
bool text_inside_received(const char *p);

}  // namespace fz
