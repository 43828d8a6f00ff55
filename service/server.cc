// The serving loop of bootvard.
#include "service/server.h"

#include <bootvar.h>
#include <bvinfo.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "service/capture.h"
#include "service/clock.h"
#include "service/handler.h"
#include "service/log.h"
#include "service/peers.h"
#include "service/status.h"
#include "service/swid_snapshot.h"

namespace bvd {

namespace {

// The queue has signalled a message: the receive takes what is there and
// does not wait.
constexpr uint32_t kRecvTimeout = 0;

bool malformed(uint32_t status) { return status == kBadRequest || status == kBadText; }

// The TLV type of a request, for the log; -1 when it has none.
int type_of(const Reply &r) { return r.type ? *r.type : -1; }

}  // namespace

Server::Server(const Config &config, bvstore::File &store)
    : config_(config), store_(store, wait_), held_(*this) {
    if (!config_.control_path.empty()) control_.emplace(config_.control_path);
    batch_.reserve(kBatchMax);
    spares_.reserve(kBatchMax);
    started_ms_ = now_ms();
}

Server::~Server() {
    for (Received &r : batch_) mts_drop(r.q, r.request.get());
    held_.clear();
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
    // The bounds are the process's, whatever the queue.
    if (const std::string bounds = limits_words(queues_.front().handle); !bounds.empty())
        note(kLogInfo, "%s", bounds.c_str());
    // Watched from before the service says it is ready, so that no edit
    // after that goes unseen.
    std::vector<int> fds;
    for (auto &q : queues_) fds.push_back(q.fd);
    std::string why;
    if (wait_.open(fds, store_.path(), why) != 0) {
        note(kLogErr, "%s", why.c_str());
        return -1;
    }
    if (wait_.add_taps(taps_fd(), why) != 0) {
        note(kLogErr, "%s", why.c_str());
        return -1;
    }
    store_.watch_opened();
    return 0;
}

int Server::run(int signal_fd, Notifier *notifier) {
    std::string why;
    if (wait_.add_signals(signal_fd, why) != 0) {
        note(kLogErr, "%s", why.c_str());
        return 1;
    }
    Wait::Ready ready;
    // `ready` says what is ready without a wait this round: what the look
    // before the last batch was served found, or the queues that the round
    // before took a request from and that may hold more.
    bool pending = false;
    for (;;) {
        if (!pending && wait_.wait(poll_timeout(), ready) != 0) {
            note(kLogErr, "waiting: %s", std::strerror(errno));
            return 1;
        }
        const bool waited = !pending;
        pending = false;
        if (ready.store) store_.changed();
        if (ready.taps) taps_serve();
        if (ready.signal && !on_signal(signal_fd, notifier)) {
            serve_batch(batch_.size());  // a request carried over
            return 0;
        }
        // After a wait, a request from each queue that has one, answered at
        // once: a lone client's answer waits for no look at what else there
        // is. The next round takes the rest, without a wait.
        uint32_t more = ready.queues;
        const int taken = take(more, waited ? 1 : kBatchMax);
        // An edit completed before a request was sent is seen by that
        // request. The wait read the store's reports of every edit before
        // it, so the request received first after it needs no more; any
        // other may have been sent after the wait, and the batch is served
        // only after another look. That look is the next round's wait.
        if (batch_.size() > (waited ? 1u : 0u)) {
            if (wait_.wait(0, ready) != 0) {
                note(kLogErr, "waiting: %s", std::strerror(errno));
                serve_batch(batch_.size());
                return 1;
            }
            if (ready.store) store_.changed();
            ready.store = false;
            // A hangup sent before a request of the batch was is seen by
            // that request, as an edit is; a stop comes after the batch.
            if (ready.signal) {
                ready.signal = false;
                if (!on_signal(signal_fd, notifier)) {
                    serve_batch(batch_.size());
                    return 0;
                }
            }
            pending = ready.taps || ready.queues != 0 || carried_;
        } else if (!batch_.empty()) {
            ready = Wait::Ready{};
            ready.queues = more;
            pending = true;
        }
        if (taken != 0) {
            serve_batch(batch_.size());
            return 1;
        }
        serve_batch(batch_.size() - (carried_ ? 1 : 0));
        tell_refusals();
        send_due();
        tell_suppressed();
    }
}

bool Server::on_signal(int signal_fd, Notifier *notifier) {
    struct signalfd_siginfo si;
    if (::read(signal_fd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) return true;
    if (si.ssi_signo == SIGHUP) {
        if (notifier) notifier->reloading();
        store_.reload();
        if (notifier) notifier->ready("serving, store " + store_.path());
        return true;
    }
    if (notifier) notifier->stopping();
    note(kLogInfo, "stopping on signal %u", si.ssi_signo);
    return false;
}

int Server::poll_timeout() const {
    int64_t due = request_lines_.due_ms();
    const int64_t held = held_.due_ms();
    if (held >= 0) due = due < 0 ? held : std::min(due, held);
    if (due < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(due - now_ms(), 0, INT_MAX));
}

int Server::take(uint32_t &ready, size_t turns) {
    for (size_t turn = 0; turn < turns && ready != 0 && batch_.size() < kBatchMax; ++turn) {
        for (size_t i = 0; i < queues_.size() && batch_.size() < kBatchMax; ++i) {
            if ((ready >> i & 1) == 0) continue;
            const int got = receive(queues_[i]);
            if (got < 0) return -1;
            if (got == 0) ready &= ~(uint32_t{1} << i);
            if (carried_) return 0;
        }
    }
    return 0;
}

int Server::receive(const Queue &q) {
    std::unique_ptr<mts_msg> request;
    if (spares_.empty()) {
        request = std::make_unique<mts_msg>();
    } else {
        request = std::move(spares_.back());
        spares_.pop_back();
    }
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = kRecvTimeout;
    if (mts_recv(q.handle, request.get(), &opts) < 0) {
        spares_.push_back(std::move(request));
        int err = errno;
        if (int cause = mts_errno_get(q.handle)) err = cause;
        if (err == EINTR || err == EAGAIN || err == ETIMEDOUT) return 0;
        note(kLogErr, "receiving on node 0x%08x: %s", q.node, std::strerror(err));
        return -1;
    }
    capture_received(q.handle, *request);
    const Requester from = requester_of(q.handle, *request);
    // A second request of one requester ends the batch and begins the next:
    // its first has not been answered yet, and those who wait for theirs
    // have not been able to ask again.
    for (const Received &r : batch_) carried_ = carried_ || r.from == from;
    batch_.push_back({q.handle, from, std::move(request)});
    return 1;
}

// After each request, the held answers that it made due: a request from a
// requester whose queue was full is a sign that it reads again.
void Server::serve_batch(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        handle(batch_[i].q, batch_[i].from, std::move(batch_[i].request));
        send_due();
    }
    batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(count));
    carried_ = false;
}

