#include "platform/mts/runtime_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mts/error_text.h"
#include "common/writer/open_for_writing.h"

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

constexpr char kAboveRule[] = "every folder above it must belong to the user or to root and be "
                              "writable by no one else, unless its sticky bit is set";

bool set(const char *v) { return v && *v; }

unsigned uid_of_user() { return static_cast<unsigned>(geteuid()); }

// A group as a reader knows it: "bootvar (gid 1004)", or the number alone
// when the system has no name for it.
void group_text(gid_t g, char *out, size_t size) {
    struct group entry;
    struct group *found = nullptr;
    char names[1024];
    if (getgrgid_r(g, &entry, names, sizeof names, &found) == 0 && found)
        std::snprintf(out, size, "%s (gid %u)", found->gr_name, static_cast<unsigned>(g));
    else
        std::snprintf(out, size, "%u", static_cast<unsigned>(g));
}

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
// group is changed only when it differs (see share_with_group in listener.cc).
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

// The name of the runtime directory that the transport's defaults and a
// service manager's (RuntimeDirectory=mts) give it.
constexpr char kOwnName[] = "mts";

// Root serving a group finds its directory there already, not shared with
// that group: it is given to the group only when nothing in it could be
// shown to the members, that is when it is empty and has the transport's
// own name (as a service manager makes it, mode 0700, before the service
// starts). Any other directory of root's may hold what root keeps from
// others; it is refused, and left as it is. The directory is looked at and
// changed through one descriptor, so that what was found empty is what is
// changed.
int share_existing(const char *path, const char *why, gid_t group, const struct stat &st) {
    const char *slash = std::strrchr(path, '/');
    const bool own_name = std::strcmp(slash ? slash + 1 : path, kOwnName) == 0;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        const int e = fd < 0 ? errno : EAGAIN;
        if (fd >= 0) close(fd);
        set_error_text("cannot share runtime directory %s (%s) with group %u: %s", path, why,
                       static_cast<unsigned>(group),
                       e == EAGAIN ? "it was replaced while it was looked at" : std::strerror(e));
        return e;
    }
    long entries = -1;
    const int listed = dup(fd);
    if (DIR *d = listed >= 0 ? fdopendir(listed) : nullptr) {
        entries = 0;
        while (const dirent *ent = readdir(d))
            if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) ++entries;
        closedir(d);
    } else if (listed >= 0) {
        close(listed);
    }
    if (!own_name || entries != 0) {
        char what[96];
        if (entries < 0)
            std::snprintf(what, sizeof what, "cannot be listed");
        else if (!own_name && entries == 0)
            std::snprintf(what, sizeof what, "is not named %s", kOwnName);
        else
            std::snprintf(what, sizeof what, "%s%s%sholds %ld entr%s", own_name ? "" : "is not named ",
                          own_name ? "" : kOwnName, own_name ? "" : " and ", entries,
                          entries == 1 ? "y" : "ies");
        set_error_text("runtime directory %s (%s) has mode %04o and group %u, not group %u and mode "
                       "0750, and %s: the transport shares with a group only a directory that it "
                       "makes, or an empty one named %s (as a service manager makes it), so that "
                       "nothing root keeps there is shown to the group; give it group %u and mode "
                       "0750, or remove it",
                       path, why, static_cast<unsigned>(st.st_mode & 07777),
                       static_cast<unsigned>(st.st_gid), static_cast<unsigned>(group), what, kOwnName,
                       static_cast<unsigned>(group));
        close(fd);
        return EPERM;
    }
    int e = 0;
    if ((st.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0) ||
        fchmod(fd, kSharedMode) != 0) {
        e = errno;
        set_error_text("cannot share runtime directory %s (%s) with group %u: %s", path, why,
                       static_cast<unsigned>(group), std::strerror(e));
    }
    close(fd);
    return e;
}

// Links followed at most on the way to the directory, as the kernel does.
constexpr int kMaxLinks = 40;

// Why others may change a folder, for the text that refuses it.
void folder_owner_text(const struct stat &st, char *out, size_t cap) {
    if (st.st_uid != geteuid() && st.st_uid != 0)
        std::snprintf(out, cap, "which belongs to uid %u", static_cast<unsigned>(st.st_uid));
    else
        std::snprintf(out, cap, "which %s may write, without the sticky bit",
                      (st.st_mode & S_IWOTH) ? "everyone" : "its group");
}

