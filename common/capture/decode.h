// The decoding of one captured message: the record's bytes in, what the
// message says out. No I/O and no state, so that any bytes at all can be
// handed to it (the fuzz target does); a message that is malformed says so
// in its problems and is decoded as far as its bytes go.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bvdecode {

// One field of a message, under the name of the record's field.
struct Field {
    std::string name;
    bool is_text = false;
    uint32_t number = 0;  // a number's value
    std::string text;     // a text's bytes, up to its NUL (or its whole area when it has none)
    bool hex = false;     // a number better shown in hexadecimal (the query's magic)
};

struct Message {
    // The capture header: how the capturing process saw the message.
    bool header_read = false;  // false: too short for its capture header; nothing else is known
    bool sent = false;
    uint32_t src_node = 0, src_sap = 0, dst_node = 0, dst_sap = 0;
    uint32_t opcode = 0, token = 0;
    bool response = false;
    uint16_t send_error = 0;   // the errno of a send that failed: the message never left
    uint32_t size = 0;         // the message bytes the record holds

    // What the message says.
    std::optional<uint32_t> status;      // the message header's, or the answer word of clear-all
                                         // and of the software-identifier lookup
    std::optional<uint32_t> tlv_status;
    std::optional<uint16_t> type;        // the TLV type
    std::vector<Field> fields;           // in the record's order
    std::vector<std::string> problems;   // why it is malformed; empty when it is not
};

// `record` is what a capture record holds (the capture header, then the
// message); `orig_len` the length that the record says the message had.
Message decode(std::span<const uint8_t> record, uint32_t orig_len);

// What is wrong with a message or a file, in the words that printf makes
// of `format` (at most 255 characters).
std::string said(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "boot-variable", "clear-all", "autocopy-status", "software-identifier", or
// null for an opcode of no request of the boot-variable service.
const char *opcode_name(uint32_t opcode);
// "get-uri" ... "query", as bootvarctl's subcommands; null for another type.
const char *type_name(uint16_t type);

}  // namespace bvdecode
