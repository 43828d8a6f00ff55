// bootvard --replay end to end: a tour of every request of bootvarctl,
// captured by the service and by the client, replayed by a bootvard whose
// store is empty, gives bootvarctl the recorded answers, field by field;
// the store is neither asked nor written for them; a request that the
// capture holds no answer to is answered from the store, or with
// --replay-strict not at all, with one line naming it; faults hit recorded
// answers too; a capture that cannot be read stops start-up, saying why.
#include <gtest/gtest.h>

#include <bootvar.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/service.h"
#include "tests/support/pcap_file.h"
#include <mts_capture.h>

namespace {

using clitest::Outcome;
using clitest::Service;
using clitest::TempDir;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// The library waits 5 units for clear-all's answer: units of 200 ms.
const std::string kScale = "200";
const std::string kEmptyStore = "{\"variables\": {}}\n";
const std::string kUri0 = "flash0:/bootimg-4.2.1.bin";
const std::string kUri3 = "tftp://192.0.2.10/images/bootimg-4.2.1.bin";

// Every request of bootvarctl, answers that fail among them, and the same
// requests before and after clear-all.
const std::vector<Args> kTour = {
    {"get-uri", "BOOT"},
    {"get-uri", "BOOT", "--selector", "3"},
    {"is-set", "BOOT", "--selector", "3"},
    {"is-set", "RECOVERY"},
    {"check-image", "bootimg-4.2.1.bin"},
    {"check-var", "BOOT=" + kUri0},
    {"check-image-uri", "BOOT", kUri3},
    {"query", "12", "10"},
    {"autocopy"},
    {"get-uri", "NOSUCH"},
    {"clear-all", "--yes"},
    {"is-set", "BOOT", "--selector", "3"},
    {"get-uri", "BOOT"},
};

// What bootvarctl --json said to each request of the tour.
std::vector<Json> run_tour(const clitest::Env &env) {
    std::vector<Json> said;
    for (Args args : kTour) {
        args.insert(args.begin(), "--json");
        const Outcome r = clitest::bootvarctl(env, args);
        EXPECT_LE(r.exit, 3) << clitest::joined(args) << "\n" << r.err;
        said.push_back(Json::parse(r.out, nullptr, false));
    }
    return said;
}

// Field by field, so that a difference names its request and its key.
void expect_same(const std::vector<Json> &got, const std::vector<Json> &recorded) {
    ASSERT_EQ(got.size(), recorded.size());
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE(clitest::joined(kTour[i]));
        ASSERT_TRUE(recorded[i].is_object()) << recorded[i];
        ASSERT_TRUE(got[i].is_object()) << got[i];
        for (const auto &[key, value] : recorded[i].items()) EXPECT_EQ(got[i][key], value) << key;
        for (const auto &[key, value] : got[i].items())
            EXPECT_TRUE(recorded[i].contains(key)) << key << " is new: " << value;
    }
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The one line about a request that the capture holds no answer to: what
// became of it, and the request as bootvarctl decode names it.
void expect_one_line(const std::string &log, const std::string &outcome, const std::string &request) {
    EXPECT_EQ(count(log, "replay: "), 1u) << log;
    const std::string line = "bootvard: replay: " + outcome +
                             ", as the capture holds no answer to: received 0x00000000:";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string rest = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    EXPECT_NE(rest.find(" -> 0xFE000000:80 boot-variable request token=0x"), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - request.size()), request) << rest;
}

// One tour, recorded by the service and by the client at once, against the
// sample store.
class Replay : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        Service svc({"--capture", service_capture()}, clitest::sample_store(), kScale);
        ASSERT_TRUE(svc.running());
        clitest::Env env = svc.env();
        env.extra["MTS_CAPTURE"] = client_capture();
        recorded_ = new std::vector<Json>(run_tour(env));
    }
    static void TearDownTestSuite() {
        delete recorded_;
        recorded_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(recorded_, nullptr); }
    static std::string service_capture() { return dir_->file("service.pcap"); }
    static std::string client_capture() { return dir_->file("client.pcap"); }
    static inline TempDir *dir_ = nullptr;
    static inline std::vector<Json> *recorded_ = nullptr;
};

TEST_F(Replay, TheServicesCaptureAgainstAnEmptyStoreGivesTheRecordedAnswersFieldByField) {
    // The recording holds what the store answered: a URI, a failure, the
    // same request answered otherwise after clear-all.
    ASSERT_EQ((*recorded_)[0]["uri"], kUri0);
    ASSERT_EQ((*recorded_)[0]["swid"], "bootimg-4.2.1");
    ASSERT_EQ((*recorded_)[2]["is_set"], 1);
    ASSERT_EQ((*recorded_)[9]["result_name"], "BOOTVARD_UNKNOWN_VAR");
    ASSERT_EQ((*recorded_)[11]["is_set"], 0);
    ASSERT_EQ((*recorded_)[12]["result_name"], "BOOTVARD_NOT_SET");

    Service replay({"--replay", service_capture()}, kEmptyStore, kScale);
    ASSERT_TRUE(replay.running());
    expect_same(run_tour(replay.env()), *recorded_);
    // A second tour is answered the same: the answers of a request
    // recorded twice come round again.
    expect_same(run_tour(replay.env()), *recorded_);
    EXPECT_EQ(count(replay.log(), "replay: "), 0u) << replay.log();
    EXPECT_NE(replay.log().find("replaying " + service_capture() +
                                ": answers 12 different requests, with the 15 answers recorded for "
                                "them (a request asked more than once gets them in turn)\n"),
              std::string::npos)
        << replay.log();
}

