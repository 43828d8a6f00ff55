// The fake transport without the received-size call, as the platform's own
// transport offers none. A program linked with this file runs on platform
// libraries that define only the interface's names; the test below shows
// that nothing in the process defines the size call, nor the additions of
// the stand-in transport and info library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fake_mts.h"

bool fake::size_call_present() { return false; }

TEST(PlatformOfInterfaceNamesOnly, NoSizeCallNorStandInTransportInTheProcess) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "mts_payload_size_get"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "mts_queue_open"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "bvinfo_table_set"), nullptr);
}
