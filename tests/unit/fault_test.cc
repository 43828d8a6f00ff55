// Fault injection across the library: for every operation (the six TLV
// operations waiting and sending only, clear-all, dispatch) each transport
// call, the allocation of the request and the info library fail in turn.
// Every run checks the result against the contract, that the outputs are
// untouched, cleared or filled exactly where the contract says so (guard
// bytes around each one catch writes outside them), that every message that
// reached the transport is dropped once and in order, and that the request
// is freed after the drops. The cases are generated from the tables below;
// the number of faults injected is printed at the end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/client_fixture.h"

namespace {

using client::Bytes;
using client::errno_code;
using Kind = fake::Event::Kind;

unsigned g_faults = 0;  // faults injected by the runs that completed

// ---- the caller's outputs, with guards ------------------------------------

constexpr uint8_t kGuard = 0xEE;
// Differs from the guard byte and from zero, so a byte left alone, a byte cleared and a damaged
// guard can be told apart.
constexpr uint8_t kFill = 0xAA;

template <size_t N>
struct Guarded {
    // All three arrays consist of bytes, so they lie next to each other without padding, and a
    // write up to 16 bytes before or behind the body hits a guard.
    uint8_t before[16];
    uint8_t body[N];
    uint8_t after[16];
    Guarded() {
        std::memset(before, kGuard, sizeof before);
        std::memset(body, kFill, sizeof body);
        std::memset(after, kGuard, sizeof after);
    }
    bool guards_intact() const {
        for (size_t i = 0; i < 16; ++i)
            if (before[i] != kGuard || after[i] != kGuard) return false;
        return true;
    }
    // Used with kFill to show that a buffer was not touched and with 0 to show that it was cleared
    // in full, not just at its first byte.
    bool all(uint8_t b) const {
        for (uint8_t x : body)
            if (x != b) return false;
        return true;
    }
    char *chars() { return reinterpret_cast<char *>(body); }
    uint32_t word() const {
        // Copies the bytes instead of reading through a cast pointer, which needs no assumption
        // about the alignment of the byte array.
        uint32_t w;
        std::memcpy(&w, body, sizeof w);
        return w;
    }
};

// Every operation gets a fresh set of all four outputs, including those it has no parameter for,
// so the checks can also show that the unrelated ones stayed as they were.
struct Outputs {
    Guarded<64> text;  // uri_buf, name_buf or text_buf
    Guarded<16> swid;
    Guarded<4> word;   // is_set or value
    Guarded<sizeof(bootvar_query_rec)> rec;
    uint32_t *word_ptr() { return reinterpret_cast<uint32_t *>(word.body); }
    bootvar_query_rec *rec_ptr() { return reinterpret_cast<bootvar_query_rec *>(rec.body); }
    bool guards_intact() const {
        return text.guards_intact() && swid.guards_intact() && word.guards_intact() &&
               rec.guards_intact();
    }
};

// ---- the six TLV operations -----------------------------------------------

enum class Op { GetUri, IsSet, ChkImg, CheckVar, CheckImgUri, Query };
constexpr Op kOps[] = {Op::GetUri, Op::IsSet, Op::ChkImg, Op::CheckVar, Op::CheckImgUri, Op::Query};

struct OpInfo {
    const char *name;
    uint16_t type;
    uint16_t len;  // L
};

// The lengths follow from the payload layouts: 72 is a 64-byte name and two words, 12 is three
// words, and 584 is 328 bytes of fields followed by a 256-byte text. A TLV one byte shorter has to
// be refused, which the ShortTlv case checks.
OpInfo info_of(Op op) {
    switch (op) {
    case Op::GetUri: return {"GetUri", 1, 336};
    case Op::IsSet: return {"IsSet", 2, 72};
    case Op::ChkImg: return {"ChkImg", 3, 336};
    case Op::CheckVar: return {"CheckVar", 4, 336};
    case Op::CheckImgUri: return {"CheckImgUri", 5, 584};
    case Op::Query: return {"Query", 6, 12};
    }
    return {};
}

// With its NUL this takes 26 bytes, so it fits the 64-byte output buffer and leaves room to see
// whether bytes behind it are written.
constexpr char kUri[] = "tftp://192.0.2.1/boot.bin";
constexpr char kName[] = "BOOT";
constexpr char kText[] = "ok";
constexpr uint32_t kValue = 2;
// Different from the 1 and 2 that the test puts into the record beforehand, so a filled record
// cannot be mistaken for an untouched one.
constexpr uint32_t kArg1 = 10, kArg2 = 20;

// The payload of a valid reply of the operation's type.
Bytes good_payload(Op op) {
    const OpInfo i = info_of(op);
    // Starting from zeros pads every text area, so each text has its NUL inside its area.
    Bytes p(i.len, 0);
    switch (op) {
    case Op::GetUri:
        client::put_text(p, 0, kName);
        client::put_text(p, 64, kUri);
        client::put_be32(p, 328, 3);
        break;
    case Op::IsSet:
        client::put_text(p, 0, kName);
        client::put_be32(p, 64, 3);
        // A word of 5 instead of 1 shows that the value is handed on as received and not reduced
        // to true or false.
        client::put_be32(p, 68, 5);
        break;
    case Op::ChkImg:
    case Op::CheckVar:
        client::put_text(p, 0, kName);
        client::put_text(p, 64, "boot.bin");
        client::put_be32(p, 328, kValue);
        break;
    case Op::CheckImgUri:
        client::put_text(p, 0, kName);
        client::put_text(p, 64, kUri);
        // This layout differs from that of the other URI payload: the selector is at 320, the
        // value at 324, and 328 starts the text instead of holding a word.
        client::put_be32(p, 320, 3);
        client::put_be32(p, 324, kValue);
        client::put_text(p, 328, kText);
        break;
    case Op::Query: {
        const uint32_t magic = BOOTVAR_QUERY_MAGIC;
        // The magic is copied in host byte order, unlike the two arguments behind it, which are
        // big-endian.
        std::memcpy(p.data(), &magic, sizeof magic);
        client::put_be32(p, 4, kArg1);
        client::put_be32(p, 8, kArg2);
        break;
    }
    }
    return p;
}

// Makes the request that good_payload() answers, with the same name and selector 3 where the
// operation takes them. Output sizes are those of the bodies, without the guards, so a write past
// the given size lands in a guard.
bootvar_result call(Op op, Outputs &o, uint32_t mode) {
    switch (op) {
    case Op::GetUri:
        return bootvar_get_uri(kName, 3, o.text.chars(), sizeof o.text.body, o.swid.chars(),
                               sizeof o.swid.body, mode);
    case Op::IsSet:
        return bootvar_is_set(kName, 3, o.word_ptr(), mode);
    case Op::ChkImg:
        return bootvar_chk_img("boot.bin", o.text.chars(), sizeof o.text.body, o.word_ptr(), mode);
    case Op::CheckVar:
        return bootvar_check_var("BOOT=tftp://192.0.2.1/boot.bin", o.text.chars(),
                                 sizeof o.text.body, o.word_ptr(), mode, 3);
    case Op::CheckImgUri:
        return bootvar_check_img_uri(kName, kUri, 3, o.word_ptr(), o.text.chars(),
                                     sizeof o.text.body, mode);
    case Op::Query:
        return bootvar_query(o.rec_ptr(), mode);
    }
    return 0;
}

// Where a fault strikes, in the order in which the exchange gets there.
enum class Fault {
    // The order is relied on twice: the values index the names in fault_name(), and tlv_cases()
    // counts from 0 up to InfoNoText. A new fault needs its name at the same position, and
    // InfoNoText has to stay last.
    None, Alloc, SendFails, SendStatus, NoToken, RecvFails, RecvInterruptedFails, NoPayload,
    ShortHeader, HdrStatus, HdrErrno, NoTlv, Truncated, WrongType, EmptyTlv, ShortTlv, TlvStatus,
    TlvErrno, InfoStatus, InfoNoText,
};

const char *fault_name(Fault f) {
    static const char *const kNames[] = {
        "None", "Alloc", "SendFails", "SendStatus", "NoToken", "RecvFails",
        "RecvInterruptedFails", "NoPayload", "ShortHeader", "HdrStatus", "HdrErrno", "NoTlv",
        "Truncated", "WrongType", "EmptyTlv", "ShortTlv", "TlvStatus", "TlvErrno", "InfoStatus",
        "InfoNoText"};
    return kNames[static_cast<int>(f)];
}

constexpr int kSendErrno = ENOENT;      // 2
constexpr int kRecvErrno = ETIMEDOUT;
// Every scripted reply leaves this errno behind, but it may become the result only where a status
// of all ones says so. It differs from the send and receive errors, so the source of a result can
// be recognized.
constexpr int kReplyErrno = EPROTO;     // errno left by the receive of a reply
constexpr uint32_t kHdrStatus = 0x40450018u;
// Differs from the header status, so a result shows which of the two status fields it came from.
constexpr uint32_t kTlvStatus = 7;
constexpr uint32_t kInfoStatus = 5;

// What the outputs hold afterwards.
enum class Out { Untouched, Cleared, Filled };

struct Expect {
    bootvar_result result;
    Out out;
    bool sent;      // the request reached the transport
    bool received;  // a reply was received
    unsigned recvs; // receive calls
    // Has a default because the rows for which it matters are few; the others leave it out.
    bool text_copied = false;  // image URI check: the reply's text despite a failure
};

// The contract, one row per fault point.
Expect expect(Op op, Fault f, uint32_t mode) {
    const bool img = op == Op::CheckImgUri;
    const bool query = op == Op::Query;
    // A reply refused at its TLV clears the outputs of the other operations, but a query record
    // keeps what the caller put in it.
    const Out refused = query ? Out::Untouched : Out::Cleared;
    // A send-only call can fail up to the send. Beyond that it returns OK with untouched outputs
    // and makes no receive call, whatever fault is scripted for the reply.
    if (mode != BOOTVAR_MODE_SYNC) {
        switch (f) {
        case Fault::Alloc: return {BOOTVAR_ERR_NOMEM, Out::Untouched, false, false, 0};
        case Fault::SendFails: return {errno_code(kSendErrno), Out::Untouched, false, false, 0};
        case Fault::SendStatus: return {5, Out::Untouched, false, false, 0};
        default: return {BOOTVAR_OK, Out::Untouched, true, false, 0};
        }
    }
    switch (f) {
    case Fault::None: return {BOOTVAR_OK, Out::Filled, true, true, 1};
    case Fault::Alloc: return {BOOTVAR_ERR_NOMEM, Out::Untouched, false, false, 0};
    case Fault::SendFails: return {errno_code(kSendErrno), Out::Untouched, false, false, 0};
    // A positive result of the send is returned as it is, and the request counts as not sent, so
    // no drop is expected for it.
    case Fault::SendStatus: return {5, Out::Untouched, false, false, 0};
    // The request did go out, so it must be dropped, but without a token there is nothing to wait
    // for and no receive call is made.
    case Fault::NoToken: return {BOOTVAR_ERR_BAD_RESPONSE, Out::Untouched, true, false, 0};
    case Fault::RecvFails: return {errno_code(kRecvErrno), Out::Untouched, true, false, 1};
    // Two receive calls: the first ends with EINTR and is repeated, and the second fails for good.
    case Fault::RecvInterruptedFails: return {errno_code(kRecvErrno), Out::Untouched, true, false, 2};
    case Fault::NoPayload:
    case Fault::ShortHeader: return {BOOTVAR_ERR_BAD_RESPONSE, Out::Untouched, true, true, 1};
    // Failures found in the message header leave the outputs alone, whereas those found in the TLV
    // below clear them.
    case Fault::HdrStatus: return {kHdrStatus, Out::Untouched, true, true, 1};
    // A header status of all ones stands for the errno left by the receive, here EPROTO, instead
    // of being returned itself.
    case Fault::HdrErrno: return {errno_code(kReplyErrno), Out::Untouched, true, true, 1};
    case Fault::NoTlv:
    case Fault::Truncated:
    case Fault::EmptyTlv:
    case Fault::ShortTlv: return {BOOTVAR_ERR_BAD_RESPONSE, refused, true, true, 1};
    // For the image URI check a whole TLV still delivers its text when its type or status is
    // wrong, hence the img flag in these three rows. A missing, truncated, empty or short TLV has
    // no text to copy.
    case Fault::WrongType: return {BOOTVAR_ERR_BAD_RESPONSE, refused, true, true, 1, img};
    case Fault::TlvStatus: return {kTlvStatus, refused, true, true, 1, img};
    case Fault::TlvErrno: return {errno_code(kReplyErrno), refused, true, true, 1, img};
    // Here the reply was good and the failure came afterwards from the info library, yet the URI
    // buffer must end up cleared.
    case Fault::InfoStatus: return {kInfoStatus, Out::Cleared, true, true, 1};
    case Fault::InfoNoText: return {BOOTVAR_ERR_BAD_RESPONSE, Out::Cleared, true, true, 1};
    }
    return {};
}

// Scripts the transport (and the info library) for one fault.
void inject(Op op, Fault f, fake::Transport &mts, client::Info &info) {
    const OpInfo i = info_of(op);
    const Bytes good = good_payload(op);
    fake::SendStep send;
    fake::RecvStep recv;
    // Starts from a good reply, and each case then spoils one thing, so a wrong result can be
    // traced to that single fault.
    recv.reply = fake::reply(i.type, good);
    recv.err = kReplyErrno;
    switch (f) {
    case Fault::None:
    case Fault::Alloc: break;
    case Fault::SendFails: send.result = -1; send.err = kSendErrno; break;
    case Fault::SendStatus: send.result = 5; break;
    case Fault::NoToken: send.no_token = true; break;
    case Fault::RecvFails:
        // Resets the whole step first, so that a failing receive carries no reply.
        recv = {};
        recv.result = -1; recv.mts_err = kRecvErrno; recv.err = kRecvErrno;
        break;
    case Fault::RecvInterruptedFails: {
        fake::RecvStep eintr;
        eintr.result = -1; eintr.mts_err = EINTR; eintr.err = EINTR;
        // Queued ahead of the step pushed at the end of the function, so the interrupted receive
        // comes first and the final failure second.
        mts.recv_script.push_back(eintr);
        recv = {};
        recv.result = -1; recv.mts_err = kRecvErrno; recv.err = kRecvErrno;
        break;
    }
    case Fault::NoPayload: recv.no_payload = true; break;
    case Fault::ShortHeader: recv.reply.resize(BOOTVAR_MSG_HDR_LEN - 4); break;
    case Fault::HdrStatus: recv.reply = fake::reply(i.type, good, 0, kHdrStatus); break;
    case Fault::HdrErrno: recv.reply = fake::reply(i.type, good, 0, 0xFFFFFFFFu); break;
    // A payload_len of 4 cannot hold the 8-byte TLV header, although the bytes behind it are all
    // there.
    case Fault::NoTlv: recv.reply = fake::reply_raw(4, 0, i.type, i.len, 0, good); break;
    // Takes away half the payload but leaves the announced lengths as they were. For GetUri 168 of
    // 360 bytes go, and 192 arrive.
    case Fault::Truncated: recv.reply.resize(recv.reply.size() - i.len / 2); break;
    case Fault::WrongType:
        // Moves to the next type and from 6 back to 1, so the type is valid but not the one asked
        // for. The length stays right for the request, which leaves the type as the sole error.
        recv.reply = fake::reply_raw(static_cast<uint32_t>(8 + good.size()), 0,
                                     static_cast<uint16_t>(i.type % 6 + 1), i.len, 0, good);
        break;
    // Carries status 9 as well, and the expected result is still a bad response: an empty TLV is
    // refused before its status counts.
    case Fault::EmptyTlv: recv.reply = fake::reply_raw(8, 0, i.type, 0, 9, {}); break;
    case Fault::ShortTlv: {
        // One byte below the required length, while the message is complete for what it announces.
        // This tests the length check itself and not the check against truncation.
        Bytes shorter(good.begin(), good.end() - 1);
        recv.reply = fake::reply(i.type, shorter);
        break;
    }
    case Fault::TlvStatus: recv.reply = fake::reply(i.type, good, kTlvStatus); break;
    case Fault::TlvErrno: recv.reply = fake::reply(i.type, good, 0xFFFFFFFFu); break;
    case Fault::InfoStatus: info.status = kInfoStatus; break;
    case Fault::InfoNoText: info.swid = nullptr; break;
    }
    mts.send_script.push_back(send);
    // A receive step is queued only for faults that let the synchronous exchange get as far as a
    // receive. A send-only run without a fault leaves its step unused, and check_release() expects
    // zero receive calls there.
    if (f != Fault::NoToken && f != Fault::SendFails && f != Fault::SendStatus && f != Fault::Alloc)
        mts.recv_script.push_back(recv);
}

// The outputs as the contract says they are after the call.
void check_outputs(Op op, const Expect &e, Outputs &o, const bootvar_query_rec &rec_before) {
    ASSERT_TRUE(o.guards_intact()) << "a write outside the caller's buffers";
    // The record was initialized before the call, so it is compared with a saved copy and not with
    // the fill byte.
    const bool rec_same = std::memcmp(o.rec_ptr(), &rec_before, sizeof rec_before) == 0;
    // The identifier belongs to GetUri and is written on success alone. In every other case, a
    // cleared URI buffer included, it has to keep its fill.
    if (op != Op::GetUri || e.out != Out::Filled) {
        EXPECT_TRUE(o.swid.all(kFill)) << "identifier written";
    }
    if (op != Op::Query) {
        EXPECT_TRUE(rec_same) << "query record written";
    }
    if (e.out == Out::Untouched) {
        EXPECT_TRUE(o.text.all(kFill) && o.word.all(kFill) && rec_same) << "an output written";
        return;
    }
    switch (op) {
    case Op::GetUri:
        if (e.out == Out::Cleared) {
            EXPECT_TRUE(o.text.all(0)) << "URI buffer not cleared";
        } else {
            EXPECT_STREQ(o.text.chars(), kUri);
            // Index 26 is the first byte behind the NUL. It must keep its fill, so the URI is
            // copied without padding the rest of the buffer.
            EXPECT_EQ(o.text.body[sizeof kUri], kFill) << "bytes behind the URI's NUL written";
            EXPECT_EQ(std::string(o.swid.chars(), 4), "SW-1");
            // Unlike the URI, the identifier is padded: the 12 bytes behind its four characters
            // must be zero.
            for (size_t k = 4; k < sizeof o.swid.body; ++k) {
                EXPECT_EQ(o.swid.body[k], 0);
            }
        }
        EXPECT_TRUE(o.word.all(kFill));
        break;
    case Op::IsSet:
        EXPECT_EQ(o.word.word(), e.out == Out::Filled ? 5u : 0u);
        EXPECT_TRUE(o.text.all(kFill));
        break;
    case Op::ChkImg:
    case Op::CheckVar:
        if (e.out == Out::Cleared) {
            EXPECT_TRUE(o.text.all(0)) << "name buffer not cleared";
        } else {
            EXPECT_STREQ(o.text.chars(), kName);
        }
        EXPECT_EQ(o.word.word(), e.out == Out::Filled ? kValue : 0u);
        break;
    case Op::CheckImgUri: {
        // For this operation Cleared concerns the value alone; the text follows the separate
        // text_copied flag.
        EXPECT_EQ(o.word.word(), e.out == Out::Filled ? kValue : 0u);
        if (e.out == Out::Filled || e.text_copied) {
            EXPECT_STREQ(o.text.chars(), kText);
            // The text is padded with zeros to the end of the caller's buffer, here from index 3
            // to 63.
            for (size_t k = sizeof kText; k < sizeof o.text.body; ++k) {
                EXPECT_EQ(o.text.body[k], 0);
            }
        } else {
            // When the reply had no usable text the buffer keeps its fill and is not cleared,
            // which differs from the name and URI buffers of the other operations.
            EXPECT_TRUE(o.text.all(kFill)) << "text written from a reply without one";
        }
        break;
    }
    case Op::Query:
        if (e.out == Out::Filled) {
            EXPECT_EQ(o.rec_ptr()->magic, BOOTVAR_QUERY_MAGIC);
            EXPECT_EQ(o.rec_ptr()->arg1, kArg1);
            EXPECT_EQ(o.rec_ptr()->arg2, kArg2);
        } else {
            EXPECT_TRUE(rec_same);
        }
        break;
    }
}

// Every message dropped once, the reply before the request, and the
// request freed after both.
void check_release(const fake::Transport &mts, const Expect &e) {
    EXPECT_TRUE(mts.clean()) << (mts.faults.empty() ? "a message left undropped" : mts.faults[0]);
    std::vector<uint64_t> want;
    // The last receive is the one that brought the reply. The request is pushed after it because
    // the expected order is reply first, then request.
    if (e.received) want.push_back(mts.recvs.back().msg);
    if (e.sent) want.push_back(mts.sends.at(0).msg);
    EXPECT_EQ(mts.drops, want);
    EXPECT_EQ(mts.recvs.size(), e.recvs);
    // Free events come from the allocation hooks, so without them the check ends with the drops.
    if (!alloc::available()) return;
    std::vector<Kind> tail;
    bool past_send = false;
    for (const auto &ev : mts.events) {
        // Frees before the send have nothing to do with the release of the request and are left
        // out.
        if (ev.kind == Kind::Send) past_send = true;
        if (past_send && (ev.kind == Kind::Drop || ev.kind == Kind::Free)) tail.push_back(ev.kind);
    }
    std::vector<Kind> want_tail(want.size(), Kind::Drop);
    // The request is freed even if the send failed. A full exchange therefore ends in Drop, Drop,
    // Free, a missing token in Drop, Free and a failed send in Free alone.
    if (!mts.sends.empty()) want_tail.push_back(Kind::Free);
    EXPECT_EQ(tail, want_tail) << "the request not freed once, after the drops";
}

struct TlvCase {
    Op op;
    Fault fault;
    uint32_t mode;
};

// Gives 18 synchronous and 4 send-only cases for each operation, and two more for GetUri, the one
// operation that asks the info library: 134 in all.
std::vector<TlvCase> tlv_cases() {
    std::vector<TlvCase> cases;
    for (Op op : kOps) {
        for (int f = 0; f <= static_cast<int>(Fault::InfoNoText); ++f) {
            const Fault fault = static_cast<Fault>(f);
            if ((fault == Fault::InfoStatus || fault == Fault::InfoNoText) && op != Op::GetUri)
                continue;
            cases.push_back({op, fault, BOOTVAR_MODE_SYNC});
        }
        // Mode 2 stands for sending only. Just the faults up to the send are combined with it,
        // since the later ones would not be reached.
        for (Fault fault : {Fault::None, Fault::Alloc, Fault::SendFails, Fault::SendStatus})
            cases.push_back({op, fault, 2});
    }
    return cases;
}

// GoogleTest finds this function by its name and uses it to show the parameter; otherwise it would
// print the raw bytes of the case.
void PrintTo(const TlvCase &c, std::ostream *os) {
    *os << info_of(c.op).name << "/" << fault_name(c.fault) << "/mode " << c.mode;
}

class TlvFaultTest : public client::ClientTest, public ::testing::WithParamInterface<TlvCase> {};

TEST_P(TlvFaultTest, ResultOutputsAndReleaseFollowTheContract) {
    const TlvCase c = GetParam();
    const OpInfo i = info_of(c.op);
    if (c.fault == Fault::Alloc && !alloc::available())
        GTEST_SKIP() << "allocation hooks are absent under the sanitizers";
    syslog_fac_LOG_LIBBOOTVAR.level = 6;  // every line is rendered, none may fail
    Outputs o;
    ASSERT_EQ(bootvar_query_init(o.rec_ptr()), BOOTVAR_OK);
    // Set after the initialization, so the record holds values that a good reply must replace and
    // a failed one must leave.
    o.rec_ptr()->arg1 = 1;
    o.rec_ptr()->arg2 = 2;
    const bootvar_query_rec rec_before = *o.rec_ptr();
    inject(c.op, c.fault, mts, info);
    // Asked after inject(), because the answer depends on the replies that have been scripted.
    if (fake::needs_size_call()) GTEST_SKIP() << fake::kNeedsSizeCall;
    // Armed last and with the exact size of the request, the two headers and the payload, for
    // example 360 bytes for GetUri. The allocations made while the test prepares itself come
    // before it and cannot use up the failure.
    if (c.fault == Fault::Alloc) alloc::fail_next(BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN + i.len);

    const bootvar_result r = call(c.op, o, c.mode);
    // Disarmed at once, so that an allocation by the checks below cannot fail in place of the
    // request's.
    alloc::fail_next(0);

    const Expect e = expect(c.op, c.fault, c.mode);
    EXPECT_EQ(r, e.result);
    // A failed send is recorded too; only a failed allocation keeps the library from calling the
    // transport at all.
    EXPECT_EQ(mts.sends.size(), c.fault == Fault::Alloc ? 0u : 1u);
    check_outputs(c.op, e, o, rec_before);
    check_release(mts, e);
    if (c.op == Op::GetUri) {
        // The info library is asked only after a valid reply, so every earlier fault and the
        // send-only mode must show no fetch.
        const bool fetched = c.mode == BOOTVAR_MODE_SYNC &&
                             (c.fault == Fault::None || c.fault == Fault::InfoStatus ||
                              c.fault == Fault::InfoNoText);
        EXPECT_EQ(info.fetches.size(), fetched ? 1u : 0u);
    }
    if (c.fault != Fault::None && !HasFailure()) ++g_faults;
}

std::string tlv_name(const ::testing::TestParamInfo<TlvCase> &p) {
    // The same operation and fault can occur in both modes, and test names must be unique, hence
    // the suffix.
    return std::string(info_of(p.param.op).name) + "_" + fault_name(p.param.fault) +
           (p.param.mode == BOOTVAR_MODE_SYNC ? "" : "_SendOnly");
}

INSTANTIATE_TEST_SUITE_P(EveryFaultPoint, TlvFaultTest, ::testing::ValuesIn(tlv_cases()), tlv_name);

// ---- clear-all ------------------------------------------------------------

struct ClearCase {
    const char *name;
    fake::SendStep send;
    std::vector<fake::RecvStep> recvs;
    bootvar_result result;
    bool sent, received;
    bool short_answer = false;  // shorter than the answer word: known only by its size
};

fake::RecvStep recv_fail(int e) {
    fake::RecvStep s;
    s.result = -1;
    s.mts_err = e;
    s.err = e;
    return s;
}
fake::RecvStep recv_bytes(Bytes b, bool no_payload = false) {
    fake::RecvStep s;
    s.reply = std::move(b);
    s.no_payload = no_payload;
    return s;
}

std::vector<ClearCase> clear_cases() {
    fake::SendStep fails;
    fails.result = -1;
    fails.err = kSendErrno;
    // The answer is a big-endian word: 00 00 01 02 is 1 * 256 + 2, the 258 expected as the result
    // below.
    const Bytes answer = client::hex("00000102");
    return {
        {"None", {}, {recv_bytes(answer)}, 258, true, true},
        {"SendFails", fails, {}, errno_code(kSendErrno), false, false},
        {"RecvFails", {}, {recv_fail(kRecvErrno)}, errno_code(kRecvErrno), true, false},
        {"RecvInterruptedFails", {}, {recv_fail(EINTR), recv_fail(kRecvErrno)},
         errno_code(kRecvErrno), true, false},
        {"NoPayload", {}, {recv_bytes(answer, true)}, BOOTVAR_ERR_BAD_RESPONSE, true, true},
        {"ShortPayload", {}, {recv_bytes(client::hex("0001"))}, BOOTVAR_ERR_BAD_RESPONSE, true, true,
         true},
        {"EmptyPayload", {}, {recv_bytes({})}, BOOTVAR_ERR_BAD_RESPONSE, true, true, true},
    };
}

void PrintTo(const ClearCase &c, std::ostream *os) { *os << c.name; }

class ClearAllFaultTest : public client::ClientTest,
                          public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearAllFaultTest, ResultAndDropsFollowTheContract) {
    const ClearCase &c = GetParam();
    // A short answer can be recognized only by its size, so these rows need a transport that
    // reports it.
    if (c.short_answer && !fake::size_call_present()) GTEST_SKIP() << fake::kNeedsSizeCall;
    mts.send_script.push_back(c.send);
    for (const auto &r : c.recvs) mts.recv_script.push_back(r);
    const bootvar_result r = bootvar_clear_all_vars(client::kQueue);
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(mts.clean());
    std::vector<uint64_t> want;
    // The order is the reverse of the one in check_release(): here the request is dropped first.
    if (c.sent) want.push_back(mts.sends.at(0).msg);
    if (c.received) want.push_back(mts.recvs.back().msg);
    EXPECT_EQ(mts.drops, want) << "the request is dropped before the receive, the reply after";
    // Every scripted receive must be used, which shows that EINTR led to a second call and that no
    // other failure was retried.
    EXPECT_EQ(mts.recvs.size(), c.recvs.size());
    if (std::string(c.name) != "None" && !HasFailure()) ++g_faults;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultPoint, ClearAllFaultTest, ::testing::ValuesIn(clear_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- dispatch -------------------------------------------------------------

struct Seen {
    int calls = 0;
    bool zeros = false;
};
Seen g_seen;

int32_t note(const void *first) {
    ++g_seen.calls;
    // The first argument is a pointer in all four callbacks, so a null there marks the call made
    // for a reply that failed validation. The other arguments are not looked at.
    g_seen.zeros = first == nullptr;
    return 0;
}

}  // namespace

extern "C" {
// These four need external C linkage, so they interrupt the unnamed namespace. Each passes on its
// first argument, which is the name for the first two and the checked text for the others.
int32_t bootvarcb_get_uri(const char *name, uint32_t, const char *) { return note(name); }
int32_t bootvarcb_is_set(const char *name, uint32_t, uint32_t) { return note(name); }
int32_t bootvarcb_chk_img(const char *image, const char *, uint32_t) { return note(image); }
int32_t bootvarcb_check_var(const char *var, const char *, uint32_t) { return note(var); }
}

namespace {

enum class DFault {
    // As with Fault, the values index the name table and dispatch_cases() loops up to NoCallback,
    // so that one has to stay last.
    None, OtherOpcode, NotResponse, NoPayload, ShortHeader, HdrStatus, NoTlv, Truncated,
    InvalidType, EmptyTlv, ShortTlv, TlvStatus, NoNul, NoCallback,
};
const char *dfault_name(DFault f) {
    static const char *const kNames[] = {"None", "OtherOpcode", "NotResponse", "NoPayload",
                                         "ShortHeader", "HdrStatus", "NoTlv", "Truncated",
                                         "InvalidType", "EmptyTlv", "ShortTlv", "TlvStatus",
                                         "NoNul", "NoCallback"};
    return kNames[static_cast<int>(f)];
}

struct DispatchCase {
    Op op;  // the reply's type: one of the four with a callback
    DFault fault;
};

enum class Cb { None, Zeros, Fields };
struct DExpect {
    int32_t result;
    Cb cb;
    const char *reason;  // the TLV error line's reason, or null for no line
};

DExpect dexpect(DFault f) {
    switch (f) {
    case DFault::None: return {0, Cb::Fields, nullptr};
    case DFault::OtherOpcode: return {-1, Cb::None, nullptr};
    case DFault::NotResponse: return {-1, Cb::None, nullptr};
    // Both are taken and dropped without a callback or a TLV line.
    case DFault::NoPayload:
    case DFault::HdrStatus: return {0, Cb::None, nullptr};
    case DFault::ShortHeader:
    case DFault::NoTlv:
    case DFault::InvalidType: return {0, Cb::None, "invalid TLV"};
    // The TLV header is readable and the type known in these cases, so the callback still hears of
    // the reply, with zeros for its arguments, and no line is written.
    case DFault::Truncated:
    case DFault::EmptyTlv:
    case DFault::ShortTlv:
    case DFault::TlvStatus:
    case DFault::NoNul: return {0, Cb::Zeros, nullptr};
    // A reply that is valid but has nobody to receive it is dropped and logged.
    case DFault::NoCallback: return {0, Cb::None, "No caller callback"};
    }
    return {};
}

fake::RecvStep dinject(Op op, DFault f) {
    const OpInfo i = info_of(op);
    Bytes good = good_payload(op);
    if (op == Op::ChkImg || op == Op::CheckVar) client::put_text(good, 64, "boot.bin");
    fake::RecvStep s;
    s.reply = fake::reply(i.type, good);
    switch (f) {
    case DFault::None:
    case DFault::NoCallback: break;
    case DFault::OtherOpcode: s.opcode = MTS_OPC_BOOTVAR_CLEAR_ALL; break;
    case DFault::NotResponse: s.is_response = 0; break;
    case DFault::NoPayload: s.no_payload = true; break;
    case DFault::ShortHeader: s.reply.resize(12); break;
    case DFault::HdrStatus: s.reply = fake::reply(i.type, good, 0, 5); break;
    case DFault::NoTlv: s.reply = fake::reply_raw(4, 0, i.type, i.len, 0, good); break;
    case DFault::Truncated: s.reply.resize(s.reply.size() - 1); break;
    // Type 7 is one above the highest type in use, with a payload that would otherwise be good.
    case DFault::InvalidType: s.reply = fake::reply(7, good); break;
    case DFault::EmptyTlv: s.reply = fake::reply_raw(8, 0, i.type, 0, 0, {}); break;
    case DFault::ShortTlv: s.reply = fake::reply(i.type, Bytes(good.begin(), good.end() - 1)); break;
    case DFault::TlvStatus: s.reply = fake::reply(i.type, good, 5); break;
    // Fills the whole 64-byte name area behind the 24 header bytes, so no NUL is left in it. All
    // four types have their name at this place, so one fault serves them all.
    case DFault::NoNul: std::fill(s.reply.begin() + 24, s.reply.begin() + 24 + 64, 'x'); break;
    }
    return s;
}

std::vector<DispatchCase> dispatch_cases() {
    std::vector<DispatchCase> cases;
    // Four operations with 14 entries each give 56 cases. CheckImgUri and Query are left out
    // because they have no callback.
    for (Op op : {Op::GetUri, Op::IsSet, Op::ChkImg, Op::CheckVar})
        for (int f = 0; f <= static_cast<int>(DFault::NoCallback); ++f)
            cases.push_back({op, static_cast<DFault>(f)});
    return cases;
}

void PrintTo(const DispatchCase &c, std::ostream *os) {
    *os << info_of(c.op).name << "/" << dfault_name(c.fault);
}

class DispatchFaultTest : public client::ClientTest,
                          public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchFaultTest, ResultDropAndCallbackFollowTheContract) {
    const DispatchCase c = GetParam();
    const uint16_t type = info_of(c.op).type;
    void *const saved = lib_msg_cb.table[type].callback;
    ASSERT_NE(saved, nullptr);
    // The table is shared by all tests, so the slot is emptied for this single call and filled
    // again right after it, before any check could end the test.
    if (c.fault == DFault::NoCallback) lib_msg_cb.table[type].callback = nullptr;
    g_seen = Seen{};
    const fake::RecvStep step = dinject(c.op, c.fault);
    if (fake::needs_size_call(step)) GTEST_SKIP() << fake::kNeedsSizeCall;
    mts_msg msg = mts.deliver(step);

    const int32_t r = bootvar_dispatch(&msg);
    lib_msg_cb.table[type].callback = saved;

    const DExpect e = dexpect(c.fault);
    EXPECT_EQ(r, e.result);
    // Result 0 means that dispatch took the message and has dropped it; with -1 the message is
    // still alive and is dropped at the end of the test.
    EXPECT_EQ(mts.drops.size(), r == 0 ? 1u : 0u) << "dropped once when taken, never when not";
    EXPECT_EQ(g_seen.calls, e.cb == Cb::None ? 0 : 1);
    if (e.cb != Cb::None) {
        EXPECT_EQ(g_seen.zeros, e.cb == Cb::Zeros);
    }
    size_t tlv_lines = 0;
    for (const auto &l : sink::lines()) {
        // Lines of other kinds are passed over, since a refused message may be logged without
        // there being a TLV error.
        if (l.rendered.find("LIB_MSG_TLV_ERR") == std::string::npos) continue;
        ++tlv_lines;
        // Stops here if no line was expected, because the null reason could not be appended to the
        // string in the next check.
        ASSERT_TRUE(e.reason);
        EXPECT_NE(l.rendered.find(std::string("- ") + e.reason), std::string::npos) << l.rendered;
    }
    EXPECT_EQ(tlv_lines, e.reason ? 1u : 0u);
    if (r != 0) mts_drop(client::kQueue, &msg);  // still the caller's
    EXPECT_TRUE(mts.clean());
    if (c.fault != DFault::None && !HasFailure()) ++g_faults;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultPoint, DispatchFaultTest, ::testing::ValuesIn(dispatch_cases()),
                         [](const auto &p) {
                             return std::string(info_of(p.param.op).name) + "_" +
                                    dfault_name(p.param.fault);
                         });

// Prints the number of faults injected by the runs that passed.
class FaultCount : public ::testing::Environment {
  public:
    void TearDown() override { std::printf("faults injected: %u\n", g_faults); }
};
// Initializing this variable registers the environment before main() runs. GoogleTest takes
// ownership of the object, so it is not deleted here, and calls its TearDown after the last test,
// when the count is final.
const auto *const kFaultCount = ::testing::AddGlobalTestEnvironment(new FaultCount);

}  // namespace
