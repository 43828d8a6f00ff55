// The runtime directory: where it is, how it is created, which directories
// the transport refuses to use, and how a refusal reads.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ftw.h>
#include <ostream>
#include <string>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

class RuntimeDirTest : public MtsTest {};

constexpr char kRule[] =
    "it must belong to the user, have mode 0700 and not be a symbolic link (or belong to root and "
    "be shared with one of the user's groups: mode 0750)";

// The error text says all of these.
::testing::AssertionResult says_all(std::initializer_list<std::string> parts) {
    const std::string text = mts_error_text();
    for (const std::string &p : parts)
        if (text.find(p) == std::string::npos)
            return ::testing::AssertionFailure()
                   << "\"" << text << "\" does not say \"" << p << "\"";
    return ::testing::AssertionSuccess();
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

TEST_F(RuntimeDirTest, AMissingDirectoryIsCreatedPrivateWhateverTheUmask) {
    for (mode_t mask : {022, 077, 0277}) {
        const std::string dir = tmp_ + "/rt" + std::to_string(mask);
        setenv("MTS_RUNTIME_DIR", dir.c_str(), 1);
        const mode_t old = umask(mask);
        const int q = open(0, 0);
        umask(old);
        ASSERT_GE(q, 0) << std::strerror(errno);
        const struct stat st = stat_of(dir);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "umask " << mask;
        EXPECT_EQ(st.st_uid, geteuid());
        close(q);
    }
}

class OtherModeTest : public MtsTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(OtherModeTest, ADirectoryOfAnotherModeThan0700IsRefusedSilently) {
    ASSERT_EQ(mkdir(rt_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(rt_.c_str(), GetParam()), 0);
    ::testing::internal::CaptureStderr();
    errno = 0;
    const int q = open(kServiceNode, kServiceSap);
    const int err = errno;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, -1);
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(said, "");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(GetParam()));
    EXPECT_TRUE(says_all({"runtime directory " + rt_ + " (set by MTS_RUNTIME_DIR) has mode " +
                              mode + ": " + kRule}));
    // Nothing was created in it, and its mode stays as it was.
    EXPECT_TRUE(list_dir(rt_).empty());
    EXPECT_EQ(stat_of(rt_).st_mode & 07777, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherModeTest,
                         ::testing::Values(0710, 0770, 0701, 0705, 0777, 0711, 0755, 0500, 0600));

TEST_F(RuntimeDirTest, ADirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    ASSERT_EQ(mkdir(rt_.c_str(), 0700), 0);
    ASSERT_EQ(chown(rt_.c_str(), 4242, 4242), 0);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(says_all({"runtime directory " + rt_ + " (set by MTS_RUNTIME_DIR) belongs to " +
                          "uid 4242, not to uid 0: " + kRule}));
}

// Root serving a group (MTS_RUNTIME_GROUP) gives the runtime directory to
// the group when it makes it, or when it finds an empty one of the
// transport's own name (a service manager's RuntimeDirectory=mts, mode
// 0700): nothing that root keeps elsewhere is shown to the members. Any
// other directory of root's that is not shared with the group is refused
// and left as it was.
TEST_F(RuntimeDirTest, RootServingAGroupSharesOnlyADirectoryItMakesOrAnEmptyOneNamedMts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve a group";
    constexpr gid_t kGroup = 4243, kOther = 4244;
    struct Case {
        const char *name;    // of the runtime directory below the test's folder
        bool exists;         // made before, mode 0700 (or 0750 of kOther)
        mode_t mode;
        gid_t gid;
        bool holds_a_file;   // a file of root's in it, mode 0644
        const char *refused; // what the text says of it, or null: shared
    };
    const Case cases[] = {
        {"rt", false, 0, 0, false, nullptr},
        {"mts", true, 0700, 0, false, nullptr},
        {"mts", true, 0750, kOther, false, nullptr},
        {"mts", true, 0750, kGroup, true, nullptr},  // shared with the group already
        {"mts", true, 0700, 0, true, "holds 1 entry"},
        {"mts", true, 0750, kOther, true, "holds 1 entry"},
        {"rt", true, 0700, 0, false, "is not named mts"},
        {"rt", true, 0700, 0, true, "is not named mts and holds 1 entry"},
    };
    setenv("MTS_RUNTIME_GROUP", std::to_string(kGroup).c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("MTS_RUNTIME_GROUP"); }
    } unset;
    int n = 0;
    for (const Case &c : cases) {
        const std::string folder = tmp_ + "/" + std::to_string(n++);
        const std::string dir = folder + "/" + c.name;
        SCOPED_TRACE(dir + (c.exists ? " made before" : " missing"));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (c.exists) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), 0, c.gid), 0);
            ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        }
        if (c.holds_a_file) {
            FILE *f = std::fopen((dir + "/secret").c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            ASSERT_EQ(chmod((dir + "/secret").c_str(), 0644), 0);
        }
        setenv("MTS_RUNTIME_DIR", dir.c_str(), 1);
        errno = 0;
        const int q = open(kServiceNode, kServiceSap);
        const struct stat st = stat_of(dir);
        if (!c.refused) {
            EXPECT_GE(q, 0) << mts_error_text();
            EXPECT_EQ(st.st_gid, kGroup);
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            if (q >= 0) close(q);
            continue;
        }
        EXPECT_EQ(q, -1);
        EXPECT_EQ(errno, EPERM);
        char said[512];
        std::snprintf(said, sizeof said,
                      "runtime directory %s (set by MTS_RUNTIME_DIR) has mode %04o and group %u, not "
                      "group 4243 and mode 0750, and %s: the transport shares with a group only a "
                      "directory that it makes, or an empty one named mts (as a service manager makes "
                      "it), so that nothing root keeps there is shown to the group; give it group 4243 "
                      "and mode 0750, or remove it",
                      dir.c_str(), static_cast<unsigned>(c.mode), static_cast<unsigned>(c.gid), c.refused);
        EXPECT_STREQ(mts_error_text(), said);
        // Left as it was: nothing made in it, its group and mode kept.
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(list_dir(dir), c.holds_a_file ? std::vector<std::string>{"secret"} : std::vector<std::string>{});
    }
}

