#include "runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_text.h"

namespace mts {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kSharedMode = 0750;  // root's, entered by its group
constexpr mode_t kForeignAccess = 0077;
constexpr char kRootDefault[] = "/run/mts";
constexpr char kRunUser[] = "/run/user";
constexpr char kRule[] = "it must belong to the user, have mode 0700 and not be a symbolic link "
                        "(or belong to root and be shared with one of the user's groups: "
                        "mode 0750)";

bool set(const char *v) { return v && *v; }

unsigned uid_of_user() { return static_cast<unsigned>(geteuid()); }

// Whether the process is in group g (its effective or a supplementary one).
bool in_group(gid_t g) {
    if (getegid() == g) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    gid_t *list = static_cast<gid_t *>(std::malloc(sizeof(gid_t) * static_cast<size_t>(n)));
    if (!list) return false;
    const int got = getgroups(n, list);
    bool found = false;
    for (int i = 0; i < got && !found; ++i) found = list[i] == g;
    std::free(list);
    return found;
}

// Root serving a group: its directory gets that group and mode 0750. The
// group is changed only when it differs (see share_with_group in queue.cc).
int give_to_group(const char *path, const char *why, gid_t group) {
    struct stat st;
    const bool regroup = lstat(path, &st) != 0 || st.st_gid != group;
    if ((regroup && chown(path, static_cast<uid_t>(-1), group) != 0) || chmod(path, kSharedMode) != 0) {
        const int e = errno;
        set_error_text("cannot share runtime directory %s (%s) with group %u: %s", path, why,
                       static_cast<unsigned>(group), std::strerror(e));
        return e;
    }
    return 0;
}

// Where the directory should be, and snprintf's count of its path. 0, or an
// errno value with the error text when there is no place of the user's own.
int choose(RuntimeDir *dir, int *len) {
    const char *env = std::getenv("MTS_RUNTIME_DIR");
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (set(env)) {
        dir->choice = DirChoice::MtsRuntimeDir;
        *len = std::snprintf(dir->path, kPathCap, "%s", env);
        return 0;
    }
    if (set(xdg)) {
        dir->choice = DirChoice::XdgRuntimeDir;
        *len = std::snprintf(dir->path, kPathCap, "%s/mts", xdg);
        return 0;
    }
    if (geteuid() == 0) {
        dir->choice = DirChoice::RootDefault;
        *len = std::snprintf(dir->path, kPathCap, "%s", kRootDefault);
        return 0;
    }
    // The user's own directory below /run/user, where a login manager makes
    // one, even when the environment does not name it (su, cron, services).
    char own[kPathCap];
    std::snprintf(own, sizeof own, "%s/%u", kRunUser, uid_of_user());
    struct stat st;
    const char *why = nullptr;
    int e = 0;
    if (lstat(own, &st) != 0) {
        why = "does not exist";
        e = ENOENT;
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
               (st.st_mode & kForeignAccess) != 0) {
        why = "is not a private directory of the user's own";
        e = EPERM;
    }
    if (e != 0) {
        set_error_text("no runtime directory for uid %u: MTS_RUNTIME_DIR and XDG_RUNTIME_DIR are "
                       "unset and %s %s; set MTS_RUNTIME_DIR to a directory of the user's own",
                       uid_of_user(), own, why);
        return e;
    }
    dir->choice = DirChoice::RunUser;
    *len = std::snprintf(dir->path, kPathCap, "%s/mts", own);
    return 0;
}

}  // namespace

const char *choice_text(DirChoice choice) {
    switch (choice) {
    case DirChoice::MtsRuntimeDir:
        return "set by MTS_RUNTIME_DIR";
    case DirChoice::XdgRuntimeDir:
        return "from XDG_RUNTIME_DIR; MTS_RUNTIME_DIR is unset";
    case DirChoice::RootDefault:
        return "the default for root; MTS_RUNTIME_DIR and XDG_RUNTIME_DIR are unset";
    case DirChoice::RunUser:
        return "the user's own below /run/user; MTS_RUNTIME_DIR and XDG_RUNTIME_DIR are unset";
    }
    return "";
}

