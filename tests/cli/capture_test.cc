// Captures end to end: bootvard --capture of every opcode and TLV type
// that libbootvar sends, decoded by bootvarctl decode (text and JSON) and by
// the Wireshark dissector through tshark, each field checked against the
// requests made; a client's own capture (MTS_CAPTURE), with a request that
// never reached a service; a capture read live through a pipe and followed
// as a file grows; malformed records read without a crash.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <bootvar.h>
#include <mts.h>
#include <mts_capture.h>
#include "tests/support/pcap_file.h"
#include "tests/support/program.h"
#include "common/codes/results.h"
#include "common/codes/status_table.h"
#include "tests/cli/service.h"
#include "common/text/text.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using clitest::TempDir;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// The deadline for a child process that a test waits on itself: long enough for a slow machine,
// but an end to the wait if the child hangs.
constexpr auto kPatience = std::chrono::milliseconds(20000);
// The node of the test's own queue, for the raw request.
constexpr uint32_t kRawNode = 0x22;
// The library waits 5 units for clear-all's answer: units of 200 ms.
const std::string kScale = "200";

// The decoder writes one JSON object to a line. A line that is not JSON makes parse throw, which
// fails the test that called.
std::vector<Json> objects(const std::string &out) {
    std::vector<Json> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) all.push_back(Json::parse(line));
    return all;
}

// What each message of the tour must say: the decoder's JSON keys and
// values (numbers as numbers, texts as strings).
struct Want {
    uint32_t opcode;
    // Tells which end the service is: the source of a reply, the destination of a request. The
    // direction is seen from the service, so a reply is "sent".
    bool response;
    Json fields;  // includes "type" for boot-variable messages
    // Left empty, it demands that the message has no fault at all, not merely that none is listed.
    std::vector<std::string> malformed = {};
};

// The two URIs that the requests and replies of kTour carry, for selectors 0 and 3. They must stay
// above kTour: objects of one file are initialised in the order they stand in, and kTour copies
// these.
const std::string kUri0 = "flash0:/bootimg-4.2.1.bin";
const std::string kUri3 = "tftp://192.0.2.10/images/bootimg-4.2.1.bin";

// The requests of the tour, and what the service answered, in order.
const std::vector<Want> kTour = {
    {MTS_OPC_BOOTVAR, false, {{"type", 1}, {"name", "BOOT"}, {"selector", 0}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 1},
      {"status", 0},
      {"tlv_status", 0},
      {"name", "BOOT"},
      {"uri", kUri0},
      {"selector", 0}}},
    {2791, false, {{"name", "BOOT"}}},
    {2791, true, {{"status", 0}, {"swid", "bootimg-4.2.1"}}},
    {MTS_OPC_BOOTVAR, false, {{"type", 2}, {"name", "BOOT"}, {"selector", 3}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 2}, {"status", 0}, {"name", "BOOT"}, {"selector", 3}, {"is_set", 1}}},
    {MTS_OPC_BOOTVAR, false, {{"type", 3}, {"subject", "bootimg-4.2.1.bin"}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 3},
      {"tlv_status", 0},
      {"name", "BOOT"},
      {"subject", "bootimg-4.2.1.bin"},
      {"value", 2}}},
    {MTS_OPC_BOOTVAR, false, {{"type", 4}, {"subject", "BOOT=" + kUri0}, {"selector", 0}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 4}, {"name", "BOOT"}, {"subject", "BOOT=" + kUri0}, {"value", 1}, {"selector", 0}}},
    {MTS_OPC_BOOTVAR, false, {{"type", 5}, {"name", "BOOT"}, {"uri", kUri3}, {"selector", 3}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 5},
      {"name", "BOOT"},
      {"uri", kUri3},
      {"selector", 3},
      {"value", 1},
      {"text", kUri3}}},
    {MTS_OPC_BOOTVAR,
     false,
     {{"type", 6}, {"magic", BOOTVAR_QUERY_MAGIC}, {"arg1", 12}, {"arg2", 10}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 6}, {"magic", BOOTVAR_QUERY_MAGIC}, {"arg1", 22}, {"arg2", 6}}},
    {MTS_OPC_AUTOCOPY_STATUS, false, Json::object()},
    {MTS_OPC_AUTOCOPY_STATUS, true, {{"value", 0}}},
    {MTS_OPC_BOOTVAR_CLEAR_ALL, false, Json::object()},
    {MTS_OPC_BOOTVAR_CLEAR_ALL, true, {{"status", 0}}},
    // A failed reply's record is zeroed: the name is its request's only.
    {MTS_OPC_BOOTVAR, false, {{"type", 1}, {"name", "NOPE"}, {"selector", 0}}},
    {MTS_OPC_BOOTVAR,
     true,
     {{"type", 1}, {"status", 0}, {"tlv_status", 0x40460003}, {"name", ""}, {"uri", ""}}},
    {MTS_OPC_BOOTVAR, false, {{"type", 2}, {"name", "BOOT"}}, {"magic 0x12345678, not 0x0A1B2C3D"}},
    {MTS_OPC_BOOTVAR, true, {{"type", 2}, {"status", 0x40460001}, {"tlv_status", 0x40460001}}},
};

// The same as bootvarctl decode prints it, with what changes from run to
// run (times, tokens, the client's SAP, latencies) written as T, X, S, N.
const char kTourText[] =
    R"(#1 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=1 (get-uri) name="BOOT" selector=0
#2 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=1 (get-uri) status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) name="BOOT" uri="flash0:/bootimg-4.2.1.bin" selector=0; reply to #1 after N us
#3 T received 0x00000000:S -> 0xFE000000:80 software-identifier request token=X name="BOOT"
#4 T sent 0xFE000000:80 -> 0x00000000:S software-identifier reply token=X status=0x00000000 (BOOTVAR_OK) swid="bootimg-4.2.1"; reply to #3 after N us
#5 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) name="BOOT" selector=3
#6 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=2 (is-set) status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) name="BOOT" selector=3 is_set=1; reply to #5 after N us
#7 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=3 (check-image) subject="bootimg-4.2.1.bin"
#8 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=3 (check-image) status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) name="BOOT" subject="bootimg-4.2.1.bin" value=2; reply to #7 after N us
#9 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=4 (check-var) subject="BOOT=flash0:/bootimg-4.2.1.bin" selector=0
#10 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=4 (check-var) status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) name="BOOT" subject="BOOT=flash0:/bootimg-4.2.1.bin" value=1 selector=0; reply to #9 after N us
#11 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=5 (check-image-uri) name="BOOT" uri="tftp://192.0.2.10/images/bootimg-4.2.1.bin" selector=3
#12 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=5 (check-image-uri) status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) name="BOOT" uri="tftp://192.0.2.10/images/bootimg-4.2.1.bin" selector=3 value=1 text="tftp://192.0.2.10/images/bootimg-4.2.1.bin"; reply to #11 after N us
#13 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=6 (query) magic=0xAD778178 arg1=12 arg2=10
#14 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=6 (query) status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) magic=0xAD778178 arg1=22 arg2=6; reply to #13 after N us
#15 T received 0x00000000:S -> 0xFE000000:80 autocopy-status request token=X
#16 T sent 0xFE000000:80 -> 0x00000000:S autocopy-status reply token=X value=0; reply to #15 after N us
#17 T received 0x00000000:S -> 0xFE000000:80 clear-all request token=X
#18 T sent 0xFE000000:80 -> 0x00000000:S clear-all reply token=X status=0x00000000 (BOOTVAR_OK); reply to #17 after N us
#19 T received 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=1 (get-uri) name="NOPE" selector=0
#20 T sent 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=1 (get-uri) status=0x00000000 (BOOTVAR_OK) tlv_status=0x40460003 (BOOTVARD_UNKNOWN_VAR) name="" uri="" selector=0; reply to #19 after N us
#21 T received 0x00000022:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) name="BOOT" selector=0; malformed: magic 0x12345678, not 0x0A1B2C3D
#22 T sent 0xFE000000:80 -> 0x00000022:S boot-variable reply token=X type=2 (is-set) status=0x40460001 (BOOTVARD_BAD_REQUEST) tlv_status=0x40460001 (BOOTVARD_BAD_REQUEST); reply to #21 after N us
)";

// Swaps what differs between runs for fixed letters, so that whole outputs can be compared as one
// text.
std::string masked(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{6})"), "T");
    text = std::regex_replace(text, std::regex("token=0x[0-9A-F]{8}"), "token=X");
    // Masks the SAP of nodes that start with six zero digits, which are the clients. The service's
    // 0xFE000000:80 does not match and stays, and so does the node in front of a masked SAP:
    // 0x00000022:40000 becomes 0x00000022:S.
    text = std::regex_replace(text, std::regex("(0x000000[0-9A-F]{2}):[0-9]+"), "$1:S");
    return std::regex_replace(text, std::regex("after [0-9]+ us"), "after N us");
}

