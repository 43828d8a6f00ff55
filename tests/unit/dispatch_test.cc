// Reply dispatch with all four callbacks defined (and exported) by this
// program: which messages are turned away, which are dropped silently,
// which are logged, and what each callback receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/alloc_hooks.h"
#include <bootvar.h>
#include "tests/support/fake_mts.h"
#include "tests/support/recording_sink.h"
#include "tests/unit/reply_builders.h"

using fake::Bytes;
using fake::Event;
using fake::RecvStep;
using namespace replies;

namespace {

constexpr int kQueue = 7;
constexpr const char kService[] = "bvtest";

// One callback call, recorded without allocating: the arguments as passed
// (pointers as addresses), copies of the texts made during the call, and
// how many drops the transport had seen by then.
struct Call {
    int type;
    // Words and pointers share one integer type, so a single loop can compare either kind. A
    // pointer kept here outlives the message it leads into, so after the call it may be compared
    // but not followed.
    uintptr_t arg[3];
    // Each copy has room for a full 256-byte text area and a terminating NUL.
    char text[3][260];
    size_t drops_before;
};
// Entries are not cleared between tests. g_count alone says how many are current, so a test has to
// check it before reading an entry, or it may see the call of an earlier test.
Call g_calls[4];
int g_count = 0;
int32_t g_result = 0;

struct Seen {
    uintptr_t raw;
    bool is_text;
};
// The flag tells record() which arguments it may read as strings. A word such as 7 is a plain
// number and must not be followed as an address.
Seen text_arg(const char *p) { return {reinterpret_cast<uintptr_t>(p), true}; }
Seen word_arg(uint32_t v) { return {v, false}; }

int32_t record(int type, Seen a, Seen b, Seen c) {
    // Calls past the fourth are counted but not stored, so an excess still shows in g_count and
    // nothing is written behind the array.
    if (g_count < 4) {
        Call &k = g_calls[g_count];
        const Seen s[3] = {a, b, c};
        k.type = type;
        for (int i = 0; i < 3; ++i) {
            k.arg[i] = s[i].raw;
            k.text[i][0] = '\0';
            // A null text leaves the empty string set above. strncpy writes at most 259 of the 260
            // bytes, and since g_calls starts out zeroed and the last byte is not written here,
            // every copy ends in a NUL.
            if (s[i].is_text && s[i].raw)
                std::strncpy(k.text[i], reinterpret_cast<const char *>(s[i].raw),
                             sizeof k.text[i] - 1);
        }
        // Taken while the callback is still running: 0 means that the reply its pointers lead into
        // had not been dropped yet.
        k.drops_before = fake::Transport::get().drops.size();
    }
    ++g_count;
    // The tests choose this value through g_result to see whether a callback's answer has an
    // influence on the dispatch result.
    return g_result;
}

}  // namespace

// The callbacks stand outside the unnamed namespace because they need external C linkage to be
// found by name. The same four names are defined in tests/unit/fault_test.cc, so the two files
// cannot be linked into one program.
extern "C" int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    return record(1, text_arg(name), word_arg(selector), text_arg(uri));
}
extern "C" int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    return record(2, text_arg(name), word_arg(selector), word_arg(is_set));
}
// The two check callbacks take the checked text first and the name second, although the name comes
// first in the payload. record() keeps the order of the call, so a swap in the library shows up in
// the expected arguments.
extern "C" int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    return record(3, text_arg(image), text_arg(name), word_arg(value));
}
extern "C" int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    return record(4, text_arg(var), text_arg(name), word_arg(value));
}

