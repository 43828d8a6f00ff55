// The autocopy probe over a request/response call that this program
// defines: the ten arguments, the answer for each reply, and the release of
// every reply buffer the call delivered.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/alloc_hooks.h"
#include <bootvar.h>
#include <cmi.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"

using fake::Bytes;
using fake::Event;

namespace {

struct CmiCall {
    uint32_t opcode, flags;
    const void *req;
    void **rsp;
    uint32_t *rsp_len;
    bool rsp_null_at_entry;
    bool rsp_len_zero_at_entry;
    uint32_t req_len, reserved, sap, arg, timeout;
};

// What the call does: its result, and the reply it delivers (a heap block
// holding `data`, with `len` as its length word, unless `sets_len` is
// false: the call need not set the length) when `deliver` is set.
struct Script {
    int result = 0;
    bool deliver = false;
    Bytes data;
    uint32_t len = 0;
    bool sets_len = true;
};

Script g_script;
std::vector<CmiCall> g_calls;
void *g_delivered = nullptr;

}  // namespace

extern "C" int cmi_req_resp(uint32_t opcode, uint32_t flags, const void *req, void **rsp,
                            uint32_t *rsp_len, uint32_t req_len, uint32_t reserved, uint32_t sap,
                            uint32_t arg, uint32_t timeout) {
    g_calls.push_back({opcode, flags, req, rsp, rsp_len, rsp && !*rsp, rsp_len && *rsp_len == 0,
                       req_len, reserved, sap, arg, timeout});
    if (g_script.deliver) {
        // Exactly as large as the reply, so that a read past it is caught.
        void *p = std::malloc(g_script.data.empty() ? 1 : g_script.data.size());
        if (!g_script.data.empty()) std::memcpy(p, g_script.data.data(), g_script.data.size());
        *rsp = p;
        if (g_script.sets_len) *rsp_len = g_script.len;
        g_delivered = p;
        alloc::watch_free(p);
    }
    return g_script.result;
}

namespace {

class Autocopy : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::Transport::get().reset();
        sink::clear();
        g_script = Script{};
        g_calls.clear();
        g_delivered = nullptr;
    }
    static size_t frees() { return fake::Transport::get().of(Event::Free).size(); }
};

TEST_F(Autocopy, PassesTheTenArgumentsWithArgUnchanged) {
    for (uint32_t arg : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        SCOPED_TRACE(arg);
        SetUp();
        EXPECT_EQ(bootvar_is_autocopy_in_progress(arg), 0u);
        ASSERT_EQ(g_calls.size(), 1u);
        const CmiCall &c = g_calls[0];
        EXPECT_EQ(c.opcode, 2754u);
        EXPECT_EQ(c.flags, 2u);
        EXPECT_EQ(c.req, nullptr);
        EXPECT_NE(c.rsp, nullptr);
        EXPECT_TRUE(c.rsp_null_at_entry);
        EXPECT_NE(c.rsp_len, nullptr);
        EXPECT_TRUE(c.rsp_len_zero_at_entry);
        EXPECT_EQ(c.req_len, 0u);
        EXPECT_EQ(c.reserved, 0u);
        EXPECT_EQ(c.sap, 80u);
        EXPECT_EQ(c.arg, arg);
        EXPECT_EQ(c.timeout, 10u);
    }
}

TEST_F(Autocopy, AnswersOneOnlyForStatusWordOne) {
    struct Row {
        const char *name;
        Script script;
        uint32_t want;
        bool freed;  // the probe released the delivered buffer
    };
    const Row rows[] = {
        {"CallFailedMinus1", {-1, false, {}, 0}, 0, false},
        {"CallFailed5", {5, false, {}, 0}, 0, false},
        // On failure the buffer pointer is not the probe's, whatever it holds.
        {"CallFailedBufferLeftAlone", {-1, true, {0x01, 0x00, 0x00, 0x00}, 4}, 0, false},
        {"NoReplyData", {0, false, {}, 0}, 0, false},
        {"InProgress", {0, true, {0x01, 0x00, 0x00, 0x00}, 4}, 1, true},
        {"InProgressLongerReply", {0, true, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}, 6}, 1, true},
        {"NotInProgress", {0, true, {0x00, 0x00, 0x00, 0x00}, 4}, 0, true},
        {"StatusTwo", {0, true, {0x02, 0x00, 0x00, 0x00}, 4}, 0, true},
        // The word is read in host order: these bytes are 0x01000000 here.
        {"NetworkOrderOne", {0, true, {0x00, 0x00, 0x00, 0x01}, 4}, 0, true},
        // Said by the call to be too short for the status word (1 to 3
        // bytes): never read past the reply, which is still released.
        {"OneByte", {0, true, {0x01}, 1}, 0, true},
        {"TwoBytes", {0, true, {0x01, 0x00}, 2}, 0, true},
        {"ThreeBytes", {0, true, {0x01, 0x00, 0x00}, 3}, 0, true},
        // A call that leaves the length alone says nothing about it: the
        // reply is read as it came. A length of 0 that the call stores reads
        // the same as one left as it was before the call.
        {"InProgressLengthLeftAlone", {0, true, {0x01, 0x00, 0x00, 0x00}, 0, false}, 1, true},
        {"NotInProgressLengthLeftAlone", {0, true, {0x00, 0x00, 0x00, 0x00}, 0, false}, 0, true},
        {"InProgressLengthSetToZero", {0, true, {0x01, 0x00, 0x00, 0x00}, 0}, 1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        g_script = row.script;
        EXPECT_EQ(bootvar_is_autocopy_in_progress(0), row.want);
        EXPECT_EQ(g_calls.size(), 1u);
        if (alloc::available()) {
            EXPECT_EQ(frees(), row.freed ? 1u : 0u);
        }
        // A buffer the probe did not take is the test's own to release; had
        // the probe freed it as well, the sanitizers would report it.
        if (g_delivered && !row.freed) std::free(g_delivered);
        // The probe uses no transport and writes no line.
        EXPECT_TRUE(fake::Transport::get().messages.empty());
        EXPECT_TRUE(sink::lines().empty());
    }
}

}  // namespace
