// The tool's queue and its receive loop, and the callbacks through which
// the library delivers asynchronous replies. The callbacks are exported
// under their fixed names, so that bootvarlib_init() finds them.
#include "tools/bootvarctl/session.h"

#include <arpa/inet.h>
#include <bootvar.h>
#include <mts.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace bvctl {

namespace {

// Replies delivered by the callbacks of the current dispatch.
std::vector<Reply> g_delivered;

// A callback must not let an exception cross the library; a reply that
// cannot be recorded is recorded as unanswered.
template <class Fill>
int32_t deliver(const char *command, bool answered, Fill fill) noexcept {
    try {
        Reply r;
        r.command = command;
        r.answered = answered;
        if (answered) fill(r);
        g_delivered.push_back(std::move(r));
        return 0;
    } catch (...) {
        return -1;
    }
}

std::string text(const char *p) { return p ? std::string(p) : std::string(); }

// What the tool reads of a reply before the library takes the message: the
// header status (a reply with a non-zero one is dropped without a callback,
// and this is the only place where the tool can still see why) and the TLV
// type, which tells the request that it answers.
struct Peek {
    std::optional<uint32_t> hdr_status;
    std::optional<uint16_t> type;
};

Peek peek(const mts_msg &msg) {
    Peek k;
    if (mts_opc_get(&msg) != MTS_OPC_BOOTVAR || mts_is_response(&msg) != 1) return k;
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&msg));
    const uint32_t size = p ? mts_payload_size_get(&msg) : 0;
    if (size < sizeof(bootvar_msg_hdr)) return k;
    bootvar_msg_hdr hdr;
    std::memcpy(&hdr, p, sizeof hdr);
    k.hdr_status = ntohl(hdr.ret_code);
    if (size < sizeof(bootvar_msg_hdr) + sizeof(bootvar_tlv_hdr)) return k;
    bootvar_tlv_hdr tlv;
    std::memcpy(&tlv, p + sizeof hdr, sizeof tlv);
    k.type = ntohs(tlv.type);
    return k;
}

}  // namespace

Session::~Session() {
    if (queue_ >= 0) mts_queue_close(queue_);
}

int Session::open() {
    if (queue_ >= 0) return 0;
    int q = mts_queue_open(node_, 0);
    if (q < 0) return -1;
    if (bootvarlib_init(q) != 0) {
        int err = errno;
        mts_queue_close(q);
        errno = err;
        return -1;
    }
    queue_ = q;
    return 0;
}

Arrival Session::next(uint32_t timeout) {
    Arrival a;
    mts_msg msg{};
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = timeout;
    int rc;
    do rc = mts_recv(queue_, &msg, &opts);
    while (rc == -1 && mts_errno_get(queue_) == EINTR);
    if (rc != 0) {
        int err = mts_errno_get(queue_);
        if (err == ETIMEDOUT || err == EAGAIN) {
            a.kind = Arrival::Kind::timeout;
        } else {
            a.kind = Arrival::Kind::failed;
            a.error = err;
        }
        return a;
    }
    Peek seen = peek(msg);
    g_delivered.clear();
    if (bootvar_dispatch(&msg) != 0) {
        a.kind = Arrival::Kind::foreign;
        a.opcode = mts_opc_get(&msg);
        mts_drop(queue_, &msg);
        return a;
    }
    a.type = seen.type;
    if (g_delivered.empty()) {
        a.kind = Arrival::Kind::dropped;
        a.hdr_status = seen.hdr_status;
        return a;
    }
    a.kind = Arrival::Kind::reply;
    a.reply = std::move(g_delivered.front());
    g_delivered.clear();
    return a;
}

}  // namespace bvctl

// The library calls these with null texts and zero numbers when a reply's
// TLV fails validation; both texts are null then, and only then.
extern "C" {

int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    return bvctl::deliver("get-uri", name || uri, [&](bvctl::Reply &r) {
        r.first = bvctl::text(name);
        r.number = selector;
        r.second = bvctl::text(uri);
    });
}

int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    return bvctl::deliver("is-set", name != nullptr, [&](bvctl::Reply &r) {
        r.first = bvctl::text(name);
        r.number = selector;
        r.is_set = ntohl(is_set);  // passed on as it travelled
    });
}

int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    return bvctl::deliver("check-image", image || name, [&](bvctl::Reply &r) {
        r.first = bvctl::text(image);
        r.second = bvctl::text(name);
        r.number = value;
    });
}

int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    return bvctl::deliver("check-var", var || name, [&](bvctl::Reply &r) {
        r.first = bvctl::text(var);
        r.second = bvctl::text(name);
        r.number = value;
    });
}

}  // extern "C"
