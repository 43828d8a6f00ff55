// The diagnostic catalogue: every line the library writes is one of the
// exported message records, gated by its facility's level and sent to the
// platform's sink.
#pragma once

#include <cstdint>

#include <bootvar.h>
#include <orlo_syslog.h>

namespace bv {

// The gate: a line is written only when its facility's current level is at
// least its severity. The level is read afresh each time, from the record
// the message points to, so a value the program stores at run time counts.
inline bool log_passes(const syslog_msg_rec &m) {
    return static_cast<uint8_t>(m.fac->level) >= static_cast<uint8_t>(m.severity);
}

// The facility name in upper case, in a buffer of the calling thread's.
const char *fac_upper(const char *name);

// Writes one line that has passed the gate: the severity, the format, then
// the facility text and the severity again (consumed by the format's
// "<<%%%s-%d-" prefix), then the message's own arguments. Out of line and
// cold: the paths that log are failures, and keeping the sink's call out of
// them leaves the hot path its registers.
template <class... Args>
[[gnu::cold, gnu::noinline]] void log_emit(const syslog_msg_rec &m, Args... args) {
    const int severity = static_cast<uint8_t>(m.severity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    orlo_syslog(severity, m.format, fac_upper(m.fac->name), severity, args...);
#pragma GCC diagnostic pop
}

}  // namespace bv

// Emits catalogue message `rec`. Its arguments are evaluated only when the
// line passes the gate, so a suppressed line costs two loads and a compare.
#define BV_LOG(rec, ...)                                                 \
    do {                                                                 \
        if (::bv::log_passes(rec)) [[unlikely]]                          \
            ::bv::log_emit(rec, __VA_ARGS__);                            \
    } while (0)
