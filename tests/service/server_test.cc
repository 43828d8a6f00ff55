// bootvard's serving loop over an in-process transport: what it answers on
// which queue, what it drops, how the store and the faults steer it, and how
// it stops.
#include "service/server.h"

#include <bootvar.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "tests/service/fake_queue.h"
#include "tests/service/fifo_valve.h"
#include "tests/service/held_lock.h"
#include "service/status.h"
#include "tests/service/sync_fault.h"
#include "tests/service/temp_dir.h"
#include "tests/service/wire_text.h"

namespace {

using fq::Transport;

const char kStore[] = R"({"autocopy": true, "variables": {"BOOT": {"swid": "b-1", "uris": {"0": "flash0:a.bin"}}}})";

const char kIsSet0[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000";
const char kIsSet0Yes[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000001";
const char kIsSet0No[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000";
const char kIsSet1[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000001 00000000";
const char kIsSet1Yes[] = "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000001 00000001";
const char kQuery[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002";
const char kQueryAnswer[] = "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000003 00000003";

class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        Transport::get().reset();
        store_ = dir_.file("store.json");
        write_text(store_, kStore);
        log_ = dir_.file("log");
        ::setenv("ORLO_SYSLOG_FILE", log_.c_str(), 1);
        config_.store_path = store_;
        config_.foreground = true;
    }

    void TearDown() override {
        if (thread_.joinable()) stop();
        server_.reset();
        EXPECT_EQ(Transport::get().faults(), std::vector<std::string>{});
        EXPECT_EQ(Transport::get().live(), 0u) << "messages received and never dropped";
        ::unsetenv("ORLO_SYSLOG_FILE");
        if (sig_[0] >= 0) ::close(sig_[0]);
        if (sig_[1] >= 0) ::close(sig_[1]);
    }

    void open() {
        file_.emplace(store_, file_options_);
        ASSERT_EQ(file_->load(), bvstore::File::Outcome::Loaded);
        server_.emplace(config_, *file_);
        opened_ = server_->open();
    }

    // Opens the queues and serves on a thread of its own.
    void start() {
        open();
        ASSERT_EQ(opened_, 0);
        ASSERT_EQ(::pipe2(sig_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { exit_code_ = server_->run(sig_[0]); });
    }

    // A signal as the service's signalfd would deliver it.
    void signal(int signo) {
        struct signalfd_siginfo si {};
        si.ssi_signo = static_cast<uint32_t>(signo);
        ASSERT_EQ(::write(sig_[1], &si, sizeof si), static_cast<ssize_t>(sizeof si));
    }

    int stop(int signo = SIGTERM) {
        signal(signo);
        thread_.join();
        server_.reset();
        return exit_code_;
    }

    // One request answered from the store as it was at the start: the
    // service has looked at its store once since it started to watch it.
    void served_once() {
        send(kIsSet0);
        EXPECT_EQ(answers(1)[0].bytes, wire::bytes(kIsSet0Yes));
        answered_ = 1;
    }

    uint64_t send(uint32_t opcode, const char *text, uint32_t node = BOOTVAR_NODE_DEFAULT) {
        return Transport::get().deliver(node, opcode, wire::bytes(text));
    }
    uint64_t send(const char *text) { return send(MTS_OPC_BOOTVAR, text); }

    // The answers given so far, once there are n of them.
    std::vector<fq::Answer> answers(size_t n) {
        EXPECT_TRUE(Transport::get().wait_answers(n)) << "waited for " << n << " answers";
        return Transport::get().answers();
    }

    void control(const std::string &text) {
        ASSERT_EQ(bvstore::write_atomic(dir_.file("control.json"), text), 0);
    }

    std::string log() { return read_text(log_); }

    // Waits until the log holds `text`, for a generous while at most.
    bool log_shows(const std::string &text) {
        for (int i = 0; i < 2000; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir_;
    std::string store_, log_;
    bvd::Config config_;
    bvstore::FileOptions file_options_;
    std::optional<bvstore::File> file_;
    std::optional<bvd::Server> server_;
    int opened_ = -1;
    int sig_[2] = {-1, -1};
    std::thread thread_;
    int exit_code_ = -1;
    size_t answered_ = 0;
};

TEST_F(Service, AnswersEveryOpcodeOnItsQueueAndDropsEachRequestOnce) {
    start();
    uint64_t is_set = send(kIsSet0);
    uint64_t query = send(kQuery);
    uint64_t autocopy = send(MTS_OPC_AUTOCOPY_STATUS, "");
    auto a = answers(3);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].request, is_set);
    EXPECT_EQ(a[0].bytes, wire::bytes(kIsSet0Yes));
    EXPECT_EQ(a[1].request, query);
    EXPECT_EQ(a[1].bytes, wire::bytes(kQueryAnswer));
    EXPECT_EQ(a[2].request, autocopy);
    EXPECT_EQ(a[2].bytes, wire::bytes("01000000"));
    for (auto &x : a) EXPECT_EQ(x.q, 0);

    EXPECT_EQ(stop(), 0);
    auto drops = Transport::get().drops();
    EXPECT_EQ(drops, (std::map<uint64_t, int>{{is_set, 1}, {query, 1}, {autocopy, 1}}));
    EXPECT_EQ(Transport::get().opened_nodes(), std::vector<uint32_t>{BOOTVAR_NODE_DEFAULT});
    EXPECT_EQ(Transport::get().closed(), std::vector<int>{0});
}

TEST_F(Service, MalformedAndForeignMessagesLeaveItServing) {
    start();
    uint64_t garbage = send("0a1b2c");
    uint64_t foreign = send(1234, "00000000");
    uint64_t response = Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 1);
    uint64_t query = send(kQuery);
    auto a = answers(2);
    ASSERT_TRUE(Transport::get().wait_dropped(query));
    EXPECT_EQ(stop(), 0);

    a = Transport::get().answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].request, garbage);
    EXPECT_EQ(a[0].bytes, wire::bytes("0a1b2c3d 0001 0010 00000008 40460001  0000 0000 40460001"));
    EXPECT_EQ(a[1].request, query);
    EXPECT_EQ(a[1].bytes, wire::bytes(kQueryAnswer));
    EXPECT_EQ(Transport::get().drops(),
              (std::map<uint64_t, int>{{garbage, 1}, {foreign, 1}, {response, 1}, {query, 1}}));
    std::string l = log();
    EXPECT_NE(l.find("bootvard: malformed request of opcode 2777, type -1: request shorter than its header"),
              std::string::npos) << l;
    EXPECT_NE(l.find("bootvard: dropping a request of opcode 1234: unknown opcode"), std::string::npos);
    EXPECT_NE(l.find("bootvard: ignoring a response of opcode 2777"), std::string::npos);
}

TEST_F(Service, ClearAllRewritesTheStoreAndLaterAnswersFollowIt) {
    start();
    uint64_t clear = send(MTS_OPC_BOOTVAR_CLEAR_ALL, "");
    send(kIsSet0);
    auto a = answers(2);
    EXPECT_EQ(a[0].request, clear);
    EXPECT_EQ(a[0].bytes, wire::bytes("00000000"));
    EXPECT_EQ(a[1].bytes, wire::bytes(kIsSet0No));
    auto on_disk = bvstore::parse(read_text(store_));
    ASSERT_TRUE(std::holds_alternative<bvstore::Store>(on_disk));
    bvstore::Store want;
    want.autocopy = true;
    want.variables["BOOT"] = {"b-1", {}};
    EXPECT_EQ(std::get<bvstore::Store>(on_disk), want);
}

TEST_F(Service, StoreThatStoppedParsingIsNeitherServedNorOverwritten) {
    start();
    const std::string broken = "{\"variables\": {\"BOOT\"";
    write_text(store_, broken);
    send(MTS_OPC_BOOTVAR_CLEAR_ALL, "");
    send(kIsSet0);
    auto a = answers(2);
    EXPECT_EQ(a[0].bytes, wire::bytes("40460006"));
    EXPECT_EQ(a[1].bytes, wire::bytes(kIsSet0Yes));  // what was read before
    EXPECT_EQ(read_text(store_), broken);
    std::string l = log();
    EXPECT_NE(l.find("bootvard: " + store_ + ": line 1"), std::string::npos) << l;
    EXPECT_NE(l.find("keeping the variables read before"), std::string::npos);
    EXPECT_NE(l.find("the file does not parse and is left for the operator"), std::string::npos);
}

TEST_F(Service, EditedStoreIsServedFromTheNextRequest) {
    start();
    send(kIsSet1);
    ASSERT_EQ(answers(1)[0].bytes, wire::bytes("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000001 00000000"));
    ASSERT_EQ(bvstore::write_atomic(store_, R"({"variables": {"BOOT": {"uris": {"1": "flash0:b.bin"}}}})"), 0);
    send(kIsSet1);
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(kIsSet1Yes));
}

// The presence test of BOOT for `selector`, and its answer.
std::string is_set_text(uint32_t selector, bool set = false) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  %08x %08x",
                  selector, set ? 1u : 0u);
    return text;
}

