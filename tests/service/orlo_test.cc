// The logging sink of the host: whole lines to a file or standard error,
// one write each, and forwarding to syslog(3).
#include <orlo_syslog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stalled_reader.h"
#include "tests/service/second_user.h"
#include "tests/service/temp_dir.h"

// The test program's own syslog(3), which the sink binds to, so that a test
// sees what is forwarded.
namespace {
std::vector<std::pair<int, std::string>> g_forwarded;
}

extern "C" void syslog(int priority, const char *format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_forwarded.emplace_back(priority, buf);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_forwarded.emplace_back(priority, buf);
}

namespace {

// The lines left out in all, as the lines that count them say.
int counted(const std::string &log, const std::string &where) {
    const std::regex count("liborlo: ([0-9]+) lines were left out: " + where +
                           " could not take them at once \\(its reader did not keep up\\)\n");
    int sum = 0;
    for (std::sregex_iterator i(log.begin(), log.end(), count), end; i != end; ++i)
        sum += std::stoi((*i)[1]);
    return sum;
}

class Sink : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = dir_.file("log");
        ::setenv("ORLO_SYSLOG_FILE", file_.c_str(), 1);
        ::unsetenv("ORLO_SYSLOG_FORWARD");
        g_forwarded.clear();
    }
    void TearDown() override {
        ::unsetenv("ORLO_SYSLOG_FILE");
        ::unsetenv("ORLO_SYSLOG_FORWARD");
    }
    TempDir dir_;
    std::string file_;
};

TEST_F(Sink, RendersOneLineIntoTheFile) {
    int n = orlo_syslog(3, "<<%%%s-%d-LIB_MTS_MSG_ERR>> MTS error in %s. %s direction, return code = %d",
                        "LIBBOOTVAR", 3, "svc", "Receiving", -1);
    const std::string line =
        "<<%LIBBOOTVAR-3-LIB_MTS_MSG_ERR>> MTS error in svc. Receiving direction, return code = -1";
    EXPECT_EQ(n, static_cast<int>(line.size()));
    EXPECT_EQ(read_text(file_), line + "\n");
}

TEST_F(Sink, AbsentTextIsRenderedAsNull) {
    const char *volatile absent = nullptr;
    orlo_syslog(6, "in %s. %s, %s", static_cast<const char *>(absent), "x", "no name");
    EXPECT_EQ(read_text(file_), "in (null). x, no name\n");
}

TEST_F(Sink, AppendsLineAfterLine) {
    orlo_syslog(3, "first");
    orlo_syslog(3, "second %u", 2u);
    EXPECT_EQ(read_text(file_), "first\nsecond 2\n");
}

TEST_F(Sink, LongLineIsWrittenWhole) {
    std::string text(5000, 'x');
    EXPECT_EQ(orlo_syslog(3, "%s|", text.c_str()), 5001);
    EXPECT_EQ(read_text(file_), text + "|\n");
}

TEST_F(Sink, NullFormatWritesNothing) {
    const char *volatile format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    EXPECT_EQ(orlo_syslog(3, format), -1);
#pragma GCC diagnostic pop
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Sink, UnwritableFileIsAFailure) {
    ::setenv("ORLO_SYSLOG_FILE", dir_.file("no/such/folder/log").c_str(), 1);
    EXPECT_EQ(orlo_syslog(3, "lost"), -1);
}

TEST_F(Sink, WithoutAFileLinesGoToStandardError) {
    ::unsetenv("ORLO_SYSLOG_FILE");
    std::string captured = dir_.file("stderr");
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    orlo_syslog(4, "to %s", "stderr");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(read_text(captured), "to stderr\n");
}

TEST_F(Sink, ForwardsToSyslogOnlyWhenAsked) {
    orlo_syslog(3, "kept %d", 1);
    ::setenv("ORLO_SYSLOG_FORWARD", "0", 1);
    orlo_syslog(3, "kept %d", 2);
    EXPECT_TRUE(g_forwarded.empty());
    ::setenv("ORLO_SYSLOG_FORWARD", "1", 1);
    orlo_syslog(6, "forwarded %s", "100%");
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].first, LOG_INFO);
    EXPECT_EQ(g_forwarded[0].second, "forwarded 100%");
    EXPECT_EQ(read_text(file_), "kept 1\nkept 2\nforwarded 100%\n");
}