// Memory running out while one request is answered costs that request
// only.
void Server::handle(int q, const Requester &from, std::unique_ptr<mts_msg> request) {
    try {
        serve(q, from, request);
    } catch (const std::bad_alloc &) {
        note(kLogErr, "out of memory while answering a request: not answered");
        if (request) mts_drop(q, request.get());
    }
    // Dropped: its storage is free (the room was made beforehand).
    if (request && spares_.size() < kBatchMax) spares_.push_back(std::move(request));
}

// A request's way through the service: what it is, the store as it is now,
// the reply (recorded or the store's), the faults that hit it, the store's
// change, its line, and its answer sent or held. The steps are inline, as
// serve() alone calls them: a request costs no more calls for being served
// in steps.
void Server::serve(int q, const Requester &from, std::unique_ptr<mts_msg> &request) {
    Exchange x{q, from, *request, mts_opc_get(request.get())};
    if (!classify(x)) {
        ++ignored_;
        return mts_drop(q, request.get());
    }
    store_.refresh();
    // The faults as the control file says now, once for the request.
    const Faults &f = faults();
    swids_keep_up(store_.contents(), f, recording_ != nullptr);
    if (!recorded(x) || !reply(x) || !inject_faults(x, f)) {
        ++counts(x).dropped;
        return mts_drop(q, request.get());
    }
    if (x.reply.update) store_.clear_all(x.bytes, x.opcode, x.reply);
    log_request(x);
    Counts &c = counts(x);
    ++(x.reply.status == kOk ? c.answered : c.refused);
    send_or_hold(x, request);
}

