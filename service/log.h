// bootvard's log lines, through the platform's logging sink.
#pragma once

#include <cstdarg>

namespace bvd {

inline constexpr int kLogErr = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogInfo = 6;

// One line "bootvard: <text>" at the given syslog severity.
void note(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vnote(int severity, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace bvd