// Lines of many threads never mix: each comes out whole, once.
TEST_F(Sink, ThreadsNeverInterleave) {
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string body(600, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) orlo_syslog(6, "%d:%d:%s", t, i, body.c_str());
        });
    }
    for (auto &th : threads) th.join();
    std::istringstream in(read_text(file_));
    std::map<std::string, int> seen;
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        auto a = line.find(':'), b = line.find(':', a + 1);
        ASSERT_NE(b, std::string::npos) << line.substr(0, 40);
        int t = std::stoi(line.substr(0, a));
        EXPECT_EQ(line.substr(b + 1), std::string(600, static_cast<char>('a' + t))) << line.substr(0, 40);
        ++seen[line.substr(0, b)];
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(Sink, ANewFileIsTheUsersAloneAndALinkIsNeverFollowed) {
    orlo_syslog(6, "first");
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string target = dir_.file("target"), link = dir_.file("link");
    write_text(target, "kept\n");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::setenv("ORLO_SYSLOG_FILE", link.c_str(), 1);
    errno = 0;
    EXPECT_EQ(orlo_syslog(3, "not through the link"), -1);
    EXPECT_EQ(errno, ELOOP);
    // A dangling one is not followed either: nothing is made where it points.
    ASSERT_EQ(::unlink(target.c_str()), 0);
    EXPECT_EQ(orlo_syslog(3, "nor through a dangling one"), -1);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// A line that would wait for the reader of a FIFO is left out, and the next
// line that goes out says how many were.
TEST_F(Sink, AFifoIsNeverWaitedForAndWhatItCouldNotTakeIsCounted) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("ORLO_SYSLOG_FILE", fifo.c_str(), 1);
    // Nobody reads it yet.
    errno = 0;
    EXPECT_EQ(orlo_syslog(3, "nobody reads"), -1);
    EXPECT_EQ(errno, EAGAIN);
    // A reader that does not read: the pipe fills up. Another writer keeps
    // the FIFO open between the lines.
    const int read_end = StalledReader::fifo_reader(fifo);
    const int keeper = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    StalledReader reader(read_end, 0);
    const std::string body(1000, 'l');
    int left_out = 1;
    for (int i = 0; i < 200; ++i) left_out += orlo_syslog(6, "%s", body.c_str()) < 0;
    EXPECT_GT(left_out, 1);
    reader.resume();
    EXPECT_EQ(orlo_syslog(6, "after"), 5);
    ::close(keeper);
    const std::string all = reader.until_end();
    EXPECT_FALSE(reader.rescued());
    // A shorter line may fit where a longer one did not: every line left out
    // is counted once, in the lines that went out after it.
    EXPECT_EQ(counted(all, "ORLO_SYSLOG_FILE=" + fifo), left_out);
    EXPECT_EQ(all.substr(all.size() - 6), "after\n");
}

TEST_F(Sink, StandardErrorIsNeverWaitedFor) {
    ::unsetenv("ORLO_SYSLOG_FILE");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    int left_out = 0;
    {
        StalledReader reader(p[0], 0);
        const std::string body(1000, 'e');
        for (int i = 0; i < 200; ++i) left_out += orlo_syslog(6, "%s", body.c_str()) < 0;
        reader.resume();
        orlo_syslog(6, "flowing again");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        const std::string all = reader.until_end();
        EXPECT_FALSE(reader.rescued());
        EXPECT_EQ(counted(all, "standard error"), left_out);
        EXPECT_EQ(all.substr(all.size() - 14), "flowing again\n");
    }
    EXPECT_GT(left_out, 0);
}

// Root's lines never go into a file that another user could read.
TEST_F(Sink, AFileOfAnotherUsersIsNeverWritten) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    write_text(file_, "theirs\n");
    ASSERT_EQ(::chown(file_.c_str(), other.uid(), other.gid()), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
    errno = 0;
    EXPECT_EQ(orlo_syslog(3, "secret"), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(read_text(file_), "theirs\n");
}

}  // namespace
