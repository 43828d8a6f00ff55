// Memory while --replay reads a capture, and what it holds afterwards. The
// program replaces operator new, so that it can count the bytes in use and
// their peak. Sanitizer runtimes own operator new; there the tests are
// skipped.
#include <gtest/gtest.h>

#include <bootvar.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "service/replay.h"
#include "tests/service/temp_dir.h"
#include "tests/support/file_text.h"
#include "tests/support/pcap_file.h"
#include <mts_capture.h>

namespace {
// Bytes that operator new has given and operator delete not taken back
// (as the allocator rounds them), and their highest count since it was
// last reset.
size_t g_in_use = 0;
size_t g_peak = 0;
}  // namespace

#ifndef BVSVC_SANITIZED
namespace {
// Out of line, so that the compiler sees operator delete release what
// operator new gave, not free() meet a block of new.
[[gnu::noinline]] void release(void *p) {
    if (p) g_in_use -= ::malloc_usable_size(p);
    std::free(p);
}
}  // namespace

void *operator new(std::size_t size) {
    if (void *p = std::malloc(size ? size : 1)) {
        g_in_use += ::malloc_usable_size(p);
        g_peak = std::max(g_peak, g_in_use);
        return p;
    }
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
#endif

namespace {

constexpr uint32_t kClient = 0x11, kClientSap = 40001;

// One record as a capture holds it: the capture header, then the message.
std::string record(bool answer, uint32_t token, const std::string &message) {
    const mts_capture_hdr h =
        answer ? mts_capture_hdr_make(MTS_CAPTURE_SENT, BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP, kClient,
                                      kClientSap, MTS_OPC_BOOTVAR, token, 1, 0)
               : mts_capture_hdr_make(MTS_CAPTURE_RECEIVED, kClient, kClientSap, BOOTVAR_NODE_DEFAULT,
                                      BOOTVAR_SAP, MTS_OPC_BOOTVAR, token, 0, 0);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + message;
}

struct Loaded {
    bool ok = false;
    std::string why;
    size_t peak = 0;  // bytes in use at most while the capture was read
    size_t held = 0;  // bytes that the recording holds once it is read
    size_t answers = 0, requests = 0;
};

// Writes the records as a capture and reads it as --replay does.
Loaded load(const TempDir &dir, const std::vector<pcapfile::Rec> &records, size_t &file_size) {
    const std::string path = dir.file("capture.pcap");
    {
        const std::string text = pcapfile::write(records);
        file_size = text.size();
        files::write_file(path, text);
    }
    Loaded l;
    const size_t before = g_in_use;
    g_peak = g_in_use;
    {
        auto *rec = new bvd::Recording;
        l.ok = bvd::load_recording(path, *rec, l.why);
        l.peak = g_peak - before;
        l.held = g_in_use - before;
        l.answers = rec->answers();
        l.requests = rec->requests();
        delete rec;
    }
    return l;
}

class ReplayMemory : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef BVSVC_SANITIZED
        GTEST_SKIP() << "the sanitizer's runtime owns operator new";
#endif
    }
    TempDir dir_;
};

// A capture of requests that were never answered: nothing of them is kept,
// and reading them costs a piece of the file at a time, not the file.
TEST_F(ReplayMemory, RequestsWithoutAnAnswerCostNothingOnceReadAndLittleWhileRead) {
    std::vector<pcapfile::Rec> records;
    uint32_t token = 1;
    for (int i = 0; i < 1100; ++i) {
        std::string request(4000, static_cast<char>(i));
        request[0] = static_cast<char>(i >> 8);
        records.push_back({record(false, token++, request)});
    }
    records.push_back({record(false, token, "is-set BOOT")});
    records.push_back({record(true, token, "yes")});
    size_t size = 0;
    const Loaded l = load(dir_, records, size);
    ASSERT_TRUE(l.ok) << l.why;
    EXPECT_EQ(l.requests, 1u);
    EXPECT_EQ(l.answers, 1u);
    EXPECT_GT(size, size_t{4} << 20);
    EXPECT_LT(l.peak, size / 2) << "of a capture of " << size << " bytes";
    EXPECT_LT(l.held, size_t{4096});
}

// One exchange recorded again and again: the request and its answer are
// held once, whatever the number of times.
TEST_F(ReplayMemory, AnExchangeRecordedManyTimesIsHeldOnce) {
    std::vector<pcapfile::Rec> records;
    const std::string request(96, 'q'), answer(96, 'a');
    for (uint32_t token = 1; token <= 10000; ++token) {
        records.push_back({record(false, token, request)});
        records.push_back({record(true, token, answer)});
    }
    size_t size = 0;
    const Loaded l = load(dir_, records, size);
    ASSERT_TRUE(l.ok) << l.why;
    EXPECT_EQ(l.requests, 1u);
    EXPECT_EQ(l.answers, 10000u);
    EXPECT_GT(size, size_t{2} << 20);
    EXPECT_LT(l.peak, size / 2) << "of a capture of " << size << " bytes";
    EXPECT_LT(l.held, size_t{4096});
}

}  // namespace
