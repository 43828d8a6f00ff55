// libbootvar against bootvard over the host transport: each operation as a
// calling program sees it, the software identifier through libbvinfo from
// the service's own store, the autocopy probe through cmi_req_resp, a reply
// through bootvar_dispatch, and faults as the library reports them.
#include <arpa/inet.h>
#include <bootvar.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/e2e/bootvard_fixture.h"

namespace {
// What bootvarcb_is_set was last given. SetUp resets only g_calls, so the other three mean
// something only once g_calls shows that a call came.
std::string g_name;
uint32_t g_selector = 0, g_is_set = 0;
int g_calls = 0;
}  // namespace

// Found by the library in the test program's dynamic symbol table.
extern "C" int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    ++g_calls;
    g_name = name ? name : "(null)";
    g_selector = selector;
    // Kept in the byte order it arrives in, which is network order: the test compares it with
    // htonl(1), not with 1.
    g_is_set = is_set;
    return 0;
}

namespace e2e {
namespace {

// Selectors 0 and 3 hold URIs; 1 and 2 are left out so that tests can ask for an empty selector of
// a known variable.
const char kStore[] = R"({"autocopy": true, "variables": {
  "BOOT": {"swid": "bootimg-1", "uris": {"0": "flash0:/img-a.bin", "3": "tftp://192.0.2.1/img-b.bin"}}}})";

// SetUp writes the store but starts no service: each test calls start() itself, with the fault
// options it needs.
class Library : public Bootvard {
  protected:
    void SetUp() override {
        Bootvard::SetUp();
        // The library waits 5 units for clear-all, which includes a synced
        // write of the store: units of a second leave room for a slow disk.
        ::unsetenv("MTS_TIMEOUT_SCALE_MS");
        write_store(kStore);
        ::setenv("SYSMGR_SERVICE_NAME", "e2e-client", 1);
        // Requests that take no queue argument go through this one, so asynchronous replies arrive
        // on client_ too.
        ASSERT_EQ(bootvarlib_init(client_), 0);
        g_calls = 0;
    }
};

