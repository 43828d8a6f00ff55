// The published identifiers as the info library reads them: the file's
// trust, its mapping, and the look that tells whether it is current.
#include "platform/bvinfo/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/store/store.h"
#include "common/swids/format.h"
#include "common/swids/view.h"

namespace bvinfo {

namespace {

// What tells one file at the name from another, or from itself changed. A
// file kept mapped keeps its inode, so an equal identity is the file mapped;
// the rest shows a change made in place (its size, its times, its owner,
// mode and names), which the service never makes.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    explicit Identity(const struct stat &st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mode(st.st_mode), uid(st.st_uid),
          gid(st.st_gid), nlink(st.st_nlink), mtime(st.st_mtim), ctime(st.st_ctim) {}
    Identity() = default;
    bool operator==(const Identity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode && uid == o.uid &&
               gid == o.gid && nlink == o.nlink && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

constexpr size_t kWordsMax = 160;

// Guards the mapping and the refusal below; held for one lookup at most,
// never while the service is asked.
std::mutex g_mutex;

// The file mapped now, in the directory of the link of that serial.
struct Mapping {
    uint64_t link = 0;
    Identity id;
    void *data = nullptr;
    size_t size = 0;
    bvswids::View view;
};
Mapping g_mapped;

// The last file refused, so that it is not opened again until it changes;
// and why.
struct Refusal {
    uint64_t link = 0;
    Identity id;
    char words[kWordsMax] = "";
};
Refusal g_refused;

void unmap() {
    if (g_mapped.data) ::munmap(g_mapped.data, g_mapped.size);
    g_mapped = Mapping();
}

void refuse(uint64_t link, const Identity &id, const char *format, ...) __attribute__((format(printf, 3, 4)));
void refuse(uint64_t link, const Identity &id, const char *format, ...) {
    g_refused.link = link;
    g_refused.id = id;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(g_refused.words, sizeof g_refused.words, format, ap);
    va_end(ap);
}

// Whether a file of this description may be trusted, by the runtime
// directory's rules; the words of the refusal otherwise.
bool trusted(const struct stat &st, char (&words)[kWordsMax]) {
    const uid_t me = ::geteuid();
    if (S_ISLNK(st.st_mode))
        std::snprintf(words, sizeof words, "it is a symbolic link");
    else if (!S_ISREG(st.st_mode))
        std::snprintf(words, sizeof words, "it is not a regular file");
    else if (st.st_nlink != 1)
        std::snprintf(words, sizeof words, "it has %lu names", static_cast<unsigned long>(st.st_nlink));
    else if (st.st_uid != 0 && st.st_uid != me)
        std::snprintf(words, sizeof words, "it belongs to uid %lu, neither to root nor to uid %lu",
                      static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(me));
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        std::snprintf(words, sizeof words, "its mode %04o lets others than its owner write it",
                      static_cast<unsigned>(st.st_mode & 07777));
    else if (static_cast<uint64_t>(st.st_size) > bvswids::kFileMax)
        std::snprintf(words, sizeof words, "it is larger than %llu bytes",
                      static_cast<unsigned long long>(bvswids::kFileMax));
    else
        return true;
    return false;
}

// Opens, checks and maps the file now at the name, under the lock; false
// after recording the refusal.
bool map_current(const LinkUse &link, const struct stat &named) {
    unmap();
    char words[kWordsMax];
    if (!trusted(named, words)) {
        refuse(link.serial(), Identity(named), "%s", words);
        return false;
    }
    // O_NOFOLLOW: a link put at the name since it was looked at is not
    // followed; what is checked is the descriptor's file, not the name's.
    const int fd = ::openat(link.dir_fd(), bvswids::kFileName,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refuse(link.serial(), Identity(named), "cannot open it: %s", std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        refuse(link.serial(), Identity(named), "cannot look at it: %s", std::strerror(errno));
        ::close(fd);
        return false;
    }
    const Identity id(st);
    if (!trusted(st, words)) {
        refuse(link.serial(), id, "%s", words);
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *data = size < bvswids::kHeaderSize ? MAP_FAILED
                                              : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const int err = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        if (size < bvswids::kHeaderSize)
            refuse(link.serial(), id, "%s", bvswids::describe(bvswids::View::Verdict::too_short));
        else
            refuse(link.serial(), id, "cannot map it: %s", std::strerror(err));
        return false;
    }
    g_mapped.link = link.serial();
    g_mapped.id = id;
    g_mapped.data = data;
    g_mapped.size = size;
    const auto verdict = g_mapped.view.open(data, size);
    if (verdict != bvswids::View::Verdict::ok) {
        refuse(link.serial(), id, "%s", bvswids::describe(verdict));
        unmap();
        return false;
    }
    return true;
}

void say_refused(const LinkUse &link, Text &why) {
    why += link.dir_path();
    why += "/";
    why += bvswids::kFileName;
    why += ", the identifiers that bootvard published, is refused: ";
    why += g_refused.words;
    why += "; ";
}

}  // namespace

void lock_mapping_for_fork() { g_mutex.lock(); }
void unlock_mapping_after_fork() { g_mutex.unlock(); }

Published look_up_published(const LinkUse &link, std::string_view name, Text &swid, Text &why) {
    if (!link.ok() || link.dir_fd() < 0) return Published::none;
    // The one system call of a lookup: is the file at the name the one
    // mapped? Asked before the lock, so that threads do not wait on each
    // other's calls.
    struct stat named;
    if (::fstatat(link.dir_fd(), bvswids::kFileName, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return Published::none;
    const Identity id(named);

    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_mapped.link != link.serial() || !(g_mapped.id == id)) {
        if (g_refused.link == link.serial() && g_refused.id == id) {
            unmap();
            say_refused(link, why);
            return Published::none;
        }
        if (!map_current(link, named)) {
            say_refused(link, why);
            return Published::none;
        }
    }
    if (!bvstore::valid_name(name)) return Published::invalid;
    std::string_view found;
    switch (g_mapped.view.find(name, found)) {
    case bvswids::View::Found::found:
        if (!swid.assign(found)) return Published::none;
        return Published::found;
    case bvswids::View::Found::unknown:
        return Published::unknown;
    case bvswids::View::Found::broken:
        break;
    }
    refuse(link.serial(), g_mapped.id, "an entry points outside its text, or an identifier holds a NUL");
    unmap();
    say_refused(link, why);
    return Published::none;
}

}  // namespace bvinfo
