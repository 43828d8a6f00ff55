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
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/capture/decode_output.h"
#include "service/handler.h"
#include <mts.h>
#include "service/wire.h"

namespace bvd {

// The largest capture that --replay reads, and the most that a replay keeps
// of one: the requests that have a recorded answer and their answers, each
// different message once, as counted by Recording::kept(). Any capture of
// --capture-max-size's default (64 MiB) fits, even one whose every request
// differs from the others.
inline constexpr uint64_t kMaxReplayFile = uint64_t{1} << 30;  // 1 GiB
inline constexpr size_t kMaxReplayKept = size_t{128} << 20;     // 128 MiB

// The requests of a capture and the answers recorded for them. Built record
// by record with no I/O, so that any bytes can be handed to it, in two passes
// over the same records: the first learns which requests have an answer, the
// second keeps those requests and their answers and nothing else. So what a
// capture holds beyond them (requests never answered, messages that never
// left, the capture's own headers) costs nothing once it is read, and a
// request or an answer recorded many times is held once.
class Recording {
  public:
    explicit Recording(size_t max_kept = kMaxReplayKept) : max_kept_(max_kept) {}

    // One record of the capture, as the capture file holds it (the capture
    // header, then the message), the length it says the message had, and
    // when it was captured. A reply answers the request of its opcode and
    // token that went the other way between the same two queues, as
    // bootvarctl decode pairs them.
    //
    // The first pass: every record in turn. False, with why, for a recorded
    // answer that the transport could not send (more than MTS_MAX_PAYLOAD
    // bytes): it would fail at every request that asks for it.
    bool survey(std::span<const uint8_t> record, uint32_t orig_len, int64_t sec, uint32_t usec,
                std::string &why);
    // The second pass: the same records again, in the same order. False,
    // with why, once what is kept grows beyond max_kept.
    bool add(std::span<const uint8_t> record, uint32_t orig_len, int64_t sec, uint32_t usec,
             std::string &why);
    // Once every record is in.
    void finish();

    // The answer recorded for a request. A request recorded more than once
    // gets its answers in the order of the recorded requests, and once every
    // one has been given, the first again: a session replayed twice is
    // answered the same both times. Null when none was recorded.
    const Bytes *answer(uint32_t opcode, std::span<const uint8_t> request);

    size_t requests() const { return answers_.size(); }  // different requests answered
    size_t answers() const { return answer_count_; }      // answers to them, all told
    // What is kept, counted against max_kept: the bytes of each request and
    // of each different answer, and what holding each of them costs beside.
    size_t kept() const { return kept_; }

  private:
    // What holding a message costs beside its bytes (its entry in a map or
    // a set, the heap's own words), and a run of equal answers beyond the
    // first.
    static constexpr size_t kMessageCost = 128, kRunCost = 16;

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
    // The same answer given several times in a row, as most are.
    struct Run {
        const Bytes *answer = nullptr;
        uint32_t count = 0;
    };
    // The answers to one request in the order of the recorded requests,
    // run by run: most have one run, held in the entry itself.
    struct Answers {
        Run first;
        std::vector<Run> more;
        uint32_t closed = 0;  // requests whose answer is in the runs
        // The answer to give next: its run (0 is `first`) and its place there.
        uint32_t run = 0, in_run = 0;
        size_t runs() const { return first.count ? 1 + more.size() : 0; }
        const Run &at(size_t i) const { return i == 0 ? first : more[i - 1]; }
        Run &last() { return more.empty() ? first : more.back(); }
    };
    // While the capture is read, for a request whose answer has not come
    // yet: the requests of its bytes from it on, each with its answer once
    // it came.
    struct Open {
        std::vector<const Bytes *> slots;
        size_t from = 0;  // the first of `slots` not yet in the runs
    };
    // A recorded request still waiting for its reply: where its answer goes.
    struct Waiting {
        std::map<Key, Answers, KeyLess>::iterator request;
        uint32_t slot;  // its number among the requests of its bytes, from 0
    };

    // Moves the answers that have come, from the first open request on,
    // into the runs.
    void close_runs(Answers &a, Open &o);
    bool over(std::string &why) const;

    size_t max_kept_;
    size_t kept_ = 0;
    // The first pass: for each record, by its number, whether it is a
    // request that has an answer.
    std::vector<bool> answered_;
    bvdecode::Pairing pairing_;  // of the pass under way
    uint64_t surveyed_ = 0, number_ = 0;  // records, from 1, as bootvarctl decode counts
    std::map<Key, Answers, KeyLess> answers_;
    // Length, then bytes, as requests are ordered.
    struct BytesLess {
        bool operator()(const Bytes &a, const Bytes &b) const { return KeyLess::less(0, a, 0, b); }
    };
    std::set<Bytes, BytesLess> given_;  // every different answer, once
    std::map<uint64_t, Waiting> waiting_;  // by the request's number
    std::map<const Answers *, Open> open_;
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
// pcapng) of at most `max_size` bytes into `out`, a piece at a time, twice
// (see Recording). False, with why, when the file cannot be read whole as a
// capture of MTS messages, is larger, changes while it is read, or holds
// what `out` refuses.
bool load_recording(const std::string &path, Recording &out, std::string &why,
                    uint64_t max_size = kMaxReplayFile);

}  // namespace bvd
