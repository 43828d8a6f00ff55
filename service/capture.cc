// The service's capture file (--capture): a pcap capture of link type 147
// that bootvard writes itself, record by record, without ever waiting.
//
// A regular file takes each record in one write; a record that the disk
// cannot take whole is taken back, so that the file ends on its last whole
// record. A FIFO, a pipe or a socket is written without waiting for its
// reader: what the reader has not taken yet waits here, up to a bound, and
// is written when the reader can take more; beyond the bound whole records
// are dropped, said once per burst and counted.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "service/capture.h"
#include "service/log.h"
#include "common/writer/open_for_writing.h"
#include "common/writer/stream.h"
#include "service/tap.h"

namespace bvd {

namespace {

constexpr mts_capture_pcap_file kFileHeader = MTS_CAPTURE_PCAP_FILE_INIT;
constexpr uint64_t kFileHeaderBytes = sizeof kFileHeader;
// At the end, what waits for a stream's reader is written while the reader
// takes some at least this often.
constexpr int kClosePatienceMs = 100;
// While a FIFO has no reader yet, it is looked at again this often.
constexpr long kFifoPollNs = 20 * 1000 * 1000;

void pause_a_moment() {
    const timespec ts{0, kFifoPollNs};
    ::nanosleep(&ts, nullptr);
}


class Capture {
  public:
    Capture(std::string path, uint64_t max) : path_(std::move(path)), max_(max) {}
    ~Capture() { close(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    bool open(std::string &why, const std::function<bool()> &stopping) {
        if (path_ == "-" ? !open_standard_output(why) : !open_path(why, stopping)) return false;
        iovec header{const_cast<mts_capture_pcap_file *>(&kFileHeader), sizeof kFileHeader};
        const int e = stream_ ? put(&header, 1) : bvwrite::write_whole(fd_, &header, 1);
        if (e) {
            why = "--capture " + path_ + ": cannot write: " + std::strerror(e);
            return false;
        }
        written_ = kFileHeaderBytes;
        return true;
    }

    bool on() const { return fd_ >= 0; }

    void write(const tap::Record &r) {
        if (fd_ < 0) return;
        const uint64_t bytes = r.size();
        if (written_ + bytes > max_) {
            note(kLogWarning,
                 "capture %s reached its limit of %" PRIu64 " bytes (--capture-max-size); later "
                 "messages are not captured",
                 path_.c_str(), max_);
            close();
            return;
        }
        iovec parts[3];
        r.parts(parts);
        if (stream_) {
            const int e = put(parts, 3);
            if (e == 0) {
                written_ += bytes;
                ++records_;
            } else if (e == EAGAIN) {
                ++dropped_;
            }
            return;
        }
        if (const int e = bvwrite::write_whole(fd_, parts, 3)) {
            // A full disk: what the record left is taken back.
            const bool whole = ::ftruncate(fd_, start_ + static_cast<off_t>(written_)) == 0;
            note(kLogErr, "capture %s: cannot write: %s; capturing stops%s", path_.c_str(),
                 std::strerror(e), whole ? ", after the last whole record" : "");
            close();
            return;
        }
        written_ += bytes;
        ++records_;
    }

    CaptureFigures figures() const { return {path_, on(), records_, dropped_}; }

    // Writes what waits while the reader takes it, so that the stream ends
    // on a whole record, and closes. A reader that has stopped is given up
    // on after a moment without progress.
    void close() {
        if (fd_ < 0) return;
        if (stream_) {
            while (backlog_.flush(fd_, false) == EAGAIN) {
                struct pollfd p = {fd_, POLLOUT, 0};
                if (::poll(&p, 1, kClosePatienceMs) != 1) break;
            }
            tap::forget(fd_);
        }
        if (fd_ != STDOUT_FILENO) ::close(fd_);
        fd_ = -1;
    }

  private:
    // The path, as every writer of ours opens one; a FIFO without a reader
    // yet is looked at again for a while.
    bool open_path(std::string &why, const std::function<bool()> &stopping) {
        bvwrite::Opened o;
        char reason[bvwrite::kWhyCap];
        int e;
        for (int waited = 0;; waited += kFifoPollNs / 1000000) {
            e = bvwrite::open_for_writing(path_.c_str(), bvwrite::OpenAs::replace, false, &o, reason);
            if (e != ENXIO || waited >= kFifoReaderWaitMs) break;
            if (stopping && stopping()) {
                why = "--capture " + path_ + ": stopped while waiting for the FIFO's reader";
                return false;
            }
            pause_a_moment();
        }
        if (e) {
            why = "--capture " + path_ + ": cannot open: " + reason;
            if (e == ENXIO) why += "; none came within " + std::to_string(kFifoReaderWaitMs / 1000) + " s";
            return false;
        }
        fd_ = o.fd;
        stream_ = o.stream;
        return watch();
    }

    // Standard output, as it was given. A pipe is opened again without
    // waiting, so that its other users keep the descriptor they know.
    bool open_standard_output(std::string &why) {
        struct stat st;
        if (::fstat(STDOUT_FILENO, &st) != 0) {
            why = std::string("--capture -: ") + std::strerror(errno);
            return false;
        }
        fd_ = STDOUT_FILENO;
        stream_ = !S_ISREG(st.st_mode);
        if (!stream_) {
            start_ = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
            if (start_ < 0) start_ = 0;
            return true;
        }
        if (S_ISFIFO(st.st_mode)) {
            const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat again;
            if (fd >= 0 && ::fstat(fd, &again) == 0 && again.st_ino == st.st_ino &&
                again.st_dev == st.st_dev)
                fd_ = fd;
            else if (fd >= 0)
                ::close(fd);
        }
        if (fd_ == STDOUT_FILENO) {
            const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
            if (flags < 0 || ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
                why = std::string("--capture -: cannot write standard output without waiting: ") +
                      std::strerror(errno);
                return false;
            }
        }
        return watch();
    }

    // A stream's reader that can take more is written to from the
    // service's wait, and one that went away ends the capture at once. A
    // device that cannot be waited on (/dev/null) is written at each record.
    bool watch(uint32_t events = 0) {
        if (stream_) tap::watch(fd_, events, [this](uint32_t got) { ready(got); });
        return true;
    }

    void ready(uint32_t events) {
        const int e = backlog_.flush(fd_, false);
        if (e == 0 && (events & (EPOLLERR | EPOLLHUP)) != 0) {
            failed(EPIPE);
            return;
        }
        if (e == EAGAIN) return;
        if (e) {
            failed(e);
            return;
        }
        watch();
        told_burst();
    }

    // A record for the stream: 0, or the errno that ended it.
    int put(const iovec *parts, int count) {
        switch (backlog_.put(fd_, parts, count, false)) {
        case bvwrite::Stream::Put::written:
            told_burst();
            return 0;
        case bvwrite::Stream::Put::kept:
            watch(EPOLLOUT);
            return 0;
        case bvwrite::Stream::Put::dropped:
            if (backlog_.dropped_in_burst() == 1)
                note(kLogWarning,
                     "capture %s: its reader does not keep up; messages are not captured until "
                     "it reads again",
                     path_.c_str());
            return EAGAIN;
        case bvwrite::Stream::Put::failed:
            break;
        }
        const int e = backlog_.error();
        failed(e);
        return e;
    }

    void told_burst() {
        const uint64_t n = backlog_.dropped_in_burst();
        if (backlog_.end_burst())
            note(kLogWarning, "capture %s: %" PRIu64 " messages were not captured while its reader did not keep up",
                 path_.c_str(), n);
    }

    void failed(int e) {
        if (fd_ < 0) return;
        note(kLogErr, "capture %s: cannot write: %s; capturing stops", path_.c_str(),
             std::strerror(e));
        close();
    }

    std::string path_;
    uint64_t max_;
    int fd_ = -1;
    bool stream_ = false;
    off_t start_ = 0;       // a regular file's offset where the capture began
    uint64_t written_ = 0;  // bytes of the capture written (a stream: taken or waiting)
    uint64_t records_ = 0;  // records written (a stream: taken or waiting)
    uint64_t dropped_ = 0;  // records dropped as the reader did not keep up
    bvwrite::Stream backlog_;
};

std::unique_ptr<Capture> g_capture;

}  // namespace

bool capture_start(const std::string &path, uint64_t max_size, std::string &why,
                   const std::function<bool()> &stopping) {
    auto c = std::make_unique<Capture>(path, max_size);
    if (!c->open(why, stopping)) return false;
    g_capture = std::move(c);
    return true;
}

void capture_stop() { g_capture.reset(); }

std::optional<CaptureFigures> capture_figures() {
    if (!g_capture) return std::nullopt;
    return g_capture->figures();
}

namespace tap {

bool capture_on() { return g_capture && g_capture->on(); }
void capture_write(const Record &r) { g_capture->write(r); }

}  // namespace tap

}  // namespace bvd