// A store in which BOOT has a URI for `selector` alone.
std::string store_with(uint32_t selector) {
    return R"({"variables": {"BOOT": {"uris": {")" + std::to_string(selector) + R"(": "flash0:e.bin"}}}})";
}

// Edits made while the service waits: each is complete before the request
// is sent, and that request sees it, whatever way the file was written.
TEST_F(Service, EditCompletedBeforeARequestIsSeenByIt) {
    start();
    served_once();
    const std::pair<const char *, std::function<void(const std::string &)>> edits[] = {
        {"renamed into place", [&](const std::string &text) {
             ASSERT_EQ(bvstore::write_atomic(store_, text), 0);
         }},
        {"written in place", [&](const std::string &text) { write_text(store_, text); }},
        {"written in place through another descriptor, kept open", [&](const std::string &text) {
             const int fd = ::open(store_.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
             send(is_set_text(90).c_str());  // the edit is complete: the data is in the file
             answers(answered_ + 1);
             ++answered_;
             ::close(fd);
         }},
    };
    uint32_t selector = 1;
    for (const auto &[how, edit] : edits) {
        SCOPED_TRACE(how);
        edit(store_with(selector));
        send(is_set_text(selector).c_str());
        ++answered_;
        EXPECT_EQ(answers(answered_)[answered_ - 1].bytes, wire::bytes(is_set_text(selector, true)));
        ++selector;
    }
}

// Requests that arrive while the service takes one are taken with it and
// served after it, once the service has looked again at the store's
// reports: a request sent after an edit completed sees the edit, though the
// service took it without a wait of its own.
TEST_F(Service, EditCompletedWhileAnEarlierRequestIsTakenIsSeenByTheNextOne) {
    start();
    served_once();
    uint64_t second = 0;
    Transport::get().when_received([&](uint64_t) {
        if (second != 0) return;
        ASSERT_EQ(bvstore::write_atomic(store_, store_with(5)), 0);
        second = send(is_set_text(5).c_str());
    });
    send(is_set_text(5).c_str());
    const auto a = answers(3);
    Transport::get().when_received(nullptr);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(a[2].request, second);
    EXPECT_EQ(a[2].bytes, wire::bytes(is_set_text(5, true)));
}

// A writer that holds the store's lock is not waited for; what it wrote is
// seen by the first request after it let the lock go, though nothing in the
// folder changed when it did.
TEST_F(Service, EditOfAWriterThatHeldTheLockIsSeenOnceItIsDone) {
    file_options_.lock = true;
    start();
    served_once();
    HeldLock held(store_);
    write_text(store_, store_with(4));
    send(is_set_text(4).c_str());
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(is_set_text(4)));  // still the writer's
    held.release();
    send(is_set_text(4).c_str());
    EXPECT_EQ(answers(3)[2].bytes, wire::bytes(is_set_text(4, true)));
}

