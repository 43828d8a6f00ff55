/*
 * Sends records and log lines to descriptors whose reader may be slow or gone. A record passed to
 * put() first lets flush() push out the older bytes, then goes straight to the descriptor, and
 * keep() stores what was not taken in one buffer that the next put() or flush() continues from.
 * Any write error other than EAGAIN is remembered in the stream and ends its use. The line writer
 * keeps no state between calls and gives up after a short wait instead.
 */
#include "common/writer/stream.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bvwrite {

namespace {

// The rest of a line that a pipe took only in part is waited for this long
// at most, so that the line is not cut by a reader that is merely slow.
constexpr int kLineRestMs = 50;

// The monotonic clock keeps a change of the system time from stretching or cutting the wait in
// write_line_nowait().
int64_t now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ssize_t write_parts(int fd, const iovec *parts, int count, bool hold_sigpipe) {
    if (!hold_sigpipe) {
        ssize_t n;
        do n = ::writev(fd, parts, count);
        while (n < 0 && errno == EINTR);
        return n;
    }
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    // Read after blocking and before the write, so that a SIGPIPE already waiting can be told from
    // one this write raises.
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ssize_t n;
    do n = ::writev(fd, parts, count);
    while (n < 0 && errno == EINTR);
    const int e = errno;
    if (n < 0 && e == EPIPE && !was_pending) {
        const timespec none{};
        // The zero timeout makes this return at once even if no signal is there. It must run
        // before the old mask is restored, or the pending SIGPIPE would be delivered then.
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return n;
}

int write_whole(int fd, iovec *iov, int count) {
    while (count > 0) {
        const ssize_t n = write_parts(fd, iov, count, false);
        if (n < 0) return errno;
        auto done = static_cast<size_t>(n);
        // With parts of 10 and 20 bytes and 15 written, the first part is passed over, done
        // becomes 5, and the second goes on at its byte 5 with 15 left. Empty parts are passed
        // over as well.
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

Stream::~Stream() { std::free(buf_); }

bool Stream::keep(const iovec *parts, int count, size_t skip, size_t total) {
    const size_t need = total - skip;
    // Checked before anything is copied, so a refusal leaves the waiting bytes as they were.
    if (len_ + need > cap_) return false;
    if (!buf_) {
        buf_ = static_cast<unsigned char *>(std::malloc(cap_));
        if (!buf_) return false;
    }
    // The waiting bytes move to the front only when the tail lacks room: with cap_ 100, head_ 60,
    // len_ 30 and need 20, the end would be 110, so the 30 bytes go to offset 0. The ranges may
    // overlap, hence memmove.
    if (head_ + len_ + need > cap_) {
        std::memmove(buf_, buf_ + head_, len_);
        head_ = 0;
    }
    unsigned char *at = buf_ + head_ + len_;
    for (int i = 0; i < count; ++i) {
        const auto *p = static_cast<const unsigned char *>(parts[i].iov_base);
        size_t n = parts[i].iov_len;
        if (skip >= n) {
            skip -= n;
            continue;
        }
        p += skip;
        n -= skip;
        skip = 0;
        std::memcpy(at, p, n);
        at += n;
    }
    len_ += need;
    return true;
}

int Stream::flush(int fd, bool hold_sigpipe) {
    // A failure sticks: later calls return it without touching the descriptor.
    if (error_) return error_;
    while (len_ > 0) {
        const iovec rest{buf_ + head_, len_};
        const ssize_t n = write_parts(fd, &rest, 1, hold_sigpipe);
        if (n < 0) {
            if (errno == EAGAIN) return EAGAIN;
            return error_ = errno;
        }
        head_ += static_cast<size_t>(n);
        len_ -= static_cast<size_t>(n);
    }
    head_ = 0;
    return 0;
}

Stream::Put Stream::put(int fd, const iovec *parts, int count, bool hold_sigpipe) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    const int f = flush(fd, hold_sigpipe);
    if (f != 0 && f != EAGAIN) return Put::failed;
    // A direct write is allowed only when nothing waits; otherwise the new record would overtake
    // older bytes or land inside a half-sent one.
    if (len_ == 0) {
        ssize_t n = write_parts(fd, parts, count, hold_sigpipe);
        if (n < 0) {
            if (errno != EAGAIN) {
                error_ = errno;
                return Put::failed;
            }
            n = 0;
        }
        const auto done = static_cast<size_t>(n);
        if (done == total) return Put::written;
        // The reader has the record's beginning: its rest must follow, or
        // the stream is broken.
        if (keep(parts, count, done, total)) return Put::kept;
        // A record of which nothing went out can still be dropped whole. After a partial write the
        // error is made to stick, so no later record follows the fragment.
        if (done > 0) {
            error_ = ENOMEM;
            return Put::failed;
        }
    } else if (keep(parts, count, 0, total)) {
        return Put::kept;
    }
    ++dropped_;
    ++burst_;
    return Put::dropped;
}

bool Stream::end_burst() {
    if (burst_ == 0) return false;
    burst_ = 0;
    return true;
}

int write_line_nowait(int fd, const char *line, size_t len) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    iovec iov{const_cast<char *>(line), len};
    // A file takes what it is given without a reader.
    if (S_ISREG(st.st_mode)) return write_whole(fd, &iov, 1);
    ssize_t n;
    // Offset -1 means the current file position, as with writev().
    do n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        // A descriptor that cannot be asked not to wait (a terminal): written
        // only when it has room now.
        struct pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) return EAGAIN;
        do n = ::write(fd, line, len);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) return errno;
    if (static_cast<size_t>(n) == len) return 0;
    // One deadline covers all the remaining pieces, so a reader that takes a few bytes at a time
    // cannot extend the wait.
    const int64_t until = now_ms() + kLineRestMs;
    size_t done = static_cast<size_t>(n);
    while (done < len) {
        const int64_t left = until - now_ms();
        struct pollfd p = {fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return EAGAIN;
        iov = {const_cast<char *>(line + done), len - done};
        do n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EOPNOTSUPP && errno != EINVAL) return errno;
        if (n < 0 && errno != EAGAIN) n = ::write(fd, line + done, len - done);
        if (n > 0) done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace bvwrite