namespace {

class DispatchTest : public ::testing::Test {
  protected:
    // Runs once per suite, and DispatchTable inherits it, so one process running both suites
    // initializes the library twice and the second call must return 0 as well. The service name is
    // set first, replacing any inherited value, because the expected log lines contain it.
    static void SetUpTestSuite() {
        setenv("SYSMGR_SERVICE_NAME", kService, 1);
        ASSERT_EQ(bootvarlib_init(kQueue), 0);
    }
    // Several tests also call this by hand at the start of each round of a loop, so it has to
    // bring all shared state back to the start however often it runs. Level 3 lets the severity 3
    // lines through.
    void SetUp() override {
        fake::Transport::get().reset();
        sink::clear();
        g_count = 0;
        g_result = 0;
        syslog_fac_LOG_LIBBOOTVAR.level = 3;
    }
    // Applies to every test of both suites: a message that was not dropped fails the test even if
    // its own checks passed. This is why tests drop the messages that dispatch refuses.
    void TearDown() override { EXPECT_TRUE(fake::Transport::get().clean()); }
};

TEST_F(DispatchTest, CallbacksResolvedFromTheProgramsOwnExports) {
    // The table is indexed by TLV type, so slot 1 belongs to type 1 and slot 0 is left out here.
    EXPECT_EQ(lib_msg_cb.table[1].callback, reinterpret_cast<void *>(&bootvarcb_get_uri));
    EXPECT_EQ(lib_msg_cb.table[2].callback, reinterpret_cast<void *>(&bootvarcb_is_set));
    EXPECT_EQ(lib_msg_cb.table[3].callback, reinterpret_cast<void *>(&bootvarcb_chk_img));
    EXPECT_EQ(lib_msg_cb.table[4].callback, reinterpret_cast<void *>(&bootvarcb_check_var));
}

// What a callback argument must be: a null pointer, a pointer to the text
// at a payload offset (into the message itself, not a copy), or a word.
struct Want {
    // For Text, v is the offset into the payload and text the expected string; for Word, v is the
    // value itself; for Null neither is used.
    enum Kind { Null, Text, Word } kind;
    uint32_t v;
    const char *text;
};
constexpr Want null_ptr{Want::Null, 0, nullptr};
constexpr Want at(uint32_t offset, const char *text) { return {Want::Text, offset, text}; }
constexpr Want word(uint32_t v) { return {Want::Word, v, nullptr}; }

enum class Line { none, rx, tlv };

// One row of the outcome table. The helpers below fill in the fields that a kind of outcome fixes,
// so that a row states just what is particular to it.
struct Case {
    const char *name;
    RecvStep step;
    int result;
    Line line;
    const char *reason;  // of a TLV line
    bool at_tlv;         // the line shows the TLV's address (else 0)
    uint32_t type, len, ret;
    int cb;              // type of the callback called, 0 for none
    std::array<Want, 3> args;
};

// Result -1 means that dispatch did not take the message: no drop and no callback are expected,
// and the test has to drop it itself.
Case refused(const char *name, RecvStep s, Line line) {
    return {name, std::move(s), -1, line, nullptr, false, 0, 0, 0, 0, {}};
}
Case silent(const char *name, RecvStep s) {
    return {name, std::move(s), 0, Line::none, nullptr, false, 0, 0, 0, 0, {}};
}
// With no usable TLV the line must show zeros for address, type, length and code, even where the
// reply carries real numbers, such as type 1 and length 336 behind a payload_len of 4.
Case no_tlv(const char *name, Bytes reply) {
    return {name, step_of(std::move(reply)), 0, Line::tlv, "invalid TLV", false, 0, 0, 0, 0, {}};
}
// Here the TLV header could be read, so the line must show its address and the reply's own
// numbers. Type5Truncated expects length 584 as announced, although 40 bytes of the message
// arrived.
Case tlv_line(const char *name, Bytes reply, const char *reason, uint32_t type, uint32_t len,
              uint32_t ret) {
    return {name, step_of(std::move(reply)), 0, Line::tlv, reason, true, type, len, ret, 0, {}};
}
Case called(const char *name, Bytes reply, int cb, std::array<Want, 3> args) {
    return {name, step_of(std::move(reply)), 0, Line::none, nullptr, false, 0, 0, 0, cb, args};
}
// The three zero arguments of a reply that fails validation.
Case zeros(const char *name, Bytes reply, int cb) {
    // The zeros have to match the signatures: types 1 and 2 take a pointer, a word and then a
    // pointer or a word, while types 3 and 4 take two pointers and a word.
    const std::array<Want, 3> z =
        cb <= 2 ? std::array<Want, 3>{null_ptr, word(0), cb == 1 ? null_ptr : word(0)}
                : std::array<Want, 3>{null_ptr, null_ptr, word(0)};
    return called(name, std::move(reply), cb, z);
}

// These payloads are 336 bytes long, except for kIsSet with 72. The name area fills bytes 0 to 63
// and, in the long ones, the second text starts at byte 64 and has 256 bytes.
const Bytes kUri = uri_payload("BOOT_IMG", "flash0:/images/sys.bin", 7);
const Bytes kIsSet = isset_payload("BOOT_IMG", 3, 1);
const Bytes kChk = check_payload("BOOT_IMG", "flash0:/images/sys.bin", 5);
const Bytes kVar = check_payload("BOOT_VAR", "BOOT_IMG=flash0:/images/sys.bin", 0x01020304);

// Grows a payload with zero bytes to show that a TLV longer than its type needs is accepted. A
// size below the current one would cut the payload instead.
Bytes padded(Bytes b, size_t size) {
    b.resize(size, 0);
    return b;
}

std::vector<Case> cases() {
    RecvStep other_opcode = step_of(fake::reply(1, kUri));
    other_opcode.opcode = 2779;
    RecvStep not_response0 = step_of(fake::reply(1, kUri));
    not_response0.is_response = 0;
    // A flag of 2 is refused like 0, so a test for non-zero would not be enough in the library.
    RecvStep not_response2 = step_of(fake::reply(1, kUri));
    not_response2.is_response = 2;
    RecvStep no_payload = step_of({});
    no_payload.no_payload = true;

    // The callback for type 2 gets its last word in the byte order of the message, while the
    // selector is converted. Writing the expectation with htonl keeps it right on hosts of either
    // byte order.
    const uint32_t is_set_as_received = htonl(1);  // bytes 00 00 00 01, unconverted
    // A message is a 16-byte header, an 8-byte TLV header and the payload, so a reply with kUri
    // has 360 bytes and a payload_len of 344. Cutting it to 20 leaves half a TLV header and gives
    // a log line; cutting it to 359 leaves the TLV header whole but the payload one byte short,
    // and the callback gets zeros. A header status silences a reply once all 16 header bytes
    // arrived; with 15 bytes it is logged as having no TLV.
    std::vector<Case> v = {
        // Turned away: the message stays with the caller.
        refused("OtherOpcode", other_opcode, Line::none),
        refused("IsResponse0", not_response0, Line::rx),
        refused("IsResponse2", not_response2, Line::rx),
        // Accepted and dropped without a word.
        silent("NoPayload", no_payload),
        silent("HeaderStatus5", step_of(fake::reply(1, kUri, 0, 5))),
        silent("HeaderStatus5OnlyHeaderArrived", step_of(cut(fake::reply(1, kUri, 0, 5), 16))),
        // No TLV: address 0 and zeros.
        no_tlv("PayloadLen4", fake::reply_raw(4, 0, 1, 336, 0, kUri)),
        no_tlv("PayloadLen7", fake::reply_raw(7, 0, 1, 336, 0, kUri)),
        no_tlv("TlvHeaderCutShort", cut(fake::reply(1, kUri), 20)),
        no_tlv("OnlyMessageHeaderArrived", cut(fake::reply(1, kUri), 16)),
        no_tlv("ShorterThanMessageHeader", cut(fake::reply(1, kUri), 10)),
        no_tlv("ShorterThanMessageHeaderWithStatus", cut(fake::reply(1, kUri, 0, 5), 15)),
        no_tlv("EmptyPayload", cut(fake::reply(1, kUri), 0)),
        // Types outside the table, and types without a handler.
        tlv_line("Type7", fake::reply(7, Bytes(12), 9), "invalid TLV", 7, 12, 9),
        tlv_line("Type65535", fake::reply(0xFFFF, Bytes(4)), "invalid TLV", 65535, 4, 0),
        tlv_line("Type0", fake::reply(0, kUri), "unknown TLV", 0, 336, 0),
        tlv_line("Type5", fake::reply(5, Bytes(584), 3), "unknown TLV", 5, 584, 3),
        tlv_line("Type6", fake::reply(6, Bytes(12)), "unknown TLV", 6, 12, 0),
        tlv_line("Type5Truncated", cut(fake::reply(5, Bytes(584)), 40), "unknown TLV", 5, 584, 0),
        // Valid replies: each callback with its own order and conversions.
        called("GetUri", fake::reply(1, kUri), 1,
               {at(0, "BOOT_IMG"), word(7), at(64, "flash0:/images/sys.bin")}),
        called("GetUriTlvLen400", fake::reply(1, padded(kUri, 400)), 1,
               {at(0, "BOOT_IMG"), word(7), at(64, "flash0:/images/sys.bin")}),
        called("IsSet", fake::reply(2, kIsSet), 2,
               {at(0, "BOOT_IMG"), word(3), word(is_set_as_received)}),
        called("IsSetWordsDiffer", fake::reply(2, isset_payload("V", 0x01020304, 0x12345678)), 2,
               {at(0, "V"), word(0x01020304), word(htonl(0x12345678))}),
        called("ChkImg", fake::reply(3, kChk), 3,
               {at(64, "flash0:/images/sys.bin"), at(0, "BOOT_IMG"), word(5)}),
        called("CheckVar", fake::reply(4, kVar), 4,
               {at(64, "BOOT_IMG=flash0:/images/sys.bin"), at(0, "BOOT_VAR"),
                word(0x01020304)}),
        // Validation fails: the callback gets three zeros.
        zeros("GetUriLen335", fake::reply_raw(344, 0, 1, 335, 0, kUri), 1),
        zeros("GetUriTlvStatus5", fake::reply(1, kUri, 5), 1),
        zeros("GetUriLen0", fake::reply_raw(8, 0, 1, 0, 0, {}), 1),
        zeros("IsSetLen71", fake::reply_raw(80, 0, 2, 71, 0, kIsSet), 2),
        zeros("IsSetTlvStatus5", fake::reply(2, kIsSet, 5), 2),
        zeros("ChkImgLen0", fake::reply_raw(8, 0, 3, 0, 0, {}), 3),
        zeros("ChkImgTlvStatusAllOnes", fake::reply(3, kChk, 0xFFFFFFFF), 3),
        zeros("CheckVarLen335", fake::reply_raw(344, 0, 4, 335, 0, kVar), 4),
        // Shorter than announced: nothing is read past what arrived.
        zeros("GetUriCutInsidePayload", cut(fake::reply(1, kUri), 24 + 200), 1),
        zeros("GetUriCutByOneByte", cut(fake::reply(1, kUri), 24 + 335), 1),
        zeros("GetUriShortOfPayloadLen", fake::reply_raw(400, 0, 1, 336, 0, kUri), 1),
        zeros("GetUriShortOfTlvLen", fake::reply_raw(344, 0, 1, 400, 0, kUri), 1),
        zeros("GetUriOnlyTlvHeaderArrived", cut(fake::reply(1, kUri), 24), 1),
        zeros("IsSetCutInsidePayload", cut(fake::reply(2, kIsSet), 24 + 70), 2),
        zeros("ChkImgCutInsidePayload", cut(fake::reply(3, kChk), 24 + 300), 3),
        zeros("CheckVarCutInsidePayload", cut(fake::reply(4, kVar), 24 + 330), 4),
        // Texts whose areas go on past their NUL without padding are texts.
        called("GetUriAreasUnpadded",
               fake::reply(1, unpadded(unpadded(kUri, 0, 64), 64, 256)), 1,
               {at(0, "BOOT_IMG"), word(7), at(64, "flash0:/images/sys.bin")}),
        called("IsSetNameUnpadded", fake::reply(2, unpadded(kIsSet, 0, 64)), 2,
               {at(0, "BOOT_IMG"), word(3), word(is_set_as_received)}),
        called("ChkImgAreasUnpadded",
               fake::reply(3, unpadded(unpadded(kChk, 0, 64), 64, 256)), 3,
               {at(64, "flash0:/images/sys.bin"), at(0, "BOOT_IMG"), word(5)}),
        // Texts without their NUL inside their areas.
        zeros("GetUriNameWithoutNul", fake::reply(1, without_nul(kUri, 0, 64)), 1),
        zeros("GetUriUriWithoutNul", fake::reply(1, without_nul(kUri, 64, 256)), 1),
        zeros("IsSetNameWithoutNul", fake::reply(2, without_nul(kIsSet, 0, 64)), 2),
        zeros("ChkImgSubjectWithoutNul", fake::reply(3, without_nul(kChk, 64, 256)), 3),
        zeros("ChkImgNameWithoutNul", fake::reply(3, without_nul(kChk, 0, 64)), 3),
        zeros("CheckVarSubjectWithoutNul", fake::reply(4, without_nul(kVar, 64, 256)), 4),
        zeros("CheckVarNameWithoutNul", fake::reply(4, without_nul(kVar, 0, 64)), 4),
    };
    return v;
}

// Each row runs as a test of its own, with SetUp before and TearDown after it, so rows cannot
// influence each other.
class DispatchTable : public DispatchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatchTable, Outcome) {
    const Case &c = GetParam();
    // Some rows can be told from a complete reply only by the number of bytes that arrived. Where
    // the transport has no call for that size, they are skipped.
    if (fake::needs_size_call(c.step)) GTEST_SKIP() << fake::kNeedsSizeCall;
    auto &t = fake::Transport::get();
    mts_msg m = t.deliver(c.step);
    // The addresses are taken before the call because an accepted message has been dropped by the
    // time they are compared. From then on they serve for address comparison alone.
    const uint8_t *base = t.find(&m)->bytes.get();
    const uint8_t *payload = base + 24;

