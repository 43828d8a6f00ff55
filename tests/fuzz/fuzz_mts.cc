/*
 * Plays the message transport during a fuzz run, answering mts_* calls from a script kept in one
 * global Transport. begin() empties the slot table and installs the script; mts_send and mts_recv
 * then fill slots, and descriptors carry the slot number so that later calls find their message. A
 * drop marks the slot dead but leaves it occupied, which tells a second drop or a late read from
 * an unknown descriptor. A broken rule aborts the process. The state is global and unlocked, so
 * runs must follow one another.
 */
#include "tests/fuzz/fuzz_mts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fz {

namespace {
// The top 16 bits of a descriptor's first word mark it as issued here and the low 16 hold the
// slot: slot 2 gives 0xF022000000000002.
constexpr uint64_t kTag = 0xF022000000000000ull;
Transport g_transport;

// Still finds a message after its drop, because `used` outlasts `live`; callers that need an
// undropped message must test `live` themselves.
Message *find(const mts_msg *m) {
    if (!m || (m->opaque[0] & 0xFFFF000000000000ull) != kTag) return nullptr;
    const uint64_t i = m->opaque[0] & 0xFFFFull;
    if (i >= kMaxMessages || !g_transport.msgs[i].used) return nullptr;
    return &g_transport.msgs[i];
}

// Takes the first free slot, so the first message of a run lands in msgs[0]. Slots are not reused
// after a drop, and a fifth message in one run aborts. The copy is shallow: the slot takes over
// the heap bytes.
mts_msg add(const Message &m) {
    for (unsigned i = 0; i < kMaxMessages; ++i) {
        if (g_transport.msgs[i].used) continue;
        g_transport.msgs[i] = m;
        g_transport.msgs[i].used = true;
        g_transport.msgs[i].live = true;
        mts_msg out{};
        out.opaque[0] = kTag | i;
        return out;
    }
    fail("more messages in one run than the transport keeps");
}

Message received_copy(const Script &s) {
    Message m;
    m.opcode = s.opcode;
    m.is_response = s.is_response;
    m.no_payload = s.no_payload;
    m.size = s.size;
    // malloc(0) may give null; one byte keeps the pointer valid while
    // nothing may be read from it.
    m.bytes = static_cast<uint8_t *>(std::malloc(s.size ? s.size : 1));
    // A script without data may carry a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (s.size) std::memcpy(m.bytes, s.bytes, s.size);
    return m;
}
}  // namespace

void fail(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

Transport &transport() { return g_transport; }

void Transport::begin(const Script &s) {
    // Frees what an earlier run left behind before its slots are filled again. The script copied
    // next still points at the caller's bytes, which must outlive the run.
    end();
    script = s;
    sends = recvs = recv_calls = 0;
}

mts_msg Transport::deliver() { return add(received_copy(script)); }

unsigned Transport::live() const {
    unsigned n = 0;
    for (const auto &m : msgs) n += m.used && m.live;
    return n;
}

void Transport::end() {
    for (auto &m : msgs) {
        // Sent messages and dropped received ones hold a null pointer here, so nothing is freed
        // twice.
        std::free(m.bytes);
        m = Message{};
    }
}

bool inside_received(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (const auto &m : g_transport.msgs) {
        if (!m.used || !m.live || m.sent || m.no_payload) continue;
        // Testing n <= m.size first keeps m.size - n from wrapping. With a size of 100 and n of
        // 64, offsets 0 to 36 pass.
        if (b >= m.bytes && n <= m.size && b - m.bytes <= static_cast<ptrdiff_t>(m.size - n))
            return true;
    }
    return false;
}

bool text_inside_received(const char *p) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    for (const auto &m : g_transport.msgs) {
        if (!m.used || !m.live || m.sent || m.no_payload) continue;
        if (b < m.bytes || b >= m.bytes + m.size) continue;
        return std::memchr(b, 0, m.size - static_cast<size_t>(b - m.bytes)) != nullptr;
    }
    return false;
}

}  // namespace fz

