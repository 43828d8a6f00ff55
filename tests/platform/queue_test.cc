// Opening and closing queues: addresses, free SAPs, names in the runtime
// directory, stale sockets, handles.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/file_text.h"
#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

class QueueTest : public MtsTest {};

bool is_socket(const std::string &path) {
    // Uses lstat so that a symbolic link to a socket does not count as one. A missing path gives
    // false.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Leaves a socket file without a socket behind it, as a process that died
// with its queue open does.
void make_stale_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the zeroed structure then supplies the
    // terminating NUL.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // The bind creates the file, and closing the descriptor does not unlink it, so the name
    // outlives the socket.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(fd);
}

struct FixedAddress {
    uint32_t node;
    uint32_t sap;
};

class FixedAddressTest : public MtsTest, public ::testing::WithParamInterface<FixedAddress> {};

TEST_P(FixedAddressTest, OpensAtItsAddressAndReportsItsNode) {
    const FixedAddress a = GetParam();
    const int q = open(a.node, a.sap);
    ASSERT_GE(q, 0) << std::strerror(errno);
    // The call reports the node alone; the SAP is checked through the socket's file name.
    EXPECT_EQ(mts_my_addr_get(q), a.node);
    EXPECT_TRUE(is_socket(socket_path(rt_, a.node, a.sap)));
}

// The pairs include node 0 with a fixed SAP and the largest 32-bit SAP, whose file is named
// "00000006.4294967295".
INSTANTIATE_TEST_SUITE_P(Addresses, FixedAddressTest,
                         ::testing::Values(FixedAddress{kServiceNode, kServiceSap},
                                           FixedAddress{kAltServiceNode, kServiceSap},
                                           FixedAddress{2, 7}, FixedAddress{6, 0xFFFFFFFFu},
                                           FixedAddress{0, 1}));

TEST_F(QueueTest, OwnAddressIsTheNodeAlsoWithAFreeSap) {
    for (uint32_t node : {0u, 1u, 2u, 3u, 6u, 0xFE000002u}) {
        const int q = open(node, 0);
        ASSERT_GE(q, 0) << std::strerror(errno);
        EXPECT_EQ(mts_my_addr_get(q), node);
    }
}

