// Who a message came from, and the connections a queue takes: a received
// message names its connection and the user at its other end, whatever
// address it claims; a send never waits longer than a call for a
// destination that takes no connection, and an answer that must not wait
// does not wait for one either; a process takes connections within bounds
// per user, and shuts those that bring nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/mts_env.h"
#include "tests/support/raw_peer.h"

namespace mtstest {
namespace {

constexpr mts_addr kClient{0x11, 40000};
constexpr mts_addr kPlug{0x22, 80};

int raw_connection(const std::string &path) { return rawpeer::connection(path); }

bool send_claiming(int fd, mts_addr from, uint32_t token, const std::string &text) {
    return rawpeer::send_claiming(fd, from, token, text.data(), text.size());
}

using rawpeer::ended;

// A socket at a queue's address that never takes a connection.
class Plug : public rawpeer::Plug {
  public:
    explicit Plug(const std::string &path) : rawpeer::Plug(path) { EXPECT_TRUE(full()); }
};

// Runs `body` in a child process: its exit code, or -1 when it has not
// ended after `patience` (a call that hangs; the child is then killed).
int in_child(const std::function<int()> &body, std::chrono::seconds patience = std::chrono::seconds(20)) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    const auto until = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class PeersTest : public MtsTest {};

TEST_F(PeersTest, ReceivedMessageNamesItsConnectionAndItsUserWhateverItClaims) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 2777, "mine", &sent), 0);
    mts_drop(cli, &sent);
    // Another connection that claims the client's address.
    const int forger = raw_connection(socket_path(rt_, kServiceNode, kServiceSap));
    ASSERT_GE(forger, 0);
    ASSERT_TRUE(send_claiming(forger, kClient, 7, "claimed"));
    mts_peer peers[2] = {};
    for (int i = 0; i < 2; ++i) {
        mts_recv_opts any = recv_opts(0, kLongWait);
        mts_msg m;
        ASSERT_EQ(mts_recv(svc, &m, &any), 0);
        const int at = text_of(m) == "mine" ? 0 : 1;
        EXPECT_EQ(source_of(m).sap, kClient.sap);  // both claim it
        ASSERT_EQ(mts_peer_get(&m, &peers[at]), 0);
        if (at == 1) {
            EXPECT_EQ(mts_reply(svc, &m, "answer", 6), 0);  // over its connection
        }
        mts_drop(svc, &m);
    }
    EXPECT_NE(peers[0].connection, 0u);
    EXPECT_NE(peers[1].connection, 0u);
    EXPECT_NE(peers[0].connection, peers[1].connection);
    for (const mts_peer &p : peers) {
        EXPECT_EQ(p.uid, getuid());
        EXPECT_EQ(p.gid, getgid());
        EXPECT_EQ(p.pid, getpid());
        EXPECT_EQ(p.reserved, 0u);
    }
    // The answer went to the connection that asked, not to the address
    // that it claimed.
    char got[64];
    EXPECT_EQ(recv(forger, got, sizeof got, 0), static_cast<ssize_t>(sizeof(mts::WireHeader) + 6));
    EXPECT_EQ(next_text(cli, 2), "none");
    EXPECT_EQ(stats_of(cli).unsolicited, 0u);
    ::close(forger);
}

TEST_F(PeersTest, OnlyAReceivedMessageHasAPeer) {
    const int svc = open(kServiceNode, kServiceSap);
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    ASSERT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 2777, "x", &sent), 0);
    mts_peer p;
    errno = 0;
    EXPECT_EQ(mts_peer_get(&sent, &p), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mts_peer_get(nullptr, &p), -1);
    EXPECT_EQ(mts_peer_get(&sent, nullptr), -1);
    mts_drop(cli, &sent);
}

// A destination that takes no connection (its backlog is full) holds a
// send up for 60 timeout units at most, as long as a call waits for its
// reply: then the send fails with ETIMEDOUT and says why.
TEST_F(PeersTest, SendToAQueueThatTakesNoConnectionRunsOutAsACallWould) {
    const int cli = open(kClient.node, kClient.sap);
    ASSERT_GE(cli, 0);
    Plug plug(socket_path(rt_, kPlug.node, kPlug.sap));
    const int code = in_child([&] {
        mts_msg sent;
        if (send_text(cli, kPlug, 2777, "x", &sent) != -1) return 1;
        if (errno != ETIMEDOUT || mts_errno_get(cli) != ETIMEDOUT) return 2;
        if (std::strstr(mts_error_text(), "took no connection within 60 timeout units of 10 ms") == nullptr)
            return 3;
        return 0;
    });
    EXPECT_EQ(code, 0) << "-1: the send still waited after 20 s";
}

