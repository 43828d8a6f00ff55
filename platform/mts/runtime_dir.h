// Where the queues' sockets live: one directory of the user's, private to
// them, with one socket per open queue named for its address.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

namespace mts {

// Room for a socket path; what fits a Unix socket address.
constexpr size_t kPathCap = sizeof(sockaddr_un::sun_path);

// Longest socket name below the directory: "/" + 8 hex digits + "." + up to
// 10 decimal digits.
constexpr size_t kSocketNameMax = 1 + 8 + 1 + 10;

// What chose the runtime directory, for the texts that name it.
enum class DirChoice : uint8_t {
    MtsRuntimeDir,  // MTS_RUNTIME_DIR
    XdgRuntimeDir,  // $XDG_RUNTIME_DIR/mts
    RootDefault,    // /run/mts, for root
    RunUser,        // /run/user/<uid>/mts, the user's own under /run/user
};

struct RuntimeDir {
    char path[kPathCap] = {};  // without a trailing slash
    DirChoice choice = DirChoice::MtsRuntimeDir;
    // Shared with a group: the directory belongs to root, has mode 0750 and
    // that group. A queue of root's binds its socket there for the group
    // (mode 0660) when the process serves the group (MTS_RUNTIME_GROUP),
    // else for root alone (0600). For a member, who may enter but not
    // write, the directory is `foreign`: its queues bind no socket and hear
    // only the answers to their own requests.
    bool shared = false;
    bool foreign = false;
    gid_t group = 0;
};

// The choice in words, e.g. "set by MTS_RUNTIME_DIR".
const char *choice_text(DirChoice choice);

// Finds the runtime directory: MTS_RUNTIME_DIR, else $XDG_RUNTIME_DIR/mts,
// else /run/mts for root, else /run/user/<uid>/mts when /run/user/<uid> is
// the user's own. Creates it with mode 0700 when it is missing (only its
// last component), or, for root serving a group (`serve_group`, with
// `group` set), with mode 0750 and that group, which it also gives a
// directory of root's that it finds there when that one is empty and named
// mts (EPERM for any other not shared with the group yet). Then checks that
// it is a directory, not a link, and either belongs to the effective user
// with mode 0700 (root: or 0750, shared with its group), or belongs to
// root, has mode 0750 and a group the process is in. 0, or an errno value with the error text set: EPERM for a
// directory of another user or of another mode, ENOTDIR for a link or
// something else than a directory, ENOENT when there is no place of the
// user's own, ENAMETOOLONG when socket paths below it would not fit a socket
// address, or what creating it failed with.
int runtime_dir_prepare(RuntimeDir *dir, bool serve_group, gid_t group);

// The socket path of address (node, sap) below dir, into path (kPathCap).
void socket_path(char *path, const char *dir, uint32_t node, uint32_t sap);

// The Unix socket address of path, which fits: the runtime directory was
// measured when the queue opened.
void socket_address(sockaddr_un *a, const char *path);

}  // namespace mts
