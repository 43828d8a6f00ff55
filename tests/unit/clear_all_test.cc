// The clear-all request over the fake transport: what is sent and where,
// the receive and its retries, the drops and their order, and the answer.
// The program never calls bootvarlib_init: the request needs none.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"

using fake::Bytes;
using fake::Event;
using fake::RecvStep;
using fake::SendStep;

namespace {

// Passed straight to each clear-all call. The sends, receives and drops that the fake records are
// compared with it.
constexpr int kQueue = 9;

RecvStep answer(Bytes payload, int result = 0) {
    RecvStep s;
    s.result = result;
    s.reply = std::move(payload);
    return s;
}
// `err` is the errno the receive leaves, and `mts_err` is the queue's own cause. They are separate
// so that a row can make the two disagree.
RecvStep failed(int result, int err, int mts_err = 0) {
    RecvStep s;
    s.result = result;
    s.err = err;
    s.mts_err = mts_err;
    return s;
}

class ClearAll : public ::testing::Test {
  protected:
    // The tests with rows also call this by hand before each row, so that events, sends and drops
    // are counted from zero for that row. This is why they check `clean()` inside the loop as well
    // as in TearDown.
    void SetUp() override {
        fake::Transport::get().reset();
        sink::clear();
        // The request writes no line at any level.
        syslog_fac_LOG_LIBBOOTVAR.level = 7;
    }
    void TearDown() override {
        EXPECT_TRUE(fake::Transport::get().clean());
        EXPECT_TRUE(sink::lines().empty());
        // The level is a variable outside the fixture, so it is set to 3 again rather than left at
        // 7 for whatever test runs next.
        syslog_fac_LOG_LIBBOOTVAR.level = 3;
    }
};

TEST_F(ClearAll, FailedSendGivesErrnoCodeAndNothingElse) {
    struct Row {
        int result, err;
        bootvar_result want;
    };
    // The code is 0x80450000 with the low 12 bits of errno: EIO is 5 and gives 0x80450005, 0x2016
    // loses its 0x2000 and gives 0x80450016, and ETIMEDOUT is 110, or 0x6E. The -7 row shows that
    // a negative result other than -1 takes errno too.
    for (const Row &row : {Row{-1, EIO, 0x80450005}, Row{-1, 0x2016, 0x80450016},
                           Row{-7, ETIMEDOUT, 0x8045006E}}) {
        SCOPED_TRACE(row.err);
        SetUp();
        auto &t = fake::Transport::get();
        SendStep s;
        s.result = row.result;
        s.err = row.err;
        t.send_script.push_back(s);
        EXPECT_EQ(bootvar_clear_all_vars(kQueue), row.want);
        // A failed send leaves no message behind, so neither a token read, a receive nor a drop
        // may follow it.
        ASSERT_EQ(t.events.size(), 1u);
        EXPECT_EQ(t.events[0].kind, Event::Send);
        EXPECT_TRUE(t.drops.empty());
        EXPECT_TRUE(t.clean());
    }
}

TEST_F(ClearAll, SendsAnEmptyRequestToTheServiceWhateverTheOwnAddress) {
    // The six operations choose their node from the low two bits of the own address, so 2 would
    // lead them to 0xFE000001. This request goes to 0xFE000000 for each value here and does not
    // even ask for the address.
    for (uint32_t own : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(own);
        SetUp();
        auto &t = fake::Transport::get();
        t.my_addr = own;
        t.recv_script.push_back(answer({0, 0, 0, 0}));
        EXPECT_EQ(bootvar_clear_all_vars(kQueue), 0u);
        ASSERT_EQ(t.sends.size(), 1u);
        const fake::SendRecord &s = t.sends[0];
        EXPECT_EQ(s.q, kQueue);
        EXPECT_EQ(s.dst.node, 0xFE000000u);
        EXPECT_EQ(s.dst.sap, 80u);
        EXPECT_EQ(s.opcode, 2779u);
        // The request has no body: the opcode alone says what is wanted, so no buffer is allocated
        // or passed.
        EXPECT_EQ(s.buf, nullptr);
        EXPECT_EQ(s.len, 0u);
        EXPECT_EQ(s.a, 0u);
        EXPECT_EQ(s.b, 0u);
        EXPECT_TRUE(t.of(Event::AddrGet).empty());
        EXPECT_TRUE(t.clean());
    }
}

TEST_F(ClearAll, ReceivesWithTimeout5AndTheTokenAsItIs) {
    struct Row {
        SendStep send;
        uint32_t word3;
    };
    SendStep with_token;
    with_token.token = 0x00C0FFEE;
    // A missing token does not stop this request. It still receives, with 0 in word 3, whereas the
    // six operations give up with BOOTVAR_ERR_BAD_RESPONSE in that case.
    SendStep without_token;
    without_token.no_token = true;
    for (const Row &row : {Row{with_token, 0x00C0FFEE}, Row{without_token, 0}}) {
        SCOPED_TRACE(row.word3);
        SetUp();
        auto &t = fake::Transport::get();
        t.send_script.push_back(row.send);
        t.recv_script.push_back(answer({0, 0, 0, 1}));
        EXPECT_EQ(bootvar_clear_all_vars(kQueue), 1u);
        ASSERT_EQ(t.recvs.size(), 1u);
        // Word 2 is the timeout and word 3 the token as the transport gave it. The remaining words
        // are the same in both rows.
        const uint32_t want[10] = {1, 0, 5, row.word3, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(t.recvs[0].opts.word[i], want[i]) << "word " << i;
        EXPECT_EQ(t.recvs[0].q, kQueue);
        EXPECT_TRUE(t.clean());
    }
}

// The sent message is dropped before the first receive; its descriptor then
// holds the reply, which is dropped last.
TEST_F(ClearAll, DropsTheRequestBeforeReceivingAndTheReplyLast) {
    auto &t = fake::Transport::get();
    t.recv_script.push_back(answer({0, 0, 0, 0}));
    EXPECT_EQ(bootvar_clear_all_vars(kQueue), 0u);
    // Keeps just the four kinds whose order matters here. Other events, such as reading the
    // payload, are left out of the comparison.
    std::vector<Event> flow;
    for (const Event &e : t.events)
        if (e.kind == Event::Send || e.kind == Event::TokenGet || e.kind == Event::Drop ||
            e.kind == Event::Recv)
            flow.push_back(e);
    // Has to be an ASSERT: the loop below indexes two arrays of five entries by the size of
    // `flow`.
    ASSERT_EQ(flow.size(), 5u);
    const uint64_t sent = t.sends[0].msg, got = t.recvs[0].msg;
    const Event::Kind kinds[] = {Event::Send, Event::TokenGet, Event::Drop, Event::Recv,
                                 Event::Drop};
    // The token read carries the sent message's id and stands before that message's drop, because
    // the token comes from the descriptor that the receive then reuses.
    const uint64_t ids[] = {sent, sent, sent, got, got};
    for (size_t i = 0; i < flow.size(); ++i) {
        EXPECT_EQ(flow[i].kind, kinds[i]) << "event " << i;
        EXPECT_EQ(flow[i].msg, ids[i]) << "event " << i;
    }
    EXPECT_EQ(t.drops, (std::vector<uint64_t>{sent, got}));
    for (const Event &e : t.of(Event::Drop)) EXPECT_EQ(e.q, kQueue);
}

TEST_F(ClearAll, ReceivesAgainOnlyAfterAnInterruptedReceive) {
    // `receives` tells whether a failure was retried. `drops` is 1 when just the request was
    // released and 2 when a reply was released as well.
    struct Row {
        const char *name;
        std::vector<RecvStep> steps;
        size_t receives;
        bootvar_result want;
        size_t drops;
    };
    // Where a failure must not be retried, two rows still queue a good answer behind it. A wrong
    // retry would then return 3 and count two receives instead of quietly passing.
    const Row rows[] = {
        {"InterruptedTwice", {failed(-1, EINTR), failed(-1, EINTR), answer({0, 0, 0, 3})}, 3, 3,
         2},
        {"TimedOut", {failed(-1, ETIMEDOUT)}, 1, 0x8045006E, 1},
        // The test reads errno, not the queue's own cause.
        {"QueueCauseIsNotErrno", {failed(-1, EIO, EINTR), answer({0, 0, 0, 3})}, 1, 0x80450005, 1},
        // Only exactly -1 is an interrupted receive.
        {"OtherNegativeWithEintr", {failed(-2, EINTR), answer({0, 0, 0, 3})}, 1, 0x80450004, 1},
        {"PositiveIsSuccess", {answer({0, 0, 0, 3}, 1)}, 1, 3, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        auto &t = fake::Transport::get();
        for (const RecvStep &s : row.steps) t.recv_script.push_back(s);
        EXPECT_EQ(bootvar_clear_all_vars(kQueue), row.want);
        EXPECT_EQ(t.recvs.size(), row.receives);
        EXPECT_EQ(t.drops.size(), row.drops);
        EXPECT_TRUE(t.clean());
    }
}

// The four bytes are read in big-endian order, so 00 00 01 02 gives 258. The value is then
// returned without being mapped: 0xFFFFFFFF stays as it is, while a status of -1 in the six
// operations becomes an errno code.
TEST_F(ClearAll, AnswerIsTheFirstWordUnconverted) {
    struct Row {
        const char *name;
        RecvStep reply;
        bootvar_result want;
    };
    // The receive itself succeeds but the message has no payload. It still has to be dropped,
    // hence two drops in this row too.
    RecvStep no_payload;
    no_payload.no_payload = true;
    const Row rows[] = {
        {"Zero", answer({0x00, 0x00, 0x00, 0x00}), 0},
        {"Word258", answer({0x00, 0x00, 0x01, 0x02}), 258},
        {"AllOnesStaysAllOnes", answer({0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFF},
        {"OnlyTheFirstWord", answer({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}), 0x12345678},
        {"NoPayload", no_payload, BOOTVAR_ERR_BAD_RESPONSE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        auto &t = fake::Transport::get();
        t.recv_script.push_back(row.reply);
        EXPECT_EQ(bootvar_clear_all_vars(kQueue), row.want);
        EXPECT_EQ(t.drops.size(), 2u);
        EXPECT_TRUE(t.clean());
    }
}

// Only the transport's size call can tell that an answer is short.
TEST_F(ClearAll, AnswerShorterThanItsWordIsNoAnswer) {
    if (!fake::size_call_present()) GTEST_SKIP() << fake::kNeedsSizeCall;
    // Lengths 0 and 3 are both under the four bytes of the word. The short reply counts as
    // received, so it is dropped like a good one.
    for (const Bytes &reply : {Bytes{}, Bytes{0x00, 0x00, 0x01}}) {
        SCOPED_TRACE(reply.size());
        SetUp();
        auto &t = fake::Transport::get();
        t.recv_script.push_back(answer(reply));
        EXPECT_EQ(bootvar_clear_all_vars(kQueue), BOOTVAR_ERR_BAD_RESPONSE);
        EXPECT_EQ(t.drops.size(), 2u);
        EXPECT_TRUE(t.clean());
    }
}

}  // namespace
