// The calling thread's last failure in words: what failed, the path or the
// setting involved and the rule it broke. errno and mts_errno_get() keep the
// cause as a number; this is what a program shows a person.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mts {

constexpr size_t kErrorTextCap = 512;

// Replaces the thread's text (cut to fit kErrorTextCap - 1 bytes).
void set_error_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the thread's text with one that `make` writes from `args` only
// when the text is asked for: a failure that callers meet as a matter of
// course (a receive that does not wait and finds nothing) costs no
// formatting then.
using TextMaker = void (*)(char *out, size_t size, const uint32_t *args);
constexpr size_t kTextArgs = 3;
void set_error_text_later(TextMaker make, uint32_t a0, uint32_t a1, uint32_t a2);

// The thread's text; "" before its first failure.
const char *error_text();

}  // namespace mts
