// libbootvar against bootvard over the host transport, as a service with
// its own receive loop uses it: asynchronous replies of every callback type,
// replies that arrive while a synchronous request waits on the same queue,
// the second node for own addresses whose low bits are 2, and a service that
// stops in the middle of a request and comes back.
#include <arpa/inet.h>
#include <bootvar.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/bootvard_fixture.h"

namespace {
// What the callbacks received, one line per call, in order.
std::vector<std::string> g_calls;

std::string text(const char *p) { return p ? p : "(null)"; }
}  // namespace

// Found by the library in the test program's dynamic symbol table.
extern "C" int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    g_calls.push_back("get_uri " + text(name) + " " + std::to_string(selector) + " " + text(uri));
    return 0;
}
extern "C" int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    g_calls.push_back("is_set " + text(name) + " " + std::to_string(selector) + " " +
                      std::to_string(ntohl(is_set)));
    return 0;
}
extern "C" int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    g_calls.push_back("chk_img " + text(image) + " " + text(name) + " " + std::to_string(value));
    return 0;
}
extern "C" int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    g_calls.push_back("check_var " + text(var) + " " + text(name) + " " + std::to_string(value));
    return 0;
}

namespace e2e {
namespace {

const char kStore[] = R"({"autocopy": false, "variables": {
  "BOOT": {"swid": "bootimg-1", "uris": {"0": "flash0:/img-a.bin", "3": "tftp://192.0.2.1/img-b.bin"}},
  "CONFIG": {"swid": "cfg-2", "uris": {"0": "flash1:sysconf"}}}})";

class Flow : public Bootvard {
  protected:
    void SetUp() override {
        Bootvard::SetUp();
        write_store(kStore);
        ASSERT_EQ(bootvarlib_init(client_), 0);
        g_calls.clear();
    }

    // The caller's own loop: receives whatever arrives and hands it to the
    // library, until `n` replies were dispatched or nothing more comes.
    int dispatch_replies(int q, size_t n) {
        int dispatched = 0;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = kMustCome;
        while (g_calls.size() < n) {
            mts_msg m;
            if (mts_recv(q, &m, &opts) != 0) break;
            if (bootvar_dispatch(&m) == 0) {
                ++dispatched;
            } else {
                mts_drop(q, &m);
            }
        }
        return dispatched;
    }
};

TEST_F(Flow, EveryCallbackTypeGetsItsAsynchronousReply) {
    ASSERT_TRUE(start());
    ASSERT_EQ(bootvar_get_uri("BOOT", 3, nullptr, 0, nullptr, 0, BOOTVAR_MODE_ASYNC), BOOTVAR_OK);
    ASSERT_EQ(bootvar_is_set("CONFIG", 0, nullptr, BOOTVAR_MODE_ASYNC), BOOTVAR_OK);
    ASSERT_EQ(bootvar_chk_img("img-a.bin", nullptr, 0, nullptr, BOOTVAR_MODE_ASYNC), BOOTVAR_OK);
    ASSERT_EQ(bootvar_check_var("BOOT=flash0:/img-a.bin", nullptr, 0, nullptr,
                                BOOTVAR_MODE_ASYNC, 0),
              BOOTVAR_OK);
    EXPECT_EQ(dispatch_replies(client_, 4), 4);
    const std::vector<std::string> want = {
        "get_uri BOOT 3 tftp://192.0.2.1/img-b.bin",
        "is_set CONFIG 0 1",
        "chk_img img-a.bin BOOT 1",
        "check_var BOOT=flash0:/img-a.bin BOOT 1",
    };
    EXPECT_EQ(g_calls, want);
}

// Replies to asynchronous requests that come in while a synchronous request
// waits for its own are kept by the transport and reach the caller's loop
// afterwards, in order; the waiting call gets exactly its own reply.
TEST_F(Flow, RepliesArrivingDuringASynchronousWaitAreDeliveredAfterwards) {
    ASSERT_TRUE(start());
    for (uint32_t selector : {0u, 1u, 3u})
        ASSERT_EQ(bootvar_is_set("BOOT", selector, nullptr, BOOTVAR_MODE_ASYNC), BOOTVAR_OK);
    char uri[64], swid[16];
    ASSERT_EQ(bootvar_get_uri("CONFIG", 0, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC),
              BOOTVAR_OK);
    EXPECT_STREQ(uri, "flash1:sysconf");
    EXPECT_TRUE(g_calls.empty());

    EXPECT_EQ(dispatch_replies(client_, 3), 3);
    const std::vector<std::string> want = {"is_set BOOT 0 1", "is_set BOOT 1 0", "is_set BOOT 3 1"};
    EXPECT_EQ(g_calls, want);
}

TEST_F(Flow, OwnAddressWithLowBitsTwoIsAnsweredByTheSecondNode) {
    const int q = mts_queue_open(0x6, 0);  // low bits 10
    ASSERT_GE(q, 0) << std::strerror(errno);
    ASSERT_EQ(bootvarlib_init(q), 0);
    uint32_t is_set = 9;

    ASSERT_TRUE(start());  // the first node only: nobody listens on the second
    const bootvar_result refused = bootvar_is_set("BOOT", 0, &is_set, BOOTVAR_MODE_SYNC);
    EXPECT_EQ(refused & 0xFFFFF000u, BOOTVAR_ERR_ERRNO_BASE) << std::hex << refused;
    EXPECT_EQ(is_set, 9u);
    EXPECT_EQ(stop(), 0);

    ASSERT_TRUE(start({"--alt-node"}));
    EXPECT_EQ(bootvar_is_set("BOOT", 0, &is_set, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(is_set, 1u);
    ASSERT_EQ(bootvarlib_init(client_), 0);
    mts_queue_close(q);
}

// The call waits its 60 units (of 10 ms here) and ends with the receive's
// failure; once the service is back, the next call is answered.
TEST_F(Flow, ServiceStoppedMidRequestEndsTheCallAndARestartServesTheNext) {
    ASSERT_TRUE(start({"--fault-delay", "2000"}));
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop();
    });
    uint32_t is_set = 9;
    const bootvar_result r = bootvar_is_set("BOOT", 0, &is_set, BOOTVAR_MODE_SYNC);
    stopper.join();
    EXPECT_EQ(r, BOOTVAR_ERR_ERRNO_BASE | ETIMEDOUT) << std::hex << r;
    EXPECT_EQ(is_set, 9u);

    ASSERT_TRUE(start());
    EXPECT_EQ(bootvar_is_set("BOOT", 0, &is_set, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(is_set, 1u);
}

}  // namespace
}  // namespace e2e
