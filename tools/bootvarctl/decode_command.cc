// bootvarctl decode: reads a capture and prints its messages, also while it
// grows: a follower notices a capture that was replaced (renamed over,
// removed and made again) or started again (emptied and written anew, even
// past where it had been read) and reads the new one from its start.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/capture/capture_file.h"
#include "tools/bootvarctl/commands.h"
#include "common/capture/decode.h"
#include "common/capture/decode_output.h"
#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"

namespace bvctl {

namespace {

constexpr size_t kFlushAt = 64 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// How long a follower waits before it looks again.
constexpr long kFollowPauseNs = 100 * 1000 * 1000;
// The last bytes read, which a follower finds again in the file before it
// believes that what follows them belongs to the same capture.
constexpr size_t kTail = 64;

Report decode_failure(const std::string &file, int exit, const std::string &why) {
    return failure("decode", exit, why, file);
}

void pause_a_moment() {
    struct timespec ts = {0, kFollowPauseNs};
    ::nanosleep(&ts, nullptr);
}

// One capture being read, and what has been printed of it.
class Reader {
  public:
    Reader(const std::string &file, bool follow, Format format)
        : file_(file), stdin_(file.empty() || file == "-"), follow_(follow), format_(format) {}
    ~Reader() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int run() {
        if (int exit = open()) return exit;
        for (;;) {
            if (int exit = print_whole_records(); exit >= 0) return exit;
            const ssize_t got = read_more();
            if (got > 0) continue;
            if (got < 0) {
                const int e = errno;
                if (!flush()) return kExitOutput;
                return emit(decode_failure(file_, capture_.started() ? kExitService : kExitUsage,
                                           std::string("cannot read it: ") + std::strerror(e)),
                            format_);
            }
            if (!flush()) return kExitOutput;
            if (!follow_) return at_end();
            // The writer has not got further: wait, and look whether the
            // capture is still the one being read.
            pause_a_moment();
            if (int exit = look_again(); exit >= 0) return exit;
        }
    }

  private:
    int open() {
        if (stdin_) {
            fd_ = STDIN_FILENO;
            follow_ = false;  // a stream has no end to wait at
            if (::isatty(fd_))
                note(format_, "decode: reading a capture from standard input (end it with "
                              "Ctrl-D, or name a FILE)");
            return kExitOk;
        }
        fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return emit(decode_failure(file_, kExitUsage,
                                       std::string("cannot open it: ") + std::strerror(errno)),
                        format_);
        struct stat st;
        if (::fstat(fd_, &st) == 0) {
            // Only a regular file can grow under a reader; a pipe, FIFO or
            // device is read while it delivers, and lines go out at once.
            follow_ = follow_ && S_ISREG(st.st_mode);
            live_ = follow_ || !S_ISREG(st.st_mode);
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        return kExitOk;
    }

    // Prints every record that the bytes read so far hold whole: -1 when it
    // needs more, else the exit status.
    int print_whole_records() {
        for (;;) {
            size_t used = 0;
            bvdecode::Record record;
            const auto step = capture_.next(
                std::span<const uint8_t>(buf_).subspan(start_), used, record);
            start_ += used;
            switch (step) {
            case bvdecode::CaptureFile::Step::record:
                if (!print(record)) return kExitOutput;
                continue;
            case bvdecode::CaptureFile::Step::more:
                // What has been read is kept from its first unread byte on.
                if (start_ > 0 && start_ >= buf_.size() / 2) {
                    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
                    start_ = 0;
                }
                return -1;
            case bvdecode::CaptureFile::Step::fault:
                break;
            }
            if (!flush()) return kExitOutput;
            // A follower may have read across the start of a new capture.
            if (follow_ && rewritten()) {
                start_over("the capture was started again; reading it from its start");
                continue;
            }
            using Fault = bvdecode::CaptureFile::Fault;
            switch (capture_.fault()) {
            case Fault::not_a_capture:
                return emit(decode_failure(file_, kExitUsage,
                                           "cannot read it as a capture: " + capture_.what()),
                            format_);
            case Fault::other_linktype:
                return emit(decode_failure(file_, kExitUsage, capture_.what()), format_);
            default:
                return emit(decode_failure(file_, kExitService,
                                           "the capture cannot be read on: " + capture_.what()),
                            format_);
            }
        }
    }

    // Reads what the file has beyond what has been read: the count, 0 at
    // its end, -1 on an error. A follower then makes sure that the bytes
    // before them are still those it read before.
    ssize_t read_more() {
        const size_t have = buf_.size();
        buf_.resize(have + kReadSize);
        ssize_t got;
        do got = ::read(fd_, buf_.data() + have, kReadSize);
        while (got < 0 && errno == EINTR);
        buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0) return got;
        if (follow_ && rewritten()) {
            start_over("the capture was started again; reading it from its start");
            return 1;
        }
        const auto n = static_cast<size_t>(got);
        keep_tail(std::span<const uint8_t>(buf_).subspan(have, n));
        read_ += n;
        return got;
    }

