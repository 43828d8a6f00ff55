// bootvarctl decode's reading of capture files: pcap in either byte order
// and precision, pcapng with its sections, interfaces, time resolutions and
// offsets, times as 64-bit values, records taken only when they are whole,
// and the faults of files that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/capture/capture_file.h"
#include <mts_capture.h>

namespace {

using bvdecode::CaptureFile;
using bvdecode::Record;
using Fault = CaptureFile::Fault;
using Step = CaptureFile::Step;

// The ends of what 64 bits of seconds hold: kMin serves as the earliest interface offset, and kMax
// also as the value at which a time beyond the range is held.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Bytes of a file in the given byte order.
struct Writer {
    explicit Writer(bool big_endian = false) : big(big_endian) {}
    Writer &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // The wider writers are built on the narrower ones, so the order is applied at each level:
    // 0xA1B2C3D4 comes out as A1 B2 C3 D4 when big and as D4 C3 B2 A1 otherwise.
    Writer &u16(uint16_t v) { return big ? u8(v >> 8).u8(v & 0xFF) : u8(v & 0xFF).u8(v >> 8); }
    Writer &u32(uint32_t v) {
        return big ? u16(static_cast<uint16_t>(v >> 16)).u16(v & 0xFFFF)
                   : u16(v & 0xFFFF).u16(static_cast<uint16_t>(v >> 16));
    }
    Writer &u64(uint64_t v) {
        return big ? u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v))
                   : u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
    }
    Writer &text(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Takes the bytes as they are, whatever order they were written in; this is how a section of
    // one byte order can follow a section of the other.
    Writer &add(const std::vector<uint8_t> &more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    bool big;
    std::vector<uint8_t> b;
};

// pcap: the file header, then records.
Writer pcap(bool big = false, bool nanos = false, uint32_t snaplen = 65568,
            uint32_t linktype = MTS_CAPTURE_LINKTYPE, uint16_t major = 2) {
    Writer w(big);
    // The magic number goes out in the file's own byte order, so it tells a reader both that order
    // and the precision of the fractions. The header takes 24 bytes, and the minor version is
    // fixed at 4.
    w.u32(nanos ? 0xA1B23C4D : 0xA1B2C3D4).u16(major).u16(4).u32(0).u32(0).u32(snaplen).u32(
        linktype);
    return w;
}
void record(Writer &w, uint32_t sec, uint32_t frac, const std::string &data, uint32_t orig = 0) {
    // The fraction is written unchecked, so a test can pass a whole second or more. An `orig` of 0
    // stands for the length of the data, so a record with data cannot claim an original length of
    // 0.
    w.u32(sec).u32(frac).u32(static_cast<uint32_t>(data.size()));
    w.u32(orig ? orig : static_cast<uint32_t>(data.size())).text(data);
}

// pcapng: a block of a type and a body, padded to four bytes.
void block(Writer &w, uint32_t type, const std::vector<uint8_t> &body) {
    // The length counts the padding and the 12 bytes of type, length and repeated length. A body
    // of 25 bytes is padded to 28 and makes a block of 40.
    const auto padded = static_cast<uint32_t>((body.size() + 3) & ~size_t{3});
    w.u32(type).u32(padded + 12).add(body);
    for (size_t i = body.size(); i < padded; ++i) w.u8(0);
    w.u32(padded + 12);
}
void section(Writer &w) {
    Writer body(w.big);
    // The byte-order magic in the body lets each section have an order of its own; the section
    // length of all ones means that it is not given.
    body.u32(0x1A2B3C4D).u16(1).u16(0).u64(~uint64_t{0});
    block(w, 0x0A0D0D0A, body.b);
}
// An interface of our link type, with a time resolution and an offset
// when given (-1: none).
void interface(Writer &w, int tsresol = -1, bool offset = false, int64_t seconds = 0,
               uint16_t linktype = MTS_CAPTURE_LINKTYPE) {
    Writer body(w.big);
    body.u16(linktype).u16(0).u32(65568);
    // Option 9 holds one byte, filled up to a whole word. With its top bit clear it is a power of
    // ten, with it set a power of two; without the option the times are in microseconds.
    if (tsresol >= 0) body.u16(9).u16(1).u8(static_cast<uint8_t>(tsresol)).u8(0).u8(0).u8(0);
    if (offset) body.u16(14).u16(8).u64(static_cast<uint64_t>(seconds));
    // The end-of-options mark is written even when no option comes before it.
    body.u16(0).u16(0);
    block(w, 1, body.b);
}
void packet(Writer &w, uint32_t interface_id, uint64_t ts, const std::string &data,
            uint32_t orig = 0) {
    Writer body(w.big);
    // The high half of the time comes first in either byte order, so it is written as two words;
    // u64 would swap the halves in a little-endian file.
    body.u32(interface_id).u32(static_cast<uint32_t>(ts >> 32)).u32(static_cast<uint32_t>(ts));
    // The captured length is that of the data alone. The padding that block() adds is not part of
    // it, so a reader must use this length to find where the packet ends.
    body.u32(static_cast<uint32_t>(data.size()))
        .u32(orig ? orig : static_cast<uint32_t>(data.size()))
        .text(data);
    block(w, 6, body.b);
}

struct Read {
    std::vector<Record> records;
    std::vector<std::string> data;  // each record's bytes, kept
    Step last = Step::more;
    Fault fault = Fault::none;
    std::string what;
    size_t left = 0;  // bytes not taken at the end
};

// Reads the whole of `bytes`.
Read read_all(const std::vector<uint8_t> &bytes) {
    Read r;
    CaptureFile f;
    size_t at = 0;
    for (;;) {
        Record rec;
        size_t used = 0;
        r.last = f.next(std::span<const uint8_t>(bytes).subspan(at), used, rec);
        // Counted before the step is looked at, so that bytes taken without yielding a record,
        // such as a file header or a skipped block, do not show up in `left`.
        at += used;
        if (r.last != Step::record) break;
        // The bytes are copied out before the record is moved from, as its contents cannot be
        // relied on afterwards.
        r.data.emplace_back(rec.bytes.begin(), rec.bytes.end());
        r.records.push_back(std::move(rec));
    }
    r.fault = f.fault();
    r.what = f.what();
    r.left = bytes.size() - at;
    return r;
}

TEST(CaptureFile, PcapInEitherByteOrderAndPrecision) {
    for (const bool big : {false, true}) {
        for (const bool nanos : {false, true}) {
            SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") +
                         (nanos ? ", nanoseconds" : ", microseconds"));
            Writer w = pcap(big, nanos);
            // 250999 ns must read as 250 us: the rest is cut off, not rounded up to 251.
            record(w, 1700000000, nanos ? 250999 : 250, "abc");
            record(w, 1700000001, 0, "de", 40);
            const Read r = read_all(w.b);
            ASSERT_EQ(r.records.size(), 2u);
            // A file that ends after a whole record ends in `more`, not in a fault: the reader
            // cannot know that nothing will follow.
            EXPECT_EQ(r.last, Step::more);
            EXPECT_EQ(r.left, 0u);
            EXPECT_EQ(r.records[0].time.sec, 1700000000);
            EXPECT_EQ(r.records[0].time.usec, 250u);
            EXPECT_EQ(r.data[0], "abc");
            EXPECT_EQ(r.records[0].orig_len, 3u);
            EXPECT_EQ(r.records[1].time.sec, 1700000001);
            EXPECT_EQ(r.data[1], "de");
            EXPECT_EQ(r.records[1].orig_len, 40u);
            EXPECT_TRUE(r.records[0].problems.empty());
        }
    }
}

