/*
 * Turns what the transport knows of its clients into a requester identity and into log text. Each
 * query goes through a weakly bound function whose address is tested before the call, because on a
 * transport without it the address is null and calling it would crash. Where the peer query gives
 * no connection, the identity falls back to the address in the request; where the others give
 * nothing, there is simply no text.
 */
#include "service/peers.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bvd {

namespace {

// The attribute lets the compiler check arguments against the format. The result is cut at 511
// characters, the buffer less its terminating NUL.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return line;
}

// "120 s", or "1200 ms" for a time of no whole seconds.
std::string duration(uint64_t ms) {
    // 120000 gives "120 s", and 1500 stays "1500 ms" because dividing would lose the half second.
    return ms % 1000 == 0 ? format("%" PRIu64 " s", ms / 1000) : format("%" PRIu64 " ms", ms);
}

// "a connection of uid 1001 (pid 4242)", or for several "17 connections of
// uid 1001 (the last of pid 4242)".
std::string whose(const mts_refusal &r) {
    if (r.count == 1) return format("a connection of uid %u (pid %d)", r.uid, r.pid);
    return format("%u connections of uid %u (the last of pid %d)", r.count, r.uid, r.pid);
}

}  // namespace

Requester requester_of(int q, const mts_msg &request) {
    mts_peer peer{};
    if (&mts_peer_get != nullptr && mts_peer_get(&request, &peer) == 0 && peer.connection != 0)
        return {q, peer.connection, peer.uid, false};
    mts_addr from{};
    if (mts_src_get(&request, &from) != 0) return {q, 0, 0, true};
    // Node and SAP are packed into one number, the node in the upper 32 bits: node 0xFE000000 with
    // SAP 80 gives 0xFE00000000000050. It serves as both connection and user, and the final true
    // marks an identity that rests on the claimed address.
    const uint64_t address = static_cast<uint64_t>(from.node) << 32 | from.sap;
    return {q, address, address, true};
}

std::string limits_words(int q) {
    mts_connection_limits l{};
    if (&mts_connection_limits_get == nullptr || mts_connection_limits_get(q, &l) != 0) return {};
    return format("takes at most %u connections of its clients (of its limit of %" PRIu64
                  " open descriptors), %u of one user, the last %u only of users that hold fewer than %u; "
                  "a connection that brings no message for %s is closed",
                  l.total, l.descriptors, l.per_user, l.reserve, l.reserve_per_user, duration(l.idle_ms).c_str());
}

// Yields one record a call, so a caller that wants them all repeats it until it returns false;
// `words` is left untouched then.
bool take_refusal_words(int q, std::string &words) {
    mts_refusal r{};
    if (&mts_refusal_take == nullptr || mts_refusal_take(q, &r) != 1) return false;
    mts_connection_limits l{};
    if (&mts_connection_limits_get != nullptr) mts_connection_limits_get(q, &l);
    const std::string who = whose(r);
    switch (r.what) {
    case MTS_REFUSED_USER:
        words = format("refused %s: uid %u holds %u connections, as many as one user may", who.c_str(), r.uid,
                       r.held);
        break;
    case MTS_REFUSED_RESERVE:
        words = format("refused %s: %u connections are open, and the last %u of the %u taken are kept for users "
                       "that hold fewer than %u (uid %u holds %u)",
                       who.c_str(), r.open, l.reserve, l.total, l.reserve_per_user, r.uid, r.held);
        break;
    case MTS_REFUSED_FULL:
        words = format("refused %s: all %u connections taken are open", who.c_str(), r.open);
        break;
    case MTS_REFUSED_MEMORY:
        words = format("refused %s: no memory to count its user", who.c_str());
        break;
    case MTS_REFUSED_DESCRIPTORS:
        // The only case that reads r.error, as an errno value; it names no client.
        words = format("cannot take connections: %s; none is taken until one is closed", std::strerror(r.error));
        break;
    case MTS_CLOSED_IDLE:
        words = format("closed %s: %s no message for %s", who.c_str(), r.count == 1 ? "it brought" : "each brought",
                       duration(l.idle_ms).c_str());
        break;
    default:
        words = format("the transport refused %s (%u)", who.c_str(), r.what);
        break;
    }
    return true;
}

}  // namespace bvd
