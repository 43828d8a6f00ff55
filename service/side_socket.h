// The sockets beside the service's queue through which monitors and status
// askers reach bootvard (fe000000.80.monitor, fe000000.80.status).
#pragma once

#include <string>

#include "service/capture.h"

namespace bvd {

// A listening SOCK_SEQPACKET socket at `path`, non-blocking, mode 0600, or
// 0660 of the group that `access` names. A socket already at the name is a
// service's before this one (the service holds its queue's address), and
// is taken over; anything else there is not ours and is left alone. The
// descriptor, or -1 with `why` naming `what` ("the monitors' socket").
int open_side_socket(const std::string &path, const MonitorAccess &access, const char *what,
                     std::string &why);

}  // namespace bvd
