// Many threads of one process on one queue, through the real transport:
// synchronous requests of several types at the same time, answered by
// responder threads that run the service's own request handling, while
// other threads make the library log (a reply with a header status, and
// messages that are not replies handed to dispatch) so that lines pass the
// gate and rewrite the facility text concurrently. Every request must get
// its own reply, and every line must carry the facility text whole. Built
// under ThreadSanitizer it must run without a report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <bootvar.h>
#include "service/handler.h"
#include <mts.h>

namespace {

constexpr uint32_t kClientNode = 1;  // low bits 01: requests go to the default node
constexpr int kClients = 8;
constexpr int kLoggers = 2;
constexpr int kResponders = 2;
constexpr int kRounds = 300;
// A status that the responders put into the message header of the replies
// to presence tests of this name, so that the waiting thread logs a line.
constexpr char kFailName[] = "FAIL";
constexpr uint32_t kFailStatus = 0x40460001u;
constexpr uint32_t kStopOpcode = 0x5709;

std::atomic<int> g_lines{0};
std::atomic<int> g_bad_lines{0};

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

bvstore::Store make_store() {
    bvstore::Store s;
    s.variables["BOOT"].swid = "bootimg-4.2.1";
    for (uint32_t sel = 0; sel < kClients; ++sel)
        s.variables["BOOT"].uris[sel] = "tftp://192.0.2.10/boot-" + std::to_string(sel) + ".bin";
    return s;
}

// Answers every request at the service's address with the service's own
// handling, until it receives the stop message.
void respond(int q, const bvstore::Snapshot &store, std::atomic<int> &answered) {
    for (;;) {
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = 600;
        mts_msg m;
        if (mts_recv(q, &m, &opts) != 0) return;
        const uint32_t opcode = mts_opc_get(&m);
        if (opcode == kStopOpcode) {
            mts_drop(q, &m);
            return;
        }
        const auto *p = static_cast<const uint8_t *>(mts_payload_get(&m));
        const std::span<const uint8_t> req(p, p ? mts_payload_size_get(&m) : 0);
        bvd::Reply r = bvd::handle_request(store, req, opcode);
        if (r.answer && req.size() >= 24 + 64 && r.type == BOOTVAR_TLV_IS_SET &&
            std::strcmp(reinterpret_cast<const char *>(p + 24), kFailName) == 0) {
            const uint32_t status = htonl(kFailStatus);
            std::memcpy(r.bytes.data() + 12, &status, sizeof status);
        }
        if (r.answer) mts_reply(q, &m, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        mts_drop(q, &m);
        ++answered;
    }
}

class ConcurrencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bv-stress-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        setenv("MTS_RUNTIME_DIR", (tmp_ + "/rt").c_str(), 1);
        // 100 ms units: the library's wait of 60 units is 6 s, long enough
        // for a loaded machine under the sanitizers.
        setenv("MTS_TIMEOUT_SCALE_MS", "100", 1);
        const std::string store = tmp_ + "/store.json";
        std::ofstream(store) << bvstore::render(make_store());
        setenv("BOOTVAR_STORE", store.c_str(), 1);
        setenv("SYSMGR_SERVICE_NAME", "stress", 1);
    }
    void TearDown() override {
        if (!tmp_.empty()) nftw(tmp_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string tmp_;
};

TEST_F(ConcurrencyTest, EveryRequestGetsItsOwnReplyWhileOtherThreadsLog) {
    const bvstore::Snapshot store = std::get<bvstore::Snapshot>(bvstore::Snapshot::of(make_store()));
    const int svc = mts_queue_open(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP);
    ASSERT_GE(svc, 0) << std::strerror(errno);
    const int q = mts_queue_open(kClientNode, 0);
    ASSERT_GE(q, 0) << std::strerror(errno);
    ASSERT_EQ(bootvarlib_init(q), 0);
    syslog_fac_LOG_LIBBOOTVAR.level = 3;

    std::atomic<int> answered{0};
    std::vector<std::thread> responders;
    for (int i = 0; i < kResponders; ++i)
        responders.emplace_back(respond, svc, std::cref(store), std::ref(answered));

    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t sel = static_cast<uint32_t>(t);
            const std::string uri = "tftp://192.0.2.10/boot-" + std::to_string(t) + ".bin";
            for (int i = 0; i < kRounds; ++i) {
                // A query whose arguments only this call carries: its answer
                // shows that the reply is this request's own.
                bootvar_query_rec rec;
                bootvar_query_init(&rec);
                rec.arg1 = static_cast<uint32_t>(t) << 16 | static_cast<uint32_t>(i);
                rec.arg2 = static_cast<uint32_t>(i) * 7919u;
                const uint32_t a = rec.arg1, b = rec.arg2;
                if (bootvar_query(&rec, BOOTVAR_MODE_SYNC) != BOOTVAR_OK) ++failed;
                else if (rec.arg1 != a + b || rec.arg2 != (a ^ b)) ++wrong;

                char uri_buf[256], swid[32];
                const bootvar_result r =
                    bootvar_get_uri("BOOT", sel, uri_buf, sizeof uri_buf, swid, sizeof swid, 0);
                if (r != BOOTVAR_OK) ++failed;
                else if (uri != uri_buf || std::strcmp(swid, "bootimg-4.2.1") != 0) ++wrong;

                uint32_t is_set = 7;
                if (bootvar_is_set("BOOT", sel + (i & 1) * 100, &is_set, 0) != BOOTVAR_OK) ++failed;
                else if (is_set != ((i & 1) ? 0u : 1u)) ++wrong;
            }
        });
    }
    for (int t = 0; t < kLoggers; ++t) {
        threads.emplace_back([&, t] {
            // A queue of this thread's own, to send itself messages that are
            // not replies: dispatch turns each away with a line.
            const uint32_t own_sap = 200 + static_cast<uint32_t>(t);
            const int own = mts_queue_open(kClientNode, own_sap);
            if (own < 0) {
                ++failed;
                return;
            }
            const uint8_t junk[24] = {0x0A, 0x1B, 0x2C, 0x3D, 0, 1, 0, 16, 0, 0, 0, 8};
            for (int i = 0; i < kRounds; ++i) {
                // A header status in the reply: the waiting thread logs it.
                uint32_t is_set = 7;
                if (bootvar_is_set(kFailName, 0, &is_set, 0) != kFailStatus || is_set != 7) ++wrong;

                mts_msg sent, got;
                if (mts_send(own, {kClientNode, own_sap}, MTS_OPC_BOOTVAR, junk, sizeof junk, &sent,
                             0, 0) != 0) {
                    ++failed;
                    continue;
                }
                mts_drop(own, &sent);
                mts_recv_opts opts{};
                opts.word[MTS_RECV_OPT_FLAGS] = 1;
                opts.word[MTS_RECV_OPT_TIMEOUT] = 60;
                if (mts_recv(own, &got, &opts) != 0) {
                    ++failed;
                    continue;
                }
                if (bootvar_dispatch(&got) != -1) ++wrong;
                mts_drop(own, &got);  // turned away: still this thread's
            }
            mts_queue_close(own);
        });
    }
    for (auto &th : threads) th.join();

    // Stop the responders: one stop message each.
    for (int i = 0; i < kResponders; ++i) {
        mts_msg sent;
        ASSERT_EQ(mts_send(q, {BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP}, kStopOpcode, nullptr, 0, &sent,
                           0, 0),
                  0);
        mts_drop(q, &sent);
    }
    for (auto &th : responders) th.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Three requests per round, and the info library asks the service for
    // the software identifier of each URI lookup.
    EXPECT_EQ(answered.load(), kClients * kRounds * 4 + kLoggers * kRounds);
    EXPECT_EQ(g_lines.load(), 2 * kLoggers * kRounds)
        << "one line per header status and per message turned away";
    EXPECT_EQ(g_bad_lines.load(), 0) << "a line without the whole facility text";
    mts_queue_close(q);
    mts_queue_close(svc);
}

}  // namespace

// The sink of this program: every line that passes the gate arrives here,
// on the thread that logs it; the facility text must be whole.
extern "C" int orlo_syslog(int severity, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const char *fac = va_arg(ap, const char *);
    const int sev = va_arg(ap, int);
    va_end(ap);
    if (std::strcmp(fac, "LIBBOOTVAR") != 0 || sev != severity) ++g_bad_lines;
    ++g_lines;
    return 0;
}
