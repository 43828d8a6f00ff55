// MTS_CAPTURE: the records that a process's queues leave of what they send
// and receive. A process reads MTS_CAPTURE when it opens its first queue, so
// every case runs in a child of its own; this program opens no queue itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/second_user.h"
#include "tests/support/pcap_file.h"
#include "tests/support/stalled_reader.h"
#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

constexpr uint32_t kOpcode = 2777;
constexpr uint32_t kClientNode = 0x11;
constexpr uint32_t kClientSap = 40000;
const mts_addr kService{kServiceNode, kServiceSap};
const mts_addr kClient{kClientNode, kClientSap};

// Exit statuses of a child's scenario beyond its own results.
constexpr int kChildFailed = 100;

class CaptureTest : public MtsTest {
  protected:
    std::string capture() const { return tmp_ + "/capture.pcap"; }

    // Runs `scenario` in a child whose environment adds `env`; its exit
    // status (128 + the signal when a signal ended it).
    int in_child(const std::map<std::string, std::string> &env,
                 const std::function<int()> &scenario) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20);  // a scenario that hangs fails instead
            for (const auto &[name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::_exit(scenario());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int capturing(const std::function<int()> &scenario) {
        return in_child({{"MTS_CAPTURE", capture()}}, scenario);
    }
};

// A client asks the service once and gets its answer: four messages.
int conversation() {
    const int svc = mts_queue_open(kServiceNode, kServiceSap);
    const int cli = mts_queue_open(kClientNode, kClientSap);
    if (svc < 0 || cli < 0) return kChildFailed;
    mts_msg sent, request, answer;
    if (send_text(cli, kService, kOpcode, "abc", &sent) != 0) return kChildFailed + 1;
    mts_recv_opts any = recv_opts(0, kLongWait);
    if (mts_recv(svc, &request, &any) != 0) return kChildFailed + 2;
    if (mts_reply(svc, &request, "xyz", 3) != 0) return kChildFailed + 3;
    mts_recv_opts mine = recv_opts(mts_rr_token_get(&sent), kLongWait);
    if (mts_recv(cli, &answer, &mine) != 0) return kChildFailed + 4;
    return 0;
}

struct Want {
    unsigned direction;
    mts_addr src, dst;
    bool response;
    std::string message;
};

void expect_records(const std::vector<pcapfile::Record> &got, const std::vector<Want> &want) {
    ASSERT_EQ(got.size(), want.size());
    const uint32_t token = got[0].token();
    EXPECT_NE(token, 0u);
    for (size_t i = 0; i < want.size(); ++i) {
        const pcapfile::Record &r = got[i];
        const Want &w = want[i];
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(r.version(), MTS_CAPTURE_VERSION);
        EXPECT_EQ(r.hdr_len(), MTS_CAPTURE_HDR_LEN);
        EXPECT_EQ(r.direction(), w.direction);
        EXPECT_EQ(r.src_node(), w.src.node);
        EXPECT_EQ(r.src_sap(), w.src.sap);
        EXPECT_EQ(r.dst_node(), w.dst.node);
        EXPECT_EQ(r.dst_sap(), w.dst.sap);
        EXPECT_EQ(r.opcode(), kOpcode);
        EXPECT_EQ(r.token(), token);
        EXPECT_EQ(r.flags(), w.response ? MTS_CAPTURE_FLAG_RESPONSE : 0u);
        EXPECT_EQ(r.error(), 0u);
        EXPECT_EQ(r.message(), w.message);
        EXPECT_EQ(r.orig_len, r.bytes.size());
    }
}

const std::vector<Want> kConversation = {
    {MTS_CAPTURE_SENT, kClient, kService, false, "abc"},
    {MTS_CAPTURE_RECEIVED, kClient, kService, false, "abc"},
    {MTS_CAPTURE_SENT, kService, kClient, true, "xyz"},
    {MTS_CAPTURE_RECEIVED, kService, kClient, true, "xyz"},
};

TEST_F(CaptureTest, EveryMessageSentAndReceivedIsOneRecordOfAPcapFile) {
    ASSERT_EQ(capturing(conversation), 0);
    pcapfile::File f = pcapfile::read(capture());
    ASSERT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(f.magic, 0xA1B2C3D4u);
    EXPECT_EQ(f.version_major, 2);
    EXPECT_EQ(f.version_minor, 4);
    EXPECT_EQ(f.snaplen, MTS_CAPTURE_SNAPLEN);
    EXPECT_EQ(f.linktype, MTS_CAPTURE_LINKTYPE);
    expect_records(f.records, kConversation);
    struct stat st;
    ASSERT_EQ(::stat(capture().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CaptureTest, WithoutTheVariableNothingIsWritten) {
    ASSERT_EQ(in_child({}, conversation), 0);
    EXPECT_NE(::access(capture().c_str(), F_OK), 0);
}

TEST_F(CaptureTest, ProcessesAppendToOneFileWithOneHeader) {
    ASSERT_EQ(capturing(conversation), 0);
    ASSERT_EQ(capturing(conversation), 0);
    pcapfile::File f = pcapfile::read(capture());
    ASSERT_TRUE(f.ok) << f.problem;
    ASSERT_EQ(f.records.size(), 8u);
    expect_records({f.records.begin(), f.records.begin() + 4}, kConversation);
    expect_records({f.records.begin() + 4, f.records.end()}, kConversation);
}

TEST_F(CaptureTest, ASendThatFailedIsRecordedWithItsErrno) {
    ASSERT_EQ(capturing([] {
                  const int cli = mts_queue_open(kClientNode, kClientSap);
                  mts_msg sent;
                  return cli >= 0 && send_text(cli, kService, kOpcode, "lost", &sent) == -1 &&
                                 errno == ENOENT
                             ? 0
                             : kChildFailed;
              }),
              0);
    pcapfile::File f = pcapfile::read(capture());
    ASSERT_TRUE(f.ok) << f.problem;
    ASSERT_EQ(f.records.size(), 1u);
    const pcapfile::Record &r = f.records[0];
    EXPECT_EQ(r.direction(), MTS_CAPTURE_SENT);
    EXPECT_EQ(r.dst_node(), kServiceNode);
    EXPECT_EQ(r.error(), ENOENT);
    EXPECT_EQ(r.message(), "lost");
}

TEST_F(CaptureTest, AResponseThatAnswersNothingIsRecordedBeforeItIsDropped) {
    const std::string rt = rt_;
    ASSERT_EQ(capturing([rt] {
                  const int cli = mts_queue_open(kClientNode, kClientSap);
                  Forged f;
                  f.token = 0x1234;
                  if (cli < 0 || forge(rt, kClient, f, "stray") != 0) return kChildFailed;
                  mts_recv_opts now = recv_opts(0, 0);
                  mts_msg m;
                  return mts_recv(cli, &m, &now) == -1 && errno == ETIMEDOUT ? 0 : kChildFailed + 1;
              }),
              0);
    pcapfile::File f = pcapfile::read(capture());
    ASSERT_TRUE(f.ok) << f.problem;
    ASSERT_EQ(f.records.size(), 1u);
    const pcapfile::Record &r = f.records[0];
    EXPECT_EQ(r.direction(), MTS_CAPTURE_RECEIVED);
    EXPECT_EQ(r.src_node(), kServiceNode);
    EXPECT_EQ(r.dst_sap(), kClientSap);
    EXPECT_EQ(r.token(), 0x1234u);
    EXPECT_EQ(r.flags(), MTS_CAPTURE_FLAG_RESPONSE);
    EXPECT_EQ(r.message(), "stray");
}

// An answer that a full queue refused at once is tried again by its sender:
// only the answers that went out are recorded.
TEST_F(CaptureTest, AnAnswerRefusedByAFullQueueIsNotRecordedUntilItLeaves) {
    // More answers than one connection holds while its reader does not read
    // (and fewer than an exit status counts).
    constexpr int kRequests = 200;
    const int answered = capturing([] {
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        const int cli = mts_queue_open(kClientNode, kClientSap);
        if (svc < 0 || cli < 0) return kChildFailed;
        std::vector<mts_msg> requests(kRequests);
        for (auto &r : requests) {
            mts_msg sent;
            mts_recv_opts any = recv_opts(0, kLongWait);
            if (send_text(cli, kService, kOpcode, "q", &sent) != 0 || mts_recv(svc, &r, &any) != 0)
                return kChildFailed + 1;
        }
        int ok = 0, full = 0;
        for (auto &r : requests) {
            const std::string answer(4096, 'a');
            if (mts_reply_nowait(svc, &r, answer.data(), static_cast<uint32_t>(answer.size())) == 0) ++ok;
            else if (errno == EAGAIN) ++full;
        }
        return full > 0 ? ok : kChildFailed + 2;
    });
    ASSERT_GT(answered, 0);
    ASSERT_LT(answered, kRequests);
    pcapfile::File f = pcapfile::read(capture());
    ASSERT_TRUE(f.ok) << f.problem;
    int answers = 0;
    for (const auto &r : f.records) {
        EXPECT_EQ(r.error(), 0u);
        answers += r.flags() == MTS_CAPTURE_FLAG_RESPONSE;
    }
    EXPECT_EQ(answers, answered);
    EXPECT_EQ(f.records.size(), 2u * kRequests + static_cast<size_t>(answered));
}

// A capture file that holds as many whole records of `record` bytes (16 +
// 32 + the message) as fit in `limit` bytes after its header, and no more.
void expect_full(const std::string &file, uint64_t limit, uint64_t record) {
    pcapfile::File f = pcapfile::read(file);
    ASSERT_TRUE(f.ok) << f.problem;
    EXPECT_LE(f.size, limit);
    EXPECT_EQ(f.records.size(), (limit - 24) / record);
}

TEST_F(CaptureTest, TheFileStopsAtItsSizeLimitWithWholeRecords) {
    const int rc = in_child({{"MTS_CAPTURE", capture()}, {"MTS_CAPTURE_MAX_SIZE", "4096"}}, [] {
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        const int cli = mts_queue_open(kClientNode, kClientSap);
        if (svc < 0 || cli < 0) return kChildFailed;
        const std::string text(100, 'm');
        for (int i = 0; i < 50; ++i) {
            mts_msg sent, got;
            mts_recv_opts any = recv_opts(0, kLongWait);
            if (send_text(cli, kService, kOpcode, text, &sent) != 0 ||
                mts_recv(svc, &got, &any) != 0)
                return kChildFailed + 1;
            mts_drop(svc, &got);
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    expect_full(capture(), 4096, 148);
}

TEST_F(CaptureTest, AFifoWhoseReaderLeftEndsTheCaptureNotTheProcess) {
    const std::string fifo = tmp_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int go[2], opened[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(opened), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MTS_CAPTURE", fifo.c_str(), 1);
        const int cli = mts_queue_open(kClientNode, kClientSap);
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        char c = cli >= 0 && svc >= 0 ? 'y' : 'n';
        if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(kChildFailed);
        for (int i = 0; i < 5; ++i) {
            mts_msg sent, got;
            mts_recv_opts any = recv_opts(0, kLongWait);
            if (send_text(cli, kService, kOpcode, "m", &sent) != 0 ||
                mts_recv(svc, &got, &any) != 0)
                ::_exit(kChildFailed + 1);
            mts_drop(svc, &got);
        }
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    char header[24];
    EXPECT_EQ(::read(reader, header, sizeof header), 24);
    ::close(reader);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child's standard error, in a file of the test's.
void error_into(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

// One byte over a pipe, for the steps of a child and its test.
bool signal_step(int fd) { return ::write(fd, "s", 1) == 1; }
bool await_step(int fd) {
    char c;
    return ::read(fd, &c, 1) == 1;
}

// `count` messages of `size` bytes from a client queue to a service queue
// of the process, each received: two records each.
int messages(int cli, int svc, int count, size_t size) {
    const std::string text(size, 'm');
    for (int i = 0; i < count; ++i) {
        mts_msg sent, got;
        mts_recv_opts any = recv_opts(0, kLongWait);
        if (send_text(cli, kService, kOpcode, text, &sent) != 0 || mts_recv(svc, &got, &any) != 0)
            return kChildFailed + 1;
        mts_drop(svc, &got);
    }
    return 0;
}

// A FIFO whose reader has stopped costs records, never a send's or a
// receive's time: a receive with a short timeout runs out as it should,
// what the reader gets is whole records, and the drops are said once and
// counted when the reader is back.
TEST_F(CaptureTest, AFifoWhoseReaderStopsCostsRecordsNeverASendOrAReceive) {
    constexpr int kBig = 24, kLater = 1;
    const std::string fifo = tmp_ + "/fifo", err = tmp_ + "/stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int start[2], done[2], go[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(go), 0);
    // The child is made before the reader's thread: a child forked beside a
    // running thread may hang in the leak checker on its way out. It starts
    // once the FIFO has its reader, and ends should this process end first.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(start[1]);
        ::close(go[1]);
        if (!await_step(start[0])) ::_exit(kChildFailed + 4);
        ::setenv("MTS_CAPTURE", fifo.c_str(), 1);
        error_into(err);
        const int cli = mts_queue_open(kClientNode, kClientSap);
        const int svc = mts_queue_open(kServiceNode, kServiceSap);
        if (cli < 0 || svc < 0) ::_exit(kChildFailed);
        // 48 records of 64 KiB: far more than the pipe and the backlog hold.
        if (int rc = messages(cli, svc, kBig, MTS_MAX_PAYLOAD)) ::_exit(rc);
        mts_recv_opts soon = recv_opts(0, 10);  // 0.1 s
        mts_msg m;
        if (mts_recv(svc, &m, &soon) != -1 || errno != ETIMEDOUT) ::_exit(kChildFailed + 2);
        if (!signal_step(done[1]) || !await_step(go[0])) ::_exit(kChildFailed + 3);
        // A process that ends as programs do writes what waits for the
        // reader on its way out.
        std::exit(messages(cli, svc, kLater, 10));
    }
    StalledReader reader(StalledReader::fifo_reader(fifo), 24);
    ASSERT_TRUE(signal_step(start[1]));
    ASSERT_TRUE(await_step(done[0]));
    reader.resume();
    ASSERT_TRUE(signal_step(go[1]));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string stream = reader.until_end();
    EXPECT_FALSE(reader.rescued()) << "a write waited for the reader";
    pcapfile::File f = pcapfile::parse(stream);
    ASSERT_TRUE(f.ok) << f.problem;
    const size_t records = 2 * (kBig + kLater);
    ASSERT_LT(f.records.size(), records);
    EXPECT_EQ(f.records.back().message(), std::string(10, 'm'));
    EXPECT_EQ(files::read_file(err),
              "libmts: capture " + fifo +
                  ": its reader does not keep up; records are dropped until it can be written "
                  "again\nlibmts: capture " + fifo + ": " +
                  std::to_string(records - f.records.size()) + " records were dropped\n");
}

// Processes that append to one file share its limit: the file holds as many
// whole records as fit, however many processes write.
TEST_F(CaptureTest, TheSizeLimitHoldsForTheFileNotForEachProcess) {
    constexpr int kProcesses = 30;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            error_into("/dev/null");  // each says once that the file is full
            ::setenv("MTS_CAPTURE", capture().c_str(), 1);
            ::setenv("MTS_CAPTURE_MAX_SIZE", "4096", 1);
            const int cli = mts_queue_open(0x33, 0);
            char c;
            if (cli < 0 || ::read(start[0], &c, 1) != 0) ::_exit(kChildFailed);
            // Sends to nobody: each one record of 16 + 32 + 100 bytes.
            for (int m = 0; m < 10; ++m) {
                mts_msg sent;
                send_text(cli, mts_addr{0x44, 1}, kOpcode, std::string(100, 'p'), &sent);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // all go at once
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_full(capture(), 4096, 148);
}

// A disk that fills up (here a file size limit, which fails a write the
// same way) ends the file on its last whole record, and says why.
TEST_F(CaptureTest, AFullDiskEndsTheFileOnAWholeRecordAndSaysWhy) {
    const std::string err = tmp_ + "/stderr";
    ASSERT_EQ(capturing([err] {
                  error_into(err);
                  std::signal(SIGXFSZ, SIG_IGN);
                  const struct rlimit limit = {1000, 1000};
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  const int cli = mts_queue_open(0x33, 0);
                  if (cli < 0) return kChildFailed;
                  for (int m = 0; m < 20; ++m) {
                      mts_msg sent;
                      send_text(cli, mts_addr{0x44, 1}, kOpcode, std::string(100, 'd'), &sent);
                  }
                  return 0;
              }),
              0);
    expect_full(capture(), 1000, 148);
    EXPECT_EQ(files::read_file(err), "libmts: capture " + capture() +
                                         ": cannot write: File too large; capturing stops, after "
                                         "the last whole record\n");
}

// Root's capture never goes into a file that another user made, not even
// an empty one they left for it to fill.
TEST_F(CaptureTest, AFileOfAnotherUsersIsNeverWritten) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    // A folder that everyone shares, as /var/tmp.
    ASSERT_EQ(::chmod(tmp_.c_str(), 01777), 0);
    ASSERT_EQ(SecondUser::finish(other.start([this] {
                  const int fd = ::open(capture().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                  return fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 1;
              })),
              0);
    const std::string said = tmp_ + "/said";
    ASSERT_EQ(capturing([said] {
                  if (mts_queue_open(kClientNode, kClientSap) != -1 || errno != EPERM)
                      return kChildFailed;
                  files::write_file(said, mts_error_text());
                  return 0;
              }),
              0);
    EXPECT_EQ(files::read_file(said),
              "MTS_CAPTURE=" + capture() + ": cannot open the capture file: it belongs to uid " +
                  std::to_string(other.uid()) +
                  ", not to uid 0 (a file of another user's is never written)");
    struct stat st;
    ASSERT_EQ(::stat(capture().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, other.uid());
}

// A process forked while another of its threads writes a record must find
// the capture's lock free: each child records one send (to nobody), and one
// that hangs is ended by its alarm.
TEST_F(CaptureTest, AChildForkedWhileAThreadWritesCanCaptureToo) {
    ASSERT_EQ(capturing([] {
                  const int svc = mts_queue_open(kServiceNode, kServiceSap);
                  const int cli = mts_queue_open(kClientNode, kClientSap);
                  if (svc < 0 || cli < 0) return kChildFailed;
                  std::atomic<bool> stop{false};
                  std::thread writer([&] {
                      while (!stop.load()) {
                          mts_msg sent, got;
                          mts_recv_opts any = recv_opts(0, kLongWait);
                          if (send_text(cli, kService, kOpcode, "w", &sent) != 0 ||
                              mts_recv(svc, &got, &any) != 0)
                              return;
                          mts_drop(svc, &got);
                      }
                  });
                  int failed = 0;
                  for (int i = 0; i < 100 && !failed; ++i) {
                      const pid_t pid = ::fork();
                      if (pid == 0) {
                          ::alarm(5);
                          const int q = mts_queue_open(0x33, 0);
                          mts_msg sent;
                          const bool lost = q >= 0 && send_text(q, mts_addr{0x44, 1}, kOpcode, "c",
                                                                &sent) == -1 && errno == ENOENT;
                          ::_exit(lost ? 0 : 1);
                      }
                      int status = 0;
                      ::waitpid(pid, &status, 0);
                      failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
                  }
                  stop = true;
                  // The writer may wait for one more message.
                  mts_msg sent;
                  send_text(cli, kService, kOpcode, "end", &sent);
                  writer.join();
                  return failed ? kChildFailed + 1 : 0;
              }),
              0);
    pcapfile::File f = pcapfile::read(capture());
    EXPECT_TRUE(f.ok) << f.problem;
}

struct Refusal {
    const char *name;
    std::map<std::string, std::string> env;  // "@" in a value stands for the test's folder
    int error;
    std::string text;  // what mts_error_text() says, with "@" for the test's folder
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class CaptureRefusal : public CaptureTest, public testing::WithParamInterface<Refusal> {};

std::string at(std::string s, const std::string &dir) {
    for (size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + dir.size()))
        s.replace(i, 1, dir);
    return s;
}

// A capture that cannot be made fails the first queue's open, as a mistyped
// setting does, instead of leaving the process without the capture it asked
// for.
TEST_P(CaptureRefusal, FailsTheFirstOpenAndSaysWhy) {
    const Refusal &c = GetParam();
    std::map<std::string, std::string> env;
    for (const auto &[name, value] : c.env) env[name] = at(value, tmp_);
    files::write_file(tmp_ + "/other", "not a capture at all, but a file of someone's");
    ASSERT_EQ(::mkfifo((tmp_ + "/unread").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((tmp_ + "/target").c_str(), (tmp_ + "/link").c_str()), 0);
    const std::string said = tmp_ + "/said";
    const int error = c.error;
    const int rc = in_child(env, [said, error] {
        if (mts_queue_open(kClientNode, kClientSap) != -1 || errno != error) return kChildFailed;
        files::write_file(said, mts_error_text());
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(files::read_file(said), at(c.text, tmp_));
    EXPECT_EQ(files::read_file(tmp_ + "/other"), "not a capture at all, but a file of someone's");
    EXPECT_NE(::access((tmp_ + "/target").c_str(), F_OK), 0) << "made through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRefusal,
    testing::Values(
        Refusal{
            "NoSuchFolder",
            {{"MTS_CAPTURE", "@/none/c.pcap"}},
            ENOENT,
            "MTS_CAPTURE=@/none/c.pcap: cannot open the capture file: No such file or directory"},
        Refusal{"AFileOfSomethingElse",
                {{"MTS_CAPTURE", "@/other"}},
                EINVAL,
                "MTS_CAPTURE=@/other: the file holds something else than a capture of MTS "
                "messages; it is left as it is (remove it, or name another file)"},
        Refusal{"AFifoThatNobodyReads",
                {{"MTS_CAPTURE", "@/unread"}},
                ENXIO,
                "MTS_CAPTURE=@/unread: cannot open the capture file: a FIFO that nobody reads "
                "(start its reader first)"},
        Refusal{"ASymbolicLink",
                {{"MTS_CAPTURE", "@/link"}},
                ELOOP,
                "MTS_CAPTURE=@/link: cannot open the capture file: it is a symbolic link, which "
                "is never written through"},
        Refusal{"ALimitTooSmall",
                {{"MTS_CAPTURE", "@/c.pcap"}, {"MTS_CAPTURE_MAX_SIZE", "100"}},
                EINVAL,
                "MTS_CAPTURE_MAX_SIZE=100 is not valid: it must be a whole number of bytes from "
                "4096 to 1099511627776"}),
    [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mtstest
