// bootvarctl clear-all, which changes the store: on a service of its own,
// which also serves the second node.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/cli/service.h"

namespace {

using clitest::Outcome;
using clitest::Service;

// Runs clear-all for real and checks its exit status, its exact output and what is left in the
// store. The fixture holds the service as a plain member, so gtest builds a new one for each test
// and a cleared store does not carry over into the next. SetUp stops a test whose service did not
// come up. The tests then drive the tool through ctl and judge the effect with boot_is_set or by
// reading the store file.
class ClearAll : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.running()); }
    Outcome ctl(const std::vector<std::string> &args, const std::string *tty = nullptr) {
        return service_.ctl(args, tty);
    }
    // With --quiet the exit status is the whole answer. Status 1 for "not set" reads as false, but
    // so does a failure with 3 or 4; the get-uri check in the first test tells the two apart.
    bool boot_is_set() { return ctl({"--quiet", "is-set", "BOOT"}).exit == 0; }
    // A transport unit of 200 ms: the library waits a second for the answer
    // to clear-all, which the service gives only once the store is on disk.
    Service service_{{"--alt-node"}, clitest::sample_store(), "200"};
};

TEST_F(ClearAll, YesClearsWithoutAsking) {
    ASSERT_TRUE(boot_is_set());
    Outcome r = ctl({"clear-all", "--yes"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out,
              "all boot variables cleared\n"
              "  node    0xFE000000\n"
              "  sap     80\n"
              "  result  BOOTVAR_OK (0x00000000)\n");
    EXPECT_FALSE(boot_is_set());
    Outcome uri = ctl({"get-uri", "BOOT"});
    EXPECT_EQ(uri.exit, 3);
    EXPECT_NE(uri.err.find("not set, BOOTVARD_NOT_SET (0x40460004)"), std::string::npos) << uri.err;
}

TEST_F(ClearAll, AsksOnTheTerminalAndSendsNothingUnlessConfirmed) {
    std::string before = clitest::read_file(service_.store());
    const std::string no = "n\n";
    // The text passed as tty is the answer at the prompt. Without it the tool has no terminal to
    // ask on and ends with 2, not with the 1 of a declined prompt.
    Outcome r = ctl({"clear-all"}, &no);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Clear ALL boot variables of the service at node 0xFE000000? [y/N] "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("bootvarctl: clear-all: not confirmed; nothing was sent"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(clitest::read_file(service_.store()), before);
    EXPECT_TRUE(boot_is_set());

    const std::string yes = "y\n";
    Outcome confirmed = ctl({"clear-all", "--json"}, &yes);
    EXPECT_EQ(confirmed.exit, 0) << confirmed.err;
    // The prompt goes to standard error, so standard output holds the JSON object alone.
    // 4261412864 is 0xFE000000 in decimal.
    EXPECT_EQ(confirmed.out,
              "{\"command\":\"clear-all\",\"ok\":true,\"node\":4261412864,\"node_hex\":"
              "\"0xFE000000\",\"sap\":80,\"result\":0,\"result_hex\":\"0x00000000\","
              "\"result_name\":\"BOOTVAR_OK\",\"result_text\":\"success\",\"result_from\":"
              "\"library\",\"exit\":0}\n");
    EXPECT_FALSE(boot_is_set());
}

TEST_F(ClearAll, StatusOfTheServiceExitsThreeAndClearsNothing) {
    service_.faults(R"({"hdr_status": 1078329350})");  // 0x40460006, store not written
    Outcome r = ctl({"clear-all", "--yes"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, "bootvarctl: clear-all: the service answered with a failure status: store "
                     "not written, BOOTVARD_STORE_FAILED (0x40460006)\n");
    // Lifted before boot_is_set, because the faulty status would also answer is-set and look like
    // a cleared variable.
    service_.faults("");
    EXPECT_TRUE(boot_is_set());
}

TEST_F(ClearAll, AnAnswerThatDoesNotComeLeavesTheOutcomeUnknown) {
    service_.faults(R"({"drop": true})");
    Outcome r = ctl({"clear-all", "--yes"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.out, "");
    // 5 units of 200 ms.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("bootvarctl: clear-all: no answer from the service within 1\\.[0-9] s, "
                          "the library's limit \\(--timeout SECONDS sets a shorter one\\); the "
                          "outcome is unknown: the variables may or may not have been cleared: "
                          "errno ETIMEDOUT \\(110\\) \\[0x8045006E\\]\n")))
        << r.err;
    // Ended by --timeout before the library's own wait of 5 units of 1 s.
    clitest::Env slow = service_.env();
    // At 200 ms a unit the library's limit would be 1 s, the same as --timeout, and either could
    // end the run first.
    slow.scale_ms = "1000";
    Outcome early = clitest::bootvarctl(slow, {"--timeout", "1", "clear-all", "--yes"});
    EXPECT_EQ(early.exit, 4);
    EXPECT_EQ(early.err, "bootvarctl: clear-all: no answer from the service within 1 s "
                         "(--timeout); the outcome is unknown: the variables may or may not have "
                         "been cleared\n");
    service_.faults("");
}

TEST_F(ClearAll, NodeWithLowBitsTwoIsServedByTheSecondNode) {
    // 0x6 is binary 110: its low two bits are 2, which selects the second node although the number
    // itself is not 2.
    Outcome r = ctl({"--node", "0x6", "--value-only", "get-uri", "BOOT", "--async"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "flash0:/bootimg-4.2.1.bin\n");
}

}  // namespace