    int at_end() {
        if (!capture_.started())
            return emit(decode_failure(file_, kExitUsage,
                                       buf_.empty() ? "cannot read it as a capture: it is empty"
                                                    : "cannot read it as a capture: it ends "
                                                      "within its header"),
                        format_);
        if (start_ < buf_.size())
            return emit(decode_failure(file_, kExitService, "the capture ends inside a record"),
                        format_);
        return kExitOk;
    }

    // At the end of a followed file: whether it is still the capture that
    // was being read. -1 to go on, else the exit status.
    int look_again() {
        struct stat at_path, open_one;
        if (::stat(file_.c_str(), &at_path) == 0 &&
            (at_path.st_dev != dev_ || at_path.st_ino != ino_)) {
            // Only a regular file takes the place of one: opened without
            // waiting, so that a FIFO put there cannot hold decode up.
            const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat st;
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                ::close(fd_);
                fd_ = fd;
                dev_ = st.st_dev;
                ino_ = st.st_ino;
                start_over("the capture was replaced; reading the new one from its start");
                return -1;
            }
            if (fd >= 0) ::close(fd);
        }
        if (::fstat(fd_, &open_one) == 0 && static_cast<uint64_t>(open_one.st_size) < read_) {
            start_over("the capture was started again; reading it from its start");
            return -1;
        }
        if (rewritten()) start_over("the capture was started again; reading it from its start");
        return -1;
    }

    // Whether the last bytes read are no longer where they were read: the
    // file was emptied and written again.
    bool rewritten() {
        if (tail_len_ == 0) return false;
        std::array<uint8_t, kTail> now;
        const auto at = static_cast<off_t>(read_ - tail_len_);
        ssize_t got;
        do got = ::pread(fd_, now.data(), tail_len_, at);
        while (got < 0 && errno == EINTR);
        return got != static_cast<ssize_t>(tail_len_) ||
               std::memcmp(now.data(), tail_.data(), tail_len_) != 0;
    }

    void keep_tail(std::span<const uint8_t> fresh) {
        if (fresh.size() >= kTail) {
            std::memcpy(tail_.data(), fresh.data() + fresh.size() - kTail, kTail);
            tail_len_ = kTail;
            return;
        }
        const size_t keep = std::min(tail_len_, kTail - fresh.size());
        std::memmove(tail_.data(), tail_.data() + tail_len_ - keep, keep);
        std::memcpy(tail_.data() + keep, fresh.data(), fresh.size());
        tail_len_ = keep + fresh.size();
    }

    // Reads the capture again from its start, its messages numbered from 1.
    void start_over(const char *why) {
        note(format_, "decode " + file_ + ": " + why);
        ::lseek(fd_, 0, SEEK_SET);
        buf_.clear();
        start_ = 0;
        read_ = 0;
        tail_len_ = 0;
        capture_ = bvdecode::CaptureFile();
        number_ = 0;
        pairing_ = bvdecode::Pairing();
    }

    bool print(const bvdecode::Record &record) {
        ++number_;
        const bvdecode::Message m = bvdecode::decode_record(record);
        const auto pair = pairing_.see(number_, record.time, m);
        switch (format_) {
        case Format::quiet:
        case Format::value:
            return true;
        case Format::json:
            out_ += json_line(bvdecode::json_of(number_, record.time, m, pair));
            break;
        case Format::text:
            out_ += bvdecode::text_line(number_, record.time, m, pair);
            break;
        }
        out_ += '\n';
        return live_ || out_.size() >= kFlushAt ? flush() : true;
    }

    bool flush() {
        if (out_.empty()) return true;
        const bool ok = write_out(out_);
        out_.clear();
        return ok;
    }

    std::string file_;
    bool stdin_;
    bool follow_;
    bool live_ = true;
    Format format_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;

    std::vector<uint8_t> buf_;  // read and not yet taken, from start_ on
    size_t start_ = 0;
    uint64_t read_ = 0;         // where the next read begins in the file
    std::array<uint8_t, kTail> tail_{};
    size_t tail_len_ = 0;

    bvdecode::CaptureFile capture_;
    uint64_t number_ = 0;
    bvdecode::Pairing pairing_;
    std::string out_;
};

}  // namespace

int Runner::decode(const Step &s, bool) {
    const Format f = format();
    const std::string &file = s.text("FILE");
    if (f == Format::value)
        return emit(decode_failure(file, kExitUsage,
                                   "--value-only: a capture has no one value; use --json"),
                    f);
    Reader reader(file, s.flag("--follow"), f);
    return reader.run();
}

}  // namespace bvctl