TEST_F(RuntimeDirTest, SomethingElseThanADirectoryIsRefused) {
    // A regular file, and a link to a good directory: the link could lead
    // anywhere and is not followed.
    FILE *f = std::fopen(rt_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(says_all({"runtime directory " + rt_ +
                          " (set by MTS_RUNTIME_DIR) is not a directory: " + kRule}));

    const std::string good = tmp_ + "/good";
    const std::string link = tmp_ + "/link";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    setenv("MTS_RUNTIME_DIR", link.c_str(), 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(says_all({"runtime directory " + link +
                          " (set by MTS_RUNTIME_DIR) is a symbolic link: " + kRule}));
}

// A folder above the runtime directory in which someone else may rename
// entries could have the directory swapped for one of theirs: it is
// refused, unless its sticky bit keeps others from renaming what is ours.
struct Above {
    mode_t mode;
    const char *refusal;  // what the text says of the folder, or null: used
};
void PrintTo(const Above &a, std::ostream *os) { *os << std::oct << a.mode; }

class FolderAboveTest : public MtsTest, public ::testing::WithParamInterface<Above> {};

TEST_P(FolderAboveTest, AFolderAboveThatOthersMayChangeIsRefused) {
    const std::string parent = tmp_ + "/shared", rt = parent + "/inner/rt";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((parent + "/inner").c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), GetParam().mode), 0);
    setenv("MTS_RUNTIME_DIR", rt.c_str(), 1);
    errno = 0;
    const int q = open(0, 0);
    if (!GetParam().refusal) {
        EXPECT_GE(q, 0) << mts_error_text();
        return;
    }
    EXPECT_EQ(q, -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(says_all({"runtime directory " + rt + " (set by MTS_RUNTIME_DIR) is below " +
                          parent + ", " + GetParam().refusal +
                          ": another user could put a directory of theirs in its place; every "
                          "folder above it must belong to the user or to root and be writable by "
                          "no one else, unless its sticky bit is set"}));
    EXPECT_NE(access(rt.c_str(), F_OK), 0) << "the directory was made";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FolderAboveTest,
    ::testing::Values(Above{0777, "which everyone may write, without the sticky bit"},
                      Above{0773, "which everyone may write, without the sticky bit"},
                      Above{0770, "which its group may write, without the sticky bit"},
                      Above{01777, nullptr}, Above{0755, nullptr}, Above{0711, nullptr}));

// The path is looked at as the kernel follows it: through a link, the
// folders of its target count, and a link that another user owns could be
// pointed anywhere.
TEST_F(RuntimeDirTest, TheFoldersBehindALinkOnTheWayCountToo) {
    const std::string shared = tmp_ + "/shared", link = tmp_ + "/link";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(symlink(shared.c_str(), link.c_str()), 0);
    setenv("MTS_RUNTIME_DIR", (link + "/rt").c_str(), 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(says_all({"is below " + shared + ", which everyone may write"}));
    // Relative to a working directory below that folder.
    ASSERT_EQ(mkdir((shared + "/work").c_str(), 0700), 0);
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(shared + "/work");
    setenv("MTS_RUNTIME_DIR", "rt", 1);
    errno = 0;
    const int q = open(0, 0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(q, -1);
    EXPECT_TRUE(says_all({"is below " + shared + ", which everyone may write"}));
}

TEST_F(RuntimeDirTest, AFolderAboveOrALinkOnTheWayOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const std::string theirs = tmp_ + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
    setenv("MTS_RUNTIME_DIR", (theirs + "/rt").c_str(), 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(says_all({"is below " + theirs + ", which belongs to uid 4242"}));

    const std::string mine = tmp_ + "/mine", link = tmp_ + "/their-link";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 4242, 4242), 0);
    setenv("MTS_RUNTIME_DIR", (link + "/rt").c_str(), 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(says_all({"is reached through " + link + ", a symbolic link of uid 4242, who could "
                          "point it elsewhere"}));
}

TEST_F(RuntimeDirTest, WithoutMtsRuntimeDirTheUsersRuntimeDirectoryIsUsed) {
    const std::string xdg = tmp_ + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    unsetenv("MTS_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    ASSERT_GE(open(kServiceNode, kServiceSap), 0) << std::strerror(errno);
    const std::string dir = xdg + "/mts";
    EXPECT_EQ(stat_of(dir).st_mode & 07777, 0700u);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"fe000000.80"});
}

TEST_F(RuntimeDirTest, QueuesInDifferentDirectoriesDoNotMeet) {
    const int svc = open(kServiceNode, kServiceSap);
    ASSERT_GE(svc, 0);
    setenv("MTS_RUNTIME_DIR", (tmp_ + "/elsewhere").c_str(), 1);
    const int cli = open(0, 0);
    ASSERT_GE(cli, 0);
    mts_msg sent;
    errno = 0;
    EXPECT_EQ(send_text(cli, {kServiceNode, kServiceSap}, 1, "x", &sent), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(RuntimeDirTest, ADirectoryTooLongForSocketAddressesIsRefused) {
    const std::string longdir = tmp_ + "/" + std::string(100, 'd');
    setenv("MTS_RUNTIME_DIR", longdir.c_str(), 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(says_all({"is too long", "leaves it 87 characters"}));
}

// Without MTS_RUNTIME_DIR and XDG_RUNTIME_DIR the directory is one that no
// other user can make first: /run/mts for root, the user's own below
// /run/user for anyone else, or none at all. The machine's /run is left
// alone: the test program looks at a /run of its own, in a mount namespace
// of its own, from here on.
class DefaultDirTest : public MtsTest {
  protected:
    void SetUp() override {
        MtsTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to be root and to become another user";
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/user", 0755) != 0)
            GTEST_SKIP() << "needs a mount namespace of its own, to leave the machine's /run alone: "
                         << std::strerror(errno);
        unsetenv("MTS_RUNTIME_DIR");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // In a child that has become `uid`: opens a queue at (node, 1) and says
    // where its socket is, or why it failed.
    static std::string open_as(uid_t uid, uint32_t node) {
        int out[2];
        if (pipe(out) != 0) return "pipe failed";
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(out[0]);
            std::string said;
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
                said = "cannot become the user";
            } else if (const int q = mts_queue_open(node, 1); q < 0) {
                said = std::string("error ") + std::to_string(errno) + ": " + mts_error_text();
            } else {
                const std::string places[] = {"/run/mts",
                                              "/run/user/" + std::to_string(uid) + "/mts"};
                for (const std::string &dir : places) {
                    struct stat st;
                    if (lstat(socket_path(dir, node, 1).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                        said = dir;
                }
                mts_queue_close(q);
            }
            if (write(out[1], said.data(), said.size()) < 0) _exit(1);
            _exit(0);
        }
        ::close(out[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            said.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        waitpid(pid, nullptr, 0);
        return said;
    }

    // A user that exists nowhere else on this machine.
    const uid_t other_ = 2000000000u + static_cast<uid_t>(getpid() % 100000);
};

TEST_F(DefaultDirTest, RootGetsRunMts) {
    EXPECT_EQ(open_as(0, 0x7e570000u + static_cast<uint32_t>(getpid() & 0xffff)), "/run/mts");
    struct stat st = stat_of("/run/mts");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DefaultDirTest, AnotherUserGetsItsOwnRunUserDirectoryOrAnErrorNamingTheVariable) {
    const std::string own = "/run/user/" + std::to_string(other_);
    const std::string said = open_as(other_, 1);
    EXPECT_EQ(said, "error " + std::to_string(ENOENT) + ": no runtime directory for uid " +
                        std::to_string(other_) +
                        ": MTS_RUNTIME_DIR and XDG_RUNTIME_DIR are unset and " + own +
                        " does not exist; set MTS_RUNTIME_DIR to a directory of the user's own");

    ASSERT_EQ(mkdir(own.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(chown(own.c_str(), other_, other_), 0);
    EXPECT_EQ(open_as(other_, 1), own + "/mts");
    // The same directory, given to someone else, is no place of the user's.
    ASSERT_EQ(chown(own.c_str(), 0, 0), 0);
    EXPECT_NE(open_as(other_, 1).find(own + " is not a private directory of the user's own"),
              std::string::npos);
    auto remove_entry = [](const char *p, const struct stat *, int, struct FTW *) {
        return ::remove(p);
    };
    nftw(own.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

TEST_F(DefaultDirTest, MtsRuntimeDirComesBeforeXdgRuntimeDir) {
    const std::string xdg = tmp_ + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    setenv("MTS_RUNTIME_DIR", rt_.c_str(), 1);
    ASSERT_GE(open(kServiceNode, kServiceSap), 0) << mts_error_text();
    EXPECT_EQ(list_dir(rt_), std::vector<std::string>{"fe000000.80"});
    EXPECT_TRUE(list_dir(xdg).empty());
}

// Under ctest every test starts with a runtime directory that cannot be
// used (tests/CMakeLists.txt): a queue opened without one of the test's own
// fails, and so reaches no queue of the machine's.
TEST(SealedSuite, AQueueOpenedWithoutARuntimeDirectoryOfTheTestsOwnFails) {
    const char *given = std::getenv("MTS_RUNTIME_DIR");
    if (!given || std::string(given) != BVTEST_UNSEALED_RUNTIME_DIR)
        GTEST_SKIP() << "not run by ctest, which gives every test " << BVTEST_UNSEALED_RUNTIME_DIR;
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    errno = 0;
    EXPECT_EQ(mts_queue_open(0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(std::string(mts_error_text()).find(std::string("cannot create runtime directory ") + given),
              std::string::npos)
        << mts_error_text();
}

}  // namespace
}  // namespace mtstest
