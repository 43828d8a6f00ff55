// bootvarctl status against a bootvard of the test's own: what it tells in
// text and in JSON, the counts that follow the requests served, who may
// ask, and no service at all.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/monitor/wire.h"
#include "tests/cli/service.h"
#include "tests/service/second_user.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using clitest::TempDir;
using Json = nlohmann::json;

// How long a test asks again for a state that the service reaches in its own time, such as an
// attached monitor.
constexpr auto kPatience = std::chrono::seconds(20);

// Runs the tool once and parses its answer. ASSERT cannot be used in a function that returns a
// value, so a failed run is noted and the parse goes on; output that is no JSON throws, which also
// fails the test.
Json status_of(const Service &svc) {
    const Outcome o = svc.ctl({"--json", "status"});
    EXPECT_EQ(o.exit, 0) << o.err;
    return Json::parse(o.out);
}

TEST(Status, TellsTheServiceInTextAndJsonUnderTheSameNames) {
    Service svc;
    ASSERT_TRUE(svc.running());
    const Json j = status_of(svc);
    EXPECT_EQ(j["command"], "status");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["exit"], 0);
    EXPECT_EQ(j["pid"], svc.pid());
    EXPECT_EQ(j["store"], svc.store());
    EXPECT_EQ(j["runtime_dir"], svc.env().runtime_dir);
    // Null and not absent: this service was started without --group and --capture, and the fields
    // are there all the same.
    EXPECT_TRUE(j["group"].is_null());
    EXPECT_TRUE(j["capture"].is_null());
    EXPECT_EQ(j["monitors"], Json::array());
    EXPECT_EQ(j["held_answers"], 0);
    // The version is bootvard's own.
    const Outcome version = clitest::run(svc.env(), {BVCLI_BOOTVARD, "--version"});
    // The line below needs the whole output to match, with the version from the status answer put
    // into it.
    ASSERT_EQ(version.exit, 0);
    EXPECT_EQ(version.out, "bootvard (libbootvar) " + j["version"].get<std::string>() + "\n");
    for (const char *time : {"started", "store_read", "store_changed"})
        EXPECT_TRUE(j[time].is_string() && j[time].get<std::string>().ends_with("Z")) << time << ": " << j;
    // No request has been made of this service yet, so every kind has to be listed even while
    // nothing was counted for it. `j` is const, where [] needs a key that exists; contains() does
    // not.
    for (const char *kind : {"get-uri", "is-set", "check-image", "check-var", "check-image-uri", "query",
                             "clear-all", "autocopy", "swid", "other"})
        EXPECT_TRUE(j["requests"].contains(kind)) << kind;

    // Text: a line for each field under its JSON name; the request kinds
    // and monitors under theirs.
    const Outcome text = svc.ctl({"status"});
    ASSERT_EQ(text.exit, 0) << text.err;
    // The three skipped keys belong to the tool's JSON answer and not to the service's fields.
    for (const auto &[key, v] : j.items()) {
        if (key == "command" || key == "ok" || key == "exit") continue;
        // The newline put in front lets the first line match like the others. The blank after the
        // key keeps a longer name from passing for a shorter one: "store " is not found in
        // "store_read ".
        EXPECT_NE(("\n" + text.out).find("\n  " + key + " "), std::string::npos) << key << " in\n" << text.out;
    }
    EXPECT_NE(text.out.find("  pid "), std::string::npos);
    EXPECT_NE(text.out.find(std::to_string(svc.pid())), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  requests is-set "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(svc.store()), std::string::npos) << text.out;

    // No one value to print.
    EXPECT_EQ(svc.ctl({"--value-only", "status"}).exit, 2);
}

