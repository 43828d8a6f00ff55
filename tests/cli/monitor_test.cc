// bootvarctl monitor against a bootvard of the test's own: what a monitor
// that reads shows, what one that stops reading costs (itself, never the
// service), and who may attach.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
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

// Waits until the service's log holds `text`.
bool said(const Service &svc, const std::string &text) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (svc.log().find(text) == std::string::npos) {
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
        // With --count it ends by itself, and says so.
        EXPECT_NE(m.err().find("); stops after 4 messages, or with Ctrl-C\n"), std::string::npos)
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

// The frame number that a monitor's line or JSON object starts with.
uint64_t frame_of(const std::string &line, bool json) {
    if (json) return Json::parse(line)["frame"].get<uint64_t>();
    return line.starts_with("#") ? std::stoull(line.substr(1)) : 0;
}

// Match rules pick messages by operation, name, selector, result,
// direction and client; a key given twice is either, different keys both,
// and a reply is picked with its request's operation, name and selector.
// The same requests are made for each row, so that the frames a monitor
// shows (numbered as the monitor received them, shown or not) say which
// messages the rules matched, in text and in JSON alike.
TEST(Monitor, MatchRulesPickTheMessagesShown) {
    Service svc;
    ASSERT_TRUE(svc.running());
    // #1 #2: is-set BOOT, selector 0, from node 0, answered ok
    // #3 #4: get-uri NOPE, answered BOOTVARD_UNKNOWN_VAR
    // #5 #6: is-set BOOT_IMAGE, selector 3, from node 4, answered ok
    // #7 #8: check-var LOADER=flash0:/x (name LOADER), selector 3, answered ok
    //        (value 0)
    // #9 #10: check-image BOOT=x.bin (an image's name, no variable's)
    const auto requests = [&] {
        EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
        EXPECT_EQ(svc.ctl({"get-uri", "NOPE"}).exit, 3);
        EXPECT_EQ(svc.ctl({"--node", "4", "is-set", "BOOT_IMAGE", "--selector", "3"}).exit, 0);
        EXPECT_EQ(svc.ctl({"check-var", "LOADER=flash0:/x", "--selector", "3"}).exit, 1);
        svc.ctl({"check-image", "BOOT=x.bin"});
    };
    constexpr uint64_t kFramesARound = 10;
    struct Row {
        std::vector<std::string> rules;
        std::vector<uint64_t> frames;
    };
    const std::vector<Row> rows = {
        {{"op=get-uri"}, {3, 4}},
        {{"op=is-set"}, {1, 2, 5, 6}},
        {{"op=boot-variable"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {{"name=BOOT"}, {1, 2}},
        {{"name=BOOT*"}, {1, 2, 5, 6}},
        {{"name=*_*"}, {5, 6}},
        {{"name=?OO?"}, {1, 2}},
        // The failed reply carries no name: it is matched by its request's.
        {{"name=NOPE"}, {3, 4}},
        {{"selector=3"}, {5, 6, 7, 8}},
        {{"selector=0x0"}, {1, 2, 3, 4}},
        {{"result=ok"}, {2, 6, 8, 10}},
        {{"result=failed"}, {4}},
        {{"result=BOOTVARD_UNKNOWN_VAR"}, {4}},
        {{"result=0x40460003"}, {4}},
        {{"result=BOOTVARD_NOT_SET", "result=BOOTVARD_UNKNOWN_VAR"}, {4}},
        {{"direction=sent"}, {2, 4, 6, 8, 10}},
        {{"direction=received"}, {1, 3, 5, 7, 9}},
        {{"client=4"}, {5, 6}},
        {{"client=4", "client=0:1"}, {5, 6}},  // the SAP counts
        {{"client=0x00000000"}, {1, 2, 3, 4, 7, 8, 9, 10}},
        // The same key twice: either.
        {{"name=BOOT", "name=LOADER"}, {1, 2, 7, 8}},
        {{"op=get-uri", "op=check-var"}, {3, 4, 7, 8}},
        // Different keys: both.
        {{"name=BOOT*", "selector=3"}, {5, 6}},
        {{"op=is-set", "op=get-uri", "direction=received", "client=0"}, {1, 3}},
        {{"result=ok", "name=B*"}, {2, 6}},
    };
    size_t monitors = 0;
    for (const Row &row : rows) {
        // The requests are made twice; a monitor counts one frame more than
        // the row's, so that it ends on the first that the rules match in
        // the second round, and any other one of the first round shows.
        const std::vector<uint64_t> want = [&] {
            std::vector<uint64_t> w = row.frames;
            w.push_back(row.frames.front() + kFramesARound);
            return w;
        }();
        std::vector<std::string> args = {"monitor", "--count", std::to_string(want.size())};
        for (const std::string &r : row.rules) args.insert(args.end(), {"--match", r});
        std::vector<std::string> json_args = args;
        json_args.insert(json_args.begin(), "--json");
        Watching as_text(svc, args), as_json(svc, json_args);
        monitors += 2;
        ASSERT_TRUE(attached(svc, monitors)) << svc.log();
        requests();
        requests();
        for (auto [m, json] : {std::pair{&as_text, false}, std::pair{&as_json, true}}) {
            std::vector<uint64_t> frames;
            std::string shown;
            for (const std::string &line : m->lines(want.size())) {
                frames.push_back(frame_of(line, json));
                shown += line + "\n";
            }
            EXPECT_EQ(frames, want) << clitest::joined(row.rules) << (json ? " (json)" : "") << ":\n"
                                    << shown;
            EXPECT_EQ(m->wait(), 0) << clitest::joined(row.rules);
        }
    }
}

// What the rules leave out is not written to the capture either: the
// capture holds the messages shown, and --count counts them.
TEST(Monitor, MatchRulesHoldForTheCaptureToo) {
    Service svc;
    ASSERT_TRUE(svc.running());
    TempDir dir;
    const std::string file = dir.file("m.pcap");
    Watching m(svc, {"monitor", "--count", "2", "--match", "name=LOADER", "--match",
                     "direction=sent", "--pcap", file});
    ASSERT_TRUE(attached(svc, 1)) << svc.log();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
        EXPECT_EQ(svc.ctl({"check-var", "LOADER=flash0:/x"}).exit, 1);
    }
    const auto got = m.lines(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frame_of(got[0], false), 4u) << got[0];
    EXPECT_EQ(frame_of(got[1], false), 8u) << got[1];
    EXPECT_EQ(m.wait(), 0);
    const Outcome decoded = clitest::bootvarctl(svc.env(), {"--json", "decode", file});
    EXPECT_EQ(decoded.exit, 0) << decoded.err;
    std::vector<Json> frames;
    std::istringstream lines(decoded.out);
    for (std::string line; std::getline(lines, line);) frames.push_back(Json::parse(line));
    ASSERT_EQ(frames.size(), 2u) << decoded.out;
    for (const Json &f : frames) {
        EXPECT_EQ(f["direction"], "sent") << f;
        EXPECT_EQ(f["type_name"], "check-var") << f;
        EXPECT_EQ(f["name"], "LOADER") << f;
    }
}

// A rule that is malformed is a usage error, said in text and in JSON,
// before the monitor attaches.
TEST(Monitor, AMalformedMatchRuleIsAUsageError) {
    Service svc;
    ASSERT_TRUE(svc.running());
    const struct {
        std::string rule, says;
    } rows[] = {
        {"op", "'op' is no rule KEY=VALUE; the keys are op, name, selector, result, direction or client"},
        {"colour=red", "'colour=red': no key 'colour'; the keys are op"},
        {"name=", "'name=': the value is empty"},
        {"op=set-uri", "'op=set-uri': no operation 'set-uri'; the operations are boot-variable"},
        {"selector=-1", "'selector=-1': the selector is a number from 0 to 4294967295"},
        {"selector=4294967296", "'selector=4294967296': the selector is a number from 0 to 4294967295"},
        {"result=fine", "'result=fine': a result is ok, failed, a status's name"},
        {"direction=both", "'direction=both': the direction is sent or received"},
        {"client=0x11:x", "'client=0x11:x': a client is its queue's node, or NODE:SAP"},
    };
    for (const auto &row : rows) {
        const Outcome text = svc.ctl({"monitor", "--match", "op=get-uri", "--match", row.rule});
        EXPECT_EQ(text.exit, 2) << row.rule;
        EXPECT_NE(text.err.find("bootvarctl: monitor: --match: " + row.says), std::string::npos)
            << text.err;
        EXPECT_NE(text.err.find("Try 'bootvarctl monitor --help'."), std::string::npos) << text.err;
        const Outcome json = svc.ctl({"--json", "monitor", "--match=" + row.rule});
        EXPECT_EQ(json.exit, 2) << row.rule;
        const Json j = Json::parse(json.out);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["exit"], 2);
        EXPECT_NE(j["error"].get<std::string>().find("--match: " + row.says), std::string::npos) << j;
    }
    EXPECT_EQ(occurrences(svc.log(), ") attached"), 0u) << svc.log();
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
        // A member watches its own user's traffic (AMemberSeesOnlyItsOwnUsersTraffic).
        Watching m(svc, {"monitor", "--count", "2"},
                   [&](const std::function<int()> &body) { return member.start(body); });
        ASSERT_TRUE(attached(svc, 1)) << svc.log();
        Watching asks(svc, {"is-set", "BOOT"},
                      [&](const std::function<int()> &body) { return member.start(body); });
        EXPECT_EQ(asks.wait(), 0) << asks.err();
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


// The monitors' socket of a service.
std::string monitor_socket(const Service &svc) {
    return svc.env().runtime_dir + "/" + bvmon::socket_name(0xFE000000u, 80);
}

// A connection to the monitors' socket; -1 when it cannot be made.
int connect_monitor(const std::string &socket) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// What bootvard says first on a monitor's connection, within the patience:
// "hello", "refused: " and its words, or "nothing".
std::string first_word(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[600] = {};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1)
        return "nothing";
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    bvmon::Header h{};
    if (n < static_cast<ssize_t>(sizeof h)) return "nothing";
    std::memcpy(&h, buf, sizeof h);
    if (h.kind == bvmon::kHello) return "hello";
    if (h.kind == bvmon::kRefused) return "refused: " + std::string(buf + sizeof h);
    return "kind " + std::to_string(h.kind);
}

// Starts `body` in a child that is `user`, a member of `group` beside its
// own (a supplementary group, as the kernel tells it for a connection).
pid_t start_in_group(const SecondUser &user, gid_t group, const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(1, &group) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0)
        ::_exit(255);
    ::_exit(body());
}