// Sends an is-set request whose magic is wrong from a queue of the test's
// own, and waits for the service's answer.
void send_malformed_request(const Service &svc) {
    ::setenv("MTS_RUNTIME_DIR", svc.env().runtime_dir.c_str(), 1);
    ::setenv("MTS_TIMEOUT_SCALE_MS", svc.env().scale_ms.c_str(), 1);
    // The two variables above are set before the queue is opened, so that this process uses the
    // service's runtime directory and time scale.
    const int q = mts_queue_open(kRawNode, 0);
    ASSERT_GE(q, 0) << mts_error_text();
    // 16 bytes of message header, 8 of TLV header and the 72 of an is-set record. The zeros left
    // after the name make selector 0.
    std::vector<uint8_t> req(96, 0);
    // Everything but the first four bytes is right: a payload length of 80 is the TLV header's 8
    // plus 72, and the type is 2 with length 72. That way the wrong magic is the one fault that a
    // reader can name.
    const uint8_t hdr[] = {0x12, 0x34, 0x56, 0x78, 0, 1, 0, 16, 0, 0, 0, 80, 0, 0, 0, 0,
                           0,    2,    0,    72,   0, 0, 0, 0, 'B', 'O', 'O', 'T'};
    std::memcpy(req.data(), hdr, sizeof hdr);
    mts_msg sent, answer;
    ASSERT_EQ(mts_send(q, mts_addr{BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP}, MTS_OPC_BOOTVAR, req.data(),
                       static_cast<uint32_t>(req.size()), &sent, 0, 0),
              0);
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    // 100 units; at the 200 ms of kScale that is 20 seconds.
    opts.word[MTS_RECV_OPT_TIMEOUT] = 100;
    // Asks for the answer to this very request. The token is read from the sent message, so this
    // has to come before that message is dropped.
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
    mts_drop(q, &sent);
    // Waiting here keeps the caller from stopping the service before it has answered, so that the
    // answer gets into the capture as the tour's last message.
    ASSERT_EQ(mts_recv(q, &answer, &opts), 0);
    mts_drop(q, &answer);
    mts_queue_close(q);
}

// Runs tshark with the dissector on a capture: its JSON (in the order of
// the tree) and its standard error.
struct Shark {
    // Ordered JSON, because the order of the tree carries meaning: Dissected::first takes the
    // first value of a field, and plain Json would sort the keys.
    OJson packets;
    std::string err;
};
std::string tshark_command(const std::string &capture, const TempDir &dir,
                           const std::string &options) {
    // HOME is the test's own directory, so that preferences and plugins in the user's home do not
    // change the result. Callers append their redirections to the command, and the paths are
    // quoted for the shell.
    return std::string("HOME=") + dir.path() + " '" + BVCLI_TSHARK + "' -X lua_script:" +
           BVCLI_DISSECTOR + " -r '" + capture + "' " + options;
}
Shark tshark(const std::string &capture, const TempDir &dir) {
    Shark s;
    const std::string out = dir.file("tshark.json"), err = dir.file("tshark.err");
    // With this option tshark joins fields of the same name into one array instead of repeating
    // the key, which a JSON parser would reduce to one value. collect() is written for that form.
    const std::string command = tshark_command(capture, dir, "-T json --no-duplicate-keys") +
                                " > '" + out + "' 2> '" + err + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << clitest::read_file(err);
    s.err = clitest::read_file(err);
    // Told not to throw: output that is no JSON gives a discarded value, and the callers' check
    // for an array then fails with a message of its own.
    s.packets = OJson::parse(clitest::read_file(out), nullptr, false);
    return s;
}
// tshark's text output with `options`.
std::string tshark_text(const std::string &capture, const TempDir &dir,
                        const std::string &options) {
    // Other names than tshark() uses, so the two can be used on one directory. A second call
    // overwrites the files, which is why the output is read before returning.
    const std::string out = dir.file("tshark.out"), err = dir.file("tshark.err");
    const std::string command =
        tshark_command(capture, dir, options) + " > '" + out + "' 2> '" + err + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << clitest::read_file(err);
    return clitest::read_file(out);
}

// What the dissector made of one record: the first value of each of its
// fields (a record's own field comes before the same one that a reply
// carries from its request), every value of each, and the texts of its
// expert infos by group.
struct Dissected {
    // Where a failed reply has the name "" and carries its request's "NOPE", this holds "" and
    // `all` holds both.
    Json first = Json::object();
    std::map<std::string, std::vector<std::string>> all;
    std::vector<std::string> malformed;  // the texts of the Malformed group
    std::vector<std::string> other;      // and of the other groups
};
// Kept as text because tshark writes the numbers in its JSON as strings.
constexpr const char *kMalformedGroup = "117440512";  // PI_MALFORMED

// Walks the tree depth first and in its own order, adding to `into` as it goes, so that the first
// value met is the one nearest the top. Plain values end the walk; their parent object has already
// looked at them.
void collect(const OJson &j, Dissected &into) {
    if (j.is_array()) {
        for (const auto &v : j) collect(v, into);
        return;
    }
    if (!j.is_object()) return;
    if (j.contains("_ws.expert.message")) {
        // Several expert infos under one key come as two arrays that belong together by index, a
        // single one as two plain values. The loop below handles both, going round once for the
        // single one.
        const auto messages = j["_ws.expert.message"], groups = j["_ws.expert.group"];
        for (size_t i = 0; i < (messages.is_array() ? messages.size() : 1); ++i) {
            const OJson &m = messages.is_array() ? messages[i] : messages;
            const OJson &g = groups.is_array() ? groups[i] : groups;
            (g == kMalformedGroup ? into.malformed : into.other).push_back(m);
        }
    }
    for (const auto &[key, value] : j.items()) {
        // True when the key starts with the prefix: rfind from position 0 can find it nowhere
        // else.
        if (key.rfind("bootvar.", 0) == 0) {
            for (const auto &v : value.is_array() ? value : OJson::array({value})) {
                // A key may hold a subtree beside its plain values. The subtree is left to the
                // recursion below, since just a plain value can be kept as text.
                if (v.is_structured()) continue;
                if (!into.first.contains(key)) into.first[key] = v.get<std::string>();
                into.all[key].push_back(v);
            }
        }
        // Goes down under each key, also those without the prefix, because the message's fields
        // may sit beneath others.
        collect(value, into);
    }
}

std::vector<Dissected> dissected(const Shark &s) {
    std::vector<Dissected> all;
    for (const OJson &p : s.packets) {
        Dissected d;
        // Each packet must have a bootvar layer. Callers first check that the packets are an
        // array; the result keeps their order, so index i is frame i + 1.
        collect(p["_source"]["layers"]["bootvar"], d);
        all.push_back(std::move(d));
    }
    return all;
}

// Lower-case digits, as the dissector's values have them in tshark's JSON. The decoder's text uses
// upper case, so the two cannot be compared without care.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The tour: every request of bootvarctl, and a malformed one.
void tour(const Service &svc) {
    // The order here is that of kTour, kTourText and the packet list, and several tests name
    // frames by number, so a command added or moved changes them all. get-uri makes two exchanges:
    // the type 1 request and one of opcode 2791.
    for (const Args &args :
         {Args{"get-uri", "BOOT"}, Args{"is-set", "BOOT", "--selector", "3"},
          Args{"check-image", "bootimg-4.2.1.bin"}, Args{"check-var", "BOOT=" + kUri0},
          Args{"check-image-uri", "BOOT", kUri3}, Args{"query", "12", "10"}, Args{"autocopy"},
          Args{"clear-all", "--yes"}}) {
        Outcome r = svc.ctl(args);
        // Exit 1 is accepted because it can be an ordinary answer: autocopy gives it when the
        // value is 0.
        EXPECT_LE(r.exit, 1) << clitest::joined(args) << "\n" << r.err;
    }
    // The service refuses the name, which gives the tour its failed reply: frames 19 and 20.
    EXPECT_EQ(svc.ctl({"get-uri", "NOPE"}).exit, 3);
    send_malformed_request(svc);
}

Outcome decode(const TempDir &dir, const Args &args) {
    clitest::Env env;
    // A directory where no service runs: decoding must work without one.
    env.runtime_dir = dir.file("none");
    Args all{"decode"};
    all.insert(all.end(), args.begin(), args.end());
    return clitest::bootvarctl(env, all);
}

// bootvarctl decode reads captures itself, in every build: the tests of
// files that the test writes, and of a client's own capture, run in all.
class Decoded : public testing::Test {
  protected:
    // The leading :: picks the free function; without it the name would find this method itself.
    Outcome decode(const Args &args) { return ::decode(dir_, args); }
    TempDir dir_;
};

// bootvard's own capture, in every build too.
class Capture : public Decoded {};

