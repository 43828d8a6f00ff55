// What a queue keeps while no receive takes it: at most its limits, in
// messages and in bytes. Beyond them the oldest is dropped, counted and said
// once per burst, and a receive that waits meanwhile still gets its reply.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

constexpr mts_addr kClient{0x11, 40000};
constexpr uint32_t kFlooderNode = 0x22;

// Sends n requests of `size` bytes from queue `from` to the client, each
// numbered in its first eight bytes from `first` on.
void flood(int from, int first, int n, uint32_t size) {
    for (int i = first; i < first + n; ++i) {
        std::string text(size, 'x');
        char number[16];
        std::snprintf(number, sizeof number, "%08d", i);
        text.replace(0, 8, number);
        mts_msg sent;
        ASSERT_EQ(send_text(from, kClient, 7, text, &sent), 0) << std::strerror(errno);
        mts_drop(from, &sent);
    }
}

// The number of the next kept message, or -1 when none is kept.
int next_kept(int q) {
    mts_recv_opts o = recv_opts(0, 0);
    mts_msg m;
    if (mts_recv(q, &m, &o) != 0) return -1;
    const int n = std::stoi(text_of(m).substr(0, 8));
    mts_drop(q, &m);
    return n;
}

int lines_with(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// A service, a client that waits for its reply, and a flooder, opened
// after the test has set its limits.
class FloodedClient : public MtsTest {
  protected:
    void open_queues() {
        svc_ = open(kServiceNode, kServiceSap);
        cli_ = open(kClient.node, kClient.sap);
        flooder_ = open(kFlooderNode, 0);
        ASSERT_GE(svc_, 0);
        ASSERT_GE(cli_, 0);
        ASSERT_GE(flooder_, 0);
    }

    int svc_ = -1;
    int cli_ = -1;
    int flooder_ = -1;
};

struct Flood {
    const char *name;
    const char *max_messages;
    const char *max_bytes;
    uint32_t size;  // of each message
    int kept;       // of kSent
};
constexpr int kSent = 300;

class FloodTest : public FloodedClient, public ::testing::WithParamInterface<Flood> {};

TEST_P(FloodTest, AWaitGetsItsReplyAndOnlyTheNewestMessagesAreKept) {
    const Flood f = GetParam();
    setenv("MTS_KEEP_MAX_MESSAGES", f.max_messages, 1);
    setenv("MTS_KEEP_MAX_BYTES", f.max_bytes, 1);
    open_queues();

    ::testing::internal::CaptureStderr();
    // Two bursts: the second begins once the first has been taken.
    for (int burst = 0; burst < 2; ++burst) {
        WaitingClient wait(cli_, svc_, {kServiceNode, kServiceSap});
        flood(flooder_, burst * kSent, kSent, f.size);
        // Every message of the flood read (kept or dropped) before the reply.
        const auto read = static_cast<uint64_t>(burst * (kSent - f.kept) + kSent);
        ASSERT_TRUE(settles(cli_, [&](const mts_queue_stats &st) { return st.kept + st.dropped == read; }));
        wait.answer("the reply");
        EXPECT_EQ(wait.result(), "the reply");

        const mts_queue_stats st = stats_of(cli_);
        EXPECT_EQ(st.kept, static_cast<uint64_t>(f.kept));
        EXPECT_EQ(st.kept_bytes, static_cast<uint64_t>(f.kept) * f.size);
        EXPECT_EQ(st.dropped, static_cast<uint64_t>((burst + 1) * (kSent - f.kept)));
        EXPECT_EQ(st.dropped_bytes, st.dropped * f.size);
        for (int i = kSent - f.kept; i < kSent; ++i) EXPECT_EQ(next_kept(cli_), burst * kSent + i);
        EXPECT_EQ(next_kept(cli_), -1);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, "\n"), 2) << said;
    EXPECT_EQ(lines_with(said, socket_path(rt_, kClient.node, kClient.sap)), 2) << said;
    EXPECT_EQ(lines_with(said, std::string("MTS_KEEP_MAX_MESSAGES=") + f.max_messages +
                                   " and MTS_KEEP_MAX_BYTES=" + f.max_bytes),
              2)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FloodTest,
    ::testing::Values(Flood{"bytes", "1000", "1048576", 65536, 16},
                      Flood{"messages", "50", "16777216", 16, 50}),
    [](const ::testing::TestParamInfo<Flood> &p) { return std::string(p.param.name); });

