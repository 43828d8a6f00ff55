// A new row of the tables of result codes and TLV types reaches every
// reader. The build copies the tables with one status of bootvard and one
// TLV type more (new_row_tables.cmake) and writes the readers' tables from
// the copies: bootvarctl's naming of codes, its exit statuses and the
// decoder are compiled into this program against them, and the Python
// package's table and the dissector are read as they were written.
#include <gtest/gtest.h>

#include <bootvar.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <mts_capture.h>
#include "common/capture/decode.h"
#include "common/codes/results.h"
#include "common/codes/tlv_table.h"
#include "service/status.h"
#include "tests/support/file_text.h"
#include "tests/support/pcap_file.h"
#include "tools/bootvarctl/exit_status.h"

namespace {

// The test bodies also spell this value out as text, in the Python script, the dissector row and
// tshark's expected output, so a new value has to be changed there too. The same goes for type 7
// and length 20.
constexpr uint32_t kInvented = 0x40460042u;
constexpr uint16_t kInventedType = 7;
constexpr uint16_t kInventedLen = 20;

// What a command prints on its standard output.
std::string output_of(const std::string &command) {
    // Bytes are appended by count until fread returns 0. If popen fails, the empty result makes
    // the caller's comparison fail. A non-zero exit is reported by EXPECT rather than ASSERT,
    // since ASSERT can't be used in a function that returns a value, and the output read so far is
    // still returned.
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// Owns one scratch directory for the length of a test. Copying is deleted because two owners would
// both remove the same tree.
class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "new_row.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of t. On failure
        // path_ stays empty, which tells the destructor there is nothing to remove.
        if (mkdtemp(t.data())) path_ = t;
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Shifts put the high byte first whatever the host's byte order: 0x40460042 becomes 40 46 00 42.
// The explicit length keeps zero bytes, at which a plain C string would end.
std::string be32(uint32_t v) {
    const char b[] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}
std::string be16(uint16_t v) {
    const char b[] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 2);
}

// A record of a reply from bootvard: its capture header, then the message.
std::string reply(uint32_t opcode, const std::string &message) {
    // The 7 after the opcode comes back as token=0x00000007 in the tshark output expected below.
    mts_capture_hdr h = mts_capture_hdr_make(MTS_CAPTURE_SENT, BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP,
                                             0x11, 40000, opcode, 7, 1, 0);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + message;
}
// A boot-variable message of a type with a zero-filled payload of `len` bytes.
std::string message(uint16_t type, uint16_t len) {
    // The length is written twice: with the TLV header added in the message header, and alone in
    // the TLV. Both follow `len`, so a short message stays consistent with itself and differs only
    // from the length in the table.
    return be32(BOOTVAR_MSG_MAGIC) + be16(BOOTVAR_MSG_VERSION) + be16(BOOTVAR_MSG_HDR_LEN) +
           be32(BOOTVAR_TLV_HDR_LEN + len) + be32(0) + be16(type) + be16(len) + be32(0) +
           std::string(len, '\0');
}

bvdecode::Message decoded(const std::string &record) {
    return bvdecode::decode({reinterpret_cast<const uint8_t *>(record.data()), record.size()},
                            static_cast<uint32_t>(record.size()));
}

TEST(NewRow, TheStatusIsOneOfBootvardsConstants) {
    // Checked by the compiler: if the copied table gave another value, this program would not
    // build.
    static_assert(bvd::kInventedStatus == kInvented);
    // A status that was there before keeps its value when the row is added.
    EXPECT_EQ(bvd::kNotSet, 0x40460004u);
}

TEST(NewRow, BootvarctlNamesTheStatusAndSaysWhoGaveIt) {
    EXPECT_EQ(bvcodes::code_name(kInvented), "BOOTVARD_INVENTED_STATUS");
    EXPECT_EQ(bvcodes::code_text(kInvented), "invented status");
    EXPECT_EQ(bvcodes::describe(kInvented), "BOOTVARD_INVENTED_STATUS (0x40460042)");
    EXPECT_EQ(bvcodes::origin_of(kInvented), bvcodes::Origin::service);
    EXPECT_EQ(bvcodes::source_of(kInvented, true), "service");
    EXPECT_EQ(bvctl::exit_status_of(kInvented), bvctl::kExitService);
    // The rows before it are still there.
    EXPECT_EQ(bvcodes::describe(0x40470003u), "BVINFO_ERR_STORE (0x40470003)");
}

TEST(NewRow, TheTypeHasItsNameAndLength) {
    const bvcodes::TlvType *row = bvcodes::tlv_type(kInventedType);
    // ASSERT ends the test here, because the next lines dereference row.
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->symbol, "BOOTVAR_TLV_INVENTED");
    EXPECT_STREQ(row->name, "invented-type");
    EXPECT_EQ(row->len, kInventedLen);
    // The new type is also the highest, which makes 8 the first type out of range in the decoder
    // test.
    EXPECT_EQ(bvcodes::kTlvMax, kInventedType);
}

