// bootvard under a service manager: the units' command lines, run the way
// systemd runs them (their Environment=, the state and runtime directories
// it makes and names, a notification socket), tell when the service is
// ready, reloading and stopping; a fresh install starts with an empty store
// in the state directory; and the units pass systemd-analyze.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <mts.h>
#include "tests/support/program.h"
#include "tests/service/temp_dir.h"

namespace {

// The lines of a unit file that set `key`, without the key.
std::vector<std::string> settings(const std::string &unit, const std::string &key) {
    std::istringstream in(read_text(unit));
    std::vector<std::string> values;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    return values;
}

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A notification socket of the test's own, where NOTIFY_SOCKET points.
class NotifySocket {
  public:
    // A path, or an abstract name when it starts with '@'.
    explicit NotifySocket(const std::string &name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = '\0';
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                     (name[0] == '@' ? 0 : 1));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), len), 0) << std::strerror(errno);
    }
    ~NotifySocket() { ::close(fd_); }
    const std::string &name() const { return name_; }

    // The next datagram, or "" when none came within 10 s.
    std::string next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return "";
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    bool quiet() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

  private:
    std::string name_;
    int fd_ = -1;
};

// One unit's command line, run as the service manager runs it.
class UnitRun {
  public:
    UnitRun(const std::string &unit, const TempDir &dir, const std::string &notify,
            const std::vector<std::string> &extra_env = {}) {
        // %t is the manager's runtime directory: /run, or $XDG_RUNTIME_DIR
        // for a user's.
        const std::string run = dir.file("run"), state = dir.file("state");
        std::filesystem::create_directories(run);
        std::filesystem::create_directories(state);
        std::vector<std::string> env;
        for (const auto &e : settings(unit, "Environment")) env.push_back(replace_all(e, "%t", run));
        for (const auto &name : settings(unit, "StateDirectory")) {
            const std::string folder = state + "/" + name;
            ::mkdir(folder.c_str(), 0755);
            env.push_back("STATE_DIRECTORY=" + folder);
        }
        for (const auto &name : settings(unit, "RuntimeDirectory")) {
            const std::string folder = run + "/" + name;
            ::mkdir(folder.c_str(), 0700);
            ::chmod(folder.c_str(), 0700);
            env.push_back("RUNTIME_DIRECTORY=" + folder);
        }
        if (!notify.empty()) env.push_back("NOTIFY_SOCKET=" + notify);
        env.push_back("MTS_TIMEOUT_SCALE_MS=20");
        for (const auto &e : extra_env) env.push_back(e);
        auto args = words(settings(unit, "ExecStart").at(0));
        err_ = dir.file("unit.err");
        pid_ = ::fork();
        if (pid_ == 0) {
            // The manager's environment is its own: nothing of the test's.
            ::clearenv();
            ::setenv("PATH", "/usr/bin:/bin", 1);
            for (auto &e : env) ::putenv(e.data());
            const int out = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            bvtest::exec_program(args);
        }
    }
    ~UnitRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string said() const { return read_text(err_); }
    // Waits for the exit; its code, or 128 + signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    std::string err_;
};

