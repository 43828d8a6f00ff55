// The service's answer to one request, computed from the request's bytes,
// its opcode and the store, with no I/O: the server receives, calls this,
// and sends what it says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/store/store.h"
#include "service/wire.h"

namespace bvd {

struct Reply {
    bool answer = true;    // false: the request is dropped unanswered
    Bytes bytes;           // the reply's payload
    uint32_t status = 0;   // the status the reply carries, for the log
    const char *reason = "";  // why that status, or why not answered
    // The TLV type of a boot-variable request whose TLV header arrived.
    std::optional<uint16_t> type;
    // The store as it must be after this request; the server writes it
    // before answering and answers clear_all_answer(kStoreFailed) if that
    // fails.
    std::optional<bvstore::Snapshot> update;
};

Reply handle_request(const bvstore::Snapshot &store, std::span<const uint8_t> request,
                     uint32_t opcode);

// The clear-all answer: one status word in network order.
Bytes clear_all_answer(uint32_t status);

}  // namespace bvd
