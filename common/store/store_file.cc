// One store file and the last good contents read from it: reloading when
// it changes, and updates that lose no edit made meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/store/file_io.h"
#include "common/store/store.h"

namespace bvstore {

namespace {

// How often an update starts again because the file changed under it
// before it gives up.
constexpr int kUpdateAttempts = 10;

// FNV-1a, 64 bits on every target: tells whether a text is the one the
// contents in memory came from. Taken in pieces, as a text is written.
struct Hash {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(std::string_view text) {
        for (unsigned char c : text) value = (value ^ c) * 0x100000001b3ull;
    }
};

uint64_t hash_of(std::string_view text) {
    Hash h;
    h.add(text);
    return h.value;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last look before a rename: is the store still the file that was read,
// with the contents that were read? A writer that does not take the lock may
// have edited it in place, renamed another file over it, or pointed its
// link elsewhere.
bool still_as_read(const std::string &path, const std::string &target, const Locked &read) {
    struct stat now;
    if (::fstat(read.fd.get(), &now) != 0 || !identify(now).untouched(identify(read.st))) return false;
    if (::stat(target.c_str(), &now) != 0 || !same_file(now, read.st)) return false;
    return ::stat(path.c_str(), &now) == 0 && same_file(now, read.st);
}

}  // namespace

File::File(std::string path, FileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

const Store &File::store() const {
    if (!as_store_) as_store_ = contents_.to_store();
    return *as_store_;
}

void File::adopt(Snapshot contents, const FileId &id) {
    contents_ = std::move(contents);
    as_store_.reset();
    seen_ = id;
    looked_ = true;
    loaded_ = true;
    error_.clear();
}

File::Outcome File::load() { return load(options_.lock ? options_.lock_wait_ms : 0); }

// A store that is not to be taken (FileOptions::trusted_only): EPERM with
// why, looked at before its lock file is made beside it and again on the
// file opened.
int File::refused(const struct stat *opened, std::string &why) const {
    if (!options_.trusted_only) return 0;
    struct stat st;
    if (!opened && ::stat(path_.c_str(), &st) != 0) return 0;  // left to the open
    if (trusted_owner(opened ? *opened : st)) return 0;
    why = untrusted_owner_text(opened ? *opened : st);
    return EPERM;
}

File::Outcome File::load(int wait_ms) {
    std::string text, why;
    FileId id;
    Locked file;
    int err = refused(nullptr, why);
    if (!err)
        err = options_.lock ? open_locked(path_, LOCK_SH, wait_ms, options_.interrupted, file, why)
                            : open_regular(path_, file.fd, file.st, why);
    if (!err) err = refused(&file.st, why);
    // A writer is at work, or a stop ended the wait: what the writer writes
    // is read by a later look, and nothing is taken as seen meanwhile.
    pending_ = err == EWOULDBLOCK || err == EINTR;
    if (pending_ && wait_ms == 0) return Outcome::Unchanged;
    if (pending_) {
        error_ = path_ + ": " + why;
        return Outcome::Failed;
    }
    if (!err) {
        id = identify(file.st);
        err = read_regular(file.fd.get(), file.st, options_.max_size, options_.max_size_option, text, why);
    }
    looked_ = true;
    if (err) {
        seen_ = identify(path_);
        error_ = path_ + ": " + why;
        return Outcome::Failed;
    }
    return take(text, id) ? Outcome::Loaded : Outcome::Failed;
}

bool File::take(std::string &text, const FileId &id, std::string *fault) {
    looked_ = true;
    pending_ = false;
    seen_ = id;
    const uint64_t hash = hash_of(text);
    const size_t size = text.size();
    if (loaded_ && size == text_size_ && hash == text_hash_) {
        std::string().swap(text);
        error_.clear();
        return true;
    }
    // The text goes as soon as it is read through, before the new contents
    // are laid out beside the old.
    auto parsed = Snapshot::read(std::move(text));
    std::string().swap(text);
    if (auto *f = std::get_if<Fault>(&parsed)) {
        error_ = path_ + ": " + f->describe();
        if (fault) *fault = f->describe();
        return false;
    }
    adopt(std::move(std::get<Snapshot>(parsed)), id);
    text_size_ = size;
    text_hash_ = hash;
    return true;
}

File::Outcome File::refresh() {
    if (looked_ && !pending_ && identify(path_) == seen_) return Outcome::Unchanged;
    return load(0);
}

UpdateResult File::update(const std::function<std::optional<Store>(const Store &)> &change) {
    return rewrite([&](const Snapshot &now, std::string &why) -> std::optional<Snapshot> {
        std::optional<Store> next = change(now.to_store());
        if (!next) return std::nullopt;
        auto checked = Snapshot::of(*next);
        if (auto *f = std::get_if<Fault>(&checked)) {
            why = "the new store is not one the file can hold (" + f->describe() + ")";
            return std::nullopt;
        }
        return std::move(std::get<Snapshot>(checked));
    });
}

UpdateResult File::update_contents(const std::function<std::optional<Snapshot>(const Snapshot &)> &change) {
    return rewrite([&](const Snapshot &now, std::string &) { return change(now); });
}

UpdateResult File::rewrite(const Edit &edit) {
    UpdateResult r;
    for (int attempt = 0; attempt < kUpdateAttempts; ++attempt, ++r.rereads) {
        std::string why;
        Locked lock;
        if (refused(nullptr, why) ||
            open_locked(path_, LOCK_EX, options_.lock_wait_ms, options_.interrupted, lock, why) ||
            refused(&lock.st, why)) {
            r.why = why;
            return r;
        }
        // The temporary file goes beside the file that the lock guards, the
        // final target of a symbolic link.
        const std::string target = final_target(path_);
        struct stat st;
        if (::stat(target.c_str(), &st) != 0 || !same_file(st, lock.st)) continue;

        std::string text;
        if (read_regular(lock.fd.get(), lock.st, options_.max_size, options_.max_size_option, text, why)) {
            r.why = why;
            return r;
        }
        // What is on disk is the newest good contents, whatever follows.
        std::string fault;
        if (!take(text, identify(lock.st), &fault)) {
            r.why = "the file does not parse and is left for the operator (" + fault + ")";
            return r;
        }
        std::optional<Snapshot> next = edit(contents_, why);
        if (!next) {
            if (!why.empty()) {
                r.why = why;
                return r;
            }
            r.kind = UpdateResult::Kind::kWritten;
            return r;
        }
        // What is written must read back here: in the readable layout when
        // that fits the limit, else without a blank.
        bool compact = false;
        size_t size = rendered_size(*next, compact);
        if (size > options_.max_size) size = rendered_size(*next, compact = true);
        if (size > options_.max_size) {
            r.why = "the new store would be " + std::to_string(size) + " bytes, more than the limit of " +
                    std::to_string(options_.max_size) + " bytes" +
                    (options_.max_size_option.empty() ? "" : " (" + options_.max_size_option + " sets it)");
            return r;
        }
        Temp temp;
        Hash hash;
        int err = temp.create(target, &lock.st, why);
        if (!err)
            err = render(*next, compact, [&](std::string_view piece) {
                hash.add(piece);
                return temp.append(piece, why);
            });
        if (!err) err = temp.finish(why);
        if (err) {
            r.why = why;
            return r;
        }
        if (!still_as_read(path_, target, lock)) continue;
        FileId written;
        if (temp.rename_over(written, why)) {
            r.why = why;
            return r;
        }
        adopt(std::move(*next), written);
        text_size_ = size;
        text_hash_ = hash.value;
        if (sync_folder(target, why)) {
            r.kind = UpdateResult::Kind::kNotDurable;
            r.why = why;
            return r;
        }
        r.kind = UpdateResult::Kind::kWritten;
        return r;
    }
    r.why = "the file changed " + std::to_string(r.rereads) + " times while it was being rewritten";
    return r;
}

std::vector<std::string> File::remove_leftovers(std::string &why) {
    std::vector<std::string> removed;
    Locked lock;
    if (open_locked(path_, LOCK_EX, options_.lock_wait_ms, options_.interrupted, lock, why)) return removed;
    const std::string target = final_target(path_);
    const std::string folder = folder_of(target), name = base_of(target);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        why = "cannot list " + folder;
        return removed;
    }
    const uid_t me = ::geteuid();
    while (const struct dirent *e = ::readdir(dir)) {
        if (!is_temporary_of(name, e->d_name)) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) removed.push_back(folder + "/" + e->d_name);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace bvstore
