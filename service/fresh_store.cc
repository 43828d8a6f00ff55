#include "service/fresh_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/store/file_io.h"
#include "common/store/store.h"

namespace bvd {

namespace {

constexpr char kStoreName[] = "store.json";
constexpr char kEmptyStore[] = "{\"variables\": {}}\n";
// Readable by every user, as the info library reads it when no service
// answers; written by the service alone.
constexpr mode_t kStoreMode = 0644;

}  // namespace

std::string default_store_path() {
    const char *state = std::getenv("STATE_DIRECTORY");
    if (state && state[0] == '/') {
        std::string first(state, std::strcspn(state, ":"));
        while (first.size() > 1 && first.back() == '/') first.pop_back();
        return first + "/" + kStoreName;
    }
    return bvstore::kDefaultPath;
}

bool create_missing_store(const std::string &path, bool &created, std::string &why) {
    created = false;
    // O_EXCL: a file, link or anything else already at the path is left as
    // it is, and read (or refused) as the store.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreMode);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        why = path + ": cannot create an empty store: " + std::strerror(errno);
        return false;
    }
    int err = 0;
    if (::fchmod(fd, kStoreMode) != 0) err = errno;
    const size_t len = sizeof kEmptyStore - 1;
    if (!err && ::write(fd, kEmptyStore, len) != static_cast<ssize_t>(len)) err = errno ? errno : EIO;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) {
        const int folder = ::open(bvstore::folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            if (::fsync(folder) != 0) err = errno;
            ::close(folder);
        }
    }
    if (err) {
        ::unlink(path.c_str());
        why = path + ": cannot create an empty store: " + std::strerror(err);
        return false;
    }
    created = true;
    return true;
}

}  // namespace bvd
