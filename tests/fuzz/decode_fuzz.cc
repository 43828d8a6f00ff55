// bootvarctl decode on any bytes: the input is a run of records, each a
// 2-byte length, a byte that may make the record announce more bytes than it
// holds, and the record's bytes (a capture header and a message). Every
// record is decoded, paired and printed both ways. Besides memory safety it
// checks that a line holds no byte that a terminal would obey (texts are
// escaped), that every JSON object parses back, and that what the decoder
// calls malformed is said in both.
#include <nlohmann/json.hpp>
#include <string>

#include "decode.h"
#include "decode_output.h"
#include "input.h"
#include "report.h"
#include "verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace bvctl::decode;
    fz::Input in(data, size);
    Pairing pairing;
    for (uint64_t number = 1; in.rest_size() > 0; ++number) {
        size_t len = in.u16();
        const bool cut = (in.u8() & 1) != 0;
        if (len > in.rest_size()) len = in.rest_size();
        const std::span<const uint8_t> record(in.rest(), len);
        for (size_t i = 0; i < len; ++i) in.u8();
        const Message m = decode(record, static_cast<uint32_t>(len + (cut ? 7 : 0)));
        const Time t{static_cast<int64_t>(number), static_cast<uint32_t>(number % 1000000)};
        const auto pair = pairing.see(number, t, m);

        const std::string line = text_line(number, t, m, pair);
        for (unsigned char c : line)
            fz::check(c >= 0x20 && c != 0x7F, "a raw control byte in a line");
        // (A text from the wire may say "malformed" too: only one way holds.)
        fz::check(m.problems.empty() || line.find("malformed: ") != std::string::npos,
                  "the line tells of the problems");

        const auto j = nlohmann::ordered_json::parse(bvctl::json_line(json_of(number, t, m, pair)),
                                                     nullptr, false);
        fz::check(!j.is_discarded(), "a JSON object that does not parse");
        fz::check(j.contains("malformed") == !m.problems.empty(),
                  "the object tells of problems exactly when there are some");
        if (pair)
            fz::check(m.response && pair->request < number,
                      "a pair of a reply with an earlier request");
    }
    return 0;
}