// A pcap time is 32 bits of seconds without a sign: past 2038, up to 2106.
TEST(CaptureFile, PcapSecondsRunTo2106) {
    Writer w = pcap();
    record(w, 0x7FFFFFFF, 999999, "a");
    // Read as a signed 32-bit number, this would be -2147483648, a time before 1970.
    record(w, 0x80000000, 99, "b");
    record(w, 0xFFFFFFFF, 0, "c");
    const Read r = read_all(w.b);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[0].time.sec, 2147483647);
    EXPECT_EQ(r.records[1].time.sec, 2147483648);
    EXPECT_EQ(r.records[2].time.sec, 4294967295);
}

TEST(CaptureFile, AFractionOfASecondOrMoreIsCarriedIntoTheSecondsAndSaidToBeWrong) {
    Writer w = pcap();
    record(w, 100, 1000000, "a");
    // 4294967295 us are 4294 whole seconds and 967295 us, so the time becomes 4394 s and 967295
    // us.
    record(w, 100, 0xFFFFFFFF, "b");
    record(w, 100, 999999, "c");
    Writer n = pcap(false, true);
    record(n, 100, 1000000000, "d");
    // The largest fraction that is still right in nanoseconds; cut to microseconds it gives 999999
    // and carries nothing into the seconds.
    record(n, 100, 999999999, "e");
    const Read micro = read_all(w.b), nano = read_all(n.b);
    ASSERT_EQ(micro.records.size(), 3u);
    ASSERT_EQ(nano.records.size(), 2u);
    const std::vector<std::string> wrong{
        "the time's fraction of a second is a whole second or more"};
    EXPECT_EQ(micro.records[0].time.sec, 101);
    EXPECT_EQ(micro.records[0].time.usec, 0u);
    EXPECT_EQ(micro.records[0].problems, wrong);
    EXPECT_EQ(micro.records[1].time.sec, 100 + 4294);
    EXPECT_EQ(micro.records[1].time.usec, 967295u);
    EXPECT_EQ(micro.records[1].problems, wrong);
    EXPECT_TRUE(micro.records[2].problems.empty());
    EXPECT_EQ(nano.records[0].time.sec, 101);
    EXPECT_EQ(nano.records[0].problems, wrong);
    EXPECT_EQ(nano.records[1].time.usec, 999999u);
    EXPECT_TRUE(nano.records[1].problems.empty());
}