TEST_F(Library, UriAndSoftwareIdentifierComeFromTheServicesStore) {
    ASSERT_TRUE(start());
    char uri[64], swid[16];
    // The filler shows that the library pads the whole buffer: 9 characters of "bootimg-1" and 7
    // NULs make the 16 bytes compared below.
    std::memset(swid, 'x', sizeof swid);
    ASSERT_EQ(bootvar_get_uri("BOOT", 3, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_STREQ(uri, "tftp://192.0.2.1/img-b.bin");
    EXPECT_EQ(std::string(swid, sizeof swid), std::string("bootimg-1\0\0\0\0\0\0\0", 16));
}

TEST_F(Library, EveryOperationGetsTheServicesAnswer) {
    ASSERT_TRUE(start());
    // 7 is neither answer, so a call that left the output untouched would fail the check.
    uint32_t is_set = 7;
    EXPECT_EQ(bootvar_is_set("BOOT", 3, &is_set, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(is_set, 1u);
    EXPECT_EQ(bootvar_is_set("BOOT", 2, &is_set, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(is_set, 0u);

    char name[16];
    uint32_t value = 9;
    // The bare file name is enough to match the URI under selector 3.
    EXPECT_EQ(bootvar_chk_img("img-b.bin", name, sizeof name, &value, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_STREQ(name, "BOOT");
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(bootvar_check_var("BOOT=flash0:/img-a.bin", name, sizeof name, &value,
                                BOOTVAR_MODE_SYNC, 0),
              BOOTVAR_OK);
    EXPECT_EQ(value, 1u);
    // The same text with 3 as its last argument gives 0: img-a.bin is stored under 0, while 3
    // holds img-b.bin.
    EXPECT_EQ(bootvar_check_var("BOOT=flash0:/img-a.bin", name, sizeof name, &value,
                                BOOTVAR_MODE_SYNC, 3),
              BOOTVAR_OK);
    EXPECT_EQ(value, 0u);

    char text[64];
    // A mismatch is not an error: the call returns BOOTVAR_OK with value 0, and text receives the
    // URI that is stored.
    EXPECT_EQ(bootvar_check_img_uri("BOOT", "tftp://x/y.bin", 3, &value, text, sizeof text,
                                    BOOTVAR_MODE_SYNC),
              BOOTVAR_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_STREQ(text, "tftp://192.0.2.1/img-b.bin");

    bootvar_query_rec rec;
    ASSERT_EQ(bootvar_query_init(&rec), BOOTVAR_OK);
    // The answer overwrites both words of the record: 40 ^ 2 is 101000 ^ 000010 in binary, 101010
    // or 42.
    rec.arg1 = 40;
    rec.arg2 = 2;
    EXPECT_EQ(bootvar_query(&rec, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(rec.magic, BOOTVAR_QUERY_MAGIC);
    EXPECT_EQ(rec.arg1, 42u);
    EXPECT_EQ(rec.arg2, 40u ^ 2u);
}

TEST_F(Library, ServiceStatusesReachTheCaller) {
    ASSERT_TRUE(start());
    char uri[64], swid[16];
    // Filled so that the check for 64 NULs proves that a failed lookup clears the whole buffer.
    std::memset(uri, 'u', sizeof uri);
    EXPECT_EQ(bootvar_get_uri("NOPE", 0, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), 0x40460003u);
    EXPECT_EQ(std::string(uri, sizeof uri), std::string(sizeof uri, '\0'));
    // A known variable with nothing under the selector has a status of its own, one above that of
    // an unknown variable.
    EXPECT_EQ(bootvar_get_uri("BOOT", 1, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), 0x40460004u);
    char text[32] = {};
    uint32_t value = 5;
    EXPECT_EQ(bootvar_check_img_uri("NOPE", "tftp://x/y.bin", 3, &value, text, sizeof text,
                                    BOOTVAR_MODE_SYNC),
              0x40460003u);
    EXPECT_EQ(value, 0u);
    EXPECT_STREQ(text, "unknown variable");
}

TEST_F(Library, ClearAllAndAutocopyProbe) {
    ASSERT_TRUE(start());
    EXPECT_EQ(bootvar_is_autocopy_in_progress(0), 1u);
    EXPECT_EQ(bootvar_clear_all_vars(client_), BOOTVAR_OK);
    uint32_t is_set = 7;
    EXPECT_EQ(bootvar_is_set("BOOT", 3, &is_set, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_EQ(is_set, 0u);
    // Looks at the file itself: the clearing must have reached the store on disk, not just the
    // service's answers.
    EXPECT_EQ(read_file(store_).find("img-b.bin"), std::string::npos);
}

TEST_F(Library, AsynchronousReplyReachesTheCallback) {
    ASSERT_TRUE(start());
    ASSERT_EQ(bootvar_is_set("BOOT", 3, nullptr, BOOTVAR_MODE_ASYNC), BOOTVAR_OK);
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = 20;
    mts_msg reply;
    ASSERT_EQ(mts_recv(client_, &reply, &opts), 0);
    // 0 means that the library took the message, so it is not dropped here.
    EXPECT_EQ(bootvar_dispatch(&reply), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_name, "BOOT");
    EXPECT_EQ(g_selector, 3u);
    EXPECT_EQ(g_is_set, htonl(1));
}

TEST_F(Library, InjectedFaultsAsTheLibraryReportsThem) {
    ASSERT_TRUE(start({"--fault-hdr-status", "0x1234", "--fault-type", "2"}));
    uint32_t is_set = 7;
    EXPECT_EQ(bootvar_is_set("BOOT", 3, &is_set, BOOTVAR_MODE_SYNC), 0x1234u);
    EXPECT_EQ(is_set, 7u);  // a header status leaves the output alone
    // The running service must end before another is started with different faults.
    EXPECT_EQ(stop(), 0);

    ASSERT_TRUE(start({"--fault-tlv-status", "5", "--fault-type", "1"}));
    char uri[64], swid[16];
    std::memset(uri, 'u', sizeof uri);
    // Unlike a header status, a TLV status clears the output buffer.
    EXPECT_EQ(bootvar_get_uri("BOOT", 3, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), 5u);
    EXPECT_EQ(std::string(uri, sizeof uri), std::string(sizeof uri, '\0'));
    EXPECT_EQ(stop(), 0);

    // The probe's own queue, opened per call, takes the short unit: its 10
    // units run out in 100 ms.
    ASSERT_TRUE(start({"--fault-drop", "--fault-opcode", "2754"}));
    ::setenv("MTS_TIMEOUT_SCALE_MS", std::to_string(kScaleMs).c_str(), 1);
    // A probe that gets no answer reports 0, although the store has autocopy set to true.
    EXPECT_EQ(bootvar_is_autocopy_in_progress(0), 0u);
}

}  // namespace
}  // namespace e2e