// Each request moves the count of its kind and outcome by one, and no
// other count of requests. get-uri asks the info library for the
// variable's software identifier too, which takes it from what bootvard
// published beside its socket; a client whose transport captures asks
// bootvard for it: a swid request of its own.
TEST(Status, CountsFollowTheRequestsServed) {
    Service svc;
    ASSERT_TRUE(svc.running());
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        // A negative value leaves the exit status unchecked, as for autocopy, where only the count
        // matters here.
        int exit;
        // Every pair of kind and outcome not named here must stay where it was.
        std::set<std::pair<std::string, std::string>> moves;  // kind, outcome
        bool captured = false;  // the client's transport captures (MTS_CAPTURE)
    };
    // All cases run against the same service, so they are judged by the difference between two
    // status answers and not by totals.
    const std::vector<Case> cases = {
        {{"is-set", "BOOT"}, 0, {{"is-set", "answered"}}},
        {{"get-uri", "BOOT"}, 0, {{"get-uri", "answered"}}},
        {{"get-uri", "BOOT"}, 0, {{"get-uri", "answered"}, {"swid", "answered"}}, true},
        {{"get-uri", "NOPE"}, 3, {{"get-uri", "refused"}}},
        {{"autocopy"}, -1, {{"autocopy", "answered"}}},
    };
    for (const Case &c : cases) {
        const Json before = status_of(svc);
        // A copy, so that capturing is switched on for this one client and not for the status
        // calls around it.
        clitest::Env env = svc.env();
        if (c.captured) env.extra["MTS_CAPTURE"] = dir.file("client.pcap");
        const Outcome o = clitest::bootvarctl(env, c.args);
        if (c.exit >= 0) {
            EXPECT_EQ(o.exit, c.exit) << clitest::joined(c.args) << ": " << o.err;
        }
        // The status calls themselves must not show up in the counts, or the differences below
        // would be off.
        const Json after = status_of(svc);
        for (const auto &[kind, counts] : after["requests"].items())
            for (const char *outcome : {"answered", "refused", "dropped"}) {
                // For the capturing get-uri, get-uri/answered and swid/answered each go up by 1,
                // while get-uri/refused and all the rest give 0.
                const int moved = counts[outcome].get<int>() - before["requests"][kind][outcome].get<int>();
                const bool expected = c.moves.count({kind, outcome}) != 0;
                EXPECT_EQ(moved, expected ? 1 : 0) << clitest::joined(c.args) << ": " << kind << " " << outcome;
            }
        // A lower bound only, as the exact number is not what this test is about.
        EXPECT_GE(after["clients_seen"].get<int>(), 1);
    }
    // A fault that drops the request: counted as dropped.
    svc.faults(R"({"drop": true})");
    // Taken while the fault is already set: status has to be answered even when requests are
    // dropped.
    const Json before = status_of(svc);
    // A dropped request gets no answer, so the client gives up with 4, the exit of a service that
    // is not there. The timeout of 1 keeps that wait short.
    EXPECT_EQ(svc.ctl({"--timeout", "1", "is-set", "BOOT"}).exit, 4);
    svc.faults("");
    const Json after = status_of(svc);
    EXPECT_EQ(after["requests"]["is-set"]["dropped"].get<int>() -
                  before["requests"]["is-set"]["dropped"].get<int>(),
              1)
        << svc.log();
}

