// What the exchange keeps out of line: the errno translation, which only a
// failure reaches, and the exported blocking wait.
#include "client/exchange.h"

#include <cerrno>

#include "frame/export.h"

namespace bv::detail {

bootvar_result errno_result() {
    return BOOTVAR_ERR_ERRNO_BASE | (static_cast<uint32_t>(errno) & BOOTVAR_ERRNO_MASK);
}

}  // namespace bv::detail

BOOTVAR_EXPORT bootvar_result bootvar_get_rsp_blocking(mts_msg *sent, mts_msg *rcvd,
                                                       bootvar_msg_hdr **rsp) {
    if (!sent || !rcvd || !rsp) return BOOTVAR_ERR_INVALID_ARG;
    bv::arrival got = bv::arrival::no_header;
    // The pointer types differ only in const; the reply is only read.
    return bv::get_rsp_blocking(sent, rcvd, const_cast<const bootvar_msg_hdr **>(rsp), &got);
}
