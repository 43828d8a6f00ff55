#include "settings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "error_text.h"
#include "mts.h"

static_assert(mts::kMinKeepBytes == MTS_MAX_PAYLOAD);

namespace mts {

namespace {

// One whole decimal number from min to max: digits only, no sign, no
// spaces, no suffix.
bool parse(const char *text, uint64_t min, uint64_t max, uint64_t *out) {
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (max - digit) / 10) return false;  // beyond max, and maybe beyond 64 bits
        v = v * 10 + digit;
    }
    if (p == text || *p != '\0' || v < min) return false;
    *out = v;
    return true;
}

// A setting's value or its default; false (with the error text) when it is
// set to something else than a number in its range.
bool read_one(const char *name, const char *unit, uint64_t min, uint64_t max, uint64_t *value) {
    const char *text = std::getenv(name);
    if (!text || !*text) return true;
    if (parse(text, min, max, value)) return true;
    set_error_text("%s=%s is not valid: it must be a whole number of %s from %" PRIu64
                   " to %" PRIu64,
                   name, text, unit, min, max);
    return false;
}

}  // namespace

int settings_read(Settings *out) {
    Settings s;
    uint64_t scale = s.scale_ms;
    if (!read_one("MTS_TIMEOUT_SCALE_MS", "milliseconds", 1, kMaxScaleMs, &scale) ||
        !read_one("MTS_KEEP_MAX_MESSAGES", "messages", 1, kMaxKeepMessages, &s.keep_messages) ||
        !read_one("MTS_KEEP_MAX_BYTES", "bytes", kMinKeepBytes, kMaxKeepBytes, &s.keep_bytes))
        return EINVAL;
    s.scale_ms = static_cast<uint32_t>(scale);
    *out = s;
    return 0;
}

}  // namespace mts