// An answer whose requester's connection has ended goes to the address
// that the request claims; when nothing takes a connection there, an
// answer that must not wait fails at once with EAGAIN, and one that may
// wait runs out as a send does.
TEST_F(PeersTest, AnswerToAnAddressThatTakesNoConnectionDoesNotWaitForIt) {
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    Plug plug(socket_path(rt_, kPlug.node, kPlug.sap));
    const int fd = raw_connection(socket_path(rt_, kServiceNode, kServiceSap));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_claiming(fd, kPlug, 9, "asked"));
    ::close(fd);
    mts_recv_opts any = recv_opts(0, kLongWait);
    mts_msg request;
    ASSERT_EQ(mts_recv(svc, &request, &any), 0);
    const int code = in_child([&] {
        if (mts_reply_nowait(svc, &request, "a", 1) != -1 || errno != EAGAIN) return 1;
        if (std::strstr(mts_error_text(), "takes no connection now: its backlog of connections is full") == nullptr)
            return 2;
        if (mts_reply(svc, &request, "a", 1) != -1 || errno != ETIMEDOUT) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0) << "-1: the answer still waited after 20 s";
    mts_drop(svc, &request);
}

// The process's bounds follow its descriptor limit: with 128, 64
// connections of peers, 48 of one user, and the last 16 kept for users
// that hold fewer than 4 (the test's connections are all of its user).
// Beyond them a connection is closed at once, and the queue keeps a
// record of it for the program to tell.
TEST_F(PeersTest, ConnectionsOfOneUserBeyondItsBoundAreClosedAtOnce) {
    const std::string service = socket_path(rt_, kServiceNode, kServiceSap);
    const int code = in_child([&] {
        const rlimit lim{128, 128};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        mts_connection_limits l{};
        if (svc < 0 || mts_connection_limits_get(svc, &l) != 0) return 2;
        if (l.descriptors != 128 || l.total != 64 || l.per_user != 48 || l.reserve != 16 ||
            l.reserve_per_user != 4 || l.idle_ms != 1200)
            return 3;
        std::vector<int> fds;
        for (int i = 0; i < 60; ++i) {
            const int fd = raw_connection(service);
            if (fd < 0) return 4;
            fds.push_back(fd);
        }
        // The queue takes them as it reads.
        for (int i = 0; i < 5; ++i) next_text(svc, 1);
        int open = 0;
        for (int fd : fds) open += !ended(fd);
        if (open != 48) return 5;
        mts_refusal r{};
        if (mts_refusal_take(svc, &r) != 1) return 6;
        if (r.what != MTS_REFUSED_USER || r.uid != getuid() || r.count != 12 || r.held != 48 || r.open != 48)
            return 7;
        if (mts_refusal_take(svc, &r) != 0) return 8;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A connection that brings no message for 120 timeout units (1.2 s here) is
// shut once another comes, and its place goes to the newcomer; one that
// brought a message meanwhile is left. Bytes that are no message of the
// transport do not count.
TEST_F(PeersTest, ConnectionThatBringsNothingIsShutAndItsPlaceTaken) {
    const std::string service = socket_path(rt_, kServiceNode, kServiceSap);
    const int code = in_child([&] {
        const rlimit lim{128, 128};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        if (svc < 0) return 2;
        std::vector<int> fds;
        for (int i = 0; i < 48; ++i) fds.push_back(raw_connection(service));
        next_text(svc, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        if (!send_claiming(fds[0], kClient, 1, "still here")) return 3;
        if (::send(fds[1], "not ours", 8, MSG_NOSIGNAL) != 8) return 11;
        if (next_text(svc, 10) != "still here") return 4;
        const int late = raw_connection(service);
        next_text(svc, 1);
        next_text(svc, 1);
        if (late < 0 || ended(late)) return 5;
        if (ended(fds[0])) return 6;
        for (size_t i = 1; i < fds.size(); ++i)
            if (!ended(fds[i])) return 7;
        mts_refusal r{};
        if (mts_refusal_take(svc, &r) != 1) return 8;
        if (r.what != MTS_CLOSED_IDLE || r.count != 47 || r.uid != getuid()) return 9;
        if (mts_refusal_take(svc, &r) != 0) return 10;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Peers that connect without end (and close each connection at once) do
// not keep a receive from returning: the queue takes so many connections at
// a time, looks once more, and goes back to its caller, who can serve what
// else there is.
TEST_F(PeersTest, PeersThatConnectWithoutEndDoNotKeepAReceiveFromReturning) {
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    const std::string service = socket_path(rt_, kServiceNode, kServiceSap);
    std::atomic<bool> stop{false}, flooding{true};
    std::vector<std::thread> flooders;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 4; ++i)
        flooders.emplace_back([&] {
            while (!stop && std::chrono::steady_clock::now() < until) {
                const int fd = raw_connection(service);
                if (fd >= 0) ::close(fd);
            }
            flooding = false;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(next_text(svc, 0), "none");
    const bool returned_while_flooded = flooding;
    stop = true;
    for (auto &t : flooders) t.join();
    EXPECT_TRUE(returned_while_flooded) << "the receives returned only once the peers stopped connecting";
}

}  // namespace
}  // namespace mtstest
