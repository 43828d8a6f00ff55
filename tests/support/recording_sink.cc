/*
 * Defines orlo_syslog for the test programs, keeping each call in memory with its severity,
 * format, typed arguments and rendered text. The arguments are walked twice, by take_args for
 * their values and by vsnprintf for the text. The lines and the callback are process-wide, so they
 * carry over between tests until clear() resets both.
 */
#include "tests/support/recording_sink.h"

#include <cstdarg>
#include <cstdio>

#include <orlo_syslog.h>

namespace sink {

std::vector<Line> &lines() {
    static std::vector<Line> l;
    return l;
}

std::function<void()> &on_line() {
    static std::function<void()> f;
    return f;
}

void clear() {
    lines().clear();
    on_line() = nullptr;
}

}  // namespace sink

namespace {

// Walks the conversions of a printf format and takes one argument per
// conversion, as printf itself would.
std::vector<sink::Arg> take_args(const char *f, va_list ap) {
    std::vector<sink::Arg> args;
    for (; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '%') continue;
        while (*f && std::string("-+ #0123456789.hlzjt").find(*f) != std::string::npos) ++f;
        sink::Arg a{sink::Arg::Int, nullptr, {}, 0};
        switch (*f) {
        case 's':
            a.kind = sink::Arg::Text;
            a.ptr = va_arg(ap, const char *);
            a.text = a.ptr ? a.ptr : "(null)";
            break;
        case 'd':
        case 'i':
        case 'c':
            a.kind = sink::Arg::Int;
            a.value = va_arg(ap, int);
            break;
        case 'p':
            a.kind = sink::Arg::Ptr;
            a.value = reinterpret_cast<intptr_t>(va_arg(ap, void *));
            break;
        default:
            a.kind = sink::Arg::Uint;
            a.value = va_arg(ap, unsigned);
            break;
        }
        args.push_back(a);
        // A format that ends inside a conversion leaves f on the terminator, and the loop's own
        // step would go past it.
        if (!*f) break;
    }
    return args;
}

}  // namespace

extern "C" int orlo_syslog(int severity, const char *format, ...) {
    sink::Line line{severity, format, {}, {}};
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // take_args uses up ap, so vsnprintf needs a copy made before it.
    va_copy(copy, ap);
    line.args = take_args(format, ap);
    char buf[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    va_end(ap);
    // vsnprintf returns the full length even when it cuts the text: for 2000 characters n is 2000,
    // but 1023 are kept. An error gives an empty text.
    line.rendered.assign(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1) : 0);
    // The callback runs before the line is stored, so it does not find it in lines() yet.
    if (sink::on_line()) sink::on_line()();
    sink::lines().push_back(std::move(line));
    return n;
}