TEST(NewRow, TheDecoderKnowsTheType) {
    EXPECT_STREQ(bvdecode::type_name(kInventedType), "invented-type");
    bvdecode::Message m = decoded(reply(MTS_OPC_BOOTVAR, message(kInventedType, kInventedLen)));
    EXPECT_EQ(m.type, kInventedType);
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(m.problems.empty()) << m.problems.front();
    // One byte short, 20 - 1 = 19: the decoder must take the required length from the new row.
    m = decoded(reply(MTS_OPC_BOOTVAR, message(kInventedType, kInventedLen - 1)));
    EXPECT_EQ(m.problems, std::vector<std::string>{
                              "TLV len 19, shorter than the 20 bytes of the invented-type record"});
    // 7 + 1 = 8 lies just past the table, and the upper bound in the message has to have moved to
    // 7 with the new row.
    m = decoded(reply(MTS_OPC_BOOTVAR, message(kInventedType + 1, 0)));
    EXPECT_EQ(m.problems, std::vector<std::string>{"TLV type 8 is none of 1 to 7"});
}

TEST(NewRow, ThePythonPackageNamesTheStatusAndTheType) {
    if (std::string(BVCLI_PYTHON).empty()) GTEST_SKIP() << "no python3";
    const std::string script =
        "from bootvar.errors import Error, SYMBOLS, describe\n"
        "from bootvar._tables import BOOTVAR_TLV_INVENTED, TLV_LENGTHS, TLV_NAMES\n"
        "print(SYMBOLS[0x40460042])\n"
        "print(describe(0x40460042))\n"
        "print(Error(0x40460042, 'is_set').name)\n"
        "print(BOOTVAR_TLV_INVENTED, TLV_NAMES[7], TLV_LENGTHS[7])\n";
    TempDir dir;
    files::write_file(dir.file("probe.py"), script);
    // PYTHONPATH is replaced, not extended, so an inherited path can't supply another bootvar
    // package. Bytecode writing is off to leave no cache files beside the modules. An uncaught
    // Python exception gives a non-zero exit, which output_of reports.
    EXPECT_EQ(output_of(std::string("env -u PYTHONPATH PYTHONPATH='") + BVCLI_NEW_ROW_PYTHONPATH +
                        "' PYTHONDONTWRITEBYTECODE=1 '" + BVCLI_PYTHON + "' '" +
                        dir.file("probe.py") + "'"),
              "BOOTVARD_INVENTED_STATUS\n"
              "BOOTVARD_INVENTED_STATUS (0x40460042)\n"
              "BOOTVARD_INVENTED_STATUS\n"
              "7 invented-type 20\n");
}

TEST(NewRow, TheDissectorNamesTheStatusAndTheType) {
    const std::string lua = files::read_file(BVCLI_NEW_ROW_DISSECTOR);
    // These searches match the written rows to the exact spacing, and run before the skip so that
    // they count even without tshark.
    EXPECT_NE(lua.find("[0x40460042] = \"BOOTVARD_INVENTED_STATUS\","), std::string::npos);
    EXPECT_NE(lua.find("[7] = { name = \"invented-type\", len = 20 },"), std::string::npos);
    if (std::string(BVCLI_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    const std::string capture = dir.file("new_row.pcap");
    // Three replies and no request: a bare status for clear-all, a well-formed TLV of the new
    // type, and one a byte short. That is why each expected line ends with the note about the
    // missing request.
    files::write_file(capture, pcapfile::write({
                                   {reply(MTS_OPC_BOOTVAR_CLEAR_ALL, be32(kInvented))},
                                   {reply(MTS_OPC_BOOTVAR, message(kInventedType, kInventedLen))},
                                   {reply(MTS_OPC_BOOTVAR, message(kInventedType, kInventedLen - 1))},
                               }));
    // HOME points at the scratch directory to keep the user's own tshark settings out of the
    // result. With -T fields, a tab separates the two columns and commas join several expert
    // messages of one packet.
    EXPECT_EQ(output_of("HOME='" + dir.path() + "' '" + BVCLI_TSHARK + "' -X lua_script:" +
                        BVCLI_NEW_ROW_DISSECTOR + " -r '" + capture +
                        "' -T fields -e _ws.col.Info -e _ws.expert.message 2> '" +
                        dir.file("tshark.err") + "'"),
              "clear-all reply status=BOOTVARD_INVENTED_STATUS token=0x00000007\t"
              "Failure status 0x40460042 (BOOTVARD_INVENTED_STATUS),"
              "Its request is not in the capture\n"
              "invented-type reply status=BOOTVAR_OK token=0x00000007\t"
              "Its request is not in the capture\n"
              "invented-type reply status=BOOTVAR_OK token=0x00000007 [malformed]\t"
              "TLV len 19, shorter than the 20 bytes of the invented-type record,"
              "Its request is not in the capture\n");
    // Standard error went to a file, so Lua trouble is looked for there, apart from the packet
    // lines; other warnings from tshark don't fail the test.
    const std::string err = files::read_file(dir.file("tshark.err"));
    EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
}

}  // namespace
