// Test support for the transport suites: a private runtime directory per
// test, a fast timeout unit, message helpers and a service on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <mts.h>

namespace mtstest {

constexpr uint32_t kServiceNode = 0xFE000000u;
constexpr uint32_t kAltServiceNode = 0xFE000001u;
constexpr uint32_t kServiceSap = 80;

// One timeout unit in these tests, and a wait long enough for anything that
// must succeed (5 s) without slowing down the waits that must run out.
constexpr uint32_t kScaleMs = 10;
constexpr uint32_t kLongWait = 500;
// For waits that outlast thousands of sends on a slow machine.
constexpr uint32_t kSlowWait = 12000;

constexpr int kEnvCount = 5;

// Every test gets its own runtime directory (MTS_RUNTIME_DIR) below a fresh
// temporary directory, MTS_TIMEOUT_SCALE_MS = kScaleMs and the default keep
// limits. Queues opened through open() are closed afterwards; the directory
// is removed and the environment restored.
class MtsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a queue and remembers it for closing; -1 on failure.
    int open(uint32_t node, uint32_t sap);
    // Closes a queue opened through open() before the test ends.
    void close(int q);

    std::string tmp_;  // the temporary directory
    std::string rt_;   // the runtime directory below it (not created)

  private:
    std::vector<int> queues_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
    bool had_env_[kEnvCount] = {};
};

// Receive options for a token (0: the next message) and a timeout in units.
mts_recv_opts recv_opts(uint32_t token, uint32_t timeout);

// A received message's payload as text ("" when it has none).
std::string text_of(const mts_msg &m);

// The text of the next message of any kind that comes within `timeout`
// units (0: only one already there), or "none".
std::string next_text(int q, uint32_t timeout);

// Sends text (no NUL) and returns mts_send's result.
int send_text(int q, mts_addr dst, uint32_t opcode, const std::string &text, mts_msg *sent);

// Source address of a received message.
mts_addr source_of(const mts_msg &m);

// The names in a directory, without "." and "..".
std::vector<std::string> list_dir(const std::string &dir);

// The socket path of a queue address below a runtime directory.
std::string socket_path(const std::string &rt, uint32_t node, uint32_t sap);

// A message header as a peer that writes its own may make it: any opcode,
// token, flags, claimed source and reply key.
struct Forged {
    uint32_t opcode = 2777;
    uint32_t token = 0;
    bool response = true;
    mts_addr src{kServiceNode, kServiceSap};
    uint64_t reply_key = 0;
};

// Sends one forged message to the queue at `to` over a connection of its own;
// waits while that queue's socket is full. 0, or -1 with errno.
int forge(const std::string &rt, mts_addr to, const Forged &f, const std::string &payload);

// A queue's counters (the test fails when they cannot be read).
mts_queue_stats stats_of(int q);

// Waits until a queue's counters say `done` (for at most 10 s): each sender
// has a connection of its own, read in turn with the others, so what one
// sender sent before another is not always read first.
bool settles(int q, const std::function<bool(const mts_queue_stats &)> &done);

// A client queue that waits on a thread of its own for the reply to one
// request, while the test sends the client whatever it likes. The service
// queue is the test's: it has taken the request when the constructor
// returns, and answers it when the test says.
class WaitingClient {
  public:
    WaitingClient(int cli, int svc, mts_addr svc_addr, uint32_t timeout = kLongWait);
    ~WaitingClient();
    WaitingClient(const WaitingClient &) = delete;
    WaitingClient &operator=(const WaitingClient &) = delete;

    uint32_t token() const { return token_; }
    // Answers the request with text from queue q (the service's own, or
    // another queue that answers in its place).
    void answer(const std::string &text) { answer_from(svc_, text); }
    void answer_from(int q, const std::string &text);
    // Waits until the wait has ended: the reply's text, or "error <errno>".
    std::string result();

  private:
    int cli_;
    int svc_;
    mts_msg request_{};
    uint32_t token_ = 0;
    std::string got_;
    std::thread thread_;
};

// A service on its own thread: it receives every message at (node, sap) and
// hands it to the handler, which must drop it. stop() (or the destructor)
// sends it a stop message, joins the thread and closes the queue.
class Service {
  public:
    using Handler = std::function<void(int q, mts_msg &msg)>;
    static constexpr uint32_t kStopOpcode = 0x5709;

    Service(uint32_t node, uint32_t sap, Handler handler);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    bool ok() const { return q_ >= 0; }
    int queue() const { return q_; }
    void stop();

    // Replies to a request with its own payload and drops it.
    static void echo(int q, mts_msg &msg);

  private:
    void run();

    uint32_t node_;
    uint32_t sap_;
    int q_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace mtstest
