#include "platform/mts/error_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace mts {

namespace {
thread_local char t_text[kErrorTextCap];
// While set, the text is still to be made from t_args.
thread_local TextMaker t_maker = nullptr;
thread_local uint32_t t_args[kTextArgs];
}  // namespace

void set_error_text(const char *format, ...) {
    // Formatting must not change errno, which the caller sets afterwards or
    // has already set.
    const int saved = errno;
    t_maker = nullptr;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(t_text, sizeof t_text, format, ap);
    va_end(ap);
    errno = saved;
}

void set_error_text_later(TextMaker make, uint32_t a0, uint32_t a1, uint32_t a2) {
    t_maker = make;
    t_args[0] = a0;
    t_args[1] = a1;
    t_args[2] = a2;
}

const char *error_text() {
    if (t_maker) {
        const int saved = errno;
        t_maker(t_text, sizeof t_text, t_args);
        t_maker = nullptr;
        errno = saved;
    }
    return t_text;
}

}  // namespace mts
