// The store file on disk: identity, reading regular files only, and the
// store's advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "common/store/file_io.h"
#include "common/store/store.h"

namespace bvstore {

namespace {

// How often a lock held by another process is tried again while waiting.
constexpr auto kLockPoll = std::chrono::milliseconds(5);
// How often the lock is taken again when the path is renamed over each time
// it is taken, before giving up.
constexpr int kRelocks = 20;

bool same_ts(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

std::string system_error(const char *doing, int err) {
    return std::string(doing) + ": " + std::strerror(err);
}

// The errno of a failed call on the way to reading a file, with `why`.
int cannot_read(std::string &why) {
    const int err = errno;
    why = system_error("cannot read", err);
    return err;
}

int not_regular(mode_t mode, std::string &why) {
    why = std::string("cannot read: not a regular file (") + kind_of(mode) + ")";
    return EINVAL;
}

// Waits for flock(op) on fd as open_locked() describes.
int lock_fd(int fd, int op, int wait_ms, const std::function<bool()> &interrupted, std::string &why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            why = system_error("cannot lock", err);
            return err;
        }
        if (interrupted && interrupted()) {
            why = "interrupted while waiting for the store's lock";
            return EINTR;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            why = wait_ms > 0 ? "locked by another process for more than " + std::to_string(wait_ms) + " ms"
                              : "locked by another process";
            return EWOULDBLOCK;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockPoll, deadline - now));
    }
}


constexpr const char *kLockSuffix = ".lock";

