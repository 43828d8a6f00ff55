// How much of a received message the transport delivered, against what its
// headers announce: the one question every reader of a received message
// asks first, so that nothing is read past the bytes that arrived.
//
// The transport's interface delivers whole messages and tells no size. The
// stand-in transport tells it as an addition, mts_payload_size_get. Where
// the library is built for the stand-in (BOOTVAR_RECEIVED_SIZE_CALL, which
// follows the transport setting), it binds that name weakly, so that it
// still loads where the name is missing, and asks it only where the running
// transport defines it. Built for another transport, it has no reference to
// the name at all. Without the size a message is whole, as the transport
// delivered it, and only the checks that need no size apply: header and
// TLV validation, texts within their areas, lengths against the record
// sizes.
#pragma once

#include <cstdint>

#include <bootvar.h>
#include <mts.h>
#include "src/wire/message.h"

#if BOOTVAR_RECEIVED_SIZE_CALL
extern "C" [[gnu::weak]] uint32_t mts_payload_size_get(const mts_msg *msg);
#endif

namespace bv {

// What arrived of the received message `msg`, whose payload `hdr` is not
// null, against what its headers announce. The size is asked once, when the
// arrival is made; each question reads only the header fields it needs, so
// that a reader asks them in the order in which it reads the message:
// header() before the header's status, tlv() before the TLV header, whole()
// before the TLV's payload. Where the transport tells no size, the message
// is whole as it was delivered, and only the header's own payload_len can
// leave it without a TLV: no length that it announces is compared with
// anything.
class arrival {
  public:
    [[gnu::always_inline]] arrival(const bootvar_msg_hdr *hdr, const mts_msg *msg) : hdr_(hdr) {
#if BOOTVAR_RECEIVED_SIZE_CALL
        if (&mts_payload_size_get != nullptr) size_ = mts_payload_size_get(msg);
#else
        (void)msg;
#endif
    }

    // The message header arrived: its fields can be read.
    bool header() const {
#if BOOTVAR_RECEIVED_SIZE_CALL
        return size_ >= BOOTVAR_MSG_HDR_LEN;
#else
        return true;
#endif
    }

    // The header announces a TLV, and its TLV header arrived (header()
    // holding).
    bool tlv() const {
        if (rx_payload_len(hdr_) < BOOTVAR_TLV_HDR_LEN) return false;
#if BOOTVAR_RECEIVED_SIZE_CALL
        return size_ >= BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;
#else
        return true;
#endif
    }

    // The header announces a TLV, and all that the headers announce arrived
    // (header() holding). A payload_len of at least 8 that arrived puts the
    // TLV header within the size as well. An untold size holds every TLV
    // len; a payload_len that it does not hold is taken as it came (and
    // whether the size was told is asked only then, off the common path).
    bool whole() const {
        const uint32_t payload_len = rx_payload_len(hdr_);
        if (payload_len < BOOTVAR_TLV_HDR_LEN) return false;
#if BOOTVAR_RECEIVED_SIZE_CALL
        const uint32_t after_hdr = size_ - BOOTVAR_MSG_HDR_LEN;
        if (after_hdr < payload_len && size_ != kUntold) [[unlikely]]
            return false;
        return after_hdr - BOOTVAR_TLV_HDR_LEN >= rx_len(msg_tlv(hdr_));
#else
        return true;
#endif
    }

  private:
    const bootvar_msg_hdr *hdr_;
#if BOOTVAR_RECEIVED_SIZE_CALL
    // The size of a message whose size the transport does not tell: no
    // message that the transport delivers is as long.
    static constexpr uint32_t kUntold = UINT32_MAX;
    uint32_t size_ = kUntold;  // the payload bytes that arrived
#endif
};

// Whether the received message `msg` is known to hold fewer than `n`
// payload bytes: never, where the transport tells no size.
inline bool known_shorter_than(const mts_msg *msg, uint32_t n) {
#if BOOTVAR_RECEIVED_SIZE_CALL
    return &mts_payload_size_get != nullptr && mts_payload_size_get(msg) < n;
#else
    (void)msg;
    (void)n;
    return false;
#endif
}

}  // namespace bv
