// Fault settings: matching, applying, and the control file.
#include "service/faults.h"

#include <bootvar.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/store/json_reader.h"
#include "common/store/store.h"

namespace bvd {

namespace {

constexpr size_t kHdrRetCode = offsetof(bootvar_msg_hdr, ret_code);
// A file modified this recently when it was read is read again at the next
// look, whatever its identity says.
constexpr time_t kRecentSeconds = 1;
// The TLV header follows the message header, so its field's offset is counted from the start of
// the reply.
constexpr size_t kTlvRetCode = BOOTVAR_MSG_HDR_LEN + offsetof(bootvar_tlv_hdr, ret_code);

// Reads the control text, a flat object, straight into the faults.
class ControlReader final : public bvstore::JsonReader {
  public:
    Faults faults;

  private:
    // Each key is one bit, so seen_ can hold the set of keys met: delay_ms and opcode make 1 | 16
    // = 17, and a second opcode is caught because 17 & 16 is not zero.
    enum Key : unsigned { kDelay = 1, kDrop = 2, kHdr = 4, kTlv = 8, kOpcode = 16, kType = 32 };

    // A number from 0 to max, or a fault that says so.
    std::optional<uint32_t> number(const bvstore::Scalar &v, const char *name, uint64_t max = 0xFFFFFFFFull) {
        // Checked before any narrowing: a type of 70000 is refused here, where the cast to 16 bits
        // would have made it 4464.
        if (v.kind != bvstore::Scalar::Kind::Unsigned || v.number > max) {
            fail(std::string(name) + " is a number from 0 to " + std::to_string(max));
            return std::nullopt;
        }
        return static_cast<uint32_t>(v.number);
    }

    void scalar(bvstore::Scalar v) override {
        // A bare value such as 5 has no key; key_ still holds its initial kDelay then, and the
        // value would be taken for delay_ms.
        if (depth_ == 0) return fail("the control file is a JSON object");
        switch (key_) {
        case kDelay:
            if (auto n = number(v, "delay_ms")) faults.delay_ms = *n;
            break;
        case kDrop:
            if (v.kind != bvstore::Scalar::Kind::Boolean) return fail("drop is true or false");
            faults.drop = v.boolean;
            break;
        case kHdr:
            if (auto n = number(v, "hdr_status")) faults.hdr_status = *n;
            break;
        case kTlv:
            if (auto n = number(v, "tlv_status")) faults.tlv_status = *n;
            break;
        case kOpcode:
            if (auto n = number(v, "opcode")) faults.only_opcode = *n;
            break;
        case kType:
            if (auto n = number(v, "type", 0xFFFF)) faults.only_type = static_cast<uint16_t>(*n);
            break;
        }
    }

    void open(bool object) override {
        // Just the outermost object is let in, so depth_ never exceeds 1 and arrays and nested
        // objects are refused.
        if (depth_ == 0 && object) {
            ++depth_;
            return;
        }
        fail(depth_ == 0 ? "the control file is a JSON object" : "every value is a number or true or false");
    }

    void key_of(std::string &key) override {
        static constexpr std::pair<std::string_view, Key> kKeys[] = {
            {"delay_ms", kDelay}, {"drop", kDrop},     {"hdr_status", kHdr},
            {"tlv_status", kTlv}, {"opcode", kOpcode}, {"type", kType},
        };
        for (auto [name, k] : kKeys) {
            if (key != name) continue;
            if (seen_ & k) return fail("given twice (each key may appear once)");
            seen_ |= k;
            key_ = k;
            return;
        }
        fail("unknown key \"" + key + "\"");
    }

    void close() override { --depth_; }

