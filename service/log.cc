/*
 * Formats each log message on the stack, with note() passing its arguments through vnote().
 */
#include "service/log.h"

#include <cstdarg>
#include <cstdio>

#include <orlo_syslog.h>

namespace bvd {

void vnote(int severity, const char *format, va_list ap) {
    char text[1024];
    // Longer text is cut to 1023 bytes, still null-terminated.
    std::vsnprintf(text, sizeof text, format, ap);
    orlo_syslog(severity, "bootvard: %s", text);
}

void note(int severity, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vnote(severity, format, ap);
    va_end(ap);
}

}  // namespace bvd
