// bootvard beside peers that write their own messages, as a hostile local
// user may: one that claims the address of a client and never reads its
// own connection holds none of the client's answers back; an answer whose
// connection has ended, to a socket that never takes a connection, holds up
// neither the others nor a stop; and a call of the library against a
// service that takes no connection ends at its own timeout.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bootvar.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/e2e/bootvard_fixture.h"
#include "tests/service/wire_text.h"
#include "tests/support/raw_peer.h"

namespace e2e {
namespace {

const char kStore[] = R"({"variables": {"BOOT": {"uris": {"0": "flash0:/img-a.bin"}}}})";
const char kQuery[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002";
const char kQueryAnswer[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000003 00000003";

constexpr mts_addr kService{0xFE000000u, 80};

// Runs `body` in a child process: its exit code, or -1 when it has not
// ended after 20 s (it hangs; it is then killed).
int in_child(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

class Hostile : public Bootvard {
  protected:
    void SetUp() override {
        Bootvard::SetUp();
        write_store(kStore);
    }
    std::string service_socket() const { return rawpeer::socket_path(rt_, kService); }
};

// A connection that claims the victim's address sends 400 queries and reads
// none of the answers, which fill its connection and are held. The victim's
// own queries are answered at once, each within its wait. (When the held
// answers were kept by the address their requests claim, the victim's
// waited behind the others', 120 s each: it got none for hours.)
TEST_F(Hostile, ConnectionThatClaimsAClientsAddressHoldsUpNoneOfItsAnswers) {
    ASSERT_TRUE(start());
    constexpr mts_addr kVictim{kClientNode, 40001};
    const int victim = mts_queue_open(kVictim.node, kVictim.sap);
    ASSERT_GE(victim, 0);
    const int claimer = rawpeer::connection(service_socket());
    ASSERT_GE(claimer, 0);
    const Bytes query = wire::bytes(kQuery);
    int sent = 0;
    for (; sent < 400; ++sent) {
        if (!rawpeer::send_claiming(claimer, kVictim, static_cast<uint32_t>(sent + 1), query.data(), query.size()))
            break;
    }
    EXPECT_EQ(sent, 400);
    // bootvard has read them all, and answered or held each, before it reads
    // the victim's.
    ASSERT_TRUE(rawpeer::read_by_peer(claimer));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        mts_msg m;
        if (mts_send(victim, kService, MTS_OPC_BOOTVAR, query.data(), static_cast<uint32_t>(query.size()), &m, 0, 0) != 0)
            break;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = kMustCome;
        opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&m);
        mts_drop(victim, &m);
        mts_msg answer;
        if (mts_recv(victim, &answer, &opts) != 0) break;
        const auto *p = static_cast<const uint8_t *>(mts_payload_get(&answer));
        answered += Bytes(p, p + mts_payload_size_get(&answer)) == wire::bytes(kQueryAnswer);
        mts_drop(victim, &answer);
    }
    EXPECT_EQ(answered, 20);
    // What the claimer was sent went to it, never to the victim's queue.
    mts_queue_stats st{};
    ASSERT_EQ(mts_queue_stats_get(victim, &st), 0);
    EXPECT_EQ(st.unsolicited, 0u);
    ::close(claimer);
    mts_queue_close(victim);
    EXPECT_EQ(stop(), 0);
}

// A query whose connection ends at once claims the address of a socket that
// listens and never takes a connection, its backlog full: the answer cannot
// go back over its connection, and its address takes none. bootvard holds
// it without waiting, answers the others, and stops at once. (Sent with a
// connect that waited, it hung bootvard in the kernel: no answer, no stop,
// until the socket went away.)
TEST_F(Hostile, AnswerToASocketThatNeverAcceptsHoldsUpNeitherOthersNorAStop) {
    ASSERT_TRUE(start());
    constexpr mts_addr kPlugged{kClientNode, 40002};
    rawpeer::Plug plug(rawpeer::socket_path(rt_, kPlugged));
    ASSERT_TRUE(plug.full());
    const int fd = rawpeer::connection(service_socket());
    ASSERT_GE(fd, 0);
    const Bytes query = wire::bytes(kQuery);
    ASSERT_TRUE(rawpeer::send_claiming(fd, kPlugged, 1, query.data(), query.size()));
    ::close(fd);
    for (int i = 0; i < 3; ++i) {
        const auto answer = ask(MTS_OPC_BOOTVAR, query);
        ASSERT_TRUE(answer.has_value()) << "query " << i << ": " << std::strerror(errno);
        EXPECT_EQ(*answer, wire::bytes(kQueryAnswer));
    }
    EXPECT_EQ(stop(), 0);
}

// Nothing takes the service's connections (a socket at its address that
// never accepts, its backlog full): a call of the library fails once its own
// wait of 60 units is over, not later, and says that it timed out.
TEST_F(Hostile, LibraryCallToAServiceThatTakesNoConnectionEndsAtItsTimeout) {
    rawpeer::Plug plug(service_socket());
    ASSERT_TRUE(plug.full());
    ASSERT_EQ(bootvarlib_init(client_), 0);
    const int code = in_child([] {
        uint32_t set = 7;
        const bootvar_result r = bootvar_is_set("BOOT", 0, &set, BOOTVAR_MODE_SYNC);
        return r == (BOOTVAR_ERR_ERRNO_BASE | ETIMEDOUT) && set == 7 ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "-1: the call still waited after 20 s";
}

}  // namespace
}  // namespace e2e
