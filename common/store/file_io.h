// The store's files on disk: descriptors, reading regular files only, the
// advisory lock, and replacement through a temporary file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/store/store.h"

namespace bvstore {

// Closes a descriptor when the scope ends.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the close's own failure.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_ = -1;
};

std::string folder_of(const std::string &path);
std::string base_of(const std::string &path);
// The file a path names once every symbolic link is followed; the path
// itself when it names nothing.
std::string final_target(const std::string &path);

// Opens a regular file for reading without ever blocking in open(), and
// checks what it is on the open descriptor. 0 or an errno value and `why`
// (EINVAL: not a regular file).
int open_regular(const std::string &path, Fd &fd, struct stat &st, std::string &why);
// Reads the whole file behind `fd`, `st` its status, refusing before reading
// a file larger than `max_size` (EFBIG) and one that grows past it.
int read_regular(int fd, const struct stat &st, size_t max_size, const std::string &max_option,
                 std::string &text, std::string &why);

// The store's lock, held on the store's lock file (see lock_file_of), with
// the store opened once the lock was taken: `fd` and `st` are the file that
// the path named then. Let go when `lock` closes.
struct Locked {
    Fd lock;
    Fd fd;
    struct stat st = {};
};

// Takes flock(`op`) on the lock file of the store at `path`, waiting up to
// `wait_ms` for another holder (0: not at all) unless `interrupted` says to
// stop, and then opens the regular file at `path`. The lock file is made
// when it is missing; a reader (LOCK_SH) that may not make it reads without
// the lock, since no writer can take one then either. Starts again when the
// lock file was replaced or the path was pointed elsewhere meanwhile. 0 or an
// errno value and `why`: EWOULDBLOCK while another process holds it, EINTR
// when interrupted, EPERM for a lock file that is not to be trusted (a link,
// another user's file, a file of more than one name).
int open_locked(const std::string &path, int op, int wait_ms,
                const std::function<bool()> &interrupted, Locked &out, std::string &why);

// Whether a file belongs to root or to this process's user, and why one
// that does not is refused (FileOptions::trusted_only).
bool trusted_owner(const struct stat &st);
std::string untrusted_owner_text(const struct stat &st);
// "FOLDER, which everyone may write" when others than root and this
// process's user may make files in the folder, else "".
std::string folder_fault_text(const std::string &folder);

// A temporary file beside a target, removed when the scope ends unless it
// was renamed.
class Temp {
  public:
    Temp() = default;
    Temp(const Temp &) = delete;
    Temp &operator=(const Temp &) = delete;
    ~Temp();
    // Creates it beside `target`, with the owner, group and permission bits
    // of `like` (or 0644 when null).
    int create(const std::string &target, const struct stat *like, std::string &why);
    // Writes the next piece of its text.
    int append(std::string_view text, std::string &why);
    // Syncs what was written.
    int finish(std::string &why);
    // Renames it over the target; afterwards `id` is the identity of the
    // new file.
    int rename_over(FileId &id, std::string &why);

  private:
    std::string name_, target_;
    Fd fd_;
};

// Syncs the folder that holds `path`, so that a rename there is durable.
int sync_folder(const std::string &path, std::string &why);

}  // namespace bvstore
