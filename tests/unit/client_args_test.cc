// Argument tests of the six operations, in their order: each refusal comes
// before anything is allocated or sent, and where two arguments are bad the
// earlier test decides. An output that an operation does not test is no
// refusal here, null or not (client_null_outputs_test.cc): with it, the
// operation's own tests still decide. Send-only modes neither test nor
// write outputs. The table of cases below says so call by call; the walks
// after it hold each operation's declared order (src/client/refusals.h)
// against what its calls answer.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "src/client/refusals.h"
#include "tests/unit/client_fixture.h"

namespace client {
namespace {

// Lengths that the rows expect to be refused as too long: 64 characters for a name or image, 256
// for a check_var text or a URI.
const std::string k64(64, 'n'), k256(256, 'u');
// At namespace scope because the rows' lambdas capture nothing and can reach only such objects.
// The rows share it, so the test refills it before each call.
char buf[8];
uint32_t word;
// Carries the right magic, so a refusal of this record can come only from the mode.
bootvar_query_rec prepared{BOOTVAR_QUERY_MAGIC, 0, 0};

// One call with its arguments already bound, and the code it must give. The test derives the
// expected transport traffic from `result` as well: BOOTVAR_OK means a request went out, anything
// else means nothing happened at all.
struct Refusal {
    const char *name;
    // A plain function pointer, which a lambda converts to only if it has no captures. A row that
    // needs its own record builds it inside the lambda.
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
         // The magic is 0, as in a record that never went through bootvar_query_init. The other
         // two fields are arbitrary and must not matter.
         bootvar_query_rec rec{0, 1, 2};
         return bootvar_query(&rec, 0);
     },
     BOOTVAR_ERR_INVALID_ARG},
    {"query_magic_bytes_swapped",
     [] {
         // The exchange tests lay the magic out as the bytes 78 81 77 AD, which a little-endian
         // host reads as 0xAD778178. This value is the same four bytes in the other order, and the
         // record is refused because the magic is compared in host order.
         bootvar_query_rec rec{0x788177ADu, 1, 2};
         return bootvar_query(&rec, 0);
     },
     BOOTVAR_ERR_INVALID_ARG},
    {"query_init_null_record", [] { return bootvar_query_init(nullptr); }, BOOTVAR_ERR_INVALID_ARG},
};

class ArgumentTest : public ClientTest, public ::testing::WithParamInterface<Refusal> {};

// Runs one row and checks both sides of it: the returned code, and that a refusal leaves no trace
// in the transport, the allocator or the caller's outputs.
TEST_P(ArgumentTest, DecidesBeforeAnythingIsAllocated) {
    // `buf` and `word` are shared by the rows, so the markers are written anew each time. Without
    // this a write by an earlier row would be blamed on this one.
    std::memset(buf, kFill, sizeof buf);
    word = kSentinel;
    const unsigned long before = alloc::count();
    const bootvar_result result = GetParam().call();
    // Taken directly after the call, because the checks below may allocate memory themselves and
    // would raise the count.
    const unsigned long allocs = alloc::count() - before;
    EXPECT_EQ(result, GetParam().result);
    if (result == BOOTVAR_OK) {
        // The accepted rows use mode 1 or 2, so the sequence ends with the release of the sent
        // message and of the request buffer, without a token read or a receive.
        EXPECT_EQ(kinds(), expected({Kind::AddrGet, Kind::Send, Kind::Drop, Kind::Free}));
    } else {
        EXPECT_TRUE(mts.events.empty());
        // Without the allocation hooks the count says nothing, so it is compared only where they
        // are present.
        if (alloc::available()) {
            EXPECT_EQ(allocs, 0u);
        }
    }
    // A refusal does not even clear the outputs. That differs from a bad reply after the exchange,
    // where buffers and values are zeroed. The accepted rows must leave the markers alone too, as
    // they never wait for a reply.
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), rep(kFill, sizeof buf));
    EXPECT_EQ(word, kSentinel);
    EXPECT_TRUE(mts.clean());
}

// The row's name becomes part of the test's name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, ArgumentTest, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- the declared orders, walked ------------------------------------------

bootvar_query_rec unprepared{0, 1, 2};

// Every argument of every operation, named as <bootvar.h> names it, each
// good to begin with; an operation reads those it has.
struct Args {
    const char *name = "n";
    const char *image = "i";
    const char *var = "v";
    const char *uri = "u";
    uint32_t selector = 3;  // the one the image URI check accepts
    char *uri_buf = buf;
    uint32_t uri_len = sizeof buf;
    char *swid_buf = buf;
    uint32_t swid_len = sizeof buf;
    uint32_t *is_set = &word;
    char *name_buf = buf;
    uint32_t name_len = sizeof buf;
    uint32_t *value = &word;
    char *text_buf = buf;
    uint32_t text_len = sizeof buf;
    bootvar_query_rec *rec = &prepared;
    uint32_t mode = BOOTVAR_MODE_SYNC;
};

