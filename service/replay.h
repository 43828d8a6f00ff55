// bootvard --replay FILE: the answers of a recorded session given again.
// A capture (bootvard's own --capture, or a client's MTS_CAPTURE) holds
// requests and their answers; a request that comes again, byte for byte
// (its token and the addresses aside, which are no part of its bytes), gets
// the answer that was recorded for it, without the store being asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/capture/decode_output.h"
#include "service/handler.h"
#include <mts.h>
#include "service/wire.h"

namespace bvd {


// The requests of a capture and the answers recorded for them. Built record
// by record with no I/O, so that any bytes can be handed to it.
class Recording {
  public:
    // One record of the capture, as the capture file holds it (the capture
    // header, then the message), the length it says the message had, and
    // when it was captured. A reply answers the request of its opcode and
    // token that went the other way between the same two queues, as
    // bootvarctl decode pairs them.
    void add(std::span<const uint8_t> record, uint32_t orig_len, int64_t sec, uint32_t usec);
    // Once every record is in: requests that the capture holds no answer to
    // are forgotten, so that they are answered as if never recorded.
    void finish();

    // The answer recorded for a request. A request recorded more than once
    // gets its answers in the order of the recorded requests, and once every
    // one has been given, the first again: a session replayed twice is
    // answered the same both times. Null when none was recorded.
    const Bytes *answer(uint32_t opcode, std::span<const uint8_t> request);

    size_t requests() const { return answers_.size(); }  // different requests answered
    size_t answers() const { return answer_count_; }      // answers to them, all told

  private:
    using Key = std::pair<uint32_t, Bytes>;  // opcode, the request's bytes
    using KeyView = std::pair<uint32_t, std::span<const uint8_t>>;
    // Opcode, then length, then bytes; a request as it arrives is looked up
    // without a copy.
    struct KeyLess {
        using is_transparent = void;
        static bool less(uint32_t a_op, std::span<const uint8_t> a, uint32_t b_op,
                         std::span<const uint8_t> b);
        bool operator()(const Key &a, const Key &b) const { return less(a.first, a.second, b.first, b.second); }
        bool operator()(const Key &a, const KeyView &b) const { return less(a.first, a.second, b.first, b.second); }
        bool operator()(const KeyView &a, const Key &b) const { return less(a.first, a.second, b.first, b.second); }
    };
    struct Answers {
        std::vector<std::optional<Bytes>> given;  // in the order of the requests
        size_t next = 0;
    };
    // A recorded request still waiting for its reply: where its answer goes.
    struct Waiting {
        std::map<Key, Answers, KeyLess>::iterator request;
        size_t slot;
    };

    bvdecode::Pairing pairing_;
    uint64_t number_ = 0;  // of the record, from 1, as bootvarctl decode counts
    std::map<Key, Answers, KeyLess> answers_;
    std::map<uint64_t, Waiting> waiting_;  // by the request's number
    size_t answer_count_ = 0;
};

// The reply that gives a recorded answer: its bytes as recorded, the TLV
// type of the request (for the faults and the log) and the status the answer
// carries.
Reply recorded_reply(uint32_t opcode, std::span<const uint8_t> request, const Bytes &answer);

// A request received on queue q as a log line names it, in the words of
// bootvarctl decode: its source and destination, opcode, token, TLV type and
// fields.
std::string request_words(int q, const mts_msg &request, std::span<const uint8_t> bytes);

// Reads a capture file (pcap, as --capture and MTS_CAPTURE write it, or
// pcapng) into `out`. False, with why, when the file cannot be read whole
// as a capture of MTS messages.
bool load_recording(const std::string &path, Recording &out, std::string &why);

}  // namespace bvd
