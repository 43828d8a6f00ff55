/*
 * Stands in for fsync: while an error is set, folders fail with it; other calls go straight to the
 * system call, as calling fsync would recurse.
 */
#include "tests/service/sync_fault.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_folder_err{0};
}  // namespace

namespace syncfault {
void fail_folders(int err) { g_folder_err = err; }
}  // namespace syncfault

extern "C" int fsync(int fd) {
    struct stat st;
    if (int err = g_folder_err.load(); err && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = err;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
