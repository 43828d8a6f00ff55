// A queue's table of connections on its own: leases on links and on
// connections by their epoll tags, the last user of an ended connection
// closing it, the limit of links, and the pause of the listening socket
// while descriptors are short, and its return. Each connection is one end of a socket pair
// whose other end the test keeps, to see whether the table has closed it.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/mts/connection_bounds.h"
#include "platform/mts/connection_table.h"
#include "platform/mts/sources.h"

namespace {

using mts::ConnectionTable;
using Lease = ConnectionTable::Lease;

constexpr uint32_t kNode = 0x10;

// One connection: the end the table gets and the end the test keeps.
struct Pair {
    int table_end = -1;
    int peer = -1;
};

// The tags ready in the set now.
std::vector<uint64_t> ready_tags(int ep) {
    epoll_event ev[64];
    const int n = epoll_wait(ep, ev, 64, 0);
    std::vector<uint64_t> tags;
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = ev[i].data.u64;  // epoll_event is packed: copied out first
        tags.push_back(tag);
    }
    return tags;
}

bool has(const std::vector<uint64_t> &tags, uint64_t tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

class ConnectionTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(ep_, 0);
        // Stands for the listening socket with a connection waiting: a
        // descriptor that is always ready to read.
        listen_ = eventfd(1, EFD_CLOEXEC);
        ASSERT_GE(listen_, 0);
        ASSERT_EQ(mts::watch(ep_, listen_, mts::kListenTag), 0);
        table_.open(ep_, listen_);
    }

    void TearDown() override {
        table_.close();
        for (int fd : peers_) ::close(fd);
        ::close(listen_);
        ::close(ep_);
        mts::ConnectionBounds::process().update();
    }

    Pair pair() {
        int sv[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        peers_.push_back(sv[1]);
        return {sv[0], sv[1]};
    }

    // Whether the table has closed the other end of peer.
    static bool closed(int peer) {
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
    static bool still_open(int peer) {
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    // A connection that a peer made, and its tag in the set (found by
    // writing to it).
    uint64_t accepted(Pair *p) {
        *p = pair();
        table_.add_accepted(p->table_end);
        const std::vector<uint64_t> before = ready_tags(ep_);
        EXPECT_EQ(send(p->peer, "x", 1, 0), 1);
        for (uint64_t tag : ready_tags(ep_)) {
            if (!has(before, tag)) {
                char c;
                EXPECT_EQ(recv(p->table_end, &c, 1, 0), 1);
                return tag;
            }
        }
        ADD_FAILURE() << "the connection is not in the set";
        return 0;
    }

    // A link to (kNode, sap), leased.
    Lease link(uint32_t sap, Pair *p) {
        *p = pair();
        Lease l;
        EXPECT_EQ(table_.add_link(p->table_end, kNode, sap, &l), 0);
        EXPECT_EQ(l.fd, p->table_end);
        return l;
    }

    int ep_ = -1;
    int listen_ = -1;
    std::vector<int> peers_;
    ConnectionTable table_;
};

TEST_F(ConnectionTableTest, LinkIsLeasedAgainForItsAddressOnly) {
    Pair p;
    table_.release(link(5, &p));
    Lease again;
    EXPECT_EQ(table_.lease_link(kNode, 5, &again), 0);
    EXPECT_EQ(again.fd, p.table_end);
    table_.release(again);
    for (auto [node, sap] : {std::pair{kNode, 6u}, std::pair{kNode + 1, 5u}}) {
        Lease other;
        EXPECT_EQ(table_.lease_link(node, sap, &other), 0);
        EXPECT_EQ(other.fd, -1) << node << " " << sap;
    }
    EXPECT_TRUE(still_open(p.peer));
}

TEST_F(ConnectionTableTest, LinkMadeMeanwhileByAnotherThreadIsTheOneLeased) {
    Pair first, second = pair();
    const Lease l1 = link(5, &first);
    Lease l2;
    EXPECT_EQ(table_.add_link(second.table_end, kNode, 5, &l2), 0);
    EXPECT_EQ(l2.fd, first.table_end);
    EXPECT_TRUE(closed(second.peer));
    table_.release(l1);
    table_.release(l2);
    EXPECT_TRUE(still_open(first.peer));
}

TEST_F(ConnectionTableTest, ClosedTableLeasesAndAddsNothing) {
    Pair p;
    const uint64_t tag = accepted(&p);
    table_.close();
    EXPECT_TRUE(closed(p.peer));
    Lease l;
    EXPECT_FALSE(table_.lease(tag, &l));
    EXPECT_EQ(table_.lease_link(kNode, 5, &l), EBADF);
    Pair late = pair();
    EXPECT_EQ(table_.add_link(late.table_end, kNode, 5, &l), EBADF);
    EXPECT_TRUE(closed(late.peer));
}

TEST_F(ConnectionTableTest, EndedConnectionIsClosedByItsLastUser) {
    Pair p;
    const uint64_t tag = accepted(&p);
    Lease reader, sender;
    ASSERT_TRUE(table_.lease(tag, &reader));
    ASSERT_TRUE(table_.lease(tag, &sender));
    EXPECT_EQ(reader.fd, p.table_end);
    table_.release(reader, true);
    EXPECT_TRUE(still_open(p.peer));  // still in use
    Lease late;
    EXPECT_FALSE(table_.lease(tag, &late));  // but no longer leased
    table_.release(sender);
    EXPECT_TRUE(closed(p.peer));
}

TEST_F(ConnectionTableTest, TagOfAFreedSlotReachesNoLaterConnection) {
    Pair a, b;
    const uint64_t old_tag = accepted(&a);
    Lease l;
    ASSERT_TRUE(table_.lease(old_tag, &l));
    table_.release(l, true);
    ASSERT_TRUE(closed(a.peer));
    const uint64_t new_tag = accepted(&b);  // in the slot that a left
    EXPECT_NE(new_tag, old_tag);
    EXPECT_EQ(static_cast<uint32_t>(new_tag), static_cast<uint32_t>(old_tag));
    EXPECT_FALSE(table_.lease(old_tag, &l));
    ASSERT_TRUE(table_.lease(new_tag, &l));
    EXPECT_EQ(l.fd, b.table_end);
    table_.release(l);
}

TEST_F(ConnectionTableTest, LeastRecentlyUsedIdleLinkIsReplacedBeyondTheLimit) {
    std::vector<Pair> links(ConnectionTable::kMaxLinks);
    for (uint32_t i = 0; i < links.size(); ++i) table_.release(link(i, &links[i]));
    // Link 0 used again: link 1 is now the least recently used.
    Lease l;
    ASSERT_EQ(table_.lease_link(kNode, 0, &l), 0);
    table_.release(l);
    Pair newest;
    table_.release(link(1000, &newest));
    EXPECT_TRUE(closed(links[1].peer));
    for (uint32_t i : {0u, 2u, ConnectionTable::kMaxLinks - 1}) EXPECT_TRUE(still_open(links[i].peer)) << i;
    ASSERT_EQ(table_.lease_link(kNode, 1, &l), 0);
    EXPECT_EQ(l.fd, -1);
    ASSERT_EQ(table_.lease_link(kNode, 1000, &l), 0);
    EXPECT_EQ(l.fd, newest.table_end);
    table_.release(l);
}

TEST_F(ConnectionTableTest, LinkBeyondTheLimitWhileEveryLinkIsInUseServesOneSend) {
    std::vector<Pair> links(ConnectionTable::kMaxLinks);
    std::vector<Lease> leases;
    for (uint32_t i = 0; i < links.size(); ++i) leases.push_back(link(i, &links[i]));
    Pair one_off;
    const Lease l = link(1000, &one_off);
    EXPECT_TRUE(still_open(one_off.peer));
    table_.release(l);
    EXPECT_TRUE(closed(one_off.peer));
    Lease again;
    ASSERT_EQ(table_.lease_link(kNode, 1000, &again), 0);
    EXPECT_EQ(again.fd, -1);
    for (const Lease &each : leases) table_.release(each);
    for (const Pair &each : links) EXPECT_TRUE(still_open(each.peer));
}

TEST_F(ConnectionTableTest, CloseWaitsForTheLeasesGivenBack) {
    Pair p;
    const uint64_t tag = accepted(&p);
    Lease l;
    ASSERT_TRUE(table_.lease(tag, &l));
    std::thread closer([this] { table_.close(); });
    // Once the table is closed to new leases, close() waits for this one.
    Lease probe;
    while (table_.lease_link(kNode, 5, &probe) != EBADF) std::this_thread::yield();
    EXPECT_TRUE(still_open(p.peer));
    table_.release(l);
    closer.join();
    EXPECT_TRUE(closed(p.peer));
}

TEST_F(ConnectionTableTest, ConnectionsAreWatchedUnderTheirTags) {
    Pair a, b;
    const uint64_t ta = accepted(&a);
    const uint64_t tb = accepted(&b);
    EXPECT_NE(ta, tb);
    for (uint64_t tag : {ta, tb}) {
        EXPECT_NE(tag, mts::kListenTag);
        EXPECT_NE(tag, mts::kCloseTag);
    }
}

TEST_F(ConnectionTableTest, PausedListenerLeavesTheSetUntilAConnectionCloses) {
    Pair a;
    const uint64_t tag = accepted(&a);
    ASSERT_TRUE(has(ready_tags(ep_), mts::kListenTag));
    table_.pause_listening(EMFILE);
    EXPECT_FALSE(has(ready_tags(ep_), mts::kListenTag));
    // A lease given back frees no descriptor; a second pause changes nothing.
    Lease l;
    ASSERT_TRUE(table_.lease(tag, &l));
    table_.release(l);
    table_.pause_listening(EMFILE);
    EXPECT_FALSE(has(ready_tags(ep_), mts::kListenTag));
    ASSERT_TRUE(table_.lease(tag, &l));
    table_.release(l, true);
    EXPECT_TRUE(has(ready_tags(ep_), mts::kListenTag));
}

// Descriptors freed elsewhere than in the queue's connections: the reader's
// timer gives the listening socket back.
TEST_F(ConnectionTableTest, PausedListenerComesBackWhenResumed) {
    EXPECT_TRUE(table_.pause_listening(EMFILE));
    EXPECT_FALSE(table_.pause_listening(EMFILE));
    ASSERT_FALSE(has(ready_tags(ep_), mts::kListenTag));
    table_.resume_listening();
    EXPECT_TRUE(has(ready_tags(ep_), mts::kListenTag));
    // Once back, it is not added twice; and it can be paused again.
    table_.resume_listening();
    EXPECT_TRUE(has(ready_tags(ep_), mts::kListenTag));
    EXPECT_TRUE(table_.pause_listening(EMFILE));
    EXPECT_FALSE(has(ready_tags(ep_), mts::kListenTag));
}

TEST_F(ConnectionTableTest, ListenerReplacedByALinkBeyondTheLimitComesBack) {
    std::vector<Pair> links(ConnectionTable::kMaxLinks);
    for (uint32_t i = 0; i < links.size(); ++i) table_.release(link(i, &links[i]));
    table_.pause_listening(EMFILE);
    ASSERT_FALSE(has(ready_tags(ep_), mts::kListenTag));
    Pair newest;
    table_.release(link(1000, &newest));  // closes the least recently used
    EXPECT_TRUE(has(ready_tags(ep_), mts::kListenTag));
}

TEST_F(ConnectionTableTest, ReopenedTableCanPauseItsNewListener) {
    table_.pause_listening(EMFILE);
    table_.close();
    // The queue opens again: a new set, where its new listening socket is
    // watched.
    const int ep2 = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep2, 0);
    ASSERT_EQ(mts::watch(ep2, listen_, mts::kListenTag), 0);
    table_.open(ep2, listen_);
    ASSERT_TRUE(has(ready_tags(ep2), mts::kListenTag));
    table_.pause_listening(EMFILE);
    EXPECT_FALSE(has(ready_tags(ep2), mts::kListenTag));
    table_.close();
    ::close(ep2);
}

// Connections that peers made, taken within the process's bounds: with 8
// descriptors, 4 connections, 3 of one user. The test's own socket pairs are
// all of its user.
TEST_F(ConnectionTableTest, ConnectionBeyondItsUsersBoundIsClosedAtOnceAndRecorded) {
    mts::ConnectionBounds::process().set(8);
    Pair kept[3];
    for (Pair &p : kept) accepted(&p);
    Pair refused[2] = {pair(), pair()};
    for (const Pair &p : refused) table_.add_accepted(p.table_end);
    for (const Pair &p : refused) EXPECT_TRUE(closed(p.peer));
    for (const Pair &p : kept) EXPECT_TRUE(still_open(p.peer));
    // Refusals of one kind and user, one after another, are one record.
    mts_refusal r{};
    ASSERT_TRUE(table_.take_record(&r));
    EXPECT_EQ(r.what, static_cast<uint32_t>(MTS_REFUSED_USER));
    EXPECT_EQ(r.uid, ::getuid());
    EXPECT_EQ(r.pid, ::getpid());
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.held, 3u);
    EXPECT_EQ(r.open, 3u);
    EXPECT_FALSE(table_.take_record(&r));
}

