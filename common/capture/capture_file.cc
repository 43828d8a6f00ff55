// Reading of pcap and pcapng files. Every length that the file announces is
// compared with the bytes handed over, and with the bounds of a record and a
// block, before anything is read behind it.
#include "common/capture/capture_file.h"

#include <algorithm>
#include <limits>

#include <mts_capture.h>

namespace bvdecode {

namespace {

// pcap's file header and its magics as a little-endian reader sees them.
constexpr size_t kPcapHeader = 24;
constexpr size_t kPcapRecordHeader = 16;
// A file written in the other byte order shows the same magic with its four bytes reversed, so the
// value found tells both the byte order and the unit of the fractions.
constexpr uint32_t kPcapMicros = 0xA1B2C3D4, kPcapMicrosSwapped = 0xD4C3B2A1;
constexpr uint32_t kPcapNanos = 0xA1B23C4D, kPcapNanosSwapped = 0x4D3CB2A1;
constexpr uint16_t kPcapMajor = 2;

// pcapng: a block is its type, its total length, its body and its total
// length again.
constexpr size_t kBlockFrame = 12;
// Being the same in either order, it can be recognised before the section's byte order is known,
// even when the section before it used the other one.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;  // the same in either byte order
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D, kByteOrderMagicSwapped = 0x4D3C2B1A;
constexpr uint32_t kInterfaceBlock = 1, kObsoletePacketBlock = 2, kSimplePacketBlock = 3,
                   kEnhancedPacketBlock = 6;
constexpr uint16_t kPcapngMajor = 1;
constexpr uint16_t kOptionEnd = 0, kOptionTsresol = 9, kOptionTsoffset = 14;
// The largest powers that fit in 64 bits: 10^19 and 2^63 lie below 2^64, while 10^20 and 2^64 do
// not.
constexpr unsigned kMaxDecimalResolution = 19, kMaxBinaryResolution = 63;

// A pcap link type's low bits; the upper ones may carry FCS information.
constexpr uint32_t kLinktypeMask = 0x03FFFFFF;

constexpr uint32_t kMicros = 1000000, kNanos = 1000000000;

const char kFractionTooLarge[] = "the time's fraction of a second is a whole second or more";
const char kBeyondSeconds[] = "the time lies beyond what 64 bits of seconds hold";

// floor(frac * 1,000,000 / units) for frac below units, exactly and without
// overflow for any 64-bit units: each decimal digit adds `frac` ten times
// modulo `units` and counts the wraps.
uint32_t micros_of(uint64_t frac, uint64_t units) {
    // Long division, one decimal digit per round. With units = 8 and frac = 1 the digits come out
    // as 1, 2, 5 and then zeros, which makes 125000. The caller must keep frac below units, and
    // units above 0.
    uint32_t us = 0;
    for (int digit = 0; digit < 6; ++digit) {
        uint32_t d = 0;
        uint64_t x = 0;
        for (int k = 0; k < 10; ++k) {
            // x stays below units, so this asks whether x + frac would reach units without forming
            // that sum, which could overflow.
            if (x >= units - frac) {
                x -= units - frac;
                ++d;
            } else {
                x += frac;
            }
        }
        us = us * 10 + d;
        // What is left after the wraps is the remainder that the next digit is taken from.
        frac = x;
    }
    return us;
}

// base + offset as a signed 64-bit number of seconds; false, with the
// nearest such number, when there is none.
bool seconds(uint64_t base, int64_t offset, int64_t &out) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr auto kMaxU = static_cast<uint64_t>(kMax);
    if (offset >= 0) {
        // The unsigned sum wraps around on overflow, and a sum smaller than base shows that it
        // did.
        const uint64_t s = base + static_cast<uint64_t>(offset);
        const bool fits = s >= base && s <= kMaxU;
        out = fits ? static_cast<int64_t>(s) : kMax;
        return fits;
    }
    // Negated as an unsigned number because the magnitude of the smallest int64_t, 2^63, has no
    // signed counterpart.
    const uint64_t down = uint64_t{0} - static_cast<uint64_t>(offset);  // |offset|
    if (base >= down) {
        const bool fits = base - down <= kMaxU;
        out = fits ? static_cast<int64_t>(base - down) : kMax;
        return fits;
    }
    // The result is below 0 by `below`, which is at most 2^63.
    const uint64_t below = down - base;
    // For base 100 and offset -3600, below is 3500 and the result -3500. A distance of exactly
    // 2^63 is handled apart, since it does not fit the cast to int64_t.
    out = below == kMaxU + 1 ? kMin : -static_cast<int64_t>(below);
    return true;
}

}  // namespace

