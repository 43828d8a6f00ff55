// bootvard's serving loop over a transport that tells nothing of its peers
// (the in-process one built without those extensions, as a platform's own
// transport may be): bootvard binds them weakly and serves without them,
// the address that a request claims standing for its requester.
#include "service/server.h"

#include <bootvar.h>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "tests/service/fake_queue.h"
#include "tests/service/temp_dir.h"
#include "tests/service/wire_text.h"

namespace {

using fq::Transport;

const char kQuery[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002";

class WithoutPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        Transport::get().reset();
        write_text(dir_.file("store.json"), R"({"variables": {}})");
        ::setenv("ORLO_SYSLOG_FILE", dir_.file("log").c_str(), 1);
        config_.store_path = dir_.file("store.json");
        config_.foreground = true;
    }
    void TearDown() override {
        if (thread_.joinable()) {
            struct signalfd_siginfo si {};
            si.ssi_signo = SIGTERM;
            EXPECT_EQ(::write(sig_[1], &si, sizeof si), static_cast<ssize_t>(sizeof si));
            thread_.join();
        }
        server_.reset();
        EXPECT_EQ(Transport::get().faults(), std::vector<std::string>{});
        EXPECT_EQ(Transport::get().live(), 0u);
        ::unsetenv("ORLO_SYSLOG_FILE");
        for (int fd : sig_) ::close(fd);
    }
    void start() {
        file_.emplace(config_.store_path, bvstore::FileOptions{});
        ASSERT_EQ(file_->load(), bvstore::File::Outcome::Loaded);
        server_.emplace(config_, *file_);
        ASSERT_EQ(server_->open(), 0);
        ASSERT_EQ(::pipe2(sig_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { server_->run(sig_[0]); });
    }
    uint64_t from(mts_addr a, uint64_t connection = 0) {
        return Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, a, connection);
    }

    TempDir dir_;
    bvd::Config config_;
    std::optional<bvstore::File> file_;
    std::optional<bvd::Server> server_;
    int sig_[2] = {-1, -1};
    std::thread thread_;
};

// Two connections that claim one address are one requester: the answers
// of the one that does not read hold the other's behind them, until it
// reads; another address is answered meanwhile. Nothing is said of bounds.
TEST_F(WithoutPeers, TheClaimedAddressStandsForTheRequester) {
    const mts_addr shared{0x11, 40001}, other{0x12, 40001};
    constexpr uint64_t kSilent = 999;
    Transport::get().set_full(kSilent, true);
    start();
    const uint64_t held = from(shared, kSilent);
    const uint64_t behind = from(shared);
    const uint64_t elsewhere = from(other);
    ASSERT_TRUE(Transport::get().wait_answers(1));
    EXPECT_EQ(Transport::get().answers()[0].request, elsewhere);
    Transport::get().set_full(kSilent, false);
    ASSERT_TRUE(Transport::get().wait_answers(3));
    const auto a = Transport::get().answers();
    EXPECT_EQ(a[1].request, held);
    EXPECT_EQ(a[2].request, behind);
    EXPECT_EQ(read_text(dir_.file("log")).find("takes at most"), std::string::npos);
}

}  // namespace
