// The capture file of MTS_CAPTURE, written without libpcap: the classic
// pcap format is two fixed headers (mts_capture.h), and writing it here
// keeps libmts's dependencies at the C library and spares a process that
// captures the loading of libpcap and everything it links. bootvarctl
// decode and Wireshark read it as any pcap file.
//
// A capture never holds the process up. A regular file is appended to by
// one writev() a record, on a descriptor opened with O_APPEND, under a lock
// of the file that no process waits for long: so several processes can
// write one file, its size limit holds for the file, and a record that
// the disk cannot take is taken back, so that the file ends on a whole
// record. Into a FIFO, records are written without waiting: what its reader
// has not taken yet waits in the process, up to a bound, and beyond it
// whole records are dropped and counted.
#include "platform/mts/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/mts/error_text.h"
#include "common/writer/open_for_writing.h"
#include "common/writer/stream.h"

namespace mts {

namespace capture_detail {
std::atomic<bool> g_on{false};
}  // namespace capture_detail

namespace {

constexpr mts_capture_pcap_file kFileHeader = MTS_CAPTURE_PCAP_FILE_INIT;

// How long a record waits for the file's lock, held by another process
// while it writes one: long enough for any record, short enough that a
// holder that has stopped (SIGSTOP, a debugger) costs others records, not
// their time. While the lock could not be had, records do not wait for it.
constexpr int64_t kLockWaitNs = 20 * 1000 * 1000;
constexpr int64_t kLockPauseNs = 50 * 1000;
// The file's lock when it is empty, for its header, is waited for longer.
constexpr int64_t kHeaderLockWaitNs = 1000 * 1000 * 1000;

struct Capture {
    std::mutex mu;
    bool decided = false;  // MTS_CAPTURE was read (and, when set, opened)
    int fd = -1;
    bool stream = false;   // a FIFO or a device, written as a stream of its own
    bool pipe = false;     // a FIFO: writes can raise SIGPIPE
    uint64_t size = 0;     // a stream's bytes written so far
    uint64_t max = kDefaultCaptureMax;
    bvwrite::Stream *backlog = nullptr;  // a FIFO's records that its reader has not taken
    bool dropping = false;  // records are being dropped (a lock or a reader that does not keep up)
    uint64_t dropped = 0;   // since the drops began
    char path[256] = {};    // for the lines that say why capturing stops or drops
};

Capture g_capture;

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One line on standard error, as the queue's drops are told: libmts has no
// log of its own. It never waits for standard error's reader.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    char line[kErrorTextCap];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n <= 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    (void)bvwrite::write_line_nowait(STDERR_FILENO, line, len);
}

// The file's lock: a POSIX record lock, which is the process's own (a forked
// child does not share its parent's), waited for at most `wait_ns`.
bool lock_file(int fd, int64_t wait_ns) {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    const int64_t until = now_ns() + wait_ns;
    for (;;) {
        if (::fcntl(fd, F_SETLK, &l) == 0) return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
        if (now_ns() >= until) return false;
        const timespec pause{0, kLockPauseNs};
        ::nanosleep(&pause, nullptr);
    }
}

void unlock_file(int fd) {
    struct flock l{};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &l);
}


// The limit of MTS_CAPTURE_MAX_SIZE, or the default.
bool read_max(uint64_t *out) {
    const char *text = std::getenv("MTS_CAPTURE_MAX_SIZE");
    if (!text || !*text) return true;
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (v > (kMaxCaptureMax - digit) / 10) break;
        v = v * 10 + digit;
    }
    if (p == text || *p != '\0' || v < kMinCaptureMax) {
        set_error_text("MTS_CAPTURE_MAX_SIZE=%s is not valid: it must be a whole number of bytes "
                       "from %" PRIu64 " to %" PRIu64,
                       text, kMinCaptureMax, kMaxCaptureMax);
        return false;
    }
    *out = v;
    return true;
}

