// bootvard never waits for the reader of what it writes: a capture whose
// reader stops, a FIFO with no reader yet, a log file replaced by a FIFO
// cost messages or lines, never an answer or a stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pcap_file.h"
#include "tests/support/program.h"
#include "tests/support/stalled_reader.h"
#include <mts.h>
#include "tests/cli/service.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using clitest::TempDir;

// Requests of the largest size, which the service takes for malformed and
// answers: each fills a capture's pipe by itself. The queue that sends them
// stays open until the test ends, so that the answers have somewhere to go.
void send_large_requests(const Service &svc, int count) {
    ::setenv("MTS_RUNTIME_DIR", svc.env().runtime_dir.c_str(), 1);
    static const int q = mts_queue_open(0x11, 0);
    ASSERT_GE(q, 0) << mts_error_text();
    const std::string big(MTS_MAX_PAYLOAD, 'x');
    for (int i = 0; i < count; ++i) {
        mts_msg sent;
        ASSERT_EQ(mts_send(q, mts_addr{0xFE000000u, 80}, 2777, big.data(),
                           static_cast<uint32_t>(big.size()), &sent, 0, 0),
                  0)
            << mts_error_text();
        mts_drop(q, &sent);
    }
}

// Every one of `count` presence tests answered, in one run of bootvarctl.
void expect_answers(const Service &svc, int count) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.insert(args.end(), {"is-set", "BOOT"});
    const Outcome r = svc.ctl(args);
    EXPECT_EQ(r.exit, 0) << r.err.substr(0, 400);
}

TEST(Readers, ACaptureWhoseReaderStopsCostsMessagesNeverAnAnswerOrAStop) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StalledReader reader(StalledReader::fifo_reader(fifo), 24);
    {
        Service svc({"--capture", fifo});
        ASSERT_TRUE(svc.running());
        send_large_requests(svc, 8);
        expect_answers(svc, 20);
        // Read again, the stream goes on with whole records.
        reader.resume();
        expect_answers(svc, 1);
        const std::string log = svc.log();
        EXPECT_NE(log.find("capture " + fifo +
                           ": its reader does not keep up; messages are not captured until it "
                           "reads again"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("messages were not captured while its reader did not keep up"),
                  std::string::npos)
            << log;
        // The destructor stops the service and fails the test unless it
        // ends with 0 by itself.
    }
    EXPECT_FALSE(reader.rescued()) << "the service waited for the capture's reader";
    const std::string stream = reader.until_end();
    pcapfile::File f = pcapfile::parse(stream);
    EXPECT_TRUE(f.ok) << f.problem;
}

// Starts a program of this build in a child, its standard error into
// `err`, in the runtime directory `rt`.
pid_t start(const std::vector<std::string> &argv, const std::string &rt, const std::string &err) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        ::setenv("MTS_RUNTIME_DIR", rt.c_str(), 1);
        ::unsetenv("ORLO_SYSLOG_FILE");
        bvtest::exec_program(argv);
    }
    return pid;
}

// Whether a process has SIGTERM blocked: bootvard, once it takes its
// signals from its serving loop.
bool holds_stops(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
}

