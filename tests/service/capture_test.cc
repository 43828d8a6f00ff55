// bootvard's capture file: its records, there at once; its size limit;
// where it may be written; a reader or a disk that cannot take more. Messages
// come from the in-process transport of the test program (fake_queue.cc).
#include "service/capture.h"

#include <bootvar.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/pcap_file.h"
#include "tests/support/stalled_reader.h"
#include "tests/service/fake_queue.h"
#include "tests/service/second_user.h"
#include "tests/service/temp_dir.h"

namespace {

using fq::Transport;

constexpr mts_addr kFrom{0x11, 40000};

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        Transport::get().reset();
        q_ = mts_queue_open(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP);
        ASSERT_GE(q_, 0);
        log_ = dir_.file("log");
        ::setenv("ORLO_SYSLOG_FILE", log_.c_str(), 1);
    }
    void TearDown() override {
        bvd::capture_stop();
        ::unsetenv("ORLO_SYSLOG_FILE");
    }

    // One request through the service's queue, captured as it arrives and
    // as it is answered.
    void exchange(const std::string &request, const std::string &answer) {
        Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR,
                                 fq::Bytes(request.begin(), request.end()), 0, kFrom);
        mts_msg m;
        mts_recv_opts opts{};
        ASSERT_EQ(mts_recv(q_, &m, &opts), 0);
        bvd::capture_received(q_, m);
        bvd::capture_answered(q_, m,
                              {reinterpret_cast<const uint8_t *>(answer.data()), answer.size()});
        mts_drop(q_, &m);
    }

    TempDir dir_;
    std::string log_;
    int q_ = -1;
};

TEST_F(Capture, EachMessageIsARecordInTheFileAsSoonAsItIsWritten) {
    const std::string file = dir_.file("c.pcap");
    std::string why;
    ASSERT_TRUE(bvd::capture_start(file, bvd::kDefaultCaptureMax, why)) << why;
    exchange("request", "answer!");
    // The capture is still open: what is in the file was flushed.
    pcapfile::File f = pcapfile::read(file);
    ASSERT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(f.magic, 0xA1B2C3D4u);
    EXPECT_EQ(f.linktype, MTS_CAPTURE_LINKTYPE);
    EXPECT_EQ(f.snaplen, MTS_CAPTURE_SNAPLEN);
    ASSERT_EQ(f.records.size(), 2u);
    const pcapfile::Record &in = f.records[0], &out = f.records[1];
    EXPECT_EQ(in.version(), MTS_CAPTURE_VERSION);
    EXPECT_EQ(in.hdr_len(), MTS_CAPTURE_HDR_LEN);
    EXPECT_EQ(in.direction(), MTS_CAPTURE_RECEIVED);
    EXPECT_EQ(in.src_node(), kFrom.node);
    EXPECT_EQ(in.src_sap(), kFrom.sap);
    EXPECT_EQ(in.dst_sap(), BOOTVAR_SAP);
    EXPECT_EQ(in.opcode(), MTS_OPC_BOOTVAR);
    EXPECT_EQ(in.flags(), 0u);
    EXPECT_EQ(in.message(), "request");
    EXPECT_EQ(out.direction(), MTS_CAPTURE_SENT);
    EXPECT_EQ(out.src_sap(), BOOTVAR_SAP);
    EXPECT_EQ(out.dst_node(), kFrom.node);
    EXPECT_EQ(out.dst_sap(), kFrom.sap);
    EXPECT_EQ(out.opcode(), MTS_OPC_BOOTVAR);
    EXPECT_EQ(out.flags(), MTS_CAPTURE_FLAG_RESPONSE);
    EXPECT_EQ(out.error(), 0u);
    EXPECT_EQ(out.message(), "answer!");
    EXPECT_EQ(out.orig_len, out.bytes.size());
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Capture, AnExistingFileIsStartedAfresh) {
    const std::string file = dir_.file("c.pcap");
    write_text(file, std::string(10000, 'x'));
    std::string why;
    ASSERT_TRUE(bvd::capture_start(file, bvd::kDefaultCaptureMax, why)) << why;
    exchange("a", "b");
    pcapfile::File f = pcapfile::read(file);
    ASSERT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(f.records.size(), 2u);
}

