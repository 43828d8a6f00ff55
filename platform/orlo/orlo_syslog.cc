// Logging sink of the host: one rendered line per call, written whole, and
// never waited with: a reader that does not keep up costs lines (counted and
// told with the next line that goes out), never the caller's time.
#include <orlo_syslog.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/writer/open_for_writing.h"
#include "common/writer/stream.h"

#define ORLO_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kSeverityMask = 7;  // syslog(3) priorities 0 to 7

// Lines that could not be written at once, since the last one that was:
// the next line that goes out is preceded by one that counts them.
std::atomic<uint64_t> g_left_out{0};

// Writes a line to `fd` without waiting for its reader; `where` names the
// destination for the count of the lines left out before it. 0, or an errno
// value (EAGAIN: left out and counted).
int deliver(int fd, const char *where, const char *line, size_t len) {
    if (const uint64_t n = g_left_out.load(std::memory_order_relaxed)) {
        char note[bvwrite::kWhyCap + 160];
        const int m = std::snprintf(note, sizeof note,
                                    "liborlo: %llu lines were left out: %s could not take them at "
                                    "once (its reader did not keep up)\n",
                                    static_cast<unsigned long long>(n), where);
        const size_t note_len = std::min(static_cast<size_t>(m), sizeof note - 1);
        if (int e = bvwrite::write_line_nowait(fd, note, note_len)) {
            if (e == EAGAIN) g_left_out.fetch_add(1, std::memory_order_relaxed);
            return e;
        }
        g_left_out.fetch_sub(n, std::memory_order_relaxed);
    }
    const int e = bvwrite::write_line_nowait(fd, line, len);
    if (e == EAGAIN) g_left_out.fetch_add(1, std::memory_order_relaxed);
    return e;
}

// ORLO_SYSLOG_FILE is opened again for every line, so that a log renamed
// away for rotation is followed by a new one. It is opened as every writer
// of ours opens a path it is given: never through a link, never a file of
// another user's, a new one of mode 0600, and a FIFO only while someone
// reads it (else the line is left out and counted).
int to_file(const char *file, const char *line, size_t len) {
    bvwrite::Opened o;
    char why[bvwrite::kWhyCap];
    int e = bvwrite::open_for_writing(file, bvwrite::OpenAs::append, false, &o, why);
    if (e == ENXIO) {
        g_left_out.fetch_add(1, std::memory_order_relaxed);
        return EAGAIN;
    }
    if (e) return e;
    char where[sizeof ORLO_SYSLOG_FILE_ENV + 4096];
    std::snprintf(where, sizeof where, "%s=%s", ORLO_SYSLOG_FILE_ENV, file);
    e = deliver(o.fd, where, line, len);
    ::close(o.fd);
    return e;
}

// `line` holds `len` characters and room for one more: the newline takes
// the place of the NUL while the line is written.
int emit(int severity, char *line, size_t len) {
    line[len] = '\n';
    const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV);
    const int e = file && *file ? to_file(file, line, len + 1)
                                : deliver(STDERR_FILENO, "standard error", line, len + 1);
    line[len] = '\0';
    const char *fwd = std::getenv(ORLO_SYSLOG_FORWARD_ENV);
    if (fwd && std::strcmp(fwd, "1") == 0) ::syslog(severity & kSeverityMask, "%s", line);
    if (!e) return 0;
    errno = e;
    return -1;
}

}  // namespace

extern "C" ORLO_EXPORT int orlo_syslog(int severity, const char *format, ...) {
    if (!format) {
        errno = EINVAL;
        return -1;
    }
    // Most lines fit here; a longer one is rendered again into a block of
    // its own size.
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small - 1, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n);
    if (len < sizeof small - 1) return emit(severity, small, len) == 0 ? n : -1;

    std::unique_ptr<char[]> big(new (std::nothrow) char[len + 2]);
    if (!big) {
        errno = ENOMEM;
        return -1;
    }
    va_start(ap, format);
    std::vsnprintf(big.get(), len + 1, format, ap);
    va_end(ap);
    return emit(severity, big.get(), len) == 0 ? n : -1;
}