class BoundTest : public FloodedClient {};

TEST_F(BoundTest, RepliesToTheQueuesOwnRequestsOutlastAFloodOfOtherMessages) {
    setenv("MTS_KEEP_MAX_MESSAGES", "20", 1);
    open_queues();
    // Five requests whose replies come in while another one is waited for.
    mts_msg asked[5];
    for (int i = 0; i < 5; ++i) {
        mts_msg sent;
        const std::string text = std::string("a").append(std::to_string(i));
        ASSERT_EQ(send_text(cli_, {kServiceNode, kServiceSap}, 1, text, &sent), 0);
        mts_drop(cli_, &sent);
        mts_recv_opts any = recv_opts(0, kLongWait);
        ASSERT_EQ(mts_recv(svc_, &asked[i], &any), 0);
    }
    ::testing::internal::CaptureStderr();
    WaitingClient wait(cli_, svc_, {kServiceNode, kServiceSap});
    for (auto &r : asked) {
        const std::string text = std::string("re:").append(text_of(r));
        ASSERT_EQ(mts_reply(svc_, &r, text.data(), static_cast<uint32_t>(text.size())), 0);
        mts_drop(svc_, &r);
    }
    // Then 100 requests, and 100 responses that answer nothing.
    flood(flooder_, 0, 100, 16);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(forge(rt_, kClient, Forged{}, "no reply"), 0) << std::strerror(errno);
    ASSERT_TRUE(settles(cli_, [](const mts_queue_stats &st) {
        return st.kept + st.dropped == 105 && st.unsolicited == 100;
    }));
    wait.answer("the reply");
    EXPECT_EQ(wait.result(), "the reply");
    ::testing::internal::GetCapturedStderr();

    const mts_queue_stats st = stats_of(cli_);
    EXPECT_EQ(st.kept, 20u);
    EXPECT_EQ(st.dropped, 85u);
    EXPECT_EQ(st.unsolicited, 100u);
    for (int i = 0; i < 5; ++i) {
        mts_recv_opts o = recv_opts(0, 0);
        mts_msg m;
        ASSERT_EQ(mts_recv(cli_, &m, &o), 0);
        EXPECT_EQ(text_of(m), std::string("re:a").append(std::to_string(i)));
        mts_drop(cli_, &m);
    }
    for (int i = 85; i < 100; ++i) EXPECT_EQ(next_kept(cli_), i);
    EXPECT_EQ(next_kept(cli_), -1);
}

TEST_F(BoundTest, TheLimitsComeFromTheEnvironmentOrTheirDefaults) {
    const int q = open(0, 0);
    ASSERT_GE(q, 0);
    mts_queue_stats st = stats_of(q);
    EXPECT_EQ(st.max_messages, 4096u);
    EXPECT_EQ(st.max_bytes, 16u << 20);
    setenv("MTS_KEEP_MAX_MESSAGES", "123", 1);
    setenv("MTS_KEEP_MAX_BYTES", "70000", 1);
    const int limited = open(0, 0);
    ASSERT_GE(limited, 0);
    st = stats_of(limited);
    EXPECT_EQ(st.max_messages, 123u);
    EXPECT_EQ(st.max_bytes, 70000u);
    EXPECT_EQ(st.kept + st.dropped + st.unsolicited, 0u);
}

}  // namespace
}  // namespace mtstest
