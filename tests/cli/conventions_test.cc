// bootvarctl as a tool of its kind: options anywhere on the line, --version,
// numbers, help within 80 columns, checked writes, the library's own lines
// only when asked for, texts of the service escaped, answers from the store
// that the service serves, and replies of another request passed over.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/impostor.h"
#include "tests/support/program.h"
#include "tests/cli/service.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using Args = std::vector<std::string>;

using clitest::joined;

// Runs the built bootvarctl as a child process and compares its exit status, standard output and
// standard error with the expected texts, most of them whole and byte for byte. Tests on this
// fixture reach the service through ctl and service_, and some first give it a fault or a damaged
// store file to see how the tool reports it. The ServiceTexts tests instead start a service on an
// altered store, or an impostor that answers with prepared replies where bootvard itself would
// never send such data. Exit statuses run through all of them: 0 success, 1 not set, 2 refused
// command line, 3 failure status, 4 no reply, 5 output not written.
class Conventions : public clitest::SharedService<Conventions> {};

// ---- options before or after the subcommand ------------------------------

TEST_F(Conventions, OptionsAreTakenBeforeOrAfterTheSubcommand) {
    // Six spellings of one request: long and short options, a value after a space or after "=",
    // and options before, between and after the arguments. The last also writes the selector as
    // 0x3, which must still come out as the number 3.
    const std::vector<Args> same_json = {
        {"--json", "is-set", "BOOT", "--selector", "3"},
        {"is-set", "--json", "BOOT", "--selector", "3"},
        {"is-set", "BOOT", "--selector=3", "--json"},
        {"is-set", "--selector", "3", "BOOT", "--json"},
        {"-j", "is-set", "-s", "3", "BOOT"},
        {"is-set", "BOOT", "-s", "0x3", "--json=short"},
    };
    // The comparison is on the raw text, not on parsed JSON, so the order of the keys, the absence
    // of spaces and the final newline are all fixed here. A new key in the tool's output has to be
    // added at its exact place.
    const std::string want =
        "{\"command\":\"is-set\",\"mode\":\"sync\",\"ok\":true,\"name\":\"BOOT\",\"selector\":3,"
        "\"is_set\":1,\"result\":0,\"result_hex\":\"0x00000000\",\"result_name\":\"BOOTVAR_OK\","
        "\"result_text\":\"success\",\"result_from\":\"library\",\"exit\":0}\n";
    for (const Args &args : same_json) {
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, 0) << joined(args) << "\n" << r.err;
        EXPECT_EQ(r.out, want) << joined(args);
    }
    const std::vector<Args> same_value = {
        {"--async", "--value-only", "get-uri", "BOOT"},
        {"get-uri", "--async", "BOOT", "--value-only"},
        {"--value-only", "get-uri", "BOOT", "--async", "--node", "0x13"},
        {"-q", "get-uri", "BOOT"},
    };
    for (const Args &args : same_value) {
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, 0) << joined(args) << "\n" << r.err;
        // -q leaves only the exit status, so its expected output is empty. The test looks at the
        // first argument alone, so another quiet case has to begin with -q.
        EXPECT_EQ(r.out, args[0] == "-q" ? "" : "flash0:/bootimg-4.2.1.bin\n") << joined(args);
    }
    // --async before the subcommands leaves those without an asynchronous
    // form synchronous; their own --async is refused.
    Outcome mixed = ctl({"--async", "--value-only", "is-set", "BOOT", "query", "6", "3"});
    EXPECT_EQ(mixed.exit, 0) << mixed.err;
    // Two subcommands on one line give two lines of values in the same order. For query the value
    // is the sum and the exclusive or of its arguments: 6 + 3 = 9 and 6 xor 3 = 5.
    EXPECT_EQ(mixed.out, "1\n9 5\n");
    EXPECT_EQ(ctl({"--value-only", "query", "6", "3", "--async"}).exit, 2);
    // A name that looks like an option follows "--".
    Outcome dashed = ctl({"--value-only", "is-set", "--", "--json"});
    // Exit 1 and the value 0 mean that "--json" was looked up as a variable name and holds no URI.
    // Taken as the option, it would have left is-set without its NAME.
    EXPECT_EQ(dashed.exit, 1) << dashed.err;
    EXPECT_EQ(dashed.out, "0\n");
}

