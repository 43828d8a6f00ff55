// The service's taps: every message that it receives and sends, also
// written to its capture file (--capture FILE) and sent to the monitors that
// attach to it (bootvarctl monitor). A tap never holds the service up: a
// capture's reader or a monitor that does not keep up costs messages
// (dropped, counted and said once per burst), never an answer or a stop.
// While no tap is there, a message costs one test.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <mts.h>

namespace bvd {

// The size limit of a capture file (--capture-max-size): its default and
// the smallest.
inline constexpr uint64_t kDefaultCaptureMax = uint64_t{64} << 20;
inline constexpr uint64_t kMinCaptureMax = 4096;

// How long a FIFO is waited for its reader at the start, should nobody
// have opened it yet: a reader that is about to start (bootvarctl decode
// FIFO &) finds the stream from its start.
inline constexpr int kFifoReaderWaitMs = 3000;

// Starts the capture into `path`, "-" for standard output, a pcap capture
// of link type 147 written record by record. The path is opened as every
// writer of ours opens one: never through a symbolic link, never a file of
// another user's, a new file of mode 0600, an existing one emptied only once
// it passed those checks. A FIFO is written only while someone reads it: it
// is waited for at most kFifoReaderWaitMs, or until `stopping` says to stop.
// Records stop before the file would grow beyond `max_size` bytes, or when a
// write fails (a full disk: the file ends on its last whole record), each
// with one line. False, with why, when it cannot start.
bool capture_start(const std::string &path, uint64_t max_size, std::string &why,
                   const std::function<bool()> &stopping = {});
// Ends the capture, writing what waits for its reader if the reader takes
// it at once.
void capture_stop();

// Who may attach a monitor: root, the service's own user, and the members
// of `group` when it is set.
struct MonitorAccess {
    std::optional<gid_t> group;
    std::string group_name;  // for the words that turn others away
};
// Opens the monitors' socket `path` (SOCK_SEQPACKET, mode 0600, or 0660 of
// the group when there is one). A socket left at the path by a service that
// died is taken over; anything else there is refused. False, with why.
bool monitor_start(const std::string &path, const MonitorAccess &access, std::string &why);
// Closes the socket and removes its name; the monitors' connections end.
void monitor_stop();
// Monitors attached now.
size_t monitors();
// Whether the peer of connection `fd`, `who`, may watch the service (attach
// a monitor, ask its status): root, the service's own user, or a member of
// the group served (its own group or a supplementary one, as the kernel
// tells them for the connection). What turns the others away.
bool may_watch(int fd, const ucred &who, const MonitorAccess &access);
std::string who_may_watch(const MonitorAccess &access);
// The monitors attached, each with the messages it was not sent since it
// attached.
struct MonitorFigures {
    uid_t uid;
    pid_t pid;
    uint64_t dropped;
};
std::vector<MonitorFigures> monitor_figures();
// The capture (--capture), when there is one: whether it still captures,
// its records written and those dropped as its reader did not keep up.
struct CaptureFigures {
    std::string path;
    bool on = false;
    uint64_t records = 0;
    uint64_t dropped = 0;
};
std::optional<CaptureFigures> capture_figures();

// A descriptor for the service's one wait: readable when a tap has
// something to do (a monitor attaching or leaving, a capture's reader that
// can take more). -1 when it cannot be made.
int taps_fd();
// Does what taps_fd() said; never waits.
void taps_serve();

// A message received on queue q.
void capture_received(int q, const mts_msg &message);
// The answer sent on queue q to a received request.
void capture_answered(int q, const mts_msg &request, std::span<const uint8_t> answer);

}  // namespace bvd
