// Captures end to end: bootvard --capture of every opcode and TLV type
// that libbootvar sends, decoded by bootvarctl decode (text and JSON) and by
// the Wireshark dissector through tshark, each field checked against the
// requests made; a client's own capture (MTS_CAPTURE), with a request that
// never reached a service; a capture read live through a pipe and followed
// as a file grows; malformed records read without a crash.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bootvar.h"
#include "mts.h"
#include "mts_capture.h"
#include "../support/program.h"
#include "service.h"

namespace {

using clitest::Outcome;
using clitest::Service;
using clitest::TempDir;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr auto kPatience = std::chrono::seconds(20);
// The node of the test's own queue, for the raw request.
constexpr uint32_t kRawNode = 0x22;
// The library waits 5 units for clear-all's answer: units of 200 ms.
const std::string kScale = "200";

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
    bool response;
    Json fields;  // includes "type" for boot-variable messages
    std::vector<std::string> malformed = {};
};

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
#19 T received 0x00000022:S -> 0xFE000000:80 boot-variable request token=X type=2 (is-set) name="BOOT" selector=0; malformed: magic 0x12345678, not 0x0A1B2C3D
#20 T sent 0xFE000000:80 -> 0x00000022:S boot-variable reply token=X type=2 (is-set) status=0x40460001 (BOOTVARD_BAD_REQUEST) tlv_status=0x40460001 (BOOTVARD_BAD_REQUEST); reply to #19 after N us
)";

std::string masked(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{6})"), "T");
    text = std::regex_replace(text, std::regex("token=0x[0-9A-F]{8}"), "token=X");
    text = std::regex_replace(text, std::regex("(0x000000[0-9A-F]{2}):[0-9]+"), "$1:S");
    return std::regex_replace(text, std::regex("after [0-9]+ us"), "after N us");
}

// Sends an is-set request whose magic is wrong from a queue of the test's
// own, and waits for the service's answer.
void send_malformed_request(const Service &svc) {
    ::setenv("MTS_RUNTIME_DIR", svc.env().runtime_dir.c_str(), 1);
    ::setenv("MTS_TIMEOUT_SCALE_MS", svc.env().scale_ms.c_str(), 1);
    const int q = mts_queue_open(kRawNode, 0);
    ASSERT_GE(q, 0) << mts_error_text();
    std::vector<uint8_t> req(96, 0);
    const uint8_t hdr[] = {0x12, 0x34, 0x56, 0x78, 0, 1, 0, 16, 0, 0, 0, 80, 0, 0, 0, 0,
                           0,    2,    0,    72,   0, 0, 0, 0, 'B', 'O', 'O', 'T'};
    std::memcpy(req.data(), hdr, sizeof hdr);
    mts_msg sent, answer;
    ASSERT_EQ(mts_send(q, mts_addr{BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP}, MTS_OPC_BOOTVAR, req.data(),
                       static_cast<uint32_t>(req.size()), &sent, 0, 0),
              0);
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = 100;
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
    mts_drop(q, &sent);
    ASSERT_EQ(mts_recv(q, &answer, &opts), 0);
    mts_drop(q, &answer);
    mts_queue_close(q);
}

// Runs tshark with the dissector on a capture: its JSON and its standard
// error.
struct Shark {
    Json packets;
    std::string err;
};
Shark tshark(const std::string &capture, const TempDir &dir) {
    Shark s;
    const std::string out = dir.file("tshark.json"), err = dir.file("tshark.err");
    const std::string command = std::string("HOME=") + dir.path() + " '" + BVCLI_TSHARK +
                                "' -X lua_script:" + BVCLI_DISSECTOR + " -r '" + capture +
                                "' -T json --no-duplicate-keys > '" + out + "' 2> '" + err + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << clitest::read_file(err);
    s.err = clitest::read_file(err);
    s.packets = Json::parse(clitest::read_file(out), nullptr, false);
    return s;
}