// Read and write for the owner, and for the group and others each when they
// may write the store.
mode_t lock_mode_for(mode_t store_mode) {
    mode_t mode = S_IRUSR | S_IWUSR;
    if (store_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
    if (store_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
    return mode;
}

// Gives the lock file on `fd` (whose status is `st`) the store's owner,
// group and lock mode, as far as this process may: 0, or the errno value of
// an owner that could not be given. A group that cannot be given keeps no
// access.
int align_lock_file(int fd, const struct stat &st, const struct stat &store) {
    const uid_t me = ::geteuid();
    if (me != 0 && me != st.st_uid) return 0;  // not ours to change
    mode_t mode = lock_mode_for(store.st_mode);
    if (st.st_uid != store.st_uid && (me != 0 || ::fchown(fd, store.st_uid, static_cast<gid_t>(-1)) != 0))
        return me != 0 ? EPERM : errno;
    if (st.st_gid != store.st_gid && ::fchown(fd, static_cast<uid_t>(-1), store.st_gid) != 0)
        mode &= ~static_cast<mode_t>(S_IRWXG);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return errno;
    return 0;
}

// open_lock_file(): this process may neither open nor make the lock file.
constexpr int kNotPermitted = -1;

bool not_permitted(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// What to do about something that stands at the lock file's path and is
// not to be taken: remove it, and, where others may make files beside the
// store, keep the store where they may not, as that is how it came there.
std::string planted(const std::string &path) {
    std::string advice = ": remove it";
    const std::string folder = folder_fault_text(folder_of(path));
    if (!folder.empty())
        advice += "; others may make files in " + folder +
                  ": keep the store in a folder that only its owner may write";
    return advice;
}

// The lock file is opened by privileged programs at a path in the store's
// folder, so nothing else may stand in for it: it is never opened through a
// symbolic link (O_NOFOLLOW) nor waited on as a FIFO (O_NONBLOCK), and only
// a regular file of one name that belongs to the store's owner or to root is
// taken. A new one is made with O_EXCL and given the store's owner, or it is
// removed again. 0, or an errno value or kNotPermitted, with `why`, which
// says whose a file that is refused is and what to do.
int open_lock_file(const std::string &path, const struct stat &store, Fd &fd, std::string &why) {
    constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const std::string what = "the store's lock file " + path;
    for (int attempt = 0; attempt < kRelocks; ++attempt) {
        fd.reset(::open(path.c_str(), kOpen | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
        if (fd.get() >= 0) {
            struct stat st;
            const int err = ::fstat(fd.get(), &st) != 0 ? errno : align_lock_file(fd.get(), st, store);
            if (!err) return 0;
            ::unlink(path.c_str());
            fd.reset();
            why = system_error(("cannot give " + what + " the store's owner").c_str(), err);
            return not_permitted(err) ? kNotPermitted : err;
        }
        int err = errno;
        bool made = true;
        if (err == EEXIST) {
            made = false;
            fd.reset(::open(path.c_str(), kOpen));
            if (fd.get() < 0 && errno == ENOENT) continue;  // removed in between
            err = fd.get() < 0 ? errno : 0;
        }
        if (err == ELOOP) {
            struct stat link;
            why = what + " is a symbolic link";
            if (::lstat(path.c_str(), &link) == 0) why += " of uid " + std::to_string(link.st_uid);
            why += planted(path);
            return EPERM;
        }
        if (err) {
            why = system_error(((made ? "cannot make " : "cannot open ") + what).c_str(), err);
            return not_permitted(err) ? kNotPermitted : err;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            err = errno;
            why = system_error(("cannot open " + what).c_str(), err);
            return err;
        }
        const std::string whose = " of uid " + std::to_string(st.st_uid);
        if (!S_ISREG(st.st_mode)) {
            why = what + " is not a regular file (" + kind_of(st.st_mode) + whose + ")" + planted(path);
            return EPERM;
        }
        if (st.st_nlink != 1) {
            why = what + " has " + std::to_string(st.st_nlink) + " names (another file" + whose +
                  " is linked there)" + planted(path);
            return EPERM;
        }
        if (st.st_uid != store.st_uid && st.st_uid != 0) {
            why = what + " belongs to uid " + std::to_string(st.st_uid) + ", not to the store's owner (uid " +
                  std::to_string(store.st_uid) + ")" + planted(path);
            return EPERM;
        }
        // Who may edit the store may have changed since it was made: the
        // lock follows where this process may change it.
        (void)align_lock_file(fd.get(), st, store);
        return 0;
    }
    why = what + " was removed again each time it was opened";
    return EAGAIN;
}

}  // namespace

bool FileId::operator==(const FileId &o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && same_ts(mtime, o.mtime);
}

bool FileId::untouched(const FileId &o) const { return *this == o && same_ts(ctime, o.ctime); }

FileId identify(const struct stat &st) {
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

FileId identify(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileId{};
    return identify(st);
}

std::string folder_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string final_target(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    std::free(real);
    return out;
}

int open_regular(const std::string &path, Fd &fd, struct stat &st, std::string &why) {
    // O_NONBLOCK: a FIFO at the path must not hold the reader in open();
    // on a regular file it changes nothing.
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return cannot_read(why);
    return S_ISREG(st.st_mode) ? 0 : not_regular(st.st_mode, why);
}

int read_regular(int fd, const struct stat &st, size_t max_size, const std::string &max_option,
                 std::string &text, std::string &why) {
    auto too_large = [&](const std::string &size) {
        why = "too large: " + size + " bytes, more than the limit of " + std::to_string(max_size) +
              " bytes" + (max_option.empty() ? "" : " (" + max_option + " sets it)");
        return EFBIG;
    };
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_size)
        return too_large(std::to_string(st.st_size));
    try {
        // Read into a text of the file's size at once, then follow a file
        // that grows while it is read, up to the limit.
        std::string out(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        char more[8192];
        for (;;) {
            const bool in_place = got < out.size();
            ssize_t n = in_place ? ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got))
                                 : ::pread(fd, more, sizeof more, static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                why = system_error("cannot read", err);
                return err;
            }
            if (n == 0) break;
            if (!in_place) {
                if (got + static_cast<size_t>(n) > max_size) return too_large("more than " + std::to_string(max_size));
                out.append(more, static_cast<size_t>(n));
            }
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        text = std::move(out);
    } catch (const std::bad_alloc &) {
        why = "out of memory reading " + std::to_string(st.st_size) + " bytes";
        return ENOMEM;
    }
    return 0;
}

int read_file(const std::string &path, size_t max_size, std::string &text, FileId &id,
              std::string &why) {
    Fd fd;
    struct stat st;
    if (int err = open_regular(path, fd, st, why)) return err;
    if (int err = read_regular(fd.get(), st, max_size, "", text, why)) return err;
    id = identify(st);
    return 0;
}

std::string lock_file_of(const std::string &target) {
    return folder_of(target) + "/." + base_of(target) + kLockSuffix;
}

int open_locked(const std::string &path, int op, int wait_ms,
                const std::function<bool()> &interrupted, Locked &out, std::string &why) {
    for (int i = 0; i < kRelocks; ++i) {
        // Only a regular file has a lock file made beside it.
        struct stat store;
        if (::stat(path.c_str(), &store) != 0) return cannot_read(why);
        if (!S_ISREG(store.st_mode)) return not_regular(store.st_mode, why);
        const std::string target = final_target(path);
        const std::string lock_path = lock_file_of(target);
        Fd lock;
        if (int err = open_lock_file(lock_path, store, lock, why)) {
            // A reader that may neither open nor make the lock file reads
            // without it: readers only ever see a whole store, since writers
            // rename theirs into place.
            if (err == kNotPermitted && op == LOCK_SH) return open_regular(path, out.fd, out.st, why);
            return err == kNotPermitted ? EACCES : err;
        }
        if (int err = lock_fd(lock.get(), op, wait_ms, interrupted, why)) return err;
        // A writer that held the lock may have pointed a link elsewhere, and
        // someone who may write the folder may have replaced the lock file:
        // the lock then guards nothing in use.
        struct stat held, now;
        if (::fstat(lock.get(), &held) != 0 || ::lstat(lock_path.c_str(), &now) != 0 ||
            held.st_dev != now.st_dev || held.st_ino != now.st_ino || final_target(path) != target)
            continue;
        if (int err = open_regular(path, out.fd, out.st, why)) return err;
        out.lock.reset(lock.release());
        return 0;
    }
    why = "replaced again each time its lock was taken";
    return EAGAIN;
}

}  // namespace bvstore