// A child that holds connections to the monitors' socket until the test
// ends: it makes `count` of them, writes what bootvard said first on each
// into `file` (a line each, the file whole once it is there) and waits.
class Holding {
  public:
    using Start = std::function<pid_t(const std::function<int()> &)>;
    Holding(const Start &start, const std::string &socket, int count, const std::string &file)
        : file_(file) {
        pid_ = start([&] {
            std::string said;
            for (int i = 0; i < count; ++i) {
                const int fd = connect_monitor(socket);
                said += (fd < 0 ? std::string("no connection") : first_word(fd)) + "\n";
            }
            clitest::write_file(file + ".part", said);
            if (::rename((file + ".part").c_str(), file.c_str()) != 0) return 1;
            for (;;) ::pause();
        });
    }
    ~Holding() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Holding(const Holding &) = delete;
    Holding &operator=(const Holding &) = delete;
    // What bootvard said on each connection, once the child has written it.
    std::vector<std::string> said() const {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (::access(file_.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::string> lines;
        std::string text = clitest::read_file(file_);
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }

  private:
    std::string file_;
    pid_t pid_ = -1;
};

// A member's monitor is a receipt of what the service receives and sends:
// it shows only the messages of its own user (requests and the replies to
// them), never root's nor another member's; root's monitor shows them all.
TEST(Monitor, AMemberSeesOnlyItsOwnUsersTraffic) {
    SecondUser a, b;
    if (!a.available()) GTEST_SKIP() << a.why_not();
    ASSERT_TRUE(b.available()) << b.why_not();
    const struct group *g = ::getgrgid(a.gid());
    ASSERT_NE(g, nullptr);
    Service svc({"--group", g->gr_name});
    ASSERT_TRUE(svc.running());
    const std::string rt = svc.env().runtime_dir;
    ASSERT_EQ(::chmod(rt.substr(0, rt.rfind('/')).c_str(), 0711), 0);
    const Watching::As as_a = [&](const std::function<int()> &body) { return a.start(body); };
    const Watching::As as_b = [&](const std::function<int()> &body) {
        return start_in_group(b, a.gid(), body);
    };
    Watching root_sees(svc, {"monitor", "--count", "6"});
    Watching a_sees(svc, {"monitor", "--count", "2"}, as_a);
    Watching b_sees(svc, {"monitor", "--count", "2"}, as_b);
    ASSERT_TRUE(attached(svc, 3)) << svc.log();
    EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
    {
        Watching asks(svc, {"is-set", "OTHER"}, as_b);
        EXPECT_EQ(asks.wait(), 1) << asks.err();
    }
    {
        Watching asks(svc, {"get-uri", "LAST"}, as_a);
        EXPECT_EQ(asks.wait(), 3) << asks.err();
    }
    const auto everything = root_sees.lines(6);
    ASSERT_EQ(everything.size(), 6u) << root_sees.err();
    const auto of_a = a_sees.lines(2), of_b = b_sees.lines(2);
    ASSERT_EQ(of_a.size(), 2u) << a_sees.err();
    ASSERT_EQ(of_b.size(), 2u) << b_sees.err();
    struct Case {
        const std::vector<std::string> &shown;
        std::vector<std::string> expected;  // what each line holds, in order
    } cases[] = {
        {everything,
         {"is-set", "is_set=1", "name=\"OTHER\"", "is_set=0", "name=\"LAST\"", "BOOTVARD_UNKNOWN_VAR"}},
        {of_b, {"boot-variable request", "boot-variable reply"}},
        {of_a, {"boot-variable request", "boot-variable reply"}},
    };
    for (const Case &c : cases)
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NE(c.shown[i].find(c.expected[i]), std::string::npos) << c.shown[i];
    EXPECT_NE(of_b[0].find("name=\"OTHER\""), std::string::npos) << of_b[0];
    EXPECT_NE(of_b[1].find("is_set=0; reply to #1"), std::string::npos) << of_b[1];
    EXPECT_NE(of_a[0].find("name=\"LAST\""), std::string::npos) << of_a[0];
    EXPECT_NE(of_a[1].find("BOOTVARD_UNKNOWN_VAR"), std::string::npos) << of_a[1];
    EXPECT_EQ(root_sees.wait(), 0);
    EXPECT_EQ(a_sees.wait(), 0);
    EXPECT_EQ(b_sees.wait(), 0);
}

// The members of the group served share the monitors' slots but those kept
// for root: each member watches with 4 monitors at most, all of them with
// 12, and root still attaches 4 more when they hold all theirs.
TEST(Monitor, MembersShareTheSlotsThatRootDoesNotKeep) {
    SecondUser users[4];
    for (const SecondUser &u : users)
        if (!u.available()) GTEST_SKIP() << u.why_not();
    const gid_t group = users[0].gid();
    const struct group *g = ::getgrgid(group);
    ASSERT_NE(g, nullptr);
    Service svc({"--group", g->gr_name});
    ASSERT_TRUE(svc.running());
    const std::string rt = svc.env().runtime_dir;
    ASSERT_EQ(::chmod(rt.substr(0, rt.rfind('/')).c_str(), 0711), 0);
    TempDir said;
    ::chmod(said.path().c_str(), 0777);
    const std::string hello = "hello";
    auto member_full = [](const SecondUser &u) {
        return "refused: uid " + std::to_string(u.uid()) +
               " watches with 4 monitors already, as many as one user may";
    };
    const std::string members_full =
        "refused: 12 monitors of the group's members watch already, as many as they may; the other "
        "4 are kept for root";
    struct Case {
        int user;  // index in users, or -1: root
        std::vector<std::string> expected;
    } cases[] = {
        {0, {hello, hello, hello, hello, member_full(users[0])}},
        {1, {hello, hello, hello, hello, member_full(users[1])}},
        {2, {hello, hello, hello, hello, member_full(users[2])}},
        {3, {members_full}},
        {-1, {hello, hello, hello, hello, "refused: 16 monitors watch already, as many as may"}},
    };
    std::vector<std::unique_ptr<Holding>> holders;
    for (const Case &c : cases) {
        const Holding::Start start = [&](const std::function<int()> &body) -> pid_t {
            if (c.user < 0) {
                const pid_t pid = ::fork();
                if (pid == 0) ::_exit(body());
                return pid;
            }
            return start_in_group(users[c.user], group, body);
        };
        holders.push_back(std::make_unique<Holding>(start, monitor_socket(svc),
                                                    static_cast<int>(c.expected.size()),
                                                    said.file("said" + std::to_string(c.user + 1))));
        EXPECT_EQ(holders.back()->said(), c.expected) << "user " << c.user;
    }
}

// Attempts to attach that bootvard turns away are logged within the limit
// on the lines that others provoke: the rest counted in one line that names
// the user who provoked them.
TEST(Monitor, MonitorsTurnedAwayAreLoggedWithinTheLimitNamingTheUser) {
    constexpr int kAttempts = 500;
    SecondUser member;
    if (!member.available()) GTEST_SKIP() << member.why_not();
    const struct group *g = ::getgrgid(member.gid());
    ASSERT_NE(g, nullptr);
    Service svc({"--group", g->gr_name});
    ASSERT_TRUE(svc.running());
    const std::string rt = svc.env().runtime_dir;
    ASSERT_EQ(::chmod(rt.substr(0, rt.rfind('/')).c_str(), 0711), 0);
    TempDir said;
    ::chmod(said.path().c_str(), 0777);
    const Holding::Start as_member = [&](const std::function<int()> &body) {
        return member.start(body);
    };
    Holding four(as_member, monitor_socket(svc), 4, said.file("held"));
    ASSERT_EQ(four.said(), std::vector<std::string>(4, "hello"));
    const std::string socket = monitor_socket(svc);
    ASSERT_EQ(SecondUser::finish(member.start([&] {
                  for (int i = 0; i < kAttempts; ++i) {
                      const int fd = connect_monitor(socket);
                      if (fd < 0 || first_word(fd).rfind("refused: ", 0) != 0) return 1;
                      ::close(fd);
                  }
                  return 0;
              })),
              0);
    // Each attempt is a line written or one counted, once the count is due.
    const std::regex left_out("([0-9]+) more lines about monitors left out \\(at most 10 a second "
                              "are written\\): ([0-9]+) about uid " +
                              std::to_string(member.uid()) + "\n");
    size_t written = 0, counted = 0;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        const std::string log = svc.log();
        written = occurrences(log, ") turned away: uid " + std::to_string(member.uid()) +
                                       " watches with 4 monitors already");
        counted = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), left_out), end; it != end; ++it) {
            EXPECT_EQ((*it)[1], (*it)[2]) << it->str();
            counted += std::stoul((*it)[2]);
        }
        if (written + counted >= kAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(written + counted, static_cast<size_t>(kAttempts)) << svc.log().substr(0, 2000);
    EXPECT_GT(counted, 0u);
    EXPECT_LT(written, static_cast<size_t>(kAttempts));
}

