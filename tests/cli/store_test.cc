// bootvarctl store list, set and unset: the store file read and edited as
// bootvard reads and writes it, refusals that leave it alone, edits that a
// running bootvard answers from at once, and writers that lose no edit of
// each other's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/service.h"
#include "tests/service/second_user.h"

namespace {

using clitest::Outcome;
using clitest::TempDir;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

using clitest::joined;

// A copy of the sample store, named by BOOTVAR_STORE unless a test says
// otherwise; no service runs.
class Store : public testing::Test {
protected:
    // Each test starts from a fresh copy of the sample, so edits of one never reach another. The
    // runtime directory is only named, not created; the store commands work on the file itself.
    void SetUp() override {
        path_ = dir_.file("store.json");
        clitest::write_file(path_, clitest::sample_store());
        env_.runtime_dir = dir_.file("run");
        env_.store = path_;
    }
    // Const and only reads env_, so several threads may call it at once, as the writers' test
    // does.
    Outcome ctl(const Args &args) const { return clitest::bootvarctl(env_, args); }
    // The store as bootvard would read it.
    Json store() const { return Json::parse(clitest::read_file(path_)); }

    // Everything a test writes lies in here and goes with it, lock files included.
    TempDir dir_;
    std::string path_;
    clitest::Env env_;
};

TEST_F(Store, ListShowsEachVariableWithItsIdentifierAndUris) {
    Outcome r = ctl({"store", "list"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole text is compared, layout included. Values line up per variable: "selector 0" has
    // 10 characters, so "swid" is padded to 12 where there are selectors, and followed by just two
    // blanks under RECOVERY, which has none. An empty identifier leaves a bare "swid" without
    // trailing blanks.
    EXPECT_EQ(r.out, path_ + ": 5 variables\n"
                     "BOOT\n"
                     "  swid        bootimg-4.2.1\n"
                     "  selector 0  flash0:/bootimg-4.2.1.bin\n"
                     "  selector 3  tftp://192.0.2.10/images/bootimg-4.2.1.bin\n"
                     "BOOT_IMAGE\n"
                     "  swid        system-4.2.1\n"
                     "  selector 0  flash0:/images/system.bin\n"
                     "  selector 3  tftp://192.0.2.10/images/system.bin\n"
                     "LOADER\n"
                     "  swid        loader-2.4.1\n"
                     "  selector 0  flash0:/loader-2.4.1.img\n"
                     "RECOVERY\n"
                     "  swid  recovery-1.4\n"
                     "SYSCONF\n"
                     "  swid\n"
                     "  selector 0  flash1:/sysconf.txt\n");

    // --json is accepted after the command here and --value-only before it further down. The JSON
    // is compared as text, so the order of its keys counts too.
    Outcome one = ctl({"store", "list", "LOADER", "--json"});
    EXPECT_EQ(one.exit, 0) << one.err;
    EXPECT_EQ(one.out, "{\"command\":\"store list\",\"ok\":true,\"store\":\"" + path_ +
                           "\",\"name\":\"LOADER\",\"autocopy\":false,\"variables\":[{\"name\":"
                           "\"LOADER\",\"swid\":\"loader-2.4.1\",\"uris\":[{\"selector\":0,\"uri\":"
                           "\"flash0:/loader-2.4.1.img\"}]}],\"exit\":0}\n");

    Outcome values = ctl({"--value-only", "store", "list", "BOOT"});
    // One line per URI with name, selector and URI; the identifier is left out.
    EXPECT_EQ(values.out, "BOOT 0 flash0:/bootimg-4.2.1.bin\n"
                          "BOOT 3 tftp://192.0.2.10/images/bootimg-4.2.1.bin\n");

    // A name that is not there is a no.
    Outcome none = ctl({"store", "list", "NOSUCH"});
    // A question answered with no gives 1 and an ordinary line on standard output, unlike the 3 of
    // a store that cannot be read.
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(none.out, "NOSUCH is not in " + path_ + "\n");
}

TEST_F(Store, SetAndUnsetChangeOnlyWhatTheyName) {
    // One step of a sequence. Only the fields named in `want` and `variables` are compared, so an
    // empty one checks nothing.
    struct Edit {
        Args args;
        Json want;        // what the tool answers, in part
        Json variables;   // the store's variables afterwards, in part
    };
    // The order matters, since each step works on the store the previous one left. Selector 7 of
    // BOOT gets bootimg-5.0, then 5.1 under the spelling 0x7, which names the same selector; the
    // removal must therefore report 5.1 as the previous URI, and a second removal finds nothing to
    // change.
    const Edit edits[] = {
        {{"store", "set", "BOOT", "7", "flash1:/bootimg-5.0.bin"},
         {{"command", "store set"}, {"name", "BOOT"}, {"selector", 7}, {"changed", true}},
         {{"BOOT", {{"swid", "bootimg-4.2.1"},
                    {"uris", {{"0", "flash0:/bootimg-4.2.1.bin"},
                              {"3", "tftp://192.0.2.10/images/bootimg-4.2.1.bin"},
                              {"7", "flash1:/bootimg-5.0.bin"}}}}}}},
        // Replacing says what it replaced; --swid sets the identifier.
        {{"store", "set", "BOOT", "0x7", "flash1:/bootimg-5.1.bin", "--swid", "bootimg-5.1"},
         {{"changed", true}, {"previous_uri", "flash1:/bootimg-5.0.bin"}, {"swid", "bootimg-5.1"}},
         {{"BOOT", {{"swid", "bootimg-5.1"}}}}},
        // The same again changes nothing.
        {{"store", "set", "BOOT", "7", "flash1:/bootimg-5.1.bin"}, {{"changed", false}}, {}},
        // A new variable, with an empty identifier unless one is given.
        {{"store", "set", "RESCUE", "0", "flash1:/rescue.img"},
         {{"changed", true}},
         {{"RESCUE", {{"swid", ""}, {"uris", {{"0", "flash1:/rescue.img"}}}}}}},
        {{"store", "unset", "BOOT", "7"},
         {{"command", "store unset"}, {"selector", 7}, {"changed", true},
          {"previous_uri", "flash1:/bootimg-5.1.bin"}},
         {{"BOOT", {{"uris", {{"0", "flash0:/bootimg-4.2.1.bin"},
                              {"3", "tftp://192.0.2.10/images/bootimg-4.2.1.bin"}}}}}}},
        // Nothing to remove is no error.
        {{"store", "unset", "BOOT", "7"}, {{"changed", false}}, {}},
        {{"store", "unset", "NOSUCH"}, {{"changed", false}}, {}},
    };
    for (const Edit &e : edits) {
        // A copy, because the table is const and its arguments are joined into messages as they
        // were.
        Args args = e.args;
        args.push_back("--json");
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, 0) << joined(args) << "\n" << r.err;
        Json got = Json::parse(r.out);
        for (const auto &[key, value] : e.want.items())
            EXPECT_EQ(got[key], value) << joined(args) << ": " << key << " in " << r.out;
        EXPECT_EQ(got["store"], path_);
        // Read from the file again after each step, so that the tool's answer is checked against
        // what it really wrote.
        Json now = store()["variables"];
        // Each named key is compared as a whole: a selector left over in "uris" fails just as a
        // missing one does.
        for (const auto &[name, want] : e.variables.items())
            for (const auto &[key, value] : want.items())
                EXPECT_EQ(now[name][key], value) << joined(args) << ": " << name << " " << key;
    }
    // A whole variable goes, and nothing else.
    Outcome gone = ctl({"store", "unset", "LOADER"});
    EXPECT_EQ(gone.exit, 0) << gone.err;
    // Searching backwards from position 0 can match only at the start, so this pins the first line
    // and leaves open what follows it.
    EXPECT_EQ(gone.out.rfind("removed LOADER from " + path_ + "\n", 0), 0u) << gone.out;
    Json now = store();
    EXPECT_FALSE(now["variables"].contains("LOADER"));
    EXPECT_EQ(now["variables"].size(), 5u);  // RESCUE came, LOADER went
    EXPECT_EQ(now["autocopy"], false);
}

TEST_F(Store, WhatBootvardWouldRefuseIsAUsageErrorAndLeavesTheStoreAlone) {
    struct Refused {
        Args args;
        std::string err;
    };
    // Both rules end the messages of several cases, so the expected text of a rule stands in one
    // place.
    const std::string uri_rule =
        " is not a valid URI (a scheme, a colon and the rest, at most 255 printable characters "
        "without blanks)\n";
    const std::string name_rule =
        " is not a valid variable name (1 to 63 characters of A-Z a-z 0-9 _ . -)\n";
    // Lengths sit one past their limits: "x:" and 254 letters make 256 characters against 255, the
    // name has 64 against 63, the identifier 256 against 255. The long URI is quoted as its first
    // 77 characters, "x:" and 75 letters, and "...", 80 in all. The escape character comes back as
    // \x1B, so a name cannot send control sequences to the terminal through an error message.
    const Refused cases[] = {
        {{"store", "set", "BOOT", "0", "no-scheme"}, "bootvarctl: store set BOOT: 'no-scheme'" + uri_rule},
        {{"store", "set", "BOOT", "0", "flash0:/with blank"},
         "bootvarctl: store set BOOT: 'flash0:/with blank'" + uri_rule},
        {{"store", "set", "BOOT", "0", "0ash:/x"}, "bootvarctl: store set BOOT: '0ash:/x'" + uri_rule},
        {{"store", "set", "BOOT", "0", "x:" + std::string(254, 'u')},
         "bootvarctl: store set BOOT: 'x:" + std::string(75, 'u') + "...'" + uri_rule},
        {{"store", "set", "BO OT", "0", "flash0:/x"}, "bootvarctl: store set BO OT: 'BO OT'" + name_rule},
        {{"store", "set", std::string(64, 'N'), "0", "flash0:/x"},
         "bootvarctl: store set " + std::string(64, 'N') + ": '" + std::string(64, 'N') + "'" + name_rule},
        {{"store", "set", "BOOT", "0", "flash0:/x", "--swid", std::string(256, 's')},
         "bootvarctl: store set BOOT: the software identifier is too long (256 characters, at most "
         "255)\n"},
        {{"store", "unset", "B/OOT"}, "bootvarctl: store unset B/OOT: 'B/OOT'" + name_rule},
        {{"store", "list", "B\x1b[2J"}, "bootvarctl: store list B\\x1B[2J: 'B\\x1B[2J'" + name_rule},
        // And the command line's own rules.
        {{"store", "set", "BOOT", "-1", "flash0:/x"},
         "bootvarctl: store set: SELECTOR: out of range: -1 (0 to 4294967295)\n"
         "Try 'bootvarctl store set --help'.\n"},
        {{"store", "set", "BOOT", "0"},
         "bootvarctl: store set: URI is missing\nTry 'bootvarctl store set --help'.\n"},
    };
    // Taken before the first case and compared after the last: one refusal that touched the file
    // would be enough to fail.
    struct stat before;
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    const std::string text = clitest::read_file(path_);
    for (const Refused &c : cases) {
        Outcome r = ctl(c.args);
        // 2 says the command line is at fault, as opposed to 3 for a store that cannot be used.
        EXPECT_EQ(r.exit, 2) << joined(c.args);
        EXPECT_EQ(r.err, c.err) << joined(c.args);
        EXPECT_EQ(r.out, "") << joined(c.args);
    }
    struct stat after;
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // A writer renames a new file over the store, which gives it another inode even if the text is
    // the same. Equal inodes show that no such rename took place.
    EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten as it was
    EXPECT_EQ(clitest::read_file(path_), text);
}

TEST_F(Store, AStoreThatCannotBeUsedIsNeverWritten) {
    // One that does not parse is the operator's to mend.
    const std::string broken = "{\"variables\": {\"BOOT\": {\"uris\": {\"0\": \"flash0:/x\"}},}}";
    clitest::write_file(path_, broken);
    Outcome set = ctl({"store", "set", "LOADER", "0", "flash0:/loader.img"});
    EXPECT_EQ(set.exit, 3);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err.rfind("bootvarctl: store set LOADER: " + path_ + ": the file does not parse", 0), 0u)
        << set.err;
    EXPECT_NE(set.err.find("line 1, column "), std::string::npos) << set.err;
    EXPECT_NE(set.err.find("; nothing changed\n"), std::string::npos) << set.err;
    // Compared byte by byte as text, since the file cannot be parsed.
    EXPECT_EQ(clitest::read_file(path_), broken);
    Outcome list = ctl({"store", "list", "--json"});
    EXPECT_EQ(list.exit, 3);
    // With --json a failure still yields an object that parses, while the message with the
    // position goes to standard error.
    EXPECT_EQ(Json::parse(list.out)["ok"], false);
    EXPECT_NE(list.err.find(path_ + ": line 1, column "), std::string::npos) << list.err;

    // One that is not there, named by --store over BOOTVAR_STORE.
    const std::string missing = dir_.file("missing.json");
    // --store works after the command and before it. BOOTVAR_STORE still names the broken file, so
    // an error about the missing one shows which of the two was taken.
    for (const Args &args : {Args{"store", "list", "--store", missing},
                             Args{"--store", missing, "store", "unset", "BOOT"}}) {
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, 3) << joined(args);
        EXPECT_NE(r.err.find(missing + ": cannot read: No such file or directory"), std::string::npos)
            << r.err;
    }
    struct stat st;
    // Neither reading nor removing may bring an empty store into being.
    EXPECT_NE(::stat(missing.c_str(), &st), 0);  // not created
}