// ---- --version, and help within 80 columns -------------------------------

TEST_F(Conventions, BothProgramsTellTheirVersion) {
    // The second case lacks the NAME that get-uri needs, so --version has to be acted on before
    // missing arguments are complained about.
    for (const Args &args : {Args{"--version"}, Args{"get-uri", "--version"}}) {
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, 0) << joined(args);
        EXPECT_EQ(r.out, "bootvarctl (libbootvar) " BVCLI_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    clitest::TempDir io;
    std::string out = io.file("out");
    // std::system hands back only a status, so the output goes to a file in the temporary
    // directory and is read from there.
    std::string command = bvtest::shell_command_of({BVCLI_BOOTVARD, "--version"}) + " > " + out;
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(clitest::read_file(out), "bootvard (libbootvar) " BVCLI_VERSION "\n");
}

TEST_F(Conventions, HelpIsWrappedAtEightyColumns) {
    std::vector<Args> helps = {{"--help"}, {"-h"}, {"store", "--help"}};
    for (const char *sub : {"get-uri", "is-set", "check-image", "check-var", "check-image-uri",
                            "query", "clear-all", "autocopy", "watch", "decode", "help"})
        helps.push_back({sub, "--help"});
    for (const char *sub : {"list", "set", "unset"}) helps.push_back({"store", sub, "--help"});
    for (const Args &args : helps) {
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, 0) << joined(args);
        std::istringstream lines(r.out);
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            ++n;
            // getline has removed the newline, so 80 is the width of the text itself. The size is
            // in bytes, so a character outside ASCII in a help text would count more than once.
            EXPECT_LE(line.size(), 80u) << joined(args) << ": " << line;
        }
        // Without a minimum number of lines, a help that printed nothing would pass the width
        // check.
        EXPECT_GT(n, 5) << joined(args);
    }
    // bootvard's help too.
    clitest::TempDir io;
    std::string command = bvtest::shell_command_of({BVCLI_BOOTVARD, "--help"}) + " > " + io.file("help");
    // Stops the test here on failure, since the loop below would find nothing to object to in an
    // empty file.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream service_help(clitest::read_file(io.file("help")));
    for (std::string line; std::getline(service_help, line);)
        EXPECT_LE(line.size(), 80u) << "bootvard --help: " << line;

    // One page is held to its full wording as a sample of the layout, so any change to the help of
    // is-set or to the shared closing lines must be made here too.
    EXPECT_EQ(ctl({"is-set", "--help"}).out,
              "Usage: bootvarctl [OPTION]... is-set NAME [--selector N] [--async]\n"
              "Whether variable NAME holds a URI for the selector: exit status 0 when it does,\n"
              "1 when not. Value: the service's answer word, 1 or 0.\n"
              "\n"
              "Arguments:\n"
              "  NAME                the variable, 1 to 63 characters\n"
              "\n"
              "Options:\n"
              "  -s, --selector N    the selector carried to the service (default 0)\n"
              "  --async             send only (mode 1) and print the reply that the dispatch\n"
              "                      loop delivers to the tool's callback\n"
              "\n"
              "Numbers are decimal, or hexadecimal with 0x. 'bootvarctl --help' shows the\n"
              "options that every subcommand takes and the exit statuses.\n");
}

// ---- numbers, and empty names --------------------------------------------

struct NumberCase {
    // Given without --value-only, which the loop puts in front.
    Args args;
    // Also picks the stream that is compared: standard output for 0, standard error for anything
    // else.
    int exit;
    std::string out;  // --value-only, or the whole of standard error for a refusal
};