// What makes one test of an order refuse: the arguments it spoils (the same
// names as the declared test's) and how.
struct Spoil {
    const char *args;
    void (*apply)(Args &a);
};

struct Order {
    const char *name;
    bool has_mode;
    std::span<const bv::refusal> declared;
    bootvar_result (*call)(const Args &a);
    // One per test of the order, in the order of this file: the same as the
    // declared one, which the walks prove.
    std::vector<Spoil> spoils;
    // The outputs that the operation does not test, all made null.
    void (*untested)(Args &a);
};

const Order kOrders[] = {
    {"get_uri", true, bv::kGetUriOrder,
     [](const Args &a) {
         return bootvar_get_uri(a.name, a.selector, a.uri_buf, a.uri_len, a.swid_buf, a.swid_len,
                                a.mode);
     },
     {{"uri_buf uri_len", [](Args &a) { a.uri_len = 0; }},
      {"name", [](Args &a) { a.name = nullptr; }},
      {"name", [](Args &a) { a.name = k64.c_str(); }}},
     [](Args &a) { a.swid_buf = nullptr; }},
    {"is_set", true, bv::kIsSetOrder,
     [](const Args &a) { return bootvar_is_set(a.name, a.selector, a.is_set, a.mode); },
     {{"is_set", [](Args &a) { a.is_set = nullptr; }},
      {"name", [](Args &a) { a.name = nullptr; }},
      {"name", [](Args &a) { a.name = k64.c_str(); }}},
     [](Args &) {}},
    {"chk_img", true, bv::kChkImgOrder,
     [](const Args &a) { return bootvar_chk_img(a.image, a.name_buf, a.name_len, a.value, a.mode); },
     {{"name_buf name_len", [](Args &a) { a.name_buf = nullptr; }},
      {"image", [](Args &a) { a.image = nullptr; }},
      {"image", [](Args &a) { a.image = k64.c_str(); }}},
     [](Args &a) { a.value = nullptr; }},
    {"check_var", true, bv::kCheckVarOrder,
     [](const Args &a) {
         return bootvar_check_var(a.var, a.name_buf, a.name_len, a.value, a.mode, a.selector);
     },
     {{"name_buf name_len value", [](Args &a) { a.value = nullptr; }},
      {"var", [](Args &a) { a.var = nullptr; }},
      {"var", [](Args &a) { a.var = k256.c_str(); }}},
     [](Args &) {}},
    {"check_img_uri", true, bv::kCheckImgUriOrder,
     [](const Args &a) {
         return bootvar_check_img_uri(a.name, a.uri, a.selector, a.value, a.text_buf, a.text_len,
                                      a.mode);
     },
     {{"mode", [](Args &a) { a.mode = BOOTVAR_MODE_ASYNC; }},
      {"name uri", [](Args &a) { a.uri = nullptr; }},
      {"name", [](Args &a) { a.name = k64.c_str(); }},
      {"uri", [](Args &a) { a.uri = k256.c_str(); }},
      {"selector", [](Args &a) { a.selector = 4; }}},
     [](Args &a) {
         a.value = nullptr;
         a.text_buf = nullptr;
     }},
    {"query_init", false, bv::kQueryInitOrder,
     [](const Args &a) { return bootvar_query_init(a.rec); },
     {{"rec", [](Args &a) { a.rec = nullptr; }}}, [](Args &) {}},
    {"query", true, bv::kQueryOrder, [](const Args &a) { return bootvar_query(a.rec, a.mode); },
     {{"mode", [](Args &a) { a.mode = BOOTVAR_MODE_ASYNC; }},
      {"rec", [](Args &a) { a.rec = nullptr; }},
      {"rec", [](Args &a) { a.rec = &unprepared; }}},
     [](Args &) {}},
};

void PrintTo(const Order &o, std::ostream *os) { *os << o.name; }

// The argument names of a test, one by one.
std::vector<std::string> names(const char *args) {
    std::vector<std::string> out;
    std::string one;
    for (const char *p = args;; ++p) {
        if (*p == ' ' || *p == 0) {
            if (!one.empty()) out.push_back(one);
            one.clear();
            if (*p == 0) break;
        } else {
            one += *p;
        }
    }
    return out;
}

