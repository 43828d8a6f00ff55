// The logging sink of the fuzz programs: every line that passes the gate
// is rendered, so that a format and its arguments that do not agree are
// caught by the sanitizers.
#include <cstdarg>
#include <cstdio>

#include <orlo_syslog.h>

extern "C" int orlo_syslog(int severity, const char *format, ...) {
    (void)severity;
    char line[1024];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(line, sizeof line, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return n;
}
