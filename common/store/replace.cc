// Replacing a store file: a temporary file beside its final target, with
// the target's owner, group and mode, renamed over it, and the folder
// synced.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/store/file_io.h"
#include "common/store/store.h"

namespace bvstore {

namespace {

// Together with the leading dot and the random letters this forms a temporary file's name.
// create() builds such names and is_temporary_of() recognises them, so the two must change
// together.
constexpr std::string_view kTempMark = ".bootvard-";
constexpr size_t kTempRandom = 6;  // the XXXXXX of mkostemp
// Used when create() is given no older file to take a mode from. It is set with fchmod, so the
// umask does not narrow it.
constexpr mode_t kNewFileMode = 0644;
// How long write_atomic waits for another writer's lock.
constexpr int kWriterWaitMs = 2000;

// write() may take fewer bytes than offered, so each turn drops what was taken and offers the
// rest. EINTR only repeats the call; another error ends the loop, perhaps with part of the text
// already written.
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

// Takes the error as an argument instead of reading errno, which building the strings before the
// call could change.
std::string failed(const std::string &doing, int err) { return doing + ": " + std::strerror(err); }

}  // namespace

bool is_temporary_of(std::string_view target_name, std::string_view entry) {
    const size_t prefix = 1 + target_name.size() + kTempMark.size();
    // The length is compared first, so the pieces cut out afterwards lie within the entry. For the
    // target store.json the prefix is 1 + 10 + 10 = 21 and the whole name 27 characters, as in
    // .store.json.bootvard-Ab12Z9.
    if (entry.size() != prefix + kTempRandom || entry[0] != '.' ||
        entry.substr(1, target_name.size()) != target_name ||
        entry.substr(1 + target_name.size(), kTempMark.size()) != kTempMark)
        return false;
    for (char c : entry.substr(prefix)) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

Temp::~Temp() {
    // The name is empty before create() has made the file and after rename_over() has moved it, so
    // only a file still under its temporary name is removed.
    if (!name_.empty()) ::unlink(name_.c_str());
}

int Temp::create(const std::string &target, const struct stat *like, std::string &why) {
    target_ = target;
    std::string tmpl = folder_of(target) + "/." + base_of(target) + std::string(kTempMark) +
                       std::string(kTempRandom, 'X');
    // mkostemp writes its letters over the X's in place, so it needs a writable buffer that ends
    // in a NUL.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd_.get() < 0) {
        const int err = errno;
        why = failed("cannot create a temporary file in " + folder_of(target), err);
        return err;
    }
    // From here on the destructor removes the file, so the error returns below leave nothing
    // behind.
    name_ = name.data();
    mode_t mode = kNewFileMode;
    if (like) {
        // The new file takes the old one's place: it keeps its owner, group
        // and permission bits, or it is not written at all.
        struct stat mine;
        if (::fstat(fd_.get(), &mine) != 0) {
            const int err = errno;
            why = failed("cannot look at " + name_, err);
            return err;
        }
        if ((mine.st_uid != like->st_uid || mine.st_gid != like->st_gid) &&
            ::fchown(fd_.get(), like->st_uid, like->st_gid) != 0) {
            const int err = errno;
            why = failed("cannot give the new file the store's owner and group (" +
                             std::to_string(like->st_uid) + ":" + std::to_string(like->st_gid) + ")",
                         err);
            return err;
        }
        mode = like->st_mode & 07777;
    }
    // The mode is set after the owner, because a change of owner can clear the set-user-ID and
    // set-group-ID bits. Until then the file has mkostemp's 0600.
    if (::fchmod(fd_.get(), mode) != 0) {
        const int err = errno;
        why = failed("cannot write " + name_, err);
        return err;
    }
    return 0;
}

int Temp::append(std::string_view text, std::string &why) {
    if (int err = write_all(fd_.get(), text)) {
        why = failed("cannot write " + name_, err);
        return err;
    }
    return 0;
}

// Must come before rename_over(): otherwise a crash could leave the target's name on a file whose
// text never reached the disk.
int Temp::finish(std::string &why) {
    if (::fsync(fd_.get()) != 0) {
        const int err = errno;
        why = failed("cannot write " + name_, err);
        return err;
    }
    return 0;
}

int Temp::rename_over(FileId &id, std::string &why) {
    if (::rename(name_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        why = failed("cannot rename " + name_ + " over " + target_, err);
        return err;
    }
    name_.clear();
    struct stat st;
    // The descriptor is asked first because it is surely the file written here, while the path may
    // by now name another one.
    id = ::fstat(fd_.get(), &st) == 0 ? identify(st) : identify(target_);
    fd_.close();
    return 0;
}

int sync_folder(const std::string &path, std::string &why) {
    const std::string folder = folder_of(path);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = 0;
    // When open() fails, fsync() is not tried, so errno still tells the first failure.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) err = errno;
    if (err) why = failed("cannot sync the folder " + folder, err);
    return err;
}

int write_atomic(const std::string &path, std::string_view text) {
    std::string why;
    Locked lock;
    const struct stat *like = nullptr;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (int err = open_locked(path, LOCK_EX, kWriterWaitMs, {}, lock, why)) return err;
        // The status comes from the file opened under the lock, not from the stat() above: another
        // writer may have replaced the file in between.
        like = &lock.st;
    }
    // Declared after the lock and so destroyed before it: after a failure the temporary file is
    // removed while the lock is still held.
    Temp temp;
    // The links are followed first, so that a symbolic link at the path stays and the file it
    // leads to is replaced.
    const std::string target = final_target(path);
    if (int err = temp.create(target, like, why)) return err;
    if (int err = temp.append(text, why)) return err;
    if (int err = temp.finish(why)) return err;
    FileId id;
    if (int err = temp.rename_over(id, why)) return err;
    return sync_folder(target, why);
}

}  // namespace bvstore