bool share_an_argument(const char *x, const char *y) {
    for (const std::string &a : names(x))
        for (const std::string &b : names(y))
            if (a == b) return true;
    return false;
}

class OrderTest : public ClientTest, public ::testing::WithParamInterface<Order> {
  protected:
    // The call with the tests of `chosen` (bits, by index) spoiled and the
    // untested outputs null: refused with `want`, before anything is
    // allocated or sent, and nothing written.
    void expect_refused(unsigned chosen, bootvar_result want) {
        const Order &o = GetParam();
        Args a;
        o.untested(a);
        std::string which;
        for (size_t i = 0; i < o.spoils.size(); ++i)
            if (chosen & (1u << i)) {
                o.spoils[i].apply(a);
                which += ' ';
                which += std::to_string(i + 1);
            }
        SCOPED_TRACE("spoiled tests:" + which);
        std::memset(buf, kFill, sizeof buf);
        word = kSentinel;
        const unsigned long before = alloc::count();
        EXPECT_EQ(o.call(a), want);
        if (alloc::available()) {
            EXPECT_EQ(alloc::count() - before, 0u);
        }
        EXPECT_TRUE(mts.events.empty());
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), rep(kFill, sizeof buf));
        EXPECT_EQ(word, kSentinel);
        EXPECT_EQ(prepared.magic, BOOTVAR_QUERY_MAGIC);
    }
};

TEST_P(OrderTest, DeclaresTheTestsThatTheCasesSpoil) {
    const Order &o = GetParam();
    ASSERT_EQ(o.declared.size(), o.spoils.size());
    for (size_t i = 0; i < o.declared.size(); ++i)
        EXPECT_STREQ(o.declared[i].args, o.spoils[i].args) << "test " << i + 1;
}

// Every set of spoiled tests that spoil different arguments: the first of
// them answers, whatever later ones would also refuse.
TEST_P(OrderTest, EachTestAnswersBeforeEveryLaterOne) {
    const Order &o = GetParam();
    ASSERT_EQ(o.declared.size(), o.spoils.size());
    const size_t n = o.spoils.size();
    for (unsigned chosen = 1; chosen < (1u << n); ++chosen) {
        bool apart = true;
        size_t first = n;
        for (size_t i = 0; i < n; ++i) {
            if (!(chosen & (1u << i))) continue;
            if (first == n) first = i;
            for (size_t j = i + 1; j < n; ++j)
                if ((chosen & (1u << j)) && share_an_argument(o.spoils[i].args, o.spoils[j].args))
                    apart = false;
        }
        if (apart) expect_refused(chosen, o.declared[first].result);
    }
}

// The operations with a mode.
class ModeTest : public OrderTest {};

std::vector<Order> with_mode() {
    std::vector<Order> out;
    for (const Order &o : kOrders)
        if (o.has_mode) out.push_back(o);
    return out;
}

// In a send-only mode the tests of outputs are not made: with all of them
// spoiled, and the untested outputs null, the request is sent. Mode 2,
// which no operation refuses.
TEST_P(ModeTest, TestsOfOutputsAreMadeInModeZeroAlone) {
    const Order &o = GetParam();
    Args a;
    a.mode = 2;
    o.untested(a);
    for (size_t i = 0; i < o.declared.size(); ++i)
        if (o.declared[i].when == bv::in_mode::sync) o.spoils[i].apply(a);
    std::memset(buf, kFill, sizeof buf);
    word = kSentinel;
    EXPECT_EQ(o.call(a), BOOTVAR_OK);
    EXPECT_EQ(kinds(), expected({Kind::AddrGet, Kind::Send, Kind::Drop, Kind::Free}));
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), rep(kFill, sizeof buf));
    EXPECT_EQ(word, kSentinel);
}

// The other tests are made in every mode: each one refuses in mode 2 too.
TEST_P(ModeTest, TestsOfInputsAreMadeInEveryMode) {
    const Order &o = GetParam();
    for (size_t i = 0; i < o.declared.size(); ++i) {
        if (o.declared[i].when != bv::in_mode::any || share_an_argument(o.spoils[i].args, "mode"))
            continue;
        SCOPED_TRACE("test " + std::to_string(i + 1));
        Args a;
        a.mode = 2;
        o.spoils[i].apply(a);
        EXPECT_EQ(o.call(a), o.declared[i].result);
        EXPECT_TRUE(mts.events.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, OrderTest, ::testing::ValuesIn(kOrders),
                         [](const auto &p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(Operations, ModeTest, ::testing::ValuesIn(with_mode()),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace client