// A regular file is appended to: it gets the file header when it is empty,
// under its lock, so that processes starting together write it once; a
// file that holds anything else than a capture of ours is left alone.
int prepare_file(int fd, const char *path) {
    if (!lock_file(fd, kHeaderLockWaitNs)) {
        const int e = errno == EACCES || errno == EAGAIN || errno == EINTR ? EAGAIN : errno;
        set_error_text("MTS_CAPTURE=%s: cannot take the capture file's lock: %s", path,
                       e == EAGAIN ? "another process keeps it" : std::strerror(e));
        return e;
    }
    int e = 0;
    struct stat st;
    mts_capture_pcap_file have{};
    if (::fstat(fd, &st) != 0) {
        e = errno;
    } else if (st.st_size == 0) {
        iovec iov{const_cast<mts_capture_pcap_file *>(&kFileHeader), sizeof kFileHeader};
        e = bvwrite::write_whole(fd, &iov, 1);
    } else if (::pread(fd, &have, sizeof have, 0) != static_cast<ssize_t>(sizeof have) ||
               have.magic != kFileHeader.magic || have.linktype != MTS_CAPTURE_LINKTYPE) {
        set_error_text("MTS_CAPTURE=%s: the file holds something else than a capture of MTS "
                       "messages; it is left as it is (remove it, or name another file)",
                       path);
        unlock_file(fd);
        return EINVAL;
    }
    unlock_file(fd);
    if (e)
        set_error_text("MTS_CAPTURE=%s: cannot write the capture file: %s", path, std::strerror(e));
    return e;
}

// Called with the lock held: no more records.
void stop_locked(Capture &c) {
    capture_detail::g_on.store(false, std::memory_order_relaxed);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

// A record dropped: the first of a burst is said.
void dropped_locked(Capture &c, const char *why) {
    if (!c.dropping)
        say("libmts: capture %s: %s; records are dropped until it can be written again", c.path,
            why);
    c.dropping = true;
    ++c.dropped;
}

// A record written after drops ends their burst.
void written_locked(Capture &c) {
    if (!c.dropping) return;
    say("libmts: capture %s: %" PRIu64 " records were dropped", c.path, c.dropped);
    c.dropping = false;
    c.dropped = 0;
}

// A regular file, under its lock: the file's size says whether the record
// fits, and where it begins, so that a record the disk could not take whole
// is taken back.
void record_in_file(Capture &c, iovec *iov, int count, uint64_t bytes) {
    if (!lock_file(c.fd, c.dropping ? 0 : kLockWaitNs)) {
        dropped_locked(c, "another process keeps the file locked");
        return;
    }
    struct stat st;
    if (::fstat(c.fd, &st) != 0) {
        const int e = errno;
        unlock_file(c.fd);
        say("libmts: capture %s: %s; capturing stops", c.path, std::strerror(e));
        stop_locked(c);
        return;
    }
    const auto start = static_cast<uint64_t>(st.st_size);
    if (start + bytes > c.max) {
        unlock_file(c.fd);
        say("libmts: capture %s reached its limit of %" PRIu64
            " bytes (MTS_CAPTURE_MAX_SIZE); later messages are not captured",
            c.path, c.max);
        stop_locked(c);
        return;
    }
    if (const int e = bvwrite::write_whole(c.fd, iov, count)) {
        // The disk is full: the file ends with the last whole record.
        const bool whole = ::ftruncate(c.fd, static_cast<off_t>(start)) == 0;
        unlock_file(c.fd);
        say("libmts: capture %s: cannot write: %s; capturing stops%s", c.path, std::strerror(e),
            whole ? ", after the last whole record" : "");
        stop_locked(c);
        return;
    }
    unlock_file(c.fd);
    written_locked(c);
}

// A FIFO or a device: the process's own stream, whose reader is never
// waited for.
void record_in_stream(Capture &c, const iovec *iov, int count, uint64_t bytes) {
    if (c.size + bytes > c.max) {
        say("libmts: capture %s reached its limit of %" PRIu64
            " bytes (MTS_CAPTURE_MAX_SIZE); later messages are not captured",
            c.path, c.max);
        stop_locked(c);
        return;
    }
    switch (c.backlog->put(c.fd, iov, count, c.pipe)) {
    case bvwrite::Stream::Put::written:
    case bvwrite::Stream::Put::kept:
        c.size += bytes;
        if (!c.backlog->pending()) written_locked(c);
        return;
    case bvwrite::Stream::Put::dropped:
        dropped_locked(c, "its reader does not keep up");
        return;
    case bvwrite::Stream::Put::failed:
        say("libmts: capture %s: cannot write: %s; capturing stops", c.path,
            std::strerror(c.backlog->error()));
        stop_locked(c);
        return;
    }
}

// What waits for a FIFO's reader when the process exits is written while
// the reader takes it, so that the stream ends on a whole record; a reader
// that has stopped is given up on after a moment without progress.
constexpr int kExitPatienceMs = 100;

__attribute__((destructor)) void flush_at_exit() {
    Capture &c = g_capture;
    if (!c.mu.try_lock()) return;  // a thread in the middle of a record: left as it is
    while (c.fd >= 0 && c.backlog && c.backlog->pending()) {
        struct pollfd p = {c.fd, POLLOUT, 0};
        if (::poll(&p, 1, kExitPatienceMs) != 1) break;
        const int e = c.backlog->flush(c.fd, c.pipe);
        if (e != 0 && e != EAGAIN) break;
    }
    if (c.fd >= 0 && c.backlog && !c.backlog->pending()) written_locked(c);
    c.mu.unlock();
}

}  // namespace

