// The exported blocking wait, over the one the exchange inlines
// (exchange.h, where the sequence is).
#include "src/client/exchange.h"

#include "src/frame/export.h"

BOOTVAR_EXPORT bootvar_result bootvar_get_rsp_blocking(mts_msg *sent, mts_msg *rcvd,
                                                       bootvar_msg_hdr **rsp) {
    bool whole = false;
    // The pointer types differ only in const; the reply is only read.
    return bv::get_rsp_blocking(sent, rcvd, const_cast<const bootvar_msg_hdr **>(rsp), &whole);
}
