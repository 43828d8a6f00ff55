// bootvarctl monitor against a bootvard of the test's own: what a monitor
// that reads shows, what one that stops reading costs (itself, never the
// service), and who may attach.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/second_user.h"
#include "tests/support/program.h"
#include "common/monitor/wire.h"
#include "tests/cli/service.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using clitest::TempDir;
using Json = nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(20);

// Where a monitor's standard error goes: a folder that another user may
// write too, made before the monitor starts.
struct ErrorFolder {
    ErrorFolder() { ::chmod(err_.path().c_str(), 0777); }
    TempDir err_;
};

// A bootvarctl monitor running beside the test, in the service's
// environment, its standard error in a file of its own; `as` runs it as
// another user.
class Watching : private ErrorFolder, public clitest::Running {
  public:
    Watching(const Service &svc, const std::vector<std::string> &args, const As &as = {})
        : Running(args, -1, err_.file("err"), &svc.env(), as) {}
    std::string err() const { return clitest::read_file(err_.file("err")); }
    // Reads its output up to the first line that holds `text`; how many
    // lines it read, that one included, or 0 when none came.
    size_t lines_until(const std::string &text) {
        for (size_t n = 1;; ++n) {
            const auto line = lines(1);
            if (line.empty()) return 0;
            if (line[0].find(text) != std::string::npos) return n;
        }
    }
};

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the service's log says that `n` monitors have attached in all.
bool attached(const Service &svc, size_t n) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (occurrences(svc.log(), ") attached") < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const std::regex kIsSetRequest(
    "#1 .* received 0x00000000:[0-9]+ -> 0xFE000000:80 boot-variable request token=0x[0-9A-F]{8} "
    "type=2 \\(is-set\\) name=\"BOOT\" selector=0");
const std::regex kIsSetReply(
    "#2 .* sent 0xFE000000:80 -> 0x00000000:[0-9]+ boot-variable reply .* is_set=1; reply to "
    "#1 after [0-9]+ us");

TEST(Monitor, ShowsEveryMessageAsDecodeDoesUntilTheCount) {
    Service svc;
    ASSERT_TRUE(svc.running());
    {
        Watching m(svc, {"monitor", "--count", "4"});
        ASSERT_TRUE(attached(svc, 1)) << svc.log();
        EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
        EXPECT_EQ(svc.ctl({"get-uri", "NOPE"}).exit, 3);
        const auto got = m.lines(4);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_TRUE(std::regex_match(got[0], kIsSetRequest)) << got[0];
        EXPECT_TRUE(std::regex_match(got[1], kIsSetReply)) << got[1];
        EXPECT_NE(got[3].find("#4 "), std::string::npos) << got[3];
        EXPECT_NE(got[3].find("get-uri"), std::string::npos) << got[3];
        EXPECT_NE(got[3].find("BOOTVARD_UNKNOWN_VAR"), std::string::npos) << got[3];
        EXPECT_EQ(m.wait(), 0);
        EXPECT_NE(m.err().find("bootvarctl: monitor: attached to bootvard (pid "), std::string::npos)
            << m.err();
    }
    {
        // JSON, as decode --json; and the same messages as a capture.
        TempDir dir;
        const std::string file = dir.file("m.pcap");
        Watching m(svc, {"--json", "monitor", "--count", "2", "--pcap", file});
        ASSERT_TRUE(attached(svc, 2)) << svc.log();
        EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
        const auto got = m.lines(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(m.wait(), 0);
        const Json request = Json::parse(got[0]), reply = Json::parse(got[1]);
        EXPECT_EQ(request["frame"], 1);
        EXPECT_EQ(request["direction"], "received");
        EXPECT_EQ(request["type_name"], "is-set");
        EXPECT_EQ(reply["direction"], "sent");
        EXPECT_EQ(reply["is_set"], 1);
        EXPECT_EQ(reply["request_frame"], 1);
        const Outcome decoded = clitest::bootvarctl(svc.env(), {"--json", "decode", file});
        EXPECT_EQ(decoded.exit, 0) << decoded.err;
        EXPECT_EQ(decoded.out, got[0] + "\n" + got[1] + "\n");
    }
}

// A monitor that stops reading costs itself messages: the service answers
// every request as before, says once that the monitor does not keep up and
// how many it missed, and the monitor, reading again, says the same number.
TEST(Monitor, AMonitorThatStopsReadingCostsItMessagesNotTheService) {
    constexpr int kRequests = 4000;  // 8000 messages, more than a connection holds
    Service svc;
    ASSERT_TRUE(svc.running());
    Watching m(svc, {"monitor"});
    ASSERT_TRUE(attached(svc, 1)) << svc.log();
    ASSERT_EQ(::kill(m.pid(), SIGSTOP), 0);
    std::vector<std::string> many;
    for (int i = 0; i < kRequests; ++i) many.insert(many.end(), {"is-set", "BOOT"});
    TempDir dir;
    const Outcome r = svc.ctl_to(dir.file("out").c_str(), many);
    EXPECT_EQ(r.exit, 0) << r.err.substr(0, 500);
    EXPECT_EQ(occurrences(clitest::read_file(dir.file("out")), "BOOT is set"),
              static_cast<size_t>(kRequests));
    ASSERT_EQ(::kill(m.pid(), SIGCONT), 0);
    // Once it has read what it holds, the next message comes after the
    // count of those it missed.
    const std::string log_before = svc.log();
    ASSERT_NE(log_before.find("does not keep up: messages are not sent to it until it reads again"),
              std::string::npos)
        << log_before;
    EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
    const std::regex not_sent("keeps up again: ([0-9]+) messages were not sent to it");
    std::string missed;
    for (int i = 0; i < 200 && missed.empty(); ++i) {
        const std::string log = svc.log();
        std::smatch found;
        if (std::regex_search(log, found, not_sent)) {
            missed = found[1];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i % 20 == 19) {
            EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
        }
    }
    ASSERT_FALSE(missed.empty()) << svc.log();
    // The last request and its reply are the last messages that the
    // monitor shows.
    EXPECT_EQ(svc.ctl({"get-uri", "LAST"}).exit, 3);
    const size_t shown = m.lines_until("name=\"LAST\"") + m.lines(1).size();
    ::kill(m.pid(), SIGINT);
    EXPECT_EQ(m.wait(), 0);
    const std::string said = m.err();
    EXPECT_NE(said.find("bootvarctl: monitor: " + missed +
                        " messages were not shown: the monitor did not read them in time"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("bootvarctl: monitor: " + std::to_string(shown) + " messages shown, " +
                        missed + " not shown"),
              std::string::npos)
        << said;
    EXPECT_EQ(occurrences(svc.log(), "does not keep up"), 1u);
}

// Root, the service's user and the members of the group it serves may
// watch; a user outside the group cannot reach the service, and bootvard
// turns away one that reaches its socket all the same.
TEST(Monitor, OnlyThoseWhoMayWatchAttach) {
    SecondUser member, outsider;
    if (!member.available()) GTEST_SKIP() << member.why_not();
    ASSERT_TRUE(outsider.available()) << outsider.why_not();
    const struct group *g = ::getgrgid(member.gid());
    ASSERT_NE(g, nullptr);
    const std::string group = g->gr_name;
    Service svc({"--group", group});
    ASSERT_TRUE(svc.running());
    const std::string rt = svc.env().runtime_dir;
    ASSERT_EQ(::chmod(rt.substr(0, rt.rfind('/')).c_str(), 0711), 0);
    {
        Watching m(svc, {"monitor", "--count", "2"},
                   [&](const std::function<int()> &body) { return member.start(body); });
        ASSERT_TRUE(attached(svc, 1)) << svc.log();
        EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
        const auto got = m.lines(2);
        ASSERT_EQ(got.size(), 2u) << m.err();
        EXPECT_TRUE(std::regex_match(got[0], kIsSetRequest)) << got[0];
        EXPECT_EQ(m.wait(), 0) << m.err();
    }
    {
        Watching m(svc, {"monitor"},
                   [&](const std::function<int()> &body) { return outsider.start(body); });
        EXPECT_EQ(m.wait(), 4);
        // The group by its name, as the service was told it.
        EXPECT_NE(m.err().find("shared with group " + group + " (gid " + std::to_string(member.gid()) +
                               "), which uid " + std::to_string(outsider.uid()) + " is not in"),
                  std::string::npos)
            << m.err();
    }
    // The directory and the socket opened to everyone: bootvard itself
    // turns the outsider away.
    const std::string socket = rt + "/" + bvmon::socket_name(0xFE000000u, 80);
    ASSERT_EQ(::chmod(rt.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    TempDir said;
    ::chmod(said.path().c_str(), 0777);
    const std::string file = said.file("said");
    const int rc = SecondUser::finish(outsider.start([&] {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
        char buf[512] = {};
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        bvmon::Header h{};
        if (n < static_cast<ssize_t>(sizeof h)) return 2;
        std::memcpy(&h, buf, sizeof h);
        if (h.kind != bvmon::kRefused) return 3;
        clitest::write_file(file, buf + sizeof h);
        return 0;
    }));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(clitest::read_file(file), "uid " + std::to_string(outsider.uid()) +
                                            " may not watch: only root and uid 0 and the members "
                                            "of group " + g->gr_name + " may watch this bootvard");
    EXPECT_NE(svc.log().find("turned away"), std::string::npos) << svc.log();
}

}  // namespace
