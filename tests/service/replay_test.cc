// A recorded session given again: which requests of a capture get which
// answers, in what order, and what of a capture cannot be given again; the
// reply made of a recorded answer; the reading of the capture file.
#include "service/replay.h"

#include <bootvar.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/pcap_file.h"
#include <mts_capture.h>
#include "tests/service/temp_dir.h"

namespace {

using bvd::Bytes;

constexpr uint32_t kService = BOOTVAR_NODE_DEFAULT;
constexpr uint32_t kClient = 0x11;
constexpr uint32_t kOtherClient = 0x12;
constexpr uint32_t kClientSap = 40001;

// One record as a capture holds it: the capture header, then the message.
Bytes record(unsigned direction, uint32_t src, uint32_t dst, uint32_t opcode, uint32_t token,
             bool response, const Bytes &message, unsigned error = 0) {
    const uint32_t src_sap = src == kService ? BOOTVAR_SAP : kClientSap;
    const uint32_t dst_sap = dst == kService ? BOOTVAR_SAP : kClientSap;
    const mts_capture_hdr h =
        mts_capture_hdr_make(direction, src, src_sap, dst, dst_sap, opcode, token, response, error);
    Bytes r(sizeof h + message.size());
    std::memcpy(r.data(), &h, sizeof h);
    std::copy(message.begin(), message.end(), r.begin() + sizeof h);
    return r;
}

// A session as the service captures it: requests received, answers sent.
class Session {
  public:
    void request(uint32_t token, const Bytes &bytes, uint32_t opcode = MTS_OPC_BOOTVAR,
                 uint32_t from = kClient) {
        add(record(MTS_CAPTURE_RECEIVED, from, kService, opcode, token, false, bytes));
    }
    void answer(uint32_t token, const Bytes &bytes, uint32_t opcode = MTS_OPC_BOOTVAR,
                uint32_t to = kClient) {
        add(record(MTS_CAPTURE_SENT, kService, to, opcode, token, true, bytes));
    }
    void add(const Bytes &r) { add(r, static_cast<uint32_t>(r.size())); }
    void add(const Bytes &r, uint32_t orig_len) { records_.push_back({r, orig_len, ++sec_}); }
    // Both passes over the records, as load_recording makes them.
    void finish() {
        std::string why;
        for (const Added &a : records_) ASSERT_TRUE(rec.survey(a.record, a.orig_len, a.sec, 0, why)) << why;
        for (const Added &a : records_) ASSERT_TRUE(rec.add(a.record, a.orig_len, a.sec, 0, why)) << why;
        rec.finish();
    }
    // The answers given to `bytes`, asked `n` times.
    std::vector<Bytes> asked(const Bytes &bytes, size_t n, uint32_t opcode = MTS_OPC_BOOTVAR) {
        std::vector<Bytes> got;
        for (size_t i = 0; i < n; ++i) {
            const Bytes *a = rec.answer(opcode, bytes);
            got.push_back(a ? *a : Bytes{'-'});
        }
        return got;
    }
    bvd::Recording rec;

