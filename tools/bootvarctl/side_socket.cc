/*
 * Joins the queue's runtime directory and a socket name into a path and connects to it. The caller
 * owns the returned descriptor and closes it; each failure gives -1 and a reason ready to print.
 */
#include "tools/bootvarctl/side_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mts.h>

namespace bvctl {

int connect_beside_service(int queue, const std::string &name, const char *doing, std::string &why) {
    char dir[4096];
    if (mts_runtime_dir_get(queue, dir, sizeof dir) != 0) {
        why = std::string("no runtime directory: ") + mts_error_text();
        return -1;
    }
    const std::string path = std::string(dir) + "/" + name;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equal length is refused too: the zeroed address must keep one byte as the path's terminator.
    if (path.size() >= sizeof a.sun_path) {
        why = path + " is too long a socket path";
        return -1;
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    // Saved at once, since building the message or closing may change errno.
    const int e = errno;
    why = std::string("cannot ") + doing + " bootvard at " + path + " (" + std::strerror(e) + ")";
    if (e == ENOENT || e == ECONNREFUSED) why += ": no bootvard serves runtime directory " + std::string(dir);
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace bvctl
