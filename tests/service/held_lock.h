// The store's lock held as an operator's tool holds it: flock(LOCK_EX) on
// the store's lock file, until the scope ends.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/store/store.h"

class HeldLock {
  public:
    // `target` is the store's final target.
    explicit HeldLock(const std::string &target) {
        fd_ = ::open(bvstore::lock_file_of(target).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << target;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};