// A file's snapshot length does not cut what its records hold.
TEST(CaptureFile, ARecordLongerThanTheSnapshotLengthIsReadWhole) {
    Writer w = pcap(false, false, 40);
    // A message of 360 bytes with its 32-byte capture header takes these 392 bytes, far more than
    // the 40 that the file header announces.
    record(w, 1, 0, std::string(392, 'x'));
    const Read r = read_all(w.b);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.data[0].size(), 392u);
    EXPECT_EQ(r.records[0].orig_len, 392u);
}

// Handed the file as it grows, a byte more each time, the reader gives the
// same records as from the whole file, each only once all its bytes are
// there, and never anything made of a part of one.
TEST(CaptureFile, TakesARecordOnlyOnceItIsWhole) {
    Writer p = pcap();
    record(p, 1, 1, "first");
    record(p, 2, 2, std::string(300, 'y'));
    // A record without data is still a record, whole as soon as its 16-byte header is there.
    record(p, 3, 3, "");
    Writer ng;
    section(ng);
    interface(ng);
    packet(ng, 0, 5, "first");
    ng.u32(4).u32(16).u32(0).u32(16);  // a block of another kind between
    packet(ng, 0, 6, std::string(301, 'z'));
    for (const Writer *file : {&p, &ng}) {
        const Read whole = read_all(file->b);
        // The pcap file holds three records and the pcapng file two, as its block of another kind
        // gives none.
        ASSERT_EQ(whole.records.size(), 3u - (file == &ng ? 1 : 0));
        CaptureFile f;
        size_t at = 0, n = 0;
        std::vector<std::string> got;
        // Starts with no bytes at all and includes the full size, so the last record gets its last
        // byte. The inner loop asks again after each record until the reader wants more.
        for (size_t have = 0; have <= file->b.size(); ++have) {
            for (;;) {
                Record rec;
                size_t used = 0;
                // Only the bytes not yet taken are offered. The length `have - at` relies on the
                // reader never taking more than it was offered; otherwise it would wrap around.
                const Step s =
                    f.next(std::span<const uint8_t>(file->b.data() + at, have - at), used, rec);
                at += used;
                ASSERT_NE(s, Step::fault) << f.what();
                if (s != Step::record) break;
                // Its last byte has just arrived: a byte earlier, it was not there.
                ASSERT_LT(n, whole.records.size());
                // In pcapng the last byte is that of the block's repeated length, so a packet must
                // not be given out when only its data, or its data and padding, have arrived.
                EXPECT_EQ(at, have) << "record " << n;
                got.emplace_back(rec.bytes.begin(), rec.bytes.end());
                EXPECT_EQ(rec.time.sec, whole.records[n].time.sec);
                ++n;
            }
        }
        // Also fails when a record is missing at the end, which the checks inside the loop would
        // not notice.
        EXPECT_EQ(got, whole.data);
    }
}

