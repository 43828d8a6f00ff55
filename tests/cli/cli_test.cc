// bootvarctl against a running bootvard: every subcommand in text and in
// JSON, synchronously and asynchronously, its exit statuses, and its
// messages for bad arguments, service failures and missing answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/service.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// Runs bootvarctl as a command against a running service and compares exit status, standard output
// and standard error with what is expected. Tables of cases feed the parameterised fixtures, one
// run of the tool per row; the TEST_F tests cover what a row cannot hold, such as several runs,
// watch, injected faults and changed environments. JSON output passes through objects and is then
// mostly checked with expect_subset. The statuses follow one scheme: 0 for success or yes, 1 for a
// no, 2 for a refused command line, 3 for a failure told by the service and 4 for a missing
// answer. A test that clears the store must restore it, since other tests expect the sample
// variables.
const std::string kBootUri0 = "flash0:/bootimg-4.2.1.bin";
const std::string kBootUri3 = "tftp://192.0.2.10/images/bootimg-4.2.1.bin";

using clitest::joined;

// Every key of `want` is in `got` with the same value.
void expect_subset(const Json &got, const Json &want, const std::string &where) {
    // Only the keys of want are walked, so got may carry further fields, and a new field in the
    // tool's output breaks no row. Values are compared whole, nested ones included.
    for (const auto &[key, value] : want.items()) {
        // got is const, and operator[] on a const Json must not be given an absent key, so the
        // check has to leave before the next line. ASSERT leaves only this helper; the calling
        // test goes on, already marked as failed.
        ASSERT_TRUE(got.contains(key)) << where << ": no key " << key << " in " << got.dump();
        EXPECT_EQ(got[key], value) << where << ": key " << key << " in " << got.dump();
    }
}

// The JSON objects of a run's standard output, one per line.
std::vector<Json> objects(const std::string &out) {
    // Each line must be a complete JSON text: parse throws on stray words or an empty line, which
    // fails the test. Pretty output therefore cannot go through here. Empty output gives an empty
    // vector, so callers check the size before they index.
    std::vector<Json> all;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) all.push_back(Json::parse(line));
    return all;
}

// The fixture passes itself to the base template, so any static members of the base belong to this
// one instantiation, and the parameterised fixtures derived from Bootvarctl see the same ones.
class Bootvarctl : public clitest::SharedService<Bootvarctl> {};

// ---- text output ---------------------------------------------------------

struct TextCase {
    Args args;
    int exit;
    // Compared with the whole of standard output, so spacing and the final newline count.
    // ValueOutput uses the same struct for its rows.
    std::string out;
};
// gtest finds this by the argument's type and prints the command line for a failing row; without
// it the parameter would be shown as raw bytes. It has to stay in the namespace of TextCase to be
// found.
void PrintTo(const TextCase &c, std::ostream *os) { *os << joined(c.args); }

// WithParamInterface adds only GetParam. testing::TestWithParam would bring in a second
// testing::Test beside the one that Bootvarctl already has.
class TextOutput : public Bootvarctl, public testing::WithParamInterface<TextCase> {};

TEST_P(TextOutput, PrintsEachFieldAndTheResult) {
    const TextCase &c = GetParam();
    Outcome r = ctl(c.args);
    EXPECT_EQ(r.exit, c.exit) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << joined(c.args);
    // An answer of no ends with status 1 but is not an error, so standard error has to stay empty
    // for those rows too.
    EXPECT_EQ(r.err, "") << joined(c.args);
}

