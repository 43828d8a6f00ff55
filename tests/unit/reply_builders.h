// Reply payloads of the four types that have callbacks, laid out byte for
// byte, and the check of one TLV error line, shared by the dispatch suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"

namespace replies {

using fake::Bytes;

inline void put_text(Bytes &b, size_t at, const char *text) {
    std::memcpy(b.data() + at, text, std::strlen(text) + 1);
}

inline void put_be32(Bytes &b, size_t at, uint32_t v) {
    const uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    std::memcpy(b.data() + at, be, 4);
}

// Type 1: name at 0, uri at 64, selector at 328; 336 bytes.
inline Bytes uri_payload(const char *name, const char *uri, uint32_t selector) {
    Bytes b(336, 0);
    put_text(b, 0, name);
    put_text(b, 64, uri);
    put_be32(b, 328, selector);
    return b;
}

// Type 2: name at 0, selector at 64, is_set at 68; 72 bytes.
inline Bytes isset_payload(const char *name, uint32_t selector, uint32_t is_set) {
    Bytes b(72, 0);
    put_text(b, 0, name);
    put_be32(b, 64, selector);
    put_be32(b, 68, is_set);
    return b;
}

// Types 3 and 4: name at 0, subject at 64, value at 328; 336 bytes.
inline Bytes check_payload(const char *name, const char *subject, uint32_t value) {
    Bytes b(336, 0);
    put_text(b, 0, name);
    put_text(b, 64, subject);
    put_be32(b, 328, value);
    return b;
}

// The same bytes with the text area [at, at + size) filled without a NUL.
inline Bytes without_nul(Bytes b, size_t at, size_t size) {
    std::memset(b.data() + at, 'x', size);
    return b;
}

// The same bytes with the text area [at, at + size) not padded: every byte
// after the text's NUL, up to the area's end, is not a NUL.
inline Bytes unpadded(Bytes b, size_t at, size_t size) {
    const size_t end = std::strlen(reinterpret_cast<const char *>(b.data() + at)) + 1;
    std::memset(b.data() + at + end, 'x', size - end);
    return b;
}

// The first `n` bytes of a reply, as if the rest never arrived.
inline Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// A received message holding `reply`, as the caller's loop would get it.
inline fake::RecvStep step_of(Bytes reply) {
    fake::RecvStep s;
    s.reply = std::move(reply);
    return s;
}

// One LIB_MSG_TLV_ERR line: service name, TLV address (its low 32 bits),
// type, len and ret_code in host order, reason.
inline void expect_tlv_line(const sink::Line &line, const char *service, uint32_t addr,
                            int64_t type, int64_t len, int64_t ret, const char *reason) {
    EXPECT_EQ(line.severity, 3);
    EXPECT_EQ(line.format, syslog_msg_LIB_MSG_TLV_ERR.format);
    ASSERT_EQ(line.args.size(), 8u);
    EXPECT_EQ(line.args[0].text, "LIBBOOTVAR");
    EXPECT_EQ(line.args[1].value, 3);
    EXPECT_EQ(line.args[2].text, service);
    EXPECT_EQ(line.args[3].value, addr);
    EXPECT_EQ(line.args[4].value, type);
    EXPECT_EQ(line.args[5].value, len);
    EXPECT_EQ(line.args[6].value, ret);
    EXPECT_EQ(line.args[7].text, reason);
}

// Low 32 bits of the address of the TLV header in a delivered message.
inline uint32_t tlv_addr(const uint8_t *payload) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload + 16));
}

}  // namespace replies
