// MTS_CAPTURE=FILE: every message that the process's queues send or receive,
// as one record of the capture format (mts_capture.h) each. While no capture
// is open a hook costs one load and one branch.
#pragma once

#include <atomic>
#include <cstdint>

#include <mts_capture.h>
#include "platform/mts/wire.h"

namespace mts {

// The largest capture file that MTS_CAPTURE_MAX_SIZE may ask for, the
// smallest, and the default.
constexpr uint64_t kDefaultCaptureMax = uint64_t{64} << 20;
constexpr uint64_t kMinCaptureMax = 4096;
constexpr uint64_t kMaxCaptureMax = uint64_t{1} << 40;

// Opens the capture that MTS_CAPTURE names when the process opens its first
// queue, and keeps it open for the life of the process. 0 when none is
// asked for or it is open; else an errno value, with the error text set,
// which fails the queue's open.
int capture_start();

namespace capture_detail {
extern std::atomic<bool> g_on;
void record(unsigned direction, uint32_t src_node, uint32_t src_sap, uint32_t dst_node,
            uint32_t dst_sap, const WireHeader &h, const void *payload, uint32_t len, int error);
}  // namespace capture_detail

// A message that the queue at (node, sap) sent to (dst_node, dst_sap), or
// failed to send with `error`.
inline void capture_sent(uint32_t node, uint32_t sap, uint32_t dst_node, uint32_t dst_sap,
                         const WireHeader &h, const void *payload, uint32_t len, int error) {
    if (capture_detail::g_on.load(std::memory_order_relaxed))
        capture_detail::record(MTS_CAPTURE_SENT, node, sap, dst_node, dst_sap, h, payload, len,
                               error);
}

// A message read from the socket of the queue at (node, sap), whatever
// becomes of it afterwards (a response that answers nothing of the queue's
// is recorded before it is dropped).
inline void capture_received(uint32_t node, uint32_t sap, const WireHeader &h,
                             const void *payload, uint32_t len) {
    if (capture_detail::g_on.load(std::memory_order_relaxed))
        capture_detail::record(MTS_CAPTURE_RECEIVED, h.src_node, h.src_sap, node, sap, h, payload,
                               len, 0);
}

}  // namespace mts