// Waits (at most 10 s) until `ready` says so.
bool soon(const std::function<bool()> &ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Started with a FIFO that nobody reads: bootvard returns after a short
// wait, saying why, and a stop meanwhile ends the wait at once.
TEST(Readers, AFifoWithoutAReaderKeepsTheServiceNeitherLongNorPastAStop) {
    TempDir dir;
    const std::string fifo = dir.file("fifo"), err = dir.file("err");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    clitest::write_file(dir.file("store.json"), clitest::sample_store());
    const std::vector<std::string> argv{BVCLI_BOOTVARD, "--store", dir.file("store.json"),
                                        "--capture", fifo};
    pid_t pid = start(argv, dir.file("run"), err);
    EXPECT_EQ(clitest::wait_bounded(pid), 1);
    EXPECT_EQ(clitest::read_file(err),
              "bootvard: --capture " + fifo +
                  ": cannot open: a FIFO that nobody reads (start its reader first); none came "
                  "within 3 s\n");

    if (bvtest::emulated())
        GTEST_SKIP() << "the stop during the wait: the test sees when bootvard holds its signals "
                        "through /proc, which under the emulator shows the emulator's";
    pid = start(argv, dir.file("run"), err);
    ASSERT_TRUE(soon([&] { return holds_stops(pid); }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(clitest::wait_bounded(pid), 1);
    EXPECT_EQ(clitest::read_file(err),
              "bootvard: --capture " + fifo + ": stopped while waiting for the FIFO's reader\n");
    // Nothing of the service is left: a reader that comes now finds no
    // writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char c;
    EXPECT_EQ(::read(reader, &c, 1), 0);
    ::close(reader);
}

// A stop sent to the command that started a detached bootvard, while the
// service still starts (here held a moment by another process that keeps
// the runtime directory's lock, then let go): the service stops, and its
// starter ends by the signal.
TEST(Readers, AStopSentToTheStarterGoesToTheStartingService) {
    TempDir dir;
    const std::string rt = dir.file("run"), err = dir.file("err");
    clitest::write_file(dir.file("store.json"), clitest::sample_store());
    ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
    // A socket left by a service that died, which the new one takes over
    // under the lock.
    {
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/fe000000.80", rt.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ::close(s);
    }
    const int lock = ::open((rt + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string pid_file = dir.file("pid");
    const pid_t starter =
        start({BVCLI_BOOTVARD, "--store", dir.file("store.json"), "--pid-file", pid_file}, rt, err);
    // Once it has forked, the starter waits for the service.
    const std::string children =
        "/proc/" + std::to_string(starter) + "/task/" + std::to_string(starter) + "/children";
    ASSERT_TRUE(soon([&] { return !clitest::read_file(children).empty(); }));
    ASSERT_EQ(::kill(starter, SIGTERM), 0);
    // The service may now go on to serve: it stops all the same.
    ::close(lock);
    EXPECT_EQ(clitest::wait_bounded(starter), 128 + SIGTERM) << clitest::read_file(err);
    const bool stopped = soon([&] { return ::access(pid_file.c_str(), F_OK) != 0; });
    EXPECT_TRUE(stopped) << "the service went on serving";
    if (!stopped) ::kill(std::stoi(clitest::read_file(pid_file)), SIGKILL);
}

// A --ready-fd whose pipe is full: the service says that it cannot tell,
// and serves, and stops.
TEST(Readers, AReadyDescriptorThatTakesNothingNeverHoldsTheServiceUp) {
    TempDir dir;
    const std::string err = dir.file("err"), pid_file = dir.file("pid");
    clitest::write_file(dir.file("store.json"), clitest::sample_store());
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string block(4096, 'x');
    while (::write(p[1], block.data(), block.size()) > 0) {
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 3);  // without O_CLOEXEC
        const int flags = ::fcntl(3, F_GETFL);
        ::fcntl(3, F_SETFL, flags & ~O_NONBLOCK);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        ::setenv("MTS_RUNTIME_DIR", dir.file("run").c_str(), 1);
        ::unsetenv("ORLO_SYSLOG_FILE");
        bvtest::exec_program({BVCLI_BOOTVARD, "--foreground", "--store", dir.file("store.json"),
                              "--ready-fd", "3", "--pid-file", pid_file});
    }
    ::close(p[1]);
    ASSERT_TRUE(soon([&] {
        return clitest::read_file(err).find("bootvard: ready") != std::string::npos;
    })) << clitest::read_file(err);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(clitest::wait_bounded(pid), 0);
    EXPECT_NE(clitest::read_file(err).find("cannot tell descriptor 3 that the service is ready"),
              std::string::npos)
        << clitest::read_file(err);
    ::close(p[0]);
}

// The log file replaced by a FIFO that nobody reads: the lines are lost,
// the answers and the stop are not.
TEST(Readers, ALogFileReplacedByAFifoNeverHoldsTheServiceUp) {
    Service svc({"--verbose"});
    ASSERT_TRUE(svc.running());
    const std::string log = svc.log_path();
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    expect_answers(svc, 20);
    {
        // Read, but never emptied: the FIFO fills up.
        StalledReader reader(StalledReader::fifo_reader(log), 0);
        expect_answers(svc, 2000);
        EXPECT_FALSE(reader.rescued());
    }
    ::unlink(log.c_str());
}

}  // namespace
