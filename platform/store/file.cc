// The store file on disk: identity, reading, atomic replacement, and the
// last good contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

namespace bvstore {

namespace {

FileId id_of(const struct stat &st) {
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

// Closes a descriptor when the scope ends.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the close's own failure.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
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

}  // namespace

bool FileId::operator==(const FileId &o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
}

FileId identify(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileId{};
    return id_of(st);
}

int read_file(const std::string &path, std::string &text, FileId &id) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EISDIR;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    text = std::move(out);
    id = id_of(st);
    return 0;
}

int write_atomic(const std::string &path, std::string_view text) {
    const std::string folder = folder_of(path);
    std::string tmp = folder + "/." + base_of(path) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');

    mode_t mode = 0644;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return errno;
    int err = 0;
    if (::fchmod(fd.get(), mode) != 0) err = errno;
    if (!err) err = write_all(fd.get(), text);
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (fd.close() != 0 && !err) err = errno;
    if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(name.data());
        return err;
    }
    // The rename is durable only once the folder itself is synced.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    if (::fsync(dir.get()) != 0) return errno;
    return 0;
}

File::File(std::string path) : path_(std::move(path)) {}

File::Outcome File::load() {
    std::string text;
    FileId id;
    int err = read_file(path_, text, id);
    looked_ = true;
    if (err) {
        seen_ = identify(path_);
        // A file that is there but cannot be read is as untouchable as one
        // that does not parse; a missing one may be written anew.
        disk_bad_ = seen_.exists;
        error_ = path_ + ": cannot read: " + std::strerror(err);
        return Outcome::Failed;
    }
    seen_ = id;
    auto parsed = parse(text);
    if (auto *fault = std::get_if<Fault>(&parsed)) {
        disk_bad_ = true;
        error_ = path_ + ": " + fault->describe();
        return Outcome::Failed;
    }
    store_ = std::move(std::get<Store>(parsed));
    loaded_ = true;
    disk_bad_ = false;
    error_.clear();
    return Outcome::Loaded;
}

File::Outcome File::refresh() {
    if (looked_ && identify(path_) == seen_) return Outcome::Unchanged;
    return load();
}

int File::save(const Store &store) {
    if (disk_bad_) return EBADMSG;
    int err = write_atomic(path_, render(store));
    if (err) return err;
    store_ = store;
    loaded_ = true;
    seen_ = identify(path_);
    looked_ = true;
    return 0;
}

}  // namespace bvstore
