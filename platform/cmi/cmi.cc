// Placeholder request/response call: fails with ENOSYS until it is carried
// over the transport.
#include "cmi.h"

#include <cerrno>

extern "C" int cmi_req_resp(uint32_t, uint32_t, const void *, void **, uint32_t *, uint32_t,
                            uint32_t, uint32_t, uint32_t, uint32_t) {
    errno = ENOSYS;
    return -1;
}
