// The host's boot-variable info library in a client: it asks the running
// bootvard for software identifiers, which answers from the store as it
// serves it, and reads a store file only when no service answers.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/bootvard_fixture.h"
#include <bvinfo.h>

namespace e2e {
namespace {

const char kStore[] = R"({"variables": {
  "BOOT": {"swid": "bootimg-1", "uris": {"0": "flash0:/img-a.bin"}},
  "EMPTY": {}}})";
const char kOtherStore[] = R"({"variables": {"BOOT": {"swid": "from-the-file"}}})";

// What a fetch of `name` gives: the identifier, or the status and the
// library's reason.
std::string swid_of(const char *name) {
    bvinfo_fetch_by_name(name, 1);
    uint32_t status = 0;
    const char *swid = bvinfo_swid_get(&status);
    if (status == 0) return swid ? swid : "(no text)";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    return std::string(hex) + ": " + bvinfo_error_text();
}

class InfoLibrary : public Bootvard {
  protected:
    void SetUp() override {
        Bootvard::SetUp();
        write_store(kStore);
        // The client's own store file, where there is one, differs from the
        // service's.
        other_ = file("other.json");
        write_file(other_, kOtherStore);
        ::setenv("BOOTVAR_STORE", other_.c_str(), 1);
    }
    std::string other_;
};

TEST_F(InfoLibrary, AsksTheRunningService) {
    ASSERT_TRUE(start());
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(swid_of("EMPTY"), "");
    EXPECT_EQ(swid_of("NOSUCH"),
              "0x40470002: bootvard at node 0xFE000000 SAP 80 does not know the variable");
    EXPECT_EQ(bvinfo_fetch_by_name("NOSUCH", 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(InfoLibrary, ServiceAnswersWhileItsFileIsBrokenAndWithoutAStoreVariable) {
    ASSERT_TRUE(start());
    ::unsetenv("BOOTVAR_STORE");
    write_store("{\"variables\": ");  // the service keeps what it read before
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
}

TEST_F(InfoLibrary, TableEntriesStillComeFirst) {
    ASSERT_TRUE(start());
    ASSERT_EQ(bvinfo_table_set("BOOT", "from-the-table"), 0);
    EXPECT_EQ(swid_of("BOOT"), "from-the-table");
    bvinfo_table_clear();
}

TEST_F(InfoLibrary, WithoutAServiceReadsTheStoreFile) {
    EXPECT_EQ(swid_of("BOOT"), "from-the-file");
    EXPECT_EQ(swid_of("NOSUCH"),
              "0x40470002: asked bootvard at node 0xFE000000 SAP 80: not reachable (No such file "
              "or directory); the store file " + other_ + " does not hold the variable");
}

TEST_F(InfoLibrary, NamesWhatItTriedAndWhatToSet) {
    const std::string missing = file("missing.json");
    ::setenv("BOOTVAR_STORE", missing.c_str(), 1);
    EXPECT_EQ(swid_of("BOOT"),
              "0x40470003: asked bootvard at node 0xFE000000 SAP 80: not reachable (No such file "
              "or directory); read " + missing + ": cannot read: No such file or directory; start "
              "bootvard with the same MTS_RUNTIME_DIR, or set BOOTVAR_STORE to its store file");
    // Without BOOTVAR_STORE the machine's store would be read: looked at in
    // a child that sees a /var/lib of its own, in a mount namespace of its
    // own.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(2);
        ::unsetenv("BOOTVAR_STORE");
        ::_exit(swid_of("BOOT") ==
                        "0x40470003: asked bootvard at node 0xFE000000 SAP 80: not reachable (No such "
                        "file or directory); read /var/lib/bootvard/store.json: cannot read: No such "
                        "file or directory (BOOTVAR_STORE is not set); start bootvard with the same "
                        "MTS_RUNTIME_DIR, or set BOOTVAR_STORE to its store file"
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "the default store is looked at only in a mount namespace of the test's own (root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(InfoLibrary, ServiceThatDoesNotAnswerIsWaitedForThenTheFileIsRead) {
    ASSERT_TRUE(start({"--fault-opcode", std::to_string(BVINFO_OPC_SWID), "--fault-drop"}));
    EXPECT_EQ(swid_of("BOOT"), "from-the-file");
    ::setenv("BOOTVAR_STORE", file("missing.json").c_str(), 1);
    std::string why = swid_of("BOOT");
    EXPECT_EQ(why.substr(0, why.find(';')),
              "0x40470003: asked bootvard at node 0xFE000000 SAP 80: no answer (Connection timed "
              "out)");
}

}  // namespace
}  // namespace e2e