    EXPECT_EQ(bootvar_dispatch(&m), c.result);

    // A refused message must still be live and undropped. Dropping it here ends its life, which
    // TearDown checks.
    if (c.result == -1) {
        EXPECT_TRUE(t.drops.empty());
        EXPECT_EQ(t.live().size(), 1u);
        mts_drop(kQueue, &m);  // still the caller's to dispose of
    } else {
        // The drop has to name the queue given to bootvarlib_init, since dispatch itself is passed
        // no queue. The count is asserted first because drops[0] would not exist otherwise.
        const auto drops = t.of(Event::Drop);
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops[0].q, kQueue);
    }

    const auto &lines = sink::lines();
    switch (c.line) {
    case Line::none:
        EXPECT_TRUE(lines.empty());
        break;
    case Line::rx:
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, 3);
        EXPECT_EQ(lines[0].format, syslog_msg_LIB_RX_MSG_ERR.format);
        ASSERT_EQ(lines[0].args.size(), 5u);
        EXPECT_EQ(lines[0].args[0].text, "LIBBOOTVAR");
        EXPECT_EQ(lines[0].args[1].value, 3);
        EXPECT_EQ(lines[0].args[2].text, kService);
        EXPECT_EQ(lines[0].args[3].value, 2777);
        EXPECT_EQ(lines[0].args[4].text, "unexpected response message");
        break;
    case Line::tlv:
        ASSERT_EQ(lines.size(), 1u);
        // The address is 0 when the row expects no TLV; otherwise it is the place of the TLV
        // header within the delivered message.
        expect_tlv_line(lines[0], kService, c.at_tlv ? tlv_addr(base) : 0, c.type, c.len, c.ret,
                        c.reason);
        break;
    }

    // Rows without a callback end here, before g_calls is read, as its first entry may stem from
    // an earlier row.
    if (c.cb == 0) {
        EXPECT_EQ(g_count, 0);
        return;
    }
    ASSERT_EQ(g_count, 1);
    const Call &k = g_calls[0];
    EXPECT_EQ(k.type, c.cb);
    EXPECT_EQ(k.drops_before, 0u) << "the reply was dropped before its callback ran";
    // Null and Word compare the raw value. Text compares the address with the payload offset,
    // which rules out a copy, and then the string saved during the call, because the message
    // itself is gone by now.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "argument " << i + 1);
        const Want &w = c.args[static_cast<size_t>(i)];
        switch (w.kind) {
        case Want::Null:
            EXPECT_EQ(k.arg[i], 0u);
            break;
        case Want::Word:
            EXPECT_EQ(k.arg[i], w.v);
            break;
        case Want::Text:
            EXPECT_EQ(k.arg[i], reinterpret_cast<uintptr_t>(payload + w.v));
            EXPECT_STREQ(k.text[i], w.text);
            break;
        }
    }
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Replies, DispatchTable, ::testing::ValuesIn(cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(DispatchTest, CallbackResultDoesNotChangeTheOutcome) {
    // The value -1 matters most: it is also dispatch's own code for a refused message, so a
    // callback result passed through would look like a refusal. SetUp starts each round with empty
    // records, which is why clean() is checked inside the loop.
    for (int32_t result : {-1, 5, 0}) {
        SCOPED_TRACE(result);
        SetUp();
        g_result = result;
        mts_msg m = fake::Transport::get().deliver(step_of(fake::reply(3, kChk)));
        EXPECT_EQ(bootvar_dispatch(&m), 0);
        EXPECT_EQ(g_count, 1);
        EXPECT_EQ(fake::Transport::get().drops.size(), 1u);
        EXPECT_TRUE(fake::Transport::get().clean());
    }
}

// The handler comes from the exported table, and is given the TLV where it
// lies in the message, or null for a reply shorter than it announces.
const bootvar_tlv_hdr *g_handed;
int g_handler_calls;
// Returns 77, which must not come out of bootvar_dispatch: the caller still expects 0.
int32_t spy_handler(const bootvar_tlv_hdr *tlv) {
    g_handed = tlv;
    ++g_handler_calls;
    return 77;
}

TEST_F(DispatchTest, CallsTheHandlerOfTheTableSlot) {
    struct Row {
        Bytes reply;
        bool hands_tlv;
    };
    // The second reply is cut to 60 bytes, which leaves 36 of its 72 payload bytes behind the two
    // headers.
    const Row rows[] = {{fake::reply(2, kIsSet), true}, {cut(fake::reply(2, kIsSet), 60), false}};
    // The table belongs to the whole process, so the spy must be taken out again. The loop uses no
    // ASSERT for that reason: an early return would leave the spy in place for later tests.
    const bootvar_rsp_handler saved = lib_msg_cb.table[2].handler;
    lib_msg_cb.table[2].handler = spy_handler;
    size_t dispatched = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.hands_tlv ? "complete" : "truncated");
        // A skipped row delivers no message, so dispatched counts the rows that ran and gives the
        // number of drops expected at the end.
        if (fake::needs_size_call(step_of(row.reply))) continue;  // only the size call tells
        ++dispatched;
        g_handed = nullptr;
        g_handler_calls = 0;
        auto &t = fake::Transport::get();
        mts_msg m = t.deliver(step_of(row.reply));
        const uint8_t *base = t.find(&m)->bytes.get();
        EXPECT_EQ(bootvar_dispatch(&m), 0);
        EXPECT_EQ(g_handler_calls, 1);
        // The TLV header follows the 16-byte message header, so the handler must be given exactly
        // that address.
        EXPECT_EQ(g_handed, row.hands_tlv ? reinterpret_cast<const bootvar_tlv_hdr *>(base + 16)
                                          : nullptr);
    }
    lib_msg_cb.table[2].handler = saved;
    // The spy stands in for the library's handler, which is what calls the callback, so none may
    // have been recorded.
    EXPECT_EQ(g_count, 0);
    EXPECT_EQ(fake::Transport::get().drops.size(), dispatched);
}

