// The capture file of MTS_CAPTURE, written without libpcap: the classic
// pcap format is two fixed headers, and writing it here keeps libmts's
// dependencies at the C library and spares a process that captures the
// loading of libpcap and everything it links. Readers (bootvarctl decode,
// Wireshark) read it with libpcap.
//
// Each record is one writev() on a descriptor opened with O_APPEND: it
// reaches the file at once, whole and after the others, also when several
// processes append to one file. Into a FIFO, SIGPIPE is held back while a
// record is written, so that a reader going away ends the capture and not
// the process.
#include "capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "error_text.h"

namespace mts {

namespace capture_detail {
std::atomic<bool> g_on{false};
}  // namespace capture_detail

namespace {

// The classic pcap file header and record header, in the writer's byte
// order (the magic tells a reader which).
struct FileHeader {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(FileHeader) == 24);

struct RecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;
    uint32_t orig_len;
};
static_assert(sizeof(RecordHeader) == 16);

constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;  // microsecond timestamps
constexpr FileHeader kFileHeader{kPcapMagic, 2, 4, 0, 0, MTS_CAPTURE_SNAPLEN, MTS_CAPTURE_LINKTYPE};

struct Capture {
    std::mutex mu;
    bool decided = false;  // MTS_CAPTURE was read (and, when set, opened)
    int fd = -1;
    bool pipe = false;     // a FIFO or socket: writes can raise SIGPIPE
    uint64_t size = 0;     // the file's size as this process knows it
    uint64_t max = kDefaultCaptureMax;
};

Capture g_capture;

int write_all(int fd, iovec *iov, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto done = static_cast<size_t>(n);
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

// Writes with SIGPIPE held back for this thread; a SIGPIPE that the write
// raised is taken away again, one that was pending before is left.
int write_to_pipe(int fd, iovec *iov, int count) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    const int e = write_all(fd, iov, count);
    if (e == EPIPE && !was_pending) {
        const timespec none{};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return e;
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
// under a lock, so that processes starting together write it once; a file
// that holds anything else than a capture of ours is left alone.
int prepare_file(int fd, const char *path, uint64_t *size) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    int e = 0;
    struct stat st;
    FileHeader have{};
    if (::fstat(fd, &st) != 0) {
        e = errno;
    } else if (st.st_size == 0) {
        iovec iov{const_cast<FileHeader *>(&kFileHeader), sizeof kFileHeader};
        e = write_all(fd, &iov, 1);
        *size = sizeof kFileHeader;
    } else if (::pread(fd, &have, sizeof have, 0) != static_cast<ssize_t>(sizeof have) ||
               have.magic != kPcapMagic || have.linktype != MTS_CAPTURE_LINKTYPE) {
        set_error_text("MTS_CAPTURE=%s: the file holds something else than a capture of MTS "
                       "messages; it is left as it is (remove it, or name another file)",
                       path);
        e = EINVAL;
        ::flock(fd, LOCK_UN);
        return e;
    } else {
        *size = static_cast<uint64_t>(st.st_size);
    }
    ::flock(fd, LOCK_UN);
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
    // A file is read too, for the header of what it holds already; a FIFO
    // only written, so that the capture waits for its reader and learns when
    // the reader has gone.
    struct stat st;
    const bool stream = ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
    const int fd =
        ::open(path, (stream ? O_WRONLY : O_RDWR | O_CREAT) | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        set_error_text("MTS_CAPTURE=%s: cannot open the capture file: %s", path, std::strerror(e));
        return e;
    }
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        set_error_text("MTS_CAPTURE=%s: %s", path, std::strerror(e));
        return e;
    }
    uint64_t size = 0;
    const bool regular = S_ISREG(st.st_mode);
    const bool pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    int e = 0;
    if (regular) {
        e = prepare_file(fd, path, &size);
    } else {
        // A FIFO or a device starts a stream of its own: the header first.
        iovec iov{const_cast<FileHeader *>(&kFileHeader), sizeof kFileHeader};
        e = pipe ? write_to_pipe(fd, &iov, 1) : write_all(fd, &iov, 1);
        size = sizeof kFileHeader;
        if (e)
            set_error_text("MTS_CAPTURE=%s: cannot write the capture: %s", path, std::strerror(e));
    }
    if (e) {
        ::close(fd);
        return e;
    }
    c.fd = fd;
    c.pipe = pipe;
    c.size = size;
    c.max = max;
    c.decided = true;
    // A fork never happens while another thread writes a record, so that the
    // child finds the lock free.
    pthread_atfork([] { g_capture.mu.lock(); }, [] { g_capture.mu.unlock(); },
                   [] { g_capture.mu.unlock(); });
    capture_detail::g_on.store(true, std::memory_order_relaxed);
    return 0;
}

namespace capture_detail {

void record(unsigned direction, uint32_t src_node, uint32_t src_sap, uint32_t dst_node,
            uint32_t dst_sap, const WireHeader &h, const void *payload, uint32_t len, int error) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t caplen = MTS_CAPTURE_HDR_LEN + len;
    RecordHeader rec{static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000),
                     caplen, caplen};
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
        if (c.size + bytes > c.max) {
            // Full: the file ends with the last whole record.
            stop_locked(c);
        } else if ((c.pipe ? write_to_pipe(c.fd, iov, count) : write_all(c.fd, iov, count)) != 0) {
            // Nobody reads any more, or the disk is full: capturing ends, the
            // process goes on.
            stop_locked(c);
        } else {
            c.size += bytes;
        }
    }
    errno = saved;
}

}  // namespace capture_detail

}  // namespace mts
