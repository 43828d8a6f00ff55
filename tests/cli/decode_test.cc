// bootvarctl decode: what it makes of captured messages, each opcode and
// TLV type and the malformed ones, as a line of text and as a JSON object,
// and how it pairs replies with their requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <bootvar.h>
#include "common/capture/decode.h"
#include "common/capture/decode_output.h"
#include <mts_capture.h>
#include "tools/bootvarctl/report.h"
#include "tests/service/wire_text.h"

namespace bvdecode {
// A word as a failed expectation shows it.
void PrintTo(const Word &w, std::ostream *os) { *os << w.name << "=" << w.value; }
}  // namespace bvdecode

namespace {

using bvdecode::Message;
using bvdecode::Pair;
using bvdecode::Time;
using bvdecode::Word;

// The expected strings below spell these out, as 0x00000011:40000 in the text and as 17 and 40000
// in JSON, so a change here has to be made there too.
constexpr uint32_t kClientNode = 0x11, kClientSap = 40000;
// In JSON this is also the decimal 439041101.
constexpr uint32_t kToken = 0x1A2B3C4D;
const Time kAt{1700000000, 250};  // 2023-11-14 22:13:20.000250 UTC

// "\"BOOT\" 00*60": a text in an area of `size` bytes.
std::string area(const std::string &text, size_t size) {
    // The text must not be longer than the area: the subtraction is unsigned and would wrap to a
    // huge count. BOOT in 64 bytes leaves 60 zeros. Bytes such as a quote do not go through here;
    // the test of escapes writes them in hex.
    return std::string("\"").append(text).append("\" 00*").append(
        std::to_string(size - text.size()));
}

// A boot-variable message: both headers, then the payload.
std::string message(const char *type_len, const std::string &payload,
                    const char *hdr_status = "00000000", const char *tlv_status = "00000000") {
    // The payload is turned into bytes only to be counted, since the notation's length says
    // nothing of the message's length.
    const wire::Bytes p = wire::bytes(payload);
    char hdr[64];
    // payload_len covers the 8-byte TLV header as well: an is-set record of 72 bytes gives 80,
    // written 00000050. With the 16 bytes of the message header the whole message is 96 bytes, the
    // size that JSON shows. The TLV len is not derived but comes from the caller in type_len,
    // which lets a test give one that disagrees.
    std::snprintf(hdr, sizeof hdr, "0a1b2c3d 0001 0010 %08zx ", p.size() + 8);
    return std::string(hdr) + hdr_status + " " + type_len + " " + tlv_status + " " + payload;
}

// A captured message as the tables write it, before it has a capture header. The constructor lets
// a row leave out the error, and the token is no parameter: a test that needs another one sets the
// member afterwards.
struct Record {
    Record(bool sent_, bool response_, uint32_t opcode_, std::string bytes_, uint16_t error_ = 0)
        : sent(sent_),
          response(response_),
          opcode(opcode_),
          bytes(std::move(bytes_)),
          error(error_) {}
    bool sent;          // as the client saw it: false for the service's view
    bool response;
    uint32_t opcode;
    std::string bytes;  // the message, in wire_text notation
    // The errno of a send that failed, or 0; a row with 2 is shown as ENOENT.
    uint16_t error;
    // The same for every record unless changed, so a request and a reply match by default.
    uint32_t token = kToken;
};

wire::Bytes record_bytes(const Record &r) {
    // Requests go from the client to the service, replies back.
    const bool up = !r.response;
    // The addresses follow from request or reply alone, not from sent: a request has the client as
    // its source whether the client sent it or the service received it.
    const mts_capture_hdr h = mts_capture_hdr_make(
        r.sent ? MTS_CAPTURE_SENT : MTS_CAPTURE_RECEIVED, up ? kClientNode : BOOTVAR_NODE_DEFAULT,
        up ? kClientSap : BOOTVAR_SAP, up ? BOOTVAR_NODE_DEFAULT : kClientNode,
        up ? BOOTVAR_SAP : kClientSap, r.opcode, r.token, r.response, r.error);
    // The header is copied as it lies in memory, and the message follows directly, with no padding
    // between them.
    wire::Bytes b(reinterpret_cast<const uint8_t *>(&h),
                  reinterpret_cast<const uint8_t *>(&h) + sizeof h);
    const wire::Bytes m = wire::bytes(r.bytes);
    b.insert(b.end(), m.begin(), m.end());
    return b;
}

Message decoded(const Record &r) {
    const wire::Bytes b = record_bytes(r);
    return bvdecode::decode(b, static_cast<uint32_t>(b.size()));
}

// The base of every test here, the two parameterized fixtures included, so that they all share one
// time zone.
class Decode : public ::testing::Test {
  protected:
    // The text line shows local time, so the expected clock holds only with TZ at UTC. tzset()
    // makes the C library take the new value. This runs once for each suite, so a test that
    // changes TZ has to put it back.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

struct Case {
    // Becomes the end of the test's name, so it must be unique in its table and made of letters,
    // digits or underscores.
    const char *name;
    Record record;
    // Both expected forms leave out the part with the frame and the time, which is the same for
    // every row and is put in front by the test.
    std::string text;  // after "#1 22:13:20.000250 "
    std::string json;  // after {"frame":1,"time":"2023-11-14T22:13:20.000250Z",
};
// Makes googletest show the name of a row in its messages; without it the parameter would be
// printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class EachMessage : public Decode, public testing::WithParamInterface<Case> {};

TEST_P(EachMessage, IsOneLineAndOneObject) {
    const Case &c = GetParam();
    const Message m = decoded(c.record);
    EXPECT_EQ(bvdecode::text_line(1, kAt, m, std::nullopt),
              std::string("#1 22:13:20.000250 ") + c.text);
    EXPECT_EQ(bvctl::json_line(bvdecode::json_of(1, kAt, m, std::nullopt)),
              std::string(R"({"frame":1,"time":"2023-11-14T22:13:20.000250Z",)") + c.json);
}

// What bootvard's log says of a request is the line's words alone.
TEST_P(EachMessage, ItsWordsAreTheLineAfterTheNumberAndTime) {
    const Case &c = GetParam();
    std::string said;
    bvdecode::append_words(said, bvdecode::words(decoded(c.record), std::nullopt));
    EXPECT_EQ(said, c.text);
}

// The service's view: a request arrives there, and below a reply leaves it. The client's view of a
// request is written out in the rows that need it.
const std::string kUp = R"(received 0x00000011:40000 -> 0xFE000000:80 )";
const std::string kDown = R"(sent 0xFE000000:80 -> 0x00000011:40000 )";
// From the client to the service, and back.
const std::string kClientToService =
    R"("src_node":17,"src_node_hex":"0x00000011","src_sap":40000,)"
    R"("dst_node":4261412864,"dst_node_hex":"0xFE000000","dst_sap":80,)";
// The two ends change places for a reply. Node 4261412864 is 0xFE000000.
const std::string kServiceToClient =
    R"("src_node":4261412864,"src_node_hex":"0xFE000000","src_sap":80,)"
    R"("dst_node":17,"dst_node_hex":"0x00000011","dst_sap":40000,)";
// These strings are built when the program starts, in the order they are defined, and this one
// uses the one above it. Moving a definition below its user would join a string that is not yet
// constructed.
const std::string kUpJson = R"("direction":"received",)" + kClientToService;
const std::string kSentUpJson = R"("direction":"sent",)" + kClientToService;
const std::string kDownJson = R"("direction":"sent",)" + kServiceToClient;
const std::string kTokenJson = R"("token":439041101,"token_hex":"0x1A2B3C4D",)";
// A code in JSON: its number, in hex, its name and its text.
std::string code(const char *key, uint32_t value, const char *name, const char *text) {
    // Ten characters and the NUL, whatever the value.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", value);
    // The key is the common beginning of four fields: "status" gives status, status_hex,
    // status_name and status_text. No comma follows the last, so the caller adds one where another
    // field comes. A status without a name has no _name field and is therefore written out by hand
    // in its row.
    const std::string k = std::string("\"") + key;
    return k + "\":" + std::to_string(value) + "," + k + "_hex\":\"" + hex + "\"," + k +
           "_name\":\"" + name + "\"," + k + "_text\":\"" + text + "\"";
}
// Ends with a comma, so a field has to follow. The JSON object of a request carries both statuses
// as well, whereas its text line leaves them out.
const std::string kOk = code("status", 0, "BOOTVAR_OK", "success") + "," +
                        code("tlv_status", 0, "BOOTVAR_OK", "success") + ",";
const std::string kOkText = "status=0x00000000 (BOOTVAR_OK) tlv_status=0x00000000 (BOOTVAR_OK)";

// Leaves the object open: the closing brace comes with the last string that a row adds.
std::string bv_json(const std::string &rest) {
    return R"("opcode":2777,"opcode_name":"boot-variable",)" + kTokenJson + rest;
}

// Each size is 24 bytes of headers plus the record. A get-uri record is 64 + 256 + 8 + 4 + 4 = 336
// bytes, len 0150, size 360; is-set is 72, size 96; check-image-uri is 64 + 256 + 4 + 4 + 256 =
// 584, len 0248, size 608; query is 12, size 36. Requests show only what they ask with, so get-uri
// has a uri in its reply alone. The magic of query and the autocopy value have their low byte
// first: 788177ad is 0xAD778178 and 01000000 is 1, while the other words have their high byte
// first.
const std::vector<Case> kMessages = {
    Case{"GetUriRequest",
         {false, false, MTS_OPC_BOOTVAR,
          message("0001 0150", area("BOOT", 64) + " 00*256 00*8 00000003 00000000")},
         kUp + "boot-variable request token=0x1A2B3C4D type=1 (get-uri) name=\"BOOT\" selector=3",
         kUpJson + bv_json(R"("response":false,"size":360,"type":1,"type_name":"get-uri",)") + kOk +
             R"("name":"BOOT","selector":3})"},
    Case{"GetUriReply",
         {false, true, MTS_OPC_BOOTVAR,
          message("0001 0150", area("BOOT", 64) + " " + area("tftp://h/i.bin", 256) +
                                   " 00*8 00000003 00000000")},
         std::string("received 0xFE000000:80 -> 0x00000011:40000 boot-variable reply "
                     "token=0x1A2B3C4D type=1 (get-uri) ") +
             kOkText +
             " name=\"BOOT\" uri=\"tftp://h/i.bin\" selector=3; its request is not in the capture",
         R"("direction":"received",)" + kServiceToClient +
             bv_json(R"("response":true,"size":360,"type":1,"type_name":"get-uri",)") + kOk +
             R"("name":"BOOT","uri":"tftp://h/i.bin","selector":3})"},
    Case{"IsSetReply",
         {true, true, MTS_OPC_BOOTVAR,
          message("0002 0048", area("BOOT", 64) + " 00000000 00000001")},
         kDown + "boot-variable reply token=0x1A2B3C4D type=2 (is-set) " + kOkText +
             " name=\"BOOT\" selector=0 is_set=1; its request is not in the capture",
         kDownJson + bv_json(R"("response":true,"size":96,"type":2,"type_name":"is-set",)") + kOk +
             R"("name":"BOOT","selector":0,"is_set":1})"},
    Case{"CheckImageRequest",
         {false, false, MTS_OPC_BOOTVAR,
          message("0003 0150", std::string("00*64 ") + area("i.bin", 256) + " 00*16")},
         kUp + "boot-variable request token=0x1A2B3C4D type=3 (check-image) subject=\"i.bin\"",
         kUpJson + bv_json(R"("response":false,"size":360,"type":3,"type_name":"check-image",)") +
             kOk + R"("subject":"i.bin"})"},
    Case{"CheckVarReply",
         {true, true, MTS_OPC_BOOTVAR,
          message("0004 0150",
                  area("BOOT", 64) + " " + area("BOOT=flash0:a", 256) + " 00*8 00000001 00000002")},
         kDown + "boot-variable reply token=0x1A2B3C4D type=4 (check-var) " + kOkText +
             " name=\"BOOT\" subject=\"BOOT=flash0:a\" value=1 selector=2; its request is not in "
             "the capture",
         kDownJson + bv_json(R"("response":true,"size":360,"type":4,"type_name":"check-var",)") +
             kOk + R"("name":"BOOT","subject":"BOOT=flash0:a","value":1,"selector":2})"},
    Case{
        "CheckImageUriReplyWithAStatus",
        {true, true, MTS_OPC_BOOTVAR,
         message("0005 0248",
                 std::string("00*64 00*256 00000000 00000000 ") + area("unknown variable", 256),
                 "00000000", "40460003")},
        kDown +
            "boot-variable reply token=0x1A2B3C4D type=5 (check-image-uri) status=0x00000000 "
            "(BOOTVAR_OK) tlv_status=0x40460003 (BOOTVARD_UNKNOWN_VAR) name=\"\" uri=\"\" selector=0 "
            "value=0 text=\"unknown variable\"; its request is not in the capture",
        kDownJson +
            bv_json(R"("response":true,"size":608,"type":5,"type_name":"check-image-uri",)") +
            code("status", 0, "BOOTVAR_OK", "success") + "," +
            code("tlv_status", 0x40460003, "BOOTVARD_UNKNOWN_VAR", "unknown variable") +
            R"(,"name":"","uri":"","selector":0,"value":0,"text":"unknown variable"})"},
    Case{"QueryRequest",
         {true, false, MTS_OPC_BOOTVAR, message("0006 000c", "788177ad 00000001 00000002")},
         "sent 0x00000011:40000 -> 0xFE000000:80 boot-variable request token=0x1A2B3C4D type=6 "
         "(query) magic=0xAD778178 arg1=1 arg2=2",
         kSentUpJson + bv_json(R"("response":false,"size":36,"type":6,"type_name":"query",)") +
             kOk + R"("magic":2910290296,"magic_hex":"0xAD778178","arg1":1,"arg2":2})"},
    Case{
        "ClearAllRequest",
        {false, false, MTS_OPC_BOOTVAR_CLEAR_ALL, ""},
        kUp + "clear-all request token=0x1A2B3C4D",
        kUpJson +
            R"("opcode":2779,"opcode_name":"clear-all",)" + kTokenJson +
            R"("response":false,"size":0})"},
    Case{
        "ClearAllReply",
        {true, true, MTS_OPC_BOOTVAR_CLEAR_ALL, "40460006"},
        kDown +
            "clear-all reply token=0x1A2B3C4D status=0x40460006 (BOOTVARD_STORE_FAILED); its request "
            "is not in the capture",
        kDownJson +
            R"("opcode":2779,"opcode_name":"clear-all",)" + kTokenJson +
            R"("response":true,"size":4,)" +
            code("status", 0x40460006, "BOOTVARD_STORE_FAILED", "store not written") + "}"},
    // A status that nobody names has no _name.
    Case{"ClearAllReplyWithAnUnknownStatus",
         {true, true, MTS_OPC_BOOTVAR_CLEAR_ALL, "00000005"},
         kDown + "clear-all reply token=0x1A2B3C4D status=0x00000005; its request is not in the "
                 "capture",
         kDownJson + R"("opcode":2779,"opcode_name":"clear-all",)" + kTokenJson +
             R"("response":true,"size":4,"status":5,"status_hex":"0x00000005",)"
             R"("status_text":"unknown status"})"},
    Case{
        "AutocopyReply",
        {true, true, MTS_OPC_AUTOCOPY_STATUS, "01000000"},
        kDown + "autocopy-status reply token=0x1A2B3C4D value=1; its request is not in the capture",
        kDownJson +
            R"("opcode":2754,"opcode_name":"autocopy-status",)" + kTokenJson +
            R"("response":true,"size":4,"value":1})"},
    Case{"SoftwareIdentifierRequest",
         {false, false, 2791, "\"BOOT\""},
         kUp + "software-identifier request token=0x1A2B3C4D name=\"BOOT\"",
         kUpJson + R"("opcode":2791,"opcode_name":"software-identifier",)" + kTokenJson +
             R"("response":false,"size":4,"name":"BOOT"})"},
    Case{"SoftwareIdentifierReply",
         {true, true, 2791, "00000000 \"img-1\""},
         kDown + "software-identifier reply token=0x1A2B3C4D status=0x00000000 (BOOTVAR_OK) "
                 "swid=\"img-1\"; its request is not in the capture",
         kDownJson +
             R"("opcode":2791,"opcode_name":"software-identifier",)" + kTokenJson +
             R"("response":true,"size":9,)" + code("status", 0, "BOOTVAR_OK", "success") +
             R"(,"swid":"img-1"})"},
    Case{"AnotherOpcode",
         {false, false, 4242, "5a5a5a5a"},
         kUp + "opcode 4242 request token=0x1A2B3C4D 4 bytes",
         kUpJson + R"("opcode":4242,)" + kTokenJson + R"("response":false,"size":4})"},
    Case{"ASendThatFailed",
         {true, false, MTS_OPC_BOOTVAR,
          message("0002 0048", area("BOOT", 64) + " 00000000 00000000"), 2},
         "sent 0x00000011:40000 -> 0xFE000000:80 boot-variable request token=0x1A2B3C4D type=2 "
         "(is-set) name=\"BOOT\" selector=0; not sent: ENOENT (No such file or directory)",
         kSentUpJson +
             bv_json(R"("response":false,"size":96,"send_error":2,"send_error_name":"ENOENT",)"
                     R"("send_error_text":"No such file or directory","type":2,)"
                     R"("type_name":"is-set",)") +
             kOk + R"("name":"BOOT","selector":0})"},
    // The service refuses an envelope it cannot read with a header status
    // and an empty TLV: a reply, not a malformed one.
    Case{
        "ARefusal",
        {true, true, MTS_OPC_BOOTVAR, message("0002 0000", "", "40460001", "40460001")},
        kDown +
            "boot-variable reply token=0x1A2B3C4D type=2 (is-set) status=0x40460001 "
            "(BOOTVARD_BAD_REQUEST) tlv_status=0x40460001 (BOOTVARD_BAD_REQUEST); its request is not "
            "in the capture",
        kDownJson +
            bv_json(R"("response":true,"size":24,"type":2,"type_name":"is-set",)") +
            code("status", 0x40460001, "BOOTVARD_BAD_REQUEST", "malformed request") + "," +
            code("tlv_status", 0x40460001, "BOOTVARD_BAD_REQUEST", "malformed request") + "}"},
};

INSTANTIATE_TEST_SUITE_P(Opcodes, EachMessage, testing::ValuesIn(kMessages),
                         [](const testing::TestParamInfo<Case> &i) {
                             // Puts the row's name in place of the index that googletest would
                             // use, so a failure or a filter names the message.
                             return std::string(i.param.name);
                         });

// ---- malformed messages ----------------------------------------------------

struct Bad {
    const char *name;
    Record record;
    // All of them, in the order they are found. There must be at least one, because the test takes
    // the first.
    std::vector<std::string> problems;
    std::vector<std::string> fields;  // the names of the fields still decoded
};
void PrintTo(const Bad &c, std::ostream *os) { *os << c.name; }

class Malformed : public Decode, public testing::WithParamInterface<Bad> {};

TEST_P(Malformed, IsDecodedAsFarAsItGoesAndSaysWhatIsWrong) {
    const Bad &c = GetParam();
    const Message m = decoded(c.record);
    EXPECT_EQ(m.problems, c.problems);
    std::vector<std::string> names;
    for (const auto &f : m.fields) names.push_back(f.name);
    EXPECT_EQ(names, c.fields);
    // Both forms tell it.
    const std::string line = bvdecode::text_line(1, kAt, m, std::nullopt);
    EXPECT_NE(line.find(std::string("; malformed: ") + c.problems.front()), std::string::npos)
        << line;
    EXPECT_EQ(bvdecode::json_of(1, kAt, m, std::nullopt)["malformed"],
              nlohmann::ordered_json(c.problems));
}

// 72 bytes, 0048 in a TLV header. In a request the last word is not shown, so the rows that use it
// there expect name and selector but no is_set.
const std::string kIsSetPayload = area("BOOT", 64) + " 00000000 00000001";

// The lengths are checked against each other. In the second row payload_len 0x60 is 96, but 8 + 72
// = 80 bytes follow, and 96 - 8 leaves 88 for a TLV of 72. In the third, 0x20 is 32, which leaves
// 24. A len of 64 holds the name and ends before the selector, so only the name is decoded. A
// wrong magic or version does not stop the decoding. An autocopy answer with a byte too many still
// gives its value, while a clear-all answer of 2 bytes gives none.
const std::vector<Bad> kMalformed = {
    Bad{"WrongMagicVersionAndHeaderLength",
        {false, false, MTS_OPC_BOOTVAR,
         std::string("12345678 0002 0011 00000050 00000000 0002 0048 00000000 ") + kIsSetPayload},
        {"magic 0x12345678, not 0x0A1B2C3D", "version 2, not 1", "hdr_len 17, not 16"},
        {"name", "selector"}},
    Bad{"PayloadLenThatDisagrees",
        {false, false, MTS_OPC_BOOTVAR,
         std::string("0a1b2c3d 0001 0010 00000060 00000000 0002 0048 00000000 ") + kIsSetPayload},
        {"payload_len 96, but 80 bytes follow the message header",
         "TLV len 72, but payload_len leaves 88 bytes for it"},
        {"name", "selector"}},
    Bad{"TlvLenBeyondTheBytes",
        {false, false, MTS_OPC_BOOTVAR,
         std::string("0a1b2c3d 0001 0010 00000020 00000000 0002 0048 00000000 ") +
             area("BOOT", 24)},
        {"TLV len 72, but payload_len leaves 24 bytes for it",
         "TLV len 72, but 24 bytes follow the TLV header"},
        {}},
    Bad{"ShorterThanItsType",
        {false, false, MTS_OPC_BOOTVAR, message("0002 0040", area("BOOT", 64))},
        {"TLV len 64, shorter than the 72 bytes of the is-set record"},
        {"name"}},
    Bad{"UnknownType",
        {false, false, MTS_OPC_BOOTVAR, message("0009 0004", "00000000")},
        {"TLV type 9 is none of 1 to 6"},
        {}},
    Bad{"NoTlvHeader",
        {false, false, MTS_OPC_BOOTVAR, "0a1b2c3d 0001 0010 00000008 00000000 0002"},
        {"payload_len 8, but 2 bytes follow the message header", "no TLV header: 2 of its 8 bytes"},
        {}},
    Bad{"ShorterThanTheMessageHeader",
        {false, false, MTS_OPC_BOOTVAR, "0a1b2c3d 0001"},
        {"6 bytes, shorter than the 16-byte message header"},
        {}},
    Bad{"ATextWithoutItsNul",
        {true, true, MTS_OPC_BOOTVAR, message("0002 0048", "41*64 00000000 00000001")},
        {"name has no NUL in its 64 bytes"},
        {"name", "selector", "is_set"}},
    Bad{"AQueryWithoutItsMagic",
        {false, false, MTS_OPC_BOOTVAR, message("0006 000c", "00000000 00000001 00000002")},
        {"magic 0x00000000 of the query record, not 0xAD778178"},
        {"magic", "arg1", "arg2"}},
    Bad{"AClearAllRequestWithData",
        {false, false, MTS_OPC_BOOTVAR_CLEAR_ALL, "00"},
        {"a clear-all request carries no data, this one 1 bytes"},
        {}},
    Bad{"AClearAllAnswerCutShort",
        {true, true, MTS_OPC_BOOTVAR_CLEAR_ALL, "0000"},
        {"2 bytes, where the answer is one 4-byte status word"},
        {}},
    Bad{"AnEmptyIdentifierRequest",
        {false, false, 2791, ""},
        {"name of 0 bytes, not 1 to 63"},
        {"name"}},
    // The identifier lookup's texts travel without a NUL, counted by the
    // message's length.
    Bad{"AnIdentifierRequestWithANulInside",
        {false, false, 2791, "\"AB\" 00 \"C\""},
        {"name has a NUL inside"},
        {"name"}},
    Bad{"AnIdentifierWithANulInside",
        {true, true, 2791, "00000000 \"img\" 00 \"1\""},
        {"swid has a NUL inside"},
        {"swid"}},
    Bad{"AnIdentifierTooLong",
        {true, true, 2791, "00000000 41*256"},
        {"swid of 256 bytes, not 0 to 255"},
        {"swid"}},
    Bad{"AnAutocopyAnswerTooLong",
        {true, true, MTS_OPC_AUTOCOPY_STATUS, "01000000 00"},
        {"5 bytes, where the answer is one 4-byte word"},
        {"value"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<Bad> &i) {
                             // As for the table above, the row's name ends the test's name.
                             return std::string(i.param.name);
                         });

TEST_F(Decode, TextsAreQuotedAndEscaped) {
    const Message m = decoded(
        {true, true, MTS_OPC_BOOTVAR,
         message("0002 0048", "\"a\" 22 \"b\" 0a 1b \"[2J\" 5c ff 00*55 00000000 00000001")});
    const std::string line = bvdecode::text_line(1, kAt, m, std::nullopt);
    EXPECT_NE(line.find(R"( name="a\"b\n\x1B[2J\\\xFF" )"), std::string::npos) << line;
    // JSON escapes the controls itself; the byte that is no UTF-8 is replaced.
    const std::string json = bvctl::json_line(bvdecode::json_of(1, kAt, m, std::nullopt));
    EXPECT_NE(json.find(R"("name":"a\"b\n\u001b[2J\\)"
                        "\xEF\xBF\xBD"
                        R"(")"),
              std::string::npos)
        << json;
}

TEST_F(Decode, ARecordTooShortForItsCaptureHeaderIsShownAsSuch) {
    const wire::Bytes b = wire::bytes("01 01 0020 00000011");
    const Message m = bvdecode::decode(b, 8);
    EXPECT_FALSE(m.header_read);
    EXPECT_EQ(bvdecode::text_line(3, kAt, m, std::nullopt),
              "#3 22:13:20.000250 malformed: a record of 8 bytes, shorter than its 32-byte capture "
              "header");
    EXPECT_EQ(bvctl::json_line(bvdecode::json_of(3, kAt, m, std::nullopt)),
              R"({"frame":3,"time":"2023-11-14T22:13:20.000250Z","malformed":)"
              R"(["a record of 8 bytes, shorter than its 32-byte capture header"]})");
}

TEST_F(Decode, ARecordTooShortForItsCaptureHeaderAndCutShortSaysBoth) {
    const wire::Bytes b = wire::bytes("01 01 0020 00000011");
    const Message m = bvdecode::decode(b, 100);
    EXPECT_EQ(bvdecode::text_line(3, kAt, m, std::nullopt),
              "#3 22:13:20.000250 malformed: the capture holds 8 of the record's 100 bytes; a "
              "record of 8 bytes, shorter than its 32-byte capture header");
}

TEST_F(Decode, ACaptureHeaderThatDoesNotFitOrIsOfAnotherVersionOrCutShort) {
    wire::Bytes b = record_bytes({false, false, MTS_OPC_BOOTVAR_CLEAR_ALL, ""});
    b[2] = 0x01;  // hdr_len 0x0120
    EXPECT_EQ(bvdecode::decode(b, 32).problems,
              std::vector<std::string>{"a capture header of 288 bytes in a record of 32"});
    b[2] = 0x00;
    b[0] = 2;     // version
    b[1] = 7;     // direction
    EXPECT_EQ(bvdecode::decode(b, 40).problems,
              (std::vector<std::string>{"the capture holds 32 of the record's 40 bytes",
                                        "capture header version 2, not 1",
                                        "direction 7, neither 0 (received) nor 1 (sent)"}));
    b[0] = 1;
    b[1] = 0;
    EXPECT_EQ(bvdecode::decode(b, 30).problems,
              std::vector<std::string>{
                  "the record holds 32 bytes, more than the 30 it says it had"});
}

// Every byte of a text that has no area, a NUL too, is shown escaped.
TEST_F(Decode, AnIdentifiersNulIsShown) {
    const Message m = decoded({true, true, 2791, "00000000 \"img\" 00 \"1\""});
    const std::string line = bvdecode::text_line(1, kAt, m, std::nullopt);
    EXPECT_NE(line.find(R"( swid="img\x001";)"), std::string::npos) << line;
    EXPECT_EQ(bvdecode::json_of(1, kAt, m, std::nullopt)["swid"], std::string("img\0" "1", 5));
}

// ---- words -------------------------------------------------------------------

// Each part of the line is a word of its own, as its data; the line is the
// number and time, then the words.
TEST_F(Decode, TheWordsOfAMessageAreItsLinesPartsOneByOne) {
    Record r{true, true, MTS_OPC_BOOTVAR, message("0002 0048", "41*64 00000000 00000001"), 2};
    const Message m = decoded(r);
    const Pair pair{1, 250};
    const bvdecode::Words w = bvdecode::words(m, pair);
    EXPECT_TRUE(w.header);
    EXPECT_STREQ(w.direction, "sent");
    EXPECT_EQ(w.from, "0xFE000000:80");
    EXPECT_EQ(w.to, "0x00000011:40000");
    EXPECT_EQ(w.operation, "boot-variable");
    EXPECT_STREQ(w.role, "reply");
    EXPECT_EQ(w.fields, (std::vector<Word>{{"token", "0x1A2B3C4D"},
                                           {"type", "2 (is-set)"},
                                           {"status", "0x00000000 (BOOTVAR_OK)"},
                                           {"tlv_status", "0x00000000 (BOOTVAR_OK)"},
                                           {"name", "\"" + std::string(64, 'A') + "\""},
                                           {"selector", "0"},
                                           {"is_set", "1"}}));
    EXPECT_EQ(w.notes, (std::vector<std::string>{"not sent: ENOENT (No such file or directory)",
                                                 "reply to #1 after 250 us",
                                                 "malformed: name has no NUL in its 64 bytes"}));
    std::string said;
    bvdecode::append_words(said, w);
    EXPECT_EQ(bvdecode::text_line(4, kAt, m, pair), "#4 22:13:20.000250 " + said);
}

TEST_F(Decode, AnOpcodeNotKnownHasItsNumberAndItsSizeForWords) {
    const bvdecode::Words w =
        bvdecode::words(decoded({false, false, 4242, "5a5a5a5a"}), std::nullopt);
    EXPECT_EQ(w.operation, "opcode 4242");
    EXPECT_STREQ(w.role, "request");
    EXPECT_EQ(w.fields, (std::vector<Word>{{"token", "0x1A2B3C4D"}, {"", "4 bytes"}}));
    EXPECT_TRUE(w.notes.empty());
}

// Without its capture header a record has no words but what is wrong with
// it, which then starts the words.
TEST_F(Decode, ARecordTooShortForItsCaptureHeaderHasOnlyItsNote) {
    const wire::Bytes b = wire::bytes("01 01 0020 00000011");
    const bvdecode::Words w = bvdecode::words(bvdecode::decode(b, 8), Pair{1, 250});
    EXPECT_FALSE(w.header);
    EXPECT_TRUE(w.fields.empty());
    EXPECT_EQ(w.notes,
              std::vector<std::string>{
                  "malformed: a record of 8 bytes, shorter than its 32-byte capture header"});
    std::string said;
    bvdecode::append_words(said, w);
    EXPECT_EQ(said, w.notes.front());
}

// ---- times -------------------------------------------------------------------

struct When {
    Time t;
    const char *clock;  // in the line, here in UTC
    const char *iso;    // in JSON
};

TEST_F(Decode, TimesAreShownForEvery64BitNumberOfSeconds) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const When cases[] = {
        {{2147483647, 999999}, "03:14:07.999999", "2038-01-19T03:14:07.999999Z"},
        {{2147483648, 99}, "03:14:08.000099", "2038-01-19T03:14:08.000099Z"},
        {{4294967295, 0}, "06:28:15.000000", "2106-02-07T06:28:15.000000Z"},
        {{-1, 5}, "23:59:59.000005", "1969-12-31T23:59:59.000005Z"},
        {{253402300800, 0}, "00:00:00.000000", "+10000-01-01T00:00:00.000000Z"},
        {{-(int64_t{1} << 62), 0}, "16:14:56.000000", "-146138510344-07-14T16:14:56.000000Z"},
        {{kMax, 0}, "15:30:07.000000", "+292277026596-12-04T15:30:07.000000Z"},
        {{kMin, 0}, "08:29:52.000000", "-292277022657-01-27T08:29:52.000000Z"},
    };
    const Message m = decoded({false, false, MTS_OPC_BOOTVAR_CLEAR_ALL, ""});
    for (const When &w : cases) {
        EXPECT_EQ(bvdecode::text_line(1, w.t, m, std::nullopt).substr(3, 15), w.clock)
            << w.iso;
        EXPECT_EQ(bvdecode::json_of(1, w.t, m, std::nullopt)["time"], w.iso);
    }
}

TEST_F(Decode, TheLineShowsTheLocalTime) {
    ::setenv("TZ", "EAST-2", 1);  // two hours ahead of UTC
    ::tzset();
    const Message m = decoded({false, false, MTS_OPC_BOOTVAR_CLEAR_ALL, ""});
    const std::string line = bvdecode::text_line(1, {2147483648, 99}, m, std::nullopt);
    const std::string iso = bvdecode::json_of(1, {2147483648, 99}, m, std::nullopt)["time"];
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(line.substr(3, 15), "05:14:08.000099");
    EXPECT_EQ(iso, "2038-01-19T03:14:08.000099Z");
}

// ---- pairing -----------------------------------------------------------------

TEST_F(Decode, AReplyIsPairedWithItsRequestOnce) {
    bvdecode::Pairing pairing;
    const Record request{false, false, MTS_OPC_BOOTVAR,
                         message("0002 0048", area("BOOT", 64) + " 00000000 00000000")};
    const Record reply{true, true, MTS_OPC_BOOTVAR, message("0002 0048", kIsSetPayload)};
    Record other_token = reply;
    other_token.token = kToken + 1;
    Record other_opcode{true, true, MTS_OPC_BOOTVAR_CLEAR_ALL, "00000000"};

    EXPECT_FALSE(pairing.see(1, {100, 0}, decoded(request)));
    EXPECT_FALSE(pairing.see(2, {100, 10}, decoded(other_token)));
    EXPECT_FALSE(pairing.see(3, {100, 20}, decoded(other_opcode)));
    const Message m = decoded(reply);
    const auto pair = pairing.see(4, {101, 250}, m);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->request, 1u);
    EXPECT_EQ(pair->latency_us, 1000250);
    EXPECT_FALSE(pairing.see(5, {101, 300}, m)) << "a second reply to one request";
    const std::string line = bvdecode::text_line(4, kAt, m, pair);
    EXPECT_EQ(line.substr(line.find(';')), "; reply to #1 after 1000250 us");
    const auto j = bvdecode::json_of(4, kAt, m, pair);
    EXPECT_EQ(j["request_frame"], 1);
    EXPECT_EQ(j["latency_us"], 1000250);
}

// A latency is shown between times that 64 bits of microseconds since 1970
// hold (within about 292,000 years of 1970), across 2038 and negative ones
// too (a reply recorded before its request, by another process's clock);
// a time beyond that, as a pcapng offset can make one, is said to be out of
// range instead of making a number of the difference.
TEST_F(Decode, ALatencyIsShownBetweenTimesThat64BitsOfMicrosecondsHold) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kFarBack = -(int64_t{1} << 62);  // a pcapng offset of -2^62 s
    // The earliest time that 64 bits of microseconds hold is 224192 us into
    // the second kEarliest, the latest 775807 us into kLatest.
    constexpr int64_t kEarliest = kMin / 1000000 - 1, kLatest = kMax / 1000000;
    struct Span {
        Time request, reply;
        const char *note;  // what the line says after "reply to #1"
    };
    const Span cases[] = {
        {{2147483647, 999999}, {2147483648, 99}, " after 100 us"},
        {{4294, 967295}, {1, 0}, " after -4293967295 us"},
        {{kEarliest, 224192}, {kEarliest, 224193}, " after 1 us"},
        {{kLatest, 775806}, {kLatest, 775807}, " after 1 us"},
        {{kEarliest, 224191}, {kEarliest, 224193}, " after a time out of range"},
        {{kLatest, 775807}, {kLatest, 775808}, " after a time out of range"},
        {{kFarBack + 4294, 967295}, {kFarBack + 1, 0}, " after a time out of range"},
        {{kFarBack, 0}, {kFarBack, 1000}, " after a time out of range"},
        {{kMin, 0}, {kMax, 0}, " after a time out of range"},
        // Both times hold, their difference does not.
        {{kEarliest, 224192}, {kLatest, 775807}, " after a time out of range"},
    };
    const Record request{false, false, MTS_OPC_BOOTVAR_CLEAR_ALL, ""};
    const Record reply{true, true, MTS_OPC_BOOTVAR_CLEAR_ALL, "00000000"};
    for (const Span &c : cases) {
        SCOPED_TRACE(std::to_string(c.request.sec) + "." + std::to_string(c.request.usec) + " to " +
                     std::to_string(c.reply.sec) + "." + std::to_string(c.reply.usec));
        bvdecode::Pairing pairing;
        EXPECT_FALSE(pairing.see(1, c.request, decoded(request)));
        const Message m = decoded(reply);
        const auto pair = pairing.see(2, c.reply, m);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->request, 1u);
        const std::string line = bvdecode::text_line(2, kAt, m, pair);
        EXPECT_EQ(line.substr(line.find(';')), std::string("; reply to #1") + c.note);
        const auto j = bvdecode::json_of(2, kAt, m, pair);
        EXPECT_EQ(j["request_frame"], 1);
        const bool out_of_range = std::string(c.note) == " after a time out of range";
        EXPECT_EQ(pair->latency_us.has_value(), !out_of_range);
        EXPECT_EQ(j.contains("latency_us"), !out_of_range);
        EXPECT_EQ(j.contains("latency_out_of_range"), out_of_range);
        if (out_of_range) EXPECT_EQ(j["latency_out_of_range"], true);
        else EXPECT_EQ("; reply to #1 after " + std::to_string(j["latency_us"].get<int64_t>()) + " us",
                       line.substr(line.find(';')));
    }
}

TEST_F(Decode, ARequestThatWasNeverSentHasNoReply) {
    bvdecode::Pairing pairing;
    Record lost{true, false, MTS_OPC_BOOTVAR_CLEAR_ALL, ""};
    lost.error = 2;
    EXPECT_FALSE(pairing.see(1, kAt, decoded(lost)));
    EXPECT_FALSE(pairing.see(2, kAt, decoded({true, true, MTS_OPC_BOOTVAR_CLEAR_ALL, "00000000"})));
}

}  // namespace
