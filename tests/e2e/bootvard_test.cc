// bootvard end to end over the host transport, driven with raw requests:
// every opcode answered, malformed requests survived, stopping, the
// alternate node, the store and each fault as a client sees them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bootvar.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/bootvard_fixture.h"
#include "tests/service/fifo_valve.h"
#include "tests/support/program.h"
#include "tests/service/held_lock.h"
#include "common/store/store.h"
#include "tests/service/wire_text.h"

namespace e2e {
namespace {

const char kStore[] = R"({"autocopy": true, "variables": {
  "BOOT": {"swid": "bootimg-1", "uris": {"0": "flash0:/img-a.bin", "3": "tftp://192.0.2.1/img-b.bin"}}}})";

const char kIsSet3[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000003 00000000";
const char kIsSet3Yes[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000003 00000001";
const char kQuery[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002";
const char kQueryAnswer[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000003 00000003";

Bytes b(const char *text) { return wire::bytes(text); }

class Served : public Bootvard {
  protected:
    void SetUp() override {
        Bootvard::SetUp();
        write_store(kStore);
    }
};

TEST_F(Served, AnswersEveryOpcode) {
    ASSERT_TRUE(start());
    struct Case {
        uint32_t opcode;
        const char *request, *answer;
    } cases[] = {
        {MTS_OPC_BOOTVAR,
         "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  00*256  00*8 00000000 00*4",
         "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  \"flash0:/img-a.bin\" 00*239  00*8 00000000 00*4"},
        {MTS_OPC_BOOTVAR, kIsSet3, kIsSet3Yes},
        {MTS_OPC_BOOTVAR,
         "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"img-b.bin\" 00*247  00*8 00000000 00000000",
         "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  \"BOOT\" 00*60  \"img-b.bin\" 00*247  00*8 00000001 00000000"},
        {MTS_OPC_BOOTVAR,
         "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=flash0:/img-a.bin\" 00*234  00*8 00000000 00000000",
         "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  \"BOOT\" 00*60  \"BOOT=flash0:/img-a.bin\" 00*234  00*8 00000001 00000000"},
        {MTS_OPC_BOOTVAR,
         "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://192.0.2.1/img-b.bin\" 00*230  00000003 00000000  00*256",
         "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://192.0.2.1/img-b.bin\" 00*230  00000003 00000001  \"tftp://192.0.2.1/img-b.bin\" 00*230"},
        {MTS_OPC_BOOTVAR, kQuery, kQueryAnswer},
        {MTS_OPC_AUTOCOPY_STATUS, "", "01000000"},
        {MTS_OPC_BOOTVAR_CLEAR_ALL, "", "00000000"},
    };
    for (const auto &c : cases) {
        auto answer = ask(c.opcode, b(c.request));
        ASSERT_TRUE(answer) << c.request << ": " << std::strerror(errno);
        EXPECT_EQ(*answer, b(c.answer)) << "for" << wire::dump(b(c.request)) << "\ngot" << wire::dump(*answer);
    }
    // Cleared on disk, and answered so.
    auto on_disk = bvstore::parse(read_file(store_));
    ASSERT_TRUE(std::holds_alternative<bvstore::Store>(on_disk));
    EXPECT_TRUE(std::get<bvstore::Store>(on_disk).variables.at("BOOT").uris.empty());
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)),
              b("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000003 00000000"));
    EXPECT_EQ(stop(), 0);
}

TEST_F(Served, MalformedRequestsLeaveItAnswering) {
    ASSERT_TRUE(start());
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b("0a1b2c")),
              b("0a1b2c3d 0001 0010 00000008 40460001  0000 0000 40460001"));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b("0a1b2c3e 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002")),
              b("0a1b2c3d 0001 0010 00000008 40460001  0006 0000 40460001"));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  42*64  00000000 00000000")),
              b("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 40460002  00*72"));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, Bytes(MTS_MAX_PAYLOAD, 0xA5)),
              b("0a1b2c3d 0001 0010 00000008 40460001  a5a5 0000 40460001"));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR_CLEAR_ALL, b("00")), b("40460001"));
    // An opcode it has no answer for is dropped; it serves on.
    EXPECT_FALSE(ask(2778, b("00000000"), 0xFE000000u, kMustNotCome));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
    EXPECT_TRUE(running());
    EXPECT_NE(log().find("bootvard: dropping a request of opcode 2778: unknown opcode"), std::string::npos);
    EXPECT_EQ(stop(), 0);
    // The store was not touched by the refused clear-all.
    EXPECT_EQ(read_file(store_), kStore);
}

