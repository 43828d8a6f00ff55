// The status socket (bootvarctl status): a SOCK_SEQPACKET socket beside the
// monitors' socket, with their access rules. A peer that may watch is
// answered with one packet of kind status (common/monitor/wire.h), built
// when it connects, in the service's loop; one that may not, with a
// refusal. Connecting is the question: nothing is read from the peer.
//
// The answer is lines of a name, a blank and a value; a name may come
// several times, and names that a reader does not know are for a later
// reader:
//   version V            the service's version
//   pid N                its process id
//   started T            when it started, in seconds since the epoch
//   uptime_ms N          how long it has served
//   store PATH           the store file
//   store_read T         when the service last read it (0: never)
//   store_changed T      the file's modification time (0: not there)
//   runtime_dir PATH     the transport's runtime directory
//   group NAME           the group served, when there is one
//   requesters N         requesters (node and SAP) seen since the start
//   queue K D U          the queue's messages kept now, dropped and
//                        unsolicited responses dropped since it opened
//   request KIND A R D   requests of KIND answered with success, answered
//                        with a failure status, and dropped unanswered
//   ignored N            responses sent to the service, ignored
//   held N B             answers held now, and their bytes
//   given_up N           held answers given up on since the start
//   capture PATH         the capture file (--capture), when there is one
//   capture_figures ON W D   whether it still captures, records written
//                        and records dropped as its reader did not keep up
//   monitor UID PID D    a monitor attached, and the messages it was not
//                        sent as it did not read them in time
#pragma once

#include <functional>
#include <string>

#include "service/capture.h"

namespace bvd {

// Opens the status socket `path` (mode 0600, or 0660 of the group served);
// `describe` builds the answer's lines. A socket left at the path by a
// service that died is taken over. False, with why.
bool status_start(const std::string &path, const MonitorAccess &access,
                  std::function<std::string()> describe, std::string &why);
// Closes the socket and removes its name.
void status_stop();

}  // namespace bvd
