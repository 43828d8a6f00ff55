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

#include "file_io.h"
#include "store.h"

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
    if (fd.get() < 0) {
        const int err = errno;
        why = system_error("cannot read", err);
        return err;
    }
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        why = system_error("cannot read", err);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::string("cannot read: not a regular file (") + kind_of(st.st_mode) + ")";
        return EINVAL;
    }
    return 0;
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

int open_locked(const std::string &path, int op, int wait_ms,
                const std::function<bool()> &interrupted, Locked &out, std::string &why) {
    for (int i = 0; i < kRelocks; ++i) {
        Fd fd;
        struct stat st;
        if (int err = open_regular(path, fd, st, why)) return err;
        if (int err = lock_fd(fd.get(), op, wait_ms, interrupted, why)) return err;
        // A writer that held the lock may have renamed a new file over the
        // path meanwhile: the lock then guards a file no longer in use.
        struct stat now;
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            // The contents may have changed while the lock was waited for.
            if (::fstat(fd.get(), &out.st) != 0) {
                const int err = errno;
                why = system_error("cannot read", err);
                return err;
            }
            out.fd.reset(fd.release());
            return 0;
        }
    }
    why = "replaced again each time its lock was taken";
    return EAGAIN;
}

}  // namespace bvstore
