// A FIFO for tests that show that code never waits on one. Should the code
// open it for reading and wait there for a writer, the valve opens the other
// end after a while, which lets such code go on, and records that it had
// to: waited_on() then fails the test, instead of a hang.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

class FifoValve {
  public:
    explicit FifoValve(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
        valve_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
            // Opening without blocking succeeds only while a reader is there.
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            waited_on_ = true;
            ::close(fd);
        });
    }
    ~FifoValve() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        valve_.join();
        EXPECT_FALSE(waited_on_) << "something waited on the FIFO " << path_;
    }
    FifoValve(const FifoValve &) = delete;
    FifoValve &operator=(const FifoValve &) = delete;

    bool waited_on() const { return waited_on_; }

  private:
    std::string path_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> waited_on_{false};
    std::thread valve_;
};
