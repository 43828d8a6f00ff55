// The requests and answers of a recorded session.
#include "service/replay.h"

#include <bootvar.h>

#include <cstddef>
#include <cstring>

#include <bvinfo.h>
#include "common/capture/decode.h"
#include <mts_capture.h>

namespace bvd {

namespace {

constexpr size_t kTlvType = BOOTVAR_MSG_HDR_LEN + offsetof(bootvar_tlv_hdr, type);
constexpr size_t kTlvRetCode = BOOTVAR_MSG_HDR_LEN + offsetof(bootvar_tlv_hdr, ret_code);
constexpr size_t kHdrRetCode = offsetof(bootvar_msg_hdr, ret_code);
constexpr size_t kPayloadAt = BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;

// The status an answer carries, for the log: a boot-variable reply's
// message header's, else its TLV's; the status word of clear-all and of the
// identifier lookup.
uint32_t status_of(uint32_t opcode, const Bytes &answer) {
    switch (opcode) {
    case MTS_OPC_BOOTVAR:
        if (answer.size() < kHdrRetCode + sizeof(uint32_t)) return 0;
        if (uint32_t s = get_be32(answer, kHdrRetCode)) return s;
        return answer.size() >= kPayloadAt ? get_be32(answer, kTlvRetCode) : 0;
    case MTS_OPC_BOOTVAR_CLEAR_ALL:
    case BVINFO_OPC_SWID:
        return answer.size() >= sizeof(uint32_t) ? get_be32(answer, 0) : 0;
    default:
        return 0;
    }
}

}  // namespace

bool Recording::KeyLess::less(uint32_t a_op, std::span<const uint8_t> a, uint32_t b_op,
                              std::span<const uint8_t> b) {
    if (a_op != b_op) return a_op < b_op;
    if (a.size() != b.size()) return a.size() < b.size();
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
}

namespace {

// What a pass takes of a record: the message, and whether it can be given
// again as it was (not a message that never left, nor one that the capture
// holds only in part).
struct Taken {
    bvdecode::Message m;
    std::optional<bvdecode::Pair> pair;
    bool whole = false;
};

Taken take(bvdecode::Pairing &pairing, uint64_t number, std::span<const uint8_t> record,
           uint32_t orig_len, int64_t sec, uint32_t usec) {
    Taken t;
    t.m = bvdecode::decode(record, orig_len);
    bvdecode::Time time;
    time.sec = sec;
    time.usec = usec;
    t.pair = pairing.see(number, time, t.m);
    t.whole = t.m.header_read && t.m.send_error == 0 && record.size() >= orig_len;
    return t;
}

}  // namespace

bool Recording::survey(std::span<const uint8_t> record, uint32_t orig_len, int64_t sec,
                       uint32_t usec, std::string &why) {
    const uint64_t number = ++surveyed_;
    const Taken t = take(pairing_, number, record, orig_len, sec, usec);
    answered_.push_back(false);
    if (!t.whole || !t.m.response || !t.pair) return true;
    if (t.m.size > MTS_MAX_PAYLOAD) {
        why = "record #" + std::to_string(number) + ": a recorded answer of " +
              std::to_string(t.m.size) + " bytes, more than the " + std::to_string(MTS_MAX_PAYLOAD) +
              " that the transport sends (MTS_MAX_PAYLOAD): it could never be given";
        return false;
    }
    answered_[t.pair->request - 1] = true;
    return true;
}

bool Recording::over(std::string &why) const {
    if (kept_ <= max_kept_) return false;
    why = "the requests that have an answer and their answers come to more than the " +
          std::to_string(max_kept_) + " bytes that a replay keeps (at record #" +
          std::to_string(number_) + "); replay a shorter session";
    return true;
}

bool Recording::add(std::span<const uint8_t> record, uint32_t orig_len, int64_t sec, uint32_t usec,
                    std::string &why) {
    // The second pass pairs the records afresh.
    if (number_ == 0) pairing_ = {};
    const uint64_t number = ++number_;
    const Taken t = take(pairing_, number, record, orig_len, sec, usec);
    if (!t.whole) return true;
    const auto bytes = record.last(t.m.size);
    if (!t.m.response) {
        // Only a request that the capture answers is kept; one that the
        // first pass did not see has no answer either.
        if (t.m.token == 0 || number > answered_.size() || !answered_[number - 1]) return true;
        auto it = answers_.find(KeyView{t.m.opcode, bytes});
        if (it == answers_.end()) {
            it = answers_.try_emplace(Key{t.m.opcode, Bytes(bytes.begin(), bytes.end())}).first;
            kept_ += bytes.size() + kMessageCost;
        }
        Answers &a = it->second;
        Open &o = open_[&a];
        waiting_[number] = {it, a.closed + static_cast<uint32_t>(o.slots.size() - o.from)};
        o.slots.push_back(nullptr);
        return !over(why);
    }
    if (!t.pair) return true;
    auto w = waiting_.find(t.pair->request);
    if (w == waiting_.end()) return true;
    auto [given, added] = given_.emplace(bytes.begin(), bytes.end());
    if (added) kept_ += bytes.size() + kMessageCost;
    Answers &a = w->second.request->second;
    auto o = open_.find(&a);
    o->second.slots[o->second.from + (w->second.slot - a.closed)] = &*given;
    waiting_.erase(w);
    close_runs(a, o->second);
    if (o->second.from == o->second.slots.size()) open_.erase(o);
    return !over(why);
}

void Recording::close_runs(Answers &a, Open &o) {
    while (o.from < o.slots.size() && o.slots[o.from]) {
        const Bytes *given = o.slots[o.from++];
        ++a.closed;
        if (a.first.count == 0) {
            a.first = {given, 1};
        } else if (a.last().answer == given) {
            ++a.last().count;
        } else {
            a.more.push_back({given, 1});
            kept_ += kRunCost;
        }
    }
}

void Recording::finish() {
    // Every request kept was answered in the first pass, and so in the
    // second: nothing is left open, unless the records differed.
    waiting_.clear();
    open_.clear();
    pairing_ = {};
    std::vector<bool>().swap(answered_);
    answer_count_ = 0;
    for (auto it = answers_.begin(); it != answers_.end();) {
        Answers &a = it->second;
        a.more.shrink_to_fit();
        for (size_t i = 0; i < a.runs(); ++i) answer_count_ += a.at(i).count;
        it = a.runs() == 0 ? answers_.erase(it) : std::next(it);
    }
}

const Bytes *Recording::answer(uint32_t opcode, std::span<const uint8_t> request) {
    auto it = answers_.find(KeyView{opcode, request});
    if (it == answers_.end()) return nullptr;
    Answers &a = it->second;
    const Run &r = a.at(a.run);
    if (++a.in_run == r.count) {
        a.in_run = 0;
        a.run = static_cast<uint32_t>((a.run + 1) % a.runs());
    }
    return r.answer;
}

Reply recorded_reply(uint32_t opcode, std::span<const uint8_t> request, const Bytes &answer) {
    Reply r;
    r.bytes = answer;
    // The type of a boot-variable request whose TLV header arrived, as the
    // handler takes it: the faults of one type hit its recorded answers too.
    if (opcode == MTS_OPC_BOOTVAR && request.size() >= kPayloadAt) r.type = get_be16(request, kTlvType);
    r.status = status_of(opcode, answer);
    r.reason = "recorded answer";
    return r;
}

std::string request_words(int q, const mts_msg &request, std::span<const uint8_t> bytes) {
    mts_addr from{};
    mts_src_get(&request, &from);
    const uint32_t opcode = mts_opc_get(&request);
    const mts_capture_hdr h =
        mts_capture_hdr_make(MTS_CAPTURE_RECEIVED, from.node, from.sap, mts_my_addr_get(q),
                             BOOTVAR_SAP, opcode, mts_rr_token_get(&request), 0, 0);
    Bytes record(sizeof h + bytes.size());
    std::memcpy(record.data(), &h, sizeof h);
    if (!bytes.empty()) std::memcpy(record.data() + sizeof h, bytes.data(), bytes.size());
    const bvdecode::Message m = bvdecode::decode(record, static_cast<uint32_t>(record.size()));
    // The words of decode's line, without the number and time of a record.
    std::string line;
    line.reserve(256);  // most requests' words, at once
    bvdecode::append_words(line, bvdecode::words(m, std::nullopt));
    return line;
}

}  // namespace bvd
