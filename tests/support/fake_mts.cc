/*
 * Stands in for the message transport: the mts_* functions act on one process-wide Transport whose
 * scripts a test fills beforehand. Each send or receive takes the front step of its script, or a
 * default outcome when none is left, and leaves a record and an event. A descriptor carries just a
 * tag and an id, by which find() leads later calls back to the stored message. Dropping marks that
 * message dead but keeps its entry, so leaks, double drops and unknown descriptors can be told
 * apart until reset().
 */
#include "tests/support/fake_mts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/alloc_hooks.h"

namespace fake {

namespace {
constexpr uint64_t kTag = 0xFA4E000000000000ull;

void put32(Bytes &b, size_t at, uint32_t v) {
    v = htonl(v);
    std::memcpy(b.data() + at, &v, 4);
}
void put16(Bytes &b, size_t at, uint16_t v) {
    v = htons(v);
    std::memcpy(b.data() + at, &v, 2);
}
uint32_t get32(const Bytes &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return ntohl(v);
}
uint16_t get16(const Bytes &b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return ntohs(v);
}
// payload_len counts from byte 16, so it covers the 8-byte TLV header and the payload. With 4
// payload bytes the size is 28, payload_len 12 and the TLV length 4, which fits; cut to 27 bytes,
// 27 - 16 = 11 is less than 12. The size < 24 test comes first so that the unsigned subtractions
// cannot wrap.
bool shorter_than_announced(const Bytes &reply) {
    const size_t size = reply.size();
    if (size < 16) return true;
    const uint32_t payload_len = get32(reply, 8);
    if (payload_len < 8) return false;  // nothing after the header is read
    return size < 24 || size - 16 < payload_len || size - 24 < get16(reply, 18);
}
size_t reply_offset() {
    static const size_t offset = [] {
        const char *v = std::getenv("BVTEST_REPLY_OFFSET");
        return v ? static_cast<size_t>(std::strtoul(v, nullptr, 10)) : size_t{0};
    }();
    return offset;
}
}  // namespace

Transport &Transport::get() {
    static Transport t;
    return t;
}

// Ids start again at 1, so a descriptor kept from before a reset can match a new message; none
// should be carried over.
void Transport::reset() {
    my_addr = 0;
    send_script.clear();
    recv_script.clear();
    mts_errno = 0;
    events.clear();
    sends.clear();
    recvs.clear();
    drops.clear();
    faults.clear();
    messages.clear();
    next_token = 1;
    next_id = 1;
    alloc::watch_free(nullptr);
}

// The pointer goes into a vector and holds until the next add(). Dropped messages are found too,
// which is how a second drop is told from an unknown descriptor.
Transport::Message *Transport::find(const mts_msg *m) {
    if (!m || (m->opaque[0] & 0xFFFF000000000000ull) != kTag) return nullptr;
    uint64_t id = m->opaque[0] & 0xFFFFFFFFFFFFull;
    for (auto &msg : messages)
        if (msg.id == id) return &msg;
    return nullptr;
}

// Ids begin at 1, leaving 0 to mean no message in records and events.
uint64_t Transport::add(Message msg, mts_msg *out) {
    msg.id = next_id++;
    std::memset(out, 0, sizeof *out);
    out->opaque[0] = kTag | msg.id;
    uint64_t id = msg.id;
    messages.push_back(std::move(msg));
    return id;
}

mts_msg Transport::deliver(const RecvStep &step) {
    mts_msg out;
    Message m{0, false, true, 0, step.opcode, step.is_response, step.no_payload, nullptr,
              static_cast<uint32_t>(step.reply.size())};
    const size_t offset = reply_offset();
    uint8_t *block = new uint8_t[offset + std::max<size_t>(step.reply.size(), 1)];
    m.bytes = std::unique_ptr<uint8_t[], Unblock>(block + offset, Unblock{offset});
    if (!step.reply.empty()) std::memcpy(m.bytes.get(), step.reply.data(), step.reply.size());
    add(std::move(m), &out);
    return out;
}

std::vector<uint64_t> Transport::live() const {
    std::vector<uint64_t> ids;
    for (auto &m : messages)
        if (m.live) ids.push_back(m.id);
    return ids;
}

bool Transport::clean() const { return faults.empty() && live().empty(); }

std::vector<Event> Transport::of(Event::Kind k) const {
    std::vector<Event> r;
    for (auto &e : events)
        if (e.kind == k) r.push_back(e);
    return r;
}

// A failed receive delivers nothing and a step without payload gives the reader no bytes, so
// neither can be cut short.
bool needs_size_call(const RecvStep &step) {
    return !size_call_present() && step.result >= 0 && !step.no_payload &&
           shorter_than_announced(step.reply);
}

bool needs_size_call() {
    for (const RecvStep &s : Transport::get().recv_script)
        if (needs_size_call(s)) return true;
    return false;
}

// The two lengths are written as given and not checked against the payload, so a test can build
// replies that announce more or less than they hold.
Bytes reply_raw(uint32_t payload_len, uint32_t hdr_ret, uint16_t type, uint16_t tlv_len,
                uint32_t tlv_ret, const Bytes &payload) {
    Bytes b(24 + payload.size(), 0);
    put32(b, 0, 0x0A1B2C3D);
    put16(b, 4, 1);
    put16(b, 6, 16);
    put32(b, 8, payload_len);
    put32(b, 12, hdr_ret);
    put16(b, 16, type);
    put16(b, 18, tlv_len);
    put32(b, 20, tlv_ret);
    std::copy(payload.begin(), payload.end(), b.begin() + 24);
    return b;
}

Bytes reply(uint16_t type, const Bytes &payload, uint32_t tlv_ret, uint32_t hdr_ret) {
    return reply_raw(static_cast<uint32_t>(8 + payload.size()), hdr_ret, type,
                     static_cast<uint16_t>(payload.size()), tlv_ret, payload);
}

}  // namespace fake