TEST_F(ConnectionTableTest, ClosedConnectionLeavesItsPlaceToAnother) {
    mts::ConnectionBounds::process().set(8);
    Pair kept[3];
    uint64_t tags[3];
    for (int i = 0; i < 3; ++i) tags[i] = accepted(&kept[i]);
    Lease l;
    ASSERT_TRUE(table_.lease(tags[0], &l));
    table_.release(l, true);
    Pair next;
    accepted(&next);
    EXPECT_TRUE(still_open(next.peer));
    mts_refusal r{};
    EXPECT_FALSE(table_.take_record(&r));
}

// Records not taken are kept up to their limit; what comes beyond it is
// counted in the last one.
TEST_F(ConnectionTableTest, RecordsBeyondTheirLimitAreCountedInTheLast) {
    mts::ConnectionBounds::process().set(8);
    Pair kept[3];
    uint64_t tags[3];
    for (int i = 0; i < 3; ++i) tags[i] = accepted(&kept[i]);
    constexpr int kRounds = 40;  // two records each: a refusal, and a pause
    for (int round = 0; round < kRounds; ++round) {
        Pair refused = pair();
        table_.add_accepted(refused.table_end);
        table_.pause_listening(EMFILE);
        // A connection closed takes the listening socket back; another
        // takes its place.
        Lease l;
        ASSERT_TRUE(table_.lease(tags[0], &l));
        table_.release(l, true);
        tags[0] = accepted(&kept[0]);
    }
    std::vector<mts_refusal> records;
    for (mts_refusal r{}; table_.take_record(&r);) records.push_back(r);
    ASSERT_EQ(records.size(), ConnectionTable::kMaxRecords);
    uint32_t counted = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        counted += records[i].count;
        if (i + 1 < records.size()) {
            EXPECT_EQ(records[i].count, 1u) << i;
        }
        EXPECT_EQ(records[i].what, static_cast<uint32_t>(i % 2 == 0 ? MTS_REFUSED_USER : MTS_REFUSED_DESCRIPTORS));
    }
    EXPECT_EQ(counted, 2u * kRounds);
    EXPECT_EQ(records[1].uid, MTS_UID_UNKNOWN);
    EXPECT_EQ(records[1].error, EMFILE);
}

