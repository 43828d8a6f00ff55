// bootvard --capture FILE: every message that the service receives and
// sends, one record each in the capture format of mts_capture.h, written
// with libpcap's dump interface and flushed after each record, so that a
// reader of a pipe or of a growing file sees each message at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mts.h"

namespace bvd {

// The size limit of a capture file (--capture-max-size): its default and
// the smallest.
inline constexpr uint64_t kDefaultCaptureMax = uint64_t{64} << 20;
inline constexpr uint64_t kMinCaptureMax = 4096;

// Starts the capture into `path`, "-" for standard output: a file is
// created or emptied (mode 0600) and never written through a symbolic link;
// a FIFO is opened once its reader is there. Records stop before the file
// would grow beyond `max_size` bytes. False, with why, when it cannot start
// (and always in a build without libpcap).
bool capture_start(const std::string &path, uint64_t max_size, std::string &why);
// Ends the capture, if one runs.
void capture_stop();

// A message received on queue q (nothing happens while no capture runs).
void capture_received(int q, const mts_msg &message);
// The answer sent on queue q to a received request.
void capture_answered(int q, const mts_msg &request, std::span<const uint8_t> answer);

}  // namespace bvd
