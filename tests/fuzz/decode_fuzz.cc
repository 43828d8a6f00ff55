// bootvarctl decode on any bytes: the input is a capture file, pcap or
// pcapng, after one steering byte. The file is read whole, and every record
// decoded and paired with its request; the first records are printed as
// lines, or as JSON objects when the steering byte says so, and the file is
// read again as one that grows by a few bytes at a time when it says that.
// Besides memory safety and the absence of overflows, it checks that a line
// or a JSON object holds no byte that a terminal obeys and no character
// that hides or reorders text or ends a line, that what the decoder calls
// malformed is said, that a time shows its microseconds as six digits, that
// a reply is paired only with an earlier request, and that the growing file
// gives the same records as the whole one.
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "common/capture/capture_file.h"
#include "common/capture/decode.h"
#include "common/capture/decode_output.h"
#include "tools/bootvarctl/report.h"
#include "tests/fuzz/verdict.h"

namespace {

using namespace bvdecode;
using fz::check;

// Whether `s` holds a control character, DEL, or one of the characters
// that hide or reorder text or end a line: the C1 controls, U+200B to
// U+200F, U+2028 to U+202E, U+2060 to U+206F and U+FEFF. A check, not
// code under test: it guides nothing, and is left out of the coverage.
__attribute__((no_sanitize("coverage"))) bool shows_something_hidden(const std::string &s) {
    const auto *b = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size(); ++i) {
        if (b[i] < 0x20 || b[i] == 0x7F) return true;
        if (i + 1 < s.size() && b[i] == 0xC2 && b[i + 1] >= 0x80 && b[i + 1] <= 0x9F) return true;
        if (i + 2 < s.size() && b[i] == 0xE2 &&
            ((b[i + 1] == 0x80 && ((b[i + 2] >= 0x8B && b[i + 2] <= 0x8F) ||
                                   (b[i + 2] >= 0xA8 && b[i + 2] <= 0xAE))) ||
             (b[i + 1] == 0x81 && b[i + 2] >= 0xA0 && b[i + 2] <= 0xAF)))
            return true;
        if (i + 2 < s.size() && b[i] == 0xEF && b[i + 1] == 0xBB && b[i + 2] == 0xBF) return true;
    }
    return false;
}

// A record as the whole file gave it: its bytes lie in the input.
struct Taken {
    std::span<const uint8_t> bytes;
    Time time;
};

}  // namespace

// The steering byte: bit 0, read the file again as it grows; bit 1, JSON
// objects rather than lines; the rest, how many bytes it grows by.
constexpr unsigned kGrowing = 1, kJson = 2;
// Records printed of an input: more would only repeat what the first ones
// reach, at the cost of fewer runs.
constexpr uint64_t kPrinted = 8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned steer = data[0];
    const std::span<const uint8_t> file(data + 1, size - 1);

    CaptureFile whole;
    Pairing pairing;
    std::vector<Taken> taken;
    size_t at = 0;
    for (uint64_t number = 1;; ++number) {
        Record r;
        size_t used = 0;
        const CaptureFile::Step step = whole.next(file.subspan(at), used, r);
        check(used <= file.size() - at, "a step took more bytes than it was handed");
        at += used;
        if (step != CaptureFile::Step::record) {
            check(step == CaptureFile::Step::more || !whole.what().empty(),
                  "a fault without words");
            break;
        }
        check(r.time.usec < 1000000, "microseconds beyond a second");
        if (steer & kGrowing) taken.push_back({r.bytes, r.time});

        const Message m = decode_record(r);
        const auto pair = pairing.see(number, r.time, m);
        if (pair)
            check(m.response && pair->request < number, "a pair of a reply with an earlier request");
        if (number > kPrinted) continue;

        if (!(steer & kJson)) {
            const std::string line = text_line(number, r.time, m, pair);
            check(!shows_something_hidden(line), "a line shows what a terminal obeys or hides text");
            // (A text from the wire may say "malformed" too: only one way holds.)
            check(m.problems.empty() || line.find("; malformed: ") != std::string::npos ||
                      (!m.header_read && line.find(" malformed: ") != std::string::npos),
                  "the line tells of the problems");
            const size_t dot = line.find('.');
            check(dot != std::string::npos && dot + 7 <= line.size() && line[dot + 7] == ' ',
                  "a time's microseconds as six digits");
            continue;
        }
        const std::string json = bvctl::json_line(json_of(number, r.time, m, pair));
        check(!shows_something_hidden(json), "a JSON line shows what a terminal obeys or hides text");
        check(nlohmann::json::accept(json), "a JSON object that does not parse");
        // No text from the wire holds the key: its quotes are escaped.
        check((json.rfind(",\"malformed\":[") != std::string::npos) == !m.problems.empty(),
              "the object tells of problems exactly when there are some");
    }

    if (!(steer & kGrowing)) return 0;
    // The same file, growing by a few bytes at a time: the same records,
    // each taken once it is whole.
    const size_t grow = (steer >> 2) + 1;
    CaptureFile growing;
    size_t have = 0, read = 0, n = 0;
    for (;;) {
        Record r;
        size_t used = 0;
        const CaptureFile::Step step =
            growing.next(file.subspan(read, have - read), used, r);
        read += used;
        if (step == CaptureFile::Step::record) {
            check(n < taken.size(), "more records from the growing file");
            if (n < taken.size()) {
                check(r.bytes.data() == taken[n].bytes.data() &&
                          r.bytes.size() == taken[n].bytes.size() &&
                          r.time.sec == taken[n].time.sec && r.time.usec == taken[n].time.usec,
                      "another record from the growing file");
            }
            ++n;
            continue;
        }
        if (step == CaptureFile::Step::fault || have == file.size()) break;
        have = std::min(file.size(), have + grow);
    }
    check(n == taken.size(), "fewer records from the growing file");
    return 0;
}
