// bootvard never waits for the reader of what it writes: a capture whose
// reader stops, a FIFO with no reader yet, a log file replaced by a FIFO
// cost messages or lines, never an answer or a stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/pcap_file.h"
#include "../support/program.h"
#include "../support/stalled_reader.h"
#include "mts.h"
#include "service.h"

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

// Started, detached, with a FIFO that nobody reads: the starter returns
// after a short wait, saying why; and a stop asked of the starter meanwhile
// ends both at once.
TEST(Readers, AFifoWithoutAReaderNeverKeepsTheServiceOrItsStarter) {
    TempDir dir;
    const std::string fifo = dir.file("fifo"), err = dir.file("err");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    clitest::write_file(dir.file("store.json"), clitest::sample_store());
    auto start = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, STDERR_FILENO);
            ::setenv("MTS_RUNTIME_DIR", dir.file("run").c_str(), 1);
            ::unsetenv("ORLO_SYSLOG_FILE");
            bvtest::exec_program({BVCLI_BOOTVARD, "--store", dir.file("store.json"), "--capture",
                                  fifo});
        }
        return pid;
    };
    auto ended = [](pid_t pid) {
        int status = 0;
        for (int i = 0; i < 2000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the starter did not return";
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    pid_t starter = start();
    EXPECT_EQ(ended(starter), 1);
    EXPECT_EQ(clitest::read_file(err),
              "bootvard: --capture " + fifo +
                  ": cannot open: a FIFO that nobody reads (start its reader first); none came "
                  "within 3 s\n");

    starter = start();
    ASSERT_EQ(::kill(starter, SIGTERM), 0);
    EXPECT_EQ(ended(starter), 128 + SIGTERM);
    // Nothing of the service is left: a reader that comes now finds no
    // writer.
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char c;
    EXPECT_EQ(::read(r, &c, 1), 0);
    ::close(r);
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
