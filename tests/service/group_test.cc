// A root bootvard serving a group (--group): real users that the test
// creates (two members and an outsider, removed afterwards) reach it through
// its runtime directory, or not; a member can neither take the service's
// address nor change anything there, nor receive another member's answers.
// Skipped, saying why, when the test does not run as root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bootvar.h>
#include <bvinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <mts.h>
#include "common/store/store.h"
#include "common/swids/layout.h"
#include "tests/support/program.h"
#include "tests/support/raw_peer.h"
#include "tests/service/temp_dir.h"
#include "platform/mts/wire.h"

namespace {

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Outcomes a child reports through its exit code.
constexpr int kOk = 0;

// A socket of the transport's kind connected to, or bound at, `path`: 0 or
// the errno value.
int at_path(const std::string &path, bool bind) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const auto *to = reinterpret_cast<sockaddr *>(&a);
    const int rc = bind ? ::bind(fd, to, sizeof a) : ::connect(fd, to, sizeof a);
    const int err = errno;
    ::close(fd);
    return rc == 0 ? 0 : err;
}
int connect_to(const std::string &path) { return at_path(path, false); }
int bind_at(const std::string &path) { return at_path(path, true); }

constexpr uint32_t kClientNode = 0x11;

// `calls` presence tests of `name` from a queue of node kClientNode: how
// many answered `want` (1: set, 0: not set), or -1 when the queue heard
// anything else.
int presence_tests(const char *name, uint32_t want, int calls) {
    const int q = mts_queue_open(kClientNode, 0);
    if (q < 0 || bootvarlib_init(q) != 0) return -1;
    int right = 0;
    for (int i = 0; i < calls; ++i) {
        uint32_t set = 7;
        if (bootvar_is_set(name, 0, &set, BOOTVAR_MODE_SYNC) == BOOTVAR_OK && set == want) ++right;
    }
    mts_queue_stats st{};
    if (mts_queue_stats_get(q, &st) != 0 || st.unsolicited != 0 || st.kept != 0) right = -1;
    mts_queue_close(q);
    return right;
}

// Presence tests of BOOT on a connection of its own to the service, each
// saying it comes from node kClientNode and another client SAP, over the
// whole range: the answers come back on that connection. The number of
// answers read.
int presence_tests_claiming_every_address(const std::string &socket) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    unsigned char request[96] = {0x0A, 0x1B, 0x2C, 0x3D, 0, 1, 0, 16, 0, 0, 0, 80, 0, 0, 0, 0,
                                 0,    2,    0,    72,   0, 0, 0, 0, 'B', 'O', 'O', 'T'};
    int answers = 0;
    for (uint32_t sap = 0x8000; sap <= 0xFFFF; ++sap) {
        const mts::WireHeader h = mts::wire_header(MTS_OPC_BOOTVAR, sap, 0, kClientNode, sap, sap);
        unsigned char message[sizeof h + sizeof request];
        std::memcpy(message, &h, sizeof h);
        std::memcpy(message + sizeof h, request, sizeof request);
        if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) break;
        unsigned char answer[256];
        if (::recv(fd, answer, sizeof answer, 0) <= 0) break;
        ++answers;
    }
    ::close(fd);
    return answers;
}

class GroupTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || !run("command -v useradd && command -v groupadd")) return;
        const std::string tag = std::to_string(::getpid());
        group_ = "bvgrp" + tag;
        if (!run("groupadd " + group_)) return;
        for (const char *who : {"bvmema", "bvmemb", "bvout"}) {
            User u;
            u.name = who + tag;
            const bool member = std::string(who) != "bvout";
            if (!run("useradd --no-create-home --shell /usr/sbin/nologin " +
                     (member ? "--groups " + group_ + " " : std::string()) + u.name))
                return;
            const passwd *pw = ::getpwnam(u.name.c_str());
            if (!pw) return;
            u.uid = pw->pw_uid;
            u.gid = pw->pw_gid;
            users_.push_back(u);
        }
        ready_ = true;
    }
    static void TearDownTestSuite() {
        for (const User &u : users_) run("userdel " + u.name);
        users_.clear();
        if (!group_.empty()) run("groupdel " + group_);
        group_.clear();
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create users and a group, and to serve one";
        ASSERT_TRUE(ready_) << "could not create the test's users and group";
        // Others may pass through the test's folder to the runtime
        // directory; what the directory lets them do is the question.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
        rt_ = dir_.file("rt");
        write_text(dir_.file("store.json"),
                   "{\"variables\": {\"BOOT\": {\"swid\": \"bootimg-4.2.1\", \"uris\": {\"0\": \"flash0:/bootimg-4.2.1.bin\"}}, "
                   "\"RECOVERY\": {\"uris\": {}}}}\n");
        if (starts_service_) {
            ASSERT_TRUE(start()) << log();
        }
    }
    // Starts bootvard --group on rt_: true once it serves, false once it
    // stopped (its lines are in log()).
    bool start() {
        int ready[2];
        if (::pipe(ready) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A limit of descriptors that a member can reach: bootvard raises
            // its soft limit to the hard one, and then takes 256 connections,
            // 192 of one user (docs/transport.md).
            const rlimit descriptors{kDescriptors / 2, kDescriptors};
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
            ::dup2(ready[1], 3);
            ::setenv("MTS_RUNTIME_DIR", rt_.c_str(), 1);
            ::setenv("ORLO_SYSLOG_FILE", dir_.file("log").c_str(), 1);
            bvtest::exec_program({BVSVC_BOOTVARD, "--foreground", "--group", group_, "--store",
                                  dir_.file("store.json"), "--ready-fd", "3"});
        }
        ::close(ready[1]);
        char said[8] = {};
        pollfd p{ready[0], POLLIN, 0};
        const bool serves = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], said, sizeof said) == 6;
        ::close(ready[0]);
        ::setenv("MTS_RUNTIME_DIR", rt_.c_str(), 1);
        ::setenv("MTS_TIMEOUT_SCALE_MS", "20", 1);
        return serves;
    }
    std::string log() const { return read_text(dir_.file("log")); }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Runs `body` in a child as `u` (with its groups); its exit code.
    static int as(const User &u, const std::function<int()> &body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::initgroups(u.name.c_str(), u.gid) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0)
                ::_exit(120);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static constexpr rlim_t kDescriptors = 512;
    static constexpr int kOfOneUser = 192;

    const User &member(int i) const { return users_[static_cast<size_t>(i)]; }
    const User &outsider() const { return users_[2]; }
    std::string service_socket() const { return rt_ + "/fe000000.80"; }

    static inline std::string group_;
    static inline std::vector<User> users_;
    static inline bool ready_ = false;
    bool starts_service_ = true;
    TempDir dir_;
    std::string rt_;
    pid_t pid_ = -1;
};