// One tour, captured by a service that has stopped since, for the readers.
class Tour : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Comes first, because file() asks dir_ for its path.
        dir_ = new TempDir;
        // A local object, so the service stops when this function returns. The tests then read a
        // finished file.
        Service svc({"--capture", file()}, clitest::sample_store(), kScale);
        ASSERT_TRUE(svc.running());
        // Runs once for the suite. The tests read the same file and must leave it as it is.
        tour(svc);
    }
    static void TearDownTestSuite() {
        delete dir_;
        // Cleared so that a suite set up again in the same process does not meet the old pointer.
        dir_ = nullptr;
    }
    static std::string file() { return dir_->file("tour.pcap"); }
    static Outcome decode(const Args &args) { return ::decode(*dir_, args); }
    static inline TempDir *dir_ = nullptr;
};

TEST_F(Tour, EveryOpcodeAndTypeDecodedAsJsonFieldByField) {
    Outcome r = decode({file(), "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<Json> got = objects(r.out);
    // Stops here on a wrong count, as the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), kTour.size()) << r.out;
    for (size_t i = 0; i < kTour.size(); ++i) {
        const Want &w = kTour[i];
        const Json &j = got[i];
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(j["frame"], i + 1);
        EXPECT_EQ(j["opcode"], w.opcode);
        EXPECT_EQ(j["response"], w.response);
        EXPECT_EQ(j["direction"], w.response ? "sent" : "received");
        // The service's end of the message is the one with a known node and SAP. The client's
        // varies, and is checked on replies against the request.
        const char *service_end = w.response ? "src" : "dst";
        EXPECT_EQ(j[std::string(service_end) + "_node"], BOOTVAR_NODE_DEFAULT);
        EXPECT_EQ(j[std::string(service_end) + "_sap"], BOOTVAR_SAP);
        // Compares just the keys that kTour lists, so a field that the decoder adds does not fail
        // this test. kTourText is stricter and fixes the whole line.
        for (const auto &[key, value] : w.fields.items()) EXPECT_EQ(j[key], value) << key;
        if (w.malformed.empty()) EXPECT_FALSE(j.contains("malformed"));
        else EXPECT_EQ(j["malformed"], Json(w.malformed));
        if (w.response) {
            // Paired with the request just before it, token and queues alike.
            const Json &rq = got[i - 1];
            // Frames count from 1, so the request at index i - 1 is frame i. Index i - 1 exists
            // because the tour begins with a request and each reply follows its own.
            EXPECT_EQ(j["request_frame"], i);
            EXPECT_EQ(j["token"], rq["token"]);
            EXPECT_EQ(j["dst_node"], rq["src_node"]);
            EXPECT_EQ(j["dst_sap"], rq["src_sap"]);
            // The latency differs from run to run, so only its kind is checked.
            EXPECT_TRUE(j["latency_us"].is_number_integer());
        }
    }
}

TEST_F(Tour, EveryOpcodeAndTypeDecodedAsText) {
    Outcome r = decode({file()});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Any change to the wording, the order of fields or the pairing of replies shows up here,
    // since the whole output is compared once masked.
    EXPECT_EQ(masked(r.out), kTourText);
}

TEST_F(Tour, EveryOpcodeAndTypeThroughTheWiresharkDissector) {
    if (std::string(BVCLI_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    const Shark s = tshark(file(), *dir_);
    EXPECT_EQ(s.err.find("Lua"), std::string::npos) << s.err;
    ASSERT_TRUE(s.packets.is_array());
    ASSERT_EQ(s.packets.size(), kTour.size());
    const std::vector<Dissected> all = dissected(s);
    for (size_t i = 0; i < kTour.size(); ++i) {
        const Want &w = kTour[i];
        const Json &f = all[i].first;
        SCOPED_TRACE(f.dump());
        EXPECT_EQ(f["bootvar.opcode"], std::to_string(w.opcode));
        EXPECT_EQ(f["bootvar.response"], w.response ? "1" : "0");
        for (const auto &[key, value] : w.fields.items()) {
            const bool hexed = key == "status" || key == "tlv_status" || key == "magic";
            const std::string shark_key = key == "magic" ? "bootvar.query_magic" : "bootvar." + key;
            const std::string want = value.is_string() ? value.get<std::string>()
                                     : hexed           ? hex(value.get<uint32_t>())
                                                       : std::to_string(value.get<uint32_t>());
            EXPECT_EQ(f[shark_key], want) << key;
        }
        if (w.response) {
            EXPECT_EQ(f["bootvar.request_in"], std::to_string(i));
            // A field holds the reply's own text alone; its request's is
            // beside it under a name of its own.
            for (const char *key : {"name", "subject"}) {
                const std::string own = std::string("bootvar.") + key;
                const std::string asked = std::string("bootvar.request.") + key;
                EXPECT_LE(all[i].all.count(own) ? all[i].all.at(own).size() : 0u, 1u) << own;
                EXPECT_EQ(f.value(asked, "-"), all[i - 1].first.value(own, "-")) << asked;
            }
            EXPECT_EQ(f["bootvar.token"], all[i - 1].first["bootvar.token"]);
            EXPECT_TRUE(f.contains("bootvar.latency"));
        }
        EXPECT_EQ(all[i].malformed, w.malformed);
    }
}

// The packet list: who sent what to whom, the operation, what it is about
// and, on a reply, the status by name.
TEST_F(Tour, ThePacketListSaysWhoWhatAboutWhatAndHowItWent) {
    if (std::string(BVCLI_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    // The three columns are separated by a space (/s), which makes a packet one line of source,
    // destination and info.
    const std::string list = tshark_text(
        file(), *dir_,
        "-T fields -E separator=/s -e _ws.col.Source -e _ws.col.Destination -e _ws.col.Info");
    const std::string c = "0x00000000:S", s = "0xFE000000:80";
    // The last two replies show a name that their own records lack. The dissector takes it from
    // the request, so the list can be read without opening the packets.
    EXPECT_EQ(masked(list),
              c + " " + s + " get-uri request name=\"BOOT\" token=X\n" +
              s + " " + c + " get-uri reply name=\"BOOT\" status=BOOTVAR_OK token=X\n" +
              c + " " + s + " software-identifier request name=\"BOOT\" token=X\n" +
              s + " " + c + " software-identifier reply name=\"BOOT\" status=BOOTVAR_OK token=X\n" +
              c + " " + s + " is-set request name=\"BOOT\" token=X\n" +
              s + " " + c + " is-set reply name=\"BOOT\" status=BOOTVAR_OK token=X\n" +
              c + " " + s + " check-image request subject=\"bootimg-4.2.1.bin\" token=X\n" +
              s + " " + c +
              " check-image reply subject=\"bootimg-4.2.1.bin\" status=BOOTVAR_OK token=X\n" +
              c + " " + s + " check-var request subject=\"BOOT=" + kUri0 + "\" token=X\n" +
              s + " " + c + " check-var reply subject=\"BOOT=" + kUri0 +
              "\" status=BOOTVAR_OK token=X\n" +
              c + " " + s + " check-image-uri request name=\"BOOT\" token=X\n" +
              s + " " + c + " check-image-uri reply name=\"BOOT\" status=BOOTVAR_OK token=X\n" +
              c + " " + s + " query request token=X\n" +
              s + " " + c + " query reply status=BOOTVAR_OK token=X\n" +
              c + " " + s + " autocopy-status request token=X\n" +
              s + " " + c + " autocopy-status reply value=0 token=X\n" +
              c + " " + s + " clear-all request token=X\n" +
              s + " " + c + " clear-all reply status=BOOTVAR_OK token=X\n" +
              c + " " + s + " get-uri request name=\"NOPE\" token=X\n" +
              s + " " + c + " get-uri reply name=\"NOPE\" status=BOOTVARD_UNKNOWN_VAR token=X\n" +
              "0x00000022:S " + s + " is-set request name=\"BOOT\" token=X [malformed]\n" +
              s + " 0x00000022:S is-set reply name=\"BOOT\" status=BOOTVARD_BAD_REQUEST token=X\n");
}

// The service zeroes a failed reply's record; the reply carries its
// request's name and subject under names of their own, so that a filter on
// both finds both, and one on the message's own field finds what carries
// it; expert info names the status.
TEST_F(Tour, AFilterOnTheNameFindsTheRequestAndItsFailedReply) {
    if (std::string(BVCLI_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    const struct {
        const char *filter;
        const char *frames;
    } cases[] = {
        {"bootvar.name == \"NOPE\" || bootvar.request.name == \"NOPE\"", "19\n20\n"},
        {"bootvar.name == \"NOPE\"", "19\n"},
        {"bootvar.request.name == \"NOPE\"", "20\n"},
        {"bootvar.subject == \"bootimg-4.2.1.bin\" || bootvar.request.subject == \"bootimg-4.2.1.bin\"",
         "7\n8\n"},
        {"bootvar.request.subject == \"bootimg-4.2.1.bin\"", "8\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tshark_text(file(), *dir_, std::string("-Y '") + c.filter + "' -T fields -e frame.number"),
                  c.frames)
            << c.filter;
    const std::vector<Dissected> all = dissected(tshark(file(), *dir_));
    ASSERT_EQ(all.size(), kTour.size());
    EXPECT_EQ(all[19].all.at("bootvar.name"), (std::vector<std::string>{""}));
    EXPECT_EQ(all[19].all.at("bootvar.request.name"), (std::vector<std::string>{"NOPE"}));
    EXPECT_EQ(all[19].other,
              (std::vector<std::string>{"Failure status 0x40460003 (BOOTVARD_UNKNOWN_VAR)"}));
    EXPECT_EQ(all[21].other,
              (std::vector<std::string>{"Failure status 0x40460001 (BOOTVARD_BAD_REQUEST)",
                                        "Failure status 0x40460001 (BOOTVARD_BAD_REQUEST)"}));
    EXPECT_TRUE(all[1].other.empty());
}

// The client's own capture: what it sent and received, also a request that
// found no service.
TEST_F(Decoded, AClientCapturesItsOwnQueuesAndRequestsThatNeverLeft) {
    const std::string mine = dir_.file("client.pcap");
    {
        // In a block of its own, so that this service has stopped before the second request is
        // made.
        Service svc({}, clitest::sample_store(), kScale);
        clitest::Env env = svc.env();
        // Set for the client alone. The service gets no --capture, so what is in the file comes
        // from the client's side.
        env.extra["MTS_CAPTURE"] = mine;
        EXPECT_EQ(clitest::bootvarctl(env, {"is-set", "BOOT"}).exit, 0);
    }
    clitest::Env alone;
    // No service runs in this directory, so the request has nowhere to go. It is still recorded,
    // with the reason it was not sent.
    alone.runtime_dir = dir_.file("empty-rt");
    // The same file as before. The record must come out as #3, which shows that a second client
    // adds to the capture instead of emptying it.
    alone.extra["MTS_CAPTURE"] = mine;
    // Another node than the first client's, to tell the two apart in the output; exit 4 is
    // bootvarctl's answer when the service cannot be reached.
    Outcome lost = clitest::bootvarctl(alone, {"--node", "0x11", "is-set", "BOOT"});
    EXPECT_EQ(lost.exit, 4) << lost.err;

    Outcome r = decode({mine});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Seen from the client, the request is "sent" and the reply "received", the reverse of the
    // service's own capture.
    EXPECT_EQ(
        masked(r.out),
        "#1 T sent 0x00000000:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) "
        "name=\"BOOT\" selector=0\n"
        "#2 T received 0xFE000000:80 -> 0x00000000:S boot-variable reply token=X type=2 (is-set) "
        "status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK) name=\"BOOT\" "
        "selector=0 "
        "is_set=1; reply to #1 after N us\n"
        "#3 T sent 0x00000011:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) "
        "name=\"BOOT\" selector=0; not sent: ENOENT (No such file or directory)\n");
}

using Reader = clitest::Running;

// Ends with the selector and is matched against the whole line, so a request with a malformed note
// after it does not pass. Number, time and token are left open.
const std::regex kIsSetRequest(
    ".* received .* boot-variable request .* type=2 \\(is-set\\) name=\"BOOT\" selector=0");
const std::regex kIsSetReply(
    ".* sent .* boot-variable reply .* is_set=1; reply to #[0-9]+ after [0-9]+ us");

// Asks is-set BOOT of the service and reads the reader's next two lines:
// the request's and the reply's.
std::vector<std::string> expect_is_set_lines(const Service &svc, Reader &reader) {
    // The command has finished when the lines are asked for, so both messages have passed. The
    // reader must have no older lines waiting, or those would be taken for these.
    EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
    const auto got = reader.lines(2);
    EXPECT_EQ(got.size(), 2u);
    // An `if` and not an ASSERT, which GoogleTest allows only in functions that return nothing.
    if (got.size() == 2) {
        EXPECT_TRUE(std::regex_match(got[0], kIsSetRequest)) << got[0];
        EXPECT_TRUE(std::regex_match(got[1], kIsSetReply)) << got[1];
    }
    return got;
}

TEST_F(Capture, APipeIsReadLiveWhileTheServiceRuns) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Started before the service, because opening a FIFO for writing needs a reader at the other
    // end.
    Reader reader({"decode", fifo});
    {
        Service svc({"--capture", fifo}, clitest::sample_store(), kScale);
        ASSERT_TRUE(svc.running());
        // The service still runs, and its capture is still open.
        expect_is_set_lines(svc, reader);
    }
    // The service is gone and with it the writing end, so the reader meets the end of its input
    // and must finish with 0.
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(Capture, AFollowedFileIsReadAsItGrowsAndAfreshWhenItIsStartedAgain) {
    const std::string file = dir_.file("growing.pcap");
    // Held by pointer so that the service can be stopped and started again in the middle of the
    // test.
    auto svc = std::make_unique<Service>(Args{"--capture", file}, clitest::sample_store(), kScale);
    ASSERT_TRUE(svc->running());
    // Started once the service runs, so the file is there to be followed.
    Reader reader({"decode", "--follow", file});
    expect_is_set_lines(*svc, reader);
    EXPECT_EQ(svc->ctl({"autocopy"}).exit, 1);
    auto got = reader.lines(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("autocopy-status reply"), std::string::npos) << got[1];
    // A service started again empties the file: it is read from its start.
    svc.reset();
    // The old service was stopped by the reset() just before. Without that, the new one would be
    // started first and the old one stopped only at the assignment, with two services on one file
    // for a while.
    svc = std::make_unique<Service>(Args{"--capture", file}, clitest::sample_store(), kScale);
    got = expect_is_set_lines(*svc, reader);
    ASSERT_EQ(got.size(), 2u);
    // Numbers start again with the new file. The space in the pattern keeps #10 and the like from
    // passing.
    EXPECT_EQ(got[0].rfind("#1 ", 0), 0u) << got[0];
}

// bootvard --foreground --capture - | bootvarctl decode -
TEST_F(Capture, TheServicesStandardOutputPipedIntoTheDecodersStandardInput) {
    int p[2];
    // Close-on-exec keeps child processes from inheriting stray copies of the two ends. A stray
    // copy of the writing end would keep the reader waiting after the service has stopped.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The reader gets the reading end as its standard input, and the test then closes its own
    // copy.
    Reader reader({"decode", "-"}, p[0]);
    ::close(p[0]);
    {
        // The test closes its copy of the writing end right after the start, so that the service
        // holds it alone and the pipe ends when the service does.
        Service svc({"--capture", "-"}, clitest::sample_store(), kScale, p[1]);
        ::close(p[1]);
        ASSERT_TRUE(svc.running());
        expect_is_set_lines(svc, reader);
    }
    // Returns because no writer is left; the decoder takes the end of its input as the end of the
    // capture and exits with 0.
    EXPECT_EQ(reader.wait(), 0);
}

// ---- captures that are no good ---------------------------------------------

using pcapfile::Rec;

// A pcap file of our link type with the given records.
std::string pcap(const std::vector<Rec> &records, uint32_t linktype = MTS_CAPTURE_LINKTYPE,
                 uint32_t snaplen = MTS_CAPTURE_SNAPLEN) {
    return pcapfile::write(records, linktype, snaplen);
}

// A capture header for a request from node 0x11 with token 7, whose length field can be made to
// say something other than its real size.
std::string capture_header(uint32_t opcode, uint16_t hdr_len = MTS_CAPTURE_HDR_LEN) {
    mts_capture_hdr h = mts_capture_hdr_make(MTS_CAPTURE_RECEIVED, 0x11, 40000,
                                             BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP, opcode, 7, 0, 0);
    // Fields of the capture header are big-endian, so a length put in by hand must be converted as
    // well.
    h.hdr_len = htons(hdr_len);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// Builds an is-set message whose stated lengths and real size are set apart from each other:
// `payload_len` and `tlv_len` are what it claims, `size` is what is there. `size` must be at least
// 20, the end of the last field written.
std::string is_set(uint32_t magic, uint32_t payload_len, uint16_t tlv_len, size_t size) {
    std::string m(size, '\0');
    const uint32_t mg = htonl(magic), pl = htonl(payload_len);
    const uint16_t one = htons(1), sixteen = htons(16), two = htons(2), tl = htons(tlv_len);
    // Fields not written stay zero: the status at byte 12, the TLV status at byte 20 and the
    // record itself, which makes the name empty and the selector 0.
    std::memcpy(m.data(), &mg, 4);
    std::memcpy(m.data() + 4, &one, 2);
    std::memcpy(m.data() + 6, &sixteen, 2);
    std::memcpy(m.data() + 8, &pl, 4);
    std::memcpy(m.data() + 16, &two, 2);
    std::memcpy(m.data() + 18, &tl, 2);
    return m;
}

// Messages of the tests' own making: a capture header, then the message.
std::string header(uint32_t opcode, bool reply, uint32_t token = 7) {
    // A reply has the two ends of the request swapped. With the same opcode and token that makes a
    // pair, so a reply put after a request is shown as its answer.
    mts_capture_hdr h = mts_capture_hdr_make(
        reply ? MTS_CAPTURE_SENT : MTS_CAPTURE_RECEIVED, reply ? BOOTVAR_NODE_DEFAULT : 0x11,
        reply ? BOOTVAR_SAP : 40000, reply ? 0x11 : BOOTVAR_NODE_DEFAULT,
        reply ? 40000 : BOOTVAR_SAP, opcode, token, reply, 0);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}
// Bytes as they go over the wire, to be strung together with +. The explicit length keeps the zero
// bytes, at which a plain C string would end.
std::string be32(uint32_t v) {
    const uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}
std::string be16(uint16_t v) {
    const uint16_t n = htons(v);
    return std::string(reinterpret_cast<const char *>(&n), 2);
}
// A boot-variable message of a type and a payload.
std::string message(uint16_t type, const std::string &payload, uint32_t status = 0,
                    uint32_t tlv_status = 0) {
    // The payload length counts the 8 bytes of TLV header besides the payload: 80 for an is-set
    // record of 72, and 96 bytes for the whole message.
    return be32(BOOTVAR_MSG_MAGIC) + be16(1) + be16(16) +
           be32(static_cast<uint32_t>(payload.size() + 8)) + be32(status) + be16(type) +
           be16(static_cast<uint16_t>(payload.size())) + be32(tlv_status) + payload;
}
// A text in its area.
std::string area(const std::string &text, size_t size) {
    // The rest is filled with NULs. The text must not be longer than the area, as the difference
    // is unsigned and would wrap; a text of exactly that size leaves no NUL at the end.
    return text + std::string(size - text.size(), '\0');
}
std::string is_set_record(const std::string &name) {
    // 64 bytes of name, the selector and the is-set word: 72 in all, the length of TLV type 2.
    return area(name, 64) + be32(0) + be32(1);
}
std::string get_uri_record(const std::string &name, const std::string &uri) {
    // 64 + 256 + 8 + 4 + 4 = 336 bytes, the length of TLV type 1. Types 3 and 4 have the same
    // length, and the check-var records below are put together in the same proportions.
    return area(name, 64) + area(uri, 256) + std::string(8, '\0') + be32(0) + be32(0);
}

// The words "\x1B]0;x\x07" retitle a terminal window; "\x1B[1m" makes its
// text bold; the others hide or reorder what follows them.
const std::string kTitles = [] {
    std::string t;
    // Seven times 6 bytes are 42, which fits the 64 bytes of a name with a NUL to spare.
    for (int i = 0; i < 7; ++i) t += "\x1B]0;x\x07";
    return t;
}();
const std::string kBold = [] {
    std::string t;
    // Fourteen times 4 bytes are 56. With kHidden behind it the text still fits the 256 bytes of a
    // URI.
    for (int i = 0; i < 14; ++i) t += "\x1B[1m";
    return t;
}();
// The literals are split after each escape because a hexadecimal escape takes in as many hex
// digits as follow: "\xAEb" in one piece would swallow the letter. The letters mark the places, so
// a character that is dropped or moved shows. \xFF is no part of any UTF-8 text.
const std::string kHidden =
    "a\xE2\x80\xAE" "b\xE2\x81\xA6" "c\xE2\x81\xA7" "d\xE2\x81\xA8" "e\xE2\x81\xA9" "f\xE2\x80\x8B"
    "g\xE2\x80\xA8" "h\xC2\x9B" "i\x7F" "j\xFF" "k";

// Whether `out` holds none of the bytes of kTitles, kBold and kHidden that
// a terminal obeys or that hide or reorder text, nor a line separator.
bool shows_nothing_hidden(const std::string &out) {
    // Searches for the raw bytes. The escaped form, a backslash and hex digits, is plain text and
    // passes, which is how the readers are meant to show them.
    for (const char *raw :
         {"\x1B", "\x07", "\x7F", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8",
          "\xE2\x81\xA9", "\xE2\x80\x8B", "\xE2\x80\xA8", "\xC2\x9B"})
        if (out.find(raw) != std::string::npos) return false;
    return true;
}

// Captures that no writer of ours makes: one record of each fault that a
// reader must name, and texts that would change a terminal.
std::vector<Rec> hostile_records() {
    // The test of these records speaks of them by position, so a new one goes at the end or the
    // indices there change.
    const std::string boot = message(2, is_set_record("BOOT"));
    const std::string is_set_request = header(MTS_OPC_BOOTVAR, false) + boot;
    const std::string is_set_reply = header(MTS_OPC_BOOTVAR, true) + boot;
    std::string version = is_set_request, direction = is_set_request;
    // Bytes 0 and 1 of the capture header are its version and its direction, and bytes 2 and 3 its
    // length: 0x012C is 300.
    version[0] = 2;
    direction[1] = 7;
    std::string wide = is_set_request;  // a capture header of 300 bytes
    wide[2] = 0x01;
    wide[3] = 0x2C;
    // The length is given because the text is made of NULs; without it the string would be empty
    // and the record four bytes short.
    std::string no_magic = message(6, std::string("\0\0\0\0", 4) + be32(1) + be32(2));
    std::string payload_len = message(2, is_set_record("BOOT"));
    // Byte 8 of a message is its payload length: 200 where 80 bytes follow.
    payload_len.replace(8, 4, be32(200));
    std::string no_room = message(2, is_set_record("BOOT"));
    // 4 is less than the 8 bytes of a TLV header, so by its own count the message has no room for
    // one.
    no_room.replace(8, 4, be32(4));
    std::string beyond = message(2, area("BOOT", 24));
    // Byte 18 of a message is the TLV's length. It says 72, but the payload has 24 bytes.
    beyond.replace(18, 2, be16(72));
    // After the data, a record may give its original length, seconds and fraction; an original
    // length of 0 means that of the data. The two records with token 8 are a pair of their own,
    // 100 us apart, so the reply is not matched to one of the many requests with token 7.
    return {
        {version},
        {direction},
        {is_set_request, static_cast<uint32_t>(is_set_request.size() + 10)},
        {is_set_reply, static_cast<uint32_t>(is_set_reply.size() - 10)},
        {header(MTS_OPC_AUTOCOPY_STATUS, true) + std::string("\x01\0\0\0\0", 5)},
        {header(2791, true) + be32(0) + std::string("img\0" "1", 5)},
        {header(2791, false) + std::string("BO\0OT", 5)},
        {header(MTS_OPC_BOOTVAR, false) + message(2, is_set_record(kTitles))},
        {header(MTS_OPC_BOOTVAR, true) + message(1, get_uri_record("BOOT", kBold + kHidden))},
        {header(MTS_OPC_BOOTVAR, false) +
         message(4, std::string(64, '\0') + area("BOOT=a\"b\\c\td\ne", 256) +
                        std::string(8, '\0') + be32(0) + be32(0))},
        {header(MTS_OPC_BOOTVAR, false) + is_set(0xDEADBEEF, 80, 72, 96)},
        {header(MTS_OPC_BOOTVAR, false) + payload_len},
        {header(MTS_OPC_BOOTVAR, false) + message(9, be32(0))},
        {header(MTS_OPC_BOOTVAR, true) + message(2, std::string(64, 'A') + be32(0) + be32(1))},
        {header(MTS_OPC_BOOTVAR, false) + no_magic},
        {header(MTS_OPC_BOOTVAR_CLEAR_ALL, false) + "x"},
        {header(MTS_OPC_BOOTVAR_CLEAR_ALL, true) + "xy"},
        {"short", 40},
        {wide},
        // Across the last second that 31 bits hold.
        {header(MTS_OPC_BOOTVAR, false, 8) + message(2, is_set_record("BOOT")), 0, 0x7FFFFFFF,
         999999},
        {header(MTS_OPC_BOOTVAR, true, 8) + message(2, is_set_record("BOOT")), 0, 0x80000000, 99},
        {is_set_request, 0, 0x80000001, 1000000},
        {is_set_request, 0, 0x80000003, 0xFFFFFFFF},
        {header(MTS_OPC_BOOTVAR, false) + message(2, area("BOOT", 64))},
        {header(MTS_OPC_BOOTVAR, false) + message(2, "").substr(0, 18)},
        {header(2791, true) + "xy"},
        {header(MTS_OPC_BOOTVAR, true) + message(2, "", 0x40460001, 0x40460001)},
        {header(MTS_OPC_BOOTVAR, false) + beyond},
        {header(MTS_OPC_BOOTVAR, false) + no_room},
    };
}

// Encodes in one to four bytes: 0x9B gives C2 9B and 0x202E gives E2 80 AE. The shifts bind
// tighter than the |, so the top bits are taken before the lead mark is added. Codes up to
// 0x10FFFF are expected, and none is checked.
std::string utf8(uint32_t code) {
    std::string s;
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else if (code < 0x800) {
        s += static_cast<char>(0xC0 | code >> 6);
        s += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        s += static_cast<char>(0xE0 | code >> 12);
        s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | code >> 18);
        s += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

// Check requests whose subjects hold the characters at both ends of every
// run of characters that hide or reorder text, and their neighbours, which
// show: both readers draw the lines alike.
std::vector<Rec> edges_of_the_hidden() {
    std::vector<bvtext::CodeRun> runs{{0x80, 0x9F}};  // the C1 controls
    for (const bvtext::CodeRun &run : bvtext::invisible_runs()) runs.push_back(run);
    std::vector<Rec> records;
    std::string subject;
    auto flush = [&] {
        records.push_back({header(MTS_OPC_BOOTVAR, false) +
                           message(4, std::string(64, '\0') + area(subject, 256) +
                                          std::string(8, '\0') + be32(0) + be32(0))});
        subject.clear();
    };
    for (const bvtext::CodeRun &run : runs) {
        for (uint32_t code : {run.first - 1, run.first, run.last, run.last + 1}) {
            const std::string c = utf8(code);
            if (subject.size() + c.size() + 1 > 255) flush();
            subject += c + ".";
        }
    }
    flush();
    return records;
}

// A quoted text of a line, from the text of a field of the dissector:
// both escape alike, and the line quotes it.
std::string quoted(const std::string &shown) {
    std::string q = "\"";
    // Adds a backslash before quotes alone. Backslashes and hidden characters are escaped in the
    // field already, and escaping them again would double them: the field a"b becomes "a\"b".
    for (char c : shown) q += c == '"' ? std::string("\\\"") : std::string(1, c);
    return q + "\"";
}

// For comparing lists of faults where the order in which a reader finds them does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

void expect_readers_agree(const std::string &file, const TempDir &dir, size_t records) {
    const Outcome text = ::decode(dir, {file}), json = ::decode(dir, {file, "--json"});
    EXPECT_TRUE(shows_nothing_hidden(text.out)) << text.out;
    EXPECT_TRUE(shows_nothing_hidden(json.out)) << json.out;
    const std::vector<Json> objs = objects(json.out);
    std::vector<std::string> lines;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(objs.size(), records);
    ASSERT_EQ(lines.size(), records);
    if (std::string(BVCLI_TSHARK).empty()) return;

    const Shark s = tshark(file, dir);
    EXPECT_EQ(s.err.find("Lua"), std::string::npos) << s.err;
    ASSERT_TRUE(s.packets.is_array());
    ASSERT_EQ(s.packets.size(), records);
    const std::vector<Dissected> all = dissected(s);
    for (size_t i = 0; i < records; ++i) {
        const Json &j = objs[i];
        const Dissected &d = all[i];
        SCOPED_TRACE("record #" + std::to_string(i + 1) + ": " + lines[i]);
        // The same faults, in the same words.
        const std::vector<std::string> problems =
            j.contains("malformed") ? j["malformed"].get<std::vector<std::string>>()
                                    : std::vector<std::string>{};
        EXPECT_EQ(sorted(problems), sorted(d.malformed));
        // The same length of the message.
        if (j.contains("size"))
            EXPECT_EQ(d.first.value("bootvar.size", ""), std::to_string(j["size"].get<uint32_t>()));
        else
            EXPECT_FALSE(d.first.contains("bootvar.size"));
        // The same texts, escaped alike.
        for (const char *key : {"name", "uri", "subject", "text", "swid"}) {
            const std::string shark_key = std::string("bootvar.") + key;
            // A reply's copy of its request's texts has names of its own.
            if (!j.contains(key)) {
                EXPECT_FALSE(d.first.contains(shark_key)) << key;
                continue;
            }
            EXPECT_TRUE(d.first.contains(shark_key)) << key;
            const std::string want = std::string(" ") + key + "=" + quoted(d.first[shark_key]);
            EXPECT_NE(lines[i].find(want), std::string::npos) << want;
        }
    }
    // Neither the fields nor the packet list hold what a terminal obeys.
    const std::string fields = tshark_text(
        file, dir, "-T fields -e bootvar.name -e bootvar.uri -e bootvar.subject -e "
                   "bootvar.text -e bootvar.swid -e bootvar.request.name -e "
                   "bootvar.request.subject -e _ws.col.Info");
    EXPECT_TRUE(shows_nothing_hidden(fields)) << fields;
}

TEST_F(Decoded, MalformedRecordsAreShownAsSuchByBothReaders) {
    const std::string file = dir_.file("bad.pcap");
    // In order: shorter than a capture header, a header length beyond the record, a wrong magic, a
    // payload length too large, and a message cut at 40 bytes. The second value is the original
    // length.
    std::string b = pcap({
        {"short", 0},
        {capture_header(MTS_OPC_BOOTVAR, 300) + "x", 0},
        {capture_header(MTS_OPC_BOOTVAR) + is_set(0xDEADBEEF, 80, 72, 96), 0},
        {capture_header(MTS_OPC_BOOTVAR) + is_set(BOOTVAR_MSG_MAGIC, 200, 72, 96), 0},
        {capture_header(MTS_OPC_BOOTVAR) + is_set(BOOTVAR_MSG_MAGIC, 80, 72, 40), 1000},
    });
    clitest::write_file(file,
                        b + std::string("\x00\x01\x02", 3));  // and a record cut short at the end
    Outcome r = decode({file});
    // The faults inside records do not stop the decoder: the five are printed, and then the file's
    // end in the middle of a record is reported.
    EXPECT_EQ(r.exit, 3) << r.err;
    // In #4, a payload length of 200 leaves 200 - 8 = 192 for the TLV, though 80 bytes follow the
    // header. In #5 the record holds 32 + 40 = 72 bytes; 40 - 16 leaves 24 after the message
    // header and 24 - 8 leaves 16 after the TLV header, too few for the record, so no name is
    // shown.
    EXPECT_EQ(
        masked(r.out),
        "#1 T malformed: a record of 5 bytes, shorter than its 32-byte capture header\n"
        "#2 T malformed: a capture header of 300 bytes in a record of 33\n"
        "#3 T received 0x00000011:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) "
        "name=\"\" selector=0; malformed: magic 0xDEADBEEF, not 0x0A1B2C3D\n"
        "#4 T received 0x00000011:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) "
        "name=\"\" selector=0; malformed: payload_len 200, but 80 bytes follow the message header; "
        "TLV len 72, but payload_len leaves 192 bytes for it\n"
        "#5 T received 0x00000011:S -> 0xFE000000:80 boot-variable request token=X type=2 "
        "(is-set); "
        "malformed: the capture holds 72 of the record's 1000 bytes; payload_len 80, but 24 bytes "
        "follow the message header; TLV len 72, but 16 bytes follow the TLV header\n");
    EXPECT_NE(r.err.find("the capture ends inside a record"), std::string::npos) << r.err;

    // Written again without the bytes at the end, because tshark() demands an exit status of 0 and
    // the count of records must be the same for both readers.
    clitest::write_file(file, b);
    expect_readers_agree(file, dir_, 5);
}

TEST_F(Decoded, HostileRecordsAreReadAlikeByBothReaders) {
    const std::string file = dir_.file("hostile.pcap");
    const std::vector<Rec> records = hostile_records();
    clitest::write_file(file, pcap(records));
    expect_readers_agree(file, dir_, records.size());
    const std::string edges = dir_.file("edges.pcap");
    const std::vector<Rec> subjects = edges_of_the_hidden();
    clitest::write_file(edges, pcap(subjects));
    expect_readers_agree(edges, dir_, subjects.size());
    if (!std::string(BVCLI_TSHARK).empty()) {
        // The title sequence must appear as visible text, with backslashes, in the field itself
        // and not just in the packet list.
        EXPECT_NE(tshark_text(file, dir_, "-T fields -e bootvar.name").find("\\x1B]0;x\\x07"),
                  std::string::npos);
    }

    // What each of them is, in the decoder's words.
    const std::vector<Json> objs = objects(decode({file, "--json"}).out);
    ASSERT_EQ(objs.size(), records.size());
    // Gives an empty list for a record without faults, so it can be compared in either case.
    auto problems = [&](size_t i) { return objs[i].value("malformed", Json::array()); };
    EXPECT_EQ(problems(0), Json({"capture header version 2, not 1"}));
    EXPECT_EQ(problems(1), Json({"direction 7, neither 0 (received) nor 1 (sent)"}));
    // The record is 32 bytes of capture header and a message of 96. This one says that it had 10
    // more, the next one 10 fewer.
    EXPECT_EQ(problems(2), Json({"the capture holds 128 of the record's 138 bytes"}));
    EXPECT_EQ(problems(3), Json({"the record holds 128 bytes, more than the 118 it says it had"}));
    EXPECT_EQ(problems(4), Json({"5 bytes, where the answer is one 4-byte word"}));
    EXPECT_EQ(problems(5), Json({"swid has a NUL inside"}));
    // The text is kept with its NUL and what follows, not cut there, so the fault can be seen in
    // the value.
    EXPECT_EQ(objs[5]["swid"], std::string("img\0" "1", 5));
    EXPECT_EQ(problems(6), Json({"name has a NUL inside"}));
    EXPECT_EQ(objs[7]["name"], kTitles);
    // The byte \xFF cannot stand in JSON, which is UTF-8, so it becomes the replacement character
    // U+FFFD. The last two bytes of kHidden are that byte and the "k", hence the 2.
    EXPECT_EQ(objs[8]["uri"], kBold + kHidden.substr(0, kHidden.size() - 2) + "\xEF\xBF\xBD" "k");
    EXPECT_EQ(objs[19]["time"], "2038-01-19T03:14:07.999999Z");
    EXPECT_EQ(objs[20]["time"], "2038-01-19T03:14:08.000099Z");
    // From 2147483647.999999 to 2147483648.000099 s, across the limit of 31 bits: a signed 32-bit
    // second would turn this into a huge or negative time.
    EXPECT_EQ(objs[20]["latency_us"], 100);
    const std::string fraction = "the time's fraction of a second is a whole second or more";
    EXPECT_EQ(problems(21), Json({fraction}));
    // 0x80000001 is 03:14:09, and the fraction of 1000000 us carries one second more.
    EXPECT_EQ(objs[21]["time"], "2038-01-19T03:14:10.000000Z");
    EXPECT_EQ(problems(22), Json({fraction}));
    // An empty TLV would be too short for a successful reply. With a failure status it is in
    // order, as the service refuses a request it cannot read in this form.
    EXPECT_FALSE(objs[26].contains("malformed")) << "a refusal is no malformed reply";

    if (std::string(BVCLI_TSHARK).empty()) return;
    const Shark s = tshark(file, dir_);
    ASSERT_EQ(s.packets.size(), records.size());
    const OJson &layers = s.packets[20]["_source"]["layers"];
    // tshark writes nanoseconds, so the file's 99 us appear as 000099000.
    EXPECT_EQ(layers["frame"]["frame.time_epoch"], "2147483648.000099000");
    EXPECT_EQ(dissected(s)[20].first["bootvar.latency"], "0.000100000");
}

// A file's snapshot length does not cut what its records hold, for either
// reader.
TEST_F(Decoded, ARecordLongerThanTheSnapshotLengthIsReadWholeByBothReaders) {
    const std::string file = dir_.file("snap.pcap");
    // The snapshot length of 40 covers the capture header and 8 bytes of the message, so a reader
    // that obeyed it could not reach the name.
    clitest::write_file(
        file, pcap({{header(MTS_OPC_BOOTVAR, false) + message(1, get_uri_record("BOOT", ""))}},
                   147, 40));
    expect_readers_agree(file, dir_, 1);
    const Json j = Json::parse(decode({file, "--json"}).out);
    // 16 of message header, 8 of TLV header and 336 of record; the capture header is not counted.
    EXPECT_EQ(j["size"], 360);
    EXPECT_EQ(j["name"], "BOOT");
    EXPECT_FALSE(j.contains("malformed"));
}

// A pcapng file of one interface whose offset puts its times 2^62 seconds
// before 1970, with records at these times (microseconds).
std::string pcapng_far_back(const std::vector<std::pair<uint64_t, std::string>> &records) {
    std::string b;
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); };
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    auto u64 = [&](uint64_t v) { b.append(reinterpret_cast<const char *>(&v), 8); };
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u64(~uint64_t{0}), u32(28);
    // An interface of our link type, if_tsoffset -2^62.
    u32(1), u32(36), u16(147), u16(0), u32(65568);
    u16(14), u16(8), u64(static_cast<uint64_t>(-(int64_t{1} << 62)));
    u16(0), u16(0), u32(36);
    for (const auto &[ts, msg] : records) {
        const std::string padded = msg + std::string((4 - msg.size() % 4) % 4, '\0');
        const auto len = static_cast<uint32_t>(32 + padded.size());
        u32(6), u32(len), u32(0), u32(static_cast<uint32_t>(ts >> 32));
        u32(static_cast<uint32_t>(ts)), u32(static_cast<uint32_t>(msg.size()));
        u32(static_cast<uint32_t>(msg.size()));
        b += padded;
        u32(len);
    }
    return b;
}

TEST_F(Decoded, APcapngTimeOffsetFarBackIsShownWithoutOverflow) {
    const std::string file = dir_.file("offset.pcapng");
    clitest::write_file(file, pcapng_far_back({{1700000000ull * 1000000,
                                                header(MTS_OPC_BOOTVAR_CLEAR_ALL, false)}}));
    const Outcome r = decode({file, "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["time"], "-146138510290-05-29T14:28:16.000000Z");
    EXPECT_FALSE(j.contains("malformed"));
    if (!std::string(BVCLI_TSHARK).empty()) {
        const Shark s = tshark(file, dir_);
        EXPECT_EQ(s.err.find("Lua"), std::string::npos) << s.err;
        EXPECT_EQ(s.packets.size(), 1u);
    }
}

// Times 2^62 seconds before 1970 are beyond what 64 bits of microseconds
// hold: a reply there is paired, and its latency said to be out of range
// rather than made a number of (once -4293967295 us); the rest of its line
// and object is as for any reply.
TEST_F(Decoded, APairAtAPcapngTimeOffsetFarBackHasItsLatencyOutOfRange) {
    const std::string file = dir_.file("offset.pcapng");
    clitest::write_file(file, pcapng_far_back({{0xFFFFFFFFull, header(MTS_OPC_BOOTVAR_CLEAR_ALL, false)},
                                               {1000000, header(MTS_OPC_BOOTVAR_CLEAR_ALL, true) + be32(0)}}));
    Outcome r = decode({file});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1].substr(lines[1].find(" sent ")),
              " sent 0xFE000000:80 -> 0x00000011:40000 clear-all reply token=0x00000007 "
              "status=0x00000000 (BOOTVAR_OK); reply to #1 after a time out of range");
    r = decode({file, "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::vector<Json> objs = objects(r.out);
    ASSERT_EQ(objs.size(), 2u) << r.out;
    const Json &j = objs[1];
    EXPECT_EQ(j["request_frame"], 1);
    EXPECT_FALSE(j.contains("latency_us"));
    EXPECT_EQ(j["latency_out_of_range"], true);
    EXPECT_FALSE(j.contains("malformed"));
}

// The dissector names each status as bootvarctl does: a capture of
// clear-all answers, one for each status that bootvarctl names (those
// written out here and every other of its table) and one that nobody
// names.
TEST_F(Decoded, TheDissectorNamesStatusesAsBootvarctlDoes) {
    if (std::string(BVCLI_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    std::vector<uint32_t> codes = {0x00000000, 0x4045000C, 0x40450016, 0x40450017, 0x40450018,
                                   0x40460001, 0x40460002, 0x40460003, 0x40460004, 0x40460005,
                                   0x40460006, 0x40460007, 0x40470001, 0x40470002, 0x40470003,
                                   0x40470004};
    for (const bvcodes::NamedCode &named : bvcodes::kNamedCodes)
        if (std::find(codes.begin(), codes.end(), named.code) == codes.end()) codes.push_back(named.code);
    codes.push_back(0x00000005);
    std::vector<Rec> answers;
    std::string want;
    for (const uint32_t code : codes) {
        answers.push_back({header(MTS_OPC_BOOTVAR_CLEAR_ALL, true) + be32(code)});
        const std::string name = bvcodes::code_name(code);
        want += "clear-all reply status=" + (name.empty() ? bvcodes::hex32(code) : name) +
                " token=0x00000007\n";
    }
    const std::string file = dir_.file("statuses.pcap");
    clitest::write_file(file, pcap(answers));
    EXPECT_EQ(tshark_text(file, dir_, "-T fields -e _ws.col.Info"), want);
}

TEST_F(Decoded, AFileThatIsNoCaptureOfOursIsRefused) {
    const std::string other = dir_.file("other.pcap"), text = dir_.file("text");
    // A file header and no records: the link type alone must be enough to refuse it.
    clitest::write_file(other, pcap({}, 1));
    clitest::write_file(text, "hello");
    Outcome r = decode({other});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, std::string("bootvarctl: decode ") + other +
                         ": a capture of link type 1, not of MTS messages (147)\n");
    // With --json the error comes as an object on standard output, under the same keys as a
    // result, and the exit code is given inside it too.
    r = decode({text, "--json"});
    EXPECT_EQ(r.exit, 2);
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["command"], "decode");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 2);
    EXPECT_EQ(j["error"], "cannot read it as a capture: neither pcap nor pcapng");
    // Without FILE, standard input (here /dev/null); a subcommand's name is
    // never taken for FILE.
    r = decode({"is-set", "BOOT"});
    // Two commands ran: decode, which found no capture on standard input, and is-set, which found
    // no service. Both errors are printed, and the exit code is that of the unreachable service,
    // not the 2 of decode.
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err.rfind("bootvarctl: decode: cannot read it as a capture: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nbootvarctl: is-set BOOT: the service is not reachable"),
              std::string::npos)
        << r.err;
    r = decode({"--value-only", other});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, std::string("bootvarctl: decode ") + other +
                         ": --value-only: a capture has no one value; use --json\n");
}

// ---- terminals ------------------------------------------------------------

// decode with no FILE reads standard input; on a terminal, it says so
// rather than wait without a word.
TEST_F(Decoded, WithNoFileOnATerminalDecodeSaysItReadsStandardInput) {
    clitest::Env env;
    env.runtime_dir = dir_.file("none");
    // The character that a terminal takes for the end of input when it comes at the start of a
    // line, so the decoder reads nothing and finds its capture empty.
    const std::string end_of_input = "\x04";  // Ctrl-D
    const Outcome r = clitest::bootvarctl(env, {"decode"}, &end_of_input);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("bootvarctl: decode: reading a capture from standard input (end it with "
                         "Ctrl-D, or name a FILE)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("bootvarctl: decode: cannot read it as a capture: it is empty"),
              std::string::npos)
        << r.err;
    // Not from a pipe or a file.
    EXPECT_EQ(decode({}).err, "bootvarctl: decode: cannot read it as a capture: it is empty\n");
}

// A capture is binary: bootvard does not write one to a terminal.
TEST_F(Capture, BootvardRefusesToCaptureToATerminal) {
    int master = -1;
    const std::string store = dir_.file("store.json");
    clitest::write_file(store, clitest::sample_store());
    // The child gets the new terminal as its standard input, output and error, and the test keeps
    // the other end.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("MTS_RUNTIME_DIR", dir_.file("run").c_str(), 1);
        bvtest::exec_program({BVCLI_BOOTVARD, "--foreground", "--store", store, "--capture", "-"});
    }
    ASSERT_GT(pid, 0) << std::strerror(errno);
    std::string said;
    // -1 does not count as a normal exit, so if the loop runs out of time the status still says
    // that the child has to be stopped.
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {master, POLLIN, 0};
        // Waits for 50 ms at most, so the loop comes round to look whether the child has ended
        // even when it says nothing.
        if (::poll(&p, 1, 50) > 0) {
            char b[512];
            const ssize_t got = ::read(master, b, sizeof b);
            // Once the child has closed the terminal, read() on this end can fail instead of
            // returning 0. That is passed over, as waitpid() decides when to stop.
            if (got > 0) said.append(b, static_cast<size_t>(got));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    // Still running at the deadline: it is killed and waited for, so that the test leaves no
    // process behind, and the check of the exit status then fails.
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
    EXPECT_NE(said.find("bootvard: --capture -: standard output is a terminal; pipe it into "
                        "bootvarctl decode, or capture to a file"),
              std::string::npos)
        << said;
}

// ---- following a file ---------------------------------------------------

// Follows a file that the test writes itself: a whole capture, bytes
// appended, a capture put in its place.
class Followed : public Decoded {
  protected:
    // Both come from dir_, which is a member of the base class and therefore made before them. The
    // decoder's standard error goes to a file so that it can be read while the decoder runs.
    std::string file_ = dir_.file("followed.pcap"), err_ = dir_.file("follow.err");
    void append(const std::string &bytes) {
        // Without O_CREAT, so the file must be there already. It stays the same file for the
        // follower, unlike one renamed over it.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        // One write for the lot, so the bytes come to the reader together.
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::string said() const { return clitest::read_file(err_); }
};

// A whole record's data in 32 bytes, as this request is just a capture header.
const std::string kClearAllRequest = header(MTS_OPC_BOOTVAR_CLEAR_ALL, false);
// A record's line: its number from `first` on, its time, what it is, and
// nothing malformed.
void expect_lines(const std::vector<std::string> &got, size_t first,
                  const std::vector<std::string> &what) {
    // Stops on a wrong count before `what` is used with the index of `got`.
    ASSERT_EQ(got.size(), what.size());
    for (size_t i = 0; i < got.size(); ++i) {
        std::string number = "#";
        number += std::to_string(first + i);
        // The number comes first and is matched exactly, so a follower that starts again, skips or
        // repeats a record is caught by it.
        const std::regex line(number + R"( \d\d:\d\d:\d\d\.\d{6} .*)");
        EXPECT_TRUE(std::regex_match(got[i], line)) << got[i];
        EXPECT_NE(got[i].find(what[i]), std::string::npos) << got[i];
        EXPECT_EQ(got[i].find("malformed"), std::string::npos) << got[i];
    }
}

TEST_F(Followed, ACaptureRenamedOverTheFileIsReadFromItsStart) {
    clitest::write_file(file_, pcap({{kClearAllRequest}}));
    Reader reader({"decode", "--follow", file_}, -1, err_);
    // Waits for the first line before the file is replaced. Otherwise the reader might open the
    // new file at once, and there would be no change to notice.
    expect_lines(reader.lines(1), 1, {"clear-all request"});
    const std::string next = dir_.file("next.pcap");
    // Written in full under another name and then renamed, so that the reader meets either the old
    // file or the whole new one.
    clitest::write_file(next, pcap({{header(MTS_OPC_AUTOCOPY_STATUS, false)},
                                    {header(MTS_OPC_AUTOCOPY_STATUS, true) + std::string("\x01\0\0\0", 4)}}));
    ASSERT_EQ(::rename(next.c_str(), file_.c_str()), 0);
    // Numbers begin at 1 again for the new file.
    expect_lines(reader.lines(2), 1, {"autocopy-status request", "autocopy-status reply"});
    // And followed from there on.
    append(pcap({{kClearAllRequest}}).substr(24));
    // The 24 bytes cut off are the pcap file header, which stands once in a file. The number goes
    // on from 2, so the reader follows the new file and not the one it first opened.
    expect_lines(reader.lines(1), 3, {"clear-all request"});
    EXPECT_NE(said().find("the capture was replaced; reading the new one from its start"),
              std::string::npos)
        << said();
}

// A FIFO put at the name is no capture to follow, and does not hold the
// follower up: it takes the next regular file put there.
TEST_F(Followed, AFifoPutAtTheNameIsPassedOver) {
    clitest::write_file(file_, pcap({{kClearAllRequest}}));
    Reader reader({"decode", "--follow", file_}, -1, err_);
    expect_lines(reader.lines(1), 1, {"clear-all request"});
    const std::string fifo = dir_.file("fifo"), next = dir_.file("next.pcap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fifo.c_str(), file_.c_str()), 0);
    // Nothing must come while the FIFO is there. It has no writer, so a follower that opened it
    // and waited would not see the file put there next.
    EXPECT_TRUE(reader.lines(1, std::chrono::milliseconds(300)).empty());
    clitest::write_file(next, pcap({{header(MTS_OPC_AUTOCOPY_STATUS, false)}}));
    ASSERT_EQ(::rename(next.c_str(), file_.c_str()), 0);
    expect_lines(reader.lines(1), 1, {"autocopy-status request"});
}

// The file emptied and written again, further than it had been read: the
// bytes where the reader stopped are no longer what it read there.
TEST_F(Followed, ACaptureWrittenAgainPastWhereItHadBeenReadIsReadFromItsStart) {
    clitest::write_file(file_, pcap({{kClearAllRequest}, {kClearAllRequest}}));
    Reader reader({"decode", "--follow", file_}, -1, err_);
    expect_lines(reader.lines(2), 1, {"clear-all request", "clear-all request"});
    std::vector<Rec> longer;
    // Tokens from 100 on make these records differ from the first ones.
    for (int i = 0; i < 4; ++i) longer.push_back({header(MTS_OPC_AUTOCOPY_STATUS, false, 100 + i)});
    // The file grows from 24 + 2 x 48 = 120 bytes to 24 + 4 x 48 = 216, so its size alone looks
    // like an append; only the contents tell that it was written anew.
    clitest::write_file(file_, pcap(longer));
    expect_lines(reader.lines(4), 1,
                 {"autocopy-status request", "autocopy-status request", "autocopy-status request",
                  "autocopy-status request"});
    // Another message than for a renamed file: here the file is the same one, with new contents.
    EXPECT_NE(said().find("the capture was started again; reading it from its start"),
              std::string::npos)
        << said();
}

// A record is printed once it is whole, never before.
TEST_F(Followed, AHalfWrittenRecordIsReadOnceItIsWhole) {
    const std::string whole = pcap({{kClearAllRequest}, {header(MTS_OPC_BOOTVAR, false) +
                                                         message(2, is_set_record("BOOT"))}});
    // File header, the first record with its 16-byte header, the second one's header, and 40 of
    // its 128 bytes: enough for the reader to know how long the record is, but not to read it.
    const size_t cut = 24 + 16 + 32 + 16 + 40;  // within the second record
    clitest::write_file(file_, whole.substr(0, cut));
    Reader reader({"decode", "--follow", file_}, -1, err_);
    expect_lines(reader.lines(1), 1, {"clear-all request"});
    // Silence for 400 ms shows that the part is held back and not printed as a malformed record.
    EXPECT_TRUE(reader.lines(1, std::chrono::milliseconds(400)).empty());
    append(whole.substr(cut));
    // Number 2, and nothing malformed: the record was put together from both writes, not read as a
    // new one from the second.
    expect_lines(reader.lines(1), 2, {"request token=0x00000007 type=2 (is-set)"});
    // Waiting for the rest of a record is ordinary when following, so standard error must stay
    // empty.
    EXPECT_EQ(said(), "");
}

}  // namespace
