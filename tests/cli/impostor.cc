/*
 * Builds whole boot-variable replies as bytes and serves them to one request from a queue opened
 * under the service's node and SAP. The two public builders fill a record with its numbers in
 * network byte order, and reply() frames it. The constructor opens the queue before it starts the
 * thread, which owns the replies from then on.
 */
#include "tests/cli/impostor.h"

#include <arpa/inet.h>
#include <bootvar.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <mts.h>

namespace clitest {

namespace {

// Long enough for any tool's request to arrive, in units of 20 ms.
constexpr uint32_t kPatience = 1500;

template <class Rec>
Bytes reply(uint16_t type, const Rec &rec) {
    bootvar_msg_hdr hdr{};
    hdr.magic = htonl(BOOTVAR_MSG_MAGIC);
    hdr.version = htons(BOOTVAR_MSG_VERSION);
    hdr.hdr_len = htons(BOOTVAR_MSG_HDR_LEN);
    // The payload counts the TLV header too, tlv.len the record alone: a 100-byte record gives 100
    // there and 100 + sizeof tlv here.
    hdr.payload_len = htonl(static_cast<uint32_t>(sizeof(bootvar_tlv_hdr) + sizeof rec));
    bootvar_tlv_hdr tlv{};
    tlv.type = htons(type);
    tlv.len = htons(static_cast<uint16_t>(sizeof rec));
    Bytes b(sizeof hdr + sizeof tlv + sizeof rec);
    std::memcpy(b.data(), &hdr, sizeof hdr);
    std::memcpy(b.data() + sizeof hdr, &tlv, sizeof tlv);
    std::memcpy(b.data() + sizeof hdr + sizeof tlv, &rec, sizeof rec);
    return b;
}

template <size_t N>
void put(char (&area)[N], const std::string &text) {
    // Longer text is cut to N - 1 bytes; the last byte stays the terminator only because callers
    // zero the record first.
    std::strncpy(area, text.c_str(), N - 1);
}

}  // namespace

Bytes uri_reply(const std::string &name, uint32_t selector, const std::string &uri) {
    bootvar_uri_rec rec{};
    put(rec.name, name);
    put(rec.uri, uri);
    rec.selector = htonl(selector);
    return reply(BOOTVAR_TLV_GET_URI, rec);
}

Bytes is_set_reply(const std::string &name, uint32_t selector, uint32_t is_set) {
    bootvar_isset_rec rec{};
    put(rec.name, name);
    rec.selector = htonl(selector);
    rec.is_set = htonl(is_set);
    return reply(BOOTVAR_TLV_IS_SET, rec);
}

Impostor::Impostor(std::vector<Bytes> replies) {
    env_.runtime_dir = dir_.file("run");
    ::setenv("MTS_RUNTIME_DIR", env_.runtime_dir.c_str(), 1);
    ::setenv("MTS_TIMEOUT_SCALE_MS", env_.scale_ms.c_str(), 1);
    queue_ = mts_queue_open(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP);
    if (queue_ < 0) {
        ADD_FAILURE() << "cannot open the service's queue: " << std::strerror(errno);
        return;
    }
    answering_ = std::thread([q = queue_, replies = std::move(replies)] {
        mts_msg request;
        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = kPatience;
        // With no request in 1500 units of 20 ms, 30 s, the thread ends, so the destructor's join
        // cannot hang on it.
        if (mts_recv(q, &request, &opts) != 0) return;
        for (const Bytes &b : replies)
            mts_reply(q, &request, b.data(), static_cast<uint32_t>(b.size()));
        // Each reply refers to the request, so it is dropped after the last one.
        mts_drop(q, &request);
    });
}

Impostor::~Impostor() {
    // Joined before the close, since the thread still uses the queue; after a failed open neither
    // step runs.
    if (answering_.joinable()) answering_.join();
    if (queue_ >= 0) mts_queue_close(queue_);
}

}  // namespace clitest