// Every folder on the way to the runtime directory is one that only the
// user and root may change (or whose sticky bit keeps others from renaming
// what is not theirs, as /tmp's): else whoever may rename entries there
// could put a directory of theirs in the runtime directory's place between
// the transport's checks and its use, and requests, answers and reply keys
// would go there. Sockets are reached by path, so the check is of the path
// as the kernel follows it, link by link; a link that the walk passes must
// belong to the user or to root. 0, or EPERM with the error text set.
// Whatever cannot be looked at is left to the steps that use the path.
int check_folders_above(const char *path, const char *why) {
    char todo[2 * PATH_MAX + 2];
    char cur[PATH_MAX] = "/";
    size_t cur_len = 1;
    // The folders above the runtime directory, from the root down.
    const char *last = std::strrchr(path, '/');
    if (path[0] != '/') {
        if (!getcwd(todo, PATH_MAX)) return 0;
        const size_t n = std::strlen(todo);
        const size_t rest = last ? static_cast<size_t>(last - path) : 0;
        if (n + 1 + rest >= sizeof todo) return 0;
        todo[n] = '/';
        std::memcpy(todo + n + 1, path, rest);
        todo[n + 1 + rest] = '\0';
    } else {
        const size_t rest = static_cast<size_t>(last - path);
        std::memcpy(todo, path, rest);
        todo[rest] = '\0';
    }
    int links = 0;
    size_t at = 0;
    for (;;) {
        while (todo[at] == '/') ++at;
        if (!todo[at]) return 0;
        size_t end = at;
        while (todo[end] && todo[end] != '/') ++end;
        const size_t n = end - at;
        if (n == 1 && todo[at] == '.') {
            at = end;
            continue;
        }
        if (n == 2 && todo[at] == '.' && todo[at + 1] == '.') {
            // cur holds no link: its parent is a folder already looked at.
            while (cur_len > 1 && cur[cur_len - 1] != '/') --cur_len;
            if (cur_len > 1) --cur_len;
            cur[cur_len] = '\0';
            at = end;
            continue;
        }
        char next[PATH_MAX];
        if (std::snprintf(next, sizeof next, "%s%s%.*s", cur, cur_len > 1 ? "/" : "",
                          static_cast<int>(n), todo + at) >= static_cast<int>(sizeof next))
            return 0;
        struct stat st;
        if (lstat(next, &st) != 0) return 0;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t len = readlink(next, target, sizeof target - 1);
            if (st.st_uid != geteuid() && st.st_uid != 0) {
                set_error_text("runtime directory %s (%s) is reached through %s, a symbolic link "
                               "of uid %u, who could point it elsewhere: %s",
                               path, why, next, static_cast<unsigned>(st.st_uid), kAboveRule);
                return EPERM;
            }
            if (len <= 0 || ++links > kMaxLinks) return 0;
            target[len] = '\0';
            // The link's target, then what was left after the link.
            char rest[2 * PATH_MAX + 2];
            const int m = std::snprintf(rest, sizeof rest, "%s/%s", target, todo + end);
            if (m < 0 || m >= static_cast<int>(sizeof todo)) return 0;
            std::memcpy(todo, rest, static_cast<size_t>(m) + 1);
            at = 0;
            if (target[0] == '/') {
                cur[0] = '/';
                cur[1] = '\0';
                cur_len = 1;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return 0;
        if (bvwrite::others_may_change(st, true)) {
            char whose[96];
            folder_owner_text(st, whose, sizeof whose);
            set_error_text("runtime directory %s (%s) is below %s, %s: another user could put a "
                           "directory of theirs in its place; %s",
                           path, why, next, whose, kAboveRule);
            return EPERM;
        }
        std::memcpy(cur, next, std::strlen(next) + 1);
        cur_len = std::strlen(cur);
        at = end;
    }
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

    if (int e = check_folders_above(path, why)) return e;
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
            char named[300];
            group_text(st.st_gid, named, sizeof named);
            set_error_text("runtime directory %s (%s) belongs to root and is shared with group "
                           "%s, which uid %u is not in: %s",
                           path, why, named, uid_of_user(), kRule);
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
        if (int e = share_existing(path, why, group, st)) return e;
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

void socket_address(sockaddr_un *a, const char *path) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    const size_t len = strnlen(path, sizeof a->sun_path - 1);
    std::memcpy(a->sun_path, path, len);
}

}  // namespace mts
