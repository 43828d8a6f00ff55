// Shared by the client suites: a fixture over the fake transport and the
// recording sink, a scripted boot-variable info library, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/alloc_hooks.h"
#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"

namespace client {

using fake::Bytes;
using Kind = fake::Event::Kind;

constexpr int kQueue = 9;
constexpr const char kService[] = "bvtest";
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr uint8_t kFill = 0xAA;  // what output buffers hold before a call

constexpr bootvar_result errno_code(uint32_t e) {
    return BOOTVAR_ERR_ERRNO_BASE | (e & BOOTVAR_ERRNO_MASK);
}

// The info library as the test program defines it: records every call and
// answers as scripted.
struct Info {
    struct Fetch {
        std::string name;
        uint32_t flags;
        size_t live_messages;  // messages held on the transport during the call
    };
    std::vector<Fetch> fetches;
    std::vector<uint32_t> status_on_entry;  // the status word bvinfo_swid_get was given
    const char *swid = "SW-1";
    uint32_t status = 0;  // stored into the status word when non-zero
    int err = 0;          // errno set by bvinfo_swid_get when non-zero

    static Info &get();
    void reset() { *this = Info{}; }
};

// Bytes written as whitespace-separated hex tokens, each optionally
// repeated: "61 00*63 00000003" is 0x61, 63 zero bytes, then 00 00 00 03.
Bytes hex(const std::string &text);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes str(const std::string &s);
Bytes rep(uint8_t b, size_t n);
// Texts and network-order words put into a payload at byte offsets.
void put_text(Bytes &p, size_t at, const std::string &s);
void put_be32(Bytes &p, size_t at, uint32_t v);
template <class T>
Bytes bytes_of(const T &t) {
    const auto *b = reinterpret_cast<const uint8_t *>(&t);
    return Bytes(b, b + sizeof t);
}

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // One successful receive that delivers `bytes`.
    void reply_with(Bytes bytes, int err = 0);
    // The kinds of the transport's events, in order. The free of the
    // request is seen only where the allocation hooks are in place, the
    // size call only where the transport has it.
    std::vector<Kind> kinds() const;
    static std::vector<Kind> expected(std::vector<Kind> k);
    // Lines of LIB_MTS_MSG_ERR rendered as the sink rendered them.
    static std::string mts_line(const char *direction, int code);
    std::vector<std::string> rendered() const;

    fake::Transport &mts = fake::Transport::get();
    Info &info = Info::get();
};

}  // namespace client