// The record's bytes are a view, so the buffer that was handed to next() must still be intact
// here.
Message decode_record(const Record &r) {
    Message m = decode(r.bytes, r.orig_len);
    m.problems.insert(m.problems.begin(), r.problems.begin(), r.problems.end());
    return m;
}

// These readers follow the current big_ and check no bounds: callers compare the size first. The
// bytes 12 34 (hex) give 0x1234 when big_ is set and 0x3412 when it is not.
uint16_t CaptureFile::u16(In b, size_t at) const {
    return big_ ? static_cast<uint16_t>(b[at] << 8 | b[at + 1])
                : static_cast<uint16_t>(b[at + 1] << 8 | b[at]);
}

uint32_t CaptureFile::u32(In b, size_t at) const {
    // Big-endian numbers have their high half first, little-endian ones their low half; u64 splits
    // its eight bytes the same way.
    const uint32_t hi = u16(b, big_ ? at : at + 2), lo = u16(b, big_ ? at + 2 : at);
    return hi << 16 | lo;
}

uint64_t CaptureFile::u64(In b, size_t at) const {
    const uint64_t hi = u32(b, big_ ? at : at + 4), lo = u32(b, big_ ? at + 4 : at);
    return hi << 32 | lo;
}

// Records the fault and returns Took::fault, so that a parsing step can end with a single return.
// The fault stays: next() looks at fault_ first and reads nothing more once it is set.
CaptureFile::Took CaptureFile::failed(Fault f, std::string what) {
    fault_ = f;
    what_ = std::move(what);
    return Took::fault;
}

// Steps over headers and blocks until a record, a fault or an incomplete item turns up. The caller
// must move on by `used` even when the answer is Step::more, because the headers counted in it
// have already changed the reader's state and would otherwise be parsed again as records or
// blocks. `record` is written to only when Step::record is returned.
CaptureFile::Step CaptureFile::next(std::span<const uint8_t> bytes, size_t &used,
                                    Record &record) {
    used = 0;
    if (fault_ != Fault::none) return Step::fault;
    for (;;) {
        // Starts behind everything taken so far in this call. An incomplete item is not added to
        // `used`, so the next call sees it again from its first byte.
        const In rest = bytes.subspan(used);
        size_t n = 0;
        Took took;
        if (format_ == Format::unknown) took = file_header(rest, n);
        else if (format_ == Format::pcap) took = pcap_record(rest, n, record);
        else took = pcapng_block(rest, n, record);
        switch (took) {
        case Took::more:
            return Step::more;
        case Took::fault:
            return Step::fault;
        case Took::record:
            used += n;
            return Step::record;
        case Took::block:
            used += n;
            break;
        }
    }
}

CaptureFile::Took CaptureFile::file_header(In b, size_t &n) {
    if (b.size() < sizeof(uint32_t)) return Took::more;
    // The magic constants are written as a little-endian read shows them, so the first word has to
    // be read that way.
    big_ = false;
    const uint32_t magic = u32(b, 0);
    if (magic == kSectionHeader) {
        // The section header says the byte order, and the rest follows from it.
        format_ = Format::pcapng;
        // n stays 0: the section header is left in place, and the next round of next() reads the
        // same bytes as a block. The changed format_ is what moves the loop on.
        return Took::block;
    }
    // Four bytes are enough to turn down a foreign file, without waiting for a whole header that a
    // short file may not have.
    if (magic != kPcapMicros && magic != kPcapMicrosSwapped && magic != kPcapNanos &&
        magic != kPcapNanosSwapped)
        return failed(Fault::not_a_capture, "neither pcap nor pcapng");
    if (b.size() < kPcapHeader) return Took::more;
    // Has to be set before the version and link type are read, as both depend on the byte order.
    big_ = magic == kPcapMicrosSwapped || magic == kPcapNanosSwapped;
    nanos_ = magic == kPcapNanos || magic == kPcapNanosSwapped;
    const uint16_t major = u16(b, 4), minor = u16(b, 6);
    if (major != kPcapMajor)
        return failed(Fault::not_a_capture, said("pcap version %u.%u, not 2.x", major, minor));
    const uint32_t linktype = u32(b, 20) & kLinktypeMask;
    if (linktype != MTS_CAPTURE_LINKTYPE)
        return failed(Fault::other_linktype,
                      said("a capture of link type %u, not of MTS messages (%u)", linktype,
                           MTS_CAPTURE_LINKTYPE));
    format_ = Format::pcap;
    n = kPcapHeader;
    return Took::block;
}