TEST(Status, NamesTheCaptureAndEachMonitorWithWhatItDropped) {
    TempDir dir;
    const std::string capture = dir.file("c.pcap");
    // The capture file lies in `dir`, which is declared first and so outlives the service that
    // writes to it.
    Service svc({"--capture", capture});
    ASSERT_TRUE(svc.running());
    const Json first = status_of(svc);
    ASSERT_TRUE(first["capture"].is_object()) << first;
    EXPECT_EQ(first["capture"]["path"], capture);
    EXPECT_EQ(first["capture"]["capturing"], true);
    EXPECT_EQ(first["capture"]["dropped"], 0);
    EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
    const Json later = status_of(svc);
    // One is-set adds exactly two records; the status calls before and after it add none.
    EXPECT_EQ(later["capture"]["records"].get<int>() - first["capture"]["records"].get<int>(), 2);

    // Declared after the service, so that if an assertion leaves the test early the monitor is
    // killed before bootvard is stopped.
    clitest::Running m({"monitor"}, -1, dir.file("err"), &svc.env());
    // Attached once the service says so.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    Json j;
    // Asks at least once, then every few milliseconds until a monitor is listed. The last answer
    // stays in `j` for the checks below, also when the time ran out.
    do {
        j = status_of(svc);
        if (!j["monitors"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    // Has to stop the test on failure, because the next lines take element 0.
    ASSERT_EQ(j["monitors"].size(), 1u) << j;
    EXPECT_EQ(j["monitors"][0]["pid"], m.pid());
    // The monitor was forked without another user, so it runs under the test's own id.
    EXPECT_EQ(j["monitors"][0]["uid"], ::geteuid());
    EXPECT_EQ(j["monitors"][0]["dropped"], 0);
    const Outcome text = svc.ctl({"status"});
    EXPECT_NE(text.out.find("  monitors  "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("pid " + std::to_string(m.pid())), std::string::npos) << text.out;
    ::kill(m.pid(), SIGTERM);
    // 0 shows that the monitor handles SIGTERM and ends by itself; killed by it, it would give 128
    // + 15 = 143.
    EXPECT_EQ(m.wait(), 0);
}

TEST(Status, NoServiceIsTheTransportsExit) {
    TempDir dir;
    clitest::Env env;
    // Only a name: nobody creates this folder, so there is no socket to reach.
    env.runtime_dir = dir.file("run");
    const Outcome text = clitest::bootvarctl(env, {"status"});
    EXPECT_EQ(text.exit, 4);
    // In text mode the error goes to standard error alone; with --json, further down, standard
    // output carries an object with the same exit in it.
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("bootvarctl: status: cannot ask bootvard at "), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("no bootvard serves runtime directory"), std::string::npos) << text.err;
    const Outcome json = clitest::bootvarctl(env, {"--json", "status"});
    EXPECT_EQ(json.exit, 4);
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 4);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("cannot ask bootvard at ")) << j;
}

// What bootvard answers an outsider on its status socket: the refusal's words.
std::string asked_as(const SecondUser &user, const std::string &socket, const TempDir &said) {
    // The child can hand back only an exit status, so the words travel in a file. It has the uid
    // in its name to let two users share the folder, which must be writable for them.
    const std::string file = said.file("said-" + std::to_string(user.uid()));
    // 1 means no connection, 2 no message in time, 3 a message shorter than its header. The client
    // sends nothing: bootvard speaks as soon as it is connected to.
    const int rc = SecondUser::finish(user.start([&] {
        // SOCK_SEQPACKET keeps messages apart, so a single recv takes one whole answer.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return 2;
        std::vector<char> buf(bvmon::kMaxStatus + 1);
        const ssize_t n = ::recv(fd, buf.data(), buf.size() - 1, 0);
        bvmon::Header h{};
        // Compared as signed numbers: a failed recv gives -1, which as an unsigned value would
        // look larger than any header.
        if (n < static_cast<ssize_t>(sizeof h)) return 3;
        std::memcpy(&h, buf.data(), sizeof h);
        // The text after the header is taken by its length, so it needs no terminating zero.
        clitest::write_file(file, (h.kind == bvmon::kRefused ? "refused: " : h.kind == bvmon::kStatus ? "status: " : "other: ") +
                                      std::string(buf.data() + sizeof h, static_cast<size_t>(n) - sizeof h));
        return 0;
    }));
    EXPECT_EQ(rc, 0);
    return clitest::read_file(file);
}

TEST(Status, OnlyThoseWhoMayWatchMayAsk) {
    // Two accounts: the service is given the group of the first, and the second stands for
    // everybody else.
    SecondUser member, outsider;
    if (!member.available()) GTEST_SKIP() << member.why_not();
    ASSERT_TRUE(outsider.available()) << outsider.why_not();
    // The entry lives in storage that the next group lookup may overwrite, and its name is used
    // down to the end of the test.
    const struct group *g = ::getgrgid(member.gid());
    ASSERT_NE(g, nullptr);
    Service svc({"--group", g->gr_name});
    ASSERT_TRUE(svc.running());
    const std::string rt = svc.env().runtime_dir;
    // mkdtemp made the service's folder for its owner alone. 0711 lets others pass through to
    // "run" without listing it.
    ASSERT_EQ(::chmod(rt.substr(0, rt.rfind('/')).c_str(), 0711), 0);
    const std::string socket = rt + "/" + bvmon::status_socket_name(0xFE000000u, 80);
    struct stat st;
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // Owner and group may connect, others not; the next line checks that the group is the one
    // named by --group.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, member.gid());
    {
        // A member asks through the tool, and the group is named.
        TempDir err;
        ::chmod(err.path().c_str(), 0777);
        // The error file is opened in the child after it has become the member, hence the open
        // folder. The JSON answer is a single line, so lines(1) takes all of it.
        clitest::Running asks({"--json", "status"}, -1, err.file("err"), &svc.env(),
                              [&](const std::function<int()> &body) { return member.start(body); });
        const auto got = asks.lines(1);
        EXPECT_EQ(asks.wait(), 0) << clitest::read_file(err.file("err"));
        ASSERT_EQ(got.size(), 1u);
        const Json j = Json::parse(got[0]);
        EXPECT_EQ(j["group"], g->gr_name);
        EXPECT_EQ(j["pid"], svc.pid());
    }
    // The directory and the socket opened to everyone: bootvard itself
    // turns the outsider away, and the tool says so with the service's exit.
    ASSERT_EQ(::chmod(rt.c_str(), 0755), 0);
    // Without this the outsider would already fail at connect, with 1 from asked_as, and
    // bootvard's own check would not be reached.
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    TempDir said;
    ::chmod(said.path().c_str(), 0777);
    EXPECT_EQ(asked_as(outsider, socket, said),
              "refused: uid " + std::to_string(outsider.uid()) +
                  " may not ask: only root and uid 0 and the members of group " + g->gr_name +
                  " may watch this bootvard");
    // The counterpart under the same open modes: the member gets an answer, so the refusal above
    // depends on who asks.
    const std::string member_said = asked_as(member, socket, said);
    EXPECT_EQ(member_said.rfind("status: version ", 0), 0u) << member_said;
}

}  // namespace
