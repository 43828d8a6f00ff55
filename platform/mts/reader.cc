#include "platform/mts/reader.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mts/capture.h"
#include "platform/mts/deadline.h"
#include "platform/mts/error_text.h"
#include "platform/mts/sources.h"
#include "platform/mts/wire.h"

namespace mts {

namespace {

// An epoll_wait timeout in milliseconds, rounded up: a wait never ends
// before its deadline.
int wait_ms(int64_t timeout_ns) {
    if (timeout_ns == kNoLimit) return -1;
    const int64_t ms = (timeout_ns + kMillion - 1) / kMillion;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

int Reader::open() {
    scratch_ = static_cast<unsigned char *>(std::malloc(kMaxDatagram));
    if (!scratch_) {
        set_error_text("no memory for the queue's receive buffer");
        return ENOMEM;
    }
    sources_ = epoll_create1(EPOLL_CLOEXEC);
    close_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Made now, while descriptors are there: it is what brings the
    // listening socket back once they ran out.
    resume_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    int e = sources_ < 0 || close_fd_ < 0 || resume_fd_ < 0 ? errno : watch(sources_, close_fd_, kCloseTag);
    if (e == 0) e = watch(sources_, resume_fd_, kResumeTag);
    if (e) {
        set_error_text("cannot make the queue's descriptors: %s", std::strerror(e));
        close();
    }
    return e;
}

void Reader::start(int listen_fd, const void *owner, uint32_t epoch, uint32_t node, uint32_t sap) {
    listen_fd_ = listen_fd;
    owner_ = owner;
    epoch_ = epoch;
    node_ = node;
    sap_ = sap;
    ready_count_ = ready_at_ = 0;
}

void Reader::close() {
    if (sources_ >= 0) ::close(sources_);
    if (close_fd_ >= 0) ::close(close_fd_);
    if (resume_fd_ >= 0) ::close(resume_fd_);
    sources_ = close_fd_ = resume_fd_ = listen_fd_ = -1;
    std::free(scratch_);
    scratch_ = nullptr;
}

void Reader::wake() { eventfd_write(close_fd_, 1); }

int Reader::read_one(int64_t timeout_ns, Node **out) {
    bool waited = false, accepted = false, looked_again = false;
    for (;;) {
        while (ready_at_ < ready_count_) {
            const uint64_t tag = ready_[ready_at_++].data.u64;
            if (tag == kCloseTag) return kNothing;
            if (tag == kResumeTag) {
                uint64_t expirations;
                (void)!::read(resume_fd_, &expirations, sizeof expirations);
                conns_.resume_listening();
                accepted = true;  // a connection that waits is taken in this read
                continue;
            }
            if (tag == kListenTag) {
                // A new connection carries what was sent on it already:
                // looked at once more before this read gives up.
                accept_all();
                accepted = true;
                continue;
            }
            const int rc = read_conn(tag, out);
            if (rc != EAGAIN) {
                // A connection with more to read comes again at the next
                // look; the others ready now go first.
                return rc;
            }
        }
        // Once: peers that keep connecting must not keep the read here.
        if (waited && (!accepted || looked_again)) return EAGAIN;
        looked_again = waited;
        const int n = epoll_wait(sources_, ready_, kReadyMax, waited ? 0 : wait_ms(timeout_ns));
        accepted = false;
        if (n < 0) return errno;
        ready_count_ = n;
        ready_at_ = 0;
        waited = true;
    }
}

// One message from the connection of `tag`: 0 with *out, EAGAIN when it has
// none (or has ended, or is no longer that connection), kMalformed, or an
// errno value.
int Reader::read_conn(uint64_t tag, Node **out) {
    ConnectionTable::Lease lease;
    if (!conns_.lease(tag, &lease)) return EAGAIN;
    // recv into one flat buffer is cheaper than recvmsg with a header iovec.
    // MSG_TRUNC makes it return the message's real length, so that one too
    // long for us is recognised.
    const ssize_t r = recv(lease.fd, scratch_, kMaxDatagram, MSG_TRUNC | MSG_DONTWAIT);
    const int e = r < 0 ? errno : 0;
    // An empty read is the end: every message has a header. A connection
    // that failed is given up too.
    const bool ended = r == 0 || (r < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR);
    const size_t got = r > 0 ? static_cast<size_t>(r) : 0;
    WireHeader h;
    if (got >= sizeof h) std::memcpy(&h, scratch_, sizeof h);
    // Only a message of the transport keeps a connection from being idle.
    const bool ours = got >= sizeof h && got <= kMaxDatagram && h.magic == kWireMagic;
    const ConnectionTable::Peer peer = lease.peer;
    conns_.release(lease, ended, ours);
    if (r <= 0) return EAGAIN;
    if (!ours) return kMalformed;
    const uint32_t size = static_cast<uint32_t>(got - sizeof h);
    capture_received(node_, sap_, h, scratch_ + sizeof h, size);
    Node *n = node_alloc(size);
    if (!n) return ENOMEM;
    n->opcode = h.opcode;
    n->token = h.token;
    n->flags = h.flags;
    n->src_node = h.src_node;
    n->src_sap = h.src_sap;
    n->reply_key = h.reply_key();
    n->via_queue = owner_;
    n->via = tag;
    n->via_epoch = epoch_;
    n->peer_uid = peer.uid;
    n->peer_gid = peer.gid;
    n->peer_pid = peer.pid;
    if (size) std::memcpy(n->payload(), scratch_ + sizeof h, size);
    *out = n;
    return 0;
}

// Takes the connections that wait on the listening socket, up to
// kAcceptMax at a time: peers that connect without end do not keep the
// reader from the connections it has. Connections that have been idle for
// long are shut first, so that their places are free. Out of descriptors,
// the socket is left alone until a connection ends or the timer runs out:
// a connection that waits would keep it ready, and the descriptors may come
// back from elsewhere than the queue's connections.
void Reader::accept_all() {
    conns_.shut_idle();
    for (int i = 0; i < kAcceptMax; ++i) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            if ((e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) && conns_.pause_listening(e)) {
                itimerspec after{};
                after.it_value.tv_nsec = static_cast<long>(kResumeMs * kMillion);
                timerfd_settime(resume_fd_, 0, &after, nullptr);
            }
            if (e == EINTR || e == ECONNABORTED) continue;
            return;
        }
        conns_.add_accepted(fd);
    }
}

}  // namespace mts