TEST_F(QueueTest, FreeSapsAreDistinctClientSaps) {
    // A queue's SAP shows as the source of what it sends.
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    std::set<uint32_t> saps;
    constexpr int kClients = 12;
    for (int i = 0; i < kClients; ++i) {
        // Each client stays open until TearDown. If it were closed in the loop, its SAP could be
        // given out again and the count of distinct SAPs would prove nothing.
        const int c = open(0, 0);
        ASSERT_GE(c, 0) << std::strerror(errno);
        mts_msg sent;
        ASSERT_EQ(send_text(c, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
        mts_drop(c, &sent);
        mts_recv_opts o = recv_opts(0, kLongWait);
        mts_msg m;
        // Only one message is under way in each round, so a receive of any message gets this
        // client's.
        ASSERT_EQ(mts_recv(svc, &m, &o), 0);
        const mts_addr src = source_of(m);
        EXPECT_EQ(src.node, 0u);
        // Free SAPs lie in 0x8000 to 0xFFFF (32768 to 65535), so one can never be the service's
        // SAP 80.
        EXPECT_GE(src.sap, 0x8000u);
        EXPECT_LE(src.sap, 0xFFFFu);
        EXPECT_TRUE(is_socket(socket_path(rt_, 0, src.sap)));
        saps.insert(src.sap);
        mts_drop(svc, &m);
    }
    EXPECT_EQ(saps.size(), static_cast<size_t>(kClients));
}

TEST_F(QueueTest, AnAddressInUseIsRefused) {
    ASSERT_GE(open(kServiceNode, kServiceSap), 0);
    // Cleared first so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(open(kServiceNode, kServiceSap), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(std::string(mts_error_text()), "node 0xfe000000 SAP 80 is taken: a live queue holds " +
                                                 socket_path(rt_, kServiceNode, kServiceSap));
}

// What is not a socket at a queue's path is named for what it is, and left
// there: the transport never made it.
TEST_F(QueueTest, AFileOrLinkAtAnAddressIsNotTakenForAQueue) {
    // The fixture only names this directory, and the obstacle has to be there before any queue is
    // opened.
    ASSERT_EQ(mkdir(rt_.c_str(), 0700), 0);
    const std::string path = socket_path(rt_, kServiceNode, kServiceSap);
    // All cases use the same path, one after the other, so each needs the path empty when its make
    // runs.
    const struct {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"a regular file", [&] { files::write_file(path, "x"); }},
        {"a dangling symbolic link", [&] { ASSERT_EQ(symlink("/nowhere", path.c_str()), 0); }},
        {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        errno = 0;
        EXPECT_EQ(open(kServiceNode, kServiceSap), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_EQ(std::string(mts_error_text()),
                  "node 0xfe000000 SAP 80 cannot be opened: " + path + " is " + c.what +
                      ", not a queue's socket; remove it");
        // With lstat the dangling link counts as present; stat would follow it and fail.
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "it was removed";
        // Clears the path for the next case. It removes the link itself, not its target, and can
        // remove the directory because that is empty.
        std::filesystem::remove(path);
    }
}

TEST_F(QueueTest, AStaleSocketIsTakenOver) {
    ASSERT_EQ(mkdir(rt_.c_str(), 0700), 0);
    const std::string path = socket_path(rt_, kServiceNode, kServiceSap);
    make_stale_socket(path);
    // A failed ASSERT in the helper returns only from the helper, so the test checks for itself
    // that the socket file is there.
    ASSERT_TRUE(is_socket(path));

    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0) << std::strerror(errno);
    const int c = open(0, 0);
    ASSERT_GE(c, 0);
    // A successful open alone would not show that senders reach the new queue, so a message is
    // passed through the path.
    mts_msg sent;
    ASSERT_EQ(send_text(c, {kServiceNode, kServiceSap}, 9, "hello", &sent), 0)
        << std::strerror(errno);
    mts_drop(c, &sent);
    mts_recv_opts o = recv_opts(0, kLongWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(svc, &m, &o), 0);
    EXPECT_EQ(text_of(m), "hello");
    mts_drop(svc, &m);
}

// Another process that keeps the runtime directory's lock (stopped with it
// held) costs an opener a second at most, and the open says why it failed.
TEST_F(QueueTest, ALockKeptByAnotherProcessIsNotWaitedForLong) {
    ASSERT_EQ(mkdir(rt_.c_str(), 0700), 0);
    const std::string path = socket_path(rt_, kServiceNode, kServiceSap);
    make_stale_socket(path);
    // A flock belongs to the open file description. The forked child shares this one, but a
    // descriptor it gets by opening the file again still conflicts with it.
    const int lock = ::open((rt_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        errno = 0;
        const bool refused = mts_queue_open(kServiceNode, kServiceSap) == -1 && errno == EADDRINUSE;
        const std::string want = "node 0xfe000000 SAP 80: cannot look at the socket " + path +
                                 ": another process keeps the runtime directory's lock " + rt_ +
                                 "/.lock";
        // The child reports through its exit status, and _exit keeps it from running TearDown,
        // which would remove the directory under the parent.
        _exit(refused && mts_error_text() == want ? 0 : 1);
    }
    int status = 0;
    // The child holds an inherited copy of the lock's descriptor. Once it is reaped, the parent's
    // is the last, and closing that releases the lock.
    waitpid(pid, &status, 0);
    ::close(lock);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Let go, the stale socket is taken over.
    EXPECT_GE(open(kServiceNode, kServiceSap), 0) << mts_error_text();
}

TEST_F(QueueTest, CloseRemovesTheSocketAndInvalidatesTheHandle) {
    // Opened directly, not through open(), so that TearDown does not close the handle again after
    // the test has done so.
    const int q = mts_queue_open(kServiceNode, kServiceSap);
    ASSERT_GE(q, 0);
    const std::string path = socket_path(rt_, kServiceNode, kServiceSap);
    ASSERT_TRUE(is_socket(path));
    EXPECT_EQ(mts_queue_close(q), 0);
    EXPECT_FALSE(is_socket(path));

    mts_msg sent;
    errno = 0;
    EXPECT_EQ(mts_send(q, {kServiceNode, kServiceSap}, 1, nullptr, 0, &sent, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    // The error can still be read through the closed handle.
    EXPECT_EQ(mts_errno_get(q), EBADF);
    errno = 0;
    EXPECT_EQ(mts_queue_close(q), -1);
    EXPECT_EQ(errno, EBADF);
    // The address is free again.
    EXPECT_GE(open(kServiceNode, kServiceSap), 0);
}

TEST_F(QueueTest, HandlesThatWereNeverOpenedAreRefused) {
    // Covers a negative handle and two positive ones, 1000 and 1048576, that no open returned.
    for (int q : {-1, 1000, 1 << 20}) {
        mts_msg m;
        mts_recv_opts o = recv_opts(0, 0);
        errno = 0;
        EXPECT_EQ(mts_send(q, {kServiceNode, kServiceSap}, 1, nullptr, 0, &m, 0, 0), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(mts_recv(q, &m, &o), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(mts_errno_get(q), EBADF);
        errno = 0;
        EXPECT_EQ(mts_queue_fd(q), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(mts_queue_close(q), -1);
        // This getter has no separate error value: a bad handle gives 0, the same as a queue at
        // node 0.
        EXPECT_EQ(mts_my_addr_get(q), 0u);
    }
}

TEST_F(QueueTest, CloseWakesAReceiverThatWaits) {
    const int q = mts_queue_open(2, 0);
    ASSERT_GE(q, 0);
    int result = 0;
    int err = 0;
    std::thread waiter([&] {
        mts_recv_opts o = recv_opts(0, MTS_RECV_WAIT_FOREVER);
        mts_msg m;
        result = mts_recv(q, &m, &o);
        // errno is per thread, so it is copied here; the test's thread could not read it after the
        // join.
        err = errno;
    });
    // Whether the receive is already waiting or starts after the close, it
    // ends with EBADF; without the wake-up it would wait forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mts_queue_close(q), 0);
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EBADF);
}

TEST_F(QueueTest, QueuesOfOneProcessLeaveOnlyTheirOwnNames) {
    const int a = open(kServiceNode, kServiceSap);
    const int b = open(kAltServiceNode, kServiceSap);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<std::string> names = list_dir(rt_);
    // readdir returns names in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // Comparing the whole list also shows that nothing else stays behind, such as the ".lock"
    // file.
    EXPECT_EQ(names, (std::vector<std::string>{"fe000000.80", "fe000001.80"}));
    // Inside the fixture this is MtsTest::close, which closes a queue; the system call is written
    // ::close.
    close(a);
    EXPECT_EQ(list_dir(rt_), std::vector<std::string>{"fe000001.80"});
}

}  // namespace
}  // namespace mtstest