int runtime_dir_prepare(RuntimeDir *dir, bool serve_group, gid_t group) {
    dir->shared = dir->foreign = false;
    dir->group = 0;
    serve_group = serve_group && geteuid() == 0;
    int n = 0;
    if (int e = choose(dir, &n)) return e;
    char *path = dir->path;
    const char *why = choice_text(dir->choice);
    const bool cut = n < 0 || static_cast<size_t>(n) >= kPathCap;
    size_t len = strnlen(path, kPathCap);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    if (cut || len + kSocketNameMax >= kPathCap) {
        set_error_text("runtime directory %s (%s) is too long: socket paths below it must fit a "
                       "Unix socket address, which leaves it %zu characters",
                       path, why, kPathCap - 1 - kSocketNameMax);
        return ENAMETOOLONG;
    }

    if (mkdir(path, kDirMode) == 0) {
        if (serve_group) {
            if (int e = give_to_group(path, why, group)) return e;
        } else if (chmod(path, kDirMode) != 0) {
            // The umask may have taken bits that the owner needs.
            const int e = errno;
            set_error_text("cannot set mode 0700 on runtime directory %s (%s): %s", path, why,
                           std::strerror(e));
            return e;
        }
    } else if (errno != EEXIST) {
        const int e = errno;
        set_error_text("cannot create runtime directory %s (%s): %s; set MTS_RUNTIME_DIR to a "
                       "directory of the user's own",
                       path, why, std::strerror(e));
        return e;
    }
    // lstat: a symbolic link in place of the directory is refused, whoever
    // made it; it could lead anywhere.
    struct stat st;
    if (lstat(path, &st) != 0) {
        const int e = errno;
        set_error_text("cannot examine runtime directory %s (%s): %s", path, why,
                       std::strerror(e));
        return e;
    }
    if (S_ISLNK(st.st_mode)) {
        set_error_text("runtime directory %s (%s) is a symbolic link: %s", path, why, kRule);
        return ENOTDIR;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_error_text("runtime directory %s (%s) is not a directory: %s", path, why, kRule);
        return ENOTDIR;
    }
    const mode_t mode = st.st_mode & 07777;
    if (st.st_uid == 0 && geteuid() != 0) {
        // Root's directory, shared with a group of ours: entered, never
        // written.
        if (mode == kSharedMode && in_group(st.st_gid)) {
            dir->foreign = true;
            dir->group = st.st_gid;
            return 0;
        }
        if (mode == kSharedMode) {
            set_error_text("runtime directory %s (%s) belongs to root and is shared with group "
                           "%u, which uid %u is not in: %s",
                           path, why, static_cast<unsigned>(st.st_gid), uid_of_user(), kRule);
            return EPERM;
        }
    }
    if (st.st_uid != geteuid()) {
        set_error_text("runtime directory %s (%s) belongs to uid %u, not to uid %u: %s", path, why,
                       static_cast<unsigned>(st.st_uid), uid_of_user(), kRule);
        return EPERM;
    }
    if (serve_group && (mode != kSharedMode || st.st_gid != group)) {
        if (mode != kDirMode && mode != kSharedMode) {
            set_error_text("runtime directory %s (%s) has mode %04o: %s", path, why,
                           static_cast<unsigned>(mode), kRule);
            return EPERM;
        }
        if (int e = give_to_group(path, why, group)) return e;
        dir->shared = true;
        dir->group = group;
        return 0;
    }
    if (mode == kSharedMode && geteuid() == 0) {
        dir->shared = true;
        dir->group = st.st_gid;
        return 0;
    }
    if (mode != kDirMode) {
        set_error_text("runtime directory %s (%s) has mode %04o: %s", path, why,
                       static_cast<unsigned>(mode), kRule);
        return EPERM;
    }
    return 0;
}

void socket_path(char *path, const char *dir, uint32_t node, uint32_t sap) {
    std::snprintf(path, kPathCap, "%s/%08x.%u", dir, static_cast<unsigned>(node),
                  static_cast<unsigned>(sap));
}

}  // namespace mts
