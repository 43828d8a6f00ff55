// The fake transport without the received-size call, as the platform's own
// transport offers none. A program linked with this file runs on platform
// libraries that define only the interface's names; the tests below show
// that nothing in the process defines the size call, nor the additions of
// the stand-in transport and info library, and that the program runs on
// the build of the library that its test meant.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <bootvar.h>
#include "tests/support/fake_mts.h"

bool fake::size_call_present() { return false; }

TEST(PlatformOfInterfaceNamesOnly, NoSizeCallNorStandInTransportInTheProcess) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "mts_payload_size_get"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "mts_queue_open"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "bvinfo_table_set"), nullptr);
}

// BVTEST_LIBBOOTVAR_DIR names the folder of the library build that the test
// loads in place of the one the program was linked with.
TEST(PlatformOfInterfaceNamesOnly, RunsOnTheLibraryItsTestNames) {
    const char *want = std::getenv("BVTEST_LIBBOOTVAR_DIR");
    if (!want) GTEST_SKIP() << "the program runs on the library it was linked with";
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&bootvar_dispatch), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string loaded = info.dli_fname;
    EXPECT_EQ(loaded.substr(0, loaded.rfind('/')), want) << loaded;
}
