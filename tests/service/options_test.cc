// bootvard's command line.
#include "service/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the parser as main would, with "bootvard" put in as argv[0] so that a test lists only what
// follows the program's name. The vector is taken by value because argv points into its strings,
// which must stay alive and in place until parse_options returns.
bvd::Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "bootvard");
    std::vector<char *> argv;
    // Pointers are taken only after the insert above, which moves the strings and would leave
    // earlier pointers dangling.
    for (auto &a : args) argv.push_back(a.data());
    // argv[argc] is null, as in main; argc is taken from args, so it does not count this entry.
    argv.push_back(nullptr);
    return bvd::parse_options(static_cast<int>(args.size()), argv.data());
}

// Inside the tests the plain name Options means this fixture, so the parser's result has to be
// written bvd::Options.
class Options : public ::testing::Test {
  protected:
    // A BOOTVAR_STORE in the environment of whoever runs the tests would otherwise replace the
    // default path that Defaults expects.
    void SetUp() override { ::unsetenv("BOOTVAR_STORE"); }
    void TearDown() override { ::unsetenv("BOOTVAR_STORE"); }
};

TEST_F(Options, Defaults) {
    bvd::Options o = parse({});
    // -1 stands for a command line that was accepted; 0 and 2 are statuses to exit with, and then
    // message holds the text to print.
    EXPECT_EQ(o.exit_code, -1);
    EXPECT_EQ(o.config.store_path, "/var/lib/bootvard/store.json");
    EXPECT_FALSE(o.config.alt_node);
    EXPECT_FALSE(o.config.foreground);
    EXPECT_EQ(o.config.ready_fd, -1);
    EXPECT_EQ(o.config.faults, bvd::Faults{});
}

TEST_F(Options, StoreFromTheEnvironmentUnlessGiven) {
    ::setenv("BOOTVAR_STORE", "/srv/env.json", 1);
    EXPECT_EQ(parse({}).config.store_path, "/srv/env.json");
    // The variable is still set here, so this shows the option winning over it, not merely over
    // the default.
    EXPECT_EQ(parse({"--store", "/srv/opt.json"}).config.store_path, "/srv/opt.json");
}

TEST_F(Options, EveryOption) {
    bvd::Options o = parse({"-s", "s.json", "-a", "-f", "-v", "-c", "ctl.json", "--pid-file", "p",
                            "--ready-fd", "7", "--fault-delay", "150", "--fault-drop",
                            "--fault-hdr-status", "0x40450018", "--fault-tlv-status", "9",
                            "--fault-opcode", "2779", "--fault-type", "3"});
    // A refused line ends the test here and shows the parser's reason, instead of a row of
    // mismatched fields.
    ASSERT_EQ(o.exit_code, -1) << o.message;
    const bvd::Config &c = o.config;
    EXPECT_EQ(c.store_path, "s.json");
    EXPECT_TRUE(c.alt_node);
    EXPECT_TRUE(c.foreground);
    EXPECT_TRUE(c.verbose);
    EXPECT_EQ(c.control_path, "ctl.json");
    EXPECT_EQ(c.pid_file, "p");
    EXPECT_EQ(c.ready_fd, 7);
    bvd::Faults want;
    want.delay_ms = 150;
    want.drop = true;
    want.hdr_status = 0x40450018;
    want.tlv_status = 9;
    want.only_opcode = 2779;
    want.only_type = 3;
    EXPECT_EQ(c.faults, want);
}

// A leading zero must not mean octal, as it would with strtoul in base 0: "010" has to give 10,
// not 8, and "08" has to give 8, not stop at the digit 8. The opcode is the largest value that
// fits 32 bits.
TEST_F(Options, NumbersAreDecimalWithLeadingZerosOrHexadecimal) {
    bvd::Options o = parse({"--fault-delay", "08", "--fault-hdr-status", "0X4045001a",
                            "--fault-type", "010", "--fault-opcode", "4294967295"});
    ASSERT_EQ(o.exit_code, -1) << o.message;
    EXPECT_EQ(o.config.faults.delay_ms, 8u);
    EXPECT_EQ(o.config.faults.hdr_status, 0x4045001Au);
    EXPECT_EQ(o.config.faults.only_type, 10u);
    EXPECT_EQ(o.config.faults.only_opcode, 0xFFFFFFFFu);
}

