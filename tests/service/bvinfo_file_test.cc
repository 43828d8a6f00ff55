// The info library reads only a regular file as the store, and never waits
// on what else may lie at the path.
#include <bvinfo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/saved_env.h"
#include "tests/service/fifo_valve.h"
#include "tests/service/temp_dir.h"

namespace {

uint32_t status_of(const char *name) {
    bvinfo_fetch_by_name(name, 1);
    uint32_t status = 0;
    bvinfo_swid_get(&status);
    return status;
}

TEST(BvinfoFile, StoreThatIsNoRegularFileIsAStoreFailureAtOnce) {
    TempDir dir;
    SavedEnv saved{"BOOTVAR_STORE", "MTS_RUNTIME_DIR"};
    // No service on a runtime directory of the test's own: the file answers.
    ::setenv("MTS_RUNTIME_DIR", dir.file("rt").c_str(), 1);
    bvinfo_table_clear();
    const std::string fifo = dir.file("fifo.json");
    FifoValve valve(fifo);
    for (const std::string &path : {fifo, dir.path(), std::string("/dev/null")}) {
        ::setenv("BOOTVAR_STORE", path.c_str(), 1);
        EXPECT_EQ(status_of("BOOT"), BVINFO_ERR_STORE) << path;
    }
}

}  // namespace