// A store named through a symbolic link in another folder: an edit of the
// file it names, a link pointed at a file in a third folder, and an edit of
// that one are each seen by the next request.
TEST_F(Service, EditsThroughASymbolicLinkAreSeen) {
    const std::string a = dir_.file("a"), b = dir_.file("b"), c = dir_.file("c");
    for (const auto &folder : {a, b, c}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    write_text(b + "/store.json", kStore);
    write_text(c + "/store.json", store_with(6));
    ASSERT_EQ(::symlink((b + "/store.json").c_str(), (a + "/store.json").c_str()), 0);
    store_ = config_.store_path = a + "/store.json";
    start();
    served_once();
    write_text(b + "/store.json", store_with(5));
    send(is_set_text(5).c_str());
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(is_set_text(5, true)));
    ASSERT_EQ(::symlink((c + "/store.json").c_str(), (a + "/next").c_str()), 0);
    ASSERT_EQ(::rename((a + "/next").c_str(), store_.c_str()), 0);
    send(is_set_text(6).c_str());
    EXPECT_EQ(answers(3)[2].bytes, wire::bytes(is_set_text(6, true)));
    write_text(c + "/store.json", store_with(7));
    send(is_set_text(7).c_str());
    EXPECT_EQ(answers(4)[3].bytes, wire::bytes(is_set_text(7, true)));
}

// The store's folder removed and made again: it cannot be watched in
// between, so the store is looked at before every request, and the new one
// is served.
TEST_F(Service, StoreInAFolderMadeAgainIsSeen) {
    const std::string folder = dir_.file("sub");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    store_ = config_.store_path = folder + "/store.json";
    write_text(store_, kStore);
    start();
    served_once();
    ASSERT_EQ(::unlink(store_.c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    send(kIsSet0);
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(kIsSet0Yes));  // the last good contents
    EXPECT_TRUE(log_shows(store_ + ": cannot watch " + folder +
                          ": No such file or directory; the store is looked at before every request"))
        << log();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    write_text(store_, store_with(8));
    send(is_set_text(8).c_str());
    EXPECT_EQ(answers(3)[2].bytes, wire::bytes(is_set_text(8, true)));
}

// Sets BOOT for selector 1 in the store file in place, with the same size,
// inode and times: only SIGHUP sees it.
void edit_unseen(const std::string &store, const struct stat &before) {
    std::string edited = kStore;
    edited.replace(edited.find("\"0\""), 3, "\"1\"");
    int fd = ::open(store.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

TEST_F(Service, HangupRereadsAStoreThatLooksUnchanged) {
    struct stat before;
    ASSERT_EQ(::stat(store_.c_str(), &before), 0);
    start();
    edit_unseen(store_, before);

    send(kIsSet1);
    EXPECT_EQ(answers(1)[0].bytes, wire::bytes("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000001 00000000"));
    signal(SIGHUP);
    send(kIsSet1);
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(kIsSet1Yes));
}

// A hangup that arrives while requests wait to be taken without a wait of
// the loop is read before they are answered: those sent after it see the
// store it rereads.
TEST_F(Service, HangupBeforeTheRequestsOfABatchIsSeenByThem) {
    struct stat before;
    ASSERT_EQ(::stat(store_.c_str(), &before), 0);
    open();
    ASSERT_EQ(opened_, 0);
    ASSERT_EQ(::pipe2(sig_, O_CLOEXEC), 0);
    const mts_addr x{0x5, 0x4001}, y{0x6, 0x4002};
    const uint64_t first = send(kIsSet1);  // taken alone, after the wait
    uint64_t x1 = 0, y1 = 0;
    // Once the first is taken: the store edited, the hangup sent, and then
    // two more requests, which the next round takes without a wait.
    Transport::get().when_received([&](uint64_t id) {
        if (id != first) return;
        edit_unseen(store_, before);
        signal(SIGHUP);
        x1 = Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kIsSet1), 0, x);
        y1 = Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kIsSet1), 0, y);
    });
    thread_ = std::thread([this] { exit_code_ = server_->run(sig_[0]); });
    const auto a = answers(3);
    stop();
    Transport::get().when_received(nullptr);
    std::map<uint64_t, fq::Bytes> by_request;
    for (const auto &answer : a) by_request[answer.request] = answer.bytes;
    EXPECT_EQ(by_request[first], wire::bytes(is_set_text(1, false)));
    EXPECT_EQ(by_request[x1], wire::bytes(kIsSet1Yes));
    EXPECT_EQ(by_request[y1], wire::bytes(kIsSet1Yes));
}