TEST_F(Served, TermAndInterruptStopItAndCloseItsQueues) {
    const std::string socket = rt_ + "/fe000000.80";
    for (int signo : {SIGTERM, SIGINT}) {
        ASSERT_TRUE(start({"--alt-node"}));
        EXPECT_TRUE(std::filesystem::exists(socket));
        EXPECT_TRUE(std::filesystem::exists(rt_ + "/fe000001.80"));
        EXPECT_EQ(stop(signo), 0) << "signal " << signo;
        EXPECT_FALSE(std::filesystem::exists(socket));
        EXPECT_FALSE(std::filesystem::exists(rt_ + "/fe000001.80"));
        EXPECT_FALSE(ask(MTS_OPC_BOOTVAR, b(kQuery), 0xFE000000u, kMustNotCome));
    }
}

TEST_F(Served, AlternateNodeOnlyWhenAsked) {
    ASSERT_TRUE(start());
    EXPECT_FALSE(ask(MTS_OPC_BOOTVAR, b(kQuery), BOOTVAR_NODE_ALT, kMustNotCome));
    EXPECT_EQ(stop(), 0);
    ASSERT_TRUE(start({"-a"}));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery), BOOTVAR_NODE_ALT), b(kQueryAnswer));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery), BOOTVAR_NODE_DEFAULT), b(kQueryAnswer));
}

TEST_F(Served, EditedStoreIsServedAndHangupKeepsItServing) {
    ASSERT_TRUE(start());
    ASSERT_EQ(bvstore::write_atomic(store_, R"({"variables": {"BOOT": {}}})"), 0);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)),
              b("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000003 00000000"));
    EXPECT_EQ(ask(MTS_OPC_AUTOCOPY_STATUS, {}), b("00000000"));
    ::kill(pid_, SIGHUP);
    EXPECT_EQ(ask(MTS_OPC_AUTOCOPY_STATUS, {}), b("00000000"));
    EXPECT_TRUE(running());
}

TEST_F(Bootvard, StoreThatDoesNotParseStopsItBeforeItServes) {
    write_store("{\"variables\": }");
    EXPECT_FALSE(start());
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(log().find("bootvard: " + store_ + ": line 1, column 15 (byte 15): "), std::string::npos) << log();
    EXPECT_EQ(read_file(store_), "{\"variables\": }");
}

TEST_F(Served, DelayFault) {
    ASSERT_TRUE(start({"--fault-delay", "300", "--fault-type", "6"}));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // Other types are not held back; their answer needs no long wait.
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)), b(kIsSet3Yes));
}

TEST_F(Served, DropFault) {
    ASSERT_TRUE(start({"--fault-drop", "--fault-opcode", "2754"}));
    EXPECT_FALSE(ask(MTS_OPC_AUTOCOPY_STATUS, {}, 0xFE000000u, kMustNotCome));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
}

TEST_F(Served, StatusFaults) {
    ASSERT_TRUE(start({"--fault-hdr-status", "0x40450018", "--fault-tlv-status", "7"}));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)),
              b("0a1b2c3d 0001 0010 00000014 40450018  0006 000c 00000007  788177ad 00000003 00000003"));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR_CLEAR_ALL, {}), b("40450018"));
    EXPECT_EQ(read_file(store_), kStore);
}