// The descriptors of process `pid` that its epoll sets watch.
std::vector<int> watched_by_epoll(pid_t pid) {
    std::vector<int> fds;
    std::error_code e;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", e)) {
        const std::string info = clitest::read_file(entry.path());
        for (size_t at = info.find("tfd:"); at != std::string::npos; at = info.find("tfd:", at + 1))
            fds.push_back(std::atoi(info.c_str() + at + 4));
    }
    return fds;
}

// The descriptor of process `pid` that listens at the socket `path`, or -1.
int listening_at(pid_t pid, const std::string &path) {
    // /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; the
    // flag 00010000 marks a listening socket.
    const std::string table = clitest::read_file("/proc/net/unix");
    std::string inode;
    for (size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = table.substr(at, nl - at);
        char num[32], flags[16], node[32], where[512] = {};
        unsigned ref, proto, type, st;
        if (std::sscanf(line.c_str(), "%31s %x %x %15s %x %x %31s %511s", num, &ref, &proto, flags,
                        &type, &st, node, where) == 8 &&
            where == path && (std::strtoul(flags, nullptr, 16) & 0x10000) != 0)
            inode = node;
    }
    if (inode.empty()) return -1;
    std::error_code e;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e)) {
        char link[64] = {};
        if (::readlink(entry.path().c_str(), link, sizeof link - 1) > 0 &&
            std::string(link) == "socket:[" + inode + "]")
            return std::atoi(entry.path().filename().c_str());
    }
    return -1;
}

