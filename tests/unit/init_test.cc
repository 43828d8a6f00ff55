// Initialisation, the caller's identity and the callback registry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"

// The only callback this program defines; exported, so the library finds it.
extern "C" int32_t bootvarcb_is_set(const char *, uint32_t, uint32_t) { return 0; }

namespace {

// The index is not checked; callers stay within 0 to 6, the seven registry entries.
void *slot(int i) { return lib_msg_cb.table[i].callback; }

// The stored handle, name and registry outlive each test, and nothing here resets them. SetUp
// restores just the captured lines, the level and the environment, so a test that expects an
// untouched library or empty slots depends on declaration order.
struct InitTest : ::testing::Test {
    void SetUp() override {
        sink::clear();
        syslog_fac_LOG_LIBBOOTVAR.level = 3;
        unsetenv("SYSMGR_SERVICE_NAME");
    }
    void TearDown() override { syslog_fac_LOG_LIBBOOTVAR.level = 3; }
};

// Runs first in this program: nothing has initialised the library yet.
TEST_F(InitTest, NegativeHandleBeforeAnyInitChangesNothing) {
    // Level 7 would let the severity 6 lines of an initialisation through, so the empty sink below
    // cannot be the gate's doing.
    syslog_fac_LOG_LIBBOOTVAR.level = 7;
    EXPECT_EQ(bootvarlib_init(-1), -1);
    EXPECT_EQ(bootvar_caller_mts_q_handle(), 0);
    EXPECT_EQ(bootvar_caller_service_name(), nullptr);
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(slot(i), nullptr) << "slot " << i;
    EXPECT_TRUE(sink::lines().empty());
}

TEST_F(InitTest, AcceptsHandleZeroAndStoresIt) {
    EXPECT_EQ(bootvarlib_init(0), 0);
    EXPECT_EQ(bootvar_caller_mts_q_handle(), 0);
}

TEST_F(InitTest, ServiceNameIsTheEnvironmentsOwnStringOrNull) {
    EXPECT_EQ(bootvarlib_init(3), 0);
    EXPECT_EQ(bootvar_caller_service_name(), nullptr);

    setenv("SYSMGR_SERVICE_NAME", "bootsvc", 1);
    EXPECT_EQ(bootvarlib_init(4), 0);
    // EXPECT_EQ on two char pointers compares addresses, not text: a private copy of the name
    // would fail here.
    EXPECT_EQ(bootvar_caller_service_name(), std::getenv("SYSMGR_SERVICE_NAME"));
    EXPECT_EQ(bootvar_caller_mts_q_handle(), 4);
}

TEST_F(InitTest, NegativeHandleAfterSuccessKeepsThePreviousState) {
    setenv("SYSMGR_SERVICE_NAME", "first", 1);
    ASSERT_EQ(bootvarlib_init(9), 0);
    const char *name = bootvar_caller_service_name();
    setenv("SYSMGR_SERVICE_NAME", "second", 1);
    syslog_fac_LOG_LIBBOOTVAR.level = 7;
    sink::clear();
    EXPECT_EQ(bootvarlib_init(-5), -1);
    EXPECT_EQ(bootvar_caller_mts_q_handle(), 9);
    EXPECT_EQ(bootvar_caller_service_name(), name);
    // Reading the old pointer relies on setenv leaving the replaced string in memory, as glibc
    // does.
    EXPECT_STREQ(name, "first");
    EXPECT_TRUE(sink::lines().empty());
}

TEST_F(InitTest, ResolvesTheProgramsCallbacksAndLogsEachSlotInOrder) {
    setenv("SYSMGR_SERVICE_NAME", "svc", 1);
    syslog_fac_LOG_LIBBOOTVAR.level = 6;
    ASSERT_EQ(bootvarlib_init(5), 0);

    // Slots 0, 5 and 6 have no symbol name; 1, 3 and 4 name functions this program does not
    // define. Both cases end as null.
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_EQ(slot(1), nullptr);
    EXPECT_EQ(slot(2), reinterpret_cast<void *>(&bootvarcb_is_set));
    EXPECT_EQ(slot(3), nullptr);
    EXPECT_EQ(slot(4), nullptr);
    EXPECT_EQ(slot(5), nullptr);
    EXPECT_EQ(slot(6), nullptr);
    // A failed dlsym leaves an error for the next dlerror call. Three names are not found here, so
    // initialisation has to consume that error or the host program would meet it later.
    EXPECT_EQ(dlerror(), nullptr) << "a loader error was left pending";

    const auto &l = sink::lines();
    // One line for the registry and one per slot, 1 + 7 = 8, so slot i is at l[i + 1].
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(l[0].format, syslog_msg_LIB_INIT_CALLBACK.format);
    EXPECT_EQ(l[0].rendered,
              "<<%LIBBOOTVAR-6-LIB_INIT_CALLBACK>> Init callback for msg index 0 in svc. "
              "bootvar_lib_query, total callbacks = 7");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"(null)", "no name"},           {"bootvarcb_get_uri", "not found"},
        {"bootvarcb_is_set", "found"},   {"bootvarcb_chk_img", "not found"},
        {"bootvarcb_check_var", "not found"}, {"(null)", "no name"},
        {"(null)", "no name"}};
    for (size_t i = 0; i < want.size(); ++i) {
        const auto &line = l[i + 1];
        EXPECT_EQ(line.severity, 6);
        EXPECT_EQ(line.format, syslog_msg_LIB_SYMBOL_LOAD.format);
        ASSERT_EQ(line.args.size(), 5u);
        EXPECT_EQ(line.args[2].text, "svc");
        EXPECT_EQ(line.args[3].text, want[i].first) << "slot " << i;
        EXPECT_EQ(line.args[4].text, want[i].second) << "slot " << i;
        // The pointer itself must be null, which tells a missing name from a literal "(null)"
        // string.
        if (want[i].first == "(null)") {
            EXPECT_EQ(line.args[3].ptr, nullptr);
        }
    }
    EXPECT_EQ(l[3].rendered,
              "<<%LIBBOOTVAR-6-LIB_SYMBOL_LOAD>> Loading callback symbol load in svc. "
              "bootvarcb_is_set, found");
}