inline bool Server::classify(Exchange &x) {
    if (mts_is_response(&x.request) == 1) {
        request_note(kLogWarning, "ignoring a response of opcode %u sent to the service", x.opcode);
        return false;
    }
    const auto *data = static_cast<const uint8_t *>(mts_payload_get(&x.request));
    x.bytes = {data, data ? mts_payload_size_get(&x.request) : 0};
    return true;
}

inline bool Server::recorded(Exchange &x) {
    if (!recording_) return true;
    if (const Bytes *recorded = recording_->answer(x.opcode, x.bytes)) {
        x.reply = recorded_reply(x.opcode, x.bytes, *recorded);
        x.replayed = true;
        return true;
    }
    return unrecorded(x);
}

bool Server::unrecorded(const Exchange &x) {
    const std::string words = request_words(x.q, x.request, x.bytes);
    if (config_.replay_strict) {
        request_note(kLogWarning, "replay: not answered, as the capture holds no answer to: %s",
                     words.c_str());
        return false;
    }
    request_note(kLogInfo, "replay: answered from the store, as the capture holds no answer to: %s",
                 words.c_str());
    return true;
}

inline bool Server::reply(Exchange &x) {
    if (!x.replayed) x.reply = handle_request(store_.contents(), x.bytes, x.opcode);
    if (!x.reply.answer) {
        request_note(kLogWarning, "dropping a request of opcode %u: %s", x.opcode, x.reply.reason);
        return false;
    }
    return true;
}

// A request that is lost or fails by a fault leaves the store as it is.
inline bool Server::inject_faults(Exchange &x, const Faults &f) {
    if (!f.any() || !f.hit(x.opcode, x.reply.type)) return true;
    if (f.drop) {
        request_note(kLogInfo, "fault: not answering a request of opcode %u, type %d", x.opcode,
                     type_of(x.reply));
        return false;
    }
    if (f.changes_status(x.opcode)) {
        f.apply_status(x.opcode, x.reply.bytes);
        x.reply.update.reset();
    }
    x.delay_ms = f.delay_ms;
    return true;
}

inline const Faults &Server::faults() {
    if (!control_) return config_.faults;
    std::optional<std::string> problem;
    const Faults &f = control_->current(config_.faults, problem);
    if (problem && !problem->empty())
        note(kLogWarning, "%s; using the faults of the command line", problem->c_str());
    return f;
}

inline void Server::log_request(const Exchange &x) {
    const Reply &r = x.reply;
    if (malformed(r.status))
        request_note(kLogWarning, "malformed request of opcode %u, type %d: %s (status 0x%08x)", x.opcode,
                     type_of(r), r.reason, r.status);
    else if (config_.verbose)
        note(kLogInfo, "request of opcode %u, type %d: status 0x%08x %s", x.opcode, type_of(r), r.status,
             r.reason);
}

inline void Server::send_or_hold(Exchange &x, std::unique_ptr<mts_msg> &request) {
    const Requester &to = x.from;
    // The status counts the addresses that requests came from.
    mts_addr from{};
    if (requesters_.size() < kRequestersCounted && mts_src_get(&x.request, &from) == 0)
        requesters_.insert(uint64_t{from.node} << 32 | from.sap);
    const size_t bytes = x.bytes.size() + x.reply.bytes.size();
    auto held = [&] { return HeldAnswer{x.q, std::move(request), std::move(x.reply.bytes), bytes}; };
    // The clock is read only for an answer that is held.
    if (x.delay_ms) {
        // The clock is read in whole milliseconds, cut short: one more, so
        // that a late answer is never early.
        held_.delay(to, held(), now_ms() + x.delay_ms + 1);
        return;
    }
    // Behind the answers that already wait for this requester, in order.
    if (held_.waiting(to)) {
        held_.behind(to, held(), now_ms());
        return;
    }
    if (!answer(x.q, x.request, x.reply.bytes)) {
        held_.unsent(to, held(), now_ms());
        return;
    }
    mts_drop(x.q, &x.request);
}

