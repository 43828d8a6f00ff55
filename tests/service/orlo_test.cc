// The logging sink of the host: whole lines to a file or standard error,
// one write each, and forwarding to syslog(3).
#include "orlo_syslog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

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

}  // namespace
