// The calling thread's last failure in words: what failed, the path or the
// setting involved and the rule it broke. errno and mts_errno_get() keep the
// cause as a number; this is what a program shows a person.
#pragma once

#include <cstddef>

namespace mts {

constexpr size_t kErrorTextCap = 512;

// Replaces the thread's text (cut to fit kErrorTextCap - 1 bytes).
void set_error_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The thread's text; "" before its first failure.
const char *error_text();

}  // namespace mts
