// bootvard's answer to the host-only software-identifier request: a status
// word, then the identifier that its store holds for the variable.
#include <bootvar.h>
#include <gtest/gtest.h>

#include <string>

#include <bvinfo.h>
#include "service/handler.h"
#include "tests/service/snapshot_of.h"
#include "tests/service/wire_text.h"

namespace {

// BOOT has an identifier and EMPTY is stored without one, so that a known variable with nothing to
// tell stays apart from an unknown name: EMPTY answers status 0 with no text after it, NOSUCH an
// error.
bvstore::Snapshot sample() {
    bvstore::Store s;
    s.variables["BOOT"] = {"bootimg-1", {{0, "flash0:/img-a.bin"}}};
    s.variables["EMPTY"] = {"", {}};
    return snapshot_of(s);
}

struct Case {
    const char *name;
    std::string request;
    const char *reply;
    uint32_t status;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure, where
// it would otherwise dump the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SwidLookup : public ::testing::TestWithParam<Case> {};

TEST_P(SwidLookup, AnswersFromTheStoreInMemory) {
    const Case &c = GetParam();
    wire::Bytes request(c.request.begin(), c.request.end());
    bvd::Reply r = bvd::handle_request(sample(), request, BVINFO_OPC_SWID);
    ASSERT_TRUE(r.answer);
    wire::Bytes expected = wire::bytes(c.reply);
    EXPECT_EQ(r.bytes, expected) << "got" << wire::dump(r.bytes) << "\nwanted" << wire::dump(expected);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.update.has_value());
}

// The length given with "BOOT\0" keeps its fifth byte; without it the string would end after four
// and repeat the known case.
const Case kCases[] = {
    {"known", "BOOT", "00000000 \"bootimg-1\"", 0},
    {"known_without_identifier", "EMPTY", "00000000", 0},
    {"unknown", "NOSUCH", "40470002", BVINFO_ERR_UNKNOWN},
    {"empty_name", "", "40470004", BVINFO_ERR_INVALID},
    {"name_with_a_blank", "BO OT", "40470004", BVINFO_ERR_INVALID},
    {"name_with_its_nul", std::string("BOOT\0", 5), "40470004", BVINFO_ERR_INVALID},
    {"name_of_64_characters", std::string(64, 'N'), "40470004", BVINFO_ERR_INVALID},
};

// GoogleTest builds the test names from these, so each must be unique and hold letters, digits and
// underscores alone.
INSTANTIATE_TEST_SUITE_P(Requests, SwidLookup, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
