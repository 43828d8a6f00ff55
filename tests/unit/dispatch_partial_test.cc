// Reply dispatch in a program that defines only bootvarcb_check_var: the
// slots of the other three stay empty, their replies end in "No caller
// callback", and the callback that is there is still called.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"
#include "tests/unit/reply_builders.h"

using fake::Bytes;
using fake::Event;
using namespace replies;

namespace {

constexpr int kQueue = 4;
constexpr const char kService[] = "partial";

int g_calls = 0;
uint32_t g_value = 0;

}  // namespace

extern "C" int32_t bootvarcb_check_var(const char *, const char *, uint32_t value) {
    ++g_calls;
    g_value = value;
    return 0;
}

namespace {

class PartialDispatch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SYSMGR_SERVICE_NAME", kService, 1);
        ASSERT_EQ(bootvarlib_init(kQueue), 0);
    }
    void SetUp() override {
        fake::Transport::get().reset();
        sink::clear();
        g_calls = 0;
    }
    void TearDown() override { EXPECT_TRUE(fake::Transport::get().clean()); }
};

TEST_F(PartialDispatch, OnlyTheDefinedCallbackIsResolved) {
    EXPECT_EQ(lib_msg_cb.table[1].callback, nullptr);
    EXPECT_EQ(lib_msg_cb.table[2].callback, nullptr);
    EXPECT_EQ(lib_msg_cb.table[3].callback, nullptr);
    EXPECT_EQ(lib_msg_cb.table[4].callback, reinterpret_cast<void *>(&bootvarcb_check_var));
}

// The line shows the TLV as it arrived; the TLV is not validated first.
TEST_F(PartialDispatch, MissingCallbackIsLoggedAndNothingIsCalled) {
    struct Row {
        const char *name;
        Bytes reply;
        bool at_tlv;
        uint32_t type, len, ret;
    };
    const Bytes check = check_payload("BOOT_IMG", "flash0:/sys.bin", 1);
    const Row rows[] = {
        {"GetUri", fake::reply(1, uri_payload("BOOT_IMG", "flash0:/sys.bin", 2)), true, 1, 336,
         0},
        {"IsSet", fake::reply(2, isset_payload("BOOT_IMG", 0, 1)), true, 2, 72, 0},
        {"ChkImg", fake::reply(3, check), true, 3, 336, 0},
        {"ChkImgTlvStatus5", fake::reply(3, check, 5), true, 3, 336, 5},
        {"ChkImgLen12", fake::reply_raw(20, 0, 3, 12, 0, Bytes(12)), true, 3, 12, 0},
        // A reply shorter than it announces is handed over as no TLV.
        {"ChkImgTruncated", cut(fake::reply(3, check), 100), false, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (fake::needs_size_call(step_of(row.reply))) continue;  // only the size call tells
        SetUp();
        auto &t = fake::Transport::get();
        mts_msg m = t.deliver(step_of(row.reply));
        const uint8_t *base = t.find(&m)->bytes.get();
        EXPECT_EQ(bootvar_dispatch(&m), 0);
        EXPECT_EQ(g_calls, 0);
        const auto drops = t.of(Event::Drop);
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops[0].q, kQueue);
        ASSERT_EQ(sink::lines().size(), 1u);
        expect_tlv_line(sink::lines()[0], kService, row.at_tlv ? tlv_addr(base) : 0, row.type,
                        row.len, row.ret, "No caller callback");
        EXPECT_TRUE(t.clean());
    }
}

TEST_F(PartialDispatch, PresentCallbackIsStillCalled) {
    mts_msg m = fake::Transport::get().deliver(
        step_of(fake::reply(4, check_payload("BOOT_VAR", "BOOT_IMG=x", 0x00000102))));
    EXPECT_EQ(bootvar_dispatch(&m), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_value, 258u);
    EXPECT_TRUE(sink::lines().empty());
}

}  // namespace