// A reload that cannot take the store's lock in time reads nothing, and
// takes nothing as seen: once the writer lets the lock go, the next request
// reads what it wrote, though nothing in the folder changed then.
TEST_F(Service, HangupThatTimesOutOnTheLockLeavesTheEditForTheNextRequest) {
    file_options_.lock = true;
    file_options_.lock_wait_ms = 20;
    start();
    served_once();
    HeldLock held(store_);
    write_text(store_, store_with(4));
    signal(SIGHUP);
    ASSERT_TRUE(log_shows("locked by another process for more than 20 ms; keeping the variables read before"))
        << log();
    held.release();
    send(kIsSet0);
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(kIsSet0No));
}

TEST_F(Service, AltNodeIsServedOnItsOwnQueue) {
    config_.alt_node = true;
    start();
    EXPECT_EQ(Transport::get().opened_nodes(), (std::vector<uint32_t>{BOOTVAR_NODE_DEFAULT, BOOTVAR_NODE_ALT}));
    uint64_t alt = send(MTS_OPC_BOOTVAR, kQuery, BOOTVAR_NODE_ALT);
    uint64_t def = send(MTS_OPC_BOOTVAR, kQuery, BOOTVAR_NODE_DEFAULT);
    auto a = answers(2);
    std::map<uint64_t, int> queue_of;
    for (auto &x : a) queue_of[x.request] = x.q;
    EXPECT_EQ(queue_of, (std::map<uint64_t, int>{{alt, 1}, {def, 0}}));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(Transport::get().closed(), (std::vector<int>{0, 1}));
}

// A requester's second request ends the batch it is taken in: the requests
// taken before it are answered before anything more is taken, so that one
// that sends many cannot fill a batch while those who wait for their
// answers cannot ask again.
TEST_F(Service, ARequestersSecondRequestEndsTheBatchItIsTakenIn) {
    open();
    ASSERT_EQ(opened_, 0);
    const mts_addr x{0x5, 0x4001}, y{0x6, 0x4002}, z{0x7, 0x4003};
    auto from = [&](mts_addr a) {
        return Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, a);
    };
    const uint64_t first = send(kQuery);  // taken alone, after the wait
    const uint64_t x1 = from(x), y1 = from(y), x2 = from(x), z1 = from(z);
    std::vector<uint64_t> answered_before_z1;
    bool seen = false;
    Transport::get().when_received([&](uint64_t id) {
        if (id != z1) return;
        for (const auto &a : Transport::get().answers()) answered_before_z1.push_back(a.request);
        seen = true;
    });
    ASSERT_EQ(::pipe2(sig_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { exit_code_ = server_->run(sig_[0]); });
    std::vector<uint64_t> order;
    for (const auto &a : answers(5)) order.push_back(a.request);
    EXPECT_EQ(order, (std::vector<uint64_t>{first, x1, y1, x2, z1}));
    stop();
    Transport::get().when_received(nullptr);
    EXPECT_TRUE(seen);
    EXPECT_EQ(answered_before_z1, (std::vector<uint64_t>{first, x1, y1}));
}