TEST(CaptureFile, PcapngTimesFollowEachInterfacesResolutionAndOffset) {
    Writer w;
    section(w);
    interface(w);                              // 0: microseconds
    interface(w, 9);                           // 1: nanoseconds
    interface(w, 0x80 | 10);                   // 2: 1/1024 s
    interface(w, 0, true, -(int64_t{1} << 62));  // 3: seconds, offset -2^62
    interface(w, 0, true, kMin);               // 4: the earliest offset
    // 10^19 units to the second still fit in 64 unsigned bits, 10^20 do not. The largest time is
    // then 1.84 s, and the offset of 1 makes it 2.844674 s once cut to microseconds.
    interface(w, 19, true, 1);                 // 5: 10^-19 s, offset 1
    packet(w, 0, 1700000000000250ull, "a");
    packet(w, 1, 1700000000123456789ull, "b");
    packet(w, 2, 1025, "c");
    packet(w, 3, 1700000000, "d");
    // A time of 0 on the earliest offset is exactly kMin, which is within range and must bring no
    // complaint.
    packet(w, 4, 0, "e");
    packet(w, 5, ~uint64_t{0}, "f");  // 1.8446744073709551615 s
    const Read r = read_all(w.b);
    ASSERT_EQ(r.records.size(), 6u) << r.what;
    struct Want {
        int64_t sec;
        uint32_t usec;
    };
    const Want want[] = {{1700000000, 250},
                         {1700000000, 123456},
                         {1, 976},  // 1/1024 s is 976.5625 us
                         {-(int64_t{1} << 62) + 1700000000, 0},
                         {kMin, 0},
                         {2, 844674}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r.records[i].time.sec, want[i].sec) << i;
        EXPECT_EQ(r.records[i].time.usec, want[i].usec) << i;
        EXPECT_TRUE(r.records[i].problems.empty()) << i;
    }
}

TEST(CaptureFile, APcapngTimeBeyond64BitsOfSecondsIsSaidToBeWrong) {
    Writer w;
    section(w);
    interface(w, 0);                  // 0: seconds
    interface(w, 0, true, kMax);      // 1: the latest offset
    interface(w, 0, true, -1000);     // 2
    // Taken as a signed number, this would wrap to -1 and look like a plausible time just before
    // 1970.
    packet(w, 0, ~uint64_t{0}, "a");  // 2^64-1 s
    packet(w, 1, 1, "b");
    packet(w, 2, ~uint64_t{0}, "c");  // 2^64-1001 s: still beyond
    // The raw time, 2^63 + 999, is beyond kMax, but the offset of -1000 brings it to exactly kMax.
    // The range must therefore be judged on the sum, not on the raw time.
    packet(w, 2, uint64_t{kMax} + 1000, "d");  // just within
    const Read r = read_all(w.b);
    ASSERT_EQ(r.records.size(), 4u) << r.what;
    const std::vector<std::string> beyond{"the time lies beyond what 64 bits of seconds hold"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.records[i].problems, beyond) << i;
        // A time out of range is held at kMax. The last record has the same seconds rightly, so
        // only `problems` tells the two cases apart.
        EXPECT_EQ(r.records[i].time.sec, kMax) << i;
    }
    EXPECT_TRUE(r.records[3].problems.empty());
    EXPECT_EQ(r.records[3].time.sec, kMax);
}

TEST(CaptureFile, PcapngSectionsInEitherByteOrderAndBlocksOfEveryKind) {
    Writer le;
    section(le);
    interface(le);
    le.u32(4).u32(16).u32(0).u32(16);  // a name resolution block, skipped
    packet(le, 0, 7, "le", 9);
    Writer be(true);
    section(be);
    interface(be, 3);  // milliseconds
    Writer spb(true);  // a simple packet block: no time, no captured length
    // The one length here is the original one; how much was captured has to be worked out from it,
    // the block's size and the interface's snapshot length.
    spb.u32(3).text("spb");
    block(be, 3, spb.b);
    Writer opb(true);  // the obsolete packet block
    // Here the interface number has only 16 bits and a 16-bit drop count follows it. Then come the
    // two halves of the time, the captured and original lengths, and the data.
    opb.u16(0).u16(0).u32(0).u32(1500).u32(3).u32(3).text("opb");
    block(be, 2, opb.b);
    le.add(be.b);  // a second section, of the other byte order
    const Read r = read_all(le.b);
    ASSERT_EQ(r.records.size(), 3u) << r.what;
    EXPECT_EQ(r.data, (std::vector<std::string>{"le", "spb", "opb"}));
    EXPECT_EQ(r.records[0].time.usec, 7u);
    EXPECT_EQ(r.records[0].orig_len, 9u);
    // 1500 units are 1.5 s only by the second section's interface 0, which counts milliseconds. By
    // the first section's interface 0 they would be 1500 us, so interface numbers must start
    // afresh with each section.
    EXPECT_EQ(r.records[2].time.sec, 1);
    EXPECT_EQ(r.records[2].time.usec, 500000u);
    EXPECT_EQ(r.left, 0u);
}

