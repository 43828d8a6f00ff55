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

void Recording::add(std::span<const uint8_t> record, uint32_t orig_len, int64_t sec, uint32_t usec) {
    const bvdecode::Message m = bvdecode::decode(record, orig_len);
    bvdecode::Time t;
    t.sec = sec;
    t.usec = usec;
    const auto pair = pairing_.see(++number_, t, m);
    // A message that never left, or that the capture holds only in part,
    // cannot be given again as it was.
    if (!m.header_read || m.send_error != 0 || record.size() < orig_len) return;
    const auto bytes = record.last(m.size);
    if (!m.response) {
        if (m.token == 0) return;  // no reply can be paired with it
        auto it = answers_.try_emplace(Key{m.opcode, Bytes(bytes.begin(), bytes.end())}).first;
        it->second.given.emplace_back();
        waiting_[number_] = {it, it->second.given.size() - 1};
        return;
    }
    if (!pair) return;
    auto w = waiting_.find(pair->request);
    if (w == waiting_.end()) return;
    w->second.request->second.given[w->second.slot] = Bytes(bytes.begin(), bytes.end());
    waiting_.erase(w);
}

void Recording::finish() {
    waiting_.clear();
    answer_count_ = 0;
    for (auto it = answers_.begin(); it != answers_.end();) {
        auto &given = it->second.given;
        std::erase_if(given, [](const std::optional<Bytes> &a) { return !a; });
        answer_count_ += given.size();
        it = given.empty() ? answers_.erase(it) : std::next(it);
    }
}

const Bytes *Recording::answer(uint32_t opcode, std::span<const uint8_t> request) {
    auto it = answers_.find(KeyView{opcode, request});
    if (it == answers_.end()) return nullptr;
    Answers &a = it->second;
    const Bytes *given = &*a.given[a.next];
    a.next = (a.next + 1) % a.given.size();
    return given;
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
