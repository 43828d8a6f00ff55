// How bootvarctl names result codes, who it says gave them, and which exit
// status each one gives.
#include <gtest/gtest.h>

#include <bvinfo.h>
#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"
#include "service/status.h"
#include "common/text/text.h"

namespace {

// One row of the table behind the parameterized tests. Each of them reads its own columns of the
// same row, so a code added as one row is checked for wording, JSON, source and exit status at
// once.
struct Case {
    bootvar_result code;
    // A named code reads as its symbol and then the hex in parentheses. The JSON test leans on
    // that form: it looks for the symbol followed by " (" at the very start.
    const char *shown;
    const char *text;  // what it means
    // Empty when the code can't be pinned on anyone, as for 0x00000005, which either the service
    // or the info library could have given.
    const char *from;  // with the info library asked too
    // 0 is success, 2 an argument the library refused, 4 no memory or an errno-derived code, and 3
    // all other rows, unknown statuses included.
    int exit;
};

// Codes are spelled as numbers, not constants, so a changed constant can't drag the expectation
// along. The edges are covered as well: 0x80450FFF is the last errno-derived value and 0x80451000
// the first beyond it, while 0x40450019 and 0x40460008 each lie one past the last named code of
// their group.
const Case kCases[] = {
    {0x00000000u, "BOOTVAR_OK (0x00000000)", "success", "library", 0},
    {0x4045000Cu, "BOOTVAR_ERR_NOMEM (0x4045000C)", "no memory for the request", "library", 4},
    {0x40450016u, "BOOTVAR_ERR_BAD_RESPONSE (0x40450016)", "unusable reply", "library", 3},
    {0x40450017u, "BOOTVAR_ERR_INVALID_ARG (0x40450017)", "invalid argument", "library", 2},
    {0x40450018u, "BOOTVAR_ERR_TOO_LONG (0x40450018)", "text too long", "library", 2},
    {0x8045006Eu, "errno ETIMEDOUT (110) [0x8045006E]", "Connection timed out", "errno", 4},
    {0x8045006Fu, "errno ECONNREFUSED (111) [0x8045006F]", "Connection refused", "errno", 4},
    {0x80450002u, "errno ENOENT (2) [0x80450002]", "No such file or directory", "errno", 4},
    {0x80450000u, "errno 0 [0x80450000]", "no errno", "errno", 4},
    {0x80450FFFu, "errno 4095 [0x80450FFF]", "Unknown error 4095", "errno", 4},
    // bootvard's statuses.
    {0x40460001u, "BOOTVARD_BAD_REQUEST (0x40460001)", "malformed request", "service", 3},
    {0x40460002u, "BOOTVARD_BAD_TEXT (0x40460002)", "malformed text", "service", 3},
    {0x40460003u, "BOOTVARD_UNKNOWN_VAR (0x40460003)", "unknown variable", "service", 3},
    {0x40460004u, "BOOTVARD_NOT_SET (0x40460004)", "not set", "service", 3},
    {0x40460005u, "BOOTVARD_BAD_MAGIC (0x40460005)", "bad magic", "service", 3},
    {0x40460006u, "BOOTVARD_STORE_FAILED (0x40460006)", "store not written", "service", 3},
    {0x40460007u, "BOOTVARD_CLEARED_NOT_DURABLE (0x40460007)", "cleared, not durable", "service", 3},
    // The info library's.
    {0x40470001u, "BVINFO_ERR_NOT_FETCHED (0x40470001)", "nothing fetched", "info-library", 3},
    {0x40470002u, "BVINFO_ERR_UNKNOWN (0x40470002)", "unknown variable", "info-library", 3},
    {0x40470003u, "BVINFO_ERR_STORE (0x40470003)",
     "no service answered and no store file could be read", "info-library", 3},
    {0x40470004u, "BVINFO_ERR_INVALID (0x40470004)", "invalid name", "info-library", 3},
    // Bits above the errno's twelve: not derived from errno. None of these
    // is named by anyone.
    {0x80451000u, "status 0x80451000", "unknown status", "", 3},
    {0x00000005u, "status 0x00000005", "unknown status", "", 3},
    {0xFFFFFFFFu, "status 0xFFFFFFFF", "unknown status", "", 3},
    {0x40450019u, "status 0x40450019", "unknown status", "", 3},
    {0x40460008u, "status 0x40460008", "unknown status", "", 3},
};

class ResultCode : public testing::TestWithParam<Case> {};

TEST_P(ResultCode, IsShownWithItsNameAndValue) {
    EXPECT_EQ(bvcodes::describe(GetParam().code), GetParam().shown);
}

TEST_P(ResultCode, SaysWhatItMeansInWords) {
    EXPECT_EQ(bvcodes::code_text(GetParam().code), GetParam().text);
}

// In JSON a code is its number, its hex form, its symbol when it has one,
// and its words.
TEST_P(ResultCode, IsPutIntoJsonWithItsHexFormSymbolAndWords) {
    nlohmann::ordered_json j;
    // The key given here is also the stem of the others: "status" yields status_hex, status_text
    // and, for a code with a symbol, status_name.
    bvcodes::put_code(j, "status", GetParam().code);
    EXPECT_EQ(j["status"], GetParam().code);
    EXPECT_EQ(j["status_hex"], bvcodes::hex32(GetParam().code));
    EXPECT_EQ(j["status_text"], GetParam().text);
    const std::string name = bvcodes::code_name(GetParam().code);
    // Without a symbol the key must be absent, not empty. Errno-derived codes take this branch
    // too: 0x80450002 is shown with ENOENT, yet code_name gives "" for it.
    if (name.empty()) {
        EXPECT_FALSE(j.contains("status_name")) << j;
    } else {
        EXPECT_EQ(j["status_name"], name);
        // The symbol is the start of how the tool shows a named code.
        EXPECT_EQ(std::string(GetParam().shown).rfind(name + " (", 0), 0u);
    }
}

TEST_P(ResultCode, SaysWhoGaveIt) {
    EXPECT_EQ(bvcodes::source_of(GetParam().code, true), GetParam().from);
}

TEST_P(ResultCode, GivesItsExitStatus) {
    EXPECT_EQ(bvctl::exit_status_of(GetParam().code), GetParam().exit);
}

// Runs every TEST_P above once per row. The row's index ends the test's name, so a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ResultCode, testing::ValuesIn(kCases));

// Ties the constants to the table: kBadRequest must give the same symbol that the table expects
// for 0x40460001.
TEST(ResultCode, NamesAreThoseOfTheServiceAndTheInfoLibrary) {
    EXPECT_EQ(bvcodes::code_name(bvd::kBadRequest), "BOOTVARD_BAD_REQUEST");
    EXPECT_EQ(bvcodes::code_name(bvd::kBadText), "BOOTVARD_BAD_TEXT");
    EXPECT_EQ(bvcodes::code_name(bvd::kUnknownVar), "BOOTVARD_UNKNOWN_VAR");
    EXPECT_EQ(bvcodes::code_name(bvd::kNotSet), "BOOTVARD_NOT_SET");
    EXPECT_EQ(bvcodes::code_name(bvd::kBadMagic), "BOOTVARD_BAD_MAGIC");
    EXPECT_EQ(bvcodes::code_name(bvd::kStoreFailed), "BOOTVARD_STORE_FAILED");
    EXPECT_EQ(bvcodes::code_name(bvd::kClearedNotDurable), "BOOTVARD_CLEARED_NOT_DURABLE");
    EXPECT_EQ(bvcodes::code_name(BVINFO_ERR_STORE), "BVINFO_ERR_STORE");
}

TEST(ResultCode, AnUnnamedStatusIsTheServicesUnlessTheInfoLibraryWasAsked) {
    EXPECT_EQ(bvcodes::answered_by(5, false), "the service");
    EXPECT_EQ(bvcodes::source_of(5, false), "service");
    // The flag matters only for a code nobody names. With both asked, 5 could come from either, so
    // the words name both; the named codes below keep their one source.
    EXPECT_EQ(bvcodes::answered_by(5, true), "the service or the boot-variable info library");
    EXPECT_EQ(bvcodes::answered_by(BVINFO_ERR_UNKNOWN, true), "the boot-variable info library");
    EXPECT_EQ(bvcodes::answered_by(0x40460004u, true), "the service");
}

TEST(ResultCode, ErrnoDerivedCodeCarriesItsErrnoAndName) {
    // The errno is the low twelve bits: 0x06E is 6 * 16 + 14 = 110.
    EXPECT_EQ(bvcodes::errno_of(0x8045006Eu), 110);
    EXPECT_EQ(bvcodes::errno_name(110), "ETIMEDOUT");
    EXPECT_EQ(bvcodes::errno_name(0), "");
    EXPECT_EQ(bvcodes::code_name(0x40450018u), "BOOTVAR_ERR_TOO_LONG");
    EXPECT_EQ(bvcodes::code_name(0x80450002u), "");
}

struct Escape {
    const char *text;
    const char *shown;
};

TEST(Text, EscapesWhatATerminalWouldObey) {
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x9b1m" would be read as \x9b1.
    const Escape cases[] = {
        {"flash0:/a.bin", "flash0:/a.bin"},
        {"a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
        {"\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "1m \xc2\x85", "\\u009B1m \\u0085"},
        // What shows nothing or reorders the text around it: bidirectional
        // overrides and isolates, zero-width characters, the line and
        // paragraph separators, a tag; a visible neighbour (U+2010) stays.
        {"a\xe2\x80\xae" "b\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf\xc2\xad",
         "a\\u202Eb\\u2066\\u2069 \\u200B\\u200D\\uFEFF\\u00AD"},
        {"\xe2\x80\xa8\xe2\x80\xa9\xf3\xa0\x80\x81\xe2\x80\x90",
         "\\u2028\\u2029\\U000E0001\xe2\x80\x90"},
        // No UTF-8: stray continuation, overlong, surrogate, truncated.
        {"\x80 \xc0\xaf \xed\xa0\x80 \xe2\x82", "\\x80 \\xC0\\xAF \\xED\\xA0\\x80 \\xE2\\x82"},
    };
    for (const Escape &c : cases) EXPECT_EQ(bvtext::escaped(c.text), c.shown) << c.text;
    // Built with its length, as a plain C string would end at the NUL; that is why this case is no
    // row above.
    EXPECT_EQ(bvtext::escaped(std::string("a\0b", 3)), "a\\x00b");
}

TEST(Text, ShownTextStaysOnItsLine) {
    EXPECT_EQ(bvtext::shown(std::string(80, 'x')), std::string(80, 'x'));
    // The limit is 80 with the dots counted in: 77 + 3. It counts bytes: in the next case a cut at
    // 77 would split the two-byte character, so the text falls back to 76.
    EXPECT_EQ(bvtext::shown(std::string(81, 'x')), std::string(77, 'x') + "...");
    // Never cut inside a character.
    EXPECT_EQ(bvtext::shown(std::string(76, 'x') + "\xc3\xa9" + std::string(10, 'y')),
              std::string(76, 'x') + "...");
}

TEST(Text, JsonGetsDelC1AndInvisibleCharactersEscapedToo) {
    EXPECT_EQ(bvtext::json_safe("{\"a\":\"x\x7f\xc2\x9b\xc3\xa9\"}"), "{\"a\":\"x\\u007f\\u009b\xc3\xa9\"}");
    // A reader that splits lines at U+2028 finds none; beyond the first
    // plane, a surrogate pair.
    EXPECT_EQ(bvtext::json_safe("[\"\xe2\x80\xa8\xe2\x80\xae\xf3\xa0\x80\x81\xe2\x82\xac\"]"),
              "[\"\\u2028\\u202e\\udb40\\udc01\xe2\x82\xac\"]");
}

}  // namespace