// Requests waiting on both queues are taken a request from each in turn: a
// queue that holds many does not hold up the other.
TEST_F(Service, QueuesWithRequestsWaitingAreServedInTurn) {
    config_.alt_node = true;
    open();
    ASSERT_EQ(opened_, 0);
    std::vector<uint64_t> def;
    for (size_t i = 0; i < 3 * bvd::kBatchMax; ++i) def.push_back(send(MTS_OPC_BOOTVAR, kQuery, BOOTVAR_NODE_DEFAULT));
    const uint64_t alt = send(MTS_OPC_BOOTVAR, kQuery, BOOTVAR_NODE_ALT);
    ASSERT_EQ(::pipe2(sig_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { exit_code_ = server_->run(sig_[0]); });
    const auto a = answers(def.size() + 1);
    std::vector<uint64_t> order;
    for (const auto &x : a) order.push_back(x.request);
    EXPECT_EQ(order[0], def[0]);
    EXPECT_EQ(order[1], alt);
    EXPECT_TRUE(std::equal(order.begin() + 2, order.end(), def.begin() + 1));
}

TEST_F(Service, QueueThatCannotBeOpenedIsAnError) {
    config_.alt_node = true;
    Transport::get().fail_open(BOOTVAR_NODE_ALT, EACCES);
    open();
    EXPECT_EQ(opened_, -1);
    server_.reset();
    EXPECT_EQ(Transport::get().closed(), std::vector<int>{0});
    EXPECT_NE(log().find("cannot open the queue of node 0xfe000001 SAP 80: Permission denied"),
              std::string::npos) << log();
}

TEST_F(Service, TransportFailureStopsItWithOne) {
    start();
    Transport::get().fail_receives(EIO);
    send(kQuery);
    thread_.join();
    EXPECT_EQ(exit_code_, 1);
    EXPECT_TRUE(Transport::get().answers().empty());
    EXPECT_NE(log().find("receiving on node 0xfe000000: Input/output error"), std::string::npos);
    // The message was never received; nothing of it is held.
    Transport::get().fail_receives(0);
    server_.reset();
}

TEST_F(Service, InterruptStopsItToo) {
    start();
    EXPECT_EQ(stop(SIGINT), 0);
    EXPECT_NE(log().find("stopping on signal 2"), std::string::npos);
}

TEST_F(Service, CommandLineFaultsHitTheirTypeOnly) {
    config_.faults.tlv_status = 7;
    config_.faults.only_type = BOOTVAR_TLV_IS_SET;
    start();
    send(kIsSet0);
    send(kQuery);
    auto a = answers(2);
    EXPECT_EQ(a[0].bytes, wire::bytes("0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000007  \"BOOT\" 00*60  00000000 00000001"));
    EXPECT_EQ(a[1].bytes, wire::bytes(kQueryAnswer));
}

TEST_F(Service, ControlFileDecidesWhileItExists) {
    config_.faults.drop = true;
    config_.control_path = dir_.file("control.json");
    start();
    // No control file: the command line drops everything.
    uint64_t lost = send(kQuery);
    ASSERT_TRUE(Transport::get().wait_dropped(lost));
    EXPECT_TRUE(Transport::get().answers().empty());

    control(R"({"hdr_status": 5, "opcode": 2777})");
    send(kIsSet0);
    EXPECT_EQ(answers(1)[0].bytes, wire::bytes("0a1b2c3d 0001 0010 00000050 00000005  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000001"));

    control("{}");
    send(kQuery);
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(kQueryAnswer));

    control("{\"drop\": ");
    uint64_t lost_again = send(kQuery);
    ASSERT_TRUE(Transport::get().wait_dropped(lost_again));
    EXPECT_EQ(Transport::get().answers().size(), 2u);
    EXPECT_NE(log().find(dir_.file("control.json") + ": line 1, column 10 (byte 10): syntax error"),
              std::string::npos) << log();
}

TEST_F(Service, ClearAllHitByAFaultClearsNothing) {
    config_.control_path = dir_.file("control.json");
    start();
    control(R"({"hdr_status": 9, "opcode": 2779})");
    send(MTS_OPC_BOOTVAR_CLEAR_ALL, "");
    send(kIsSet0);
    auto a = answers(2);
    EXPECT_EQ(a[0].bytes, wire::bytes("00000009"));
    EXPECT_EQ(a[1].bytes, wire::bytes(kIsSet0Yes));

    control(R"({"drop": true, "opcode": 2779})");
    uint64_t lost = send(MTS_OPC_BOOTVAR_CLEAR_ALL, "");
    ASSERT_TRUE(Transport::get().wait_dropped(lost));
    send(kIsSet0);
    EXPECT_EQ(answers(3)[2].bytes, wire::bytes(kIsSet0Yes));
    EXPECT_EQ(read_text(store_), kStore);
}

TEST_F(Service, LateAnswerComesAfterItsDelay) {
    config_.faults.delay_ms = 100;
    start();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t query = send(kQuery);
    auto a = answers(1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a[0].request, query);
    EXPECT_EQ(a[0].bytes, wire::bytes(kQueryAnswer));
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    ASSERT_TRUE(Transport::get().wait_dropped(query));
}

TEST_F(Service, OthersAreServedWhileAnAnswerIsDueAndStopDropsIt) {
    config_.faults.delay_ms = 600000;
    config_.faults.only_type = BOOTVAR_TLV_QUERY;
    start();
    uint64_t late = send(kQuery);
    uint64_t now = send(kIsSet0);
    auto a = answers(1);
    EXPECT_EQ(a[0].request, now);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(Transport::get().answers().size(), 1u);
    EXPECT_EQ(Transport::get().drops(), (std::map<uint64_t, int>{{late, 1}, {now, 1}}));
}

// ---- what the store and the control file can do to it ----------------

TEST_F(Service, StoreThatCannotBeUsedAtRunTimeIsLoggedAndTheLastGoodContentsServed) {
    file_options_.max_size = 200;
    file_options_.max_size_option = "--max-store-size";
    start();
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { write_text(store_, R"({"variables": {}, "note": 1e400})"); },
         ": line 1, column 27 (byte 27): number overflow parsing '1e400'"},
        {[&] { write_text(store_, std::string("{\"variables\": {}}\0{\"broken", 25)); },
         ": line 1, column 18 (byte 18): a NUL byte, which no JSON text holds"},
        {[&] { write_text(store_, R"({"variables": {"BOOT": {}, "BOOT": {}}})"); },
         ": at /variables/BOOT: given twice (each key may appear once)"},
        {[&] { write_text(store_, R"({"variables": {"BOOT": {"swid": ")" + std::string(200, 'x') + "\"}}}"); },
         ": too large: 237 bytes, more than the limit of 200 bytes (--max-store-size sets it)"},
    };
    size_t n = 0;
    for (const auto &[edit, fault] : cases) {
        edit();
        send(kIsSet0);
        ++n;
        EXPECT_EQ(answers(n)[n - 1].bytes, wire::bytes(kIsSet0Yes)) << fault;
        EXPECT_NE(log().find("bootvard: " + store_ + fault + "; keeping the variables read before"),
                  std::string::npos) << log();
    }
}

