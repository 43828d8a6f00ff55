// Captures as the tests read them back: the classic pcap file header and
// its records, read here without libpcap so that the transport's captures
// are checked on every target. Records are returned with the capture
// header decoded, so that a test compares fields and message bytes whole.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include <mts_capture.h>

namespace pcapfile {

struct Record {
    uint32_t ts_sec = 0;
    uint32_t ts_usec = 0;
    uint32_t orig_len = 0;
    std::string bytes;  // what the record holds: the capture header and the message

    // The capture header's fields, in host order.
    unsigned version() const { return static_cast<uint8_t>(bytes[0]); }
    unsigned direction() const { return static_cast<uint8_t>(bytes[1]); }
    uint32_t word(size_t at) const {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return ntohl(v);
    }
    uint16_t half(size_t at) const {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return ntohs(v);
    }
    uint16_t hdr_len() const { return half(offsetof(mts_capture_hdr, hdr_len)); }
    uint32_t src_node() const { return word(offsetof(mts_capture_hdr, src_node)); }
    uint32_t src_sap() const { return word(offsetof(mts_capture_hdr, src_sap)); }
    uint32_t dst_node() const { return word(offsetof(mts_capture_hdr, dst_node)); }
    uint32_t dst_sap() const { return word(offsetof(mts_capture_hdr, dst_sap)); }
    uint32_t opcode() const { return word(offsetof(mts_capture_hdr, opcode)); }
    uint32_t token() const { return word(offsetof(mts_capture_hdr, token)); }
    uint16_t flags() const { return half(offsetof(mts_capture_hdr, flags)); }
    uint16_t error() const { return half(offsetof(mts_capture_hdr, error)); }
    std::string message() const { return bytes.substr(MTS_CAPTURE_HDR_LEN); }
};

struct File {
    bool ok = false;        // the file header was read, and every record whole
    std::string problem;    // else why not
    uint32_t magic = 0;
    uint16_t version_major = 0, version_minor = 0;
    uint32_t snaplen = 0;
    uint32_t linktype = 0;
    uint64_t size = 0;
    std::vector<Record> records;
};

// The bytes of a capture file, or of a stream of one (a FIFO's).
inline File parse(const std::string &b) {
    File f;
    f.size = b.size();
    mts_capture_pcap_file head;
    if (b.size() < sizeof head) {
        f.problem = "shorter than a pcap file header";
        return f;
    }
    std::memcpy(&head, b.data(), sizeof head);
    f.magic = head.magic;
    f.version_major = head.version_major;
    f.version_minor = head.version_minor;
    f.snaplen = head.snaplen;
    f.linktype = head.linktype;
    size_t at = sizeof head;
    while (at < b.size()) {
        mts_capture_pcap_record rh;
        if (b.size() - at < sizeof rh) {
            f.problem = "a record header cut short at byte " + std::to_string(at);
            return f;
        }
        std::memcpy(&rh, b.data() + at, sizeof rh);
        at += sizeof rh;
        if (b.size() - at < rh.incl_len || rh.incl_len < MTS_CAPTURE_HDR_LEN) {
            f.problem = "a record cut short at byte " + std::to_string(at);
            return f;
        }
        Record r;
        r.ts_sec = rh.ts_sec;
        r.ts_usec = rh.ts_usec;
        r.orig_len = rh.orig_len;
        r.bytes = b.substr(at, rh.incl_len);
        at += rh.incl_len;
        f.records.push_back(std::move(r));
    }
    f.ok = true;
    return f;
}

// One record to write: its bytes, the length it announces (0: its bytes'
// own), and its time (0: one second after the record before).
struct Rec {
    std::string bytes;
    uint32_t orig = 0;
    uint32_t sec = 0;
    uint32_t usec = 0;
};

// A classic pcap file in host byte order with the given records.
inline std::string write(const std::vector<Rec> &records, uint32_t linktype = MTS_CAPTURE_LINKTYPE,
                         uint32_t snaplen = MTS_CAPTURE_SNAPLEN) {
    mts_capture_pcap_file head = MTS_CAPTURE_PCAP_FILE_INIT;
    head.snaplen = snaplen;
    head.linktype = linktype;
    std::string b(reinterpret_cast<const char *>(&head), sizeof head);
    uint32_t t = 1700000000;
    for (const Rec &r : records) {
        t = r.sec ? r.sec : t + 1;
        const auto len = static_cast<uint32_t>(r.bytes.size());
        mts_capture_pcap_record rh = mts_capture_pcap_record_make(t, r.usec, len);
        if (r.orig) rh.orig_len = r.orig;
        b.append(reinterpret_cast<const char *>(&rh), sizeof rh);
        b += r.bytes;
    }
    return b;
}

inline File read(const std::string &path) { return parse(files::read_file(path)); }

}  // namespace pcapfile