// Every field of a packet that the dissector added, however deep.
void collect(const Json &j, Json &into) {
    if (j.is_object()) {
        for (const auto &[key, value] : j.items()) {
            if ((key.rfind("bootvar.", 0) == 0 || key.rfind("_ws.expert", 0) == 0) &&
                !value.is_structured())
                into[key] = value;
            collect(value, into);
        }
    } else if (j.is_array()) {
        for (const auto &v : j) collect(v, into);
    }
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The tour: every request of bootvarctl, and a malformed one.
void tour(const Service &svc) {
    for (const Args &args :
         {Args{"get-uri", "BOOT"}, Args{"is-set", "BOOT", "--selector", "3"},
          Args{"check-image", "bootimg-4.2.1.bin"}, Args{"check-var", "BOOT=" + kUri0},
          Args{"check-image-uri", "BOOT", kUri3}, Args{"query", "12", "10"}, Args{"autocopy"},
          Args{"clear-all", "--yes"}}) {
        Outcome r = svc.ctl(args);
        EXPECT_LE(r.exit, 1) << clitest::joined(args) << "\n" << r.err;
    }
    send_malformed_request(svc);
}

Outcome decode(const TempDir &dir, const Args &args) {
    clitest::Env env;
    env.runtime_dir = dir.file("none");
    Args all{"decode"};
    all.insert(all.end(), args.begin(), args.end());
    return clitest::bootvarctl(env, all);
}

// Built without libpcap for the target, bootvarctl cannot decode: the tests
// that need it are skipped.
constexpr const char *kWithoutPcap =
    "this build has no libpcap for its target: bootvarctl decode is refused (WithoutLibpcap), "
    "MTS_CAPTURE is tested in platform_capture_test, bootvard --capture in service_capture_test";

class Capture : public testing::Test {
  protected:
    void SetUp() override {
        if (!BVCLI_CAN_CAPTURE) GTEST_SKIP() << kWithoutPcap;
    }
    Outcome decode(const Args &args) { return ::decode(dir_, args); }
    TempDir dir_;
};

// One tour, captured by a service that has stopped since, for the readers.
class Tour : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        if (!BVCLI_CAN_CAPTURE) return;
        Service svc({"--capture", file()}, clitest::sample_store(), kScale);
        ASSERT_TRUE(svc.running());
        tour(svc);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!BVCLI_CAN_CAPTURE) GTEST_SKIP() << kWithoutPcap;
    }
    static std::string file() { return dir_->file("tour.pcap"); }
    static Outcome decode(const Args &args) { return ::decode(*dir_, args); }
    static inline TempDir *dir_ = nullptr;
};