TEST_F(Service, FifoAtTheStorePathIsNeverWaitedOn) {
    start();
    ASSERT_EQ(::unlink(store_.c_str()), 0);
    FifoValve valve(store_);
    send(kIsSet0);
    EXPECT_EQ(answers(1)[0].bytes, wire::bytes(kIsSet0Yes));
    EXPECT_NE(log().find(store_ + ": cannot read: not a regular file (a FIFO); keeping the variables read before"),
              std::string::npos) << log();
    EXPECT_EQ(stop(), 0);
}

TEST_F(Service, ControlTextThatCannotBeUsedLeavesTheCommandLineFaults) {
    config_.control_path = dir_.file("control.json");
    start();
    control(R"({"delay_ms": 1e400})");
    send(kQuery);
    EXPECT_EQ(answers(1)[0].bytes, wire::bytes(kQueryAnswer));
    EXPECT_NE(log().find(config_.control_path + ": line 1, column 14 (byte 14): number overflow parsing "
                         "'1e400'; using the faults of the command line"),
              std::string::npos) << log();
}

// The cleared store is in place when syncing its folder fails: the answer
// says so, with a status of its own, and the store is served cleared.
TEST_F(Service, ClearAllWhoseFolderSyncFailsSaysItIsClearedButNotDurable) {
    start();
    syncfault::fail_folders(EIO);
    send(MTS_OPC_BOOTVAR_CLEAR_ALL, "");
    auto first = answers(1);
    syncfault::fail_folders(0);
    EXPECT_EQ(first[0].bytes, wire::bytes("40460007"));
    send(kIsSet0);
    EXPECT_EQ(answers(2)[1].bytes, wire::bytes(kIsSet0No));
    auto on_disk = bvstore::parse(read_text(store_));
    ASSERT_TRUE(std::holds_alternative<bvstore::Store>(on_disk));
    EXPECT_TRUE(std::get<bvstore::Store>(on_disk).variables.at("BOOT").uris.empty());
    EXPECT_NE(log().find("bootvard: cleared all variables, but cannot sync the folder " + dir_.path() +
                         ": Input/output error: the change may not survive a crash"),
              std::string::npos) << log();
}

// ---- answers held back ------------------------------------------------

TEST_F(Service, HeldBackAnswersShareOneCapOnTheirNumber) {
    config_.faults.delay_ms = 600000;
    start();
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < bvd::kHeldMax + 6; ++i) ids.push_back(send(kQuery));
    // The last request made the oldest given up: each new one past the cap
    // gives up one.
    ASSERT_TRUE(Transport::get().wait_dropped(ids[5]));
    std::map<uint64_t, int> first_six;
    for (size_t i = 0; i < 6; ++i) first_six[ids[i]] = 1;
    EXPECT_EQ(Transport::get().drops(), first_six);
    EXPECT_NE(log().find("giving up an answer held back (too many held back): 1024 answers"), std::string::npos)
        << log();
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(Transport::get().answers().empty());
    EXPECT_EQ(Transport::get().drops().size(), ids.size());
}

TEST_F(Service, HeldBackAnswersShareOneCapOnTheirBytes) {
    config_.faults.delay_ms = 600000;
    start();
    // Queries as large as a message may be: the TLV longer than its type's
    // payload, which is accepted.
    const std::string big = "0a1b2c3d 0001 0010 0000fff0 00000000  0006 ffe8 00000000  788177ad 00000001 00000002 00*65500";
    const size_t held = MTS_MAX_PAYLOAD + wire::bytes(kQueryAnswer).size();
    const size_t fit = bvd::kHeldBytesMax / held;
    ASSERT_LT(fit, bvd::kHeldMax);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < fit + 3; ++i) ids.push_back(send(big.c_str()));
    ASSERT_TRUE(Transport::get().wait_dropped(ids[2]));
    EXPECT_EQ(Transport::get().drops(), (std::map<uint64_t, int>{{ids[0], 1}, {ids[1], 1}, {ids[2], 1}}));
}

// Answers to a client whose queue is full wait behind its first one: only
// that one is tried, however many there are, while others are served; and
// once there is room they all arrive, in order.
TEST_F(Service, AnswersToAFullQueueAreTriedOneAtATimeAndArriveInOrder) {
    const mts_addr stalled{0x5, 0x4001};
    Transport::get().set_full(stalled, true);
    start();
    std::vector<uint64_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, stalled));
    uint64_t other = send(kQuery);
    auto a = answers(1);
    EXPECT_EQ(a[0].request, other);
    for (uint64_t tried : Transport::get().tries())
        EXPECT_TRUE(tried == ids[0] || tried == other) << "tried request " << tried;

    Transport::get().set_full(stalled, false);
    a = answers(21);
    std::vector<uint64_t> order;
    for (size_t i = 1; i < a.size(); ++i) order.push_back(a[i].request);
    EXPECT_EQ(order, ids);
}

