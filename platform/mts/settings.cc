#include "platform/mts/settings.h"

#include <grp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/mts/error_text.h"
#include <mts.h>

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

// MTS_RUNTIME_GROUP: a group's name, or its number.
bool read_group(Settings *s) {
    const char *text = std::getenv("MTS_RUNTIME_GROUP");
    if (!text || !*text) return true;
    uint64_t number = 0;
    if (parse(text, 0, UINT32_MAX - 1, &number)) {
        s->group = static_cast<gid_t>(number);
    } else {
        struct group g, *found = nullptr;
        char buf[4096];
        if (getgrnam_r(text, &g, buf, sizeof buf, &found) != 0 || !found) {
            set_error_text("MTS_RUNTIME_GROUP=%s is not valid: there is no such group", text);
            return false;
        }
        s->group = found->gr_gid;
    }
    s->serve_group = true;
    return true;
}

}  // namespace

int settings_read(Settings *out) {
    Settings s;
    uint64_t scale = s.scale_ms;
    if (!read_one("MTS_TIMEOUT_SCALE_MS", "milliseconds", 1, kMaxScaleMs, &scale) ||
        !read_one("MTS_KEEP_MAX_MESSAGES", "messages", 1, kMaxKeepMessages, &s.keep_messages) ||
        !read_one("MTS_KEEP_MAX_BYTES", "bytes", kMinKeepBytes, kMaxKeepBytes, &s.keep_bytes) ||
        !read_group(&s))
        return EINVAL;
    s.scale_ms = static_cast<uint32_t>(scale);
    *out = s;
    return 0;
}

}  // namespace mts
