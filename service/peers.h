// What the transport tells bootvard of its peers: who sent a request (the
// connection it came in on and the user at the other end), the bounds on
// the connections it takes, and the connections it refused or closed.
// These are extensions of the host's transport: bootvard binds them weakly
// and runs on a transport without them too, where the address that a
// request claims stands for its requester and nothing is told of
// connections.
#pragma once

#include <string>

#include <mts.h>
#include "service/held_answers.h"

extern "C" {
[[gnu::weak]] int mts_peer_get(const mts_msg *msg, mts_peer *peer);
[[gnu::weak]] int mts_connection_limits_get(int q, mts_connection_limits *limits);
[[gnu::weak]] int mts_refusal_take(int q, mts_refusal *refusal);
}

namespace bvd {

// Who sent `request`, which came to queue q.
Requester requester_of(int q, const mts_msg &request);

// The bounds on connections of queue q in words, for the line at the
// start; empty where the transport tells none.
std::string limits_words(int q);

// A refusal or closing that queue q recorded, in the words of a log line;
// false when there is none to tell (or the transport tells none).
bool take_refusal_words(int q, std::string &words);

}  // namespace bvd