// Each request from a client whose queue was full is a sign that it reads
// again: the answer waiting for it is tried then, not only when its wait
// (10 ms, then longer) is over.
TEST_F(Service, RequestFromAClientWhoseQueueWasFullHasItsAnswersTriedAtOnce) {
    const mts_addr stalled{0x5, 0x4001};
    Transport::get().set_full(stalled, true);
    start();
    auto from_stalled = [&] {
        return Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, stalled);
    };
    uint64_t first = from_stalled();
    for (int i = 0; i < 5; ++i) from_stalled();
    send(kQuery);
    answers(1);
    auto tries = Transport::get().tries();
    EXPECT_GE(std::count(tries.begin(), tries.end(), first), 6) << "one try on arrival, one for each later request";
    Transport::get().set_full(stalled, false);
    from_stalled();
    EXPECT_EQ(answers(8).size(), 8u);
}

// Held answers where the cap is reached by requesters whose queues are
// full: `reader` sends `first` requests, then the others send theirs; none
// of the reader's may be given up, and once its queue has room it gets each
// of them, in order.
class HeldShare : public Service {
  protected:
    uint64_t from(mts_addr a) {
        return Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, a);
    }
    // Waits until every request past the cap has cost one held answer.
    void all_in(size_t sent) {
        for (int i = 0; i < 2000 && Transport::get().drops().size() < sent - bvd::kHeldMax; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Transport::get().drops().size(), sent - bvd::kHeldMax);
    }
    void reader_keeps_all(const std::vector<uint64_t> &sent) {
        for (uint64_t id : sent) EXPECT_EQ(Transport::get().drops().count(id), 0u) << "request " << id << " given up";
        Transport::get().set_full(kReader, false);
        std::vector<uint64_t> ids = sent;
        ids.push_back(from(kReader));
        std::vector<uint64_t> answered;
        for (const auto &answer : answers(ids.size())) answered.push_back(answer.request);
        EXPECT_EQ(answered, ids);
    }
    static constexpr mts_addr kReader{0x5, 0x4001};
};

// Hundreds of requesters that never read keep the held answers at their
// cap and keep sending; a requester whose queue is full for a while, as a
// client's is during a burst, loses none of its answers to them, though it
// holds more than each of them: theirs were found full first and have not
// been read since.
TEST_F(HeldShare, RequesterThatReadsLosesNoneToThoseThatDoNot) {
    constexpr uint32_t kStalled = 300;
    for (uint32_t i = 0; i < kStalled; ++i) Transport::get().set_full({0x100 + i, 0x4000}, true);
    Transport::get().set_full(kReader, true);
    start();
    auto from_stalled = [&](int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (uint32_t i = 0; i < kStalled; ++i) from({0x100 + i, 0x4000});
    };
    from_stalled(4);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(from(kReader));
    from_stalled(4);
    all_in(8 * kStalled + ids.size());
    reader_keeps_all(ids);
}

// One requester that holds more than its share of the cap gives its own
// answers up first, though the other's queue was found full before its own.
TEST_F(HeldShare, RequesterWithinItsShareLosesNoneToOneBeyondIt) {
    const mts_addr hog{0x6, 0x4002};
    Transport::get().set_full(kReader, true);
    Transport::get().set_full(hog, true);
    start();
    std::vector<uint64_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(from(kReader));
    for (size_t i = 0; i < 2 * bvd::kHeldMax; ++i) from(hog);
    all_in(ids.size() + 2 * bvd::kHeldMax);
    reader_keeps_all(ids);
}

// A user of many connections, none of which reads, is one user for the
// share of the cap: a requester of another user that is within its share
// loses none of its answers, though its queue was found full first and each
// of the other's connections holds fewer answers than it. (Shared by
// connection, the requester would be beyond its share of a 301st.)
TEST_F(HeldShare, RequesterLosesNoneToAUserOfManyConnections) {
    constexpr uint64_t kConnections = 300, kFirst = 5000;
    constexpr uint32_t kHog = 1001;
    for (uint64_t c = 0; c < kConnections; ++c) Transport::get().set_full(kFirst + c, true);
    Transport::get().set_full(kReader, true);
    start();
    std::vector<uint64_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(from(kReader));
    for (int r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < kConnections; ++c)
            Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0,
                                     {0x200, static_cast<uint32_t>(0x4000 + c)}, kFirst + c, kHog);
    all_in(4 * kConnections + ids.size());
    reader_keeps_all(ids);
}

// ---- what a connection claims, and the connections refused ----------

// A connection that claims the address of another client and never reads
// holds none of that client's answers back: answers belong to the
// connection that asked. (Held by the address they claim, the client's
// answers waited behind the other's, 120 s each.)
TEST_F(Service, ConnectionThatClaimsAnothersAddressHoldsUpNoneOfItsAnswers) {
    const mts_addr victim{0x11, 40001};
    constexpr uint64_t kClaimer = 999;
    Transport::get().set_full(kClaimer, true);
    start();
    std::vector<uint64_t> claimed;
    for (int i = 0; i < 20; ++i)
        claimed.push_back(Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0,
                                                   victim, kClaimer));
    std::vector<uint64_t> own;
    for (int i = 0; i < 3; ++i)
        own.push_back(Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, victim));
    std::vector<uint64_t> answered;
    for (const auto &a : answers(own.size())) answered.push_back(a.request);
    EXPECT_EQ(answered, own);
    for (uint64_t tried : Transport::get().tries())
        EXPECT_TRUE(tried == claimed[0] || std::count(own.begin(), own.end(), tried) == 1) << "tried " << tried;
}