// A requester that does not read its queue must not hold up the others: an
// answer that does not fit is never waited for, only tried again later.
bool Server::answer(int q, mts_msg &request, const Bytes &bytes) {
    if (mts_reply_nowait(q, &request, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0) {
        capture_answered(q, request, bytes);
        return true;
    }
    if (errno == EAGAIN) return false;
    // Its connection has ended, and its address takes no answer: it goes.
    const int err = errno;
    const char *said = mts_error_text();
    ++unanswered_;
    request_note(kLogWarning, "cannot answer a request: %s%s%s%s: dropped (%llu so far)", std::strerror(err),
                 said && *said ? " (" : "", said && *said ? said : "", said && *said ? ")" : "",
                 static_cast<unsigned long long>(unanswered_));
    return true;
}

void Server::tell_refusals() {
    if (&mts_refusal_take == nullptr) return;
    std::string words;
    for (const Queue &q : queues_)
        while (take_refusal_words(q.handle, words)) request_note(kLogWarning, "%s", words.c_str());
}

bool Server::send(HeldAnswer &held) { return answer(held.q, *held.request, held.answer); }

void Server::giving_up(const HeldAnswer &, const char *why) {
    ++given_up_;
    request_note(kLogWarning, "giving up an answer held back (%s): %zu answers, %zu bytes held, at most %zu and %zu",
                 why, held_.count(), held_.bytes(), kHeldMax, kHeldBytesMax);
}

void Server::release(HeldAnswer &held) { mts_drop(held.q, held.request.get()); }

void Server::send_due() {
    if (held_.empty()) return;
    held_.send_due(now_ms());
}

void Server::request_note(int severity, const char *format, ...) {
    tell_suppressed();
    if (!request_lines_.allow(now_ms())) return;
    va_list ap;
    va_start(ap, format);
    vnote(severity, format, ap);
    va_end(ap);
}

void Server::tell_suppressed() {
    if (request_lines_.due_ms() < 0) return;  // nothing to tell: no clock read
    if (uint64_t n = request_lines_.take_suppressed(now_ms()))
        note(kLogWarning, "%llu more lines about requests left out (at most %u a second are written)",
             static_cast<unsigned long long>(n), kRequestLinesPerSecond);
}

size_t Server::kind_of(const Exchange &x) {
    constexpr size_t types = std::size(bvcodes::kTlvTypes);
    switch (x.opcode) {
    case MTS_OPC_BOOTVAR:
        if (x.reply.type)
            for (size_t i = 0; i < types; ++i)
                if (bvcodes::kTlvTypes[i].type == *x.reply.type) return i;
        break;
    case MTS_OPC_BOOTVAR_CLEAR_ALL: return types;
    case MTS_OPC_AUTOCOPY_STATUS: return types + 1;
    case BVINFO_OPC_SWID: return types + 2;
    default: break;
    }
    return types + 3;
}

std::string Server::status_lines() const {
    std::string s;
    auto line = [&s](const char *name, const std::string &value) {
        s += name;
        s += ' ';
        s += value;
        s += '\n';
    };
    auto n = [](uint64_t v) { return std::to_string(v); };
    line("uptime_ms", n(static_cast<uint64_t>(now_ms() - started_ms_)));
    line("store", store_.path());
    line("store_read", std::to_string(store_.read_at()));
    const bvstore::FileId id = bvstore::identify(store_.path());
    line("store_changed", std::to_string(id.exists ? static_cast<int64_t>(id.mtime.tv_sec) : 0));
    line("requesters", n(requesters_.size()));
    constexpr size_t types = std::size(bvcodes::kTlvTypes);
    for (size_t i = 0; i < counts_.size(); ++i) {
        const char *kind = i < types ? bvcodes::kTlvTypes[i].name
                           : i == types ? "clear-all"
                           : i == types + 1 ? "autocopy"
                           : i == types + 2 ? "swid"
                                            : "other";
        const Counts &c = counts_[i];
        line("request", std::string(kind) + " " + n(c.answered) + " " + n(c.refused) + " " + n(c.dropped));
    }
    line("ignored", n(ignored_));
    line("held", n(held_.count()) + " " + n(held_.bytes()));
    line("given_up", n(given_up_));
    return s;
}

}  // namespace bvd
