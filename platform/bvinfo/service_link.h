// The info library's way to the boot-variable service, kept for the
// process: one queue from one lookup to the next, instead of one opened and
// closed for each, in the runtime directory that the transport's rules chose
// and checked, and that directory held open by a descriptor, for what the
// service publishes beside its socket.
//
// A link is made again, and the one before closed once nobody uses it:
//   - when the environment that chooses the runtime directory or the
//     timeout unit (MTS_RUNTIME_DIR, XDG_RUNTIME_DIR, MTS_TIMEOUT_SCALE_MS)
//     is no longer what it was when the link was made, as a queue opened
//     for each lookup would follow it;
//   - in a forked child, which must neither use nor close its parent's
//     queues (the child forgets its parent's link);
//   - after an exchange that got no answer, so that an answer that comes
//     late does not stay on a queue where nobody waits for it.
//
// Its lock guards the links and is held for no exchange: a lookup takes the
// link, asks on it and hands it back, and while it holds it neither its
// queue nor its directory's descriptor is closed.
#pragma once

#include <cstdint>

namespace bvinfo {

struct Link;

class LinkUse {
  public:
    // Takes the process's link, made when there is none that fits the
    // environment now. ok() is false when its queue cannot be opened;
    // open_errno() then tells why.
    LinkUse();
    ~LinkUse();
    LinkUse(const LinkUse &) = delete;
    LinkUse &operator=(const LinkUse &) = delete;

    bool ok() const { return link_ != nullptr; }
    int open_errno() const { return open_errno_; }
    int queue() const;
    // The runtime directory, held open (O_PATH), or -1 when it could not be
    // held; and its path.
    int dir_fd() const;
    const char *dir_path() const;
    // Tells this link from every other one that the process made.
    uint64_t serial() const;
    // The exchange got no answer: the link is not used again, and is
    // closed once every use of it has ended.
    void retire();

  private:
    Link *link_ = nullptr;
    int open_errno_ = 0;
};

}  // namespace bvinfo