// A lock file that another user planted beside the store, where the
// folder let her, is never taken: store set says whose it is and what to
// do, and goes through once it is removed.
TEST_F(Store, ALockFileOfAnotherUsersSaysWhoseItIsAndWhatToDo) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    // Everyone may now create files here, while the sticky bit keeps them from renaming or
    // deleting those of others. That lets the second user plant the lock file.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
    // The lock's name is the store's, with a dot in front and ".lock" behind.
    const std::string lock = dir_.file(".store.json.lock");
    // If the open fails, close gets -1 and fails as well, so the result is not 0 and the test
    // stops here. The file is closed at once: its owner is what matters, not a lock held on it.
    ASSERT_EQ(SecondUser::finish(other.start([&] { return ::close(::open(lock.c_str(), O_WRONLY | O_CREAT, 0644)); })), 0);
    Outcome set = ctl({"store", "set", "LOADER", "0", "flash0:/loader-2.img"});
    EXPECT_EQ(set.exit, 3);
    // The message is expected to call the owner uid 0, so where a second user is available the
    // test counts on running as root.
    EXPECT_EQ(set.err, "bootvarctl: store set LOADER: " + path_ + ": the store's lock file " + lock +
                           " belongs to uid " + std::to_string(other.uid()) +
                           ", not to the store's owner (uid 0): remove it; others may make files in " +
                           dir_.path() + ", which everyone may write (its sticky bit keeps out renames, "
                           "not new files): keep the store in a folder that only its owner may write; "
                           "nothing changed\n");
    // Compared as parsed JSON with the sample: the refused edit left no trace in the content.
    EXPECT_EQ(store(), Json::parse(clitest::sample_store()));
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    // The same command again; only the lock file's removal made the difference.
    set = ctl({"store", "set", "LOADER", "0", "flash0:/loader-2.img"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(store()["variables"]["LOADER"]["uris"]["0"], "flash0:/loader-2.img");
}

TEST_F(Store, WritersLoseNoEditOfEachOther) {
    // Each process reads the store, adds its variable and renames the new
    // text over it; one that wrote without the lock would drop some of the
    // others' variables.
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    // Sized before the threads start, so that each writes to its own element and nothing moves; no
    // mutex is needed.
    std::vector<Outcome> outcomes(kWriters);
    // `i` is captured by value, because the loop goes on changing its own while the threads start.
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            outcomes[i] = ctl({"store", "set", "V" + n, n, "flash1:/v" + n + ".img"});
        });
    // After the joins every process has ended, so the store is read in its final state and the
    // outcomes are complete.
    for (std::thread &t : writers) t.join();
    Json variables = store()["variables"];
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(outcomes[i].exit, 0) << outcomes[i].err;
        const std::string n = std::to_string(i);
        // Writer 3 leaves V3 with selector 3 and flash1:/v3.img, so a mix-up between writers would
        // show as well as a loss.
        EXPECT_EQ(variables["V" + n]["uris"][n], "flash1:/v" + n + ".img") << variables.dump();
    }
    // The 5 variables of the sample and the 8 new ones make 13: none lost, none added.
    EXPECT_EQ(variables.size(), 5u + kWriters);
}

