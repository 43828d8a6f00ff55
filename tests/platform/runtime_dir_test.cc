// The runtime directory: where it is, how it is created, and which
// directories the transport refuses to use.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mts_env.h"

namespace mtstest {
namespace {

class RuntimeDirTest : public MtsTest {};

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

class OpenDirectoryTest : public MtsTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(OpenDirectoryTest, ADirectoryOpenToGroupOrOthersIsRefusedSilently) {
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
    // Nothing was created in it, and its mode stays as it was.
    EXPECT_TRUE(list_dir(rt_).empty());
    EXPECT_EQ(stat_of(rt_).st_mode & 07777, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenDirectoryTest,
                         ::testing::Values(0710, 0750, 0770, 0701, 0705, 0777, 0711));

TEST_F(RuntimeDirTest, ADirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    ASSERT_EQ(mkdir(rt_.c_str(), 0700), 0);
    ASSERT_EQ(chown(rt_.c_str(), 4242, 4242), 0);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, EPERM);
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

    const std::string good = tmp_ + "/good";
    const std::string link = tmp_ + "/link";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    setenv("MTS_RUNTIME_DIR", link.c_str(), 1);
    errno = 0;
    EXPECT_EQ(open(0, 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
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
}

}  // namespace
}  // namespace mtstest
