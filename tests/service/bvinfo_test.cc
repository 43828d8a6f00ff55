// The info library of the host: the table, the store file, and what each
// thread sees.
#include <bvinfo.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "common/store/store.h"
#include "tests/support/saved_env.h"
#include "tests/service/temp_dir.h"

namespace {

// The identifier that a fetch of `name` yields on this thread, or the
// status as "status 0x...".
std::string swid_of(const char *name) {
    // The result is ignored on purpose: the outcome is read back through the thread's selection,
    // as a caller of the library would.
    bvinfo_fetch_by_name(name, 1);
    // Must start at 0, since a successful read leaves the word alone and any other value is taken
    // as a failure.
    uint32_t status = 0;
    const char *swid = bvinfo_swid_get(&status);
    if (status != 0) {
        EXPECT_EQ(swid, nullptr);
        char buf[32];
        std::snprintf(buf, sizeof buf, "status 0x%08x", status);
        return buf;
    }
    EXPECT_NE(swid, nullptr);
    // A std::string must not be built from a null pointer, so that case gets a text of its own
    // after the failed expectation.
    return swid ? swid : "(none)";
}

class Bvinfo : public ::testing::Test {
  protected:
    void SetUp() override {
        // The table belongs to the process, not to the fixture, so entries of an earlier test
        // would otherwise answer before the store.
        bvinfo_table_clear();
        store_ = dir_.file("store.json");
        // NOSWID exists but has no identifier, which lets the tests tell that case from a name the
        // store lacks.
        write_text(store_, R"({"variables": {
            "BOOT": {"swid": "bootimg-1", "uris": {"0": "flash0:a.bin"}},
            "NOSWID": {}}})");
        ::setenv("BOOTVAR_STORE", store_.c_str(), 1);
        // No service runs on this transport: the store file answers.
        ::setenv("MTS_RUNTIME_DIR", dir_.file("run").c_str(), 1);
    }
    void TearDown() override { bvinfo_table_clear(); }
    // Built with the fixture, hence before SetUp changes the two variables it names.
    SavedEnv saved_{"BOOTVAR_STORE", "MTS_RUNTIME_DIR"};
    TempDir dir_;
    std::string store_;
};

TEST_F(Bvinfo, NothingFetchedOnAThreadIsAStatus) {
    std::string seen;
    // A new thread is certain to have fetched nothing, whereas the main thread may hold a
    // selection from an earlier test.
    std::thread([&] {
        uint32_t status = 0;
        const char *swid = bvinfo_swid_get(&status);
        seen = swid ? swid : "status " + std::to_string(status);
    }).join();
    EXPECT_EQ(seen, "status " + std::to_string(BVINFO_ERR_NOT_FETCHED));
}

TEST_F(Bvinfo, StoreAnswersItsVariables) {
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    // A variable without an identifier is a success with empty text; only an unknown name gives a
    // status.
    EXPECT_EQ(swid_of("NOSWID"), "");
    EXPECT_EQ(swid_of("NOPE"), "status 0x40470002");
}

