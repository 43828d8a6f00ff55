// What bootvard says to a monitor (bootvarctl monitor): the packets of the
// monitor's connection, a SOCK_SEQPACKET socket beside the service's queue
// in the transport's runtime directory. Both ends are on one host: every
// number is in the host's byte order.
//
// A packet is one header and what its kind carries:
//   hello    value: bootvard's process id; nothing follows
//   record   value: 0; a pcap record follows, its 16-byte header
//            (mts_capture_pcap_record) and then the capture record, the
//            32-byte capture header and the message (mts_capture.h)
//   dropped  value: the messages that were not sent to this monitor since
//            it was last told, because it did not read them in time; sent
//            as soon as its connection has room again, whether more
//            messages follow or not
//   refused  value: 0; why, in words, follows; the connection then ends
//   status   value: 0; how the service is follows, as lines of a name, a
//            blank and a value (service/status_socket.h); the connection
//            then ends. Sent on the status socket, which is beside the
//            monitors' socket and has its access rules: connecting is
//            asking, and the answer or a refusal is the only packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bvmon {

enum Kind : uint32_t {
    kHello = 1,
    kRecord = 2,
    kDropped = 3,
    kRefused = 4,
    kStatus = 5,
};

struct Header {
    uint32_t kind;
    uint32_t value;
};
static_assert(sizeof(Header) == 8);

// The largest packet: a header, a pcap record's header, the capture header
// and the largest message.
inline constexpr size_t kMaxPacket = sizeof(Header) + 16 + 32 + 65536;

// The monitor's socket, beside the socket of the service's queue at (node,
// sap): "fe000000.80.monitor".
inline std::string socket_name(uint32_t node, uint32_t sap) {
    char name[40];
    std::snprintf(name, sizeof name, "%08x.%u.monitor", static_cast<unsigned>(node),
                  static_cast<unsigned>(sap));
    return name;
}

// The status socket, beside the monitors' socket: "fe000000.80.status".
inline std::string status_socket_name(uint32_t node, uint32_t sap) {
    char name[40];
    std::snprintf(name, sizeof name, "%08x.%u.status", static_cast<unsigned>(node),
                  static_cast<unsigned>(sap));
    return name;
}

// The status answer's largest size: one packet.
inline constexpr size_t kMaxStatus = 64 * 1024;

}  // namespace bvmon
