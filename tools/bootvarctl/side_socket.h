// The sockets that bootvard keeps beside its queue in the runtime
// directory (its monitors', its status's), as bootvarctl reaches them.
#pragma once

#include <string>

namespace bvctl {

// A connection to the socket `name` beside the service's queue in the
// runtime directory of `queue`: its descriptor, or -1 with `why` in words
// ("cannot <doing> bootvard at PATH (...)", and whether any bootvard serves
// that directory).
int connect_beside_service(int queue, const std::string &name, const char *doing, std::string &why);

}  // namespace bvctl