TEST_F(Served, ControlFileIsReadForEveryRequest) {
    const std::string control = file("control.json");
    ASSERT_TRUE(start({"--control", control}));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)), b(kIsSet3Yes));
    ASSERT_EQ(bvstore::write_atomic(control, R"({"tlv_status": 9, "type": 2})"), 0);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)),
              b("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000009  \"BOOT\" 00*60  00000003 00000001"));
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
    ASSERT_EQ(bvstore::write_atomic(control, R"({"drop": true})"), 0);
    EXPECT_FALSE(ask(MTS_OPC_BOOTVAR, b(kQuery), 0xFE000000u, kMustNotCome));
    std::filesystem::remove(control);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
}

// Without --foreground the starter returns once the service serves; the
// service goes on by itself.
TEST_F(Served, DetachesOnceServing) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && bvtest::emulated())
        GTEST_SKIP() << "the emulator does not pass on PR_SET_CHILD_SUBREAPER";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string pid_file = file("bootvard.pid");
    pid_t starter = ::fork();
    if (starter == 0) {
        bvtest::exec_program({BVE2E_BOOTVARD, "--store", store_, "--pid-file", pid_file});
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // It serves as soon as its starter has returned.
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
    std::ifstream in(pid_file);
    pid_t daemon = 0;
    in >> daemon;
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, starter);
    pid_ = daemon;  // reparented to this process: it can wait for it
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

// ---- files that are not what they should be --------------------------

// A FIFO at the store's or the control file's path is never waited on: it
// is logged, the last good contents serve on, and a stop is a stop.
TEST_F(Served, FifoAtTheStoreOrControlPathHoldsNothingUp) {
    const std::string control = file("control.json");
    ASSERT_TRUE(start({"--control", control}));
    ASSERT_EQ(::unlink(store_.c_str()), 0);
    FifoValve store_valve(store_);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)), b(kIsSet3Yes));
    FifoValve control_valve(control);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(log().find(store_ + ": cannot read: not a regular file (a FIFO); keeping the variables read before"),
              std::string::npos) << log();
    EXPECT_NE(log().find(control + ": cannot read: not a regular file (a FIFO); using the faults of the command line"),
              std::string::npos) << log();
}

// A store larger than its contents' memory allows, edited in while the
// service runs: logged, and the contents read before serve on.
TEST_F(Served, StoreThatDoesNotFitTheMemoryAtRunTimeLeavesItServing) {
#ifdef BVE2E_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
#endif
    if (bvtest::emulated()) GTEST_SKIP() << "the emulator keeps a limit of the address space from the program";
    address_space_ = 40u << 20;
    ASSERT_TRUE(start({"--max-store-size", "33554432"}));
    // Its text alone takes more than half the limit, and its contents
    // twice the text.
    std::string text = "{\"variables\": {";
    for (int i = 0; text.size() < (24u << 20); ++i)
        text += (i ? ",\"V" : "\"V") + std::to_string(i) + "\": {\"uris\": {\"0\": \"a:b\"}}";
    ASSERT_EQ(bvstore::write_atomic(store_, text + "}}"), 0);
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kIsSet3)), b(kIsSet3Yes));
    EXPECT_TRUE(running());
    EXPECT_NE(log().find("out of memory while reading the text; keeping the variables read before"),
              std::string::npos) << log();
}