    int depth_ = 0;
    unsigned seen_ = 0;
    Key key_ = kDelay;
};

}  // namespace

bool Faults::hit(uint32_t opcode, std::optional<uint16_t> type) const {
    if (only_opcode && *only_opcode != opcode) return false;
    // A type filter also rules out every other opcode. A request whose type could not be read has
    // an empty `type`, which differs from any set only_type and is not hit.
    if (only_type && (opcode != MTS_OPC_BOOTVAR || type != only_type)) return false;
    return true;
}

// Keep the cases in step with apply_status: a tlv_status alone changes nothing but a boot-variable
// reply.
bool Faults::changes_status(uint32_t opcode) const {
    if (opcode == MTS_OPC_BOOTVAR) return hdr_status || tlv_status;
    return opcode == MTS_OPC_BOOTVAR_CLEAR_ALL || opcode == MTS_OPC_AUTOCOPY_STATUS
               ? hdr_status.has_value()
               : false;
}

void Faults::apply_status(uint32_t opcode, Bytes &reply) const {
    switch (opcode) {
    case MTS_OPC_BOOTVAR:
        // Every boot-variable reply carries both headers.
        if (reply.size() < BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN) return;
        if (hdr_status) put_be32(reply, kHdrRetCode, *hdr_status);
        if (tlv_status) put_be32(reply, kTlvRetCode, *tlv_status);
        break;
    case MTS_OPC_BOOTVAR_CLEAR_ALL:
        if (hdr_status && reply.size() >= sizeof(uint32_t)) put_be32(reply, 0, *hdr_status);
        break;
    case MTS_OPC_AUTOCOPY_STATUS:
        // Host order here, network order for clear-all: on a little-endian machine a status of 5
        // is sent as 05 00 00 00 here and as 00 00 00 05 there.
        if (hdr_status && reply.size() >= sizeof(uint32_t)) put_host32(reply, 0, *hdr_status);
        break;
    default:
        break;
    }
}

std::variant<Faults, std::string> parse_control(std::string_view text) {
    ControlReader reader;
    // Values read before the fault are dropped with the reader, so a bad text never takes effect
    // in part.
    if (auto fault = bvstore::read_json(text, reader)) return fault->describe();
    return reader.faults;
}

const Faults &Control::current(const Faults &fallback, std::optional<std::string> &problem) {
    const bvstore::FileId before = bvstore::identify(path_);
    if (looked_ && !recent_ && before.untouched(seen_)) return use_ ? faults_ : fallback;
    looked_ = true;
    std::string text, why;
    bvstore::FileId id;
    std::string now;
    const int err = bvstore::read_file(path_, kMaxControlSize, text, id, why);
    // After a failed read the identity from before it is kept, so the failure too is not retried
    // while the file stays untouched.
    seen_ = err == 0 ? id : before;
    // Timestamps come from a clock of coarse steps: an edit made soon after
    // this one may leave the identity as it is.
    struct timespec clock;
    ::clock_gettime(CLOCK_REALTIME, &clock);
    // Whole seconds are compared: a file modified at second 100 counts as recent when read during
    // second 101, but not during 102. One dated in the future stays recent until the clock has
    // passed it.
    recent_ = seen_.exists && seen_.mtime.tv_sec + kRecentSeconds >= clock.tv_sec;
    if (err == 0) {
        // parsed_ tells an empty file from nothing parsed yet, as text_ is empty in both cases.
        if (!parsed_ || text != text_) {
            ++parses_;
            auto parsed = parse_control(text);
            use_ = std::holds_alternative<Faults>(parsed);
            if (use_) faults_ = std::get<Faults>(parsed);
            else now = path_ + ": " + std::get<std::string>(parsed);
            // A text that failed to parse is remembered as well, so the same bad bytes are parsed
            // once and their message is taken from problem_.
            text_ = std::move(text);
            parsed_ = true;
        } else {
            now = use_ ? "" : problem_;
        }
    } else {
        use_ = false;
        // problem_ is about to hold the read error or nothing, so the same text must be parsed
        // again when the file comes back.
        parsed_ = false;
        if (err != ENOENT) now = path_ + ": " + why;
    }
    // `problem` is written on a change alone, so a caller that passes it empty can report each
    // problem once.
    if (now != problem_) {
        problem_ = now;
        problem = now;
    }
    return use_ ? faults_ : fallback;
}

}  // namespace bvd