// Out of descriptors, a monitor that connects cannot be taken: the
// monitors' socket leaves bootvard's set instead of keeping its loop busy,
// and it is looked at again a moment later, so that the monitor attaches
// once descriptors are there again.
TEST(Monitor, OutOfDescriptorsTheMonitorsSocketWaitsOutOfTheSet) {
    Service svc;
    ASSERT_TRUE(svc.running());
    const pid_t pid = svc.pid();
    const int listening = listening_at(pid, monitor_socket(svc));
    ASSERT_GE(listening, 0);
    auto watched = [&] {
        const auto fds = watched_by_epoll(pid);
        return std::find(fds.begin(), fds.end(), listening) != fds.end();
    };
    ASSERT_TRUE(watched());
    // Once a monitor has come and gone, bootvard serves, and its
    // descriptors stay as they are.
    const int first = connect_monitor(monitor_socket(svc));
    ASSERT_EQ(first_word(first), "hello");
    ::close(first);
    ASSERT_TRUE(said(svc, "(pid " + std::to_string(::getpid()) + ") left")) << svc.log();
    // Its limit at its lowest free descriptor: nothing more can be opened.
    int lowest = 0;
    while (::access(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(lowest)).c_str(), F_OK) == 0)
        ++lowest;
    struct rlimit was{}, low{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &was), 0);
    low = {static_cast<rlim_t>(lowest), was.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    const int fd = connect_monitor(monitor_socket(svc));
    ASSERT_GE(fd, 0);
    // Out of the set, but for the moments in which it is looked at again.
    bool left = false;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !left && std::chrono::steady_clock::now() < until;)
        if (!(left = !watched())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(left) << "the monitors' socket stays in bootvard's set";
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &was, nullptr), 0);
    EXPECT_EQ(first_word(fd), "hello");
    EXPECT_TRUE(attached(svc, 2)) << svc.log();
    EXPECT_TRUE(watched());
    ::close(fd);
}