using fake::Event;
using fake::Transport;

extern "C" {

uint32_t mts_my_addr_get(int q) {
    auto &t = Transport::get();
    t.events.push_back({Event::AddrGet, q, 0});
    return t.my_addr;
}

int mts_send(int q, mts_addr dst, uint32_t opcode, const void *buf, uint32_t len, mts_msg *msg,
             uint32_t a, uint32_t b) {
    auto &t = Transport::get();
    fake::SendStep step;
    if (!t.send_script.empty()) {
        step = t.send_script.front();
        t.send_script.pop_front();
    }
    fake::SendRecord rec{q, dst, opcode, {}, len, buf, a, b, 0};
    if (buf && len) rec.bytes.assign(static_cast<const uint8_t *>(buf),
                                     static_cast<const uint8_t *>(buf) + len);
    // Armed before the outcome is acted on, so the release of the buffer shows up as a Free event
    // after failed sends as well. A null buffer ends the earlier watch.
    alloc::watch_free(buf);
    if (step.result != 0) {
        t.events.push_back({Event::Send, q, 0});
        t.sends.push_back(std::move(rec));
        // errno is set after the records are stored, since growing the vectors may allocate and
        // change it.
        if (step.err) errno = step.err;
        return step.result;
    }
    // no_token wins over a scripted token, and neither uses up the counter: after a reset, sends
    // scripted with tokens 0, 7 and 0 get 1, 7 and 2.
    uint32_t token = step.no_token ? 0 : (step.token ? step.token : t.next_token++);
    // A sent message has no payload to read but starts live, so it too must be dropped.
    Transport::Message m{0, true, true, token, opcode, 0, true, nullptr, 0};
    rec.msg = t.add(std::move(m), msg);
    t.events.push_back({Event::Send, q, rec.msg});
    t.sends.push_back(std::move(rec));
    return 0;
}

uint32_t mts_rr_token_get(const mts_msg *msg) {
    auto &t = Transport::get();
    auto *m = t.find(msg);
    t.events.push_back({Event::TokenGet, 0, m ? m->id : 0});
    return m ? m->token : 0;
}

int mts_recv(int q, mts_msg *msg, const mts_recv_opts *opts) {
    auto &t = Transport::get();
    fake::RecvRecord rec{q, opts ? *opts : mts_recv_opts{}, 0};
    fake::RecvStep step;
    if (t.recv_script.empty()) {
        step.result = -1;
        step.err = ETIMEDOUT;
        step.mts_err = ETIMEDOUT;
    } else {
        step = t.recv_script.front();
        t.recv_script.pop_front();
    }
    // Overwritten by each receive, so a success with mts_err 0 clears the value of an earlier
    // failure.
    t.mts_errno = step.mts_err;
    // Just a negative result fails, and it leaves *msg untouched; zero or a positive one delivers
    // a message and is returned as scripted.
    if (step.result < 0) {
        t.events.push_back({Event::Recv, q, 0});
        t.recvs.push_back(rec);
        if (step.err) errno = step.err;
        return step.result;
    }
    *msg = t.deliver(step);
    rec.msg = t.find(msg)->id;
    t.events.push_back({Event::Recv, q, rec.msg});
    t.recvs.push_back(rec);
    if (step.err) errno = step.err;
    return step.result;
}

int mts_errno_get(int q) {
    auto &t = Transport::get();
    t.events.push_back({Event::ErrnoGet, q, 0});
    return t.mts_errno;
}

void *mts_payload_get(const mts_msg *msg) {
    auto &t = Transport::get();
    auto *m = t.find(msg);
    t.events.push_back({Event::PayloadGet, 0, m ? m->id : 0});
    if (!m || m->no_payload || !m->live) return nullptr;
    return m->bytes.get();
}

uint32_t mts_opc_get(const mts_msg *msg) {
    auto &t = Transport::get();
    auto *m = t.find(msg);
    t.events.push_back({Event::OpcGet, 0, m ? m->id : 0});
    return m ? m->opcode : 0;
}

int mts_is_response(const mts_msg *msg) {
    auto &t = Transport::get();
    auto *m = t.find(msg);
    t.events.push_back({Event::IsResponse, 0, m ? m->id : 0});
    return m ? m->is_response : 0;
}

void mts_drop(int q, mts_msg *msg) {
    auto &t = Transport::get();
    auto *m = t.find(msg);
    uint64_t id = m ? m->id : 0;
    t.events.push_back({Event::Drop, q, id});
    t.drops.push_back(id);
    if (!m) {
        t.faults.push_back("drop of an unknown descriptor");
    } else if (!m->live) {
        t.faults.push_back("message " + std::to_string(id) + " dropped twice");
    } else {
        m->live = false;
        m->bytes.reset();  // a read after the drop is a use after free
    }
}

}  // extern "C"

void fake_note_free() { Transport::get().events.push_back({Event::Free, 0, 0}); }
