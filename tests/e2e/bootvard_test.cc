// bootvard end to end over the host transport, driven with raw requests:
// every opcode answered, malformed requests survived, stopping, the
// alternate node, the store and each fault as a client sees them.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bootvar.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootvard_fixture.h"
#include "store.h"
#include "wire_text.h"

namespace e2e {
namespace {

const char kStore[] = R"({"autocopy": true, "variables": {
  "BOOT": {"swid": "bootimg-1", "uris": {"0": "bootflash:/img-a.bin", "3": "tftp://192.0.2.1/img-b.bin"}}}})";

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
         "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  \"bootflash:/img-a.bin\" 00*236  00*8 00000000 00*4"},
        {MTS_OPC_BOOTVAR, kIsSet3, kIsSet3Yes},
        {MTS_OPC_BOOTVAR,
         "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"img-b.bin\" 00*247  00*8 00000000 00000000",
         "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  \"BOOT\" 00*60  \"img-b.bin\" 00*247  00*8 00000001 00000000"},
        {MTS_OPC_BOOTVAR,
         "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=bootflash:/img-a.bin\" 00*231  00*8 00000000 00000000",
         "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  \"BOOT\" 00*60  \"BOOT=bootflash:/img-a.bin\" 00*231  00*8 00000001 00000000"},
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
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string pid_file = file("bootvard.pid");
    pid_t starter = ::fork();
    if (starter == 0) {
        ::execl(BVE2E_BOOTVARD, BVE2E_BOOTVARD, "--store", store_.c_str(), "--pid-file",
                pid_file.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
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

}  // namespace
}  // namespace e2e
