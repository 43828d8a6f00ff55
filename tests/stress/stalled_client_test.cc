// A client that stops reading its queue while bootvard answers it: its
// connection fills up, and the answers that do not fit must not keep bootvard
// from serving every other client. They reach the stalled client once it
// reads again.
#include <gtest/gtest.h>

#include <bootvar.h>
#include <mts.h>
#include "tests/stress/service_proc.h"

namespace {

constexpr char kStore[] = R"({ "variables": { "BOOT": { "uris": { "0": "flash0:/boot.bin" } } } })";
// Far more answers than the connection of one client holds (some 270 small
// ones).
constexpr int kUnread = 400;

bootvar_query_rec query(uint32_t a, uint32_t b) {
    bootvar_query_rec rec;
    bootvar_query_init(&rec);
    rec.arg1 = a;
    rec.arg2 = b;
    return rec;
}

TEST(StalledClient, DoesNotStopTheServiceServingOthersAndGetsItsAnswersLater) {
    stress::Service service(kStore);
    ASSERT_EQ(service.start(), "");

    const int stalled = mts_queue_open(1, 0);
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(bootvarlib_init(stalled), 0);
    for (int i = 0; i < kUnread; ++i) {
        bootvar_query_rec rec = query(static_cast<uint32_t>(i), 1);
        ASSERT_EQ(bootvar_query(&rec, 2), BOOTVAR_OK) << "send-only request " << i;
    }

    const int q = mts_queue_open(1, 0);
    ASSERT_GE(q, 0);
    ASSERT_EQ(bootvarlib_init(q), 0);
    bootvar_query_rec rec = query(5, 3);
    EXPECT_EQ(bootvar_query(&rec, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(rec.arg1, 8u);
    EXPECT_EQ(rec.arg2, 6u);

    // The stalled client reads at last: every one of its answers arrives.
    int answers = 0;
    for (int i = 0; i < kUnread; ++i) {
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = 60;
        mts_msg m;
        if (mts_recv(stalled, &m, &opts) != 0) break;
        answers += mts_is_response(&m) == 1 && mts_opc_get(&m) == MTS_OPC_BOOTVAR;
        mts_drop(stalled, &m);
    }
    EXPECT_EQ(answers, kUnread);

    mts_queue_close(q);
    mts_queue_close(stalled);
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