CaptureFile::Took CaptureFile::pcap_record(In b, size_t &n, Record &r) {
    if (b.size() < kPcapRecordHeader) return Took::more;
    const uint32_t sec = u32(b, 0), frac = u32(b, 4), caplen = u32(b, 8), len = u32(b, 12);
    // Tested before waiting for the data; otherwise a corrupt length would have the caller gather
    // up to 4 GiB for a record that is refused anyway.
    if (caplen > kMaxRecord)
        return failed(Fault::broken, said("a record of %u bytes, more than the %u of any record "
                                          "of MTS messages",
                                          caplen, kMaxRecord));
    // The header's size is known to be there, so the subtraction cannot wrap.
    if (b.size() - kPcapRecordHeader < caplen) return Took::more;
    r.problems.clear();
    const uint32_t per_second = nanos_ ? kNanos : kMicros;
    if (frac >= per_second) r.problems.emplace_back(kFractionTooLarge);
    // A fraction beyond its second is carried into the seconds.
    r.time.sec = int64_t{sec} + frac / per_second;
    r.time.usec = nanos_ ? frac % per_second / 1000 : frac % per_second;
    r.bytes = b.subspan(kPcapRecordHeader, caplen);
    r.orig_len = len;
    n = kPcapRecordHeader + caplen;
    return Took::record;
}

CaptureFile::Took CaptureFile::pcapng_block(In b, size_t &n, Record &r) {
    if (b.size() < 2 * sizeof(uint32_t)) return Took::more;
    const uint32_t type = u32(b, 0);
    if (type == kSectionHeader) {
        // A section says its own byte order, in the word after its length.
        if (b.size() < kBlockFrame) return Took::more;
        // The byte-order magic is compared as a little-endian read shows it, whatever the previous
        // section used. If the block turns out to be incomplete, the new order stays set, which
        // does no harm: the next call starts at this same header and settles it again.
        big_ = false;
        const uint32_t bom = u32(b, 8);
        if (bom != kByteOrderMagic && bom != kByteOrderMagicSwapped)
            return failed(seen_section_ ? Fault::broken : Fault::not_a_capture,
                          "a pcapng section without its byte-order magic");
        big_ = bom == kByteOrderMagicSwapped;
    }
    // Read after the byte order is settled, since a section header's own length is written in the
    // new order.
    const uint32_t total = u32(b, 4);
    // Checked before waiting for the block, so a senseless length ends in a fault and not in a
    // wait for more bytes. Until a section has been accepted, such a length means that the file is
    // no capture at all.
    if (total < kBlockFrame || total % 4 != 0 || total > kMaxBlock)
        return failed(seen_section_ ? Fault::broken : Fault::not_a_capture,
                      said("a pcapng block of %u bytes", total));
    if (b.size() < total) return Took::more;
    if (u32(b, total - 4) != total)
        return failed(Fault::broken,
                      said("a pcapng block of %u bytes that ends saying %u", total,
                           u32(b, total - 4)));
    // Leaves out type and length in front and the repeated length behind, so a block of 12 bytes
    // has an empty body.
    const In body = b.subspan(8, total - kBlockFrame);
    n = total;
    switch (type) {
    case kSectionHeader:
        return section(body, !seen_section_);
    case kInterfaceBlock:
        return interface(body);
    case kEnhancedPacketBlock:
        if (body.size() < 20)
            return failed(Fault::broken, said("a packet block of %u bytes", total));
        // The five words are interface, high and low half of the time, captured length and
        // original length. What follows may hold padding and options after the message; packet()
        // cuts it at the captured length.
        return packet(u32(body, 0), u32(body, 4), u32(body, 8), u32(body, 12), u32(body, 16),
                      body.subspan(20), r);
    case kObsoletePacketBlock:
        if (body.size() < 20)
            return failed(Fault::broken, said("a packet block of %u bytes", total));
        // Here the interface number has 16 bits, and the two bytes behind it are skipped.
        return packet(u16(body, 0), u32(body, 4), u32(body, 8), u32(body, 12), u32(body, 16),
                      body.subspan(20), r);
    case kSimplePacketBlock: {
        // No time and no captured length: as much of the message as the
        // block and the first interface's snapshot length hold.
        if (body.size() < 4)
            return failed(Fault::broken, said("a simple packet block of %u bytes", total));
        if (interfaces_.empty())
            return failed(Fault::broken, "a simple packet block before any interface");
        const uint32_t len = u32(body, 0);
        // A message of 1500 bytes in a block with room for 96 gives 96, and a snapshot length of
        // 64 lowers that to 64. For a message of 5 bytes in 8, the minimum drops the padding.
        uint32_t caplen = std::min<uint32_t>(len, static_cast<uint32_t>(body.size() - 4));
        if (interfaces_[0].snaplen != 0) caplen = std::min(caplen, interfaces_[0].snaplen);
        // With a time of 0, the record gets the first interface's offset as its seconds.
        return packet(0, 0, 0, caplen, len, body.subspan(4), r);
    }
    default:
        return Took::block;  // statistics, names, custom blocks: nothing to show
    }
}

