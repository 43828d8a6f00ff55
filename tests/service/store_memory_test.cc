// Memory while a store or control text is read. The program replaces
// operator new, so that it can count the bytes in use and their peak, and
// make the n-th allocation from a point on fail, for every n in turn: each
// such run must end in the contents or in one fault that says so, never in
// an exception, and a file keeps the contents read before. Sanitizer
// runtimes own operator new; there the tests are skipped.
#include <gtest/gtest.h>

#include <bootvar.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "service/faults.h"
#include "service/handler.h"
#include "service/status.h"
#include "common/store/store.h"
#include "tests/service/temp_dir.h"

namespace {
// Bytes that operator new has given and operator delete not taken back
// (as the allocator rounds them), and their highest count since it was
// last reset.
size_t g_in_use = 0;
size_t g_peak = 0;
}  // namespace

#ifndef BVSVC_SANITIZED
namespace {
// Allocations left before one fails; negative: none fails.
long g_left = -1;
// Out of line, so that the compiler sees operator delete release what
// operator new gave, not free() meet a block of new.
[[gnu::noinline]] void release(void *p) {
    if (p) g_in_use -= ::malloc_usable_size(p);
    std::free(p);
}
}  // namespace

void *operator new(std::size_t size) {
    if (g_left == 0) {
        g_left = -1;
        throw std::bad_alloc();
    }
    if (g_left > 0) --g_left;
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

// ---- the peak of a store's memory ------------------------------------

// Texts of one size that cost a reader the most: deep nesting, the
// smallest variables and URIs there are, one string as long as the text,
// and a store of ordinary variables for comparison. Each is `size` bytes,
// give or take a variable.
struct CostlyText {
    const char *what;
    std::function<std::string(size_t size)> make;
};

// A short name of its own for each number: 1 to 4 characters for the first
// 14 million.
std::string short_name(size_t n) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::string out;
    do {
        out += kChars[n % 64];
        n /= 64;
    } while (n);
    return out;
}

// Pieces put together by appending (GCC takes "..." + std::string for an
// overlapping copy on some targets).
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) out += p;
    return out;
}

std::string variables_of(size_t size, const std::function<std::string(size_t)> &variable) {
    std::string t = "{\"variables\":{";
    for (size_t n = 0; t.size() < size; ++n) {
        if (n) t += ',';
        t += variable(n);
    }
    return t + "}}";
}

const CostlyText kCostlyTexts[] = {
    {"nested arrays, never closed", [](size_t size) { return std::string(size, '['); }},
    {"nested arrays, closed", [](size_t size) { return std::string(size / 2, '[') + std::string(size / 2, ']'); }},
    {"nested objects",
     [](size_t size) {
         std::string t;
         while (t.size() < size / 2) t += "{\"a\":";
         const size_t depth = t.size() / 5;
         return t + "1" + std::string(depth, '}');
     }},
    {"empty variables", [](size_t size) { return variables_of(size, [](size_t n) { return cat({"\"", short_name(n), "\":{}"}); }); }},
    {"one URI each", [](size_t size) {
         return variables_of(size, [](size_t n) { return cat({"\"", short_name(n), "\":{\"uris\":{\"0\":\"a:b\"}}"}); });
     }},
    {"one variable of short URIs", [](size_t size) {
         std::string t = "{\"variables\":{\"A\":{\"uris\":{";
         for (size_t n = 0; t.size() < size; ++n) t += cat({n ? ",\"" : "\"", std::to_string(n), "\":\"a:\""});
         return t + "}}}}";
     }},
    {"one long string", [](size_t size) {
         return cat({"{\"variables\":{\"A\":{\"swid\":\"", std::string(size, 'x'), "\"}}}"});
     }},
    {"ordinary variables", [](size_t size) {
         return variables_of(size, [](size_t n) {
             const std::string v = std::to_string(n);
             return cat({"\"VAR", v, "\": {\"swid\": \"bootimg-4.2.", v, "\", \"uris\": {\"0\": \"flash0:/images/bootimg-4.2.", v,
                         ".bin\", \"3\": \"tftp://192.0.2.10/images/bootimg-4.2.", v, ".bin\"}}"});
         });
     }},
};

void PrintTo(const CostlyText &c, std::ostream *os) { *os << c.what; }

// The size of the texts: the ratio to the text's size holds from a few
// hundred kilobytes up; 2 MiB keeps the runs short.
constexpr size_t kTextSize = 2u << 20;
// What a store may cost at its peak, as a multiple of its text's size.
constexpr size_t kPeakRatio = 8;

class StorePeak : public ::testing::TestWithParam<CostlyText> {
  protected:
    void SetUp() override {
#ifdef BVSVC_SANITIZED
        GTEST_SKIP() << "the sanitizer's runtime owns operator new";
#endif
    }

    // The peak of the bytes in use while `step` runs, above `base`.
    static size_t peak_of(size_t base, const std::function<void()> &step) {
        g_peak = g_in_use;
        step();
        return g_peak - base;
    }
};

// Loading the text, reading an edited copy of it while its contents are
// held, and clearing it (as clear-all does, on the store as it is on disk)
// each cost at most kPeakRatio times the text at their peak, whatever the
// text holds; an invalid text is read over the costliest valid one.
TEST_P(StorePeak, StoreCostsAtMostEightTimesItsText) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    const std::string text = GetParam().make(kTextSize);
    const size_t limit = kPeakRatio * text.size();
    const bool valid = std::holds_alternative<bvstore::Store>(bvstore::parse(text));
    const std::string costliest = kCostlyTexts[3].make(kTextSize);
    write_text(path, valid ? text : costliest);
    bvstore::FileOptions options;
    options.max_size = 64u << 20;
    const size_t base = g_in_use;
    {
        bvstore::File f(path, options);
        if (valid) {
            EXPECT_LE(peak_of(base, [&] { EXPECT_EQ(f.load(), bvstore::File::Outcome::Loaded) << f.error(); }), limit)
                << "load";
            // An edit: the first variable renamed, to a name that no other
            // has.
            std::string edited = text;
            edited[edited.find("\"variables\":{") + 14] = '.';
            write_text(path, edited);
        } else {
            ASSERT_EQ(f.load(), bvstore::File::Outcome::Loaded) << f.error();
            write_text(path, text);
        }
        EXPECT_LE(peak_of(base, [&] { f.load(); }), limit) << "reload";
        if (valid) {
            EXPECT_LE(peak_of(base, [&] {
                          auto r = f.update_contents([](const bvstore::Snapshot &now) {
                              return bvd::handle_request(now, {}, MTS_OPC_BOOTVAR_CLEAR_ALL).update;
                          });
                          EXPECT_EQ(r.kind, bvstore::UpdateResult::Kind::kWritten) << r.why;
                      }),
                      limit)
                << "clear-all";
        }
    }
    EXPECT_EQ(g_in_use, base) << "what the store held is given back";
}

INSTANTIATE_TEST_SUITE_P(Texts, StorePeak, ::testing::ValuesIn(kCostlyTexts),
                         [](const auto &i) { return "text" + std::to_string(i.index); });

}  // namespace
