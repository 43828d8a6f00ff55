// Captured messages as bootvarctl decode prints them: one line of text or
// one JSON object each, every reply paired with its request.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/capture/capture_file.h"
#include "common/capture/decode.h"

namespace bvdecode {

// The request that a reply answers, as the capture holds it.
struct Pair {
    uint64_t request = 0;               // its number in the capture
    // The time from it to the reply, when 64 bits of microseconds since 1970
    // hold both times and the difference; none: out of range.
    std::optional<int64_t> latency_us;
};

// Remembers the requests of a capture until their replies come: a reply
// answers the request of its opcode and token that went the other way
// between the same two queues. At most kRemembered requests wait; beyond
// that the oldest is forgotten.
class Pairing {
  public:
    static constexpr size_t kRemembered = 65536;

    // A reply's request, when the capture holds it; nothing for a request,
    // which is remembered (unless it was never sent).
    std::optional<Pair> see(uint64_t number, Time t, const Message &m);

  private:
    // opcode, token, requester node and SAP, responder node and SAP
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
    struct Request {
        uint64_t number;
        Time time;
    };
    std::map<Key, Request> waiting_;
    std::deque<std::pair<Key, uint64_t>> order_;  // oldest first
};

// One word of what a line says of a message: a name and its value
// (`type=2 (is-set)`), or a value alone (`4 bytes`).
struct Word {
    std::string name;  // empty for a value shown alone
    std::string value;
    friend bool operator==(const Word &, const Word &) = default;
};

// What a line says of a message, part by part, without the record's number
// and time, which concern the capture rather than the message: decode's
// line is made of these words, and bootvard's log names a request by them.
// Texts are quoted and escaped as the line shows them.
struct Words {
    bool header = false;          // the capture header was read; without it there are only notes
    const char *direction = "";   // "sent" or "received"
    std::string from, to;         // the queues, node:SAP ("0x00000011:40000")
    std::string operation;        // the opcode's name, or "opcode 4242"
    const char *role = "";        // "request" or "reply"
    std::vector<Word> fields;     // the token (and the size, for an opcode not known), the TLV
                                  // type, the statuses, the record's fields
    std::vector<std::string> notes;  // "not sent: ...", "reply to #1 after 250 us", "reply to
                                     // #1 after a time out of range", "its request is not in
                                     // the capture", "malformed: ..."
};

Words words(const Message &m, const std::optional<Pair> &pair);

// The words as a line shows them, appended to `line`, each note after "; "
// (except one that starts it):
//   received 0x00000011:40000 -> 0xFE000000:80 boot-variable request token=0x1A2B3C4D
//   type=2 (is-set) name="BOOT" selector=0; malformed: TLV type 9 is none of 1 to 6
void append_words(std::string &line, const Words &w);

// One line, without its newline: the record's number and time, then the
// message's words:
//   #2 12:00:00.000350 received 0xFE000000:80 -> 0x00000011:40000 boot-variable reply
//   token=0x1A2B3C4D type=2 (is-set) status=0x00000000 (BOOTVAR_OK) ... is_set=1;
//   reply to #1 after 250 us
// Times are local (UTC beyond the dates that the C library can convert);
// texts are quoted and escaped.
std::string text_line(uint64_t number, Time t, const Message &m, const std::optional<Pair> &pair);

// The same as a JSON object, the fields under the record's own names, each
// code as its number, _hex, _name and _text, and the time in UTC (ISO 8601,
// the year signed when it has more than four digits or is negative).
nlohmann::ordered_json json_of(uint64_t number, Time t, const Message &m,
                               const std::optional<Pair> &pair);

}  // namespace bvdecode
