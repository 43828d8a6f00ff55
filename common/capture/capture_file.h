// Capture files taken apart: pcap (microsecond or nanosecond times, either
// byte order) and pcapng (any number of sections and interfaces, their time
// resolutions and offsets), from their bytes alone. No I/O: whoever reads
// the file hands over the bytes it has from the reader's position on, and
// learns what they hold: a whole record, nothing whole yet, or a fault. A
// record is never made of a block that is not whole, so a reader of a file
// that is still being written waits for the rest instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/capture/decode.h"

namespace bvdecode {

// When a record was captured: seconds since 1970 and the microseconds of the
// second (always below 1,000,000).
struct Time {
    int64_t sec = 0;
    uint32_t usec = 0;
};

// One record of a capture.
struct Record {
    Time time;
    std::span<const uint8_t> bytes;     // what it holds; points into the bytes handed over
    uint32_t orig_len = 0;              // the length that it says the message had
    std::vector<std::string> problems;  // what is wrong with its time
};

// The record decoded: decode() of its bytes, after the problems of its time.
Message decode_record(const Record &r);

class CaptureFile {
  public:
    // The largest record that a capture of MTS messages may hold, as
    // Wireshark and libpcap bound a record of this link type.
    static constexpr uint32_t kMaxRecord = 262144;
    // The largest pcapng block.
    static constexpr uint32_t kMaxBlock = 16u << 20;

    enum class Step {
        record,  // `record` holds the next record
        more,    // nothing whole: hand over more bytes (or the file ends here)
        fault,   // what() says why the rest cannot be read
    };
    enum class Fault {
        none,
        not_a_capture,   // neither pcap nor pcapng
        other_linktype,  // a capture of another link type
        broken,          // a capture that goes wrong after its start
    };

    // Takes what lies at the front of `bytes`, the file's bytes from the
    // reader's position on: `used` is how many of them it has read, on
    // every step (the headers and blocks read on the way to a record, or to
    // what is not whole yet, count). The record's bytes point into `bytes`.
    Step next(std::span<const uint8_t> bytes, size_t &used, Record &record);

    Fault fault() const { return fault_; }
    const std::string &what() const { return what_; }
    // Whether the file's own header (pcapng: its first section header) has
    // been read.
    bool started() const { return format_ == Format::pcap || seen_section_; }

  private:
    enum class Format { unknown, pcap, pcapng };
    struct Interface {
        uint64_t units = 1000000;  // time units per second
        int64_t offset = 0;        // seconds added to every time
        uint32_t snaplen = 0;
    };

    // What one step took: nothing whole yet, a header or block that holds
    // no record, a record, or a fault.
    enum class Took { more, block, record, fault };
    using In = std::span<const uint8_t>;

    Took failed(Fault f, std::string what);
    Took file_header(In b, size_t &n);
    Took pcap_record(In b, size_t &n, Record &r);
    Took pcapng_block(In b, size_t &n, Record &r);
    Took section(In body, bool first);
    Took interface(In body);
    Took packet(uint32_t interface, uint32_t high, uint32_t low, uint32_t caplen, uint32_t len,
                In data, Record &r);

    uint16_t u16(In b, size_t at) const;
    uint32_t u32(In b, size_t at) const;
    uint64_t u64(In b, size_t at) const;

    Format format_ = Format::unknown;
    bool big_ = false;    // the file's (or the section's) numbers are big-endian
    bool nanos_ = false;  // pcap: nanosecond times
    bool seen_section_ = false;  // pcapng: a section header has been read
    std::vector<Interface> interfaces_;
    Fault fault_ = Fault::none;
    std::string what_;
};

}  // namespace bvdecode