  private:
    struct Added {
        Bytes record;
        uint32_t orig_len;
        int64_t sec;
    };
    std::vector<Added> records_;
    int64_t sec_ = 0;
};

const Bytes kIsSetBoot = {'i', 's', '-', 's', 'e', 't', ' ', 'B', 'O', 'O', 'T'};
const Bytes kIsSetOther = {'i', 's', '-', 's', 'e', 't', ' ', 'O', 'T', 'H', 'E', 'R'};
const Bytes kYes = {'y', 'e', 's'}, kNo = {'n', 'o'}, kMaybe = {'m', 'a', 'y', 'b', 'e'};
const Bytes kNone = {'-'};

TEST(Recording, ARequestGetsItsRecordedAnswerWhoeverAsksWithWhateverToken) {
    Session s;
    s.request(7, kIsSetBoot);
    s.answer(7, kYes);
    s.finish();
    EXPECT_EQ(s.rec.requests(), 1u);
    EXPECT_EQ(s.rec.answers(), 1u);
    EXPECT_EQ(s.asked(kIsSetBoot, 2), (std::vector<Bytes>{kYes, kYes}));
    // Other bytes, or the same bytes of another opcode, are another request.
    EXPECT_EQ(s.rec.answer(MTS_OPC_BOOTVAR, kIsSetOther), nullptr);
    EXPECT_EQ(s.rec.answer(MTS_OPC_BOOTVAR_CLEAR_ALL, kIsSetBoot), nullptr);
    EXPECT_EQ(s.rec.answer(MTS_OPC_BOOTVAR, Bytes(kIsSetBoot.begin(), kIsSetBoot.end() - 1)), nullptr);
}

TEST(Recording, ARequestRecordedAgainGetsItsAnswersInTheOrderOfTheRequestsThenTheFirstAgain) {
    Session s;
    s.request(1, kIsSetBoot);
    s.answer(1, kYes);
    // The second answer was held back and left after the third.
    s.request(2, kIsSetBoot);
    s.request(3, kIsSetBoot);
    s.answer(3, kMaybe);
    s.answer(2, kNo);
    s.request(4, kIsSetOther);
    s.answer(4, kNo);
    s.finish();
    EXPECT_EQ(s.rec.requests(), 2u);
    EXPECT_EQ(s.rec.answers(), 4u);
    EXPECT_EQ(s.asked(kIsSetBoot, 5), (std::vector<Bytes>{kYes, kNo, kMaybe, kYes, kNo}));
    EXPECT_EQ(s.asked(kIsSetOther, 2), (std::vector<Bytes>{kNo, kNo}));
}

TEST(Recording, OnlyAnswersThatWentBackToTheirRequestBetweenTheSameQueuesCount) {
    Session s;
    // Unanswered the first time (dropped by a fault, say), answered the second.
    s.request(1, kIsSetBoot);
    s.request(2, kIsSetBoot);
    s.answer(2, kNo);
    // An answer to another queue, of another opcode, or with another token
    // answers no request here.
    s.request(3, kIsSetOther);
    s.answer(3, kYes, MTS_OPC_BOOTVAR, kOtherClient);
    s.answer(3, kYes, MTS_OPC_BOOTVAR_CLEAR_ALL);
    s.answer(4, kYes);
    s.finish();
    EXPECT_EQ(s.rec.requests(), 1u);
    EXPECT_EQ(s.rec.answers(), 1u);
    EXPECT_EQ(s.asked(kIsSetBoot, 2), (std::vector<Bytes>{kNo, kNo}));
    EXPECT_EQ(s.asked(kIsSetOther, 1), (std::vector<Bytes>{kNone}));
}

TEST(Recording, WhatNeverLeftOrIsCutShortIsNotGivenAgain) {
    Session s;
    // A request whose send failed, and an answer to it all the same.
    s.add(record(MTS_CAPTURE_SENT, kClient, kService, MTS_OPC_BOOTVAR, 1, false, kIsSetBoot, ENOENT));
    s.answer(1, kYes);
    // A request whose answer the capture holds only in part.
    s.request(2, kIsSetOther);
    const Bytes cut = record(MTS_CAPTURE_SENT, kService, kClient, MTS_OPC_BOOTVAR, 2, true, kMaybe);
    s.add(cut, static_cast<uint32_t>(cut.size() + 10));
    // Too short for its capture header.
    s.add(Bytes(MTS_CAPTURE_HDR_LEN - 1, 0));
    s.finish();
    EXPECT_EQ(s.rec.requests(), 0u);
    EXPECT_EQ(s.asked(kIsSetBoot, 1), (std::vector<Bytes>{kNone}));
    EXPECT_EQ(s.asked(kIsSetOther, 1), (std::vector<Bytes>{kNone}));
}

TEST(Recording, AClientsOwnCaptureIsPairedTheOtherWayRound) {
    Session s;
    s.add(record(MTS_CAPTURE_SENT, kClient, kService, MTS_OPC_BOOTVAR, 9, false, kIsSetBoot));
    s.add(record(MTS_CAPTURE_RECEIVED, kService, kClient, MTS_OPC_BOOTVAR, 9, true, kYes));
    s.finish();
    EXPECT_EQ(s.asked(kIsSetBoot, 1), (std::vector<Bytes>{kYes}));
}

// A replay keeps the requests that have an answer and their answers, each
// different message once: requests that were never answered cost nothing,
// and neither does a request answered alike again and again.
TEST(Recording, OnlyRequestsThatHaveAnAnswerAreKeptAndEachMessageOnce) {
    Session once;
    once.request(1, kIsSetBoot);
    once.answer(1, kYes);
    once.finish();
    ASSERT_GT(once.rec.kept(), kIsSetBoot.size() + kYes.size());

    Session many;
    uint32_t token = 1;
    for (int i = 0; i < 2000; ++i) {
        // Requests of their own bytes, never answered.
        Bytes unanswered(300, static_cast<uint8_t>(i));
        unanswered[0] = static_cast<uint8_t>(i >> 8);
        many.request(token++, unanswered);
        if (i % 500 == 0) {
            many.request(token, kIsSetBoot);
            many.answer(token++, kYes);
        }
    }
    many.finish();
    EXPECT_EQ(many.rec.kept(), once.rec.kept());
    EXPECT_EQ(many.rec.requests(), 1u);
    EXPECT_EQ(many.rec.answers(), 4u);
    EXPECT_EQ(many.asked(kIsSetBoot, 5), (std::vector<Bytes>{kYes, kYes, kYes, kYes, kYes}));

    // Another answer between them is kept, once.
    Session changing;
    for (const Bytes &a : {kYes, kNo, kYes, kNo}) {
        changing.request(token, kIsSetBoot);
        changing.answer(token++, a);
    }
    changing.finish();
    EXPECT_GT(changing.rec.kept(), once.rec.kept() + kNo.size());
    EXPECT_LT(changing.rec.kept(), 2 * once.rec.kept());
    EXPECT_EQ(changing.asked(kIsSetBoot, 5), (std::vector<Bytes>{kYes, kNo, kYes, kNo, kYes}));
}

// Beyond what a replay keeps, the capture is refused, saying where; any
// number of requests without an answer is not counted.
TEST(Recording, ACaptureWhoseAnswersComeToMoreThanAReplayKeepsIsRefused) {
    constexpr size_t kKept = 16384;
    bvd::Recording rec(kKept);
    std::vector<Bytes> records;
    for (uint32_t token = 1; token <= 100; ++token) {
        Bytes request(200, static_cast<uint8_t>(token));
        records.push_back(record(MTS_CAPTURE_RECEIVED, kClient, kService, MTS_OPC_BOOTVAR, token, false, request));
        records.push_back(record(MTS_CAPTURE_SENT, kService, kClient, MTS_OPC_BOOTVAR, token, true, kYes));
        // Never answered.
        records.push_back(record(MTS_CAPTURE_RECEIVED, kClient, kService, MTS_OPC_BOOTVAR, 1000 + token,
                                 false, Bytes(2000, static_cast<uint8_t>(token))));
    }
    std::string why;
    for (const Bytes &r : records)
        ASSERT_TRUE(rec.survey(r, static_cast<uint32_t>(r.size()), 1, 0, why)) << why;
    size_t at = 0;
    bool refused = false;
    while (at < records.size() && !refused) {
        const Bytes &r = records[at++];
        refused = !rec.add(r, static_cast<uint32_t>(r.size()), 1, 0, why);
        if (!refused) {
            EXPECT_LE(rec.kept(), kKept);
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_GT(rec.kept(), kKept);
    EXPECT_EQ(at % 3, 1u) << "refused at a request";
    EXPECT_EQ(why, "the requests that have an answer and their answers come to more than the 16384 "
                   "bytes that a replay keeps (at record #" + std::to_string(at) + "); replay a shorter session");
}

// An answer longer than the transport sends would fail at every request
// that asks for it: the capture is refused before anything is kept.
TEST(Recording, ARecordedAnswerTooLongToSendIsRefused) {
    for (const size_t size : {size_t{MTS_MAX_PAYLOAD}, size_t{MTS_MAX_PAYLOAD} + 1, size_t{262112}}) {
        SCOPED_TRACE(size);
        bvd::Recording rec;
        const Bytes request = record(MTS_CAPTURE_RECEIVED, kClient, kService, MTS_OPC_BOOTVAR, 5, false, kIsSetBoot);
        const Bytes answer = record(MTS_CAPTURE_SENT, kService, kClient, MTS_OPC_BOOTVAR, 5, true, Bytes(size, 1));
        std::string why;
        EXPECT_TRUE(rec.survey(request, static_cast<uint32_t>(request.size()), 1, 0, why)) << why;
        const bool fits = size <= MTS_MAX_PAYLOAD;
        EXPECT_EQ(rec.survey(answer, static_cast<uint32_t>(answer.size()), 1, 0, why), fits);
        if (!fits) {
            EXPECT_EQ(why, "record #2: a recorded answer of " + std::to_string(size) +
                               " bytes, more than the 65536 that the transport sends (MTS_MAX_PAYLOAD): "
                               "it could never be given");
        }
    }
}

// A boot-variable message: header and TLV, both statuses, `len` payload bytes.
Bytes message(uint16_t type, uint32_t hdr_status, uint32_t tlv_status, uint16_t len) {
    Bytes b(BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN + len, 0);
    bvd::put_be32(b, 0, BOOTVAR_MSG_MAGIC);
    bvd::put_be16(b, 4, BOOTVAR_MSG_VERSION);
    bvd::put_be16(b, 6, BOOTVAR_MSG_HDR_LEN);
    bvd::put_be32(b, 8, BOOTVAR_TLV_HDR_LEN + len);
    bvd::put_be32(b, 12, hdr_status);
    bvd::put_be16(b, 16, type);
    bvd::put_be16(b, 18, len);
    bvd::put_be32(b, 20, tlv_status);
    return b;
}

TEST(RecordedReply, CarriesTheRecordedBytesTheRequestsTypeAndTheAnswersStatus) {
    const Bytes request = message(BOOTVAR_TLV_IS_SET, 0, 0, 72);
    struct Case {
        uint32_t opcode;
        Bytes answer;
        uint32_t status;
    };
    Bytes word(4, 0);
    bvd::put_be32(word, 0, 0x40460006);
    const Case cases[] = {
        {MTS_OPC_BOOTVAR, message(BOOTVAR_TLV_IS_SET, 0, 0, 72), 0},
        {MTS_OPC_BOOTVAR, message(BOOTVAR_TLV_IS_SET, 0, 0x40460004, 72), 0x40460004},
        {MTS_OPC_BOOTVAR, message(BOOTVAR_TLV_IS_SET, 5, 7, 0), 5},
        {MTS_OPC_BOOTVAR, Bytes(10, 0xFF), 0},  // too short for a status: none
        {MTS_OPC_BOOTVAR_CLEAR_ALL, word, 0x40460006},
        {MTS_OPC_AUTOCOPY_STATUS, Bytes{1, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        const bvd::Reply r = bvd::recorded_reply(c.opcode, request, c.answer);
        EXPECT_TRUE(r.answer);
        EXPECT_EQ(r.bytes, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.update);
        if (c.opcode == MTS_OPC_BOOTVAR) EXPECT_EQ(r.type, BOOTVAR_TLV_IS_SET);
        else EXPECT_FALSE(r.type);
    }
    // A request too short for its TLV header has no type.
    EXPECT_FALSE(bvd::recorded_reply(MTS_OPC_BOOTVAR, Bytes(20, 0), cases[0].answer).type);
}

// A pcap file: the classic header of link type `linktype`, then `records`.
std::string pcap(uint32_t linktype, const std::vector<Bytes> &records) {
    std::vector<pcapfile::Rec> recs;
    for (const Bytes &r : records) recs.push_back({std::string(r.begin(), r.end())});
    return pcapfile::write(recs, linktype);
}

class RecordingFile : public ::testing::Test {
  protected:
    std::string write(const std::string &text) {
        const std::string path = dir_.file("capture.pcap");
        files::write_file(path, text);
        return path;
    }
    bool load(const std::string &path) { return bvd::load_recording(path, rec_, why_); }
    TempDir dir_;
    bvd::Recording rec_;
    std::string why_;
};

const std::vector<Bytes> kExchange = {
    record(MTS_CAPTURE_RECEIVED, kClient, kService, MTS_OPC_BOOTVAR, 5, false, kIsSetBoot),
    record(MTS_CAPTURE_SENT, kService, kClient, MTS_OPC_BOOTVAR, 5, true, kYes),
};

TEST_F(RecordingFile, ACaptureIsReadWhole) {
    ASSERT_TRUE(load(write(pcap(MTS_CAPTURE_LINKTYPE, kExchange)))) << why_;
    EXPECT_EQ(rec_.answers(), 1u);
    const Bytes *a = rec_.answer(MTS_OPC_BOOTVAR, kIsSetBoot);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, kYes);
}

// The file is read a piece at a time: records across the pieces, and a
// pcapng block larger than a piece, give what a whole reading gives.
TEST_F(RecordingFile, ACaptureReadInPiecesGivesEveryRecord) {
    std::vector<Bytes> records;
    uint32_t token = 1;
    for (int i = 0; i < 40; ++i) {
        // Never answered, and large: the file holds about 2.5 MB.
        records.push_back(record(MTS_CAPTURE_RECEIVED, kClient, kService, MTS_OPC_BOOTVAR, token++, false,
                                 Bytes(60000 + static_cast<size_t>(i), 7)));
        records.push_back(record(MTS_CAPTURE_RECEIVED, kClient, kService, MTS_OPC_BOOTVAR, token, false, kIsSetBoot));
        records.push_back(record(MTS_CAPTURE_SENT, kService, kClient, MTS_OPC_BOOTVAR, token++, true,
                                 i % 2 ? kYes : kNo));
    }
    ASSERT_TRUE(load(write(pcap(MTS_CAPTURE_LINKTYPE, records)))) << why_;
    EXPECT_EQ(rec_.requests(), 1u);
    EXPECT_EQ(rec_.answers(), 40u);
    EXPECT_EQ(*rec_.answer(MTS_OPC_BOOTVAR, kIsSetBoot), kNo);
    EXPECT_EQ(*rec_.answer(MTS_OPC_BOOTVAR, kIsSetBoot), kYes);

    // pcapng: a section, an interface, a custom block of 1.5 MiB, then the
    // exchange.
    std::string b;
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char *>(&v), 2); };
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    auto u64 = [&](uint64_t v) { b.append(reinterpret_cast<const char *>(&v), 8); };
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u64(~uint64_t{0}), u32(28);
    u32(1), u32(20), u16(MTS_CAPTURE_LINKTYPE), u16(0), u32(65568), u32(20);
    const uint32_t custom = 12 + (3u << 19);
    u32(0x00000BAD), u32(custom), b.append(3u << 19, 'x'), u32(custom);
    for (const Bytes &r : kExchange) {
        const auto len = static_cast<uint32_t>(r.size()), padded = (len + 3) / 4 * 4;
        u32(6), u32(32 + padded), u32(0), u32(0), u32(1), u32(len), u32(len);
        b.append(r.begin(), r.end()), b.append(padded - len, '\0');
        u32(32 + padded);
    }
    bvd::Recording again;
    ASSERT_TRUE(bvd::load_recording(write(b), again, why_)) << why_;
    EXPECT_EQ(again.answers(), 1u);
    ASSERT_NE(again.answer(MTS_OPC_BOOTVAR, kIsSetBoot), nullptr);
    EXPECT_EQ(*again.answer(MTS_OPC_BOOTVAR, kIsSetBoot), kYes);
}

TEST_F(RecordingFile, WhatAReplayCannotGiveIsRefusedSayingWhy) {
    const std::string whole = pcap(MTS_CAPTURE_LINKTYPE, kExchange);
    std::string path = write(whole);
    // Larger than the largest capture replayed, refused before it is read.
    EXPECT_FALSE(bvd::load_recording(path, rec_, why_, whole.size() - 1));
    EXPECT_EQ(why_, "--replay " + path + ": too large: " + std::to_string(whole.size()) +
                        " bytes, more than the " + std::to_string(whole.size() - 1) +
                        " of the largest capture that bootvard replays");
    EXPECT_TRUE(bvd::load_recording(path, rec_, why_, whole.size())) << why_;
    // An answer that cannot be sent.
    path = write(pcap(MTS_CAPTURE_LINKTYPE,
                      {kExchange[0], record(MTS_CAPTURE_SENT, kService, kClient, MTS_OPC_BOOTVAR, 5, true,
                                            Bytes(262112, 0))}));
    bvd::Recording other;
    EXPECT_FALSE(bvd::load_recording(path, other, why_));
    EXPECT_EQ(why_, "--replay " + path + ": record #2: a recorded answer of 262112 bytes, more than the "
                        "65536 that the transport sends (MTS_MAX_PAYLOAD): it could never be given");
    // More than a replay keeps.
    path = write(pcap(MTS_CAPTURE_LINKTYPE, kExchange));
    bvd::Recording small(10);
    EXPECT_FALSE(bvd::load_recording(path, small, why_));
    EXPECT_EQ(why_, "--replay " + path + ": the requests that have an answer and their answers come to "
                        "more than the 10 bytes that a replay keeps (at record #1); replay a shorter session");
}

TEST_F(RecordingFile, WhatIsNoWholeCaptureOfMessagesIsRefusedSayingWhy) {
    std::string whole = pcap(MTS_CAPTURE_LINKTYPE, kExchange);
    const std::string missing = dir_.file("none.pcap");
    EXPECT_FALSE(load(missing));
    EXPECT_EQ(why_, "--replay " + missing + ": cannot read: No such file or directory");
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(load(fifo));  // refused at once, never waited on
    EXPECT_EQ(why_, "--replay " + fifo + ": cannot read: not a regular file");
    std::string path = write(pcap(1, kExchange));
    EXPECT_FALSE(load(path));
    EXPECT_EQ(why_, "--replay " + path + ": a capture of link type 1, not of MTS messages (147)");
    path = write("{\"variables\": {}}\n and more bytes than a pcap header");
    EXPECT_FALSE(load(path));
    EXPECT_NE(why_.find("--replay " + path + ": cannot read it as a capture: "), std::string::npos) << why_;
    path = write(whole.substr(0, whole.size() - 1));
    EXPECT_FALSE(load(path));
    EXPECT_NE(why_.find("--replay " + path + ": the capture ends inside a record"), std::string::npos)
        << why_;
}

}  // namespace