TEST_F(Capture, StopsBeforeTheFileGrowsBeyondItsLimitAndSaysSo) {
    const std::string file = dir_.file("c.pcap");
    std::string why;
    ASSERT_TRUE(bvd::capture_start(file, bvd::kMinCaptureMax, why)) << why;
    for (int i = 0; i < 40; ++i) exchange(std::string(52, 'q'), std::string(52, 'a'));
    pcapfile::File f = pcapfile::read(file);
    ASSERT_TRUE(f.ok) << f.problem;
    // 16 + 32 + 52 bytes a record: as many as fit in 4096 with the header.
    EXPECT_EQ(f.records.size(), (4096u - 24) / 100);
    EXPECT_EQ(f.size, 24 + 100 * f.records.size());
    EXPECT_EQ(files::read_file(log_),
              std::string("bootvard: capture ") + file + " reached its limit of 4096 bytes "
              "(--capture-max-size); later messages are not captured\n");
}

TEST_F(Capture, NeverWritesThroughASymbolicLink) {
    const std::string target = dir_.file("target"), link = dir_.file("link");
    write_text(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string why;
    EXPECT_FALSE(bvd::capture_start(link, bvd::kDefaultCaptureMax, why));
    EXPECT_EQ(why, std::string("--capture ") + link +
                       ": cannot open: it is a symbolic link, which is never written through");
    EXPECT_EQ(files::read_file(target), "keep me");
}

TEST_F(Capture, SaysWhyAFileCannotBeOpened) {
    const std::string file = dir_.file("none/c.pcap");
    std::string why;
    EXPECT_FALSE(bvd::capture_start(file, bvd::kDefaultCaptureMax, why));
    EXPECT_EQ(why, std::string("--capture ") + file + ": cannot open: No such file or directory");
}

// Runs `scenario` in a child, for what holds for a whole process (its
// standard output, its limits); true when it succeeded.
bool in_child(const std::function<bool()> &scenario) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(scenario() && !::testing::Test::HasFailure() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Capture, DashIsStandardOutput) {
    const std::string out = dir_.file("stdout");
    ASSERT_TRUE(in_child([&] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        std::string why;
        if (!bvd::capture_start("-", bvd::kDefaultCaptureMax, why)) return false;
        exchange("to", "stdout");
        return true;
    }));
    pcapfile::File f = pcapfile::read(out);
    ASSERT_TRUE(f.ok) << f.problem;
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[1].message(), "stdout");
}

// bootvard ignores SIGPIPE; a reader that goes away ends the capture.
TEST_F(Capture, AReaderThatLeftEndsTheCapture) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto *old = std::signal(SIGPIPE, SIG_IGN);
    std::string why;
    ASSERT_TRUE(bvd::capture_start(fifo, bvd::kDefaultCaptureMax, why)) << why;
    ::close(reader);
    exchange("a", "b");
    exchange("c", "d");
    std::signal(SIGPIPE, old);
    EXPECT_EQ(files::read_file(log_), std::string("bootvard: capture ") + fifo +
                                          ": cannot write: Broken pipe; capturing stops\n");
}

TEST_F(Capture, AFullDeviceSaysWhatFailed) {
    std::string why;
    EXPECT_FALSE(bvd::capture_start("/dev/full", bvd::kDefaultCaptureMax, why));
    EXPECT_EQ(why, "--capture /dev/full: cannot write: No space left on device");
}

// A disk that fills up (here a file size limit, which fails a write the
// same way) ends the file on its last whole record, and the log says why.
TEST_F(Capture, AFullDiskEndsTheFileOnAWholeRecord) {
    const std::string file = dir_.file("c.pcap");
    ASSERT_TRUE(in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string why;
        if (!bvd::capture_start(file, bvd::kDefaultCaptureMax, why)) return false;
        for (int i = 0; i < 10; ++i) exchange(std::string(52, 'q'), std::string(52, 'a'));
        return true;
    }));
    pcapfile::File f = pcapfile::read(file);
    ASSERT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(f.records.size(), (1000u - 24) / 100);
    EXPECT_EQ(files::read_file(log_), "bootvard: capture " + file +
                                          ": cannot write: File too large; capturing stops, after "
                                          "the last whole record\n");
}

