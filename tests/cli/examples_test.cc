// The examples of a service's developer, built as such a developer builds
// them and run against bootvard: the asynchronous client's receive loop,
// which hands every message to bootvar_dispatch(), and the library's
// informational lines that it turns on.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/service.h"

namespace {

using clitest::Outcome;

class Examples : public clitest::SharedService<Examples> {};

TEST_F(Examples, AsyncClientGetsEachReplyThroughItsReceiveLoop) {
    Outcome r = clitest::run(service_->env(), {BVCLI_ASYNC_CLIENT});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "is_set:    BOOT_IMAGE (selector 0) is set\n"
              "get_uri:   BOOT_IMAGE (selector 0) is at flash0:/images/system.bin\n"
              "chk_img:   image flash0:/images/system.bin: variable BOOT_IMAGE, value 1\n"
              "check_var: BOOT_IMAGE=flash0:/images/system.bin: variable BOOT_IMAGE, value 1\n"
              "4 of 4 replies received\n");
    // At the shipped level the library writes nothing when all goes well.
    EXPECT_EQ(r.err, "");
}

TEST_F(Examples, InformationalLinesNameTheCallbacksAndTheCaller) {
    clitest::Env named = service_->env();
    named.extra["SYSMGR_SERVICE_NAME"] = "async_client";
    Outcome r = clitest::run(named, {BVCLI_ASYNC_CLIENT, "-v"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    for (const char *callback : {"bootvarcb_get_uri", "bootvarcb_is_set", "bootvarcb_chk_img",
                                 "bootvarcb_check_var"})
        EXPECT_NE(r.err.find(std::string("<<%LIBBOOTVAR-6-LIB_SYMBOL_LOAD>> Loading callback symbol "
                                         "load in async_client. ") +
                             callback + ", found\n"),
                  std::string::npos)
            << r.err;
}

}  // namespace