TEST(StoreOfARunningService, IsAnsweredFromAtTheNextRequest) {
    clitest::Service service;
    ASSERT_TRUE(service.running());
    // The tool's environment names no store: the service's file is given.
    const Args store = {"--store", service.store()};
    // Two ways to the same data: this one edits the file through the store commands, while
    // service.ctl asks the running bootvard. Each edit below is checked by a question to the
    // service.
    auto ctl = [&](Args args) {
        args.insert(args.end(), store.begin(), store.end());
        return service.ctl(args);
    };
    Outcome set = ctl({"store", "set", "BOOT", "7", "flash1:/bootimg-5.0.bin", "--swid", "bootimg-5.0"});
    ASSERT_EQ(set.exit, 0) << set.err;
    // The service was not restarted or told of the edit, so the new URI shows that it answers from
    // the changed file.
    Outcome uri = service.ctl({"--value-only", "get-uri", "BOOT", "-s", "7"});
    EXPECT_EQ(uri.exit, 0) << uri.err << service.log();
    EXPECT_EQ(uri.out, "flash1:/bootimg-5.0.bin\n");
    Outcome swid = service.ctl({"--json", "get-uri", "BOOT"});
    EXPECT_EQ(Json::parse(swid.out)["swid"], "bootimg-5.0") << swid.out;

    ASSERT_EQ(ctl({"store", "unset", "BOOT", "7"}).exit, 0);
    // 1 is the tool's no: BOOT is still there, but its selector 7 is not.
    EXPECT_EQ(service.ctl({"--quiet", "is-set", "BOOT", "-s", "7"}).exit, 1);
    ASSERT_EQ(ctl({"store", "unset", "BOOT"}).exit, 0);
    Outcome gone = service.ctl({"get-uri", "BOOT"});
    // With the whole variable gone the service refuses, which gives 3 and names the reason.
    EXPECT_EQ(gone.exit, 3);
    EXPECT_NE(gone.err.find("BOOTVARD_UNKNOWN_VAR"), std::string::npos) << gone.err;

    // The service's own writer and the tool's take turns: a clear-all
    // between two edits keeps both.
    ASSERT_EQ(ctl({"store", "set", "NEW", "0", "flash1:/new.img"}).exit, 0);
    // This edit is made by bootvard itself, between two made by the tool.
    ASSERT_EQ(service.ctl({"clear-all", "--yes"}).exit, 0);
    ASSERT_EQ(ctl({"store", "set", "NEW", "3", "flash1:/new3.img"}).exit, 0);
    Json variables = Json::parse(clitest::read_file(service.store()))["variables"];
    // NEW had selector 0, lost it to clear-all and then got selector 3. If the tool had written
    // from an older copy, 0 would be back; if the service's text had won, 3 would be missing.
    EXPECT_EQ(variables["NEW"]["uris"], Json({{"3", "flash1:/new3.img"}}));
    // clear-all empties the URIs but keeps the variables, so LOADER remains with an empty object.
    EXPECT_EQ(variables["LOADER"]["uris"], Json::object());
}

}  // namespace