struct Bad {
    const char *name;
    std::vector<uint8_t> file;
    Fault fault;
    std::string what;
};
// GoogleTest finds this by the type's namespace and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const Bad &b, std::ostream *os) { *os << b.name; }

std::vector<Bad> bad_files() {
    std::vector<Bad> all;
    all.push_back({"Text", Writer().text("hello, world").b, Fault::not_a_capture,
                   "neither pcap nor pcapng"});
    all.push_back({"PcapVersion3", pcap(false, false, 65568, 147, 3).b, Fault::not_a_capture,
                   "pcap version 3.4, not 2.x"});
    all.push_back({"PcapOfEthernet", pcap(false, false, 65568, 1).b, Fault::other_linktype,
                   "a capture of link type 1, not of MTS messages (147)"});
    Writer huge = pcap();
    // Only the record's header is written. The fault must come from the length alone, as a reader
    // that waited for the 262145 bytes would end in `more`.
    huge.u32(0).u32(0).u32(262145).u32(262145);
    all.push_back({"PcapRecordTooLarge", huge.b, Fault::broken,
                   "a record of 262145 bytes, more than the 262144 of any record of MTS messages"});
    Writer first;
    // An interface block is well formed in itself, but a pcapng file has to open with a section
    // header, which gives the byte order.
    interface(first);
    all.push_back({"PcapngWithoutASection", first.b, Fault::not_a_capture,
                   "neither pcap nor pcapng"});
    Writer eth;
    section(eth);
    interface(eth, -1, false, 0, 1);
    all.push_back({"PcapngOfEthernet", eth.b, Fault::other_linktype,
                   "a capture of link type 1, not of MTS messages (147)"});
    Writer odd;
    section(odd);
    // The file stops after the length, so 21 must be refused as no multiple of four before the
    // rest of the block is there.
    odd.u32(1).u32(21);
    all.push_back({"PcapngBlockNotOfWholeWords", odd.b, Fault::broken,
                   "a pcapng block of 21 bytes"});
    Writer disagree;
    section(disagree);
    disagree.u32(4).u32(16).u32(0).u32(20);
    all.push_back({"PcapngBlockLengthsDisagree", disagree.b, Fault::broken,
                   "a pcapng block of 16 bytes that ends saying 20"});
    Writer nobody;
    section(nobody);
    interface(nobody);
    // The section describes one interface, number 0, so number 1 is the first that is out of
    // range.
    packet(nobody, 1, 0, "x");
    all.push_back({"PcapngPacketOfNoInterface", nobody.b, Fault::broken,
                   "a packet of interface 1, which the section does not describe"});
    Writer fine;
    section(fine);
    interface(fine, 20);
    all.push_back({"PcapngResolutionTooFine", fine.b, Fault::broken,
                   "a time resolution of 10^-20, finer than 10^-19"});
    Writer finer;
    section(finer);
    // The top bit selects powers of two: 2^64 units to the second no longer fit in 64 bits, while
    // 2^63 do.
    interface(finer, 0x80 | 64);
    all.push_back({"PcapngBinaryResolutionTooFine", finer.b, Fault::broken,
                   "a time resolution of 2^-64, finer than 2^-63"});
    Writer cut;
    section(cut);
    interface(cut);
    Writer epb;
    // The fixed fields take 20 bytes and the text 5, padded to 28 in all. That leaves 8 bytes for
    // the packet, padding included, which is the number the message gives against the 40 claimed.
    epb.u32(0).u32(0).u32(0).u32(40).u32(40).text("short");
    block(cut, 6, epb.b);
    all.push_back({"PcapngPacketLongerThanItsBlock", cut.b, Fault::broken,
                   "a packet of 40 bytes in a block that holds 8"});
    return all;
}

class AFileThatCannotBeRead : public testing::TestWithParam<Bad> {};

TEST_P(AFileThatCannotBeRead, IsAFaultThatSaysWhy) {
    const Read r = read_all(GetParam().file);
    EXPECT_EQ(r.last, Step::fault);
    EXPECT_EQ(r.fault, GetParam().fault);
    EXPECT_EQ(r.what, GetParam().what);
}

INSTANTIATE_TEST_SUITE_P(Files, AFileThatCannotBeRead, testing::ValuesIn(bad_files()),
                         [](const testing::TestParamInfo<Bad> &i) {
                             // The names become part of the test names, so each case in
                             // bad_files() needs one of its own, made of letters and digits only.
                             return std::string(i.param.name);
                         });

}  // namespace
