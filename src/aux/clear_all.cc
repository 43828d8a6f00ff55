// The clear-all request: an empty message of its own opcode to the
// boot-variable service, on the caller's queue, answered by one 32-bit word.
#include <cerrno>

#include <bootvar.h>
#include "src/client/held_msg.h"
#include "src/frame/errno_result.h"
#include "src/frame/export.h"
#include <mts.h>
#include "src/wire/byte_order.h"
#include "src/wire/received_size.h"

namespace bv {
namespace {

constexpr uint32_t kRecvTimeout = 5;
constexpr uint32_t kAnswerSize = sizeof(uint32_t);

}  // namespace

bootvar_result clear_all_vars(int q) {
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    // One descriptor: first the request, then, once that is dropped, the reply.
    mts_msg msg;
    const mts_addr dst{BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP};
    if (mts_send(q, dst, MTS_OPC_BOOTVAR_CLEAR_ALL, nullptr, 0, &msg, 0, 0) < 0)
        return errno_result();
    // A token of 0 goes into the options as it is.
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&msg);
    opts.word[MTS_RECV_OPT_TIMEOUT] = kRecvTimeout;
    mts_drop(q, &msg);

    int got;
    while ((got = mts_recv(q, &msg, &opts)) == -1 && errno == EINTR) {
    }
    if (got < 0) return errno_result();
    const held_msg_on reply(q, &msg);
    const void *answer = mts_payload_get(&msg);
    // A reply too short for its word is no answer: never read past it.
    // Without the transport's size the reply is whole, as the service sends it.
    if (!answer || known_shorter_than(&msg, kAnswerSize)) return BOOTVAR_ERR_BAD_RESPONSE;
    // The service's word, returned as it is, 0xFFFFFFFF included.
    return load_be32(answer);
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_clear_all_vars(int q) { return bv::clear_all_vars(q); }