// The library's own handler, wherever a slot holds it, is the handler of its
// own type: moved to the slot of type 3, the is_set handler takes a type-3
// reply as one of another type and calls its own callback with zeros.
TEST_F(DispatchTest, AnOwnHandlerInAnotherSlotKeepsItsType) {
    const bootvar_rsp_handler saved = lib_msg_cb.table[3].handler;
    lib_msg_cb.table[3].handler = lib_msg_cb.table[2].handler;
    mts_msg m = fake::Transport::get().deliver(step_of(fake::reply(3, kChk)));
    EXPECT_EQ(bootvar_dispatch(&m), 0);
    // Restored before the first ASSERT, which would return from the test on failure and leave the
    // slot changed.
    lib_msg_cb.table[3].handler = saved;
    ASSERT_EQ(g_count, 1);
    EXPECT_EQ(g_calls[0].type, 2);
    EXPECT_EQ(g_calls[0].arg[0], 0u);
    EXPECT_EQ(g_calls[0].arg[1], 0u);
    EXPECT_EQ(g_calls[0].arg[2], 0u);
    EXPECT_EQ(fake::Transport::get().drops.size(), 1u);
}

// A payload_len above what 32 bits can measure behind the header, with a
// whole TLV behind it: where the transport tells no size, nothing is
// compared with it and the callback gets the reply's fields; where it tells
// the size, the reply is shorter than it announces and the callback gets
// its three zeros.
TEST_F(DispatchTest, PayloadLenPastWhatCanArrive) {
    const bool size_told = fake::size_call_present();
    // Added to the 16 header bytes in 32 bits, these lengths wrap to 0 and 15, which would look
    // shorter than what arrived. The message really holds 96 bytes: both headers and a TLV of 72.
    for (uint32_t payload_len : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(payload_len);
        SetUp();
        auto &t = fake::Transport::get();
        mts_msg m = t.deliver(step_of(fake::reply_raw(payload_len, 0, 2, 72, 0, kIsSet)));
        const uint8_t *payload = t.find(&m)->bytes.get() + 24;
        EXPECT_EQ(bootvar_dispatch(&m), 0);
        EXPECT_TRUE(sink::lines().empty());
        ASSERT_EQ(g_count, 1);
        EXPECT_EQ(g_calls[0].type, 2);
        if (size_told) {
            EXPECT_EQ(g_calls[0].arg[0], 0u);
            EXPECT_EQ(g_calls[0].arg[1], 0u);
            EXPECT_EQ(g_calls[0].arg[2], 0u);
        } else {
            EXPECT_EQ(g_calls[0].arg[0], reinterpret_cast<uintptr_t>(payload));
            EXPECT_STREQ(g_calls[0].text[0], "BOOT_IMG");
            EXPECT_EQ(g_calls[0].arg[1], 3u);
            EXPECT_EQ(g_calls[0].arg[2], htonl(1));
        }
        EXPECT_EQ(t.drops.size(), 1u);
    }
}