TEST_F(Options, VersionExitsZeroNamingTheProgramAndItsVersion) {
    // A valid option comes first, so --version has to take effect wherever it stands.
    bvd::Options o = parse({"--alt-node", "--version"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.message, "bootvard (libbootvar) " BOOTVAR_VERSION_TEXT "\n");
}

TEST_F(Options, HelpExitsZeroWithTheUsage) {
    bvd::Options o = parse({"--alt-node", "--help"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.message, bvd::usage());
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(o.message.rfind("Usage: bootvard", 0), 0u);
}

TEST_F(Options, BadCommandLinesExitTwoNamingTheFault) {
    // Each text is the middle of the message, between the program's name and the closing hint. The
    // numbers sit just past a limit: 0x100000000 and 4294967296 are both 2^32, and 65536 is 2^16.
    // "-5" is a number and so out of range, while "0x" has no digits and is not one.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--store"}, "option --store needs an argument"},
        {{"--fault-delay", "soon"},
         "--fault-delay: not a number: 'soon' (decimal, or hexadecimal with 0x)"},
        {{"--fault-delay", "-5"}, "--fault-delay: out of range: -5 (0 to 4294967295)"},
        {{"--fault-delay", "0x"}, "--fault-delay: not a number: '0x' (decimal, or hexadecimal with 0x)"},
        {{"--fault-hdr-status", "0x100000000"},
         "--fault-hdr-status: out of range: 0x100000000 (0 to 4294967295)"},
        {{"--fault-tlv-status", "4294967296"},
         "--fault-tlv-status: out of range: 4294967296 (0 to 4294967295)"},
        {{"--fault-type", "65536"}, "--fault-type: out of range: 65536 (0 to 65535)"},
        {{"--ready-fd", ""}, "--ready-fd: not a number: '' (decimal, or hexadecimal with 0x)"},
        {{"extra"}, "unexpected argument extra"},
        {{"--store", ""}, "the store file name is empty"},
    };
    for (const auto &[args, why] : cases) {
        bvd::Options o = parse(args);
        EXPECT_EQ(o.exit_code, 2) << args[0];
        EXPECT_EQ(o.message, std::string("bootvard: ") + why + "\nTry 'bootvard --help'.\n");
    }
}

TEST_F(Options, StoreSizeLimit) {
    EXPECT_EQ(parse({}).config.max_store_size, 16u << 20);
    EXPECT_EQ(parse({"--max-store-size", "0x100000"}).config.max_store_size, 1u << 20);
    // The upper end depends on the platform's size_t, so it is computed. "-1" must be refused and
    // not wrap round to that same maximum.
    const std::string range = std::string(" (1 to ").append(std::to_string(SIZE_MAX)).append(")");
    const struct {
        const char *text;
        std::string said;
    } bad[] = {
        {"0", std::string("out of range: 0").append(range)},
        {"-1", std::string("out of range: -1").append(range)},
        {"lots", "not a number: 'lots' (decimal, or hexadecimal with 0x)"},
    };
    for (const auto &b : bad) {
        bvd::Options o = parse({"--max-store-size", b.text});
        EXPECT_EQ(o.exit_code, 2) << b.text;
        EXPECT_EQ(o.message, std::string("bootvard: --max-store-size: ") + b.said +
                                 "\nTry 'bootvard --help'.\n");
    }
}

// --capture: a file, or "-" for standard output while bootvard stays in the
// foreground; detached, standard output leads nowhere.
TEST_F(Options, Capture) {
    // An empty path means no capture was asked for, which is why an empty name given explicitly is
    // refused below.
    EXPECT_EQ(parse({}).config.capture_path, "");
    EXPECT_EQ(parse({}).config.capture_max_size, 64u << 20);
    // In the accepted "-" case --foreground comes after --capture, so the two can be judged
    // together only once the whole line is read.
    const struct {
        std::vector<std::string> args;
        const char *refused;  // null: accepted
    } cases[] = {
        {{"--capture", "c.pcap", "--capture-max-size", "4096"}, nullptr},
        {{"--capture", "-", "--foreground"}, nullptr},
        {{"--capture", "-"},
         "--capture -: standard output leads nowhere once bootvard detaches; add --foreground, "
         "or capture to a file"},
        {{"--capture", ""}, "--capture: the file name is empty"},
        {{"--capture-max-size", "4095"},
         "--capture-max-size: out of range: 4095 (4096 to 18446744073709551615)"},
    };
    for (const auto &c : cases) {
        bvd::Options o = parse(c.args);
        if (!c.refused) {
            ASSERT_EQ(o.exit_code, -1) << o.message;
            // An accepted case must keep its file name as the second argument, since it is looked
            // up by position.
            EXPECT_EQ(o.config.capture_path, c.args[1]);
            continue;
        }
        EXPECT_EQ(o.exit_code, 2) << c.args[0];
        EXPECT_EQ(o.message, std::string("bootvard: ") + c.refused + "\nTry 'bootvard --help'.\n");
    }
    EXPECT_EQ(parse({"--capture-max-size", "0x10000"}).config.capture_max_size, 65536u);
}

// --replay: a capture whose answers are given again; --replay-strict only
// beside it.
TEST_F(Options, Replay) {
    EXPECT_EQ(parse({}).config.replay_path, "");
    EXPECT_FALSE(parse({}).config.replay_strict);
    const struct {
        std::vector<std::string> args;
        const char *refused;  // null: accepted
        // Cases that leave this out expect false, so the first one also checks that --replay alone
        // does not turn strictness on.
        bool strict = false;
    } cases[] = {
        {{"--replay", "r.pcap"}, nullptr},
        {{"--replay", "r.pcap", "--replay-strict"}, nullptr, true},
        {{"--replay-strict", "--replay", "r.pcap"}, nullptr, true},
        {{"--replay", ""}, "--replay: the file name is empty"},
        {{"--replay-strict"}, "--replay-strict: only with --replay FILE"},
    };
    for (const auto &c : cases) {
        bvd::Options o = parse(c.args);
        if (!c.refused) {
            ASSERT_EQ(o.exit_code, -1) << o.message;
            // The name is spelled out because its position varies: with --replay-strict first,
            // args[1] is "--replay".
            EXPECT_EQ(o.config.replay_path, "r.pcap");
            EXPECT_EQ(o.config.replay_strict, c.strict);
            continue;
        }
        EXPECT_EQ(o.exit_code, 2) << c.args[0];
        EXPECT_EQ(o.message, std::string("bootvard: ") + c.refused + "\nTry 'bootvard --help'.\n");
    }
}

}  // namespace
