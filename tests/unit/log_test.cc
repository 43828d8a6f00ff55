// The diagnostic catalogue: its records, the level gate and the lines that
// reach the sink. Lines are provoked through the library's own paths:
// initialisation (severity 6) and dispatch of bad replies (severity 3).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"

namespace {

struct LogTest : ::testing::Test {
    void SetUp() override {
        fake::Transport::get().reset();
        setenv("SYSMGR_SERVICE_NAME", "svc", 1);
        syslog_fac_LOG_LIBBOOTVAR.level = 3;
        ASSERT_EQ(bootvarlib_init(7), 0);
        sink::clear();
    }
    void TearDown() override {
        syslog_fac_LOG_LIBBOOTVAR.level = 3;
        syslog_fac_LOG_LIBBOOTVAR.name = "LIBBOOTVAR";
    }

    // Dispatches a reply whose TLV type is out of range: one "invalid TLV"
    // line of severity 3.
    std::vector<uint8_t> bad_reply = fake::reply(7, std::vector<uint8_t>(4, 0), 0x11);
    void dispatch_bad_reply() {
        mts_msg m = fake::Transport::get().deliver({0, 0, 0, false, bad_reply});
        ASSERT_EQ(bootvar_dispatch(&m), 0);
    }
    // Initialises again: LIB_INIT_CALLBACK and LIB_SYMBOL_LOAD, severity 6.
    void init_again() { ASSERT_EQ(bootvarlib_init(7), 0); }
};

TEST_F(LogTest, CatalogueRecordsCarryTheShippedTexts) {
    struct Row {
        const syslog_msg_rec &rec;
        const char *mnemonic;
        uint32_t severity;
        const char *format;
    };
    const Row rows[] = {
        {syslog_msg_LIB_MSG_TLV_ERR, "LIB_MSG_TLV_ERR", 3,
         "<<%%%s-%d-LIB_MSG_TLV_ERR>> TLV error in %s. @tlv/type/len/ret_code 0x%x/%d/0x%x/0x%x - %s"},
        {syslog_msg_LIB_RX_MSG_ERR, "LIB_RX_MSG_ERR", 3,
         "<<%%%s-%d-LIB_RX_MSG_ERR>> Receive messge in %s. Opcode %d = %s"},
        {syslog_msg_LIB_SYMBOL_LOAD, "LIB_SYMBOL_LOAD", 6,
         "<<%%%s-%d-LIB_SYMBOL_LOAD>> Loading callback symbol load in %s. %s, %s"},
        {syslog_msg_LIB_INIT_CALLBACK, "LIB_INIT_CALLBACK", 6,
         "<<%%%s-%d-LIB_INIT_CALLBACK>> Init callback for msg index %d in %s. %s, total callbacks = %d"},
        {syslog_msg_LIB_SEND_MSG_ERR, "LIB_SEND_MSG_ERR", 3,
         "<<%%%s-%d-LIB_SEND_MSG_ERR>> Send message in %s. Opcode %d =, %s, return code = %d"},
        {syslog_msg_LIB_MTS_MSG_ERR, "LIB_MTS_MSG_ERR", 3,
         "<<%%%s-%d-LIB_MTS_MSG_ERR>> MTS error in %s. %s direction, return code = %d"},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(r.rec.mnemonic, r.mnemonic);
        EXPECT_STREQ(r.rec.format, r.format) << r.mnemonic;
        EXPECT_EQ(r.rec.severity, r.severity) << r.mnemonic;
        EXPECT_EQ(r.rec.fac, &syslog_fac_LOG_LIBBOOTVAR) << r.mnemonic;
    }
    EXPECT_STREQ(syslog_fac_LOG_LIBBOOTVAR.name, "LIBBOOTVAR");
    EXPECT_EQ(syslog_fac_LOG_LIBBOOTVAR.fac_id, 952u);
    EXPECT_EQ(syslog_fac_LOG_LIBBOOTVAR.def_level, 3);
    EXPECT_EQ(syslog_fac_LOG_LIBBOOTVAR.level, 3);
}

// The level that the program stores into the exported record governs the
// gate: a line passes when the level is at least its severity.
TEST_F(LogTest, GatePassesLinesUpToTheLevel) {
    struct Row {
        uint8_t level;
        size_t error_lines;  // from one bad reply
        size_t info_lines;   // from one initialisation
    };
    for (const Row r : {Row{2, 0, 0}, Row{3, 1, 0}, Row{5, 1, 0}, Row{6, 1, 8}, Row{255, 1, 8}}) {
        syslog_fac_LOG_LIBBOOTVAR.level = r.level;
        sink::clear();
        dispatch_bad_reply();
        EXPECT_EQ(sink::lines().size(), r.error_lines) << "level " << int(r.level);
        sink::clear();
        init_again();
        EXPECT_EQ(sink::lines().size(), r.info_lines) << "level " << int(r.level);
    }
}

TEST_F(LogTest, LineStartsWithFacilityAndSeverityThenItsOwnArguments) {
    dispatch_bad_reply();
    ASSERT_EQ(sink::lines().size(), 1u);
    const auto &line = sink::lines()[0];
    EXPECT_EQ(line.severity, 3);
    EXPECT_EQ(line.format, syslog_msg_LIB_MSG_TLV_ERR.format);
    ASSERT_EQ(line.args.size(), 8u);
    EXPECT_EQ(line.args[0].text, "LIBBOOTVAR");
    EXPECT_EQ(line.args[0].ptr[10], '\0');
    EXPECT_EQ(line.args[1].value, 3);
    EXPECT_EQ(line.args[2].text, "svc");
    EXPECT_EQ(line.args[4].value, 7);      // type, host order
    EXPECT_EQ(line.args[5].value, 4);      // len
    EXPECT_EQ(line.args[6].value, 0x11);   // ret_code
    EXPECT_EQ(line.args[7].text, "invalid TLV");
    const std::string prefix = "<<%LIBBOOTVAR-3-LIB_MSG_TLV_ERR>> TLV error in svc. @tlv/type/len/ret_code 0x";
    EXPECT_EQ(line.rendered.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(line.rendered.ends_with("/7/0x4/0x11 - invalid TLV")) << line.rendered;
}

TEST_F(LogTest, AbsentServiceNameIsPassedAsNull) {
    unsetenv("SYSMGR_SERVICE_NAME");
    init_again();
    dispatch_bad_reply();
    ASSERT_EQ(sink::lines().size(), 1u);
    EXPECT_EQ(sink::lines()[0].args[2].ptr, nullptr);
}

TEST_F(LogTest, FacilityNameReachesTheSinkInUpperCaseAndStaysUnchanged) {
    const char *mixed = "LibBootVar-x1";
    syslog_fac_LOG_LIBBOOTVAR.name = mixed;
    dispatch_bad_reply();
    ASSERT_EQ(sink::lines().size(), 1u);
    EXPECT_EQ(sink::lines()[0].args[0].text, "LIBBOOTVAR-X1");
    EXPECT_EQ(syslog_fac_LOG_LIBBOOTVAR.name, mixed);
    EXPECT_STREQ(mixed, "LibBootVar-x1");
}

// Bytes above 127 are not letters of the C locale, whether char is signed
// (x86) or not (ARM): they pass as they are.
TEST_F(LogTest, FacilityBytesAbove127PassUnchanged) {
    syslog_fac_LOG_LIBBOOTVAR.name = "bv\xE9\xFFx";
    dispatch_bad_reply();
    ASSERT_EQ(sink::lines().size(), 1u);
    EXPECT_EQ(sink::lines()[0].args[0].text, "BV\xE9\xFFX");
}

TEST_F(LogTest, OverlongFacilityNameIsCutToTheBuffer) {
    const std::string name(300, 'q');
    syslog_fac_LOG_LIBBOOTVAR.name = name.c_str();
    dispatch_bad_reply();
    ASSERT_EQ(sink::lines().size(), 1u);
    EXPECT_EQ(sink::lines()[0].args[0].text, std::string(99, 'Q'));
}

TEST_F(LogTest, SuppressedLineLeavesTheFacilityTextAlone) {
    dispatch_bad_reply();
    ASSERT_EQ(sink::lines().size(), 1u);
    const char *text = sink::lines()[0].args[0].ptr;
    ASSERT_STREQ(text, "LIBBOOTVAR");
    syslog_fac_LOG_LIBBOOTVAR.name = "other";
    init_again();  // severity 6 at level 3: suppressed
    EXPECT_EQ(sink::lines().size(), 1u);
    EXPECT_STREQ(text, "LIBBOOTVAR");
}

// The opcode of a message that is not a response is asked for a second
// time only for a line that passes the gate.
TEST_F(LogTest, SuppressedLineComputesNoArguments) {
    auto &t = fake::Transport::get();
    for (uint8_t level : {2, 3}) {
        syslog_fac_LOG_LIBBOOTVAR.level = level;
        t.reset();
        sink::clear();
        mts_msg m = t.deliver({0, 0, 0, false, bad_reply, 2777, 0});
        EXPECT_EQ(bootvar_dispatch(&m), -1);
        EXPECT_EQ(t.of(fake::Event::OpcGet).size(), level == 2 ? 1u : 2u) << "level " << int(level);
        EXPECT_EQ(sink::lines().size(), level == 2 ? 0u : 1u);
        mts_drop(7, &m);
    }
}

}  // namespace