TEST_F(DispatchTest, AllocatesNothing) {
    if (!alloc::available()) GTEST_SKIP() << "the sanitizer runtime owns malloc";
    auto &t = fake::Transport::get();
    // The fake transport records events and drops in vectors. Their room is reserved up front so
    // that its bookkeeping does not count as an allocation by dispatch.
    t.events.reserve(64);
    t.drops.reserve(8);
    for (const Bytes &reply : {fake::reply(1, kUri), fake::reply(2, kIsSet),
                               fake::reply(3, kChk), fake::reply(4, kVar)}) {
        mts_msg m = t.deliver(step_of(reply));
        // Read after deliver, so that what the fake allocates for the message is left out of the
        // comparison.
        const unsigned long before = alloc::count();
        EXPECT_EQ(bootvar_dispatch(&m), 0);
        EXPECT_EQ(alloc::count(), before);
    }
    EXPECT_EQ(g_count, 4);
}

TEST_F(DispatchTest, LinesRenderAsWritten) {
    struct Row {
        RecvStep step;
        const char *text;
    };
    RecvStep not_response = step_of(fake::reply(1, kUri));
    not_response.is_response = 0;
    const Row rows[] = {
        {step_of(fake::reply_raw(4, 0, 1, 336, 0, kUri)),
         "<<%LIBBOOTVAR-3-LIB_MSG_TLV_ERR>> TLV error in bvtest. @tlv/type/len/ret_code "
         "0x0/0/0x0/0x0 - invalid TLV"},
        {not_response,
         "<<%LIBBOOTVAR-3-LIB_RX_MSG_ERR>> Receive messge in bvtest. Opcode 2777 = unexpected "
         "response message"},
    };
    for (const Row &row : rows) {
        SetUp();
        mts_msg m = fake::Transport::get().deliver(row.step);
        // An accepted message has already been dropped by dispatch, so a drop here without the
        // condition would be a second one.
        if (bootvar_dispatch(&m) == -1) mts_drop(kQueue, &m);
        ASSERT_EQ(sink::lines().size(), 1u);
        EXPECT_EQ(sink::lines()[0].rendered, row.text);
    }
}

