// An in-process transport that answers at once, with the info library, the
// sink and the four callbacks beside it, all minimal: what the library costs
// per call is measured apart from any real transport.
//
// A send picks the canned, valid reply of the request's TLV type; the next
// receive hands it over. Every definition here is exported by the program,
// so it takes the place of the platform library of the same name. Built
// with BENCH_NO_SIZE_CALL it lacks the received-size call, as the
// platform's own transport does.
#pragma once

#include <cstdint>

#include <bootvar.h>
#include <mts.h>

namespace instant {

// The text every request carries, and the selector.
inline constexpr char kName[] = "primary-flash-image";
inline constexpr char kUri[] = "flash0:/images/system-3.8.2.bin";
inline constexpr uint32_t kSelector = 3;
// The software identifier that the info library gives.
inline constexpr char kSwid[] = "SWID-0042";

// The canned reply of TLV type `type` (1 to 6), in network byte order, and
// its size.
const bootvar_msg_hdr *reply_of(uint16_t type);
uint32_t reply_size(uint16_t type);
// The payload record of that reply, behind its two headers.
const unsigned char *reply_payload(uint16_t type);

// Fills `desc` as a received response of opcode 2777 that carries `msg`.
void make_received(mts_msg *desc, const void *msg, uint32_t size);

// A reply of `type` whose TLV has this type on the wire, built once; for
// dispatch of replies that no handler takes.
const bootvar_msg_hdr *reply_with_wire_type(uint16_t wire_type);

// Calls into the four callbacks, for a check that they ran.
uint64_t callback_calls();

}  // namespace instant
