/*
 * Opens a path for writing and hands out the descriptor only after the object behind it has passed
 * checks of its type, its owner and, for a regular file, its other names. The open itself never
 * truncates: the status is taken from the descriptor, judged by check(), and only then is a file
 * that is to be replaced emptied. A failure returns an errno value and leaves its reason in the
 * caller's `why`; 0 means that `out` is filled in.
 */
#include "common/writer/open_for_writing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bvwrite {

namespace {

// A name made meanwhile by someone else is looked at again, a few times.
constexpr int kAttempts = 4;

// Writes the reason and returns `e`, so that a caller can refuse in one return statement. `why`
// must have room for kWhyCap bytes; a longer reason is cut. The attribute lets the compiler check
// the arguments against the format.
int refuse(char *why, int e, const char *format, ...) __attribute__((format(printf, 3, 4)));
int refuse(char *why, int e, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(why, kWhyCap, format, ap);
    va_end(ap);
    return e;
}

int system_error(char *why, int e) { return refuse(why, e, "%s", std::strerror(e)); }

// Why open() failed, in the words of the rules above.
int open_failed(char *why, int e) {
    if (e == ELOOP) return refuse(why, e, "it is a symbolic link, which is never written through");
    if (e == ENXIO) return refuse(why, e, "a FIFO that nobody reads (start its reader first)");
    return system_error(why, e);
}

const char *kind_of(mode_t mode) {
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "neither a file, a FIFO nor a character device";
}

// The status of the folder that holds `path`; false when it cannot be had.
bool folder_status(const char *path, struct stat *st) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return ::stat(".", st) == 0;
    // For "/name" the part before the slash is empty, so the root is asked for by its own name.
    if (slash == path) return ::stat("/", st) == 0;
    char folder[4096];
    const size_t len = static_cast<size_t>(slash - path);
    // A folder path that does not fit with its NUL counts as unknown, and check() then refuses a
    // file with several names.
    if (len >= sizeof folder) return false;
    std::memcpy(folder, path, len);
    folder[len] = '\0';
    return ::stat(folder, st) == 0;
}

bool ours(uid_t uid) { return uid == ::geteuid(); }

// What the open descriptor stands for is checked, not what the path named a
// moment before.
int check(const char *path, const struct stat &st, char *why) {
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) {
        if (!ours(st.st_uid))
            return refuse(why, EPERM,
                          "it belongs to uid %u, not to uid %u (a file of another user's is never "
                          "written)",
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
        struct stat folder;
        // The sticky bit is not accepted as protection here: it keeps others from removing or
        // renaming names in the folder, but not from adding a hard link.
        if (S_ISREG(st.st_mode) && st.st_nlink > 1 &&
            (!folder_status(path, &folder) || others_may_change(folder, false)))
            return refuse(why, EPERM,
                          "it has %lu names, in a folder where others may make names (one of "
                          "them may be another user's)",
                          static_cast<unsigned long>(st.st_nlink));
        return 0;
    }
    if (S_ISCHR(st.st_mode)) {
        // Devices such as /dev/null belong to root, so root's are accepted besides the user's own.
        if (!ours(st.st_uid) && st.st_uid != 0)
            return refuse(why, EPERM, "a device of uid %u, neither the user's nor root's",
                          static_cast<unsigned>(st.st_uid));
        return 0;
    }
    return refuse(why, EINVAL, "%s, which is never written", kind_of(st.st_mode));
}

}  // namespace

// The owner comes first, since an owner can change the mode at will. A root-owned folder of mode
// 1777 gives true, or false with `sticky_protects`; one of mode 0755 gives false either way.
bool others_may_change(const struct stat &folder, bool sticky_protects) {
    if (!ours(folder.st_uid) && folder.st_uid != 0) return true;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    return !(sticky_protects && (folder.st_mode & S_ISVTX) != 0);
}

int open_for_writing(const char *path, OpenAs how, bool read_too, Opened *out, char *why) {
    why[0] = '\0';
    *out = Opened{};
    const int append = how == OpenAs::append ? O_APPEND : 0;
    // O_NONBLOCK keeps the open from waiting for a FIFO's reader, and it is still set on the
    // descriptor handed out. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | append;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Reading a FIFO as well would make the writer its own reader: a
        // descriptor for reading too is kept for regular files only.
        int fd = ::open(path, (read_too ? O_RDWR : O_WRONLY) | common);
        // A file that may be written but not read, as with mode 0200, is still opened; the
        // descriptor then cannot read although `read_too` was asked.
        if (fd < 0 && read_too && errno == EACCES) fd = ::open(path, O_WRONLY | common);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL makes `created` true only when this call made the file itself.
            fd = ::open(path, (read_too ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | common, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: looked at again
            if (fd >= 0) out->created = true;
        }
        if (fd < 0) return open_failed(why, errno);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            return system_error(why, e);
        }
        if (read_too && !S_ISREG(st.st_mode)) {
            // Opened again for writing alone; the same file, or nothing.
            ::close(fd);
            // The first descriptor had to be closed before this: open for reading too, it would
            // count as the FIFO's reader and hide that there is no other.
            fd = ::open(path, O_WRONLY | common);
            if (fd < 0) return open_failed(why, errno);
            struct stat again;
            if (::fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
                ::close(fd);
                continue;
            }
        }
        if (int e = check(path, st, why)) {
            ::close(fd);
            return e;
        }
        if (how == OpenAs::replace && S_ISREG(st.st_mode) && st.st_size > 0) {
            if (::ftruncate(fd, 0) != 0) {
                const int e = errno;
                ::close(fd);
                return system_error(why, e);
            }
            // Keeps the status handed out in step with the emptied file; its other fields are from
            // before the truncation.
            st.st_size = 0;
        }
        out->fd = fd;
        out->st = st;
        out->stream = !S_ISREG(st.st_mode);
        return 0;
    }
    return refuse(why, EAGAIN, "its name kept changing while it was opened");
}

}  // namespace bvwrite
