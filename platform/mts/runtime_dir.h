// Where the queues' sockets live: one directory of the user's, private to
// them, with one socket per open queue named for its address.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>

namespace mts {

// Room for a socket path; what fits a Unix socket address.
constexpr size_t kPathCap = sizeof(sockaddr_un::sun_path);

// Longest socket name below the directory: "/" + 8 hex digits + "." + up to
// 10 decimal digits.
constexpr size_t kSocketNameMax = 1 + 8 + 1 + 10;

// Finds the runtime directory (MTS_RUNTIME_DIR, else $XDG_RUNTIME_DIR/mts,
// else /tmp/mts-<uid>), creates it with mode 0700 when it is missing, and
// checks that it is a directory of the effective user that nobody else may
// enter. Writes its path, without a trailing slash, to dir (kPathCap bytes).
// 0, or an errno value: EPERM for a directory of another user or one open to
// group or others, ENOTDIR for something else than a directory,
// ENAMETOOLONG when socket paths below it would not fit a socket address.
int runtime_dir_prepare(char *dir);

// The socket path of address (node, sap) below dir, into path (kPathCap).
void socket_path(char *path, const char *dir, uint32_t node, uint32_t sap);

// Milliseconds per timeout unit: MTS_TIMEOUT_SCALE_MS, 1000 when it is unset
// or not a number from 1 to kMaxScaleMs.
constexpr uint32_t kDefaultScaleMs = 1000;
constexpr uint32_t kMaxScaleMs = 3600000;
uint32_t timeout_scale_ms();

}  // namespace mts