TEST_F(Conventions, NumbersAreDecimalOrHexadecimalAndOutOfRangeIsNotNotANumber) {
    // The sums show how each number was read. 08 and 0x0A give 8 + 10 = 18 and 8 xor 10 = 2. A
    // leading zero does not mean octal: 0X10 and 0010 give 16 + 10 = 26 and 16 xor 10 = 26, where
    // octal would give 24 24. Twice 4294967295 wraps at 32 bits to 4294967294, with 0 as the
    // exclusive or. A well-formed number outside the limits, such as -1 or 0x100000000, is out of
    // range and is quoted as typed; 0x without digits and 1e3 are not numbers.
    const NumberCase cases[] = {
        {{"query", "08", "0x0A"}, 0, "18 2\n"},
        {{"query", "0X10", "0010"}, 0, "26 26\n"},
        {{"query", "4294967295", "0xFFFFFFFF"}, 0, "4294967294 0\n"},
        {{"get-uri", "BOOT", "--selector", "03"}, 0, "tftp://192.0.2.10/images/bootimg-4.2.1.bin\n"},
        {{"query", "4294967296", "1"}, 2,
         "bootvarctl: query: ARG1: out of range: 4294967296 (0 to 4294967295)\n"
         "Try 'bootvarctl query --help'.\n"},
        {{"query", "1", "0x100000000"}, 2,
         "bootvarctl: query: ARG2: out of range: 0x100000000 (0 to 4294967295)\n"
         "Try 'bootvarctl query --help'.\n"},
        {{"query", "-1", "2"}, 2,
         "bootvarctl: query: ARG1: out of range: -1 (0 to 4294967295)\n"
         "Try 'bootvarctl query --help'.\n"},
        {{"query", "1", "two"}, 2,
         "bootvarctl: query: ARG2: not a number: 'two' (decimal, or hexadecimal with 0x)\n"
         "Try 'bootvarctl query --help'.\n"},
        {{"is-set", "BOOT", "--selector", "0x"}, 2,
         "bootvarctl: is-set: --selector: not a number: '0x' (decimal, or hexadecimal with 0x)\n"
         "Try 'bootvarctl is-set --help'.\n"},
        {{"is-set", "BOOT", "--selector", "1e3"}, 2,
         "bootvarctl: is-set: --selector: not a number: '1e3' (decimal, or hexadecimal with 0x)\n"
         "Try 'bootvarctl is-set --help'.\n"},
        {{"--timeout", "0", "is-set", "BOOT"}, 2,
         "bootvarctl: --timeout: out of range: 0 (1 to 86400)\nTry 'bootvarctl --help'.\n"},
        {{"watch", "--count", "1000001"}, 2,
         "bootvarctl: watch: --count: out of range: 1000001 (1 to 1000000)\n"
         "Try 'bootvarctl watch --help'.\n"},
        // An empty text is refused before anything is sent.
        {{"is-set", ""}, 2,
         "bootvarctl: is-set: the variable name is empty\nTry 'bootvarctl is-set --help'.\n"},
        {{"get-uri", "", "--async"}, 2,
         "bootvarctl: get-uri: the variable name is empty\nTry 'bootvarctl get-uri --help'.\n"},
        {{"check-image", ""}, 2,
         "bootvarctl: check-image: the image name is empty\n"
         "Try 'bootvarctl check-image --help'.\n"},
        {{"check-image-uri", "BOOT", ""}, 2,
         "bootvarctl: check-image-uri: the image URI is empty\n"
         "Try 'bootvarctl check-image-uri --help'.\n"},
    };
    for (const NumberCase &c : cases) {
        Args args = c.args;
        // Put first so that it also stands before an option such as --timeout that precedes the
        // subcommand.
        args.insert(args.begin(), "--value-only");
        Outcome r = ctl(args);
        EXPECT_EQ(r.exit, c.exit) << joined(args) << "\n" << r.err;
        EXPECT_EQ(c.exit == 0 ? r.out : r.err, c.out) << joined(args);
    }
}

// ---- checked writes --------------------------------------------------------

TEST_F(Conventions, AnAnswerThatCannotBeWrittenIsAnError) {
    // Writes to /dev/full fail with "No space left on device". The cases cover plain, value-only,
    // JSON and asynchronous answers, the store listing, help and version. The one with --bogus
    // would otherwise be a refusal with exit 2, but with -j its report goes to standard output, so
    // the failed write decides the status there too.
    for (const Args &args : {Args{"get-uri", "BOOT"}, Args{"--value-only", "get-uri", "BOOT"},
                             Args{"--json", "is-set", "RECOVERY"}, Args{"get-uri", "BOOT", "--async"},
                             Args{"store", "list", "--store", service_->store()},
                             Args{"-j", "is-set", "BOOT", "--bogus"}, Args{"--help"},
                             Args{"--version"}}) {
        Outcome r = service_->ctl_to("/dev/full", args);
        EXPECT_EQ(r.exit, 5) << joined(args);
        EXPECT_EQ(r.err, "bootvarctl: cannot write to standard output: No space left on device\n")
            << joined(args);
    }
}

