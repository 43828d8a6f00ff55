#include "platform/mts/error_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace mts {

namespace {
thread_local char t_text[kErrorTextCap];
}  // namespace

void set_error_text(const char *format, ...) {
    // Formatting must not change errno, which the caller sets afterwards or
    // has already set.
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(t_text, sizeof t_text, format, ap);
    va_end(ap);
    errno = saved;
}

const char *error_text() { return t_text; }

}  // namespace mts
