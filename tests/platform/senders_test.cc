// Every sender has a connection of its own to a queue: one that fills its
// connection leaves room for every other, the receiver reads the senders in
// turn, and an answer goes back over the connection its request came in on,
// whatever address the request claims.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/platform/mts_env.h"
#include "tests/service/second_user.h"
#include "platform/mts/wire.h"

namespace mtstest {
namespace {

constexpr mts_addr kClient{0x11, 40000};
constexpr mts_addr kOther{0x22, 40001};

class SendersTest : public MtsTest {
  protected:
    void SetUp() override {
        MtsTest::SetUp();
        svc_ = open(kServiceNode, kServiceSap);
        cli_ = open(kClient.node, kClient.sap);
        ASSERT_GE(svc_, 0);
        ASSERT_GE(cli_, 0);
    }
    // A connection of a sender that writes its own messages, to the
    // service; -1 when it cannot connect.
    int connect_raw() {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s",
                      socket_path(rt_, kServiceNode, kServiceSap).c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
        return fd;
    }
    // Sends one request that says it comes from `from`; 0 or the errno value.
    static int send_raw(int fd, mts_addr from, const std::string &text, bool wait = false) {
        const mts::WireHeader h = mts::wire_header(1, 77, 0, from.node, from.sap, 0x1234);
        std::string m(reinterpret_cast<const char *>(&h), sizeof h);
        m += text;
        const ssize_t n = send(fd, m.data(), m.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        return n == static_cast<ssize_t>(m.size()) ? 0 : errno;
    }
    // The service receives the request that the raw connection sent and
    // answers it with `text`.
    void answer_raw_request(const std::string &text) {
        mts_recv_opts o = recv_opts(0, kLongWait);
        mts_msg request;
        ASSERT_EQ(mts_recv(svc_, &request, &o), 0);
        EXPECT_EQ(source_of(request).sap, kClient.sap);
        ASSERT_EQ(mts_reply(svc_, &request, text.data(), static_cast<uint32_t>(text.size())), 0)
            << mts_error_text();
        mts_drop(svc_, &request);
    }

    int svc_ = -1;
    int cli_ = -1;
};

TEST_F(SendersTest, AFullConnectionLeavesRoomForEveryOtherSenderWhoIsReadInTurn) {
    // A sender that floods the service, which does not read yet, until its
    // connection is full.
    const int flood = connect_raw();
    ASSERT_GE(flood, 0);
    int sent = 0;
    while (send_raw(flood, kOther, "flood") == 0) ++sent;
    EXPECT_GT(sent, 10);  // more than one shared datagram queue would hold
    // Another sender's request goes out at once, on a connection of its own.
    mts_msg m;
    ASSERT_EQ(send_text(cli_, {kServiceNode, kServiceSap}, 1, "mine", &m), 0) << mts_error_text();
    mts_drop(cli_, &m);
    // Read in turn: it comes within the first two messages, not after the
    // whole flood.
    const std::string first = next_text(svc_, kLongWait), second = next_text(svc_, kLongWait);
    EXPECT_TRUE(first == "mine" || second == "mine") << first << ", " << second;
    close(svc_);
    ::close(flood);
}

TEST_F(SendersTest, AnAnswerGoesBackOverTheConnectionOfItsRequestWhateverAddressItClaims) {
    // A request that claims to come from the client's queue, on a
    // connection that is not the client's.
    const int impostor = connect_raw();
    ASSERT_GE(impostor, 0);
    ASSERT_EQ(send_raw(impostor, kClient, "claimed", true), 0);
    answer_raw_request("answer");
    // The answer is on the impostor's connection; the client hears nothing.
    char buf[128];
    pollfd p{impostor, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no answer on the connection of the request";
    const ssize_t n = recv(impostor, buf, sizeof buf, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(mts::WireHeader) + 6));
    EXPECT_EQ(std::string(buf + sizeof(mts::WireHeader), 6), "answer");
    EXPECT_EQ(next_text(cli_, 2), "none");
    EXPECT_EQ(stats_of(cli_).unsolicited, 0u);
    ::close(impostor);
}

TEST_F(SendersTest, AnAnswerWhoseConnectionHasEndedGoesToTheRequestersAddress) {
    const int gone = connect_raw();
    ASSERT_GE(gone, 0);
    ASSERT_EQ(send_raw(gone, kClient, "asked", true), 0);
    ::close(gone);
    answer_raw_request("late");
    // The client asked nothing: the response reaches its socket and is
    // dropped there as unsolicited.
    EXPECT_EQ(next_text(cli_, 2), "none");
    EXPECT_TRUE(settles(cli_, [](const mts_queue_stats &st) { return st.unsolicited == 1; }));
}


// A received message tells who sent it, whatever address it claims: the
// user of the process at the other end of its connection, as the kernel
// recorded it when the connection was made; another user's carries theirs.
TEST_F(SendersTest, AReceivedMessageTellsTheUserOfItsSender) {
    mts_msg sent;
    ASSERT_EQ(send_text(cli_, {kServiceNode, kServiceSap}, 1, "mine", &sent), 0) << mts_error_text();
    mts_peer peer{};
    peer.uid = 12345;
    // Only a received message has a sender.
    EXPECT_EQ(mts_peer_get(&sent, &peer), -1);
    EXPECT_EQ(errno, EINVAL);
    mts_drop(cli_, &sent);
    EXPECT_EQ(mts_peer_get(&sent, &peer), -1);
    EXPECT_EQ(mts_peer_get(nullptr, &peer), -1);
    EXPECT_EQ(peer.uid, 12345u);
    mts_recv_opts o = recv_opts(0, kLongWait);
    mts_msg m;
    ASSERT_EQ(mts_recv(svc_, &m, &o), 0);
    EXPECT_EQ(mts_peer_get(&m, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(mts_peer_get(&m, &peer), 0) << mts_error_text();
    EXPECT_EQ(peer.uid, static_cast<uint32_t>(::geteuid()));
    mts_drop(svc_, &m);

    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    ASSERT_EQ(::chmod(tmp_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(rt_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_path(rt_, kServiceNode, kServiceSap).c_str(), 0666), 0);
    // Claiming the client's address, on a connection of its own.
    ASSERT_EQ(SecondUser::finish(other.start([this] {
                  const int fd = connect_raw();
                  return fd >= 0 && send_raw(fd, kClient, "theirs", true) == 0 ? 0 : 1;
              })),
              0);
    ASSERT_EQ(mts_recv(svc_, &m, &o), 0);
    EXPECT_EQ(text_of(m), "theirs");
    EXPECT_EQ(source_of(m).node, kClient.node);
    ASSERT_EQ(mts_peer_get(&m, &peer), 0) << mts_error_text();
    EXPECT_EQ(peer.uid, static_cast<uint32_t>(other.uid()));
    mts_drop(svc_, &m);
}


// Out of descriptors, a connection that waits cannot be taken; the queue
// takes it a moment after descriptors are there again, though none of its
// own connections ended meanwhile.
TEST_F(SendersTest, OutOfDescriptorsAQueueTakesConnectionsAgainOnceThereAreSome) {
    // Made before the shortage: connecting takes no descriptor.
    const int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const rlimit low{static_cast<rlim_t>(lowest), was.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s",
                  socket_path(rt_, kServiceNode, kServiceSap).c_str());
    const int connected = connect(raw, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int sent = connected == 0 ? send_raw(raw, kClient, "waited", true) : -1;
    // The service looks, and cannot take the connection.
    const std::string during = next_text(svc_, 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_EQ(connected, 0) << std::strerror(errno);
    ASSERT_EQ(sent, 0);
    EXPECT_EQ(during, "none");
    EXPECT_EQ(next_text(svc_, kLongWait), "waited");
    ::close(raw);
}

}  // namespace
}  // namespace mtstest
