// Memory running out while a store or control text is read: the program
// replaces operator new so that the n-th allocation from a point on fails,
// for every n in turn. Each run must end in the contents or in one fault
// that says so, never in an exception, and a file keeps the contents read
// before. Sanitizer runtimes own operator new; there the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "faults.h"
#include "store.h"
#include "temp_dir.h"

#ifndef BVSVC_SANITIZED
namespace {
// Allocations left before one fails; negative: none fails.
long g_left = -1;
// Out of line, so that the compiler sees operator delete release what
// operator new gave, not free() meet a block of new.
[[gnu::noinline]] void release(void *p) { std::free(p); }
}  // namespace

void *operator new(std::size_t size) {
    if (g_left == 0) {
        g_left = -1;
        throw std::bad_alloc();
    }
    if (g_left > 0) --g_left;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
#endif

namespace {

const char kStore[] = R"({"autocopy": true, "variables": {
  "BOOT": {"swid": "bootimg-4.2.1-with-a-long-identifier", "uris": {"0": "flash0:/bootimg-4.2.1.bin", "3": "tftp://192.0.2.10/images/bootimg-4.2.1.bin"}},
  "RECOVERY": {"swid": "recovery-1.4", "uris": {}}}})";

// Runs `call` with the n-th allocation failing, for n = 0, 1, ... until a
// run needs fewer allocations; `check` looks at each run that failed.
template <class Call, class Check>
int each_failing_allocation(Call call, Check check) {
#ifdef BVSVC_SANITIZED
    (void)call;
    (void)check;
    return 0;
#else
    for (long n = 0;; ++n) {
        g_left = n;
        bool failed = false;
        try {
            failed = !call();
        } catch (...) {
            g_left = -1;
            ADD_FAILURE() << "an exception escaped with allocation " << n << " failing";
            return static_cast<int>(n);
        }
        const bool hit = g_left == -1;
        g_left = -1;
        if (!hit) return static_cast<int>(n);  // this run needed no more
        if (failed) check(n);
    }
#endif
}

class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef BVSVC_SANITIZED
        GTEST_SKIP() << "the sanitizer's runtime owns operator new";
#endif
    }
};

TEST_F(OutOfMemory, StoreTextIsAFaultThatSaysSo) {
    std::variant<bvstore::Store, bvstore::Fault> r;
    int runs = each_failing_allocation(
        [&] {
            r = bvstore::parse(kStore);
            return std::holds_alternative<bvstore::Store>(r);
        },
        [&](long n) {
            const auto &f = std::get<bvstore::Fault>(r);
            EXPECT_NE(f.what.find("out of memory"), std::string::npos) << n << ": " << f.describe();
        });
    EXPECT_GT(runs, 10);
    ASSERT_TRUE(std::holds_alternative<bvstore::Store>(r));
    EXPECT_EQ(std::get<bvstore::Store>(r).variables.at("BOOT").uris.size(), 2u);
}

TEST_F(OutOfMemory, ReloadKeepsTheContentsReadBefore) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    write_text(path, R"({"variables": {"OLD": {}}})");
    bvstore::File file(path);
    ASSERT_EQ(file.load(), bvstore::File::Outcome::Loaded);
    write_text(path, kStore);
    const bvstore::Store before = file.store();
    each_failing_allocation([&] { return file.load() == bvstore::File::Outcome::Loaded; },
                            [&](long n) {
                                EXPECT_EQ(file.store(), before) << n;
                                EXPECT_NE(file.error().find("out of memory"), std::string::npos)
                                    << n << ": " << file.error();
                            });
    EXPECT_EQ(file.store().variables.count("BOOT"), 1u);
}

TEST_F(OutOfMemory, ControlTextIsAFaultThatSaysSo) {
    std::variant<bvd::Faults, std::string> r;
    each_failing_allocation(
        [&] {
            r = bvd::parse_control(R"({"delay_ms": 200, "drop": false, "hdr_status": 5, "type": 3})");
            return std::holds_alternative<bvd::Faults>(r);
        },
        [&](long n) {
            // With no memory even the words may be missing; never more.
            EXPECT_EQ(std::get<std::string>(r).find("syntax"), std::string::npos) << n;
        });
    ASSERT_TRUE(std::holds_alternative<bvd::Faults>(r));
    EXPECT_EQ(std::get<bvd::Faults>(r).delay_ms, 200u);
}

}  // namespace