// A FIFO that nobody reads is waited for a moment at the start, and a stop
// ends that wait at once.
TEST_F(Capture, AFifoThatNobodyReadsIsRefusedWithoutWaitingLong) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string why;
    EXPECT_FALSE(bvd::capture_start(fifo, bvd::kDefaultCaptureMax, why, [] { return true; }));
    EXPECT_EQ(why, "--capture " + fifo + ": stopped while waiting for the FIFO's reader");
    EXPECT_FALSE(bvd::capture_start(fifo, bvd::kDefaultCaptureMax, why));
    EXPECT_EQ(why, "--capture " + fifo +
                       ": cannot open: a FIFO that nobody reads (start its reader first); none came "
                       "within 3 s");
}

// A reader that stops costs messages, never the service's time: what it
// reads is whole records; the drops are said once, and counted once it
// reads again and the service's wait has written what waited.
TEST_F(Capture, AReaderThatStopsCostsMessagesNotTime) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StalledReader reader(StalledReader::fifo_reader(fifo), 24);
    std::string why;
    ASSERT_TRUE(bvd::capture_start(fifo, bvd::kDefaultCaptureMax, why)) << why;
    const std::string big(60000, 'b');
    constexpr int kExchanges = 20;
    for (int i = 0; i < kExchanges; ++i) exchange(big, big);
    reader.resume();
    // The service's wait says that the reader can take more.
    for (int i = 0; i < 100; ++i) {
        struct pollfd p = {bvd::taps_fd(), POLLIN, 100};
        if (::poll(&p, 1, 100) == 1) bvd::taps_serve();
        if (files::read_file(log_).find("were not captured") != std::string::npos) break;
    }
    exchange("last", "one");
    bvd::capture_stop();
    const std::string stream = reader.until_end();
    EXPECT_FALSE(reader.rescued()) << "a write waited for the reader";
    pcapfile::File f = pcapfile::parse(stream);
    ASSERT_TRUE(f.ok) << f.problem;
    ASSERT_LT(f.records.size(), 2u * kExchanges);
    EXPECT_EQ(f.records.back().message(), "one");
    EXPECT_EQ(files::read_file(log_),
              "bootvard: capture " + fifo +
                  ": its reader does not keep up; messages are not captured until it reads "
                  "again\nbootvard: capture " + fifo + ": " +
                  std::to_string(2 * (kExchanges + 1) - f.records.size()) +
                  " messages were not captured while its reader did not keep up\n");
}

// In a folder that others share, as /var/tmp: a file of another user's (or
// a second name for one) is never written, nor emptied, nor a FIFO of
// theirs fed.
TEST_F(Capture, AFileOfAnotherUsersIsNeverWritten) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
    const std::string mine = dir_.file("mine"), second = dir_.file("second");
    write_text(mine, "mine");
    ASSERT_EQ(::link(mine.c_str(), second.c_str()), 0);
    std::string why;
    EXPECT_FALSE(bvd::capture_start(second, bvd::kDefaultCaptureMax, why));
    EXPECT_EQ(why, "--capture " + second +
                       ": cannot open: it has 2 names, in a folder where others may make names (one "
                       "of them may be another user's)");
    EXPECT_EQ(files::read_file(mine), "mine");

    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    const std::string file = dir_.file("theirs.pcap"), fifo = dir_.file("theirs.fifo");
    ASSERT_EQ(SecondUser::finish(other.start([&] {
                  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                  if (fd < 0 || ::write(fd, "theirs", 6) != 6 || ::fchmod(fd, 0666) != 0) return 1;
                  return ::mkfifo(fifo.c_str(), 0666) == 0 && ::chmod(fifo.c_str(), 0666) == 0 ? 0 : 2;
              })),
              0);
    EXPECT_FALSE(bvd::capture_start(file, bvd::kDefaultCaptureMax, why));
    EXPECT_EQ(why, "--capture " + file + ": cannot open: it belongs to uid " +
                       std::to_string(other.uid()) +
                       ", not to uid 0 (a file of another user's is never written)");
    EXPECT_EQ(files::read_file(file), "theirs");
    // Their FIFO, with a reader of theirs there.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(bvd::capture_start(fifo, bvd::kDefaultCaptureMax, why));
    EXPECT_NE(why.find(": cannot open: it belongs to uid " + std::to_string(other.uid())),
              std::string::npos)
        << why;
    char c;
    EXPECT_EQ(::read(reader, &c, 1), 0) << "something was written into their FIFO";
    ::close(reader);
}

}  // namespace