// A monitor that resumes after a burst that it could not take is told at
// once how many messages it missed, without waiting for another message to
// come: in text on standard error, with --json also in its stream, after
// the frames it showed.
TEST(Monitor, AMonitorIsToldWhatItMissedAsSoonAsItReadsAgain) {
    constexpr int kRequests = 4000;  // 8000 messages, more than a connection holds
    Service svc;
    ASSERT_TRUE(svc.running());
    Watching text(svc, {"monitor"});
    Watching json(svc, {"--json", "monitor"});
    ASSERT_TRUE(attached(svc, 2)) << svc.log();
    ASSERT_EQ(::kill(text.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(json.pid(), SIGSTOP), 0);
    std::vector<std::string> many;
    for (int i = 0; i < kRequests; ++i) many.insert(many.end(), {"is-set", "BOOT"});
    TempDir dir;
    EXPECT_EQ(svc.ctl_to(dir.file("out").c_str(), many).exit, 0);
    ASSERT_EQ(::kill(text.pid(), SIGCONT), 0);
    ASSERT_EQ(::kill(json.pid(), SIGCONT), 0);
    // No message comes any more: the count comes all the same, after the
    // frames that the monitor could take.
    size_t frames = 0;
    std::string gap;
    for (auto line = json.lines(1); !line.empty() && gap.empty(); line = json.lines(1)) {
        if (line[0].find("\"not_shown\"") != std::string::npos)
            gap = line[0];
        else
            EXPECT_EQ(Json::parse(line[0])["frame"], ++frames) << line[0];
    }
    ASSERT_FALSE(gap.empty()) << json.err();
    const Json said_gap = Json::parse(gap);
    EXPECT_EQ(said_gap["after_frame"], frames);
    EXPECT_EQ(said_gap["why"], "the monitor did not read them in time");
    const std::regex told("bootvarctl: monitor: ([0-9]+) messages were not shown: the monitor did "
                          "not read them in time\n");
    std::smatch found;
    const std::string json_err = json.err();
    ASSERT_TRUE(std::regex_search(json_err, found, told)) << json_err;
    const size_t missed = std::stoul(found[1]);
    EXPECT_EQ(said_gap["not_shown"], missed);
    EXPECT_EQ(frames + missed, 2u * kRequests);
    // The text monitor's lines are read meanwhile, so that it reads on.
    std::string text_err;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
        text_err = text.err();
        if (std::regex_search(text_err, found, told)) break;
        text.lines(2u * kRequests, std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::regex_search(text_err, found, told)) << text_err;
    const size_t text_missed = std::stoul(found[1]);
    ::kill(text.pid(), SIGTERM);
    ::kill(json.pid(), SIGTERM);
    EXPECT_EQ(text.wait(), 0);
    EXPECT_EQ(json.wait(), 0);
    EXPECT_NE(text.err().find(" messages shown, " + std::to_string(text_missed) + " not shown"),
              std::string::npos)
        << text.err();
    // The same count in the service's log, for each.
    const std::string log = svc.log();
    for (size_t n : {missed, text_missed})
        EXPECT_NE(log.find("keeps up again: " + std::to_string(n) + " messages were not sent to it"),
                  std::string::npos)
            << log;
}

}  // namespace