// Whether the service at the runtime directory answers an autocopy status
// request (opcode 2754) at once.
bool answers(const std::string &runtime_dir) {
    ::setenv("MTS_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("MTS_TIMEOUT_SCALE_MS", "20", 1);
    const int q = mts_queue_open(0x11, 0);
    if (q < 0) return false;
    mts_msg sent, got;
    bool ok = mts_send(q, {0xFE000000u, 80}, 2754, nullptr, 0, &sent, 0, 0) == 0;
    if (ok) {
        mts_recv_opts o{};
        o.word[MTS_RECV_OPT_FLAGS] = 1;
        o.word[MTS_RECV_OPT_TIMEOUT] = 250;
        o.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
        ok = mts_recv(q, &got, &o) == 0;
        if (ok) mts_drop(q, &got);
        mts_drop(q, &sent);
    }
    mts_queue_close(q);
    return ok;
}

struct Unit {
    const char *kind;  // the folder below the build's units
};

class UnitTest : public ::testing::TestWithParam<Unit> {
  protected:
    std::string unit() const { return std::string(BVSVC_UNITS) + "/" + GetParam().kind + "/bootvard.service"; }
};

TEST_P(UnitTest, AFreshInstallStartsWithAnEmptyStoreAndTellsItsManagerEachStep) {
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    const std::string store = dir.file("state/bootvard/store.json");
    const std::string rt = dir.file("run/mts");
    {
        UnitRun run(unit(), dir, notify.name());
        const std::string ready = notify.next();
        ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << run.said();
        EXPECT_NE(ready.find("MAINPID=" + std::to_string(run.pid())), std::string::npos) << ready;
        // Ready means serving: the queue is bound and answers at once.
        EXPECT_TRUE(answers(rt)) << mts_error_text();
        EXPECT_EQ(read_text(store), "{\"variables\": {}}\n");
        const std::string created = "bootvard: created an empty store " + store + ", as there was none yet\n";
        EXPECT_EQ(run.said().rfind(created, 0), 0u) << run.said();

        ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
        const std::string reloading = notify.next();
        EXPECT_EQ(reloading.rfind("RELOADING=1\n", 0), 0u) << reloading;
        EXPECT_NE(reloading.find("\nMONOTONIC_USEC="), std::string::npos) << reloading;
        EXPECT_NE(notify.next().find("READY=1"), std::string::npos);

        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(notify.next().rfind("STOPPING=1", 0), 0u);
        EXPECT_EQ(run.wait(), 0) << run.said();
    }
    // The second start reads the store the first one made, and says nothing
    // of it.
    write_text(store, "{\"variables\": {\"BOOT\": {\"uris\": {\"0\": \"flash0:/bootimg-4.2.1.bin\"}}}}\n");
    UnitRun again(unit(), dir, notify.name());
    ASSERT_NE(notify.next().find("READY=1"), std::string::npos) << again.said();
    EXPECT_EQ(again.said().find("created"), std::string::npos) << again.said();
    EXPECT_NE(read_text(store).find("BOOT"), std::string::npos);
}

TEST_P(UnitTest, AStoreThatWasNamedMustBeThere) {
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    const std::string missing = dir.file("none.json");
    UnitRun run(unit(), dir, notify.name(), {"BOOTVAR_STORE=" + missing});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.said(), "bootvard: " + missing + ": cannot read: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(std::filesystem::exists(dir.file("state/bootvard/store.json")));
    EXPECT_TRUE(notify.quiet());
}

INSTANTIATE_TEST_SUITE_P(Units, UnitTest, ::testing::Values(Unit{"system"}, Unit{"user"}),
                         [](const ::testing::TestParamInfo<Unit> &p) { return std::string(p.param.kind); });

TEST(Notify, AnAbstractSocketIsToldTooAndNoSocketMeansNothingSent) {
    TempDir dir;
    const std::string name = "@bootvard-test-" + std::to_string(::getpid());
    NotifySocket notify(name);
    const std::string unit = std::string(BVSVC_UNITS) + "/system/bootvard.service";
    {
        UnitRun run(unit, dir, name);
        EXPECT_NE(notify.next().find("READY=1"), std::string::npos) << run.said();
        ::kill(run.pid(), SIGTERM);
        EXPECT_EQ(notify.next().rfind("STOPPING=1", 0), 0u);
        EXPECT_EQ(run.wait(), 0);
    }
    // Without a socket to tell, the service's answers say that it is ready:
    // its address may be there a moment before it takes connections.
    UnitRun run(unit, dir, "");
    bool served = false;
    for (int i = 0; i < 500 && !(served = answers(dir.file("run/mts"))); ++i) ::usleep(10000);
    EXPECT_TRUE(served) << run.said();
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(notify.quiet());
}

// systemd-analyze, where it is installed: the units verify clean (their
// manual page found where it is installed), and the system unit's exposure
// is at most 2.0 (20 on the tool's own scale).
TEST(Units, SystemdAnalyzeFindsNothingToSayAndRatesTheSystemUnitSafe) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    std::filesystem::create_directories(dir.file("man/man8"));
    std::filesystem::copy_file(BVSVC_MAN_PAGE, dir.file("man/man8/bootvard.8"));
    for (const char *kind : {"system", "user"}) {
        const std::string unit = std::string(BVSVC_UNITS) + "/" + kind + "/bootvard.service";
        const std::string out = dir.file(std::string(kind) + ".verify");
        // A user's manager needs a runtime directory of the user's.
        const std::string verify = "MANPATH=" + dir.file("man") + " XDG_RUNTIME_DIR=" + dir.path() +
                                   " systemd-analyze verify " +
                                   (std::string(kind) == "user" ? "--user " : "") + unit + " >" + out +
                                   " 2>&1";
        EXPECT_EQ(std::system(verify.c_str()), 0) << read_text(out);
        EXPECT_EQ(read_text(out), "");
    }
    const std::string unit = std::string(BVSVC_UNITS) + "/system/bootvard.service";
    const std::string out = dir.file("security");
    const std::string security =
        "systemd-analyze security --offline=true --threshold=20 " + unit + " >" + out + " 2>&1";
    EXPECT_EQ(std::system(security.c_str()), 0) << read_text(out);
    const std::string text = read_text(out);
    const size_t at = text.find("Overall exposure level for bootvard.service: ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LE(std::strtod(text.c_str() + at + std::strlen("Overall exposure level for bootvard.service: "), nullptr), 2.0)
        << text;
}

}  // namespace
