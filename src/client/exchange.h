// The request exchange beneath every TLV operation: build the request in
// one zero-filled block, convert it to wire order, address it to the
// boot-variable service, send it on the caller's queue, then either return
// at once or wait for the reply that carries the request's token, validate
// its TLV and let the operation read its outputs, release every message and
// translate a final -1 into an errno-derived code.
//
// The sequence is written once, in exchange.cc, and every operation runs
// that one function with its row: its TLV type, its L and its two steps.
#pragma once

#include <cstdint>

#include "bootvar.h"
#include "mts.h"
#include "wire/message.h"
#include "wire/tlv_types.h"

namespace bv {

// What one operation brings to the exchange; `ctx` is the operation's own
// record of its arguments and outputs, handed to both steps.
struct exchange_op {
    tlv_type tlv;
    // Writes the request payload: L bytes, all zero on entry. Integers are
    // stored in network order (the query's magic excepted).
    void (*fill)(const void *ctx, uint8_t *payload);
    // Mode 0 only, after a successful wait, while the reply is still held.
    // `verdict` is the validation of the reply TLV against the request's
    // type and L. `tlv` is the reply TLV when it arrived whole, else null;
    // `payload` is its payload (null for no TLV or an empty one), set even
    // when the verdict is a failure. Returns the operation's result.
    bootvar_result (*reply)(void *ctx, bootvar_result verdict, const bootvar_tlv_hdr *tlv,
                            const uint8_t *payload);
};

// Runs one request of the operation `op`. Every mode other than
// BOOTVAR_MODE_SYNC only sends.
bootvar_result exchange(const exchange_op &op, void *ctx, uint32_t mode);

}  // namespace bv
