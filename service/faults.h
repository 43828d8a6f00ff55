// Faults that bootvard injects into its answers, for the tests of its
// users: a late answer, a status of one's choosing, or no answer at all,
// optionally only for one opcode or one TLV type. They come from the command
// line or from a control file that is read again before every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/store/store.h"
#include "service/wire.h"

namespace bvd {

struct Faults {
    uint32_t delay_ms = 0;                 // answer this much later
    bool drop = false;                     // do not answer
    std::optional<uint32_t> hdr_status;    // see apply_status
    std::optional<uint32_t> tlv_status;
    std::optional<uint32_t> only_opcode;   // only requests of this opcode
    std::optional<uint16_t> only_type;     // only boot-variable requests of this TLV type
    bool operator==(const Faults &) const = default;

    // Whether any fault is set at all.
    bool any() const { return delay_ms || drop || hdr_status || tlv_status; }
    // Whether they hit a request of `opcode` whose TLV type, when it has one
    // that could be read, is `type`.
    bool hit(uint32_t opcode, std::optional<uint16_t> type) const;
    // A status fault changes the answer: for a boot-variable reply
    // hdr_status becomes the message header's status and tlv_status the
    // TLV's; for clear-all and the autocopy status, hdr_status becomes the
    // answer word (each in its own byte order).
    bool changes_status(uint32_t opcode) const;
    void apply_status(uint32_t opcode, Bytes &reply) const;
};

// The control file's form, a JSON object whose keys are all optional, each
// given once:
//   {"delay_ms": 200, "drop": false, "hdr_status": 5, "tlv_status": 7,
//    "opcode": 2777, "type": 3}
// Either the faults or the reason the text is not a control file, with its
// place.
std::variant<Faults, std::string> parse_control(std::string_view text);

// The largest control file read; a larger one is refused unread.
inline constexpr size_t kMaxControlSize = 64u << 10;

// The control file, looked at before every request and parsed again only
// when it changed: a look is one stat() while the file's identity (device,
// inode, size, modification and change time) stays as it was when it was
// last read, and a read whose bytes are the ones parsed last is not parsed
// again. A file modified less than a second before it was read is read
// again at the next look, so that an edit within the clock's granularity
// is never missed.
class Control {
  public:
    explicit Control(std::string path) : path_(std::move(path)) {}
    // The faults in force: the control file's when it exists and is valid,
    // otherwise `fallback`. `problem` tells, when it changed since the last
    // call, why the file was not used ("" when it is used again or gone).
    const Faults &current(const Faults &fallback, std::optional<std::string> &problem);
    // How often a text was parsed, for the tests of that work.
    size_t parses() const { return parses_; }

  private:
    std::string path_;
    Faults faults_;
    bool use_ = false;
    std::string problem_;
    // What was read last: its identity and text, and whether it may change
    // without its identity showing it.
    bool looked_ = false;
    bvstore::FileId seen_;
    bool recent_ = false;
    std::string text_;
    bool parsed_ = false;  // text_ is what faults_ and problem_ came from
    size_t parses_ = 0;
};

}  // namespace bvd