// Values start two columns after the longest key of their block. With selector (8 letters) they
// begin 10 columns after the indent, with result (6) as the longest 8, and with in_progress (11)
// 13, so a new longer key moves every line of its block. Synchronous service rows end in the
// result, asynchronous ones in the name of the callback. In the last row 0x13 has the low bits 3,
// which still leads to the first node, whereas 2 leads to the other. The rows use kBootUri3, which
// must be defined above them to be initialised first.
const TextCase kTextCases[] = {
    {{"get-uri", "BOOT"}, 0,
     "  name      BOOT\n"
     "  selector  0\n"
     "  uri       flash0:/bootimg-4.2.1.bin\n"
     "  swid      bootimg-4.2.1\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"is-set", "BOOT", "--selector", "3"}, 0,
     "BOOT is set (selector 3)\n"
     "  name      BOOT\n"
     "  selector  3\n"
     "  is_set    1\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"is-set", "RECOVERY"}, 1,
     "RECOVERY is not set (selector 0)\n"
     "  name      RECOVERY\n"
     "  selector  0\n"
     "  is_set    0\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"check-image", "bootimg-4.2.1.bin"}, 0,
     "  image   bootimg-4.2.1.bin\n"
     "  name    BOOT\n"
     "  value   2\n"
     "  result  BOOTVAR_OK (0x00000000)\n"},
    {{"check-var", "BOOT=flash0:/bootimg-4.2.1.bin"}, 0,
     "  var       BOOT=flash0:/bootimg-4.2.1.bin\n"
     "  selector  0\n"
     "  name      BOOT\n"
     "  value     1\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"check-image-uri", "BOOT", kBootUri3}, 0,
     "  name      BOOT\n"
     "  uri       tftp://192.0.2.10/images/bootimg-4.2.1.bin\n"
     "  selector  3\n"
     "  value     1\n"
     "  text      tftp://192.0.2.10/images/bootimg-4.2.1.bin\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"query", "6", "0x3"}, 0,
     "  arg1        6\n"
     "  arg2        3\n"
     "  reply_arg1  9\n"
     "  reply_arg2  5\n"
     "  result      BOOTVAR_OK (0x00000000)\n"},
    {{"autocopy"}, 1,
     "no autocopy in progress (or no answer)\n"
     "  arg          0\n"
     "  in_progress  0\n"},
    {{"clear-all", "--dry-run"}, 0,
     "would ask the service at node 0xFE000000 SAP 80 to clear all boot variables (opcode "
     "2779); nothing was sent\n"
     "  node     0xFE000000\n"
     "  sap      80\n"
     "  dry_run  true\n"},
    // Asynchronous: the reply as the tool's callback received it.
    {{"get-uri", "BOOT", "--async"}, 0,
     "  name      BOOT\n"
     "  selector  0\n"
     "  uri       flash0:/bootimg-4.2.1.bin\n"
     "  callback  bootvarcb_get_uri\n"},
    {{"is-set", "LOADER", "--async"}, 0,
     "LOADER is set (selector 0)\n"
     "  name      LOADER\n"
     "  selector  0\n"
     "  is_set    1\n"
     "  callback  bootvarcb_is_set\n"},
    {{"is-set", "BOOT", "--selector", "7", "--async"}, 1,
     "BOOT is not set (selector 7)\n"
     "  name      BOOT\n"
     "  selector  7\n"
     "  is_set    0\n"
     "  callback  bootvarcb_is_set\n"},
    {{"check-image", "loader-2.4.1.img", "--async"}, 0,
     "  image     loader-2.4.1.img\n"
     "  name      LOADER\n"
     "  value     1\n"
     "  callback  bootvarcb_chk_img\n"},
    {{"check-var", "SYSCONF=flash1:/sysconf.txt", "--async"}, 0,
     "  var       SYSCONF=flash1:/sysconf.txt\n"
     "  name      SYSCONF\n"
     "  value     1\n"
     "  callback  bootvarcb_check_var\n"},
    // A check whose value is 0 is a no.
    {{"check-image", "nosuch.bin"}, 1,
     "  image   nosuch.bin\n"
     "  name    \n"
     "  value   0\n"
     "  result  BOOTVAR_OK (0x00000000)\n"},
    {{"check-var", "BOOT=flash1:x", "--selector", "3"}, 1,
     "  var       BOOT=flash1:x\n"
     "  selector  3\n"
     "  name      BOOT\n"
     "  value     0\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"check-image-uri", "BOOT", "flash1:x"}, 1,
     "  name      BOOT\n"
     "  uri       flash1:x\n"
     "  selector  3\n"
     "  value     0\n"
     "  text      tftp://192.0.2.10/images/bootimg-4.2.1.bin\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
    {{"check-var", "BOOT=flash1:x", "--async"}, 1,
     "  var       BOOT=flash1:x\n"
     "  name      BOOT\n"
     "  value     0\n"
     "  callback  bootvarcb_check_var\n"},
    // The service's node follows the low two bits of the tool's own node.
    {{"--node", "0x13", "is-set", "BOOT"}, 0,
     "BOOT is set (selector 0)\n"
     "  name      BOOT\n"
     "  selector  0\n"
     "  is_set    1\n"
     "  result    BOOTVAR_OK (0x00000000)\n"},
};

// gtest names these tests by the row's index, so a row put in the middle renumbers those after it;
// add rows at the end if test filters use the numbers.
INSTANTIATE_TEST_SUITE_P(Subcommands, TextOutput, testing::ValuesIn(kTextCases));

// ---- values only, and nothing -------------------------------------------

class ValueOutput : public Bootvarctl, public testing::WithParamInterface<TextCase> {};

// Standard error is shown when the status is wrong but is not compared, unlike in TextOutput,
// because the table also holds a request that fails with 3.
TEST_P(ValueOutput, PrintsOnlyTheValue) {
    const TextCase &c = GetParam();
    Outcome r = ctl(c.args);
    EXPECT_EQ(r.exit, c.exit) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << joined(c.args);
}

// The value is the URI for get-uri, 0 or 1 for is-set, the number for the checks, and both reply
// arguments on one line for query. A failed get-uri prints nothing at all, not even an empty line,
// so a script can tell it from a value. In the --quiet rows the exit status alone carries the
// answer.
const TextCase kValueCases[] = {
    {{"--value-only", "get-uri", "BOOT", "--selector", "3"}, 0, kBootUri3 + "\n"},
    {{"get-uri", "BOOT", "--async", "--value-only"}, 0, kBootUri0 + "\n"},
    {{"--value-only", "is-set", "RECOVERY"}, 1, "0\n"},
    {{"--value-only", "is-set", "BOOT", "--async"}, 0, "1\n"},
    {{"--value-only", "check-image", "bootimg-4.2.1.bin"}, 0, "2\n"},
    {{"--value-only", "check-var", "BOOT=flash1:x"}, 1, "0\n"},
    {{"--value-only", "check-image-uri", "BOOT", "flash1:x"}, 1, "0\n"},
    {{"--value-only", "check-image", "nosuch.bin"}, 1, "0\n"},
    {{"--value-only", "check-image", "nosuch.bin", "--async"}, 1, "0\n"},
    {{"--value-only", "check-var", "BOOT=flash1:x", "--async"}, 1, "0\n"},
    {{"--value-only", "query", "6", "3"}, 0, "9 5\n"},
    {{"--value-only", "autocopy"}, 1, "0\n"},
    {{"--value-only", "get-uri", "NOSUCH"}, 3, ""},
    {{"--quiet", "is-set", "BOOT"}, 0, ""},
    {{"--quiet", "is-set", "RECOVERY", "--async"}, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Subcommands, ValueOutput, testing::ValuesIn(kValueCases));

TEST_F(Bootvarctl, QuietFailureSaysNothingAtAll) {
    // The same request without --quiet writes the "unknown variable" message listed in
    // kErrorCases; here status 3 is the only sign of the failure.
    Outcome r = ctl({"--quiet", "get-uri", "NOSUCH"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// ---- JSON ----------------------------------------------------------------

struct JsonCase {
    Args args;
    int exit;
    // Only the fields that matter to the row, as expect_subset ignores the others. A braced list
    // becomes a JSON object when each element is a pair that starts with a string; one element of
    // another shape would turn the whole list into an array.
    Json want;
};
void PrintTo(const JsonCase &c, std::ostream *os) { *os << joined(c.args); }

class JsonOutput : public Bootvarctl, public testing::WithParamInterface<JsonCase> {};

TEST_P(JsonOutput, PrintsOneObjectPerReply) {
    const JsonCase &c = GetParam();
    Outcome r = ctl(c.args);
    EXPECT_EQ(r.exit, c.exit) << joined(c.args) << "\n" << r.err;
    std::vector<Json> got = objects(r.out);
    // An assertion rather than an expectation, because got[0] does not exist when the output was
    // empty.
    ASSERT_EQ(got.size(), 1u) << joined(c.args) << "\n" << r.out;
    expect_subset(got[0], c.want, joined(c.args));
    // The object repeats the exit status of the process. If the key were absent, operator[] would
    // add a null here, which equals no number, so the check would still fail.
    EXPECT_EQ(got[0]["exit"], c.exit);
}

// "ok" tells whether the request was answered, not whether the answer was yes: is-set RECOVERY has
// ok true and exit 1. "result_from" names the source of a code: in these rows 0x4045xxxx comes
// from the library, 0x4046xxxx from the service, and a plain errno such as 2 from the transport.
// Usage errors give an object on standard output as well, even when the --json option itself is
// the faulty one or stands after the mistake.
const JsonCase kJsonCases[] = {
    {{"get-uri", "BOOT", "--json"}, 0,
     {{"command", "get-uri"}, {"mode", "sync"}, {"ok", true}, {"name", "BOOT"}, {"selector", 0},
      {"uri", kBootUri0}, {"swid", "bootimg-4.2.1"}, {"result", 0}, {"result_hex", "0x00000000"},
      {"result_name", "BOOTVAR_OK"}}},
    {{"get-uri", "BOOT", "--selector", "3", "--async", "--json"}, 0,
     {{"command", "get-uri"}, {"mode", "async"}, {"ok", true}, {"name", "BOOT"}, {"selector", 3},
      {"uri", kBootUri3}, {"callback", "bootvarcb_get_uri"}}},
    {{"is-set", "BOOT", "--json"}, 0,
     {{"command", "is-set"}, {"mode", "sync"}, {"is_set", 1}, {"result", 0}}},
    {{"is-set", "RECOVERY", "--async", "--json"}, 1,
     {{"mode", "async"}, {"ok", true}, {"name", "RECOVERY"}, {"is_set", 0},
      {"callback", "bootvarcb_is_set"}}},
    {{"check-image", "bootimg-4.2.1.bin", "--json"}, 0,
     {{"mode", "sync"}, {"image", "bootimg-4.2.1.bin"}, {"name", "BOOT"}, {"value", 2}}},
    {{"check-image", "bootimg-4.2.1.bin", "--async", "--json"}, 0,
     {{"mode", "async"}, {"image", "bootimg-4.2.1.bin"}, {"name", "BOOT"}, {"value", 2},
      {"callback", "bootvarcb_chk_img"}}},
    {{"check-var", "BOOT=flash1:x", "--json"}, 1,
     {{"mode", "sync"}, {"ok", true}, {"var", "BOOT=flash1:x"}, {"name", "BOOT"}, {"value", 0}}},
    {{"check-var", "BOOT=" + kBootUri3, "--selector", "3", "--async", "--json"}, 0,
     {{"mode", "async"}, {"name", "BOOT"}, {"value", 1}, {"callback", "bootvarcb_check_var"}}},
    {{"check-image-uri", "BOOT", "flash1:x", "--json"}, 1,
     {{"mode", "sync"}, {"selector", 3}, {"value", 0}, {"text", kBootUri3}}},
    {{"check-image-uri", "BOOT", "flash1:x", "--async", "--json"}, 2,
     {{"mode", "async"}, {"ok", false}, {"result", 0x40450017u},
      {"result_name", "BOOTVAR_ERR_INVALID_ARG"},
      {"error", "the image URI check has no asynchronous reply; run it without --async: "
                "BOOTVAR_ERR_INVALID_ARG (0x40450017)"}}},
    {{"query", "6", "3", "--json"}, 0,
     {{"command", "query"}, {"arg1", 6}, {"arg2", 3}, {"reply_arg1", 9}, {"reply_arg2", 5}}},
    {{"query", "6", "3", "--async", "--json"}, 2,
     {{"ok", false}, {"result_name", "BOOTVAR_ERR_INVALID_ARG"}}},
    {{"get-uri", "NOSUCH", "--json"}, 3,
     {{"ok", false}, {"result", 0x40460003u}, {"result_hex", "0x40460003"},
      {"result_name", "BOOTVARD_UNKNOWN_VAR"}, {"result_text", "unknown variable"},
      {"result_from", "service"},
      {"error", "the service answered with a failure status: unknown variable, "
                "BOOTVARD_UNKNOWN_VAR (0x40460003)"}}},
    {{"--json", "get-uri", "RECOVERY"}, 3,
     {{"result", 0x40460004u}, {"result_name", "BOOTVARD_NOT_SET"}, {"result_text", "not set"},
      {"result_from", "service"}}},
    {{"-j", "check-var", "NOEQUALS"}, 3,
     {{"result", 0x40460002u}, {"result_name", "BOOTVARD_BAD_TEXT"},
      {"result_text", "malformed text"}, {"result_from", "service"}}},
    {{"--json", "--node", "2", "is-set", "BOOT"}, 4,
     {{"result_from", "errno"}, {"result_text", "No such file or directory"}, {"errno", 2},
      {"errno_name", "ENOENT"}}},
    {{"get-uri", "NOSUCH", "--async", "--json"}, 3, {{"mode", "async"}, {"ok", false}}},
    {{"get-uri", std::string(64, 'A'), "--json"}, 2,
     {{"ok", false}, {"name", std::string(64, 'A')}, {"result_name", "BOOTVAR_ERR_TOO_LONG"},
      {"result_from", "library"}}},
    {{"autocopy", "--json"}, 1, {{"command", "autocopy"}, {"ok", true}, {"in_progress", 0}}},
    {{"clear-all", "--dry-run", "--json"}, 0,
     {{"command", "clear-all"}, {"node", 0xFE000000u}, {"node_hex", "0xFE000000"}, {"sap", 80},
      {"dry_run", true}}},
    // Usage errors too: the message, and the subcommand when there is one.
    {{"--json", "get-uri", ""}, 2,
     {{"command", "get-uri"}, {"ok", false}, {"error", "the variable name is empty"}}},
    {{"is-set", "BOOT", "--json=yes"}, 2,
     {{"command", "is-set"}, {"ok", false}, {"error", "--json: 'yes' is not short or pretty"}}},
    {{"--value-only", "is-set", "BOOT", "-j"}, 2,
     {{"ok", false}, {"error", "--value-only and --json exclude each other"}}},
    {{"get-url", "BOOT", "--json=short"}, 2,
     {{"ok", false}, {"error", "unknown subcommand 'get-url'; did you mean 'get-uri'?"}}},
    {{"--json", "clear-all"}, 2, {{"command", "clear-all"}, {"ok", false}}},
};

// Every field has one type wherever it appears: the same key is a number in
// one command and a number in every other, and in decode's records of the
// messages of those commands.
TEST_F(Bootvarctl, EachFieldHasOneTypeInEveryCommand) {
    // Holds the type with which each key was first seen; later records are compared with that one.
    std::map<std::string, Json::value_t> types;
    clitest::TempDir dir;
    clitest::Env captured = service_->env();
    // The runs below write their messages to this file. The environment is a copy, so runs of
    // other tests are not captured.
    captured.extra["MTS_CAPTURE"] = dir.file("commands.pcap");
    // Hides the fixture's ctl on purpose: a run through that one would lack the capture setting.
    auto ctl = [&](const Args &args) { return clitest::bootvarctl(captured, args); };
    // decode has to come last, since it reads the messages that the runs before it captured. The
    // rows mix successes, service failures, a missing node, store subcommands and a usage error,
    // so that fields found only in failures are compared too.
    const std::vector<Args> lines = {
        {"-j", "get-uri", "BOOT"}, {"-j", "get-uri", "BOOT", "-s", "3", "--async"},
        {"-j", "is-set", "BOOT"}, {"-j", "check-image", "bootimg-4.2.1.bin"},
        {"-j", "check-var", "BOOT=flash1:x", "--async"}, {"-j", "check-image-uri", "BOOT", "x:y"},
        {"-j", "query", "1", "2"}, {"-j", "autocopy"}, {"-j", "clear-all", "--dry-run"},
        {"-j", "get-uri", "NOSUCH"}, {"-j", "--node", "2", "is-set", "BOOT"},
        {"-j", "store", "list", "--store", service_->store()},
        {"-j", "store", "unset", "NOSUCH", "7", "--store", service_->store()},
        {"-j", "is-set", ""}, {"-j", "decode", dir.file("commands.pcap")}};
    for (const Args &args : lines) {
        // The vector returned by objects lives until the loop ends and owns its values, so it does
        // not matter that the Outcome it was parsed from is already gone.
        for (const Json &j : objects(ctl(args).out)) {
            for (const auto &[key, value] : j.items()) {
                // emplace leaves an existing entry alone, so "it" points to the first type seen
                // for the key, or to the one just stored, which then equals itself.
                auto [it, fresh] = types.emplace(key, value.type());
                // JSON numbers of one field may read as signed or unsigned.
                auto kind = [](Json::value_t t) {
                    // Only unsigned is folded into integer. A floating-point number keeps its own
                    // type, so a field that is 1 in one record and 1.5 in another is reported.
                    return t == Json::value_t::number_unsigned ? Json::value_t::number_integer : t;
                };
                EXPECT_EQ(kind(it->second), kind(value.type()))
                    << joined(args) << ": \"" << key << "\" is " << value.type_name();
            }
        }
    }
    // Hex forms are strings beside their numbers.
    EXPECT_EQ(types["node"], Json::value_t::number_unsigned);
    // operator[] on the map adds a null type for a key that never appeared, so these lines also
    // fail if the runs printed no such field. The loop alone would pass on empty output.
    EXPECT_EQ(types["node_hex"], Json::value_t::string);
    EXPECT_EQ(types["result_hex"], Json::value_t::string);
    EXPECT_EQ(types["selector"], Json::value_t::number_unsigned);
}

TEST_F(Bootvarctl, PrettyJsonIsTheSameObjectOverSeveralLines) {
    Outcome shortly = ctl({"--json=short", "is-set", "BOOT"});
    Outcome pretty = ctl({"--json=pretty", "is-set", "BOOT"});
    EXPECT_EQ(pretty.exit, 0) << pretty.err;
    // The short form is exactly one line including its newline, which is what objects relies on.
    EXPECT_EQ(std::count(shortly.out.begin(), shortly.out.end(), '\n'), 1);
    EXPECT_GT(std::count(pretty.out.begin(), pretty.out.end(), '\n'), 5) << pretty.out;
    // rfind with position 0 looks for a match only at the start, so this is a prefix test: command
    // is the first key, and the indent is two spaces.
    EXPECT_EQ(pretty.out.rfind("{\n  \"command\": \"is-set\",\n", 0), 0u) << pretty.out;
    // Parsing removes spacing and key order from the comparison. It needs two runs of the same
    // request to give equal fields, so a field that varies from run to run, such as a duration,
    // would break it.
    EXPECT_EQ(Json::parse(pretty.out), Json::parse(shortly.out));
    // Usage errors too.
    Outcome usage = ctl({"--json=pretty", "is-set"});
    EXPECT_EQ(usage.exit, 2);
    // The JSON error holds the bare message, without the "bootvarctl: is-set:" prefix and the
    // "Try" line of the text form.
    EXPECT_EQ(Json::parse(usage.out)["error"], "NAME is missing") << usage.out;
}

INSTANTIATE_TEST_SUITE_P(Subcommands, JsonOutput, testing::ValuesIn(kJsonCases));

// ---- refused arguments and usage errors ----------------------------------

struct ErrorCase {
    Args args;
    int exit;
    std::string err;  // the whole of standard error
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << joined(c.args); }

class Refusal : public Bootvarctl, public testing::WithParamInterface<ErrorCase> {};

TEST_P(Refusal, ExitsWithItsStatusAndSaysWhy) {
    const ErrorCase &c = GetParam();
    Outcome r = ctl(c.args);
    EXPECT_EQ(r.exit, c.exit) << joined(c.args);
    EXPECT_EQ(r.err, c.err) << joined(c.args);
    // Errors in text form go to standard error only, so a script that captures standard output
    // never takes a message for a value.
    EXPECT_EQ(r.out, "") << joined(c.args);
}

// One character over the limit of 63; the test with 63 characters covers the other side of the
// limit.
const std::string kName64(64, 'N');
// "BOOT=x:" is 7 characters, and 249 more make 256, one over the limit of 255.
const std::string kText256 = "BOOT=x:" + std::string(249, 'y');

// A message starts with the tool's name and then the subcommand, if a known one was given.
// Mistakes in the form of the command line end with a "Try" line that points to the nearest help;
// refusals by the library or the service, and clear-all without a terminal, have none. A long
// argument is cut in the message: the 256 characters of kText256 appear as 77 plus "...", 80 in
// all, while a name of 64 is shown whole. The asynchronous get-uri of NOSUCH cannot give the
// service's code, because its reply carries no answer.
const ErrorCase kErrorCases[] = {
    {{"bogus"}, 2, "bootvarctl: unknown subcommand 'bogus'\nTry 'bootvarctl --help'.\n"},
    {{"--node", "1", "bogus", "BOOT"}, 2,
     "bootvarctl: unknown subcommand 'bogus'\nTry 'bootvarctl --help'.\n"},
    {{}, 2, "bootvarctl: a subcommand is needed\nTry 'bootvarctl --help'.\n"},
    {{"get-uri"}, 2, "bootvarctl: get-uri: NAME is missing\nTry 'bootvarctl get-uri --help'.\n"},
    {{"check-image-uri", "BOOT"}, 2,
     "bootvarctl: check-image-uri: URI is missing\nTry 'bootvarctl check-image-uri --help'.\n"},
    {{"is-set", "BOOT", "extra"}, 2,
     "bootvarctl: is-set: unexpected argument 'extra'\nTry 'bootvarctl is-set --help'.\n"},
    {{"is-set", "BOOT", "--bogus"}, 2,
     "bootvarctl: is-set: unknown option '--bogus'\nTry 'bootvarctl is-set --help'.\n"},
    {{"is-set", "BOOT", "--yes"}, 2,
     "bootvarctl: is-set: '--yes' is an option of clear-all\nTry 'bootvarctl is-set --help'.\n"},
    {{"--selector", "3", "is-set", "BOOT"}, 2,
     "bootvarctl: '--selector' is an option of get-uri, is-set and check-var; give it after the "
     "subcommand\nTry 'bootvarctl --help'.\n"},
    {{"clear-all", "--async"}, 2,
     "bootvarctl: clear-all: --async is not one of its options\nTry 'bootvarctl clear-all "
     "--help'.\n"},
    {{"is-set", "BOOT", "--selector"}, 2,
     "bootvarctl: is-set: --selector needs a value (N)\nTry 'bootvarctl is-set --help'.\n"},
    {{"is-set", "BOOT", "--quiet=yes"}, 2,
     "bootvarctl: is-set: --quiet takes no value\nTry 'bootvarctl is-set --help'.\n"},
    {{"--quiet", "--verbose", "is-set", "BOOT"}, 2,
     "bootvarctl: is-set: --quiet and --verbose exclude each other\nTry 'bootvarctl is-set "
     "--help'.\n"},
    // A mistyped word is answered with the nearest that the tool knows.
    {{"get-url", "BOOT"}, 2,
     "bootvarctl: unknown subcommand 'get-url'; did you mean 'get-uri'?\nTry 'bootvarctl "
     "--help'.\n"},
    {{"is-set", "BOOT", "--selecter", "3"}, 2,
     "bootvarctl: is-set: unknown option '--selecter'; did you mean '--selector'?\nTry "
     "'bootvarctl is-set --help'.\n"},
    {{"--jsno", "is-set", "BOOT"}, 2,
     "bootvarctl: unknown option '--jsno'; did you mean '--json'?\nTry 'bootvarctl --help'.\n"},
    {{"list"}, 2,
     "bootvarctl: unknown subcommand 'list'; did you mean 'store list'?\nTry 'bootvarctl "
     "--help'.\n"},
    {{"store", "lst"}, 2,
     "bootvarctl: store: unknown subcommand 'lst'; did you mean 'list'?\nTry 'bootvarctl store "
     "--help'.\n"},
    {{"store"}, 2,
     "bootvarctl: store: a subcommand is needed: list, set or unset\nTry 'bootvarctl store "
     "--help'.\n"},
    {{"help", "gte-uri"}, 2,
     "bootvarctl: help: unknown subcommand 'gte-uri'; did you mean 'get-uri'?\nTry 'bootvarctl "
     "--help'.\n"},
    {{"frobnicate"}, 2, "bootvarctl: unknown subcommand 'frobnicate'\nTry 'bootvarctl --help'.\n"},
    {{"--store", "x.json", "is-set", "BOOT"}, 2,
     "bootvarctl: is-set: --store names the file of the store subcommands, and none is given\n"
     "Try 'bootvarctl is-set --help'.\n"},
    // The library refuses these before anything is sent.
    {{"get-uri", kName64}, 2,
     "bootvarctl: get-uri " + kName64 +
         ": the name is too long (64 characters, at most 63): BOOTVAR_ERR_TOO_LONG (0x40450018)\n"},
    {{"is-set", kName64, "--async"}, 2,
     "bootvarctl: is-set " + kName64 +
         ": the name is too long (64 characters, at most 63): BOOTVAR_ERR_TOO_LONG (0x40450018)\n"},
    {{"check-image", kName64}, 2,
     "bootvarctl: check-image " + kName64 +
         ": the image name is too long (64 characters, at most 63): BOOTVAR_ERR_TOO_LONG "
         "(0x40450018)\n"},
    {{"check-var", kText256}, 2,
     "bootvarctl: check-var " + kText256.substr(0, 77) +
         "...: the variable text is too long (256 characters, at most 255): BOOTVAR_ERR_TOO_LONG "
         "(0x40450018)\n"},
    {{"check-image-uri", "BOOT", "x:" + std::string(254, 'u')}, 2,
     "bootvarctl: check-image-uri BOOT: the URI is too long (256 characters, at most 255): "
     "BOOTVAR_ERR_TOO_LONG (0x40450018)\n"},
    {{"query", "1", "2", "--async"}, 2,
     "bootvarctl: query: the query has no asynchronous reply; run it without --async: "
     "BOOTVAR_ERR_INVALID_ARG (0x40450017)\n"},
    // Without a terminal to ask on, clearing needs --yes.
    {{"clear-all"}, 2,
     "bootvarctl: clear-all: clearing all boot variables asks for confirmation on a terminal; "
     "pass --yes to clear without asking\n"},
    // What the service refuses.
    {{"get-uri", "NOSUCH"}, 3,
     "bootvarctl: get-uri NOSUCH: the service answered with a failure status: unknown variable, "
     "BOOTVARD_UNKNOWN_VAR (0x40460003)\n"},
    {{"get-uri", "RECOVERY"}, 3,
     "bootvarctl: get-uri RECOVERY: the service answered with a failure status: not set, "
     "BOOTVARD_NOT_SET (0x40460004)\n"},
    {{"check-var", "BOOT=not a uri"}, 3,
     "bootvarctl: check-var BOOT=not a uri: the service answered with a failure status: "
     "malformed text, BOOTVARD_BAD_TEXT (0x40460002)\n"},
    {{"check-image-uri", "NOSUCH", "flash1:x"}, 3,
     "bootvarctl: check-image-uri NOSUCH: the service answered with a failure status: unknown "
     "variable, BOOTVARD_UNKNOWN_VAR (0x40460003) (\"unknown variable\")\n"},
    {{"get-uri", "NOSUCH", "--async"}, 3,
     "bootvarctl: get-uri NOSUCH: the reply carried no answer (the service reported a failure, "
     "or the reply was malformed)\n"},
};

INSTANTIATE_TEST_SUITE_P(Arguments, Refusal, testing::ValuesIn(kErrorCases));

TEST_F(Bootvarctl, NameOfSixtyThreeCharactersIsSent) {
    // The longest name the library takes: the service answers for it.
    Outcome r = ctl({"--value-only", "is-set", std::string(63, 'N')});
    // is-set answers "not set" for a name the service does not know, hence 1 and not the 3 that
    // get-uri gives for an unknown variable.
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out, "0\n");
}

TEST_F(Bootvarctl, HelpOfASubcommandShowsThatSubcommandAlone) {
    const Outcome tool = ctl({"--help"});
    ASSERT_EQ(tool.exit, 0);
    EXPECT_NE(tool.out.find("\nExit status:\n  0  success"), std::string::npos) << tool.out;
    // "help" without a word and --help must give the same text, byte for byte.
    EXPECT_EQ(ctl({"help"}).out, tool.out);
    for (const char *sub : {"get-uri", "is-set", "check-image", "check-var", "check-image-uri",
                            "query", "clear-all", "autocopy", "watch", "decode", "store list",
                            "store set", "store unset", "help"}) {
        Args words = {"help"};
        // Splits the name into words: each step appends an empty string and reads into it. The
        // read that finds no more input ends the loop but has already appended its string, so
        // "store list" leaves help, store, list and an empty one.
        for (std::istringstream in(sub); in >> words.emplace_back();) {
        }
        // Removes the empty string left by the failed last read; otherwise the tool would get an
        // empty argument.
        words.pop_back();
        Outcome r = ctl(words);
        EXPECT_EQ(r.exit, 0) << sub;
        // A prefix test again: the usage line of the subcommand has to be the very first thing
        // printed.
        EXPECT_EQ(r.out.rfind(std::string("Usage: bootvarctl [OPTION]... ") + sub, 0), 0u) << r.out;
        // The exit statuses are listed once, in the tool's help.
        EXPECT_EQ(r.out.find("Exit status:"), std::string::npos) << sub;
        // The search starts after the first character, so it skips the usage line at the start and
        // finds only a second one, which would belong to another subcommand.
        EXPECT_EQ(r.out.find("Usage:", 1), std::string::npos) << sub;
        // The same as --help after the subcommand.
        words.erase(words.begin());
        // With the leading "help" removed, the words "help store list" have become "store list
        // --help".
        words.push_back("--help");
        EXPECT_EQ(ctl(words).out, r.out) << sub;
    }
    // A group shows each of its subcommands.
    Outcome group = ctl({"store", "--help"});
    // A group is not a runnable subcommand, and plain "store" ends with 2, but asking for its help
    // succeeds.
    EXPECT_EQ(group.exit, 0);
    for (const char *sub : {"store list", "store set", "store unset"})
        EXPECT_NE(group.out.find(std::string("Usage: bootvarctl [OPTION]... ") + sub), std::string::npos)
            << group.out;
    EXPECT_EQ(ctl({"help", "store"}).out, group.out);
}

// ---- several subcommands, and watch -------------------------------------

TEST_F(Bootvarctl, WatchPrintsTheRepliesOfRequestsSentBeforeIt) {
    // Because a watch follows, the three requests do not wait for their own replies: they are sent
    // first, and watch prints what comes back.
    Outcome r = ctl({"is-set", "BOOT", "--async", "check-image", "bootimg-4.2.1.bin", "--async",
                 "get-uri", "LOADER", "--async", "watch", "--count", "3", "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<Json> got = objects(r.out);
    // Three objects for three requests: the requests print nothing of their own, and the assertion
    // keeps the loop from passing on too few replies.
    ASSERT_EQ(got.size(), 3u) << r.out;
    // Collected as a set because the order in which the replies arrive is not part of what is
    // tested.
    std::set<std::string> callbacks;
    for (const Json &j : got) {
        EXPECT_EQ(j["mode"], "async");
        callbacks.insert(j["callback"].get<std::string>());
        // The callback's name tells which request a reply answers, and so which field to look at.
        // A name outside these three passes the chain unchecked and is caught by the comparison
        // after the loop.
        if (j["callback"] == "bootvarcb_get_uri") {
            EXPECT_EQ(j["uri"], "flash0:/loader-2.4.1.img");
        } else if (j["callback"] == "bootvarcb_is_set") {
            EXPECT_EQ(j["is_set"], 1);
        } else if (j["callback"] == "bootvarcb_chk_img") {
            EXPECT_EQ(j["value"], 2);
        }
    }
    // Three objects with three different names mean that each callback ran exactly once.
    EXPECT_EQ(callbacks, (std::set<std::string>{"bootvarcb_is_set", "bootvarcb_chk_img",
                                                "bootvarcb_get_uri"}));
}

TEST_F(Bootvarctl, WatchNumbersTheRepliesInText) {
    Outcome r = ctl({"is-set", "BOOT", "--async", "watch", "--count", "1"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // Only the "reply 1: " in front differs from what is-set --async prints when it waits for its
    // own reply.
    EXPECT_EQ(r.out,
              "reply 1: BOOT is set (selector 0)\n"
              "  name      BOOT\n"
              "  selector  0\n"
              "  is_set    1\n"
              "  callback  bootvarcb_is_set\n");
}

TEST_F(Bootvarctl, WatchOfAFailedReplyExitsThree) {
    Outcome r = ctl({"get-uri", "NOSUCH", "--async", "watch", "--count", "1"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.out, "");
    // The message names the subcommand but not the variable, unlike the same failure without
    // watch, which reads "get-uri NOSUCH".
    EXPECT_EQ(r.err, "bootvarctl: get-uri: the reply carried no answer (the service reported a "
                     "failure, or the reply was malformed)\n");
}

TEST_F(Bootvarctl, WatchEndsOnceEveryReplyItWaitsForHasArrived) {
    // A watch that waited for its day-long timeout after the last reply
    // would not end by itself, and the run would fail.
    clitest::Env patient = service_->env();
    // At 1000 ms a unit the library's own waits are long as well, so a quick end can come only
    // from the watch having counted its replies.
    patient.scale_ms = "1000";
    // Each watch waits for the requests between it and the watch before it: the first for two
    // replies, the second for the one of RECOVERY.
    Outcome r = clitest::bootvarctl(patient, {"--timeout", "86400", "--json", "is-set", "BOOT",
                                              "--async", "get-uri", "LOADER", "--async", "watch",
                                              "is-set", "RECOVERY", "--async", "watch"});
    // The statuses are those of the replies: BOOT and LOADER are set, RECOVERY is not, and the
    // highest counts.
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Json> got = objects(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    // The third place is certain, because the request for RECOVERY goes out only after the first
    // watch has ended. The order of the first two is left open.
    EXPECT_EQ(got[2]["name"], "RECOVERY");
    EXPECT_EQ(got[2]["is_set"], 0);
}

TEST_F(Bootvarctl, WatchWithoutEnoughRepliesSaysHowLongItWaited) {
    // Nothing was sent before this watch, so no reply can come, and --count 1 cannot be met.
    Outcome r = ctl({"--timeout", "1", "watch", "--count", "1"});
    EXPECT_EQ(r.exit, 4);
    // The time waited is measured, so the pattern accepts a number in ms or in s instead of a
    // fixed text.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("bootvarctl: watch: 0 of 1 replies arrived; no "
                                                   "message for [0-9.]+ m?s \\(--timeout SECONDS "
                                                   "sets how long to wait\\)\n")))
        << r.err;
    Outcome json = ctl({"--timeout", "1", "-j", "is-set", "BOOT", "--async", "watch", "--count", "2"});
    EXPECT_EQ(json.exit, 4);
    std::vector<Json> got = objects(json.out);
    ASSERT_EQ(got.size(), 2u) << json.out;
    // The reply that did arrive is printed first, as got[0]; the watch then adds an object of its
    // own with the replies received (1) and wanted (2).
    expect_subset(got[1], {{"command", "watch"}, {"ok", false}, {"replies", 1}, {"count", 2}}, "watch");
}

TEST_F(Bootvarctl, WatchAloneSaysWhatItWaitsFor) {
    // With neither --count nor an earlier --async request there is no number to reach, so the
    // watch ends only after a silence of the whole timeout.
    Outcome r = ctl({"--timeout", "1", "watch"});
    EXPECT_EQ(r.exit, 4) << r.err;
    EXPECT_EQ(r.out, "");
    // Two lines are expected: the notice of what is awaited, then the failure. regex_match must
    // match the entire text, so a further line would fail the test.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("bootvarctl: watch: no request before it on the command line was sent "
                          "with --async; waiting for any reply on the tool's own queue until "
                          "none comes for 1 s \\(--timeout SECONDS\\)\n"
                          "bootvarctl: watch: no reply arrived within [0-9.]+ m?s \\(--timeout "
                          "SECONDS sets how long to wait\\)\n")))
        << r.err;
}

TEST_F(Bootvarctl, SubcommandsRunInOrderAndTheHighestStatusCounts) {
    Outcome r = ctl({"--value-only", "get-uri", "BOOT", "is-set", "RECOVERY", "check-image",
                     "bootimg-4.2.1.bin"});
    // The statuses are 0, 1 and 0; the run ends with the highest, not with the last.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, kBootUri0 + "\n0\n2\n");
    Outcome failing = ctl({"--value-only", "get-uri", "NOSUCH", "is-set", "RECOVERY"});
    EXPECT_EQ(failing.exit, 3);
    // The failed get-uri prints no value and does not stop the run: the 0 comes from the is-set
    // after it.
    EXPECT_EQ(failing.out, "0\n");
    // A subcommand may come again, with arguments of its own.
    Outcome again = ctl({"--value-only", "is-set", "BOOT", "is-set", "RECOVERY", "is-set", "BOOT",
                         "--selector", "3"});
    // The statuses are 0, 1 and 0 again, so the yes of the last is-set does not hide the no before
    // it.
    EXPECT_EQ(again.exit, 1) << again.err;
    EXPECT_EQ(again.out, "1\n0\n1\n");
}

// ---- clear-all that sends nothing ----------------------------------------

TEST_F(Bootvarctl, DryRunOfClearAllLeavesTheStoreAlone) {
    // The whole file is compared, so a change to any variable or to the formatting shows, not only
    // the loss of BOOT.
    std::string before = clitest::read_file(service_->store());
    Outcome r = ctl({"clear-all", "--dry-run"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(clitest::read_file(service_->store()), before);
    // The file alone would not show variables cleared only in the service's memory, so the running
    // service is asked as well.
    EXPECT_EQ(ctl({"--quiet", "is-set", "BOOT"}).exit, 0);
}

TEST_F(Bootvarctl, UnconfirmedClearAllLeavesTheStoreAlone) {
    std::string before = clitest::read_file(service_->store());
    // No terminal text is passed, so the tool cannot ask and refuses with 2. A prompt answered
    // with no gives 1 instead.
    EXPECT_EQ(ctl({"clear-all"}).exit, 2);
    EXPECT_EQ(clitest::read_file(service_->store()), before);
    EXPECT_EQ(ctl({"--quiet", "is-set", "BOOT"}).exit, 0);
}

TEST_F(Bootvarctl, ClearAllGoesToTheFirstNodeWhateverTheToolsOwnNode) {
    // This service serves node 0xFE000000 only.
    Outcome r = ctl({"--node", "2", "clear-all", "--yes"});
    // With --node 2 an is-set goes to node 0xFE000001 and ends with 4 here, as nothing serves it.
    // Status 0 therefore shows that clear-all went to 0xFE000000.
    EXPECT_EQ(r.exit, 0) << r.err;
    // Asked without --node, so that it reaches the node that was cleared. Status 1 is a real
    // answer of "not set"; a failure would give 3 or 4.
    Outcome cleared = ctl({"is-set", "BOOT"});
    EXPECT_EQ(cleared.exit, 1) << cleared.out << cleared.err;
    // Puts the sample variables back, as other tests expect BOOT to be set. The checks before it
    // are expectations, not assertions, so a failure there does not skip this step.
    service_->restore_store();
    Outcome restored = ctl({"is-set", "BOOT"});
    EXPECT_EQ(restored.exit, 0) << restored.out << restored.err << service_->log();
}

// ---- failures of the service and of the transport -------------------------

TEST_F(Bootvarctl, HeaderStatusOfTheServiceExitsThree) {
    // The fault sets the status in the reply's header. 5 has no name known to the tool, so the
    // message shows only the number.
    service_->faults(R"({"hdr_status": 5})");
    Outcome sync = ctl({"is-set", "BOOT"});
    EXPECT_EQ(sync.exit, 3);
    EXPECT_NE(sync.err.find("bootvarctl: is-set BOOT: the service answered with a failure status: "
                            "status 0x00000005\n"),
              std::string::npos)
        << sync.err;
    // Asynchronously the library drops such a reply without a callback; the
    // tool still tells what the reply said.
    Outcome async = ctl({"is-set", "BOOT", "--async"});
    // Status 3 and not 4: a reply did come, even though no callback ran for it.
    EXPECT_EQ(async.exit, 3);
    EXPECT_EQ(async.err, "bootvarctl: is-set BOOT: the service answered with a failure status, "
                         "and the library dropped the reply: status 0x00000005\n");
}

TEST_F(Bootvarctl, TlvStatusOfTheServiceExitsThree) {
    // Here the header is left alone and the status inside the TLV fails, which takes another path
    // when asynchronous: the message is that of a reply without an answer and does not show the 7.
    service_->faults(R"({"tlv_status": 7})");
    Outcome sync = ctl({"is-set", "BOOT", "--json"});
    EXPECT_EQ(sync.exit, 3);
    std::vector<Json> got = objects(sync.out);
    ASSERT_EQ(got.size(), 1u);
    expect_subset(got[0], {{"ok", false}, {"result", 7}, {"result_hex", "0x00000007"},
                           {"result_text", "unknown status"}},
                  "sync");
    // An unnamed status leaves the key out altogether instead of giving it an empty value.
    // contains is used because operator[] would add the key.
    EXPECT_FALSE(got[0].contains("result_name")) << got[0];
    Outcome async = ctl({"is-set", "BOOT", "--async"});
    EXPECT_EQ(async.exit, 3);
    EXPECT_NE(async.err.find("the reply carried no answer"), std::string::npos) << async.err;
}

TEST_F(Bootvarctl, NoAnswerSaysHowLongItWaitedAndNamesTheTimeout) {
    service_->faults(R"({"drop": true})");
    Outcome r = ctl({"is-set", "BOOT"});
    // A lost answer gives 4, which separates silence from a failure that the service reported with
    // 3.
    EXPECT_EQ(r.exit, 4);
    // 60 units of 20 ms.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("bootvarctl: is-set BOOT: no answer from the service within 1\\.[0-9] s, "
                          "the library's limit \\(--timeout SECONDS sets a shorter one\\): errno "
                          "ETIMEDOUT \\(110\\) \\[0x8045006E\\]\n")))
        << r.err;
    // An asynchronous request that is not followed by a watch waits for its own reply, so the
    // dropped answer ends it with 4 too. The message gives the wait in ms and carries no errno.
    Outcome async = ctl({"--timeout", "2", "is-set", "BOOT", "--async"});
    EXPECT_EQ(async.exit, 4);
    EXPECT_TRUE(std::regex_match(async.err,
                                 std::regex("bootvarctl: is-set BOOT: no reply within [0-9]+ ms "
                                            "\\(--timeout SECONDS sets how long to wait\\)\n")))
        << async.err;
}

TEST_F(Bootvarctl, TimeoutOptionEndsASynchronousWaitEarly) {
    service_->faults(R"({"drop": true})");
    clitest::Env slow = service_->env();
    slow.scale_ms = "1000";  // the library alone would wait a minute
    // The library's 60 units of 1000 ms would last 60 s, so --timeout ends the run first. The
    // message then names --timeout alone, without the library's limit and without ETIMEDOUT.
    Outcome r = clitest::bootvarctl(slow, {"--timeout", "1", "get-uri", "BOOT", "--json"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err, "bootvarctl: get-uri BOOT: no answer from the service within 1 s (--timeout)\n");
    std::vector<Json> got = objects(r.out);
    ASSERT_EQ(got.size(), 1u) << r.out;
    // With --json this failure shows on both streams: the text on standard error and this object
    // on standard output.
    expect_subset(got[0], {{"ok", false}, {"exit", 4}, {"name", "BOOT"}}, "timeout");
}

TEST_F(Bootvarctl, NoServiceRunningExitsFour) {
    clitest::TempDir empty;
    clitest::Env nobody = service_->env();
    // Points the tool at a new, empty directory. The service keeps running in its own, which this
    // run does not look at. The TempDir is declared first so that the directory outlives the runs.
    nobody.runtime_dir = empty.path();
    // Args is spelled out in each element because the loop cannot deduce a type from nested
    // braces. The three rows take a synchronous request, an asynchronous one and clear-all through
    // the same failure.
    for (const Args &args : {Args{"is-set", "BOOT"}, Args{"get-uri", "BOOT", "--async"},
                             Args{"clear-all", "--yes"}}) {
        Outcome r = clitest::bootvarctl(nobody, args);
        EXPECT_EQ(r.exit, 4) << joined(args) << "\n" << r.err;
        EXPECT_NE(r.err.find("bootvarctl: " + args[0]), std::string::npos) << r.err;
        // Only the start of a symbolic errno name is required, so the test does not depend on
        // which error the transport reports.
        EXPECT_NE(r.err.find("errno E"), std::string::npos) << r.err;
        // The transport's words: where it looked, and why there.
        EXPECT_NE(r.err.find("nothing listens at " + empty.path() + "/fe000000.80; runtime "
                             "directory " + empty.path() + " (set by MTS_RUNTIME_DIR)"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Bootvarctl, NodeWithLowBitsTwoAsksTheOtherNode) {
    // This service does not serve node 0xFE000001.
    Outcome r = ctl({"--node", "2", "is-set", "BOOT"});
    // Status 4, as when no service runs at all: the tool does not fall back to the node that is
    // served, which would have answered with 0.
    EXPECT_EQ(r.exit, 4) << r.out;
    EXPECT_NE(r.err.find("bootvarctl: is-set BOOT: "), std::string::npos) << r.err;
}

}  // namespace
