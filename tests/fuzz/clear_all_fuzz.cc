// The clear-all reply: any bytes of any size, after a send and a receive
// that may each fail or be interrupted. Besides memory safety it checks the
// result against the reply's first word, that the sent message is dropped
// before the receive and every message exactly once, and that nothing is
// read past a reply shorter than its word.
#include <cerrno>

#include <bootvar.h>
#include "tests/fuzz/fuzz_mts.h"
#include "tests/fuzz/input.h"

using fz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t f = in.u8();
    fz::Script s;
    if (f & 0x01) {
        s.send_result = -1;
        s.send_err = ENOBUFS;
    } else if (f & 0x02) {
        s.send_result = 3;  // a positive send result counts as success
        s.send_fills = true;
    }
    if (f & 0x04) s.token = 0;
    const unsigned interrupts = (f >> 3) & 3;
    for (unsigned i = 0; i < interrupts; ++i) s.recv[i] = {-1, EINTR, EINTR};
    s.recv[interrupts] = f & 0x20 ? fz::RecvStep{-1, ETIMEDOUT, ETIMEDOUT}
                                  : fz::RecvStep{f & 0x40 ? 2 : 0, 0, 0};
    s.recv_steps = interrupts + 1;
    s.no_payload = (f & 0x80) != 0;
    s.bytes = in.rest();
    s.size = in.rest_size();

    auto &t = fz::transport();
    t.begin(s);
    const bootvar_result r = bootvar_clear_all_vars(7);

    check(t.live() == 0, "a message left undropped");
    for (const auto &m : t.msgs)
        check(!m.used || m.drops == 1, "a message not dropped exactly once");
    const bool sent = s.send_result >= 0;
    const bool received = sent && !(f & 0x20);
    check(t.recvs == (received ? 1u : 0u), "not one successful receive");
    if (!sent) {
        check(r == (BOOTVAR_ERR_ERRNO_BASE | ENOBUFS), "failed send not errno-derived");
    } else if (!received) {
        check(r == (BOOTVAR_ERR_ERRNO_BASE | ETIMEDOUT), "failed receive not errno-derived");
        check(t.recv_calls == interrupts + 1, "interrupted receive not retried exactly");
    } else if (s.no_payload || s.size < sizeof(uint32_t)) {
        check(r == BOOTVAR_ERR_BAD_RESPONSE, "reply without its word not a bad response");
    } else {
        check(r == fz::be32(s.bytes), "result not the reply's first word");
    }
    t.end();
    return 0;
}