// Below the gate nothing is written and the opcode is not asked again; the
// outcome is the same.
TEST_F(DispatchTest, SuppressedLinesCostNoCallsAndChangeNothing) {
    struct Row {
        uint8_t level;
        size_t lines;
        size_t opcode_calls;
    };
    // At level 3 the refused message costs two opcode calls, one to judge it and one for the text
    // of the line. At level 2 the line is held back and the second call must not happen.
    for (const Row &row : {Row{3, 1, 2}, Row{2, 0, 1}}) {
        SCOPED_TRACE(static_cast<int>(row.level));
        SetUp();
        syslog_fac_LOG_LIBBOOTVAR.level = row.level;
        auto &t = fake::Transport::get();
        RecvStep s = step_of(fake::reply(1, kUri));
        s.is_response = 0;
        mts_msg m = t.deliver(s);
        EXPECT_EQ(bootvar_dispatch(&m), -1);
        EXPECT_EQ(sink::lines().size(), row.lines);
        EXPECT_EQ(t.of(Event::OpcGet).size(), row.opcode_calls);
        mts_drop(kQueue, &m);

        mts_msg bad = t.deliver(step_of(fake::reply(7, Bytes(12))));
        EXPECT_EQ(bootvar_dispatch(&bad), 0);
        // The sink is not cleared between the two messages, so the bad TLV adds its line to the
        // first: two lines at level 3 and none at level 2.
        EXPECT_EQ(sink::lines().size(), 2 * row.lines);
        EXPECT_TRUE(t.clean());
    }
    // The level is global, so the last round's 2 must not stay behind.
    syslog_fac_LOG_LIBBOOTVAR.level = 3;
}

}  // namespace