using fz::g_transport;

extern "C" {

uint32_t mts_my_addr_get(int) { return 0; }

int mts_send(int, mts_addr, uint32_t opcode, const void *buf, uint32_t len, mts_msg *msg, uint32_t,
             uint32_t) {
    ++g_transport.sends;
    const fz::Script &s = g_transport.script;
    // A non-zero result leaves *msg unwritten and creates no message, unless it is positive and
    // send_fills is set.
    if (s.send_result != 0 && !(s.send_result > 0 && s.send_fills)) {
        errno = s.send_err;
        return s.send_result;
    }
    fz::Message m;
    m.sent = true;
    m.token = s.token;
    m.opcode = opcode;
    m.no_payload = true;
    // Keeps the caller's pointer instead of a copy, so that the drop can test whether the request
    // is still readable.
    m.request = static_cast<const uint8_t *>(buf);
    m.request_len = len;
    *msg = fz::add(m);
    return s.send_result;
}

uint32_t mts_rr_token_get(const mts_msg *msg) {
    fz::Message *m = fz::find(msg);
    fz::check(m && m->live && m->sent, "token asked of a message that is not a live sent one");
    return m->token;
}

int mts_recv(int, mts_msg *msg, const mts_recv_opts *opts) {
    fz::check(opts != nullptr, "receive without options");
    const fz::Script &s = g_transport.script;
    // Counts failed calls too. The first call has n = 0 and plays recv[0]; mts_errno_get finds the
    // same step again as recv_calls - 1.
    const unsigned n = g_transport.recv_calls++;
    fz::check(n < 64, "receive retried without end");
    fz::RecvStep step{-1, ETIMEDOUT, ETIMEDOUT};
    if (n < s.recv_steps) step = s.recv[n];
    if (step.result < 0) {
        errno = step.err;
        return step.result;
    }
    ++g_transport.recvs;
    *msg = g_transport.deliver();
    if (step.err) errno = step.err;
    return step.result;
}

int mts_errno_get(int) {
    const unsigned n = g_transport.recv_calls;
    const fz::Script &s = g_transport.script;
    if (n == 0) return 0;
    return n - 1 < s.recv_steps ? s.recv[n - 1].mts_err : ETIMEDOUT;
}

void *mts_payload_get(const mts_msg *msg) {
    fz::Message *m = fz::find(msg);
    fz::check(m && m->live, "payload asked of a message that is not live");
    return m->no_payload ? nullptr : m->bytes;
}

uint32_t mts_payload_size_get(const mts_msg *msg) {
    fz::Message *m = fz::find(msg);
    fz::check(m && m->live, "payload size asked of a message that is not live");
    return m->no_payload ? 0 : static_cast<uint32_t>(m->size);
}

uint32_t mts_opc_get(const mts_msg *msg) {
    fz::Message *m = fz::find(msg);
    fz::check(m && m->live, "opcode asked of a message that is not live");
    return m->opcode;
}

int mts_is_response(const mts_msg *msg) {
    fz::Message *m = fz::find(msg);
    fz::check(m && m->live, "response flag asked of a message that is not live");
    return m->is_response;
}

// The slot stays `used`, so a repeated drop is reported as such and end() can still reset it.
void mts_drop(int, mts_msg *msg) {
    fz::Message *m = fz::find(msg);
    fz::check(m != nullptr, "drop of an unknown descriptor");
    fz::check(m->live, "message dropped twice");
    m->live = false;
    ++m->drops;
    if (m->sent) {
        // The request must still be the caller's to read: a request freed
        // before its sent message was dropped is a use after free here.
        volatile uint8_t sum = 0;
        // The volatile sum keeps the compiler from removing these reads, which touch each request
        // byte.
        for (uint32_t i = 0; i < m->request_len; ++i) sum = static_cast<uint8_t>(sum + m->request[i]);
        (void)sum;
    } else {
        std::free(m->bytes);  // a read after the drop is a use after free
        m->bytes = nullptr;
    }
}

}  // extern "C"
