// bootvard's request handling: whole replies for the requests of every
// opcode and TLV type, and for malformed requests.
#include "service/handler.h"

#include <bootvar.h>
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "tests/service/snapshot_of.h"
#include "service/status.h"
#include "tests/service/wire_text.h"

namespace {

// The autocopy word is expected as 01000000 for the number 1, which is how a little-endian host
// lays it out. On a big-endian host the same answer would be 00000001, so the build stops here
// instead of letting that test fail for no fault of the handler.
static_assert(std::endian::native == std::endian::little,
              "the host-order words below are written as a little-endian host lays them out");

// The replies in the tables below depend on these exact values. ALT and BOOT both name img-a.bin,
// one after a colon and one after a slash, which gives the image check two matches, and ALT sorts
// first. BOOT leaves gaps between and after selectors 0 and 3 for the "not set" answers. EMPTY is
// a variable that exists but holds no URI, to tell that case from an unknown name.
bvstore::Store sample_store() {
    bvstore::Store s;
    s.variables["ALT"] = {"alt-2", {{1, "flash0:img-a.bin"}}};
    s.variables["BOOT"] = {"bootimg-1", {{0, "flash0:/img-a.bin"}, {3, "tftp://192.0.2.1/img-b.bin"}}};
    s.variables["EMPTY"] = {"", {}};
    return s;
}

// Builds a new snapshot at each call, so no row can see what another left behind.
bvstore::Snapshot sample() { return snapshot_of(sample_store()); }

// One request and the whole reply it must get. Both are in the notation that wire::bytes reads:
// hex digits, quoted characters, and XX*N for a byte repeated N times, with blanks only to
// separate the fields. So "BOOT" 00*60 is a name area of 64 bytes, 4 letters and 60 zeros.
struct Case {
    // Also becomes the gtest name of the row, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char *name;
    uint32_t opcode;
    const char *request;
    const char *reply;
    // What Reply::status must hold, given apart from the reply because the bytes carry the status
    // in different places: the TLV header, both headers, or a bare word.
    uint32_t status;
};

// gtest finds this through the namespace of Case, so the two must stay together. Without it a
// failure would print the raw bytes of the struct, which are mostly pointers.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Holds no state of its own. The tables below all run through the one test body and are told apart
// by the prefix of their instantiation, as in
// GetUri/Answers.ReplyBytesAndStatus/get_uri_selector_0.
class Answers : public ::testing::TestWithParam<Case> {};

// Compares the reply as a whole, so padding, echoed fields and lengths count as much as the
// result. A new row needs every byte of its reply written out.
TEST_P(Answers, ReplyBytesAndStatus) {
    const Case &c = GetParam();
    wire::Bytes request = wire::bytes(c.request);
    bvd::Reply r = bvd::handle_request(sample(), request, c.opcode);
    ASSERT_TRUE(r.answer);
    wire::Bytes expected = wire::bytes(c.reply);
    EXPECT_EQ(r.bytes, expected) << "got" << wire::dump(r.bytes) << "\nwanted" << wire::dump(expected);
    // When a value is refused, for example for an unknown variable, the message header's status
    // word stays zero and the TLV header carries the status. The handler's own report of it is
    // therefore checked separately.
    EXPECT_EQ(r.status, c.status);
    // None of the rows may change the store, and that includes the clear-all request that is
    // refused for carrying data.
    EXPECT_FALSE(r.update.has_value());
}

// Type 1: the URI of a variable for a selector.
const Case kGetUri[] = {
    {"get_uri_selector_0", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  00*256  00*8 00000000 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  \"flash0:/img-a.bin\" 00*239  00*8 00000000 00*4",
     bvd::kOk},
    {"get_uri_selector_3", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  00*256  00*8 00000003 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  \"tftp://192.0.2.1/img-b.bin\" 00*230  00*8 00000003 00*4",
     bvd::kOk},
    {"get_uri_not_set_for_selector", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"BOOT\" 00*60  00*256  00*8 00000007 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 40460004  00*336", bvd::kNotSet},
    {"get_uri_variable_without_uris", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"EMPTY\" 00*59  00*256  00*8 00000000 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 40460004  00*336", bvd::kNotSet},
    {"get_uri_unknown_variable", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  \"NOPE\" 00*60  00*256  00*8 00000000 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 40460003  00*336", bvd::kUnknownVar},
    {"get_uri_name_without_nul", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  41*64  00*256  00*8 00000000 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 40460002  00*336", bvd::kBadText},
    {"get_uri_empty_name", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 00000000  00*64  00*256  00*8 00000000 00*4",
     "0a1b2c3d 0001 0010 00000158 00000000  0001 0150 40460002  00*336", bvd::kBadText},
};
// The lengths in these rows add up as follows: the value is 0x150 = 336 bytes (64 of name, 256 of
// URI, 8 of zeros, 4 of selector, 4 of zeros), and the payload is 0x158 = 344, which adds the 8
// bytes of TLV header. A refusal keeps both lengths but zeroes all 336 bytes, so neither the name
// nor the selector comes back. EMPTY gives "not set" and NOPE gives "unknown variable"; a name
// that is empty or fills its 64 bytes without a NUL is bad text.
INSTANTIATE_TEST_SUITE_P(GetUri, Answers, ::testing::ValuesIn(kGetUri),
                         [](const auto &i) { return std::string(i.param.name); });

// Type 2: whether the variable holds a URI for the selector.
const Case kIsSet[] = {
    {"is_set_yes", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000003 00000000",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000003 00000001",
     bvd::kOk},
    {"is_set_no_for_selector", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000002 00000000",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000002 00000000",
     bvd::kOk},
    {"is_set_unknown_variable_is_not_set", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"NOPE\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"NOPE\" 00*60  00000000 00000000",
     bvd::kOk},
    {"is_set_name_of_63", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  42*63 00  00000000 00000000",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  42*63 00  00000000 00000000",
     bvd::kOk},
    {"is_set_name_without_nul", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  42*64  00000000 00000000",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 40460002  00*72", bvd::kBadText},
    {"is_set_name_with_blank", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BO OT\" 00*59  00000000 00000000",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 40460002  00*72", bvd::kBadText},
    {"is_set_longer_tlv_is_answered_at_its_length", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000054 00000000  0002 004c 00000000  \"BOOT\" 00*60  00000000 00000000 ffffffff",
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000001",
     bvd::kOk},
};
// An unknown variable is no error for this type: it is answered as not set, with the name echoed.
// The name rows mark the limit: 63 letters and a NUL pass, 64 letters do not. The last row shows
// that a value may be longer than the type needs. Its 0x4c = 76 bytes are accepted, and the reply
// has the usual 0x48 = 72, with the extra four dropped and the payload length lowered from 0x54 to
// 0x50.
INSTANTIATE_TEST_SUITE_P(IsSet, Answers, ::testing::ValuesIn(kIsSet),
                         [](const auto &i) { return std::string(i.param.name); });

// Type 3: how many URIs name the image, and the first variable holding one.
const Case kChkImg[] = {
    {"chk_img_named_twice", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"img-a.bin\" 00*247  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  \"ALT\" 00*61  \"img-a.bin\" 00*247  00*8 00000002 00000000",
     bvd::kOk},
    {"chk_img_named_once", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"img-b.bin\" 00*247  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  \"BOOT\" 00*60  \"img-b.bin\" 00*247  00*8 00000001 00000000",
     bvd::kOk},
    {"chk_img_named_nowhere", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"none.bin\" 00*248  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"none.bin\" 00*248  00*8 00000000 00000000",
     bvd::kOk},
    {"chk_img_by_whole_uri", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"flash0:img-a.bin\" 00*240  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  \"ALT\" 00*61  \"flash0:img-a.bin\" 00*240  00*8 00000001 00000000",
     bvd::kOk},
    {"chk_img_path_that_no_uri_ends_in", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"/img-a.bin\" 00*246  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"/img-a.bin\" 00*246  00*8 00000000 00000000",
     bvd::kOk},
    {"chk_img_with_blank", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  \"img a.bin\" 00*247  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 40460002  00*336", bvd::kBadText},
    {"chk_img_empty", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  00*256  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 40460002  00*336", bvd::kBadText},
    {"chk_img_without_nul", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 00000000  00*64  61*256  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0003 0150 40460002  00*336", bvd::kBadText},
};
// The request leaves the name area zero and the handler fills it with the first match, or leaves
// it zero when the count is 0. A bare img-a.bin counts twice, in ALT and in BOOT, while the whole
// URI flash0:img-a.bin counts once. The row with /img-a.bin expects 0 although BOOT's URI ends in
// those very characters, so a plain comparison of endings would fail it.
INSTANTIATE_TEST_SUITE_P(ChkImg, Answers, ::testing::ValuesIn(kChkImg),
                         [](const auto &i) { return std::string(i.param.name); });

// Type 4: NAME=URI compared with the URI held for the selector.
const Case kCheckVar[] = {
    {"check_var_same", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=flash0:/img-a.bin\" 00*234  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  \"BOOT\" 00*60  \"BOOT=flash0:/img-a.bin\" 00*234  00*8 00000001 00000000",
     bvd::kOk},
    {"check_var_differs_for_selector", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=flash0:/img-a.bin\" 00*234  00*8 00000000 00000003",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  \"BOOT\" 00*60  \"BOOT=flash0:/img-a.bin\" 00*234  00*8 00000000 00000003",
     bvd::kOk},
    {"check_var_claims_not_set", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=\" 00*251  00*8 00000000 00000007",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  \"BOOT\" 00*60  \"BOOT=\" 00*251  00*8 00000001 00000007",
     bvd::kOk},
    {"check_var_unknown_variable", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"NOPE=a:b\" 00*248  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 40460003  00*336", bvd::kUnknownVar},
    {"check_var_without_equals", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT\" 00*252  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 40460002  00*336", bvd::kBadText},
    {"check_var_empty_name", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"=a:b\" 00*252  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 40460002  00*336", bvd::kBadText},
    {"check_var_malformed_uri", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=not a uri\" 00*242  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 40460002  00*336", bvd::kBadText},
    {"check_var_without_nul", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 00000000  00*64  \"BOOT=a:\" 62*249  00*8 00000000 00000000",
     "0a1b2c3d 0001 0010 00000158 00000000  0004 0150 40460002  00*336", bvd::kBadText},
};
// The handler splits the text at the equals sign and writes the name into the name area. The
// result word comes before the selector here, at offset 328 of the value, where type 1 has its
// selector. An empty URI claims that nothing is set, so BOOT= with selector 7 is answered 1,
// whereas a URI that is present but malformed is bad text. NOPE=a:b is well formed, so it gets as
// far as the lookup and fails there.
INSTANTIATE_TEST_SUITE_P(CheckVar, Answers, ::testing::ValuesIn(kCheckVar),
                         [](const auto &i) { return std::string(i.param.name); });

// Type 5: an image URI compared with the URI held for the selector; the
// held URI, or why the check failed, as the text.
const Case kCheckImgUri[] = {
    {"check_img_uri_same", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://192.0.2.1/img-b.bin\" 00*230  00000003 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://192.0.2.1/img-b.bin\" 00*230  00000003 00000001  \"tftp://192.0.2.1/img-b.bin\" 00*230",
     bvd::kOk},
    {"check_img_uri_differs", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://x/y\" 00*246  00000003 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://x/y\" 00*246  00000003 00000000  \"tftp://192.0.2.1/img-b.bin\" 00*230",
     bvd::kOk},
    {"check_img_uri_not_set_for_selector", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://x/y\" 00*246  00000004 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"tftp://x/y\" 00*246  00000004 00000000  00*256",
     bvd::kOk},
    {"check_img_uri_unknown_variable", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"NOPE\" 00*60  \"tftp://x/y\" 00*246  00000003 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 40460003  00*328  \"unknown variable\" 00*240",
     bvd::kUnknownVar},
    {"check_img_uri_malformed_uri", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"img-b.bin\" 00*247  00000003 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 40460002  00*328  \"malformed URI\" 00*243",
     bvd::kBadText},
    {"check_img_uri_uri_without_nul", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  \"BOOT\" 00*60  \"a:\" 62*254  00000003 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 40460002  00*328  \"malformed URI\" 00*243",
     bvd::kBadText},
    {"check_img_uri_name_without_nul", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 00000000  42*64  \"tftp://x/y\" 00*246  00000003 00000000  00*256",
     "0a1b2c3d 0001 0010 00000250 00000000  0005 0248 40460002  00*328  \"malformed variable name\" 00*233",
     bvd::kBadText},
};
// The value is 0x248 = 584 bytes: 64 of name, 256 of URI, 4 of selector, 4 of result and 256 of
// text. A refusal zeroes the first 328 but uses the text for the reason, which is what tells a bad
// name from a bad URI, since both have the same status. A URI that merely differs is no refusal:
// the result is 0 and the text holds the stored URI. With nothing stored for the selector the text
// is empty.
INSTANTIATE_TEST_SUITE_P(CheckImgUri, Answers, ::testing::ValuesIn(kCheckImgUri),
                         [](const auto &i) { return std::string(i.param.name); });

// Type 6: arg1 + arg2 and arg1 ^ arg2; the magic goes back as it came.
const Case kQuery[] = {
    {"query_small", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002",
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000003 00000003", bvd::kOk},
    {"query_sum_wraps", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad ffffffff 00000002",
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 fffffffd", bvd::kOk},
    {"query_magic_of_a_big_endian_sender", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  ad778178 00000005 00000003",
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  ad778178 00000008 00000006", bvd::kOk},
    {"query_without_magic", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  00000000 00000001 00000002",
     "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 40460005  00*12", bvd::kBadMagic},
};
// The first row cannot tell the sum from the exclusive or, as 1 and 2 give 3 both ways; the others
// can. 0xffffffff + 2 wraps to 1 in 32 bits, and the exclusive or is 0xfffffffd. The magic is
// accepted in either byte order, but the arguments are read in network order even when it arrives
// swapped: 5 and 3 give 8 and 6.
INSTANTIATE_TEST_SUITE_P(Query, Answers, ::testing::ValuesIn(kQuery),
                         [](const auto &i) { return std::string(i.param.name); });

// Envelopes that cannot be read: the status in both headers, an empty TLV
// of the request's type when its TLV header arrived.
const Case kMalformed[] = {
    {"empty", MTS_OPC_BOOTVAR, "", "0a1b2c3d 0001 0010 00000008 40460001  0000 0000 40460001",
     bvd::kBadRequest},
    {"shorter_than_header", MTS_OPC_BOOTVAR, "0a1b2c3d 0001 0010 00000008 000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0000 0000 40460001", bvd::kBadRequest},
    {"header_without_tlv", MTS_OPC_BOOTVAR, "0a1b2c3d 0001 0010 00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0000 0000 40460001", bvd::kBadRequest},
    {"wrong_magic", MTS_OPC_BOOTVAR,
     "0a1b2c3e 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"magic_in_host_order", MTS_OPC_BOOTVAR,
     "3d2c1b0a 0001 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"version_2", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0002 0010 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"header_length_20", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0014 00000050 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"payload_len_above_bytes_received", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000051 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"payload_len_below_bytes_received", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 0000004f 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"payload_len_in_host_order", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 50000000 00000000  0002 0048 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"tlv_len_not_matching_payload_len", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000050 00000000  0002 0047 00000000  \"BOOT\" 00*60  00000000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"tlv_shorter_than_its_type", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 0000004f 00000000  0002 0047 00000000  \"BOOT\" 00*60  00000000 000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0002 0000 40460001", bvd::kBadRequest},
    {"empty_tlv", MTS_OPC_BOOTVAR, "0a1b2c3d 0001 0010 00000008 00000000  0001 0000 00000000",
     "0a1b2c3d 0001 0010 00000008 40460001  0001 0000 40460001", bvd::kBadRequest},
    {"tlv_type_0", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000014 00000000  0000 000c 00000000  788177ad 00000001 00000002",
     "0a1b2c3d 0001 0010 00000008 40460001  0000 0000 40460001", bvd::kBadRequest},
    {"tlv_type_7", MTS_OPC_BOOTVAR,
     "0a1b2c3d 0001 0010 00000014 00000000  0007 000c 00000000  788177ad 00000001 00000002",
     "0a1b2c3d 0001 0010 00000008 40460001  0007 0000 40460001", bvd::kBadRequest},
};
// Each of these replies is 24 bytes, a message header of 16 and a TLV header of 8 with no value.
// The request's type is echoed even if the magic is wrong or the type is unknown, and is 0 if
// fewer than 24 bytes arrived. The payload length must match the bytes received exactly, so 0x51
// and 0x4f both fail for 80 bytes. In tlv_shorter_than_its_type the lengths agree with each other,
// but 0x47 = 71 is one byte less than type 2 needs.
INSTANTIATE_TEST_SUITE_P(Malformed, Answers, ::testing::ValuesIn(kMalformed),
                         [](const auto &i) { return std::string(i.param.name); });

// The auxiliary requests, without a message header of their own.
const Case kAux[] = {
    {"clear_all_with_data", MTS_OPC_BOOTVAR_CLEAR_ALL, "00", "40460001", bvd::kBadRequest},
    {"autocopy_not_in_progress", MTS_OPC_AUTOCOPY_STATUS, "", "00000000", bvd::kOk},
    {"autocopy_ignores_request_data", MTS_OPC_AUTOCOPY_STATUS, "00000001", "00000000", bvd::kOk},
};
// These replies are one bare word of four bytes, with no envelope around it. A single byte of data
// is enough to have a clear-all refused, while the autocopy query takes data and disregards it.
INSTANTIATE_TEST_SUITE_P(Aux, Answers, ::testing::ValuesIn(kAux),
                         [](const auto &i) { return std::string(i.param.name); });

// The handler does not change the snapshot it is given; it hands back the new state in r.update.
// The variables stay in it with their first field intact and no URIs, so a later request for a URI
// would be answered "not set" and not "unknown variable".
TEST(ClearAll, AnswersZeroAndUnsetsEveryVariableKeepingTheRest) {
    bvstore::Store store = sample_store();
    // Set here because the sample has it off, and a flag that was off before could not show that
    // it was kept.
    store.autocopy = true;
    bvd::Reply r = bvd::handle_request(snapshot_of(store), {}, MTS_OPC_BOOTVAR_CLEAR_ALL);
    EXPECT_EQ(r.bytes, wire::bytes("00000000"));
    EXPECT_EQ(r.status, bvd::kOk);
    // Has to stop the test, because the last line reads through the optional.
    ASSERT_TRUE(r.update.has_value());
    bvstore::Store expected;
    expected.autocopy = true;
    expected.variables["ALT"] = {"alt-2", {}};
    expected.variables["BOOT"] = {"bootimg-1", {}};
    expected.variables["EMPTY"] = {"", {}};
    EXPECT_EQ(r.update->to_store(), expected);
}

// Uses a status other than zero, since the four zero bytes of success read the same in any byte
// order.
TEST(ClearAll, AnswerWordCarriesAStatusInNetworkOrder) {
    EXPECT_EQ(bvd::clear_all_answer(bvd::kStoreFailed), wire::bytes("40460006"));
}

// The counterpart of the clear-all word: this one is not in network order. The row in the
// auxiliary table that expects zero cannot show the difference.
TEST(AutocopyStatus, InProgressIsOneInHostOrder) {
    bvstore::Store store = sample_store();
    store.autocopy = true;
    bvd::Reply r = bvd::handle_request(snapshot_of(store), {}, MTS_OPC_AUTOCOPY_STATUS);
    EXPECT_EQ(r.bytes, wire::bytes("01000000"));
}

// Unlike a malformed request, which gets a reply with a status, an opcode the handler does not
// know gets no reply at all, not even an empty envelope.
TEST(UnknownOpcode, IsNotAnswered) {
    bvd::Reply r = bvd::handle_request(sample(), wire::bytes("00000000"), 2778);
    EXPECT_FALSE(r.answer);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_FALSE(r.update.has_value());
}

// The type counts as known from 24 bytes on, 16 of message header and 8 of TLV header. The first
// request stops at 20: its type field is there, but the TLV header is not complete, so no type is
// reported.
TEST(RequestType, IsReportedOnceTheTlvHeaderArrived) {
    auto type_of = [](const char *text) {
        return bvd::handle_request(sample(), wire::bytes(text), MTS_OPC_BOOTVAR).type;
    };
    EXPECT_EQ(type_of("0a1b2c3d 0001 0010 00000008 00000000  0004 0000"), std::nullopt);
    EXPECT_EQ(type_of("0a1b2c3d 0001 0010 00000008 00000000  0004 0000 00000000"), 4);
    EXPECT_EQ(type_of("0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000001 00000002"), 6);
}

// Every cut and every overwritten byte of valid requests: the handler reads
// only what arrived, answers in a well-formed envelope, and every text of an
// answer with a zero TLV status ends inside its area.
TEST(Robustness, CutAndCorruptedRequestsGetWellFormedAnswers) {
    // Built once, as the loops below check 7286 requests against it.
    const bvstore::Snapshot store = sample();
    std::vector<wire::Bytes> seeds;
    // The first row of each table must stay a valid request with a good answer, because the damage
    // done below starts from it. The tables differ in length and decay to pointers here, so their
    // sizes are lost.
    for (const auto *table : {kGetUri, kIsSet, kChkImg, kCheckVar, kCheckImgUri, kQuery})
        seeds.push_back(wire::bytes(table[0].request));

    // A text field in a reply's value; the offset counts from the end of the TLV header, which is
    // byte 24 of the message.
    struct Area {
        uint16_t type;
        size_t at, len;
    };
    // Must follow the layouts in the tables above. The last text of type 5 starts at 328 = 64 +
    // 256 + 4 + 4. Type 6 carries no text and so has no entry.
    const Area texts[] = {
        {1, 0, 64}, {1, 64, 256}, {2, 0, 64}, {3, 0, 64}, {3, 64, 256}, {4, 0, 64},
        {4, 64, 256}, {5, 0, 64}, {5, 64, 256}, {5, 328, 256},
    };
    // The fatal assertions leave only this lambda, so one bad reply does not keep the remaining
    // requests from being checked. The text passed in names the cut or the byte that led to the
    // failure.
    auto check = [&](const wire::Bytes &req, const std::string &what) {
        bvd::Reply r = bvd::handle_request(store, req, MTS_OPC_BOOTVAR);
        ASSERT_TRUE(r.answer) << what;
        const wire::Bytes &b = r.bytes;
        // Every fixed index below, up to b[23], relies on this.
        ASSERT_GE(b.size(), 24u) << what;
        EXPECT_EQ(wire::Bytes(b.begin(), b.begin() + 8), wire::bytes("0a1b2c3d 0001 0010")) << what;
        // The casts come before the shifts because a byte promotes to a signed int, and one of
        // 0x80 or more shifted by 24 would not fit in it.
        uint32_t payload_len = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
        uint16_t tlv_len = static_cast<uint16_t>(b[18] << 8 | b[19]);
        // With the next check this ties both lengths to the real size: a type 2 reply of 96 bytes
        // must say 80 for the payload and 72 for the value.
        ASSERT_EQ(payload_len, b.size() - 16) << what;
        ASSERT_EQ(tlv_len + 8u, payload_len) << what;
        uint16_t type = static_cast<uint16_t>(b[16] << 8 | b[17]);
        bool tlv_ok = b[20] == 0 && b[21] == 0 && b[22] == 0 && b[23] == 0;
        // A refused envelope must come without a value, so there are no texts to look at.
        if (r.status == bvd::kBadRequest) {
            EXPECT_EQ(tlv_len, 0) << what;
            return;
        }
        if (!tlv_ok) return;
        for (const Area &a : texts) {
            if (a.type != type) continue;
            // Keeps the search inside the reply. For the last text of type 5 the sum is 24 + 328 +
            // 256 = 608, the full size of such a reply.
            ASSERT_LE(24 + a.at + a.len, b.size()) << what;
            const uint8_t *p = b.data() + 24 + a.at;
            // A search that reaches the end of the area found no NUL, and a client reading the
            // field as a C string would run on into what follows it.
            EXPECT_NE(std::find(p, p + a.len, 0), p + a.len)
                << what << ": text at " << a.at << " has no NUL";
        }
    };
    for (const wire::Bytes &seed : seeds) {
        // Runs from the empty request to the uncut one. Every cut of 16 bytes or more leaves a
        // payload length that no longer matches what arrived, and shorter ones lack part of the
        // message header.
        for (size_t n = 0; n <= seed.size(); ++n)
            check(wire::Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)),
                  "cut at " + std::to_string(n));
        for (size_t i = 0; i < seed.size(); ++i) {
            // The zero byte ends a text early or clears a field, 0x41 is a letter that can take
            // the place of a NUL, and 0xff makes lengths and selectors large and is not ASCII.
            for (uint8_t v : {uint8_t{0x00}, uint8_t{0x41}, uint8_t{0xff}}) {
                // Copied afresh for each value, so that a request differs from its seed in one
                // byte at most.
                wire::Bytes req = seed;
                req[i] = v;
                check(req, "byte " + std::to_string(i) + " = " + std::to_string(v));
            }
        }
    }
}

}  // namespace
