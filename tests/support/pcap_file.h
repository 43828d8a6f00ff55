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

#include "file_text.h"
#include "mts_capture.h"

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
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, sizeof v);
        return v;
    };
    if (b.size() < 24) {
        f.problem = "shorter than a pcap file header";
        return f;
    }
    f.magic = u32(0);
    std::memcpy(&f.version_major, b.data() + 4, 2);
    std::memcpy(&f.version_minor, b.data() + 6, 2);
    f.snaplen = u32(16);
    f.linktype = u32(20);
    size_t at = 24;
    while (at < b.size()) {
        if (b.size() - at < 16) {
            f.problem = "a record header cut short at byte " + std::to_string(at);
            return f;
        }
        Record r;
        r.ts_sec = u32(at);
        r.ts_usec = u32(at + 4);
        const uint32_t incl = u32(at + 8);
        r.orig_len = u32(at + 12);
        at += 16;
        if (b.size() - at < incl || incl < MTS_CAPTURE_HDR_LEN) {
            f.problem = "a record cut short at byte " + std::to_string(at);
            return f;
        }
        r.bytes = b.substr(at, incl);
        at += incl;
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
    std::string b;
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(snaplen);
    u32(linktype);
    uint32_t t = 1700000000;
    for (const Rec &r : records) {
        t = r.sec ? r.sec : t + 1;
        u32(t);
        u32(r.usec);
        u32(static_cast<uint32_t>(r.bytes.size()));
        u32(r.orig ? r.orig : static_cast<uint32_t>(r.bytes.size()));
        b += r.bytes;
    }
    return b;
}

inline File read(const std::string &path) { return parse(files::read_file(path)); }

}  // namespace pcapfile