TEST_F(Bvinfo, FetchResultAndErrno) {
    EXPECT_EQ(bvinfo_fetch_by_name("BOOT", 1), 0);
    // Cleared so that ENOENT can only come from the fetch that follows.
    errno = 0;
    EXPECT_EQ(bvinfo_fetch_by_name("NOPE", 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(bvinfo_fetch_by_name(nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    uint32_t status = 0;
    // The refused fetch replaced the selection: the status is that of the null name, not of NOPE
    // before it.
    EXPECT_EQ(bvinfo_swid_get(&status), nullptr);
    EXPECT_EQ(status, BVINFO_ERR_INVALID);
}

TEST_F(Bvinfo, SuccessLeavesTheStatusWordAlone) {
    bvinfo_fetch_by_name("BOOT", 1);
    uint32_t status = 0;
    ASSERT_NE(bvinfo_swid_get(&status), nullptr);
    EXPECT_EQ(status, 0u);
    // Without a status word the call returns null, even though BOOT was fetched successfully.
    EXPECT_EQ(bvinfo_swid_get(nullptr), nullptr);
}

TEST_F(Bvinfo, TableEntriesTakePrecedenceAndCanBeRemoved) {
    ASSERT_EQ(bvinfo_table_set("BOOT", "from-table"), 0);
    ASSERT_EQ(bvinfo_table_set("ONLY_TABLE", "t-1"), 0);
    EXPECT_EQ(swid_of("BOOT"), "from-table");
    EXPECT_EQ(swid_of("ONLY_TABLE"), "t-1");
    // A null identifier removes the entry, so the store's value shows through again.
    ASSERT_EQ(bvinfo_table_set("BOOT", nullptr), 0);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    bvinfo_table_clear();
    EXPECT_EQ(swid_of("ONLY_TABLE"), "status 0x40470002");
}

TEST_F(Bvinfo, TableRefusesBadNames) {
    errno = 0;
    EXPECT_EQ(bvinfo_table_set(nullptr, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(bvinfo_table_set("", "x"), -1);
    // The limit lies between these two lines: 64 characters are refused, 63 are accepted.
    EXPECT_EQ(bvinfo_table_set(std::string(64, 'N').c_str(), "x"), -1);
    EXPECT_EQ(bvinfo_table_set(std::string(63, 'N').c_str(), "x"), 0);
}

TEST_F(Bvinfo, TableAnswersWithoutAStore) {
    ::setenv("BOOTVAR_STORE", dir_.file("missing.json").c_str(), 1);
    // A store that cannot be read has a status of its own, distinct from the 0x40470002 of an
    // unknown name.
    EXPECT_EQ(swid_of("BOOT"), "status 0x40470003");
    bvinfo_table_set("BOOT", "from-table");
    EXPECT_EQ(swid_of("BOOT"), "from-table");
}

TEST_F(Bvinfo, ChangedStoreIsReadAgain) {
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    ASSERT_EQ(bvstore::write_atomic(store_, R"({"variables": {"BOOT": {"swid": "bootimg-2"}}})"), 0);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-2");
    // The new content has no NOSWID, so its loss shows that the store was replaced as a whole and
    // not merged into the old one.
    EXPECT_EQ(swid_of("NOSWID"), "status 0x40470002");
}

TEST_F(Bvinfo, BrokenStoreKeepsWhatWasReadBefore) {
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    // The JSON breaks off after the key. The write itself succeeds, and it is the next fetch that
    // meets the broken text and still answers bootimg-1.
    ASSERT_EQ(bvstore::write_atomic(store_, "{\"variables\": "), 0);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
}

TEST_F(Bvinfo, AnotherStorePathIsFollowed) {
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    std::string other = dir_.file("other.json");
    write_text(other, R"({"variables": {"BOOT": {"swid": "other-1"}}})");
    ::setenv("BOOTVAR_STORE", other.c_str(), 1);
    EXPECT_EQ(swid_of("BOOT"), "other-1");
}

// Each thread keeps its own selection, and its text stays valid while other
// threads fetch.
TEST_F(Bvinfo, EachThreadSeesItsOwnFetch) {
    bvinfo_table_set("A", "swid-a");
    bvinfo_table_set("B", "swid-b");
    // The first latch holds both threads until both have fetched, so each second read comes after
    // the other's fetch. The second keeps both alive until both have read.
    std::latch fetched(2), read(2);
    std::string seen[2];
    auto run = [&](int i, const char *name) {
        bvinfo_fetch_by_name(name, 1);
        uint32_t status = 0;
        const char *first = bvinfo_swid_get(&status);
        fetched.arrive_and_wait();
        // The other thread has fetched too; this thread's text is unchanged.
        seen[i] = std::string(first ? first : "null") + "/" + (bvinfo_swid_get(&status) ?: "null");
        read.arrive_and_wait();
    };
    std::thread a(run, 0, "A"), b(run, 1, "B");
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "swid-a/swid-a");
    EXPECT_EQ(seen[1], "swid-b/swid-b");
}

TEST_F(Bvinfo, ConcurrentFetchesAndTableChanges) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Thread 0 only rewrites T; thread 1 reads BOOT from the store, and threads 2 and
                // 3 read T while it changes.
                if (t == 0) {
                    bvinfo_table_set("T", i % 2 ? "odd" : "even");
                    continue;
                }
                std::string s = swid_of(t == 1 ? "BOOT" : "T");
                // T may be read before its first set, so the unknown-name status is allowed along
                // with the two values. BOOT is never in the table here and has one right answer.
                if (t == 1 ? s != "bootimg-1" : (s != "odd" && s != "even" && s != "status 0x40470002"))
                    ++wrong;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
