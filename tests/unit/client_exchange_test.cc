// The exchange beneath all six operations, walked path by path for each of
// them: results, outputs, log lines, the transport calls in order, the
// drops (received, then sent) and the free of the request after them.
#include <cstring>

#include "tests/unit/client_fixture.h"

namespace client {
namespace {

// What a call leaves in the caller's outputs.
enum class Outcome {
    // Covers refusals, send-only modes and exchanges that end before the reply TLV is looked at,
    // such as a failed receive or a header status.
    untouched,  // as they were before the call
    // What this does depends on the operation: get_uri clears the URI buffer but not the swid, the
    // checks clear name and value, and query leaves its record alone.
    failed,     // the operation's failure branch ran
    copied,     // the valid reply's fields were copied out
};

// Output storage for every operation, filled with markers before a call.
struct Outputs {
    char buf[64];   // uri_buf or name_buf
    char swid[16];
    char text[8];
    // A marker that no valid payload here delivers, so an untouched value can be told from a
    // cleared or a copied one.
    uint32_t value = kSentinel;
    // The magic has to be right or bootvar_query refuses the record before sending. The 1 and 2
    // act as markers; a good reply turns them into 10 and 20.
    bootvar_query_rec rec{BOOTVAR_QUERY_MAGIC, 1, 2};
    Outputs() {
        std::memset(buf, kFill, sizeof buf);
        std::memset(swid, kFill, sizeof swid);
        std::memset(text, kFill, sizeof text);
    }
};

// One operation as the path table drives it.
struct Op {
    const char *name;
    uint16_t type;
    // Length of the fixed payload behind the 8-byte TLV header. The request is 16 + 8 + L bytes
    // long, and a reply TLV shorter than L is refused.
    uint16_t len;  // L
    // False for the two operations that refuse mode 1 before they allocate anything.
    bool async_accepted;
    Bytes (*payload)();  // a valid reply payload of L bytes
    bootvar_result (*call)(Outputs &, uint32_t mode);
    // `text_readable`: the reply TLV arrived whole with a len of at least L.
    void (*expect)(const Outputs &, Outcome, bool text_readable);
};

const Bytes kUntouched64 = rep(kFill, 64);

void expect_untouched_value(const Outputs &o) { EXPECT_EQ(o.value, kSentinel); }

// get_uri: name "boot", URI "tftp://h/i", and a selector unlike the
// request's, which the operation does not read.
Bytes uri_payload() {
    Bytes p(336, 0);
    put_text(p, 0, "boot");
    put_text(p, 64, "tftp://h/i");
    put_be32(p, 328, 99);
    return p;
}
bootvar_result uri_call(Outputs &o, uint32_t mode) {
    return bootvar_get_uri("var", 7, o.buf, sizeof o.buf, o.swid, sizeof o.swid, mode);
}
// The URI is 10 characters, so with its NUL it leaves 53 of the 64 bytes at the marker. The swid
// is different: its 16 bytes are zero-padded to the end, 4 characters and 12 zeros.
void uri_expect(const Outputs &o, Outcome out, bool) {
    const Bytes buf(o.buf, o.buf + sizeof o.buf), swid(o.swid, o.swid + sizeof o.swid);
    auto &info = Info::get();
    switch (out) {
    case Outcome::untouched:
        EXPECT_EQ(buf, kUntouched64);
        EXPECT_EQ(swid, rep(kFill, 16));
        EXPECT_TRUE(info.fetches.empty());
        break;
    case Outcome::failed:
        EXPECT_EQ(buf, rep(0, 64));
        EXPECT_EQ(swid, rep(kFill, 16));
        EXPECT_TRUE(info.fetches.empty());
        break;
    case Outcome::copied:
        EXPECT_EQ(buf, cat({str("tftp://h/i"), rep(0, 1), rep(kFill, 53)}));
        EXPECT_EQ(swid, cat({str("SW-1"), rep(0, 12)}));
        // The swid is not part of the reply. It is fetched separately, once, and only after a
        // valid reply.
        ASSERT_EQ(info.fetches.size(), 1u);
        // The lookup uses the name from the reply, "boot", not the "var" that the caller passed
        // in.
        EXPECT_EQ(info.fetches[0].name, "boot");
        break;
    }
}

Bytes is_set_payload() {
    Bytes p(72, 0);
    put_text(p, 0, "var");
    put_be32(p, 64, 3);
    // The caller gets this word as it came: 5 is passed on rather than reduced to 1.
    put_be32(p, 68, 5);
    return p;
}
bootvar_result is_set_call(Outputs &o, uint32_t mode) {
    return bootvar_is_set("var", 3, &o.value, mode);
}
void is_set_expect(const Outputs &o, Outcome out, bool) {
    if (out == Outcome::untouched) return expect_untouched_value(o);
    EXPECT_EQ(o.value, out == Outcome::copied ? 5u : 0u);
}

// Types 3 and 4: name "nm", value 2.
Bytes check_payload() {
    Bytes p(336, 0);
    put_text(p, 0, "nm");
    put_text(p, 64, "subject");
    put_be32(p, 328, 2);
    return p;
}
bootvar_result chk_img_call(Outputs &o, uint32_t mode) {
    return bootvar_chk_img("img", o.buf, sizeof o.buf, &o.value, mode);
}
bootvar_result check_var_call(Outputs &o, uint32_t mode) {
    return bootvar_check_var("var=1", o.buf, sizeof o.buf, &o.value, mode, 3);
}
// Serves chk_img and check_var. Two characters and the NUL leave 61 marker bytes, whereas a
// failure zeroes the whole buffer, not just its first byte.
void check_expect(const Outputs &o, Outcome out, bool) {
    const Bytes buf(o.buf, o.buf + sizeof o.buf);
    switch (out) {
    case Outcome::untouched:
        EXPECT_EQ(buf, kUntouched64);
        expect_untouched_value(o);
        break;
    case Outcome::failed:
        EXPECT_EQ(buf, rep(0, 64));
        EXPECT_EQ(o.value, 0u);
        break;
    case Outcome::copied:
        EXPECT_EQ(buf, cat({str("nm"), rep(0, 1), rep(kFill, 61)}));
        EXPECT_EQ(o.value, 2u);
        break;
    }
}

// Type 5: value 9 and the text "ok".
Bytes img_uri_payload() {
    // The selector is at 320, the value at 324, and the text area runs from 328 to the end at 584,
    // which makes 256 bytes.
    Bytes p(584, 0);
    put_be32(p, 320, 3);
    put_be32(p, 324, 9);
    put_text(p, 328, "ok");
    return p;
}
bootvar_result img_uri_call(Outputs &o, uint32_t mode) {
    return bootvar_check_img_uri("name", "tftp://h/img", 3, &o.value, o.text, sizeof o.text, mode);
}
// The one operation that can deliver something on failure. If the TLV arrived whole, the text is
// copied even though its type or status is bad, while the value is still cleared. With
// tlv_status_7 the caller gets "ok" and 0; with tlv_one_byte_short the text keeps its marker
// bytes.
void img_uri_expect(const Outputs &o, Outcome out, bool text_readable) {
    const Bytes text(o.text, o.text + sizeof o.text);
    const Bytes copied = cat({str("ok"), rep(0, 6)});
    switch (out) {
    case Outcome::untouched:
        EXPECT_EQ(text, rep(kFill, 8));
        expect_untouched_value(o);
        break;
    case Outcome::failed:
        EXPECT_EQ(text, text_readable ? copied : rep(kFill, 8));
        EXPECT_EQ(o.value, 0u);
        break;
    case Outcome::copied:
        EXPECT_EQ(text, copied);
        EXPECT_EQ(o.value, 9u);
        break;
    }
}

// Type 6: the magic as the host lays it out, then 10 and 20.
Bytes query_payload() { return hex("788177AD 0000000A 00000014"); }
bootvar_result query_call(Outputs &o, uint32_t mode) { return bootvar_query(&o.rec, mode); }
// Nothing is cleared on failure: the record keeps its 1 and 2. The magic must survive in each
// outcome, so that the record can be used again.
void query_expect(const Outputs &o, Outcome out, bool) {
    const uint32_t arg1 = out == Outcome::copied ? 10 : 1, arg2 = out == Outcome::copied ? 20 : 2;
    EXPECT_EQ(o.rec.magic, BOOTVAR_QUERY_MAGIC);
    EXPECT_EQ(o.rec.arg1, arg1);
    EXPECT_EQ(o.rec.arg2, arg2);
}

const Op kOps[] = {
    {"get_uri", 1, 336, true, uri_payload, uri_call, uri_expect},
    {"is_set", 2, 72, true, is_set_payload, is_set_call, is_set_expect},
    {"chk_img", 3, 336, true, check_payload, chk_img_call, check_expect},
    {"check_var", 4, 336, true, check_payload, check_var_call, check_expect},
    {"check_img_uri", 5, 584, false, img_uri_payload, img_uri_call, img_uri_expect},
    {"query", 6, 12, false, query_payload, query_call, query_expect},
};

// Cuts the payload or pads it with zeros to n bytes, for replies shorter or longer than L.
Bytes sized(const Op &op, size_t n) {
    Bytes p = op.payload();
    p.resize(n, 0);
    return p;
}
// Moves to the next type and wraps BOOTVAR_TLV_MAX round to 1. The result is thus a type within
// the known range that still does not match the request.
uint16_t other_type(uint16_t t) { return static_cast<uint16_t>(t % BOOTVAR_TLV_MAX + 1); }

// The exchange asks the queue for its cause to decide on a repeat, but builds the returned code
// from errno. Both can be set here so that a path can tell the two apart.
fake::RecvStep recv_failure(int mts_err, int err) {
    fake::RecvStep s;
    s.result = -1;
    s.mts_err = mts_err;
    s.err = err;
    return s;
}
// `err` leaves a value in errno although the receive succeeds, for replies whose status is -1 and
// is therefore translated through errno.
fake::RecvStep reply_step(Bytes bytes, int err = 0) {
    fake::RecvStep s;
    s.reply = std::move(bytes);
    s.err = err;
    return s;
}

struct LogLine {
    const char *direction;
    int code;
};

struct Path {
    const char *name;
    uint32_t mode;
    // Prepares the fake transport or the allocator before the call. It gets the operation too,
    // because types and lengths differ between them.
    void (*script)(fake::Transport &, const Op &);
    bootvar_result result;
    Outcome outcome;
    // Matters only to check_img_uri, whose text may be copied on a failed outcome; the other
    // operations ignore it.
    bool text_readable;
    std::vector<Kind> events;
    std::vector<LogLine> logs;
};

// A failed send produces no message, so there is nothing to drop, but the request buffer must
// still be freed.
const std::vector<Kind> kSendFailed{Kind::AddrGet, Kind::Send, Kind::Free};
const std::vector<Kind> kSentOnly{Kind::AddrGet, Kind::Send, Kind::Drop, Kind::Free};
// Without a token no reply can be matched to the request, so no receive is tried. The sent message
// is dropped all the same.
const std::vector<Kind> kNoToken{Kind::AddrGet, Kind::Send, Kind::TokenGet, Kind::Drop,
                                 Kind::Free};
// The queue's cause is read after the failed receive to see whether it was an interruption. With
// no message received, there is one drop.
const std::vector<Kind> kRecvFailed{Kind::AddrGet, Kind::Send, Kind::TokenGet, Kind::Recv,
                                    Kind::ErrnoGet, Kind::Drop, Kind::Free};
// The receive did yield a message, so there are two drops even though it carried nothing to read.
const std::vector<Kind> kNoPayload{Kind::AddrGet, Kind::Send, Kind::TokenGet, Kind::Recv,
                                   Kind::PayloadGet, Kind::Drop, Kind::Drop, Kind::Free};
const std::vector<Kind> kReplied{Kind::AddrGet,    Kind::Send,           Kind::TokenGet,
                                 Kind::Recv,       Kind::PayloadGet,     Kind::PayloadSizeGet,
                                 Kind::Drop,       Kind::Drop,           Kind::Free};
// Each of the two interrupted receives is followed by a read of the queue's cause. The token is
// read once and serves all three receives.
const std::vector<Kind> kInterrupted{
    Kind::AddrGet,  Kind::Send,       Kind::TokenGet,       Kind::Recv, Kind::ErrnoGet,
    Kind::Recv,     Kind::ErrnoGet,   Kind::Recv,           Kind::PayloadGet,
    Kind::PayloadSizeGet, Kind::Drop, Kind::Drop,           Kind::Free};

using T = fake::Transport;

// Ordered as the exchange proceeds: allocation, send, token, receive, message header, TLV, and
// then replies cut short. The outcome changes along the way: up to and including the header status
// the outputs stay untouched, and once the TLV is examined a failure runs the operation's own
// clearing. For a send, -1 gives the errno code, of which 12 bits are kept (0x1003 becomes 3),
// while a result of 5 is returned as it is.
const Path kPaths[] = {
    {"allocation_fails", 0,
     [](T &, const Op &op) { alloc::fail_next(16 + 8 + op.len); },
     BOOTVAR_ERR_NOMEM, Outcome::untouched, false, {}, {}},
    {"send_fails_with_minus_1", 0,
     [](T &t, const Op &) { t.send_script.push_back({-1, 2, 0, false}); },
     errno_code(2), Outcome::untouched, false, kSendFailed, {}},
    {"send_minus_1_keeps_12_errno_bits", 0,
     [](T &t, const Op &) { t.send_script.push_back({-1, 0x1003, 0, false}); },
     errno_code(3), Outcome::untouched, false, kSendFailed, {}},
    {"send_fails_with_5", 0,
     [](T &t, const Op &) { t.send_script.push_back({5, 0, 0, false}); },
     5, Outcome::untouched, false, kSendFailed, {}},
    {"mode_2_sends_only", 2, [](T &, const Op &) {},
     BOOTVAR_OK, Outcome::untouched, false, kSentOnly, {}},
    {"token_0", 0,
     [](T &t, const Op &) { t.send_script.push_back({0, 0, 0, true}); },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::untouched, false, kNoToken, {}},
    {"interrupted_receives_are_repeated", 0,
     [](T &t, const Op &op) {
         // Cause 4 is an interruption, and here errno agrees with it. The path after this one has
         // cause 11 with errno 4 and is not repeated, so the cause decides. Clear-all works the
         // other way round and goes by errno.
         t.recv_script.push_back(recv_failure(4, 4));
         t.recv_script.push_back(recv_failure(4, 4));
         t.recv_script.push_back(reply_step(fake::reply(op.type, op.payload())));
     },
     BOOTVAR_OK, Outcome::copied, true, kInterrupted, {}},
    {"errno_4_alone_is_no_interruption", 0,
     [](T &t, const Op &) { t.recv_script.push_back(recv_failure(11, 4)); },
     errno_code(4), Outcome::untouched, false, kRecvFailed, {{"Receiving", -1}}},
    {"receive_fails", 0,
     [](T &t, const Op &) { t.recv_script.push_back(recv_failure(110, 110)); },
     errno_code(110), Outcome::untouched, false, kRecvFailed, {{"Receiving", -1}}},
    {"reply_without_payload", 0,
     [](T &t, const Op &) {
         fake::RecvStep s;
         s.no_payload = true;
         t.recv_script.push_back(s);
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::untouched, false, kNoPayload, {}},
    {"header_status", 0,
     [](T &t, const Op &op) {
         // A non-zero status in the message header ends the exchange before the TLV is looked at.
         // It is returned unchanged and logged, even though the payload behind it is valid.
         t.recv_script.push_back(reply_step(fake::reply(op.type, op.payload(), 0, 0x40450018)));
     },
     0x40450018, Outcome::untouched, false, kReplied, {{"Rx message failure", 0x40450018}}},
    {"header_status_minus_1", 0,
     [](T &t, const Op &op) {
         // A status of 0xFFFFFFFF is -1 and stands for "see errno", so the result is built from
         // the 5 left there. The log line still shows the raw -1.
         t.recv_script.push_back(reply_step(fake::reply(op.type, op.payload(), 0, 0xFFFFFFFF), 5));
     },
     errno_code(5), Outcome::untouched, false, kReplied, {{"Rx message failure", -1}}},
    {"payload_len_4", 0,
     [](T &t, const Op &op) {
         // A length of 4 cannot hold the 8-byte TLV header, so the TLV is not read, although its
         // bytes did arrive.
         t.recv_script.push_back(
             reply_step(fake::reply_raw(4, 0, op.type, op.len, 0, op.payload())));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, false, kReplied, {}},
    {"other_type", 0,
     [](T &t, const Op &op) {
         // The TLV is whole and long enough, just of the wrong type, so check_img_uri still copies
         // its text.
         t.recv_script.push_back(reply_step(fake::reply(other_type(op.type), op.payload())));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, true, kReplied, {}},
    {"tlv_one_byte_short", 0,
     [](T &t, const Op &op) {
         t.recv_script.push_back(reply_step(fake::reply(op.type, sized(op, op.len - 1u))));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, false, kReplied, {}},
    {"tlv_status_7", 0,
     [](T &t, const Op &op) {
         // Status 7 comes back because the TLV has its full length. The next path pairs status 9
         // with an empty TLV and gets BOOTVAR_ERR_BAD_RESPONSE, which shows that the length is
         // tested before the status.
         t.recv_script.push_back(reply_step(fake::reply(op.type, op.payload(), 7)));
     },
     7, Outcome::failed, true, kReplied, {}},
    {"tlv_status_9_and_empty", 0,
     [](T &t, const Op &op) { t.recv_script.push_back(reply_step(fake::reply(op.type, {}, 9))); },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, false, kReplied, {}},
    {"tlv_status_minus_1", 0,
     [](T &t, const Op &op) {
         t.recv_script.push_back(reply_step(fake::reply(op.type, op.payload(), 0xFFFFFFFF), 6));
     },
     errno_code(6), Outcome::failed, true, kReplied, {}},
    {"longer_tlv_accepted", 0,
     [](T &t, const Op &op) {
         // L is a minimum. Bytes beyond it are ignored, so a longer TLV of the same type is
         // accepted.
         t.recv_script.push_back(reply_step(fake::reply(op.type, sized(op, op.len + 16u))));
     },
     BOOTVAR_OK, Outcome::copied, true, kReplied, {}},
    {"success", 0,
     [](T &t, const Op &op) {
         t.recv_script.push_back(reply_step(fake::reply(op.type, op.payload())));
     },
     BOOTVAR_OK, Outcome::copied, true, kReplied, {}},
    // Replies shorter than they announce: never read past what arrived.
    {"shorter_than_payload_len", 0,
     [](T &t, const Op &op) {
         // Announces 100 bytes more than arrive. The TLV within is complete, yet the reply is
         // refused as a whole and check_img_uri does not copy its text.
         t.recv_script.push_back(
             reply_step(fake::reply_raw(8u + op.len + 100u, 0, op.type, op.len, 0, op.payload())));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, false, kReplied, {}},
    {"shorter_than_tlv_len", 0,
     [](T &t, const Op &op) {
         // Both lengths agree with each other, but the last 4 bytes of the payload are missing.
         t.recv_script.push_back(
             reply_step(fake::reply_raw(8u + op.len, 0, op.type, op.len, 0,
                                        sized(op, op.len - 4u))));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, false, kReplied, {}},
    {"tlv_header_cut_short", 0,
     [](T &t, const Op &op) {
         Bytes b = fake::reply(op.type, op.payload());
         // 20 bytes are the 16-byte message header and half of the 8-byte TLV header.
         b.resize(20);
         t.recv_script.push_back(reply_step(b));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::failed, false, kReplied, {}},
    {"message_header_cut_short", 0,
     [](T &t, const Op &op) {
         Bytes b = fake::reply(op.type, op.payload(), 0, 0x40450018);
         // Less than the 16-byte message header, so the status the reply was built with is neither
         // returned nor logged, and the outputs stay untouched.
         b.resize(12);
         t.recv_script.push_back(reply_step(b));
     },
     BOOTVAR_ERR_BAD_RESPONSE, Outcome::untouched, false, kReplied, {}},
};

// The kinds whose call takes the queue handle. Reading a token or payload works on the message,
// and Free on memory, so those events have no handle to compare.
bool names_queue(Kind k) {
    return k == Kind::AddrGet || k == Kind::Send || k == Kind::Recv || k == Kind::ErrnoGet ||
           k == Kind::Drop;
}

class ExchangePath : public ClientTest,
                     public ::testing::WithParamInterface<std::tuple<Op, Path>> {};

TEST_P(ExchangePath, ResultOutputsLinesAndReleases) {
    const Op &op = std::get<0>(GetParam());
    const Path &path = std::get<1>(GetParam());
    if (path.result == BOOTVAR_ERR_NOMEM && !alloc::available())
        GTEST_SKIP() << "allocation failure is injected through the allocation hooks";

    path.script(mts, op);
    // Asked after the script has run, when the path's replies are already in place.
    if (fake::needs_size_call()) GTEST_SKIP() << fake::kNeedsSizeCall;
    Outputs o;
    EXPECT_EQ(op.call(o, path.mode), path.result);

    op.expect(o, path.outcome, path.text_readable);
    EXPECT_EQ(kinds(), expected(path.events));
    std::vector<std::string> lines;
    for (const LogLine &l : path.logs) lines.push_back(mts_line(l.direction, l.code));
    EXPECT_EQ(rendered(), lines);

    // Each message dropped once: the received one first, then the sent one.
    std::vector<uint64_t> drops;
    // Takes the last receive because earlier ones may have been interrupted. A failed receive or
    // send has message id 0 and adds nothing, so the expected list shrinks with the path.
    if (!mts.recvs.empty() && mts.recvs.back().msg) drops.push_back(mts.recvs.back().msg);
    if (!mts.sends.empty() && mts.sends.back().msg) drops.push_back(mts.sends.back().msg);
    EXPECT_EQ(mts.drops, drops);
    EXPECT_TRUE(mts.clean()) << ::testing::PrintToString(mts.faults);
    for (const auto &e : mts.events)
        if (names_queue(e.kind)) {
            EXPECT_EQ(e.q, kQueue) << "event kind " << e.kind;
        }
}

// Six operations by 24 paths, which makes 144 tests. A new operation or path needs just a row in
// its table to be run against all the others.
INSTANTIATE_TEST_SUITE_P(
    AllOperations, ExchangePath,
    ::testing::Combine(::testing::ValuesIn(kOps), ::testing::ValuesIn(kPaths)),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

class PerOperation : public ClientTest, public ::testing::WithParamInterface<Op> {};

// A payload_len above what 32 bits can measure behind the header, with a
// whole TLV behind it. Where the transport tells no size, nothing is
// compared with it: the reply is the transport's, taken as it came, and
// valid. Where it tells the size, the reply is shorter than it announces.
TEST_P(PerOperation, PayloadLenPastWhatCanArrive) {
    const Op &op = GetParam();
    const bool size_told = fake::size_call_present();
    // Adding the 16-byte header to these lengths overflows 32 bits: 0xFFFFFFF0 becomes 0 and
    // 0xFFFFFFFF becomes 15. A check written as such a sum would take the reply for complete, so
    // the comparison must not wrap.
    for (uint32_t payload_len : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(payload_len);
        SetUp();
        reply_with(fake::reply_raw(payload_len, 0, op.type, op.len, 0, op.payload()));
        Outputs o;
        EXPECT_EQ(op.call(o, BOOTVAR_MODE_SYNC), size_told ? BOOTVAR_ERR_BAD_RESPONSE : BOOTVAR_OK);
        op.expect(o, size_told ? Outcome::failed : Outcome::copied, !size_told);
        EXPECT_EQ(kinds(), expected(kReplied));
        EXPECT_TRUE(mts.clean());
    }
}

// Mode 1 sends only where the type has a callback; elsewhere it is refused
// before anything is allocated.
TEST_P(PerOperation, Mode1) {
    const Op &op = GetParam();
    Outputs o;
    const unsigned long before = alloc::count();
    const bootvar_result result = op.call(o, BOOTVAR_MODE_ASYNC);
    const unsigned long allocs = alloc::count() - before;
    EXPECT_EQ(result, op.async_accepted ? BOOTVAR_OK : BOOTVAR_ERR_INVALID_ARG);
    // Holds for both answers: a refused call and a send without a reply leave the markers alone.
    op.expect(o, Outcome::untouched, false);
    if (op.async_accepted) {
        EXPECT_EQ(kinds(), expected(kSentOnly));
    } else {
        EXPECT_TRUE(mts.events.empty());
        if (alloc::available()) {
            EXPECT_EQ(allocs, 0u);
        }
    }
    EXPECT_TRUE(mts.clean());
}

TEST_P(PerOperation, ReceiveOptionsCarryTheToken) {
    const Op &op = GetParam();
    mts.send_script.push_back({0, 0, 0x51ED, false});
    reply_with(fake::reply(op.type, op.payload()));
    Outputs o;
    ASSERT_EQ(op.call(o, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    ASSERT_EQ(mts.recvs.size(), 1u);
    // These operations wait with a timeout of 60 in word 2, against 5 for clear-all. Word 3 has to
    // be the scripted token, as it ties the receive to the request.
    const uint32_t want[10] = {1, 0, 60, 0x51ED, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(mts.recvs[0].opts.word, want, sizeof want));
}

// The request goes to SAP 80 with opcode 2777; its node follows the two low
// bits of the queue's own address, asked anew for every request.
TEST_P(PerOperation, DestinationFollowsTheOwnAddress) {
    const Op &op = GetParam();
    // Low bits of binary 10 lead to 0xFE000001, and 00, 01 and 11 lead to 0xFE000000. So 0x6
    // (binary 110) goes with 0x2, and 0x7FFFFFF9, which ends in 01, goes with 0x1.
    const struct {
        uint32_t own;
        uint32_t node;
    } cases[] = {{0x0, 0xFE000000}, {0x1, 0xFE000000}, {0x2, 0xFE000001},
                 {0x3, 0xFE000000}, {0x6, 0xFE000001}, {0x7FFFFFF9, 0xFE000000}};
    // There is no reset between the rounds, so sends[i] belongs to cases[i], and the number of
    // address reads shows that the address is not cached.
    for (const auto &c : cases) {
        mts.my_addr = c.own;
        Outputs o;
        // Mode 2 returns after the send, so no replies need to be scripted.
        ASSERT_EQ(op.call(o, 2), BOOTVAR_OK);
    }
    ASSERT_EQ(mts.sends.size(), std::size(cases));
    EXPECT_EQ(mts.of(Kind::AddrGet).size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(mts.sends[i].dst.node, cases[i].node) << "own address " << cases[i].own;
        EXPECT_EQ(mts.sends[i].dst.sap, 80u);
        EXPECT_EQ(mts.sends[i].opcode, 2777u);
        EXPECT_EQ(mts.sends[i].len, 16u + 8u + op.len);
        EXPECT_EQ(mts.sends[i].a, 0u);
        EXPECT_EQ(mts.sends[i].b, 0u);
    }
}

// Every transport call uses the handle of the latest bootvarlib_init.
TEST_P(PerOperation, StoredQueueHandleForEveryCall) {
    const Op &op = GetParam();
    ASSERT_EQ(bootvarlib_init(23), 0);
    reply_with(fake::reply(op.type, op.payload()));
    Outputs o;
    ASSERT_EQ(op.call(o, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    size_t with_queue = 0;
    for (const auto &e : mts.events) {
        if (names_queue(e.kind)) {
            EXPECT_EQ(e.q, 23) << "event kind " << e.kind;
            ++with_queue;
        }
    }
    // The address read, the send, the receive and two drops. The count makes sure that the loop
    // above really compared something.
    EXPECT_EQ(with_queue, 5u);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, PerOperation, ::testing::ValuesIn(kOps),
                         [](const auto &p) { return std::string(p.param.name); });

// The exported wait, used on its own by a caller that sent a request itself.
class BlockingWait : public ClientTest {
  protected:
    // Sends a one-byte request the way an outside caller would and hands over the message, which
    // the test must drop itself. Token 0 scripts a message without a token; another value leaves
    // the token to the fake.
    mts_msg send_one(uint32_t token = 0) {
        mts_msg sent;
        if (token == 0) mts.send_script.push_back({0, 0, 0, true});
        const uint8_t byte = 0;
        EXPECT_EQ(mts_send(kQueue, {0, 80}, 2777, &byte, 1, &sent, 0, 0), 0);
        return sent;
    }
};

TEST_F(BlockingWait, HandsTheReplyToTheCaller) {
    mts_msg sent = send_one(1), rcvd;
    const Bytes reply = fake::reply(2, Bytes(72, 0));
    reply_with(reply);
    bootvar_msg_hdr *rsp = nullptr;
    ASSERT_EQ(bootvar_get_rsp_blocking(&sent, &rcvd, &rsp), BOOTVAR_OK);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(0, std::memcmp(rsp, reply.data(), reply.size()));
    // On success the wait drops neither message: both descriptors belong to the caller, and `rsp`
    // points to the reply, so it must be used before `rcvd` is dropped.
    EXPECT_EQ(mts.live().size(), 2u);  // the caller holds both messages
    mts_drop(kQueue, &rcvd);
    mts_drop(kQueue, &sent);
    EXPECT_TRUE(mts.clean());
}

TEST_F(BlockingWait, DropsTheReplyOnAHeaderStatus) {
    mts_msg sent = send_one(1), rcvd;
    reply_with(fake::reply(2, Bytes(72, 0), 0, 0x40450018));
    bootvar_msg_hdr *rsp = nullptr;
    // The reply is dropped before its line is written.
    size_t live_at_line = 0;
    sink::on_line() = [&] { live_at_line = mts.live().size(); };
    EXPECT_EQ(bootvar_get_rsp_blocking(&sent, &rcvd, &rsp), 0x40450018u);
    sink::on_line() = nullptr;
    EXPECT_EQ(live_at_line, 1u);
    EXPECT_EQ(mts.live().size(), 1u);  // only the sent message is left
    EXPECT_EQ(rendered(), std::vector<std::string>{mts_line("Rx message failure", 0x40450018)});
    mts_drop(kQueue, &sent);
    EXPECT_TRUE(mts.clean());
}

TEST_F(BlockingWait, NoTokenNoReceive) {
    mts_msg sent = send_one(), rcvd;
    bootvar_msg_hdr *rsp = nullptr;
    EXPECT_EQ(bootvar_get_rsp_blocking(&sent, &rcvd, &rsp), BOOTVAR_ERR_BAD_RESPONSE);
    EXPECT_TRUE(mts.recvs.empty());
    // A missing token is reported by the result alone, without a log line.
    EXPECT_TRUE(rendered().empty());
    mts_drop(kQueue, &sent);
}

// The descriptors go to the transport as they are: a null sent descriptor
// has no token there, and a null received one fails its receive.
TEST_F(BlockingWait, NullDescriptorsGoToTheTransport) {
    mts_msg sent = send_one(1), rcvd;
    bootvar_msg_hdr *rsp = nullptr;
    const size_t before = mts.events.size();
    EXPECT_EQ(bootvar_get_rsp_blocking(nullptr, &rcvd, &rsp), BOOTVAR_ERR_BAD_RESPONSE);
    const std::vector<Kind> k = kinds();
    EXPECT_EQ(std::vector<Kind>(k.begin() + static_cast<long>(before), k.end()),
              std::vector<Kind>{Kind::TokenGet});
    EXPECT_TRUE(mts.recvs.empty());
    EXPECT_EQ(bootvar_get_rsp_blocking(&sent, nullptr, &rsp), 0xFFFFFFFFu);
    ASSERT_EQ(mts.recvs.size(), 1u);
    EXPECT_EQ(rendered(), std::vector<std::string>{mts_line("Receiving", -1)});
    EXPECT_EQ(rsp, nullptr);
    mts_drop(kQueue, &sent);
    EXPECT_TRUE(mts.clean());
}

// Without a pointer to hand the reply's header to, the reply is received and
// dropped, and the wait refused where the header would be stored.
TEST_F(BlockingWait, NullHeaderPointerRefusedWhereTheHeaderWouldBeStored) {
    mts_msg sent = send_one(1), rcvd;
    reply_with(fake::reply(2, Bytes(72, 0)));
    const size_t before = mts.events.size();
    EXPECT_EQ(bootvar_get_rsp_blocking(&sent, &rcvd, nullptr), BOOTVAR_ERR_INVALID_ARG);
    const std::vector<Kind> k = kinds();
    EXPECT_EQ(std::vector<Kind>(k.begin() + static_cast<long>(before), k.end()),
              (std::vector<Kind>{Kind::TokenGet, Kind::Recv, Kind::PayloadGet, Kind::Drop}));
    EXPECT_EQ(mts.live().size(), 1u);  // only the sent message is left
    EXPECT_TRUE(rendered().empty());
    mts_drop(kQueue, &sent);
    EXPECT_TRUE(mts.clean());
}

}  // namespace
}  // namespace client
