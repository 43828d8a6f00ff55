/*
 * Wakes a successor for the reader role: one receiver through its parker, else the blocked senders
 * through one shared eventfd.
 */
#include "platform/mts/reader_role.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace mts {

ReaderRole::~ReaderRole() { close(); }

void ReaderRole::hand_on(Parker *next) {
    if (held_) return;
    if (next) next->wake();
    else if (senders_ > 0 && fd_ >= 0) eventfd_write(fd_, 1);
}

int ReaderRole::sender_blocks() {
    // After a failure fd_ stays negative, so the next sender to block tries again.
    if (fd_ < 0) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ++senders_;
    return fd_;
}

void ReaderRole::sender_returns(bool woken, bool closing) {
    --senders_;
    // One read zeroes the count for every sender, so while closing it stays set.
    if (woken && !closing && fd_ >= 0) {
        eventfd_t v;
        eventfd_read(fd_, &v);
    }
}

void ReaderRole::wake_senders() {
    if (fd_ >= 0) eventfd_write(fd_, 1);
}

void ReaderRole::reset() {
    held_ = false;
    senders_ = 0;
}

void ReaderRole::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace mts
