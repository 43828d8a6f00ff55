// The serving loop of bootvard.
#include "server.h"

#include <bootvar.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include "handler.h"
#include "log.h"
#include "status.h"

namespace bvd {

namespace {

// The queue has signalled a message: the receive takes what is there and
// does not wait.
constexpr uint32_t kRecvTimeout = 0;

// An answer whose requester's queue is full is tried again this often,
// while every other request is served; it is given up on once its requester
// has long stopped waiting (a requester waits 60 units of one second), and
// when too many such answers are kept, the oldest are given up on first.
constexpr int64_t kRetryMs = 10;
constexpr int64_t kKeepMs = 120000;
constexpr size_t kMaxKept = 1024;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool malformed(uint32_t status) { return status == kBadRequest || status == kBadText; }

}  // namespace

Server::Server(const Config &config, bvstore::File &store) : config_(config), store_(store) {
    if (!config_.control_path.empty()) control_.emplace(config_.control_path);
}

Server::~Server() {
    for (auto &l : late_) mts_drop(l.q, l.request.get());
    late_.clear();
    for (auto &q : queues_) mts_queue_close(q.handle);
}

int Server::open() {
    std::vector<uint32_t> nodes{BOOTVAR_NODE_DEFAULT};
    if (config_.alt_node) nodes.push_back(BOOTVAR_NODE_ALT);
    for (uint32_t node : nodes) {
        int h = mts_queue_open(node, BOOTVAR_SAP);
        if (h < 0) {
            // The transport's own words name the path and the rule, when
            // it has them (a runtime directory it may not use, say).
            const char *said = mts_error_text();
            note(kLogErr, "cannot open the queue of node 0x%08x SAP %u: %s", node, BOOTVAR_SAP,
                 said && *said ? said : std::strerror(errno));
            return -1;
        }
        int fd = mts_queue_fd(h);
        queues_.push_back({node, h, fd});
        if (fd < 0) {
            note(kLogErr, "the queue of node 0x%08x has no descriptor to wait on: %s", node,
                 std::strerror(errno));
            return -1;
        }
        note(kLogInfo, "serving node 0x%08x SAP %u", node, BOOTVAR_SAP);
    }
    return 0;
}

int Server::run(int signal_fd) {
    std::vector<struct pollfd> fds;
    for (;;) {
        fds.assign(1, {signal_fd, POLLIN, 0});
        for (auto &q : queues_) fds.push_back({q.fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), poll_timeout());
        if (n < 0) {
            if (errno == EINTR) continue;
            note(kLogErr, "poll: %s", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents) {
            struct signalfd_siginfo si;
            if (::read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGHUP) {
                    reload();
                } else {
                    note(kLogInfo, "stopping on signal %u", si.ssi_signo);
                    return 0;
                }
            }
        }
        for (size_t i = 0; i < queues_.size(); ++i) {
            if (fds[i + 1].revents && receive(queues_[i]) != 0) return 1;
        }
        send_due();
    }
}

int Server::poll_timeout() const {
    if (late_.empty()) return -1;
    int64_t due = late_.front().due_ms;
    for (auto &l : late_) due = std::min(due, l.due_ms);
    return static_cast<int>(std::clamp<int64_t>(due - now_ms(), 0, INT_MAX));
}

int Server::receive(const Queue &q) {
    auto request = std::make_unique<mts_msg>();
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kRecvTimeout;
    if (mts_recv(q.handle, request.get(), &opts) < 0) {
        int err = errno;
        if (int cause = mts_errno_get(q.handle)) err = cause;
        if (err == EINTR || err == EAGAIN || err == ETIMEDOUT) return 0;
        note(kLogErr, "receiving on node 0x%08x: %s", q.node, std::strerror(err));
        return -1;
    }
    handle(q.handle, std::move(request));
    return 0;
}

void Server::reload() {
    switch (store_.load()) {
    case bvstore::File::Outcome::Failed:
        note(kLogErr, "%s; keeping the variables read before", store_.error().c_str());
        break;
    default:
        note(kLogInfo, "reloaded %s", store_.path().c_str());
        break;
    }
}

const Faults &Server::faults() {
    if (!control_) return config_.faults;
    std::optional<std::string> problem;
    const Faults &f = control_->current(config_.faults, problem);
    if (problem && !problem->empty())
        note(kLogWarning, "%s; using the faults of the command line", problem->c_str());
    return f;
}

void Server::handle(int q, std::unique_ptr<mts_msg> request) {
    uint32_t opcode = mts_opc_get(request.get());
    if (mts_is_response(request.get()) == 1) {
        note(kLogWarning, "ignoring a response of opcode %u sent to the service", opcode);
        mts_drop(q, request.get());
        return;
    }
    switch (store_.refresh()) {
    case bvstore::File::Outcome::Loaded:
        note(kLogInfo, "reloaded %s", store_.path().c_str());
        break;
    case bvstore::File::Outcome::Failed:
        note(kLogErr, "%s; keeping the variables read before", store_.error().c_str());
        break;
    case bvstore::File::Outcome::Unchanged:
        break;
    }

    const auto *data = static_cast<const uint8_t *>(mts_payload_get(request.get()));
    size_t size = data ? mts_payload_size_get(request.get()) : 0;
    Reply r = handle_request(store_.store(), {data, size}, opcode);
    int type = r.type ? *r.type : -1;
    if (!r.answer) {
        note(kLogWarning, "dropping a request of opcode %u: %s", opcode, r.reason);
        mts_drop(q, request.get());
        return;
    }

    const Faults &f = faults();
    bool hit = f.any() && f.hit(opcode, r.type);
    // A request that is lost or fails by a fault leaves the store as it is.
    if (hit && f.drop) {
        note(kLogInfo, "fault: not answering a request of opcode %u, type %d", opcode, type);
        mts_drop(q, request.get());
        return;
    }
    if (hit && f.changes_status(opcode)) {
        f.apply_status(opcode, r.bytes);
        r.update.reset();
    }
    if (r.update) {
        int err = store_.save(*r.update);
        if (err) {
            note(kLogErr, "cannot write %s: %s", store_.path().c_str(),
                 err == EBADMSG ? "the file does not parse and is left for the operator"
                                : std::strerror(err));
            r.bytes = clear_all_answer(kStoreFailed);
            r.status = kStoreFailed;
            r.reason = "store not written";
        } else {
            note(kLogInfo, "cleared all variables");
        }
    }
    if (malformed(r.status))
        note(kLogWarning, "malformed request of opcode %u, type %d: %s (status 0x%08x)", opcode,
             type, r.reason, r.status);
    else if (config_.verbose)
        note(kLogInfo, "request of opcode %u, type %d: status 0x%08x %s", opcode, type, r.status,
             r.reason);

    if (hit && f.delay_ms) {
        late_.push_back({q, std::move(request), std::move(r.bytes), now_ms() + f.delay_ms});
        return;
    }
    if (!answer(q, *request, r.bytes)) {
        keep({q, std::move(request), std::move(r.bytes), 0});
        return;
    }
    mts_drop(q, request.get());
}

// A requester that does not read its queue must not hold up the others: an
// answer that does not fit is never waited for, only tried again later.
bool Server::answer(int q, mts_msg &request, const Bytes &bytes) {
    if (mts_reply_nowait(q, &request, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0)
        return true;
    if (errno == EAGAIN) return false;
    note(kLogWarning, "cannot answer a request: %s", std::strerror(errno));
    return true;
}

void Server::keep(Late late) {
    const int64_t now = now_ms();
    late.due_ms = now + kRetryMs;
    if (late.expires_ms == 0) late.expires_ms = now + kKeepMs;
    size_t kept = 0;
    for (const auto &l : late_) kept += l.expires_ms != 0;
    if (kept >= kMaxKept) {
        // The oldest kept answer makes room: it expires first.
        auto oldest = late_.end();
        for (auto it = late_.begin(); it != late_.end(); ++it)
            if (it->expires_ms && (oldest == late_.end() || it->expires_ms < oldest->expires_ms))
                oldest = it;
        note(kLogWarning, "giving up an answer: %zu answers wait for full queues", kept);
        mts_drop(oldest->q, oldest->request.get());
        late_.erase(oldest);
    }
    late_.push_back(std::move(late));
}

void Server::send_due() {
    const int64_t now = now_ms();
    auto due = std::stable_partition(late_.begin(), late_.end(),
                                     [&](const Late &l) { return l.due_ms > now; });
    std::vector<Late> again;
    for (auto it = due; it != late_.end(); ++it) {
        if (answer(it->q, *it->request, it->answer)) {
            mts_drop(it->q, it->request.get());
        } else if (it->expires_ms != 0 && now >= it->expires_ms) {
            note(kLogWarning, "giving up an answer: its requester has not read its queue for %lld s",
                 static_cast<long long>(kKeepMs / 1000));
            mts_drop(it->q, it->request.get());
        } else {
            again.push_back(std::move(*it));
        }
    }
    late_.erase(due, late_.end());
    for (auto &l : again) keep(std::move(l));
}

}  // namespace bvd
