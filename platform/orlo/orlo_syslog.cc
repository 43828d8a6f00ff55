// Logging sink of the host: one rendered line per call, written whole.
#include "orlo_syslog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define ORLO_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kSeverityMask = 7;  // syslog(3) priorities 0 to 7

// Writes the line in as few writes as the descriptor allows: one, unless
// it takes a part only.
int write_line(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// `line` holds `len` characters and room for one more: the newline takes
// the place of the NUL while the line is written.
int emit(int severity, char *line, size_t len) {
    char *buf = line;
    buf[len] = '\n';
    int rc;
    const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV);
    if (file && *file) {
        int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            rc = -1;
        } else {
            rc = write_line(fd, buf, len + 1);
            int err = errno;
            ::close(fd);
            errno = err;
        }
    } else {
        rc = write_line(STDERR_FILENO, buf, len + 1);
    }
    buf[len] = '\0';
    const char *fwd = std::getenv(ORLO_SYSLOG_FORWARD_ENV);
    if (fwd && std::strcmp(fwd, "1") == 0) {
        int err = errno;
        ::syslog(severity & kSeverityMask, "%s", line);
        errno = err;
    }
    return rc;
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
