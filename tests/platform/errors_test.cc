// A failure says in words what failed and why (mts_error_text), beside the
// number that errno and mts_errno_get keep: the path it tried, the runtime
// directory in force and what chose it, or the setting that is wrong.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

class ErrorTextTest : public MtsTest {};

::testing::AssertionResult says(const std::string &part) {
    // Copied once, so that the text searched is the text quoted when the part is missing.
    const std::string text = mts_error_text();
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" does not say \"" << part << "\"";
}

TEST_F(ErrorTextTest, ASendThatFindsNobodyNamesThePathItTriedAndTheRuntimeDirectory) {
    // The numbers (ENOENT, ECONNREFUSED) are the exchange tests' concern.
    const int cli = open(0, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    ASSERT_NE(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
    // Both checks read the text of the same failed send, so no other call that can fail may come
    // between the send and them.
    EXPECT_TRUE(says("nothing listens at " + socket_path(rt_, kServiceNode, kServiceSap)));
    EXPECT_TRUE(says("runtime directory " + rt_ + " (set by MTS_RUNTIME_DIR)"));

    // A socket left behind by a queue that is gone.
    const std::string stale = socket_path(rt_, kAltServiceNode, kServiceSap);
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // exists with nobody behind it. SetUp only names rt_ and does not create it, so the calls on
    // cli above have to come before this bind.
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
    ASSERT_NE(send_text(cli, {kAltServiceNode, kServiceSap}, 1, "x", &sent), 0);
    EXPECT_TRUE(says(stale + " is left from a queue that is gone"));

    // Through XDG_RUNTIME_DIR.
    const std::string xdg = tmp_ + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    // SetUp points MTS_RUNTIME_DIR at rt_; it has to go for XDG_RUNTIME_DIR to decide. TearDown
    // puts both back.
    unsetenv("MTS_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    // A new queue is needed here, since cli was opened while rt_ was in force.
    const int elsewhere = open(0, 0);
    ASSERT_GE(elsewhere, 0);
    EXPECT_EQ(send_text(elsewhere, {kServiceNode, kServiceSap}, 1, "x", &sent), -1);
    // Written out instead of built with socket_path, which pins the name's form: the node as eight
    // hex digits, a dot, then the sap in decimal, in a directory mts below the one the variable
    // names.
    EXPECT_TRUE(says("nothing listens at " + xdg + "/mts/fe000000.80"));
    // The parenthesis is left open on purpose: only the start of the explanation is compared.
    EXPECT_TRUE(says("runtime directory " + xdg + "/mts (from XDG_RUNTIME_DIR"));
}

TEST_F(ErrorTextTest, TheTextIsTheCallingThreadsOwn) {
    const int q = open(0, 0);
    ASSERT_GE(q, 0);
    mts_msg sent;
    EXPECT_EQ(send_text(q, {kServiceNode, kServiceSap}, 1, "x", &sent), -1);
    // Taken before the other thread fails on the same queue. If the text belonged to the queue and
    // not to the thread, the comparison after the join would see the other text.
    const std::string mine = mts_error_text();
    std::string theirs;
    std::thread([&] {
        // Static, to keep 65537 bytes off the thread's stack. Only the size matters here, not the
        // contents.
        static char big[MTS_MAX_PAYLOAD + 1];
        mts_msg m;
        EXPECT_EQ(mts_send(q, {kServiceNode, kServiceSap}, 1, big, sizeof big, &m, 0, 0), -1);
        // Read inside the thread, because the main thread cannot ask for another thread's text;
        // the join makes the copy ready to read.
        theirs = mts_error_text();
    }).join();
    EXPECT_EQ(mts_error_text(), mine);
    EXPECT_NE(theirs.find("65537 bytes is more than MTS_MAX_PAYLOAD"), std::string::npos)
        << theirs;
}

// A receive that finds nothing says what it waited for and how long, whether
// the text is asked for at once or after other calls that did not fail, and
// a later failure's text replaces it.
TEST_F(ErrorTextTest, AReceiveThatFindsNothingSaysWhatItWaitedForAndHowLong) {
    const int q = open(0, 0);
    ASSERT_GE(q, 0);
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    const std::string scale = std::to_string(kScaleMs) + " ms";
    mts_msg m;
    mts_recv_opts any = recv_opts(0, 0);
    ASSERT_EQ(mts_recv(q, &m, &any), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(std::string(mts_error_text()), "no message came within 0 timeout units of " + scale);

    mts_msg sent;
    ASSERT_EQ(send_text(q, {kServiceNode, kServiceSap}, 1, "x", &sent), 0);
    // The token is read before the drop, since a dropped message reads as token 0. Nobody answers
    // this request, so the receive below has to run out of time.
    const uint32_t token = mts_rr_token_get(&sent);
    mts_drop(q, &sent);
    mts_recv_opts reply = recv_opts(token, 1);
    ASSERT_EQ(mts_recv(q, &m, &reply), -1);
    EXPECT_EQ(mts_errno_get(q), ETIMEDOUT);
    ASSERT_EQ(next_text(svc, 0), "x");  // a call that succeeds leaves the text as it was
    char want[96];
    // The token is padded to eight hex digits: 0x1f would read 0x0000001f. The scale is appended
    // when comparing.
    std::snprintf(want, sizeof want, "no reply with token 0x%08x came within 1 timeout units of ",
                  static_cast<unsigned>(token));
    EXPECT_EQ(std::string(mts_error_text()), want + scale);
    EXPECT_EQ(std::string(mts_error_text()), want + scale) << "asked for twice";

    ASSERT_EQ(mts_recv(q, &m, &any), -1);
    // Goes to kAltServiceNode because svc listens at the other address, where the send would
    // succeed.
    ASSERT_EQ(send_text(q, {kAltServiceNode, kServiceSap}, 1, "x", &sent), -1);
    EXPECT_TRUE(says("nothing listens at " + socket_path(rt_, kAltServiceNode, kServiceSap)));
}

// One wrong value for one setting; range is the tail of the expected text, the unit together with
// both limits.
struct BadSetting {
    const char *name;
    const char *value;
    const char *range;
};

class BadSettingTest : public MtsTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, IsRefusedWhenAQueueOpensWithItsNameValueAndRange) {
    const BadSetting b = GetParam();
    // Has to precede the open, which is where the setting is refused. TearDown restores the
    // variable for the next case.
    setenv(b.name, b.value, 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // For the value 16M the text reads: MTS_KEEP_MAX_BYTES=16M is not valid: it must be a whole
    // number of bytes from 65536 to 1099511627776.
    EXPECT_TRUE(says(std::string(b.name) + "=" + b.value +
                     " is not valid: it must be a whole number of " + b.range));
}

constexpr char kScale[] = "milliseconds from 1 to 3600000";
constexpr char kMessages[] = "messages from 1 to 16777216";
constexpr char kBytes[] = "bytes from 65536 to 1099511627776";

// The cases step one past both ends of each range, such as 65535 and 1099511627777, and add text
// that merely begins like a number (10ms, 16M, 1e3), a sign, a leading space, and a value too
// large for 64 bits, which must not wrap round into the range.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingTest,
    ::testing::Values(BadSetting{"MTS_TIMEOUT_SCALE_MS", "abc", kScale},
                      BadSetting{"MTS_TIMEOUT_SCALE_MS", "0", kScale},
                      BadSetting{"MTS_TIMEOUT_SCALE_MS", "3600001", kScale},
                      BadSetting{"MTS_TIMEOUT_SCALE_MS", "10ms", kScale},
                      BadSetting{"MTS_TIMEOUT_SCALE_MS", "-5", kScale},
                      BadSetting{"MTS_TIMEOUT_SCALE_MS", " 10", kScale},
                      BadSetting{"MTS_KEEP_MAX_MESSAGES", "0", kMessages},
                      BadSetting{"MTS_KEEP_MAX_MESSAGES", "16777217", kMessages},
                      BadSetting{"MTS_KEEP_MAX_MESSAGES", "99999999999999999999999", kMessages},
                      BadSetting{"MTS_KEEP_MAX_MESSAGES", "1e3", kMessages},
                      BadSetting{"MTS_KEEP_MAX_BYTES", "65535", kBytes},
                      BadSetting{"MTS_KEEP_MAX_BYTES", "16M", kBytes},
                      BadSetting{"MTS_KEEP_MAX_BYTES", "1099511627777", kBytes}));

}  // namespace
}  // namespace mtstest
