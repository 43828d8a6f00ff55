// The service's taps: each message as one record, handed to the capture
// file and to the monitors, and the one descriptor set of their sources.
#include <bootvar.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>

#include "service/capture.h"
#include "service/peers.h"
#include "service/tap.h"


namespace bvd {

namespace {

// Stays -1 until taps_fd() first makes the set; taps_serve() and forget() leave it alone until
// then.
int g_epoll = -1;
// Keyed by descriptor. An entry here means the descriptor is in the epoll set too, which is how
// watch() chooses between adding and modifying.
std::map<int, std::function<void(uint32_t)>> g_sources;

constexpr int kEventsAtOnce = 16;

std::span<const uint8_t> payload_of(const mts_msg &m) {
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&m));
    return p ? std::span<const uint8_t>(p, mts_payload_size_get(&m)) : std::span<const uint8_t>();
}

// The user of the peer of a received message, or tap::kNoUser; asked only
// for the monitors, which show each user's traffic to that user.
uint32_t peer_of(const mts_msg &received) {
    if (!tap::monitors_on() || !tap::users_told()) return tap::kNoUser;
    mts_peer peer{};
    if (mts_peer_get(&received, &peer) != 0 || peer.uid == MTS_UID_UNKNOWN) return tap::kNoUser;
    return peer.uid;
}

void pass_on(unsigned direction, uint32_t src_node, uint32_t src_sap, uint32_t dst_node,
             uint32_t dst_sap, uint32_t opcode, uint32_t token, bool response,
             std::span<const uint8_t> message, uint32_t peer_uid) {
    const bool capture = tap::capture_on(), monitors = tap::monitors_on();
    if (!capture && !monitors) return;
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    const uint32_t len = MTS_CAPTURE_HDR_LEN + static_cast<uint32_t>(message.size());
    const tap::Record r{
        mts_capture_pcap_record_make(static_cast<uint32_t>(now.tv_sec),
                                     static_cast<uint32_t>(now.tv_usec), len),
        mts_capture_hdr_make(direction, src_node, src_sap, dst_node, dst_sap, opcode, token,
                             response, 0),
        message, peer_uid};
    if (capture) tap::capture_write(r);
    if (monitors) tap::monitors_send(r);
}

}  // namespace

namespace tap {

// The user of the peer that a message came from is an addition of the
// host's transport, bound weakly (service/peers.h): on a transport without
// it no member of the group may watch, as whose each message is stays
// unknown.
bool users_told() { return &mts_peer_get != nullptr; }

bool watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) {
    if (taps_fd() < 0) return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    const bool known = g_sources.count(fd) != 0;
    // The callback is stored only once epoll has accepted the descriptor, so a failed change
    // leaves the earlier callback in place.
    if (::epoll_ctl(g_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    g_sources[fd] = std::move(on_ready);
    return true;
}

void forget(int fd) {
    // A descriptor that was never registered, or is already forgotten, costs no system call.
    if (g_sources.erase(fd) && g_epoll >= 0) ::epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace tap

int taps_fd() {
    // A failed creation leaves -1 behind, so the next call tries again.
    if (g_epoll < 0) g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    return g_epoll;
}

void taps_serve() {
    if (g_epoll < 0) return;
    epoll_event events[kEventsAtOnce];
    // A timeout of 0 keeps this from blocking the serving loop; on failure n is -1 and the loop
    // below runs no callback.
    const int n = ::epoll_wait(g_epoll, events, kEventsAtOnce, 0);
    for (int i = 0; i < n; ++i) {
        // A source that an earlier one ended is gone.
        auto it = g_sources.find(events[i].data.fd);
        if (it == g_sources.end()) continue;
        // Called through a copy, since a callback may forget() or re-register its own descriptor,
        // which would destroy the stored function while it runs.
        auto on_ready = it->second;
        on_ready(events[i].events);
    }
}

void capture_received(int q, const mts_msg &message) {
    if (!tap::capture_on() && !tap::monitors_on()) return;
    mts_addr from{};
    mts_src_get(&message, &from);
    pass_on(MTS_CAPTURE_RECEIVED, from.node, from.sap, mts_my_addr_get(q), BOOTVAR_SAP,
        mts_opc_get(&message), mts_rr_token_get(&message), mts_is_response(&message) == 1,
        payload_of(message), peer_of(message));
}

void capture_answered(int q, const mts_msg &request, std::span<const uint8_t> answer) {
    if (!tap::capture_on() && !tap::monitors_on()) return;
    mts_addr to{};
    mts_src_get(&request, &to);
    pass_on(MTS_CAPTURE_SENT, mts_my_addr_get(q), BOOTVAR_SAP, to.node, to.sap, mts_opc_get(&request),
        mts_rr_token_get(&request), true, answer, peer_of(request));
}

}  // namespace bvd