// ---- the library's own lines ---------------------------------------------

TEST_F(Conventions, TheLibrarysLinesShowOnlyWithVerboseAndNameTheTool) {
    // A header status is one of the failures that the library logs.
    service_->faults(R"({"hdr_status": 5})");
    const std::string tool_line =
        "bootvarctl: is-set BOOT: the service answered with a failure status: status 0x00000005\n";
    // Standard error is compared whole, which proves that the library's line is absent and not
    // merely that the tool's line is present.
    Outcome plain = ctl({"is-set", "BOOT"});
    EXPECT_EQ(plain.exit, 3);
    EXPECT_EQ(plain.err, tool_line);

    const std::string library_line =
        "<<%LIBBOOTVAR-3-LIB_MTS_MSG_ERR>> MTS error in bootvarctl. Rx message failure direction, "
        "return code = 5\n";
    // Both lines must be there, but their order and any other verbose lines are left open, hence
    // the searches instead of an equality. The return code 5 in the library's line is the header
    // status set above.
    Outcome verbose = ctl({"is-set", "BOOT", "--verbose"});
    EXPECT_EQ(verbose.exit, 3);
    EXPECT_NE(verbose.err.find(library_line), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(tool_line), std::string::npos) << verbose.err;

    clitest::Env named = service_->env();
    // The library's line takes its program name from this variable when it is set, and otherwise
    // says bootvarctl. The change is made to a local copy of the environment.
    named.extra["SYSMGR_SERVICE_NAME"] = "bootmgr";
    Outcome as_named = clitest::bootvarctl(named, {"-v", "is-set", "BOOT"});
    EXPECT_NE(as_named.err.find("MTS error in bootmgr."), std::string::npos) << as_named.err;
}

// ---- what the info library answers -----------------------------------------

TEST_F(Conventions, SoftwareIdentifierComesFromTheServedStoreWhileItsFileIsBroken) {
    // The tool's environment names no store file.
    ASSERT_TRUE(service_->env().store.empty());
    service_->write_store("{\"variables\": ");  // the service keeps what it read before
    Outcome r = ctl({"--json", "get-uri", "BOOT"});
    // Put back as soon as the tool has run and before any check, so that the file is whole again
    // whatever the checks find.
    service_->restore_store();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("\"swid\":\"bootimg-4.2.1\""), std::string::npos) << r.out;
}

TEST_F(Conventions, InfoLibraryThatFindsNoIdentifierSaysWhatItTriedAndWhatToSet) {
    service_->faults(R"({"opcode": 2791, "drop": true})");  // the identifier request goes unanswered
    clitest::Env env = service_->env();
    // The identifier has two sources, the service and a store file. With the request dropped and
    // this path leading to no file, both fail, which is what it takes to reach the error below.
    env.store = env.runtime_dir + "/missing.json";
    Outcome r = clitest::bootvarctl(env, {"get-uri", "BOOT"});
    EXPECT_EQ(r.exit, 3);
    // Without the identifier get-uri prints no part of its answer, not even the URI.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "bootvarctl: get-uri BOOT: the boot-variable info library answered with a failure "
              "status: no service answered and no store file could be read, BVINFO_ERR_STORE "
              "(0x40470003): asked bootvard at node 0xFE000000 SAP 80: no "
              "answer (Connection timed out); read " + env.store + ": cannot read: No such file or "
              "directory; start bootvard with the same MTS_RUNTIME_DIR, or set BOOTVAR_STORE to its "
              "store file\n");
    // The same failure as JSON: the report goes to standard output although the command failed,
    // and result_from names the info library, where the is-set answer further up says "library".
    Outcome json = clitest::bootvarctl(env, {"get-uri", "BOOT", "--json"});
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["result_name"], "BVINFO_ERR_STORE");
    EXPECT_EQ(j["result_from"], "info-library");
}

