// Decoding of captured messages. Every read is bounded by the bytes the
// record holds; what a message announces (payload_len, the TLV's len) is
// compared with that and only then believed.
#include "common/capture/decode.h"

#include <bootvar.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <bvinfo.h>
#include <mts_capture.h>

#include "common/codes/record_table.h"
#include "common/codes/tlv_table.h"

namespace bvdecode {

namespace {

using In = std::span<const uint8_t>;

constexpr size_t kHdrLen = BOOTVAR_MSG_HDR_LEN;
constexpr size_t kTlvHdrLen = BOOTVAR_TLV_HDR_LEN;
// Offset of the TLV's record from the start of the message: it follows both headers, so a message
// shorter than this has no whole TLV header.
constexpr size_t kPayloadAt = kHdrLen + kTlvHdrLen;
// One byte of the area is kept for the NUL, so a name that travels without one is limited to the
// same length.
constexpr size_t kNameMax = BOOTVAR_NAME_AREA - 1;
constexpr size_t kWord = sizeof(uint32_t);
constexpr size_t kSwidMax = BOOTVAR_TEXT_AREA - 1;  // the longest identifier the info library takes

// Reads four bytes without checking, so the caller must have established that at + 4 <= b.size().
// Each byte is widened to 32 unsigned bits before its shift; as a promoted int, a top byte of 0x80
// or more would not fit after << 24. Bytes 00 00 01 02 give 258.
uint32_t be32(In b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint16_t be16(In b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// The words that travel in the order of the platform, which is little-endian.
uint32_t le32(In b, size_t at) {
    return uint32_t{b[at + 3]} << 24 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 1]} << 8 | b[at];
}

// Built from pointer and length, so a NUL among the bytes is kept rather than ending the text.
std::string bytes_text(In b) {
    return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

Field number(const char *name, uint32_t v, bool hex = false) {
    Field f;
    f.name = name;
    f.number = v;
    f.hex = hex;
    return f;
}

Field text(const char *name, std::string t) {
    Field f;
    f.name = name;
    f.is_text = true;
    f.text = std::move(t);
    return f;
}

// The fields of a type's record that lie whole within `body`, in the
// record's order: a request's that the request fills, a reply's that either
// fills. The type's name and the record's length are the table's
// (bvcodes::kTlvTypes).
void record_fields(uint16_t type, In body, bool reply, Message &m) {
    using bvcodes::Filled;
    for (const bvcodes::RecordField &f : bvcodes::kRecordFields) {
        // The table holds the rows of all types together, so rows of other types are passed over
        // here, as are those that neither side fills.
        if (f.type != type || f.filled == Filled::none) continue;
        if (!reply && f.filled != Filled::request) continue;
        const size_t at = f.at, size = f.size;
        // A field cut short by the end of the body is left out whole: one at 4 of size 4 needs 8
        // bytes, and a body of 7 skips it. The loop goes on, since a later row may still fit.
        if (at + size > body.size()) continue;
        switch (f.kind) {
        case bvcodes::FieldKind::text: {
            In area = body.subspan(at, size);
            // The search stops at the end of the field's own area, so a missing NUL cannot make
            // the text run on into the next field.
            const void *nul = std::memchr(area.data(), 0, area.size());
            const size_t n =
                nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - area.data())
                    : area.size();
            if (!nul) m.problems.push_back(said("%s has no NUL in its %zu bytes", f.key, size));
            m.fields.push_back(text(f.key, bytes_text(area.first(n))));
            break;
        }
        // The bound checked above is the row's size, while be32 and le32 read four bytes, so a row
        // of either kind needs a size of at least 4.
        case bvcodes::FieldKind::be32:
            m.fields.push_back(number(f.key, be32(body, at)));
            break;
        case bvcodes::FieldKind::host32: {
            // The host's order is the platform's, which is little-endian.
            const uint32_t magic = le32(body, at);
            // The magic passes in either byte order, so a query from a host of the opposite order
            // is not reported. The field below keeps the value as read here, unswapped.
            if (magic != BOOTVAR_QUERY_MAGIC && __builtin_bswap32(magic) != BOOTVAR_QUERY_MAGIC)
                m.problems.push_back(said("magic 0x%08X of the query record, not 0x%08X", magic,
                                          BOOTVAR_QUERY_MAGIC));
            m.fields.push_back(number(f.key, magic, true));
            break;
        }
        }
    }
}

// Opcode 2777: the message header, one TLV and its record.
void boot_variable(In msg, Message &m) {
    const size_t size = msg.size();
    // Nothing has been read yet, so a message this short leaves the status, the type and the
    // fields unset.
    if (size < kHdrLen) {
        m.problems.push_back(
            said("%zu bytes, shorter than the %zu-byte message header", size, kHdrLen));
        return;
    }
    const uint32_t magic = be32(msg, offsetof(bootvar_msg_hdr, magic));
    const uint16_t version = be16(msg, offsetof(bootvar_msg_hdr, version));
    const uint16_t hdr_len = be16(msg, offsetof(bootvar_msg_hdr, hdr_len));
    const uint32_t payload_len = be32(msg, offsetof(bootvar_msg_hdr, payload_len));
    // Set before every later return, so the dereference of m.status further down always finds a
    // value.
    m.status = be32(msg, offsetof(bootvar_msg_hdr, ret_code));
    if (magic != BOOTVAR_MSG_MAGIC)
        m.problems.push_back(said("magic 0x%08X, not 0x%08X", magic, BOOTVAR_MSG_MAGIC));
    if (version != BOOTVAR_MSG_VERSION)
        m.problems.push_back(said("version %u, not %u", version, BOOTVAR_MSG_VERSION));
    if (hdr_len != BOOTVAR_MSG_HDR_LEN)
        m.problems.push_back(said("hdr_len %u, not %u", hdr_len, BOOTVAR_MSG_HDR_LEN));
    // The subtraction cannot wrap, because shorter messages have already returned. Like the header
    // checks above, a mismatch is noted and decoding continues with the bytes really present.
    if (payload_len != size - kHdrLen)
        m.problems.push_back(said("payload_len %u, but %zu bytes follow the message header",
                                  payload_len, size - kHdrLen));
    if (size < kPayloadAt) {
        // A message that ends right after its header and announces less than a TLV header gets no
        // complaint here: with payload_len 0 it is merely empty. A partial TLV header, or a
        // payload_len that promises a whole one, is reported.
        if (size > kHdrLen || payload_len >= kTlvHdrLen)
            m.problems.push_back(
                said("no TLV header: %zu of its %zu bytes", size - kHdrLen, kTlvHdrLen));
        return;
    }
    In tlv = msg.subspan(kHdrLen);
    const uint16_t type = be16(tlv, offsetof(bootvar_tlv_hdr, type));
    const uint16_t len = be16(tlv, offsetof(bootvar_tlv_hdr, len));
    m.type = type;
    m.tlv_status = be32(tlv, offsetof(bootvar_tlv_hdr, ret_code));
    // Tested first because the unsigned subtraction in the next condition would wrap for a
    // payload_len below the TLV header's length.
    if (payload_len < kTlvHdrLen)
        m.problems.push_back(said("payload_len %u leaves no room for the TLV header", payload_len));
    else if (payload_len - kTlvHdrLen != len)
        m.problems.push_back(said("TLV len %u, but payload_len leaves %u bytes for it", len,
                                  static_cast<unsigned>(payload_len - kTlvHdrLen)));
    const size_t after = size - kPayloadAt;
    if (len > after)
        m.problems.push_back(said("TLV len %u, but %zu bytes follow the TLV header", len, after));
    // m.type is already set, so an unknown type is still shown by its number, though without
    // fields, as no row describes its record.
    const bvcodes::TlvType *row = bvcodes::tlv_type(type);
    if (!row) {
        m.problems.push_back(said("TLV type %u is none of 1 to %u", type, bvcodes::kTlvMax));
        return;
    }
    // A reply with a header status answers the whole request: its TLV says
    // nothing more, and may be empty.
    const bool refused = m.response && *m.status != 0;
    // Only a record that is too short is reported; a len above the row's passes this check. Bytes
    // missing from a reply with a nonzero header status are not counted as a fault.
    if (len < row->len && !refused)
        m.problems.push_back(said("TLV len %u, shorter than the %u bytes of the %s record", len,
                                  row->len, row->name));
    // The body is the smaller of what the TLV claims and what is there: len 40 with 24 bytes after
    // the header gives 24, len 8 with the same 24 gives 8. record_fields then drops the fields
    // that reach past it.
    record_fields(type, msg.subspan(kPayloadAt, std::min<size_t>(len, after)), m.response, m);
}

// Opcode 2779: a request with no data; the answer is one status word.
void clear_all(In msg, Message &m) {
    if (!m.response) {
        if (!msg.empty())
            m.problems.push_back(
                said("a clear-all request carries no data, this one %zu bytes", msg.size()));
        return;
    }
    // The status is taken from the first word even when the size is wrong: 6 bytes give a status
    // and a problem, 2 bytes just the problem.
    if (msg.size() >= kWord) m.status = be32(msg, 0);
    if (msg.size() != kWord)
        m.problems.push_back(
            said("%zu bytes, where the answer is one 4-byte status word", msg.size()));
}

// Opcode 2754: the answer is one word, 1 while an autocopy is in progress,
// in the platform's byte order.
void autocopy_status(In msg, Message &m) {
    if (!m.response) return;
    if (msg.size() >= kWord) m.fields.push_back(number("value", le32(msg, 0)));
    if (msg.size() != kWord)
        m.problems.push_back(said("%zu bytes, where the answer is one 4-byte word", msg.size()));
}

// A text that travels with no area and no NUL, its length the message's:
// every byte of it is shown, a NUL too.
void counted_text(const char *name, In b, size_t min, size_t max, Message &m) {
    // Added before the checks, so a text of the wrong length is still shown beside the problem
    // that names it.
    m.fields.push_back(text(name, bytes_text(b)));
    if (b.size() < min || b.size() > max)
        m.problems.push_back(said("%s of %zu bytes, not %zu to %zu", name, b.size(), min, max));
    // An empty span may have a null data pointer, which memchr must not be given even for a length
    // of zero.
    if (!b.empty() && std::memchr(b.data(), 0, b.size()))
        m.problems.push_back(said("%s has a NUL inside", name));
}

// Opcode 2791: the request is the variable name's bytes; the answer a status
// word and, for status 0, the software identifier's bytes.
void software_identifier(In msg, Message &m) {
    if (!m.response) {
        counted_text("name", msg, 1, kNameMax, m);
        return;
    }
    if (msg.size() < kWord) {
        m.problems.push_back(said("%zu bytes, shorter than the 4-byte status word", msg.size()));
        return;
    }
    m.status = be32(msg, 0);
    // The minimum is 0, unlike the name's 1, so a reply that is a bare status word is well formed
    // and yields an empty swid. The text is decoded whatever the status says.
    counted_text("swid", msg.subspan(kWord), 0, kSwidMax, m);
}

}  // namespace

// vsnprintf cuts longer text at 255 characters and still ends it with a NUL. The return builds a
// std::string from the local buffer, so the caller gets its own copy.
std::string said(const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

const char *opcode_name(uint32_t opcode) {
    switch (opcode) {
    case MTS_OPC_BOOTVAR: return "boot-variable";
    case MTS_OPC_BOOTVAR_CLEAR_ALL: return "clear-all";
    case MTS_OPC_AUTOCOPY_STATUS: return "autocopy-status";
    case BVINFO_OPC_SWID: return "software-identifier";
    default: return nullptr;
    }
}

const char *type_name(uint16_t type) {
    const bvcodes::TlvType *row = bvcodes::tlv_type(type);
    return row ? row->name : nullptr;
}

// Works from the outside in: the record's length, the capture header, then the message by its
// opcode. The two early returns leave header_read false, which tells the printing code to show
// nothing but the problems.
Message decode(std::span<const uint8_t> record, uint32_t orig_len) {
    Message m;
    // Either mismatch is noted without stopping; all later bounds come from record.size(), and
    // orig_len is not used again.
    if (orig_len > record.size())
        m.problems.push_back(
            said("the capture holds %zu of the record's %u bytes", record.size(), orig_len));
    else if (orig_len < record.size())
        m.problems.push_back(said("the record holds %zu bytes, more than the %u it says it had",
                                  record.size(), orig_len));
    if (record.size() < MTS_CAPTURE_HDR_LEN) {
        m.problems.push_back(said("a record of %zu bytes, shorter than its %u-byte capture header",
                                  record.size(), MTS_CAPTURE_HDR_LEN));
        return m;
    }
    const unsigned version = record[offsetof(mts_capture_hdr, version)];
    const unsigned direction = record[offsetof(mts_capture_hdr, direction)];
    const uint16_t hdr_len = be16(record, offsetof(mts_capture_hdr, hdr_len));
    // A header longer than the known one is accepted and its extra bytes are skipped by the
    // subspan below. The upper bound keeps that subspan within the record; a hdr_len equal to the
    // record's size leaves an empty message.
    if (hdr_len < MTS_CAPTURE_HDR_LEN || hdr_len > record.size()) {
        m.problems.push_back(
            said("a capture header of %u bytes in a record of %zu", hdr_len, record.size()));
        return m;
    }
    m.header_read = true;
    if (version != MTS_CAPTURE_VERSION)
        m.problems.push_back(
            said("capture header version %u, not %u", version, MTS_CAPTURE_VERSION));
    if (direction > MTS_CAPTURE_SENT)
        m.problems.push_back(said("direction %u, neither 0 (received) nor 1 (sent)", direction));
    // A direction of neither value leaves this false, so such a message is presented as received,
    // with the problem above beside it.
    m.sent = direction == MTS_CAPTURE_SENT;
    m.src_node = be32(record, offsetof(mts_capture_hdr, src_node));
    m.src_sap = be32(record, offsetof(mts_capture_hdr, src_sap));
    m.dst_node = be32(record, offsetof(mts_capture_hdr, dst_node));
    m.dst_sap = be32(record, offsetof(mts_capture_hdr, dst_sap));
    m.opcode = be32(record, offsetof(mts_capture_hdr, opcode));
    m.token = be32(record, offsetof(mts_capture_hdr, token));
    // Must be set before the switch: the decoders of the single opcodes read m.response to choose
    // between request and reply layouts. Other flag bits are ignored.
    m.response = (be16(record, offsetof(mts_capture_hdr, flags)) & MTS_CAPTURE_FLAG_RESPONSE) != 0;
    m.send_error = be16(record, offsetof(mts_capture_hdr, error));

    In msg = record.subspan(hdr_len);
    m.size = static_cast<uint32_t>(msg.size());
    // An opcode without a case adds no problem and no fields; the capture header's values and the
    // size are all that is reported of it.
    switch (m.opcode) {
    case MTS_OPC_BOOTVAR:
        boot_variable(msg, m);
        break;
    case MTS_OPC_BOOTVAR_CLEAR_ALL:
        clear_all(msg, m);
        break;
    case MTS_OPC_AUTOCOPY_STATUS:
        autocopy_status(msg, m);
        break;
    case BVINFO_OPC_SWID:
        software_identifier(msg, m);
        break;
    default:
        break;
    }
    return m;
}

}  // namespace bvdecode
