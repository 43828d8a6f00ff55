// bootvard as a process on a private transport: each test gets its own
// runtime directory, store file and log, a fast timeout unit, a client queue
// and raw request/answer helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include <mts.h>

namespace e2e {

using Bytes = std::vector<uint8_t>;

// One timeout unit of the transport in these tests; a wait for what must
// come (5 s), and one for what must not (300 ms).
constexpr uint32_t kScaleMs = 10;
constexpr uint32_t kMustCome = 500;
constexpr uint32_t kMustNotCome = 30;

// The client's own node: its low bits are not 2, so a library client sends
// to the default node.
constexpr uint32_t kClientNode = 0x11;

class Bootvard : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts bootvard in the foreground with the store and these options
    // and waits until it serves. False when it stopped instead.
    bool start(const std::vector<std::string> &options = {});
    // Sends a signal and waits for the exit; the exit code, or 128 + signal.
    int stop(int signo = SIGTERM);
    // Waits for the exit of a bootvard that stops by itself.
    int wait_exit();
    bool running() const;

    // Sends a request and waits for its answer, `timeout` units at most;
    // nothing when none came (errno tells why).
    std::optional<Bytes> ask(uint32_t opcode, const Bytes &request,
                             uint32_t node = 0xFE000000u, uint32_t timeout = kMustCome);

    std::string file(const std::string &name) const { return tmp_ + "/" + name; }
    std::string log() const;
    void write_store(const std::string &text);

    std::string tmp_, rt_, store_, log_;
    pid_t pid_ = -1;
    // The most memory a bootvard started from now on may map; 0: no limit.
    size_t address_space_ = 0;
    int client_ = -1;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

using files::read_file;
using files::write_file;

}  // namespace e2e