// Severity 6 is above level 3, so the lines are dropped while the slots are still filled.
TEST_F(InitTest, ShippedLevelWritesNoLineWhateverIsFound) {
    ASSERT_EQ(bootvarlib_init(5), 0);
    EXPECT_EQ(slot(2), reinterpret_cast<void *>(&bootvarcb_is_set));
    EXPECT_TRUE(sink::lines().empty());
}

TEST_F(InitTest, ReinitialisationUsesTheNewHandleAndPicksUpLaterModules) {
    setenv("SYSMGR_SERVICE_NAME", "one", 1);
    ASSERT_EQ(bootvarlib_init(5), 0);
    ASSERT_EQ(slot(1), nullptr);

    // RTLD_GLOBAL puts the module's symbols in the global scope, where initialisation can find
    // them. The module is never closed, so slots 1, 3 and 4 would resolve in any test run after
    // this one.
    void *module = dlopen(BVTEST_CB_MODULE, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // Loaded, but not seen until the library is initialised again.
    EXPECT_EQ(slot(1), nullptr);

    setenv("SYSMGR_SERVICE_NAME", "two", 1);
    syslog_fac_LOG_LIBBOOTVAR.level = 6;
    ASSERT_EQ(bootvarlib_init(8), 0);
    EXPECT_EQ(bootvar_caller_mts_q_handle(), 8);
    EXPECT_STREQ(bootvar_caller_service_name(), "two");
    EXPECT_EQ(slot(1), dlsym(module, "bootvarcb_get_uri"));
    EXPECT_EQ(slot(3), dlsym(module, "bootvarcb_chk_img"));
    EXPECT_EQ(slot(4), dlsym(module, "bootvarcb_check_var"));
    // The program's own definition comes first in the global scope.
    EXPECT_EQ(slot(2), reinterpret_cast<void *>(&bootvarcb_is_set));

    const auto &l = sink::lines();
    ASSERT_EQ(l.size(), 8u);
    for (int i : {2, 3, 4, 5}) EXPECT_EQ(l[i].args[4].text, "found") << "line " << i;
    // The registry line has the slot index as argument 2, which moves the service name to argument
    // 3; in the slot lines it is argument 2.
    EXPECT_EQ(l[0].args[3].text, "two");
    for (size_t i = 1; i < l.size(); ++i) EXPECT_EQ(l[i].args[2].text, "two") << "line " << i;
}

}  // namespace