TEST_F(ConnectionTableTest, LeaseCarriesThePeersCredentials) {
    Pair p;
    const uint64_t tag = accepted(&p);
    Lease l;
    ASSERT_TRUE(table_.lease(tag, &l));
    EXPECT_EQ(l.peer.uid, ::getuid());
    EXPECT_EQ(l.peer.gid, ::getgid());
    EXPECT_EQ(l.peer.pid, ::getpid());
    table_.release(l);
}

// A connection that a peer made and that has brought no message for the
// idle time (1 s here) is shut for reading: its peer can send no more,
// and the reader then finds its end. One that brought a message is left.
TEST_F(ConnectionTableTest, ConnectionThatBroughtNoMessageForTheIdleTimeIsShut) {
    table_.close();
    table_.open(ep_, listen_, 1000);
    Pair idle, busy;
    const uint64_t idle_tag = accepted(&idle);
    const uint64_t busy_tag = accepted(&busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Lease l;
    ASSERT_TRUE(table_.lease(busy_tag, &l));
    table_.release(l, false, true);  // a message came on it
    table_.shut_idle();
    EXPECT_EQ(send(idle.peer, "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(send(busy.peer, "x", 1, MSG_NOSIGNAL), 1);
    char c;
    EXPECT_EQ(recv(idle.table_end, &c, 1, MSG_DONTWAIT), 0);  // its end, for the reader
    ASSERT_TRUE(table_.lease(idle_tag, &l));  // closed once the reader has seen it end
    table_.release(l, true);
    EXPECT_TRUE(closed(idle.peer));
    mts_refusal r{};
    ASSERT_TRUE(table_.take_record(&r));
    EXPECT_EQ(r.what, static_cast<uint32_t>(MTS_CLOSED_IDLE));
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.uid, ::getuid());
    EXPECT_FALSE(table_.take_record(&r));
    // Shut once: a later look changes nothing.
    table_.shut_idle();
    EXPECT_FALSE(table_.take_record(&r));
}

}  // namespace
