// The reader of a pipe or FIFO that takes the first bytes and then stops,
// so that the pipe fills up: for tests that show that a writer never waits
// for its reader. Should the writer wait for room all the same, the reader
// takes everything after 5 s, which lets the writer go on, and records
// that it had to: rescued() then fails the test, instead of a hang.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

class StalledReader {
  public:
    // Reads `fd` (which it closes at the end): the first `first` bytes at
    // once, then nothing until resume().
    StalledReader(int fd, size_t first) : fd_(fd), first_(first) {
        thread_ = std::thread([this] { run(); });
    }
    // The end for reading of the FIFO at `path`, open without waiting for a
    // writer.
    static int fifo_reader(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) ADD_FAILURE() << "open " << path;
        return fd;
    }
    ~StalledReader() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            resumed_ = done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        ::close(fd_);
    }
    StalledReader(const StalledReader &) = delete;
    StalledReader &operator=(const StalledReader &) = delete;

    // From now on everything is read as it comes; returns once what the
    // pipe held has been read (at most 10 s).
    void resume() {
        std::unique_lock<std::mutex> lock(mu_);
        resumed_ = true;
        cv_.notify_all();
        const uint64_t idle = idle_;
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return idle_ > idle + 1 || ended_; });
    }
    // Waits (at most 10 s) until the writer has closed its end; what was
    // read in all.
    std::string until_end() {
        resume();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; });
        return taken_;
    }
    // Waits (at most 10 s) until at least `n` bytes have been read in all.
    std::string at_least(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return taken_.size() >= n || ended_; });
        return taken_;
    }
    bool rescued() const {
        std::lock_guard<std::mutex> lock(mu_);
        return rescued_;
    }

  private:
    // One read of what is there, waiting for it at most `ms`; false at the
    // end of the stream.
    bool read_some(int ms, size_t most) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            std::lock_guard<std::mutex> lock(mu_);
            ++idle_;
            cv_.notify_all();
            return true;
        }
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, std::min(most, sizeof buf));
        std::lock_guard<std::mutex> lock(mu_);
        if (n > 0) taken_.append(buf, static_cast<size_t>(n));
        // A FIFO that nobody writes yet reads as its end too: only an end
        // after something was read counts.
        if (n == 0 && (p.revents & POLLHUP) && !taken_.empty()) ended_ = true;
        cv_.notify_all();
        return !ended_;
    }
    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (done_ || taken_.size() >= first_) break;
            }
            if (!read_some(20, first_ - taken_.size())) return;
        }
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return resumed_; }))
                rescued_ = resumed_ = true;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (done_ || ended_) return;
            }
            if (!read_some(20, SIZE_MAX)) return;
        }
    }

    int fd_;
    size_t first_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t idle_ = 0;  // waits that found nothing to read
    bool resumed_ = false, done_ = false, ended_ = false, rescued_ = false;
    std::string taken_;
};