// An answer that the transport cannot send, and will not hold (its
// connection has ended and nothing takes it at its address), is dropped,
// said and counted.
TEST_F(Service, AnswerThatCannotBeSentIsDroppedAndCounted) {
    const mts_addr gone{0x11, 40003};
    Transport::get().fail_answers(Transport::get().connection_of(gone), ENOENT);
    start();
    for (int i = 0; i < 2; ++i) {
        const uint64_t id =
            Transport::get().deliver(BOOTVAR_NODE_DEFAULT, MTS_OPC_BOOTVAR, wire::bytes(kQuery), 0, gone);
        ASSERT_TRUE(Transport::get().wait_dropped(id));
    }
    EXPECT_TRUE(Transport::get().answers().empty());
    EXPECT_TRUE(log_shows("bootvard: cannot answer a request: No such file or directory: dropped (1 so far)")) << log();
    EXPECT_TRUE(log_shows("bootvard: cannot answer a request: No such file or directory: dropped (2 so far)")) << log();
}

// The bounds on connections that the transport tells are said at the
// start, and each connection that it refused or closed is told with its
// user: the lines of each kind of record.
TEST_F(Service, ConnectionsRefusedOrClosedAreToldWithTheirUsers) {
    Transport::get().set_limits({2048, 1792, 1344, 448, 112, 120000});
    start();
    EXPECT_TRUE(log_shows("bootvard: takes at most 1792 connections of its clients (of its limit of 2048 open "
                          "descriptors), 1344 of one user, the last 448 only of users that hold fewer than 112; a "
                          "connection that brings no message for 120 s is closed"))
        << log();
    const std::pair<mts_refusal, const char *> cases[] = {
        {{MTS_REFUSED_USER, 1001, 4242, 1, 1344, 1500, 0},
         "refused a connection of uid 1001 (pid 4242): uid 1001 holds 1344 connections, as many as one user may"},
        {{MTS_REFUSED_RESERVE, 1002, 77, 17, 112, 1400, 0},
         "refused 17 connections of uid 1002 (the last of pid 77): 1400 connections are open, and the last 448 of "
         "the 1792 taken are kept for users that hold fewer than 112 (uid 1002 holds 112)"},
        {{MTS_REFUSED_FULL, 0, 1, 1, 3, 1792, 0},
         "refused a connection of uid 0 (pid 1): all 1792 connections taken are open"},
        {{MTS_REFUSED_MEMORY, 5, 6, 1, 0, 10, 0}, "refused a connection of uid 5 (pid 6): no memory to count its user"},
        {{MTS_REFUSED_DESCRIPTORS, MTS_UID_UNKNOWN, 0, 1, 0, 0, EMFILE},
         "cannot take connections: Too many open files; none is taken until one is closed"},
        {{MTS_CLOSED_IDLE, 1001, 4242, 1, 0, 0, 0},
         "closed a connection of uid 1001 (pid 4242): it brought no message for 120 s"},
        {{MTS_CLOSED_IDLE, 1003, 9, 3, 0, 0, 0},
         "closed 3 connections of uid 1003 (the last of pid 9): each brought no message for 120 s"},
    };
    size_t n = 0;
    for (const auto &[record, line] : cases) {
        Transport::get().refuse(0, record);
        send(kQuery);  // the loop takes what the transport recorded as it reads
        answers(++n);
        EXPECT_TRUE(log_shows(std::string("bootvard: ") + line)) << log();
    }
}

// ---- lines that requesters provoke ------------------------------------

TEST_F(Service, LinesAboutMalformedRequestsAreLimitedAndTheRestCounted) {
    start();
    constexpr int kSent = 200;
    for (int i = 0; i < kSent; ++i) send("0a1b2c");
    answers(kSent);
    ASSERT_TRUE(log_shows("more lines about requests left out (at most 10 a second are written)")) << log();
    const std::string l = log();
    size_t written = 0, left_out = 0;
    for (size_t at = 0; (at = l.find("malformed request of opcode", at)) != std::string::npos; ++at) ++written;
    const std::regex told("bootvard: ([0-9]+) more lines about requests left out");
    for (auto it = std::sregex_iterator(l.begin(), l.end(), told); it != std::sregex_iterator(); ++it)
        left_out += std::stoul((*it)[1]);
    EXPECT_GE(written, 10u);
    EXPECT_EQ(written + left_out, static_cast<size_t>(kSent)) << l;
}

// Refused connections are lines that others provoke: limited like the
// lines of malformed requests, the rest counted.
TEST_F(Service, LinesAboutRefusedConnectionsAreLimitedAndTheRestCounted) {
    start();
    constexpr uint32_t kRefused = 200;
    for (uint32_t i = 0; i < kRefused; ++i) Transport::get().refuse(0, {MTS_REFUSED_USER, 2000 + i, 1, 1, 7, 9, 0});
    send(kQuery);
    answers(1);
    ASSERT_TRUE(log_shows("more lines about requests left out (at most 10 a second are written)")) << log();
    const std::string l = log();
    size_t written = 0, left_out = 0;
    for (size_t at = 0; (at = l.find("refused a connection of uid", at)) != std::string::npos; ++at) ++written;
    const std::regex told("bootvard: ([0-9]+) more lines about requests left out");
    for (auto it = std::sregex_iterator(l.begin(), l.end(), told); it != std::sregex_iterator(); ++it)
        left_out += std::stoul((*it)[1]);
    EXPECT_GE(written, 10u);
    EXPECT_EQ(written + left_out, static_cast<size_t>(kRefused)) << l;
}

}  // namespace
