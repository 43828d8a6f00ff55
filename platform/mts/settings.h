// What the environment sets for a queue: read when the queue opens, and
// refused then, with a text that names the variable, when it makes no sense.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace mts {

// Milliseconds per receive-timeout unit (MTS_TIMEOUT_SCALE_MS).
constexpr uint32_t kDefaultScaleMs = 1000;
constexpr uint32_t kMaxScaleMs = 3600000;

// What a queue keeps at most while no receive takes it
// (MTS_KEEP_MAX_MESSAGES, MTS_KEEP_MAX_BYTES of payload). The byte limit is
// never below one largest message, so that any message can be kept.
constexpr uint64_t kDefaultKeepMessages = 4096;
constexpr uint64_t kMaxKeepMessages = uint64_t{1} << 24;
constexpr uint64_t kDefaultKeepBytes = uint64_t{16} << 20;
constexpr uint64_t kMinKeepBytes = 65536;  // MTS_MAX_PAYLOAD
constexpr uint64_t kMaxKeepBytes = uint64_t{1} << 40;

struct Settings {
    uint32_t scale_ms = kDefaultScaleMs;
    uint64_t keep_messages = kDefaultKeepMessages;
    uint64_t keep_bytes = kDefaultKeepBytes;
    // MTS_RUNTIME_GROUP: the group that a root process serves through its
    // runtime directory (see runtime_dir.h).
    bool serve_group = false;
    gid_t group = 0;
};

// Reads every setting; an unset or empty variable gives its default. 0, or
// EINVAL with the error text set.
int settings_read(Settings *out);

}  // namespace mts