TEST_F(Tour, EveryOpcodeAndTypeDecodedAsJsonFieldByField) {
    Outcome r = decode({file(), "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<Json> got = objects(r.out);
    ASSERT_EQ(got.size(), kTour.size()) << r.out;
    for (size_t i = 0; i < kTour.size(); ++i) {
        const Want &w = kTour[i];
        const Json &j = got[i];
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(j["frame"], i + 1);
        EXPECT_EQ(j["opcode"], w.opcode);
        EXPECT_EQ(j["response"], w.response);
        EXPECT_EQ(j["direction"], w.response ? "sent" : "received");
        const char *service_end = w.response ? "src" : "dst";
        EXPECT_EQ(j[std::string(service_end) + "_node"], BOOTVAR_NODE_DEFAULT);
        EXPECT_EQ(j[std::string(service_end) + "_sap"], BOOTVAR_SAP);
        for (const auto &[key, value] : w.fields.items()) EXPECT_EQ(j[key], value) << key;
        if (w.malformed.empty()) EXPECT_FALSE(j.contains("malformed"));
        else EXPECT_EQ(j["malformed"], Json(w.malformed));
        if (w.response) {
            // Paired with the request just before it, token and queues alike.
            const Json &rq = got[i - 1];
            EXPECT_EQ(j["request_frame"], i);
            EXPECT_EQ(j["token"], rq["token"]);
            EXPECT_EQ(j["dst_node"], rq["src_node"]);
            EXPECT_EQ(j["dst_sap"], rq["src_sap"]);
            EXPECT_TRUE(j["latency_us"].is_number_integer());
        }
    }
}

TEST_F(Tour, EveryOpcodeAndTypeDecodedAsText) {
    Outcome r = decode({file()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(masked(r.out), kTourText);
}

TEST_F(Tour, EveryOpcodeAndTypeThroughTheWiresharkDissector) {
    if (std::string(BVCLI_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    const Shark s = tshark(file(), *dir_);
    EXPECT_EQ(s.err.find("Lua"), std::string::npos) << s.err;
    ASSERT_TRUE(s.packets.is_array());
    ASSERT_EQ(s.packets.size(), kTour.size());
    std::vector<Json> fields;
    for (const Json &p : s.packets) {
        Json f = Json::object();
        collect(p["_source"]["layers"]["bootvar"], f);
        fields.push_back(f);
    }
    for (size_t i = 0; i < kTour.size(); ++i) {
        const Want &w = kTour[i];
        const Json &f = fields[i];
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
            EXPECT_EQ(f["bootvar.token"], fields[i - 1]["bootvar.token"]);
            EXPECT_TRUE(f.contains("bootvar.latency"));
        }
    }
    // The wrong magic has its expert info.
    EXPECT_TRUE(fields[18].contains("bootvar.bad_magic")) << fields[18].dump();
    EXPECT_FALSE(fields[17].contains("bootvar.bad_magic"));
}

// The client's own capture: what it sent and received, also a request that
// found no service.
TEST_F(Capture, AClientCapturesItsOwnQueuesAndRequestsThatNeverLeft) {
    const std::string mine = dir_.file("client.pcap");
    {
        Service svc({}, clitest::sample_store(), kScale);
        clitest::Env env = svc.env();
        env.extra["MTS_CAPTURE"] = mine;
        EXPECT_EQ(clitest::bootvarctl(env, {"is-set", "BOOT"}).exit, 0);
    }
    clitest::Env alone;
    alone.runtime_dir = dir_.file("empty-rt");
    alone.extra["MTS_CAPTURE"] = mine;
    Outcome lost = clitest::bootvarctl(alone, {"--node", "0x11", "is-set", "BOOT"});
    EXPECT_EQ(lost.exit, 4) << lost.err;

    Outcome r = decode({mine});
    ASSERT_EQ(r.exit, 0) << r.err;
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

// A running process whose standard output is a pipe that the test reads.
class Reader {
  public:
    explicit Reader(const Args &args, int stdin_fd = -1) {
        // Nothing of the test's descriptors stays open in the child: a pipe
        // end left there would keep its own input from ending.
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
            ::dup2(p[1], STDOUT_FILENO);
            ::close(p[0]);
            std::vector<std::string> a{BVCLI_BOOTVARCTL};
            a.insert(a.end(), args.begin(), args.end());
            bvtest::exec_program(a);
        }
        ::close(p[1]);
        fd_ = p[0];
    }
    ~Reader() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    // The next `n` lines, waiting as long as it takes within the patience.
    std::vector<std::string> lines(size_t n) {
        std::vector<std::string> out;
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                out.push_back(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                continue;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char b[4096];
            const ssize_t got = ::read(fd_, b, sizeof b);
            if (got <= 0) break;
            buf_.append(b, static_cast<size_t>(got));
        }
        return out;
    }
    // Waits for the exit; its status.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

const std::regex kIsSetRequest(
    ".* received .* boot-variable request .* type=2 \\(is-set\\) name=\"BOOT\" selector=0");
const std::regex kIsSetReply(
    ".* sent .* boot-variable reply .* is_set=1; reply to #[0-9]+ after [0-9]+ us");

// Asks is-set BOOT of the service and reads the reader's next two lines:
// the request's and the reply's.
std::vector<std::string> expect_is_set_lines(const Service &svc, Reader &reader) {
    EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
    const auto got = reader.lines(2);
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
        EXPECT_TRUE(std::regex_match(got[0], kIsSetRequest)) << got[0];
        EXPECT_TRUE(std::regex_match(got[1], kIsSetReply)) << got[1];
    }
    return got;
}

TEST_F(Capture, APipeIsReadLiveWhileTheServiceRuns) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Reader reader({"decode", fifo});
    {
        Service svc({"--capture", fifo}, clitest::sample_store(), kScale);
        ASSERT_TRUE(svc.running());
        // The service still runs, and its capture is still open.
        expect_is_set_lines(svc, reader);
    }
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(Capture, AFollowedFileIsReadAsItGrowsAndAfreshWhenItIsStartedAgain) {
    const std::string file = dir_.file("growing.pcap");
    auto svc = std::make_unique<Service>(Args{"--capture", file}, clitest::sample_store(), kScale);
    ASSERT_TRUE(svc->running());
    Reader reader({"decode", "--follow", file});
    expect_is_set_lines(*svc, reader);
    EXPECT_EQ(svc->ctl({"autocopy"}).exit, 1);
    auto got = reader.lines(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("autocopy-status reply"), std::string::npos) << got[1];
    // A service started again empties the file: it is read from its start.
    svc.reset();
    svc = std::make_unique<Service>(Args{"--capture", file}, clitest::sample_store(), kScale);
    got = expect_is_set_lines(*svc, reader);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("#1 ", 0), 0u) << got[0];
}

// bootvard --foreground --capture - | bootvarctl decode -
TEST_F(Capture, TheServicesStandardOutputPipedIntoTheDecodersStandardInput) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Reader reader({"decode", "-"}, p[0]);
    ::close(p[0]);
    {
        Service svc({"--capture", "-"}, clitest::sample_store(), kScale, p[1]);
        ::close(p[1]);
        ASSERT_TRUE(svc.running());
        expect_is_set_lines(svc, reader);
    }
    EXPECT_EQ(reader.wait(), 0);
}

// ---- captures that are no good ---------------------------------------------

// A pcap file of our link type with the given records (each is the bytes it
// holds, and the length it announces, 0 for the bytes' own).
std::string pcap(const std::vector<std::pair<std::string, uint32_t>> &records,
                 uint32_t linktype = 147) {
    std::string b;
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65568);
    u32(linktype);
    uint32_t t = 1700000000;
    for (const auto &[bytes, orig] : records) {
        u32(t++);
        u32(0);
        u32(static_cast<uint32_t>(bytes.size()));
        u32(orig ? orig : static_cast<uint32_t>(bytes.size()));
        b += bytes;
    }
    return b;
}

std::string capture_header(uint32_t opcode, uint16_t hdr_len = MTS_CAPTURE_HDR_LEN) {
    mts_capture_hdr h = mts_capture_hdr_make(MTS_CAPTURE_RECEIVED, 0x11, 40000,
                                             BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP, opcode, 7, 0, 0);
    h.hdr_len = htons(hdr_len);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

std::string is_set(uint32_t magic, uint32_t payload_len, uint16_t tlv_len, size_t size) {
    std::string m(size, '\0');
    const uint32_t mg = htonl(magic), pl = htonl(payload_len);
    const uint16_t one = htons(1), sixteen = htons(16), two = htons(2), tl = htons(tlv_len);
    std::memcpy(m.data(), &mg, 4);
    std::memcpy(m.data() + 4, &one, 2);
    std::memcpy(m.data() + 6, &sixteen, 2);
    std::memcpy(m.data() + 8, &pl, 4);
    std::memcpy(m.data() + 16, &two, 2);
    std::memcpy(m.data() + 18, &tl, 2);
    return m;
}

TEST_F(Capture, MalformedRecordsAreShownAsSuchByBothReaders) {
    const std::string file = dir_.file("bad.pcap");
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
    EXPECT_EQ(r.exit, 3) << r.err;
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

    if (std::string(BVCLI_TSHARK).empty()) return;
    clitest::write_file(file, b);
    const Shark s = tshark(file, dir_);
    EXPECT_EQ(s.err.find("Lua"), std::string::npos) << s.err;
    ASSERT_TRUE(s.packets.is_array());
    ASSERT_EQ(s.packets.size(), 5u);
    const char *experts[] = {"bootvar.short", "bootvar.lengths_disagree", "bootvar.bad_magic",
                             "bootvar.lengths_disagree", "bootvar.lengths_disagree"};
    for (size_t i = 0; i < 5; ++i) {
        Json f = Json::object();
        collect(s.packets[i]["_source"]["layers"], f);
        EXPECT_TRUE(f.contains(experts[i])) << i << ": " << f.dump();
    }
}

TEST_F(Capture, AFileThatIsNoCaptureOfOursIsRefused) {
    const std::string other = dir_.file("other.pcap"), text = dir_.file("text");
    clitest::write_file(other, pcap({}, 1));
    clitest::write_file(text, "hello");
    Outcome r = decode({other});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, std::string("bootvarctl: decode ") + other +
                         ": a capture of link type 1, not of MTS messages (147)\n");
    r = decode({text, "--json"});
    EXPECT_EQ(r.exit, 2);
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["command"], "decode");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 2);
    EXPECT_EQ(j["error"], "cannot read it as a capture: unknown file format");
    // Without FILE, standard input (here /dev/null); a subcommand's name is
    // never taken for FILE.
    r = decode({"is-set", "BOOT"});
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

// ---- a build without libpcap ------------------------------------------------

TEST(WithoutLibpcap, BootvardCapturesAndBootvarctlRefusesToDecode) {
    if (BVCLI_CAN_CAPTURE) GTEST_SKIP() << "this build has libpcap: the other tests decode";
    TempDir dir;
    const std::string file = dir.file("c.pcap");
    {
        Service svc({"--capture", file}, clitest::sample_store(), kScale);
        ASSERT_TRUE(svc.running());
        EXPECT_EQ(svc.ctl({"is-set", "BOOT"}).exit, 0);
    }
    const std::string bytes = clitest::read_file(file);
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 4), pcap({}).substr(0, 4));

    Outcome r = decode(dir, {file});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bootvarctl: decode " + file +
                         ": this bootvarctl was built without libpcap and cannot read captures\n");
}

}  // namespace
