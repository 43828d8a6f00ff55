#include "service/side_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bvd {

int open_side_socket(const std::string &path, const MonitorAccess &access, const char *what,
                     std::string &why) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        why = std::string(what) + " " + path + " is too long for a socket address";
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = std::string(what) + " " + path + " is taken by something else than a socket";
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool group = access.group.has_value();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *access.group) != 0) ||
        ::chmod(path.c_str(), group ? 0660 : 0600) != 0 || ::listen(fd, 8) != 0) {
        why = std::string("cannot open ") + what + " " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        return -1;
    }
    return fd;
}

}  // namespace bvd
