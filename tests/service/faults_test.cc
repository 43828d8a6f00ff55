// Fault settings: which requests they hit, what they change in an answer,
// and the control file.
#include "service/faults.h"

#include <bootvar.h>
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "tests/service/temp_dir.h"
#include "tests/service/wire_text.h"

namespace {

using bvd::Faults;

// The only_ fields are the limits and the other two the request. A type without a value stands for
// a request that has none, as with the auxiliary opcodes in the table.
struct HitCase {
    std::optional<uint32_t> only_opcode;
    std::optional<uint16_t> only_type;
    uint32_t opcode;
    std::optional<uint16_t> type;
    bool hit;
};

TEST(Faults, HitOnlyTheRequestsTheyAreLimitedTo) {
    // Where both limits are set, both must match: the last row has the right type, 2, but another
    // opcode, and is not hit. A type limit alone also spares every request without a type.
    const HitCase cases[] = {
        {{}, {}, MTS_OPC_BOOTVAR, 3, true},
        {{}, {}, MTS_OPC_AUTOCOPY_STATUS, {}, true},
        {MTS_OPC_BOOTVAR, {}, MTS_OPC_BOOTVAR, 1, true},
        {MTS_OPC_BOOTVAR, {}, MTS_OPC_BOOTVAR_CLEAR_ALL, {}, false},
        {{}, 3, MTS_OPC_BOOTVAR, 3, true},
        {{}, 3, MTS_OPC_BOOTVAR, 4, false},
        {{}, 3, MTS_OPC_BOOTVAR, {}, false},
        {{}, 3, MTS_OPC_BOOTVAR_CLEAR_ALL, {}, false},
        {MTS_OPC_BOOTVAR, 2, MTS_OPC_BOOTVAR, 2, true},
        {MTS_OPC_BOOTVAR_CLEAR_ALL, 2, MTS_OPC_BOOTVAR, 2, false},
    };
    for (const auto &c : cases) {
        Faults f;
        f.drop = true;
        f.only_opcode = c.only_opcode;
        f.only_type = c.only_type;
        EXPECT_EQ(f.hit(c.opcode, c.type), c.hit)
            << "limits " << c.only_opcode.value_or(0) << "/" << c.only_type.value_or(0)
            << ", request " << c.opcode << "/" << c.type.value_or(0);
    }
}

TEST(Faults, AnyIsFalseForLimitsAlone) {
    Faults f;
    f.only_opcode = MTS_OPC_BOOTVAR;
    f.only_type = 1;
    EXPECT_FALSE(f.any());
    // The unary plus turns each lambda into a plain function pointer, so that the list has a
    // single element type. A status of 0 counts as a fault too: what matters is that it was set,
    // not its value.
    for (auto set : {+[](Faults &g) { g.delay_ms = 1; }, +[](Faults &g) { g.drop = true; },
                     +[](Faults &g) { g.hdr_status = 0; }, +[](Faults &g) { g.tlv_status = 0; }}) {
        // A fresh object each round, so every setting has to make any() true by itself.
        Faults g;
        set(g);
        EXPECT_TRUE(g.any());
    }
}

TEST(Faults, StatusesGoIntoBothHeadersOfABootVariableReply) {
    // The first header takes 16 bytes, with its status in bytes 12 to 15; the second takes 8, with
    // its status in bytes 20 to 23. The 12 bytes (000c) after it, and all lengths, must come out
    // unchanged.
    wire::Bytes reply = wire::bytes(
        "0a1b2c3d 0001 0010 00000014 00000000  0006 000c 00000000  788177ad 00000003 00000003");
    Faults f;
    f.hdr_status = 0x11223344;
    f.tlv_status = 7;
    EXPECT_TRUE(f.changes_status(MTS_OPC_BOOTVAR));
    f.apply_status(MTS_OPC_BOOTVAR, reply);
    EXPECT_EQ(reply, wire::bytes("0a1b2c3d 0001 0010 00000014 11223344  0006 000c 00000007  "
                                 "788177ad 00000003 00000003"));
}

TEST(Faults, TlvStatusAloneLeavesTheHeaderStatus) {
    // The shortest such reply: the second header has a length of 0, so its status is the last word
    // of the 24 bytes.
    wire::Bytes reply = wire::bytes("0a1b2c3d 0001 0010 00000008 00000000  0002 0000 00000000");
    Faults f;
    f.tlv_status = 0xFFFFFFFF;
    f.apply_status(MTS_OPC_BOOTVAR, reply);
    EXPECT_EQ(reply, wire::bytes("0a1b2c3d 0001 0010 00000008 00000000  0002 0000 ffffffff"));
}

TEST(Faults, HeaderStatusIsTheAnswerWordOfTheAuxiliaryRequests) {
    // The host-order bytes expected below, 04030201, hold only on a little-endian machine; a build
    // for another kind stops here instead of failing at run time.
    static_assert(std::endian::native == std::endian::little);
    Faults f;
    f.hdr_status = 0x01020304;
    wire::Bytes clear = wire::bytes("00000000");
    f.apply_status(MTS_OPC_BOOTVAR_CLEAR_ALL, clear);
    EXPECT_EQ(clear, wire::bytes("01020304"));  // network order
    wire::Bytes autocopy = wire::bytes("01000000");
    f.apply_status(MTS_OPC_AUTOCOPY_STATUS, autocopy);
    EXPECT_EQ(autocopy, wire::bytes("04030201"));  // host order

    // A one-word answer has no second header, so a tlv_status on its own has nothing to change in
    // it.
    Faults tlv_only;
    tlv_only.tlv_status = 9;
    EXPECT_FALSE(tlv_only.changes_status(MTS_OPC_BOOTVAR_CLEAR_ALL));
    EXPECT_FALSE(tlv_only.changes_status(MTS_OPC_AUTOCOPY_STATUS));
    wire::Bytes untouched = wire::bytes("00000000");
    tlv_only.apply_status(MTS_OPC_BOOTVAR_CLEAR_ALL, untouched);
    EXPECT_EQ(untouched, wire::bytes("00000000"));
}

TEST(ControlText, EveryKey) {
    auto r = bvd::parse_control(
        R"({"delay_ms": 250, "drop": true, "hdr_status": 5, "tlv_status": 4294967295, "opcode": 2777, "type": 3})");
    // The message after << is evaluated only when the assertion fails; with a valid result,
    // std::get<std::string> would throw.
    ASSERT_TRUE(std::holds_alternative<Faults>(r)) << std::get<std::string>(r);
    Faults want;
    want.delay_ms = 250;
    want.drop = true;
    want.hdr_status = 5;
    want.tlv_status = 0xFFFFFFFF;
    want.only_opcode = MTS_OPC_BOOTVAR;
    want.only_type = 3;
    EXPECT_EQ(std::get<Faults>(r), want);
    EXPECT_EQ(std::get<Faults>(bvd::parse_control("{}")), Faults{});
}

TEST(ControlText, FaultsAreNamed) {
    // Each text is paired with a part of its message, so a bare key name is enough where the
    // wording does not matter. 4294967296 and 65536 are one above what 32 and 16 bits hold. The
    // last text needs its length given, as a plain literal would end at the NUL: the object takes
    // 14 bytes, the NUL is byte 15 and the brace byte 16.
    const std::pair<std::string_view, const char *> cases[] = {
        {"", "line 1, column 1 (byte 1): syntax error"},
        {"[]", "at /: the control file is a JSON object"},
        {R"({"delay_ms": -1})", "delay_ms"},
        {R"({"delay_ms": 4294967296})", "delay_ms"},
        {R"({"drop": 1})", "drop"},
        {R"({"type": 65536})", "type"},
        {R"({"hdr_status": "5"})", "hdr_status"},
        {R"({"delay": 5})", "unknown key \"delay\""},
        // Each fault with its place, none of them an exception.
        {R"({"delay_ms": 1e400})", "line 1, column 14 (byte 14): number overflow parsing '1e400'"},
        {R"({"delay_ms": 1.5})", "at /delay_ms: delay_ms is a number from 0 to 4294967295"},
        {R"({"delay_ms": {"x": 1}})", "at /delay_ms: every value is a number or true or false"},
        {R"({"drop": true, "drop": false})", "at /drop: given twice (each key may appear once)"},
        {std::string_view("{\"drop\": true}\0{", 16), "line 1, column 15 (byte 15): a NUL byte"},
    };
    for (auto [text, named] : cases) {
        auto r = bvd::parse_control(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
        EXPECT_NE(std::get<std::string>(r).find(named), std::string::npos)
            << text << " -> " << std::get<std::string>(r);
    }
}

TEST(ControlFile, DecidesWhileValidAndOtherwiseTheCommandLineDoes) {
    TempDir dir;
    std::string path = dir.file("control.json");
    bvd::Control control(path);
    Faults fallback;
    fallback.delay_ms = 10;
    std::optional<std::string> problem;

    // A file that was never there is no problem: the fallback applies and nothing is reported.
    EXPECT_EQ(control.current(fallback, problem), fallback);
    EXPECT_FALSE(problem);

    write_text(path, R"({"drop": true})");
    Faults drop;
    drop.drop = true;
    EXPECT_EQ(control.current(fallback, problem), drop);
    EXPECT_FALSE(problem);

    // Read again for every request: a rewrite counts at once.
    write_text(path, R"({"tlv_status": 3})");
    Faults status;
    status.tlv_status = 3;
    EXPECT_EQ(control.current(fallback, problem), status);

    write_text(path, R"({"drop": tru)");
    // A broken file brings back the fallback, not the last valid setting, tlv_status 3. The text
    // ends after 12 characters, so the error is placed at column 13.
    EXPECT_EQ(control.current(fallback, problem), fallback);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->rfind(path + ": line 1, column 13 (byte 13): syntax error", 0), 0u) << *problem;

    // The same problem is told once.
    problem.reset();
    // `problem` was reset just before, so a value in it now could only come from this call.
    EXPECT_EQ(control.current(fallback, problem), fallback);
    EXPECT_FALSE(problem);

    std::filesystem::remove(path);
    // Unlike at the start, the missing file now gives `problem` a value, because a syntax error
    // was reported before it went away.
    EXPECT_EQ(control.current(fallback, problem), fallback);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "");
}