// A store given as a symbolic link is cleared where it lies: the link stays
// a link, and the file keeps its mode.
TEST_F(Bootvard, SymlinkedStoreIsClearedWhereItLies) {
    ASSERT_EQ(::mkdir(file("real").c_str(), 0755), 0);
    const std::string target = file("real/store.json");
    write_file(target, kStore);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(target.c_str(), store_.c_str()), 0);
    ASSERT_TRUE(start());
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR_CLEAR_ALL, {}), b("00000000"));
    EXPECT_EQ(std::filesystem::read_symlink(store_), target);
    auto on_disk = bvstore::parse(read_file(target));
    ASSERT_TRUE(std::holds_alternative<bvstore::Store>(on_disk));
    EXPECT_TRUE(std::get<bvstore::Store>(on_disk).variables.at("BOOT").uris.empty());
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Temporary files that killed writers left beside the store go at start;
// nothing else does.
TEST_F(Served, LeftoversOfStoppedWritersAreRemovedAtStart) {
    const std::string left = file(".store.json.bootvard-k1LLed"), other = file(".store.json.swp");
    write_file(left, "{\"vari");
    write_file(other, "an editor's");
    ASSERT_TRUE(start());
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(read_file(other), "an editor's");
    EXPECT_NE(log().find("bootvard: removed " + left + ", left by a write that was stopped midway"),
              std::string::npos) << log();
}

// A clear-all that waits for the store's lock, held by an operator's tool,
// does not keep a stop waiting.
TEST_F(Served, StopEndsAWaitForTheStoresLock) {
    ASSERT_TRUE(start());
    HeldLock held(store_);
    mts_msg sent;
    ASSERT_EQ(mts_send(client_, mts_addr{BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP}, MTS_OPC_BOOTVAR_CLEAR_ALL,
                       nullptr, 0, &sent, 0, 0), 0);
    mts_drop(client_, &sent);
    // Behind the clear-all, nothing is answered while it waits.
    EXPECT_FALSE(ask(MTS_OPC_BOOTVAR, b(kQuery), 0xFE000000u, kMustNotCome));
    EXPECT_EQ(stop(), 0);
    held.release();
    EXPECT_EQ(read_file(store_), kStore);
    EXPECT_NE(log().find("interrupted while waiting for the store's lock"), std::string::npos) << log();
}

// ---- a daemon's manners ----------------------------------------------

// A pid file is never written through a link that someone planted there:
// the link is replaced, the file it pointed to is untouched.
TEST_F(Served, PidFileIsNeverWrittenThroughALink) {
    const std::string secret = file("root-only"), pid_file = file("bootvard.pid");
    write_file(secret, "secret\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(secret.c_str(), pid_file.c_str()), 0);
    ASSERT_TRUE(start({"--pid-file", pid_file}));
    EXPECT_FALSE(std::filesystem::is_symlink(pid_file));
    EXPECT_EQ(read_file(pid_file), std::to_string(pid_) + "\n");
    EXPECT_EQ(read_file(secret), "secret\n");
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_EQ(read_file(secret), "secret\n");
}

// Detached, the service keeps nothing of its starter: whoever reads the
// starter's output to its end (x=$(bootvard ... 2>&1)) gets the end once the
// starter has returned, and the service's standard streams are /dev/null.
TEST_F(Served, DetachedItKeepsNothingOfItsStarter) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && bvtest::emulated())
        GTEST_SKIP() << "the emulator does not pass on PR_SET_CHILD_SUBREAPER";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string pid_file = file("bootvard.pid");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t starter = ::fork();
    if (starter == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        bvtest::exec_program({BVE2E_BOOTVARD, "--store", store_, "--pid-file", pid_file});
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pid_t daemon = 0;
    std::istringstream(read_file(pid_file)) >> daemon;
    ASSERT_GT(daemon, 0);
    pid_ = daemon;  // reparented to this process: it can wait for it

    std::string said;
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ended && std::chrono::steady_clock::now() < until;) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) ended = true;
        else said.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    EXPECT_TRUE(ended) << "the starter's output never ended";
    EXPECT_EQ(said, "");  // its lines went to the sink's file
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd)),
                  "/dev/null") << "descriptor " << fd;
    EXPECT_EQ(ask(MTS_OPC_BOOTVAR, b(kQuery)), b(kQueryAnswer));
    EXPECT_NE(log().find("bootvard: ready, store " + store_), std::string::npos) << log();
    EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace e2e