CaptureFile::Took CaptureFile::section(In body, bool first) {
    if (body.size() < 16) return failed(first ? Fault::not_a_capture : Fault::broken,
                                        "a pcapng section header cut short");
    const uint16_t major = u16(body, 4), minor = u16(body, 6);
    if (major != kPcapngMajor)
        return failed(first ? Fault::not_a_capture : Fault::broken,
                      said("pcapng version %u.%u, not 1.x", major, minor));
    // Set after the checks, so started() stays false for a file whose first section header is
    // refused.
    seen_section_ = true;
    interfaces_.clear();  // a section describes its own interfaces
    return Took::block;
}

CaptureFile::Took CaptureFile::interface(In body) {
    if (body.size() < 8) return failed(Fault::broken, "an interface block cut short");
    const uint32_t linktype = u16(body, 0);
    if (linktype != MTS_CAPTURE_LINKTYPE)
        return failed(Fault::other_linktype,
                      said("a capture of link type %u, not of MTS messages (%u)", linktype,
                           MTS_CAPTURE_LINKTYPE));
    // Without options the defaults hold: microseconds and no offset.
    Interface i;
    i.snaplen = u32(body, 4);
    for (size_t at = 8; at + 4 <= body.size();) {
        const uint16_t code = u16(body, at), len = u16(body, at + 2);
        at += 4;
        if (code == kOptionEnd) break;
        // The option's four-byte head lay within the body, so `at` is at most its size and the
        // subtraction cannot wrap.
        if (len > body.size() - at)
            return failed(Fault::broken, "an interface option that runs past its block");
        if (code == kOptionTsresol && len >= 1) {
            const unsigned v = body[at];
            // The top bit chooses the base: 0x8A means 2^10 = 1024 units per second, and 9 means
            // 10^9. Either way units ends up at least 1, which packet() needs for its divisions.
            if (v & 0x80) {
                const unsigned e = v & 0x7F;
                if (e > kMaxBinaryResolution)
                    return failed(Fault::broken,
                                  said("a time resolution of 2^-%u, finer than 2^-%u", e,
                                       kMaxBinaryResolution));
                i.units = uint64_t{1} << e;
            } else {
                if (v > kMaxDecimalResolution)
                    return failed(Fault::broken,
                                  said("a time resolution of 10^-%u, finer than 10^-%u", v,
                                       kMaxDecimalResolution));
                i.units = 1;
                for (unsigned k = 0; k < v; ++k) i.units *= 10;
            }
        } else if (code == kOptionTsoffset && len == 8) {
            i.offset = static_cast<int64_t>(u64(body, at));
        }
        // Values are padded to a multiple of four: a length of 1 moves on by 4, a length of 8 by
        // 8.
        at += (len + 3u) & ~size_t{3};
    }
    // The position in the vector is the number by which packets refer to the interface, so the
    // order of the blocks must be kept.
    interfaces_.push_back(i);
    return Took::block;
}

CaptureFile::Took CaptureFile::packet(uint32_t interface, uint32_t high, uint32_t low,
                                      uint32_t caplen, uint32_t len, In data, Record &r) {
    if (interface >= interfaces_.size())
        return failed(Fault::broken,
                      said("a packet of interface %u, which the section does not describe",
                           interface));
    // Both bounds are needed: a block may be far larger than a record is allowed to be.
    if (caplen > data.size() || caplen > kMaxRecord)
        return failed(Fault::broken,
                      said("a packet of %u bytes in a block that holds %zu", caplen, data.size()));
    const Interface &i = interfaces_[interface];
    r.problems.clear();
    // At microseconds, high 1 and low 0 make 4294967296 units, which is 4294 seconds and 967296
    // microseconds.
    const uint64_t ts = uint64_t{high} << 32 | low;
    r.time.usec = micros_of(ts % i.units, i.units);
    // A time out of range does not cost the record: it is returned with the nearest time that fits
    // and a note among its problems.
    if (!seconds(ts / i.units, i.offset, r.time.sec)) r.problems.emplace_back(kBeyondSeconds);
    r.bytes = data.first(caplen);
    r.orig_len = len;
    return Took::record;
}

}  // namespace bvdecode