// A file that stays as it was is not parsed again, however many requests
// look at it, valid or not, and however costly its text (the largest file
// of nested arrays, each as deep as a text may be); every edit is parsed
// once, even one in place that keeps its size and comes within the clock's
// granularity.
TEST(ControlFile, IsParsedAgainOnlyWhenItChanged) {
    TempDir dir;
    const std::string path = dir.file("control.json");
    bvd::Control control(path);
    const Faults fallback;
    std::optional<std::string> problem;
    std::string nested = "{\"drop\": [";
    // A round adds at most 121 bytes, a comma and 60 brackets each way, and the closing "]}" adds
    // 2, so the margin of 130 keeps the file under kMaxControlSize. The first element follows a
    // '[' and so gets no comma.
    while (nested.size() + 130 < bvd::kMaxControlSize)
        nested += (nested.back() == '[' ? "" : ",") + std::string(60, '[') + std::string(60, ']');
    write_text(path, nested + "]}");
    // Only the first of these calls reports the problem; the later ones leave the variable alone,
    // so the message is still there to check after the loop.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(control.current(fallback, problem), fallback);
    EXPECT_EQ(control.parses(), 1u);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, path + ": at /drop: every value is a number or true or false");

    write_text(path, R"({"delay_ms": 100})");
    Faults delay;
    delay.delay_ms = 100;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(control.current(fallback, problem), delay);
    // As long as the text before it, 17 bytes, so the size cannot give the edit away.
    write_text(path, R"({"delay_ms": 200})");
    delay.delay_ms = 200;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(control.current(fallback, problem), delay);
    // One parse for each text written: the nested arrays, 100 and 200. The 120 calls in all add
    // none.
    EXPECT_EQ(control.parses(), 3u);
}

}  // namespace
