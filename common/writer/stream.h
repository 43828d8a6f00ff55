// Writing records into a pipe, a FIFO or a socket without ever waiting for
// its reader: what the reader has not taken yet waits here, up to a bound,
// and beyond it whole records are dropped and counted. So a reader that
// stops costs records, never the writer's time, and what it reads is always
// a sequence of whole records.
//
// Also the one-line writes of a log to standard error or a FIFO, which wait
// for nobody either.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace bvwrite {

class Stream {
  public:
    // What a stream holds back at most while its reader does not keep up:
    // room for a few of the largest records.
    static constexpr size_t kDefaultBacklog = 256 * 1024;

    explicit Stream(size_t backlog = kDefaultBacklog) : cap_(backlog) {}
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    enum class Put : unsigned char {
        written,  // the record went out whole
        kept,     // it waits, whole or in part, for the reader
        dropped,  // it does not fit what waits already: gone, and counted
        failed,   // the descriptor cannot be written (the reader left): see error()
    };

    // Offers one record, made of `count` parts, to the non-blocking
    // descriptor `fd`, after what waits from before. SIGPIPE is held back
    // while it writes when `hold_sigpipe` (for a process that has not
    // ignored it), so that a reader going away fails the write instead of
    // ending the process.
    Put put(int fd, const iovec *parts, int count, bool hold_sigpipe);
    // Writes what waits. 0 when nothing waits any more, EAGAIN while
    // something does, or the errno of a failure.
    int flush(int fd, bool hold_sigpipe);

    bool pending() const { return len_ > 0; }
    // Lets go of what waits, unwritten (a forked child's copy of its
    // parent's).
    void forget() { head_ = len_ = 0; }
    int error() const { return error_; }
    // Records dropped, in all and since the reader last took everything.
    uint64_t dropped() const { return dropped_; }
    uint64_t dropped_in_burst() const { return burst_; }
    // Ends a burst of drops (once its count has been told): true when there
    // was one.
    bool end_burst();

  private:
    bool keep(const iovec *parts, int count, size_t skip, size_t total);

    size_t cap_;
    unsigned char *buf_ = nullptr;  // made at the first need
    size_t head_ = 0, len_ = 0;
    uint64_t dropped_ = 0, burst_ = 0;
    int error_ = 0;
};

// writev() that holds SIGPIPE back for the calling thread while it writes
// when `hold_sigpipe`; a SIGPIPE that the write raised is taken away again,
// one that was pending before is left. Its result, with errno.
ssize_t write_parts(int fd, const iovec *parts, int count, bool hold_sigpipe);

// Writes all of `count` parts to `fd` (a regular file, or a descriptor that
// may wait), going on after a part written in part; 0, or the errno of the
// failure. The parts are used up.
int write_whole(int fd, iovec *parts, int count);

// Writes one line to `fd` without waiting for its reader: 0 when it went
// out whole, EAGAIN when nothing could be written at once (the line is not
// written), or the errno of another failure. A regular file is written as
// usual. A line longer than a pipe takes at once may be cut if its reader
// stops just then.
int write_line_nowait(int fd, const char *line, size_t len);

}  // namespace bvwrite
