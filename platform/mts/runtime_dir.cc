#include "runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mts {

namespace {
constexpr mode_t kDirMode = 0700;
constexpr mode_t kForeignAccess = 0077;

bool set(const char *v) { return v && *v; }
}  // namespace

int runtime_dir_prepare(char *dir) {
    const char *env = std::getenv("MTS_RUNTIME_DIR");
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (set(env)) n = std::snprintf(dir, kPathCap, "%s", env);
    else if (set(xdg)) n = std::snprintf(dir, kPathCap, "%s/mts", xdg);
    else n = std::snprintf(dir, kPathCap, "/tmp/mts-%u", static_cast<unsigned>(geteuid()));
    if (n < 0 || static_cast<size_t>(n) >= kPathCap) return ENAMETOOLONG;
    size_t len = static_cast<size_t>(n);
    while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';
    if (len + kSocketNameMax >= kPathCap) return ENAMETOOLONG;

    if (mkdir(dir, kDirMode) == 0) {
        // The umask may have taken bits that the owner needs.
        if (chmod(dir, kDirMode) != 0) return errno;
    } else if (errno != EEXIST) {
        return errno;
    }
    // lstat: a symbolic link in place of the directory is refused, whoever
    // made it; it could lead anywhere.
    struct stat st;
    if (lstat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid()) return EPERM;
    if ((st.st_mode & kForeignAccess) != 0) return EPERM;
    return 0;
}

void socket_path(char *path, const char *dir, uint32_t node, uint32_t sap) {
    std::snprintf(path, kPathCap, "%s/%08x.%u", dir, static_cast<unsigned>(node),
                  static_cast<unsigned>(sap));
}

uint32_t timeout_scale_ms() {
    const char *v = std::getenv("MTS_TIMEOUT_SCALE_MS");
    if (!set(v)) return kDefaultScaleMs;
    const int saved = errno;
    char *end = nullptr;
    errno = 0;
    const unsigned long ms = std::strtoul(v, &end, 10);
    const bool ok = errno == 0 && *end == '\0' && *v != '-' && ms >= 1 && ms <= kMaxScaleMs;
    errno = saved;
    return ok ? static_cast<uint32_t>(ms) : kDefaultScaleMs;
}

}  // namespace mts
