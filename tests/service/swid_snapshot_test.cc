// bootvard's publisher of the store's software identifiers, on a folder of
// the test's own: what it writes and when, who may read it, and what it does
// with what it finds at its names.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/store/store.h"
#include "common/swids/format.h"
#include "common/swids/view.h"
#include "service/swid_snapshot.h"
#include "tests/service/temp_dir.h"
#include "tests/support/saved_env.h"

namespace {

// A name given twice keeps its last identifier. If Snapshot::of yields anything but a Snapshot,
// std::get throws and the test fails there.
bvstore::Snapshot snapshot_of(std::initializer_list<std::pair<const char *, const char *>> swids) {
    bvstore::Store s;
    for (const auto &[name, swid] : swids) s.variables[name].swid = swid;
    return std::get<bvstore::Snapshot>(bvstore::Snapshot::of(s));
}

// The identifier that the file at `path` gives `name`, "(unknown)", or why
// it cannot be read.
std::string published_swid(const std::string &path, const char *name) {
    const std::string bytes = read_text(path);
    bvswids::View view;
    if (view.open(bytes.data(), bytes.size()) != bvswids::View::Verdict::ok) return "(unusable)";
    std::string_view swid;
    switch (view.find(name, swid)) {
    // Copied into a string of its own, as the bytes that were read end with this function.
    case bvswids::View::Found::found: return std::string(swid);
    case bvswids::View::Found::unknown: return "(unknown)";
    case bvswids::View::Found::broken: break;
    }
    return "(broken)";
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is in
// "aaa" twice. An empty `what` would match at every position.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The order of the fields matters: rt_ is made from dir_, and the two paths from rt_. Each test
// makes its own SwidSnapshot after SetUp has pointed the log into dir_ and made the folder, and
// the publisher goes before the fixture's folder does.
class SwidSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ORLO_SYSLOG_FILE", dir_.file("log").c_str(), 1);
        ASSERT_EQ(::mkdir(rt_.c_str(), 0700), 0);
    }
    // lstat does not follow links, so a link counts as there even when its target is missing.
    bool there(const std::string &path) const {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Tells a replaced file from one left alone. The zeroed struct makes a missing file give 0
    // instead of an indeterminate value.
    ino_t inode() const {
        struct stat st {};
        ::lstat(file_.c_str(), &st);
        return st.st_ino;
    }

    SavedEnv saved_{"ORLO_SYSLOG_FILE"};
    TempDir dir_;
    const std::string rt_ = dir_.file("rt");
    const std::string file_ = rt_ + "/" + bvswids::kFileName;
    const std::string temporary_ = rt_ + "/" + bvswids::kTemporaryName;
};

TEST_F(SwidSnapshotTest, PublishesTheStoresIdentifiersForTheServicesUserAlone) {
    bvd::SwidSnapshot swids(rt_, std::nullopt);
    // Constructing the publisher writes no file; the first keep_up does.
    EXPECT_FALSE(there(file_));
    const auto store = snapshot_of({{"BOOT", "bootimg-1"}, {"EMPTY", ""}});
    swids.keep_up(store, false);
    EXPECT_TRUE(swids.published());
    EXPECT_EQ(published_swid(file_, "BOOT"), "bootimg-1");
    EXPECT_EQ(published_swid(file_, "EMPTY"), "");
    EXPECT_EQ(published_swid(file_, "NOPE"), "(unknown)");
    struct stat st;
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-id and sticky bits as well, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(there(temporary_));
}

TEST_F(SwidSnapshotTest, WithAGroupServedItsMembersMayReadItToo) {
    // Any group will do for the mode; root may give the file any.
    const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
    // Outside root, a process may give its file only to a group it belongs to, hence its own
    // effective group in that case.
    bvd::SwidSnapshot swids(rt_, group);
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-1"}}), false);
    struct stat st;
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);
}

TEST_F(SwidSnapshotTest, ANewFileForNewContentsAndNoneForTheSame) {
    bvd::SwidSnapshot swids(rt_, std::nullopt);
    const auto first = snapshot_of({{"BOOT", "bootimg-1"}});
    swids.keep_up(first, false);
    // Comparing inode numbers shows a new file only if the old one still exists while its
    // successor is made; a file system may hand a freed number out again.
    const ino_t published = inode();
    // The same snapshot again: neither the file nor the count of publications moves.
    swids.keep_up(first, false);
    EXPECT_EQ(inode(), published);
    EXPECT_EQ(swids.publications(), 1u);
    const auto second = snapshot_of({{"BOOT", "bootimg-2"}});
    swids.keep_up(second, false);
    const ino_t republished = inode();
    EXPECT_NE(republished, published);
    EXPECT_EQ(swids.publications(), 2u);
    EXPECT_EQ(published_swid(file_, "BOOT"), "bootimg-2");
    // A store read again is published again, whatever it holds: the
    // contents are told apart by their reading, not compared.
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-2"}}), false);
    EXPECT_NE(inode(), republished);
    EXPECT_EQ(swids.publications(), 3u);
}