TEST_F(Replay, AClientsOwnCaptureGivesTheRecordedAnswersToo) {
    Service replay({"--replay", client_capture()}, kEmptyStore, kScale);
    ASSERT_TRUE(replay.running());
    expect_same(run_tour(replay.env()), *recorded_);
}

TEST_F(Replay, TheStoreIsNeitherAskedNorWrittenForRecordedRequestsAndAnswersTheOthers) {
    const std::string store =
        R"({"variables": {"BOOT": {"swid": "other-1.0", "uris": {"0": "flash1:/other.bin"}},)"
        R"( "SYSCONF": {"uris": {"0": "flash1:/sysconf.bin"}}}})"
        "\n";
    Service replay({"--replay", service_capture()}, store, kScale);
    ASSERT_TRUE(replay.running());
    expect_same(run_tour(replay.env()), *recorded_);
    // The recorded clear-all cleared nothing.
    EXPECT_EQ(clitest::read_file(replay.store()), store);

    // Not recorded: the store answers, and one line names the request.
    const Outcome r = replay.ctl({"--json", "is-set", "SYSCONF"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(Json::parse(r.out)["is_set"], 1);
    expect_one_line(replay.log(), "answered from the store", "type=2 (is-set) name=\"SYSCONF\" selector=0");
}

TEST_F(Replay, StrictLeavesWhatTheCaptureHoldsNoAnswerToUnanswered) {
    Service replay({"--replay", service_capture(), "--replay-strict"}, clitest::sample_store(), kScale);
    ASSERT_TRUE(replay.running());
    const Outcome recorded = replay.ctl({"--json", "get-uri", "BOOT"});
    EXPECT_EQ(recorded.exit, 0) << recorded.err;
    EXPECT_EQ(Json::parse(recorded.out), (*recorded_)[0]);
    // LOADER is in the store, but not in the capture. The wait is short.
    clitest::Env hurried = replay.env();
    hurried.scale_ms = "10";
    const Outcome r = clitest::bootvarctl(hurried, {"--json", "get-uri", "LOADER"});
    EXPECT_EQ(r.exit, 4) << r.out << r.err;
    EXPECT_EQ(Json::parse(r.out)["result_hex"], "0x8045006E") << r.out;
    expect_one_line(replay.log(), "not answered", "type=1 (get-uri) name=\"LOADER\" selector=0");
    EXPECT_NE(replay.log().find("; no others are answered"), std::string::npos) << replay.log();
}

TEST_F(Replay, FaultsHitRecordedAnswersAsTheyHitTheStores) {
    Service replay({"--replay", service_capture()}, kEmptyStore, kScale);
    ASSERT_TRUE(replay.running());
    replay.faults(R"({"tlv_status": 9, "type": 2})");
    const Outcome hit = replay.ctl({"--json", "is-set", "BOOT", "--selector", "3"});
    EXPECT_EQ(Json::parse(hit.out)["result"], 9) << hit.out;
    // Another type is not hit, and is answered as recorded.
    const Outcome missed = replay.ctl({"--json", "get-uri", "BOOT"});
    EXPECT_EQ(Json::parse(missed.out), (*recorded_)[0]);
}

TEST_F(Replay, ACaptureThatCannotBeReadStopsStartUpSayingWhy) {
    const std::string store = dir_->file("store.json");
    clitest::write_file(store, kEmptyStore);
    const std::string not_a_capture = dir_->file("not-a-capture");
    clitest::write_file(not_a_capture, kEmptyStore);
    std::string cut = clitest::read_file(client_capture());
    cut.pop_back();
    const std::string cut_short = dir_->file("cut.pcap");
    clitest::write_file(cut_short, cut);
    const std::string missing = dir_->file("none.pcap");
    // A recorded answer longer than the transport sends: it would fail at
    // every request that asks for it.
    const std::string too_long = dir_->file("too-long.pcap");
    {
        auto rec = [](bool answer, const std::string &message) {
            const mts_capture_hdr h = mts_capture_hdr_make(
                answer ? MTS_CAPTURE_SENT : MTS_CAPTURE_RECEIVED, answer ? BOOTVAR_NODE_DEFAULT : 0x11,
                answer ? BOOTVAR_SAP : 40000, answer ? 0x11 : BOOTVAR_NODE_DEFAULT,
                answer ? 40000 : BOOTVAR_SAP, MTS_OPC_BOOTVAR_CLEAR_ALL, 7, answer, 0);
            return pcapfile::Rec{std::string(reinterpret_cast<const char *>(&h), sizeof h) + message};
        };
        clitest::write_file(too_long, pcapfile::write({rec(false, ""), rec(true, std::string(262112, '\0'))}));
    }
    clitest::Env env;
    env.runtime_dir = dir_->file("run");
    const struct {
        std::string file;
        std::string said;
    } cases[] = {
        {missing, "bootvard: --replay " + missing + ": cannot read: No such file or directory\n"},
        {not_a_capture, "bootvard: --replay " + not_a_capture + ": cannot read it as a capture: "},
        {cut_short, "bootvard: --replay " + cut_short + ": the capture ends inside a record"},
        {too_long, "bootvard: --replay " + too_long + ": record #2: a recorded answer of 262112 bytes, more "
                   "than the 65536 that the transport sends (MTS_MAX_PAYLOAD): it could never be given\n"},
    };
    for (const auto &c : cases) {
        // Detached, the starter hears of it too.
        const Outcome r = clitest::run(env, {BVCLI_BOOTVARD, "--store", store, "--replay", c.file});
        EXPECT_EQ(r.exit, 1) << c.file;
        EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    }
}

}  // namespace