TEST_F(Conventions, StatusThatNeitherNamesMayComeFromEither) {
    // Type 1 is the reply to get-uri. Status 7 has no name in either list, so the message cannot
    // tell which of the two it came from and shows the bare number.
    service_->faults(R"({"tlv_status": 7, "type": 1})");
    Outcome r = ctl({"get-uri", "BOOT"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, "bootvarctl: get-uri BOOT: the service or the boot-variable info library "
                     "answered with a failure status: status 0x00000007\n");
}

// ---- texts of the service --------------------------------------------------

TEST(ServiceTexts, ControlCharactersAreShownEscaped) {
    std::string store = clitest::sample_store();
    const std::string plain = "\"bootimg-4.2.1\"";
    // After the C++ escapes are resolved, the store holds JSON escapes for an escape character, a
    // newline and one backslash. Printed raw, the first would start a clear-screen sequence and
    // the second would begin a line that passes for the tool's own result line.
    store.replace(store.find(plain), plain.size(), "\"evil\\u001b[2J\\nresult  BOOTVAR_OK\\\\\"");
    Service service({}, store);
    ASSERT_TRUE(service.running());
    Outcome text = service.ctl({"get-uri", "BOOT"});
    EXPECT_EQ(text.exit, 0) << text.err;
    // The identifier stays on its one line. Its backslash is doubled, so a real backslash cannot
    // be confused with the start of an escape such as \x1B.
    EXPECT_EQ(text.out,
              "  name      BOOT\n"
              "  selector  0\n"
              "  uri       flash0:/bootimg-4.2.1.bin\n"
              "  swid      evil\\x1B[2J\\nresult  BOOTVAR_OK\\\\\n"
              "  result    BOOTVAR_OK (0x00000000)\n");
    Outcome json = service.ctl({"get-uri", "BOOT", "--json"});
    EXPECT_NE(json.out.find("\"swid\":\"evil\\u001b[2J\\nresult  BOOTVAR_OK\\\\\""), std::string::npos)
        << json.out;

    // What bootvard never sends: a URI with control characters, a DEL, a C1
    // control and a byte that is no UTF-8; other UTF-8 stays.
    clitest::Impostor impostor({clitest::uri_reply("BOOT", 0, "x:\x1b]0;\x07\r\n\x7f\xc2\x9b\xff-\xc3\xa9")});
    Outcome async = clitest::bootvarctl(impostor.env(), {"get-uri", "BOOT", "--async"});
    EXPECT_EQ(async.exit, 0) << async.err;
    EXPECT_EQ(async.out,
              "  name      BOOT\n"
              "  selector  0\n"
              "  uri       x:\\x1B]0;\\x07\\r\\n\\x7F\\u009B\\xFF-\xc3\xa9\n"
              "  callback  bootvarcb_get_uri\n");
}

TEST(ServiceTexts, JsonCarriesThemAsJsonEscapes) {
    clitest::Impostor impostor({clitest::uri_reply("BOOT", 0, "x:\x1b\n\x7f\xc2\x9b")});
    Outcome r = clitest::bootvarctl(impostor.env(), {"get-uri", "BOOT", "--async", "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // JSON itself would allow DEL and U+009B to stand raw inside a string. They are escaped all
    // the same, so JSON shown on a terminal carries no control characters from the service.
    EXPECT_NE(r.out.find("\"uri\":\"x:\\u001b\\n\\u007f\\u009b\""), std::string::npos) << r.out;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
}

// ---- asynchronous replies of another request -------------------------------

TEST(AsyncReplies, OnlyTheRequestsOwnTypeIsItsAnswer) {
    // The service answers a get-uri with an is-set reply: that is no answer
    // to it, and the transport takes no second reply for the same request,
    // so the tool says what it ignored and that no answer came.
    clitest::Impostor impostor({clitest::is_set_reply("BOOT", 0, 1)});
    Outcome r = clitest::bootvarctl(impostor.env(), {"get-uri", "BOOT", "--async"});
    // Exit 4 stands for no answer in time, as opposed to 3 for an answer that reports failure.
    EXPECT_EQ(r.exit, 4) << r.err;
    // A pattern is needed because the waiting time varies and may be given in ms or s. regex_match
    // has to cover the whole text, so these two lines, in this order, are all that may appear.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("bootvarctl: get-uri BOOT: ignored a reply of TLV type 2 \\(is-set\\); "
                          "waiting for the reply of type 1\n"
                          "bootvarctl: get-uri BOOT: no reply within [0-9.]+ m?s \\(--timeout "
                          "SECONDS sets how long to wait\\)\n")))
        << r.err;
    // The value 1 in the ignored is-set reply must not show up as an answer to get-uri.
    EXPECT_EQ(r.out, "");
}

}  // namespace
