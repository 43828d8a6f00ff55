// Queues in different processes: a service in a forked child answers a
// client in the test process.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

class ProcessTest : public MtsTest {};

// Equal to Service::kStopOpcode, but compared by the child's own loop, which does not use Service.
constexpr uint32_t kStop = 0x5709;

// The child's service: answers each request with "<opcode> <source node>
// <source sap> <payload>", until a stop message. Exit status 0 when every
// step worked.
[[noreturn]] void child_service(int ready_fd) {
    const int q = mts_queue_open(kServiceNode, kServiceSap);
    const char ok = q >= 0 ? 'y' : 'n';
    // Written only after the open, so a 'y' tells the parent that the address is live before it
    // sends anything. Each failing step has its own exit status, because a gtest failure recorded
    // in the child would not reach the parent.
    if (write(ready_fd, &ok, 1) != 1 || q < 0) _exit(2);
    for (;;) {
        // 500 units of 10 ms: the child gives up after 5 s of silence, so it does not linger when
        // the parent's test fails early.
        mts_recv_opts o = recv_opts(0, kLongWait);
        mts_msg m;
        if (mts_recv(q, &m, &o) != 0) _exit(3);
        if (mts_opc_get(&m) == kStop) _exit(0);
        mts_addr src{};
        if (mts_src_get(&m, &src) != 0) _exit(4);
        const std::string text = std::to_string(mts_opc_get(&m)) + " " + std::to_string(src.node) +
                                 " " + std::to_string(src.sap) + " " + text_of(m);
        if (mts_reply(q, &m, text.data(), static_cast<uint32_t>(text.size())) != 0) _exit(5);
        mts_drop(q, &m);
    }
}

TEST_F(ProcessTest, AServiceInAnotherProcessAnswersSyncAndAsyncRequests) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // Forked before this test opens a queue, so the child inherits no handle. It leaves only
    // through _exit, which skips the fixture's TearDown; that would delete the directory the
    // parent is using.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        child_service(pipefd[1]);
    }
    ::close(pipefd[1]);
    char ready = 0;
    // With the parent's write end closed, a child that dies early makes this read return 0 instead
    // of blocking.
    ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
    ::close(pipefd[0]);
    ASSERT_EQ(ready, 'y');

    const int q = open(6, 0);
    ASSERT_GE(q, 0);
    // Learn our SAP from the first answer, then check every later one.
    std::string prefix;
    for (int i = 0; i < 50; ++i) {
        mts_msg sent;
        ASSERT_EQ(send_text(q, {kServiceNode, kServiceSap}, 2777, "sync" + std::to_string(i), &sent), 0)
            << std::strerror(errno);
        mts_recv_opts o = recv_opts(mts_rr_token_get(&sent), kLongWait);
        mts_msg m;
        ASSERT_EQ(mts_recv(q, &m, &o), 0) << std::strerror(errno);
        const std::string text = text_of(m);
        // Cuts after the last space: with SAP 40000, "2777 6 40000 sync0" leaves "2777 6 40000 ".
        // This works because the payloads contain no space.
        if (prefix.empty()) prefix = text.substr(0, text.rfind(' ') + 1);
        EXPECT_EQ(text, prefix + "sync" + std::to_string(i));
        EXPECT_EQ(mts_is_response(&m), 1);
        const mts_addr from = source_of(m);
        EXPECT_EQ(from.node, kServiceNode);
        EXPECT_EQ(from.sap, kServiceSap);
        mts_drop(q, &m);
        mts_drop(q, &sent);
    }
    // A search from the end limited to position 0 tests whether the text starts with this.
    EXPECT_EQ(prefix.rfind("2777 6 ", 0), 0u) << prefix;

    // Asynchronous requests, then one waited for: the others are kept and
    // follow in order.
    std::vector<uint32_t> tokens;
    for (int i = 0; i < 5; ++i) {
        mts_msg sent;
        ASSERT_EQ(send_text(q, {kServiceNode, kServiceSap}, 2778, "async" + std::to_string(i), &sent), 0);
        tokens.push_back(mts_rr_token_get(&sent));
        mts_drop(q, &sent);
    }
    mts_msg sent;
    ASSERT_EQ(send_text(q, {kServiceNode, kServiceSap}, 2777, "last", &sent), 0);
    // Waiting by token passes over the five earlier replies, which must be kept for the loop
    // below.
    mts_recv_opts o = recv_opts(mts_rr_token_get(&sent), kLongWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(q, &m, &o), 0);
    EXPECT_EQ(text_of(m), prefix + "last");
    mts_drop(q, &m);
    mts_drop(q, &sent);
    for (int i = 0; i < 5; ++i) {
        // Timeout 0 takes only what is already there, which shows that the replies were kept and
        // did not just arrive.
        mts_recv_opts any = recv_opts(0, 0);
        ASSERT_EQ(mts_recv(q, &m, &any), 0);
        EXPECT_EQ(mts_rr_token_get(&m), tokens[i]);
        // Dropping the first four characters removes "2777" and leaves " 6 40000 " to follow the
        // other opcode.
        EXPECT_EQ(text_of(m), "2778" + prefix.substr(4) + "async" + std::to_string(i));
        mts_drop(q, &m);
    }

    ASSERT_EQ(mts_send(q, {kServiceNode, kServiceSap}, kStop, nullptr, 0, &sent, 0, 0), 0);
    mts_drop(q, &sent);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // Status 0 is reached only through the stop message; 2 to 5 name the step that failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mtstest