TEST_F(GroupTest, TheRuntimeDirectoryAndTheServicesSocketAreSharedWithTheGroupAlone) {
    const group *g = ::getgrnam(group_.c_str());
    ASSERT_NE(g, nullptr);
    struct stat st;
    ASSERT_EQ(::lstat(rt_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::lstat(service_socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(GroupTest, MembersAndRootAreAnsweredAndAnOutsiderIsNot) {
    EXPECT_EQ(as(member(0), [] { return presence_tests("BOOT", 1, 3) == 3 ? kOk : 1; }), kOk);
    EXPECT_EQ(presence_tests("BOOT", 1, 3), 3) << mts_error_text();
    // The transport refuses the directory to an outsider, and the kernel
    // would not let one through it either.
    const std::string socket = service_socket();
    EXPECT_EQ(as(outsider(),
                 [&] {
                     errno = 0;
                     if (mts_queue_open(0x11, 0) >= 0 || errno != EPERM) return 1;
                     if (std::strstr(mts_error_text(), "belongs to root and is shared with group") == nullptr)
                         return 2;
                     return connect_to(socket) == EACCES ? kOk : 3;
                 }),
              kOk);
}

TEST_F(GroupTest, TheIdentifiersArePublishedForTheGroupAlone) {
    ASSERT_EQ(presence_tests("BOOT", 1, 1), 1);  // bootvard publishes before it answers
    const std::string swids = rt_ + "/fe000000.80.swids";
    const group *g = ::getgrnam(group_.c_str());
    ASSERT_NE(g, nullptr);
    struct stat st;
    ASSERT_EQ(::lstat(swids.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A file of root's own in its place, with an identifier that the
    // service would not give: a member that is given it read the file.
    bvstore::Store own;
    own.variables["BOOT"].swid = "from-the-file";
    const auto bytes = bvswids::lay_out(std::get<bvstore::Snapshot>(bvstore::Snapshot::of(own)), 1);
    write_text(dir_.file("own.swids"), std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(::chown(dir_.file("own.swids").c_str(), 0, g->gr_gid), 0);
    ASSERT_EQ(::chmod(dir_.file("own.swids").c_str(), 0640), 0);
    ASSERT_EQ(::rename(dir_.file("own.swids").c_str(), swids.c_str()), 0);
    const std::string no_store = dir_.file("no-store.json");
    auto lookup = [&](bool may) {
        ::setenv("BOOTVAR_STORE", no_store.c_str(), 1);
        const int fd = ::open(swids.c_str(), O_RDONLY | O_CLOEXEC);
        if ((fd >= 0) != may) return 1;
        if (fd >= 0) ::close(fd);
        if (bvinfo_fetch_by_name("BOOT", 1) != 0) return may ? 2 : kOk;
        uint32_t status = 0;
        const char *swid = bvinfo_swid_get(&status);
        return swid && std::strcmp(swid, "from-the-file") == 0 && may ? kOk : 3;
    };
    EXPECT_EQ(as(member(0), [&] { return lookup(true); }), kOk);
    EXPECT_EQ(as(outsider(), [&] { return lookup(false); }), kOk);
}

TEST_F(GroupTest, NeitherAMemberNorAnOutsiderCanTakeRemoveOrReplaceAnything) {
    const std::string socket = service_socket(), other = rt_ + "/00000011.40000";
    for (const User *u : {&member(0), &outsider()}) {
        EXPECT_EQ(as(*u,
                     [&] {
                         // The service's address, through the transport and
                         // around it; another name; the service's socket
                         // removed or replaced.
                         errno = 0;
                         if (mts_queue_open(0xFE000000u, 80) >= 0) return 1;
                         if (bind_at(socket) != EADDRINUSE && bind_at(socket) != EACCES) return 2;
                         if (bind_at(other) != EACCES) return 3;
                         if (::unlink(socket.c_str()) == 0 || errno != EACCES) return 4;
                         if (::rename(socket.c_str(), (socket + ".x").c_str()) == 0 || errno != EACCES) return 5;
                         if (::mkdir((rt_ + "/d").c_str(), 0700) == 0 || errno != EACCES) return 6;
                         return kOk;
                     }),
                  kOk)
            << u->name;
    }
    struct stat st;
    EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_NE(::lstat(other.c_str(), &st), 0);
    EXPECT_EQ(presence_tests("BOOT", 1, 1), 1);
}

TEST_F(GroupTest, AMemberNeverGetsTheAnswersOfAnother) {
    // While one member asks, another sends requests that claim to come from
    // every address the first one may have: their answers go back to the
    // connection they came in on, and the first member hears only its own.
    constexpr int kCalls = 300;
    const std::string socket = service_socket();
    const pid_t other = ::fork();
    if (other == 0)
        ::_exit(as(member(1), [&] { return presence_tests_claiming_every_address(socket) == 0x8000 ? kOk : 1; }));
    EXPECT_EQ(as(member(0), [] { return presence_tests("BOOT", 1, kCalls) == kCalls ? kOk : 1; }), kOk);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOk) << status;
}

// A member that opens as many connections as it may, far more than
// bootvard takes, and sends nothing on them leaves root's clients and the
// other member answered: bootvard holds as many of them as one user may
// (192 of the 256 that its 512 descriptors give, the hard limit, to which
// it raised its soft limit of 256), refuses the others at once, and says
// so with the member's uid. (Before, such a member took
// every descriptor of bootvard's, and the others' calls waited in
// connect() for as long as it held them.)
TEST_F(GroupTest, AMemberThatHoldsEveryConnectionItMayLeavesTheOthersAnswered) {
    constexpr int kTries = 1000;
    const std::string socket = service_socket();
    int opened[2], done[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t hog = ::fork();
    if (hog == 0) {
        ::close(opened[0]);
        ::close(done[1]);
        ::_exit(as(member(0), [&] {
            std::vector<int> fds;
            while (fds.size() < kTries) {
                const int fd = rawpeer::connection(socket);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            const int n = static_cast<int>(fds.size());
            if (::write(opened[1], &n, sizeof n) != sizeof n) return 1;
            char c;
            if (::read(done[0], &c, 1) < 0) return 2;
            int open = 0;
            for (int fd : fds) open += !rawpeer::ended(fd);
            return open;
        }));
    }
    ::close(opened[1]);
    ::close(done[0]);
    int n = 0;
    ASSERT_EQ(::read(opened[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    EXPECT_EQ(n, kTries);
    // Their connections come after the member's, which bootvard has taken or
    // refused by the time it answers them.
    EXPECT_EQ(presence_tests("BOOT", 1, 3), 3) << mts_error_text();
    EXPECT_EQ(as(member(1), [] { return presence_tests("BOOT", 1, 3) == 3 ? kOk : 1; }), kOk);
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(hog, &status, 0), hog);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kOfOneUser);
    const std::string log = read_text(dir_.file("log"));
    EXPECT_NE(log.find("connections of uid " + std::to_string(member(0).uid)), std::string::npos) << log;
    EXPECT_NE(log.find("uid " + std::to_string(member(0).uid) + " holds 192 connections, as many as one user may"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("takes at most 256 connections of its clients (of its limit of 512 open descriptors), 192 of "
                       "one user, the last 64 only of users that hold fewer than 16"),
              std::string::npos)
        << log;
}

// The runtime directory found there already: bootvard starts the group's
// service in an empty one of the transport's name (as a service manager's
// RuntimeDirectory=mts makes it, root's, mode 0700) and shares it; another
// directory of root's, one that holds anything, stops it, saying why, and
// stays root's alone.
class GroupDirectoryTest : public GroupTest {
  protected:
    GroupDirectoryTest() { starts_service_ = false; }
    // rt_ made beforehand as root's 0700 directory named `name`, holding a
    // file of root's (mode 0644) when `secret`.
    void make(const std::string &name, bool secret) {
        rt_ = dir_.file(name);
        ASSERT_EQ(::mkdir(rt_.c_str(), 0700), 0);
        if (secret) {
            write_text(rt_ + "/secret", "root's\n");
            ASSERT_EQ(::chmod((rt_ + "/secret").c_str(), 0644), 0);
        }
    }
    // Whether member 0 may list the runtime directory.
    bool member_lists_it() {
        return as(member(0), [&] {
                   DIR *d = ::opendir(rt_.c_str());
                   if (!d) return 1;
                   ::closedir(d);
                   return kOk;
               }) == kOk;
    }
};

TEST_F(GroupDirectoryTest, AnEmptyDirectoryNamedMtsIsSharedWithTheGroup) {
    make("mts", false);
    EXPECT_FALSE(member_lists_it());
    ASSERT_TRUE(start()) << log();
    struct stat st;
    ASSERT_EQ(::lstat(rt_.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, ::getgrnam(group_.c_str())->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(member_lists_it());
    EXPECT_EQ(as(member(0), [] { return presence_tests("BOOT", 1, 1) == 1 ? kOk : 1; }), kOk);
}

TEST_F(GroupDirectoryTest, AnotherDirectoryOfRootsStopsTheServiceAndStaysRootsAlone) {
    for (const auto &[name, secret, what] : {std::tuple{"mts", true, "holds 1 entry"},
                                             std::tuple{"rt", false, "is not named mts"}}) {
        SCOPED_TRACE(name);
        make(name, secret);
        EXPECT_FALSE(start());
        int status = 0;
        ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const gid_t gid = ::getgrnam(group_.c_str())->gr_gid;
        EXPECT_NE(log().find("bootvard: cannot open the queue of node 0xfe000000 SAP 80: runtime directory " +
                             rt_ + " (set by MTS_RUNTIME_DIR) has mode 0700 and group 0, not group " +
                             std::to_string(gid) + " and mode 0750, and " + what +
                             ": the transport shares with a group only a directory that it makes, or an "
                             "empty one named mts"),
                  std::string::npos)
            << log();
        struct stat st;
        ASSERT_EQ(::lstat(rt_.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_FALSE(member_lists_it());
        std::filesystem::remove_all(rt_);
        std::filesystem::remove(dir_.file("log"));
    }
}

}  // namespace
