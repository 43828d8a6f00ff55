// Logging sink: renders each line printf-style to standard error.
#include "orlo_syslog.h"

#include <cstdarg>
#include <cstdio>

extern "C" int orlo_syslog(int severity, const char *format, ...) {
    (void)severity;
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return n;
}