TEST_F(SwidSnapshotTest, WithdrawnWhileLookupsGoOverTheWireAndWhenItEnds) {
    const auto store = snapshot_of({{"BOOT", "bootimg-1"}});
    {
        // The inner scope ends the publisher while the fixture still stands, so that the last
        // check sees what its destructor leaves behind.
        bvd::SwidSnapshot swids(rt_, std::nullopt);
        swids.keep_up(store, false);
        ASSERT_TRUE(there(file_));
        // The second argument withdraws the file although the store is unchanged. The call after
        // it passes the same snapshot, so a withdrawal must also end the rule that known contents
        // are not written again; otherwise the file would stay away.
        swids.keep_up(store, true);
        EXPECT_FALSE(there(file_));
        EXPECT_FALSE(swids.published());
        // Back as it was, for the same contents.
        swids.keep_up(store, false);
        EXPECT_TRUE(there(file_));
    }
    EXPECT_FALSE(there(file_));
}

TEST_F(SwidSnapshotTest, WhatAServiceThatDiedLeftAtItsNamesIsRemovedAtOnce) {
    write_text(file_, "left behind");
    write_text(temporary_, "half written");
    // Both files are there before the constructor runs, and no keep_up follows: the removal is the
    // constructor's own work, so a reader does not meet stale contents until the first
    // publication.
    bvd::SwidSnapshot swids(rt_, std::nullopt);
    EXPECT_FALSE(there(file_));
    EXPECT_FALSE(there(temporary_));
}

TEST_F(SwidSnapshotTest, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    bvd::SwidSnapshot swids(rt_, std::nullopt);
    const std::string victim = dir_.file("victim");
    write_text(victim, "untouched");
    // The link is made after the constructor, which would have removed it as a leftover. Opening
    // the name without care for links would overwrite the victim.
    ASSERT_EQ(::symlink(victim.c_str(), temporary_.c_str()), 0);
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-1"}}), false);
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_EQ(published_swid(file_, "BOOT"), "bootimg-1");
    struct stat st;
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    // lstat looks at the name itself, so this would also fail if the link had been moved into
    // place as the published file.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Goes through four stores: bootimg-1 is published, 2 and 3 fail while a folder blocks the
// temporary name, and 4 succeeds once it is gone. Two failures with one cause leave one line in
// the log.
TEST_F(SwidSnapshotTest, AFailureWithdrawsWhatWasPublishedSaysSoOnceAndTheNextChangeTriesAgain) {
    bvd::SwidSnapshot swids(rt_, std::nullopt);
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-1"}}), false);
    ASSERT_TRUE(there(file_));
    // A folder at the temporary name: no file can be made there.
    ASSERT_EQ(::mkdir(temporary_.c_str(), 0700), 0);
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-2"}}), false);
    // The file for bootimg-1 must go as well: left there, it would keep giving readers an
    // identifier that the store no longer holds.
    EXPECT_FALSE(there(file_));
    EXPECT_FALSE(swids.published());
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-3"}}), false);
    const std::string log = read_text(dir_.file("log"));
    EXPECT_EQ(count_of(log, "cannot publish the software identifiers at " + file_ + ": cannot make " +
                                std::string(bvswids::kTemporaryName) + ": File exists; clients ask for them"),
              1u)
        << log;
    ASSERT_EQ(::rmdir(temporary_.c_str()), 0);
    // A new snapshot is what sets off the new attempt here; nothing else tells the publisher that
    // the folder has gone.
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-4"}}), false);
    EXPECT_EQ(published_swid(file_, "BOOT"), "bootimg-4");
}

TEST_F(SwidSnapshotTest, AFolderThatCannotBeHeldPublishesNothingAndSaysSo) {
    // This folder is never made. The constructor must bear that, and keep_up must remain callable
    // and simply leave nothing published.
    bvd::SwidSnapshot swids(dir_.file("missing"), std::nullopt);
    swids.keep_up(snapshot_of({{"BOOT", "bootimg-1"}}), false);
    EXPECT_FALSE(swids.published());
    EXPECT_NE(read_text(dir_.file("log")).find("cannot publish the software identifiers in " +
                                                dir_.file("missing") + ": No such file or directory"),
              std::string::npos);
}

}  // namespace