int capture_start() {
    Capture &c = g_capture;
    std::lock_guard<std::mutex> g(c.mu);
    if (c.decided) return 0;
    const char *path = std::getenv("MTS_CAPTURE");
    if (!path || !*path) {
        c.decided = true;
        return 0;
    }
    uint64_t max = kDefaultCaptureMax;
    if (!read_max(&max)) return EINVAL;
    // A file is read too, for the header of what it holds already. The path
    // is opened as every writer of ours opens one: never through a link,
    // never another user's file, a new file of mode 0600, and a FIFO only
    // while its reader is there, so that an open never waits.
    bvwrite::Opened o;
    char why[bvwrite::kWhyCap];
    if (const int e = bvwrite::open_for_writing(path, bvwrite::OpenAs::append, true, &o, why)) {
        set_error_text("MTS_CAPTURE=%s: cannot open the capture file: %s", path, why);
        return e;
    }
    std::snprintf(c.path, sizeof c.path, "%s", path);
    c.stream = o.stream;
    c.pipe = S_ISFIFO(o.st.st_mode);
    c.fd = o.fd;
    c.max = max;
    c.size = 0;
    int e = 0;
    if (!c.stream) {
        e = prepare_file(c.fd, path);
    } else {
        // A FIFO or a device starts a stream of its own: the header first.
        c.backlog = new (std::nothrow) bvwrite::Stream();
        iovec iov{const_cast<mts_capture_pcap_file *>(&kFileHeader), sizeof kFileHeader};
        if (!c.backlog) e = ENOMEM;
        else if (c.backlog->put(c.fd, &iov, 1, c.pipe) == bvwrite::Stream::Put::failed) e = c.backlog->error();
        c.size = sizeof kFileHeader;
        if (e)
            set_error_text("MTS_CAPTURE=%s: cannot write the capture: %s", path, std::strerror(e));
    }
    if (e) {
        ::close(c.fd);
        c.fd = -1;
        delete c.backlog;
        c.backlog = nullptr;
        return e;
    }
    c.decided = true;
    // A fork never happens while another thread writes a record, so that the
    // child finds the lock free. What waits for a FIFO's reader is the
    // parent's to write; the child does not write it a second time.
    pthread_atfork([] { g_capture.mu.lock(); }, [] { g_capture.mu.unlock(); },
                   [] {
                       if (g_capture.backlog) g_capture.backlog->forget();
                       g_capture.mu.unlock();
                   });
    capture_detail::g_on.store(true, std::memory_order_relaxed);
    return 0;
}

namespace capture_detail {

void record(unsigned direction, uint32_t src_node, uint32_t src_sap, uint32_t dst_node,
            uint32_t dst_sap, const WireHeader &h, const void *payload, uint32_t len, int error) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t caplen = MTS_CAPTURE_HDR_LEN + len;
    mts_capture_pcap_record rec = mts_capture_pcap_record_make(
        static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000), caplen);
    const mts_capture_hdr ch =
        mts_capture_hdr_make(direction, src_node, src_sap, dst_node, dst_sap, h.opcode, h.token,
                             (h.flags & kFlagResponse) != 0, static_cast<unsigned>(error));
    iovec iov[3] = {{&rec, sizeof rec},
                    {const_cast<mts_capture_hdr *>(&ch), sizeof ch},
                    {const_cast<void *>(payload), len}};
    const int count = len ? 3 : 2;
    const uint64_t bytes = sizeof rec + caplen;

    Capture &c = g_capture;
    const int saved = errno;  // the caller's errno tells its own outcome
    std::lock_guard<std::mutex> g(c.mu);
    if (c.fd >= 0) {
        if (c.stream) record_in_stream(c, iov, count, bytes);
        else record_in_file(c, iov, count, bytes);
    }
    errno = saved;
}

}  // namespace capture_detail

}  // namespace mts
