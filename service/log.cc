#include "log.h"

#include <cstdarg>
#include <cstdio>

#include "orlo_syslog.h"

namespace bvd {

void note(int severity, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    orlo_syslog(severity, "bootvard: %s", text);
}

}  // namespace bvd
