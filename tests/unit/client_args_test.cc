// Argument tests of the six operations, in their order: each refusal comes
// before anything is allocated or sent, and where two arguments are bad the
// earlier test decides. An output that an operation does not test is no
// refusal here, null or not (client_null_outputs_test.cc): with it, the
// operation's own tests still decide. Send-only modes neither test nor
// write outputs.
#include <cstring>

#include "tests/unit/client_fixture.h"

namespace client {
namespace {

const std::string k64(64, 'n'), k256(256, 'u');
char buf[8];
uint32_t word;
bootvar_query_rec prepared{BOOTVAR_QUERY_MAGIC, 0, 0};

struct Refusal {
    const char *name;
    bootvar_result (*call)();
    bootvar_result result;  // BOOTVAR_OK: accepted and sent
};

const Refusal kCases[] = {
    // is_set: output, name, length.
    {"is_set_mode0_null_output_before_name", [] { return bootvar_is_set(nullptr, 0, nullptr, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"is_set_mode0_null_output_before_length",
     [] { return bootvar_is_set(k64.c_str(), 0, nullptr, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"is_set_null_name_in_mode_2", [] { return bootvar_is_set(nullptr, 0, nullptr, 2); },
     BOOTVAR_ERR_INVALID_ARG},
    {"is_set_mode1_null_output_sent", [] { return bootvar_is_set("a", 0, nullptr, 1); },
     BOOTVAR_OK},

    // get_uri: uri_buf and uri_len, name, length; swid_buf is not tested.
    {"get_uri_mode0_null_uri_buf", [] { return bootvar_get_uri("a", 0, nullptr, 8, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"get_uri_mode0_uri_len_0", [] { return bootvar_get_uri("a", 0, buf, 0, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"get_uri_mode0_uri_buf_before_length",
     [] { return bootvar_get_uri(k64.c_str(), 0, nullptr, 8, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"get_uri_length_before_null_swid_buf",
     [] { return bootvar_get_uri(k64.c_str(), 0, buf, 8, nullptr, 4, 0); },
     BOOTVAR_ERR_TOO_LONG},
    {"get_uri_null_name_with_null_swid_buf",
     [] { return bootvar_get_uri(nullptr, 0, buf, 8, nullptr, 4, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"get_uri_null_name", [] { return bootvar_get_uri(nullptr, 0, buf, 8, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"get_uri_mode1_null_outputs_sent",
     [] { return bootvar_get_uri("a", 0, nullptr, 0, nullptr, 4, 1); }, BOOTVAR_OK},
    {"get_uri_mode2_null_outputs_sent",
     [] { return bootvar_get_uri("a", 0, nullptr, 0, nullptr, 4, 2); }, BOOTVAR_OK},

    // chk_img: name_buf and name_len, image, length; value is not tested.
    {"chk_img_mode0_null_name_buf", [] { return bootvar_chk_img("i", nullptr, 8, &word, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"chk_img_mode0_name_len_0", [] { return bootvar_chk_img("i", buf, 0, &word, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"chk_img_length_before_null_value",
     [] { return bootvar_chk_img(k64.c_str(), buf, 8, nullptr, 0); }, BOOTVAR_ERR_TOO_LONG},
    {"chk_img_mode0_name_len_0_before_length",
     [] { return bootvar_chk_img(k64.c_str(), buf, 0, nullptr, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"chk_img_null_image", [] { return bootvar_chk_img(nullptr, buf, 8, &word, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"chk_img_mode1_null_outputs_sent", [] { return bootvar_chk_img("i", nullptr, 0, nullptr, 1); },
     BOOTVAR_OK},
    {"chk_img_mode2_null_outputs_sent", [] { return bootvar_chk_img("i", nullptr, 0, nullptr, 2); },
     BOOTVAR_OK},

    // check_var: outputs (value too), text, length.
    {"check_var_mode0_null_name_buf",
     [] { return bootvar_check_var("v", nullptr, 8, &word, 0, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"check_var_mode0_name_len_0", [] { return bootvar_check_var("v", buf, 0, &word, 0, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_var_mode0_null_value", [] { return bootvar_check_var("v", buf, 8, nullptr, 0, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_var_mode0_outputs_before_length",
     [] { return bootvar_check_var(k256.c_str(), buf, 8, nullptr, 0, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_var_null_text", [] { return bootvar_check_var(nullptr, buf, 8, &word, 0, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_var_mode1_null_outputs_sent",
     [] { return bootvar_check_var("v", nullptr, 0, nullptr, 1, 0); }, BOOTVAR_OK},
    {"check_var_mode2_null_outputs_sent",
     [] { return bootvar_check_var("v", nullptr, 0, nullptr, 2, 0); }, BOOTVAR_OK},

    // check_img_uri: mode 1, name, uri, lengths, selector; the outputs are
    // not tested.
    {"check_img_uri_mode1_whatever_else",
     [] { return bootvar_check_img_uri(k64.c_str(), "u", 4, nullptr, nullptr, 8, 1); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_name_length_before_null_value",
     [] { return bootvar_check_img_uri(k64.c_str(), "u", 3, nullptr, buf, 8, 0); },
     BOOTVAR_ERR_TOO_LONG},
    {"check_img_uri_uri_length_before_null_text_buf",
     [] { return bootvar_check_img_uri("n", k256.c_str(), 3, &word, nullptr, 8, 0); },
     BOOTVAR_ERR_TOO_LONG},
    {"check_img_uri_null_name",
     [] { return bootvar_check_img_uri(nullptr, "u", 3, &word, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_null_uri",
     [] { return bootvar_check_img_uri("n", nullptr, 3, &word, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_null_uri_before_name_length",
     [] { return bootvar_check_img_uri(k64.c_str(), nullptr, 3, &word, buf, 8, 0); },
     BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_name_length_before_selector",
     [] { return bootvar_check_img_uri(k64.c_str(), "u", 4, &word, buf, 8, 0); },
     BOOTVAR_ERR_TOO_LONG},
    {"check_img_uri_uri_length_before_selector",
     [] { return bootvar_check_img_uri("n", k256.c_str(), 4, &word, buf, 8, 0); },
     BOOTVAR_ERR_TOO_LONG},
    {"check_img_uri_selector_0",
     [] { return bootvar_check_img_uri("n", "u", 0, &word, buf, 8, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_selector_1",
     [] { return bootvar_check_img_uri("n", "u", 1, &word, buf, 8, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_selector_2",
     [] { return bootvar_check_img_uri("n", "u", 2, &word, buf, 8, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_selector_4",
     [] { return bootvar_check_img_uri("n", "u", 4, &word, buf, 8, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"check_img_uri_mode2_null_outputs_sent",
     [] { return bootvar_check_img_uri("n", "u", 3, nullptr, nullptr, 8, 2); }, BOOTVAR_OK},

    // query: mode 1, record, magic.
    {"query_mode1_prepared_record", [] { return bootvar_query(&prepared, 1); },
     BOOTVAR_ERR_INVALID_ARG},
    {"query_null_record", [] { return bootvar_query(nullptr, 0); }, BOOTVAR_ERR_INVALID_ARG},
    {"query_unprepared_record",
     [] {
         bootvar_query_rec rec{0, 1, 2};
         return bootvar_query(&rec, 0);
     },
     BOOTVAR_ERR_INVALID_ARG},
    {"query_magic_bytes_swapped",
     [] {
         bootvar_query_rec rec{0x788177ADu, 1, 2};
         return bootvar_query(&rec, 0);
     },
     BOOTVAR_ERR_INVALID_ARG},
    {"query_init_null_record", [] { return bootvar_query_init(nullptr); }, BOOTVAR_ERR_INVALID_ARG},
};

class ArgumentTest : public ClientTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ArgumentTest, DecidesBeforeAnythingIsAllocated) {
    std::memset(buf, kFill, sizeof buf);
    word = kSentinel;
    const unsigned long before = alloc::count();
    const bootvar_result result = GetParam().call();
    const unsigned long allocs = alloc::count() - before;
    EXPECT_EQ(result, GetParam().result);
    if (result == BOOTVAR_OK) {
        EXPECT_EQ(kinds(), expected({Kind::AddrGet, Kind::Send, Kind::Drop, Kind::Free}));
    } else {
        EXPECT_TRUE(mts.events.empty());
        if (alloc::available()) {
            EXPECT_EQ(allocs, 0u);
        }
    }
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), rep(kFill, sizeof buf));
    EXPECT_EQ(word, kSentinel);
    EXPECT_TRUE(mts.clean());
}

INSTANTIATE_TEST_SUITE_P(Operations, ArgumentTest, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace client
