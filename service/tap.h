// What the service's taps share (capture.h): a message as one record, and
// the descriptor set that their sources wait in.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <mts_capture.h>

namespace bvd::tap {

// The user of a message's peer when the transport does not tell it.
inline constexpr uint32_t kNoUser = UINT32_MAX;

// One message as a capture holds it: the pcap record's header, the capture
// header, the message's bytes; and whose it is: the user of the peer that
// sent it or that it answers (kNoUser: not known), which only the monitors
// read.
struct Record {
    mts_capture_pcap_record pcap;
    mts_capture_hdr hdr;
    std::span<const uint8_t> message;
    uint32_t peer_uid = kNoUser;

    size_t size() const { return sizeof pcap + sizeof hdr + message.size(); }
    // The three parts, as one writev() takes them.
    void parts(iovec out[3]) const {
        out[0] = {const_cast<mts_capture_pcap_record *>(&pcap), sizeof pcap};
        out[1] = {const_cast<mts_capture_hdr *>(&hdr), sizeof hdr};
        out[2] = {const_cast<uint8_t *>(message.data()), message.size()};
    }
};

// A source of the taps' set: `on_ready` runs with the events that came.
// Registering a descriptor again changes its events.
bool watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready);
void forget(int fd);

// Whether the transport tells the user of each message's peer.
bool users_told();

// The sinks, each in its own file: whether it takes records, and a record.
bool capture_on();
void capture_write(const Record &r);
bool monitors_on();
void monitors_send(const Record &r);

}  // namespace bvd::tap
