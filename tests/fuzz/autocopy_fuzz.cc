// The autocopy reply: the program's cmi_req_resp delivers the fuzzer's
// bytes, of any size, in a heap buffer, or fails, or delivers none; one of
// at least a status word it may deliver without setting the length, one
// shorter than that it delivers with its length set, and an empty one as no
// buffer at all (a length of 0 reads the same as one the call left alone). Besides
// memory safety (and the leak check, which catches a buffer not freed) it
// checks the ten arguments of the call and that the answer is 1 only for a
// whole status word of 1 in host order.
#include <cstdlib>
#include <cstring>

#include <bootvar.h>
#include <cmi.h>
#include "tests/fuzz/fuzz_mts.h"
#include "tests/fuzz/input.h"

using fz::check;

namespace {
struct Call {
    int result = 0;
    bool deliver = true;
    bool sets_len = true;
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    uint32_t arg = 0;
    unsigned calls = 0;
};
Call g_call;
}  // namespace

extern "C" int cmi_req_resp(uint32_t opcode, uint32_t flags, const void *req, void **rsp,
                            uint32_t *rsp_len, uint32_t req_len, uint32_t reserved, uint32_t sap,
                            uint32_t arg, uint32_t timeout) {
    ++g_call.calls;
    check(opcode == MTS_OPC_AUTOCOPY_STATUS && flags == 2 && !req && req_len == 0 &&
              reserved == 0 && sap == BOOTVAR_SAP && arg == g_call.arg && timeout == 10,
          "request/response call with other arguments");
    check(rsp && !*rsp && rsp_len && *rsp_len == 0,
          "reply pointer not cleared, or no length word of 0");
    if (g_call.result != 0) return g_call.result;
    if (!g_call.deliver) return 0;
    void *buf = std::malloc(g_call.size ? g_call.size : 1);
    if (g_call.size) std::memcpy(buf, g_call.bytes, g_call.size);
    *rsp = buf;
    if (g_call.sets_len) *rsp_len = static_cast<uint32_t>(g_call.size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t f = in.u8();
    g_call = Call{};
    g_call.result = f & 0x01 ? static_cast<int8_t>(in.u8() | 1) : 0;
    g_call.deliver = !(f & 0x02);
    g_call.sets_len = !(f & 0x04);
    g_call.arg = in.u32();
    g_call.bytes = in.rest();
    g_call.size = in.rest_size();
    if (g_call.size < sizeof(uint32_t)) g_call.sets_len = true;
    if (g_call.size == 0) g_call.deliver = false;

    const uint32_t r = bootvar_is_autocopy_in_progress(g_call.arg);

    check(g_call.calls == 1, "not exactly one request/response call");
    uint32_t word = 0;
    if (g_call.size >= sizeof word) std::memcpy(&word, g_call.bytes, sizeof word);
    const bool in_progress =
        g_call.result == 0 && g_call.deliver && g_call.size >= sizeof word && word == 1;
    check(r == (in_progress ? 1u : 0u), "answer not 1 exactly for a status word of 1");
    return 0;
}
