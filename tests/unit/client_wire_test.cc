// The requests on the wire, byte for byte, and the length limits of the
// texts that the operations send.
#include <cstring>

#include "tests/unit/client_fixture.h"

namespace client {
namespace {

// Each pair straddles a limit: 63 characters and a NUL fill a 64-byte area, 255 and a NUL fill one
// of 256, and one more character leaves no room for the NUL. They live at namespace scope because
// the lambdas in the tables capture nothing.
const std::string k63(63, 'n'), k64(64, 'n'), k255(255, 'u'), k256(256, 'u');

struct Image {
    const char *name;
    // A plain function pointer, so each lambda must carry its arguments itself and cannot capture.
    bootvar_result (*send)();  // sends only (mode 2)
    const char *bytes;         // the whole message, in the notation of hex()
};

// The lengths nest: for is_set the areas 64 + 4 + 4 make the TLV's len 72 (0x48), and its 8-byte
// header brings payload_len to 80 (0x50). The 16-byte message header is not counted in it, so the
// whole message is 96 bytes. The blanks that open the continued strings matter, because adjacent
// literals are joined and hex() would otherwise read two fields as one token.
const Image kImages[] = {
    {"is_set_of_a_selector_3", [] { return bootvar_is_set("a", 3, nullptr, 2); },
     "0A1B2C3D 0001 0010 00000050 00000000"  // message header: payload_len 80
     "  0002 0048 00000000"                  // TLV: type 2, len 72
     "  61 00*63"                            // name
     "  00000003"                            // selector
     "  00000000"},                          // is_set
    {"get_uri_of_abc_selector_7",
     [] { return bootvar_get_uri("abc", 7, nullptr, 0, nullptr, 0, 2); },
     "0A1B2C3D 0001 0010 00000158 00000000"  // payload_len 344
     "  0001 0150 00000000"                  // type 1, len 336
     "  616263 00*61"                        // name
     "  00*256"                              // uri
     "  00*8"                                // unused
     "  00000007"                            // selector
     "  00000000"},                          // unused
    {"chk_img_of_img", [] { return bootvar_chk_img("img", nullptr, 0, nullptr, 2); },
     "0A1B2C3D 0001 0010 00000158 00000000"
     "  0003 0150 00000000"
     "  00*64"          // name
     "  696D67 00*253"  // subject: the image name
     "  00*8"           // unused
     "  00000000"       // value
     "  00000000"},     // no selector
    {"check_var_of_255_chars_selector_3",
     [] { return bootvar_check_var(k255.c_str(), nullptr, 0, nullptr, 2, 3); },
     "0A1B2C3D 0001 0010 00000158 00000000"
     "  0004 0150 00000000"
     "  00*64"       // name
     "  75*255 00"   // subject: the variable text
     "  00*8"        // unused
     "  00000000"    // value
     "  00000003"},  // selector
    {"check_img_uri_of_63_and_255_chars",
     [] { return bootvar_check_img_uri(k63.c_str(), k255.c_str(), 3, nullptr, nullptr, 0, 2); },
     "0A1B2C3D 0001 0010 00000250 00000000"  // payload_len 592
     "  0005 0248 00000000"                  // type 5, len 584
     "  6E*63 00"                            // name
     "  75*255 00"                           // uri
     "  00000003"                            // selector
     "  00000000"                            // value
     "  00*256"},                            // text
    {"query_of_1_and_2",
     [] {
         bootvar_query_rec rec;
         // The init comes first because it zeroes both arguments; set earlier, they would be lost.
         bootvar_query_init(&rec);
         rec.arg1 = 1;
         rec.arg2 = 2;
         return bootvar_query(&rec, 2);
     },
     "0A1B2C3D 0001 0010 00000014 00000000"  // payload_len 20
     "  0006 000C 00000000"                  // type 6, len 12
     "  788177AD"                            // magic, as the host lays it out
     "  00000001 00000002"},
};

class RequestImage : public ClientTest, public ::testing::WithParamInterface<Image> {};

TEST_P(RequestImage, IsSentWhole) {
    ASSERT_EQ(GetParam().send(), BOOTVAR_OK);
    // Stops the test here if nothing was sent, since sends[0] is read below.
    ASSERT_EQ(mts.sends.size(), 1u);
    const Bytes want = hex(GetParam().bytes);
    EXPECT_EQ(mts.sends[0].len, want.size());
    EXPECT_EQ(mts.sends[0].bytes, want);
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RequestImage, ::testing::ValuesIn(kImages),
                         [](const auto &p) { return std::string(p.param.name); });

// The arguments go out in network order, so converting them in the caller's own record would show
// here: on a little-endian host arg1 would read back as 01000000 in hex instead of 1.
TEST_F(ClientTest, QuerySendingLeavesTheCallersRecord) {
    bootvar_query_rec rec{BOOTVAR_QUERY_MAGIC, 1, 2};
    ASSERT_EQ(bootvar_query(&rec, 2), BOOTVAR_OK);
    EXPECT_EQ(bytes_of(rec), bytes_of(bootvar_query_rec{BOOTVAR_QUERY_MAGIC, 1, 2}));
}

struct Limit {
    const char *name;
    bootvar_result (*send)(const char *text);  // mode 2
    // Points at one of the strings above, which live as long as the program, so c_str() stays
    // valid during the call.
    const std::string *text;
    bootvar_result result;
};

// Rows on both sides of a limit differ only in the text, so the result can change only through its
// length. In the check_img_uri rows the other text is a single character, which leaves one
// possible cause for the refusal; the longest accepted pair, 63 and 255, is sent by its row in
// kImages.
const Limit kLimits[] = {
    {"is_set_name_63", [](const char *t) { return bootvar_is_set(t, 0, nullptr, 2); }, &k63,
     BOOTVAR_OK},
    {"is_set_name_64", [](const char *t) { return bootvar_is_set(t, 0, nullptr, 2); }, &k64,
     BOOTVAR_ERR_TOO_LONG},
    {"get_uri_name_63",
     [](const char *t) { return bootvar_get_uri(t, 0, nullptr, 0, nullptr, 0, 2); }, &k63,
     BOOTVAR_OK},
    {"get_uri_name_64",
     [](const char *t) { return bootvar_get_uri(t, 0, nullptr, 0, nullptr, 0, 2); }, &k64,
     BOOTVAR_ERR_TOO_LONG},
    {"chk_img_image_63", [](const char *t) { return bootvar_chk_img(t, nullptr, 0, nullptr, 2); },
     &k63, BOOTVAR_OK},
    {"chk_img_image_64", [](const char *t) { return bootvar_chk_img(t, nullptr, 0, nullptr, 2); },
     &k64, BOOTVAR_ERR_TOO_LONG},
    {"check_var_text_255",
     [](const char *t) { return bootvar_check_var(t, nullptr, 0, nullptr, 2, 0); }, &k255,
     BOOTVAR_OK},
    {"check_var_text_256",
     [](const char *t) { return bootvar_check_var(t, nullptr, 0, nullptr, 2, 0); }, &k256,
     BOOTVAR_ERR_TOO_LONG},
    {"check_img_uri_name_64",
     [](const char *t) { return bootvar_check_img_uri(t, "u", 3, nullptr, nullptr, 0, 2); }, &k64,
     BOOTVAR_ERR_TOO_LONG},
    {"check_img_uri_uri_256",
     [](const char *t) { return bootvar_check_img_uri("n", t, 3, nullptr, nullptr, 0, 2); }, &k256,
     BOOTVAR_ERR_TOO_LONG},
};

class TextLimit : public ClientTest, public ::testing::WithParamInterface<Limit> {};

TEST_P(TextLimit, LongerTextsAreRefusedBeforeSending) {
    const Limit &l = GetParam();
    EXPECT_EQ(l.send(l.text->c_str()), l.result);
    // The count shows that a refused text never reached the transport, which the result code alone
    // would not prove.
    EXPECT_EQ(mts.sends.size(), l.result == BOOTVAR_OK ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextLimit, ::testing::ValuesIn(kLimits),
                         [](const auto &p) { return std::string(p.param.name); });

// The image name keeps to the 63-character rule although its area is 256.
TEST_F(ClientTest, ImageNameOf100CharsIsTooLongButAVariableTextIsNot) {
    // 100 lies between the two limits, above 63 and below 255, so the same text tells the two
    // rules apart.
    const std::string t(100, 'x');
    EXPECT_EQ(bootvar_chk_img(t.c_str(), nullptr, 0, nullptr, 2), BOOTVAR_ERR_TOO_LONG);
    EXPECT_EQ(bootvar_check_var(t.c_str(), nullptr, 0, nullptr, 2, 0), BOOTVAR_OK);
    // The single send is the variable check's; the refused image name added none.
    EXPECT_EQ(mts.sends.size(), 1u);
}

}  // namespace
}  // namespace client
