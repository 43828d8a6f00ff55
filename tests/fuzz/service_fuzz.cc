// The service's request handling on any request bytes of any opcode,
// against a fixed store. Besides memory safety it checks that the service
// either drops a request of an opcode it does not serve or answers with a
// well-formed reply: a boot-variable reply of the request's type whose
// lengths agree with each other and with its type, whose texts end inside
// their areas, whose statuses are the service's own, and whose payload is
// zero when its status is not 0; a clear-all or autocopy answer of one word;
// a software-identifier answer of a status and, on success, the store's
// identifier of the variable named.
#include <cstring>
#include <span>
#include <string>

#include <bootvar.h>
#include <bvinfo.h>
#include "service/handler.h"
#include "tests/fuzz/input.h"
#include "service/status.h"
#include "tests/fuzz/verdict.h"

namespace {

using fz::check;

// The variables differ on purpose of coverage: BOOT has an identifier and URIs at 0 and 3, SYSCONF
// has a URI but no identifier set, RECOVERY has an identifier but no URI. The autocopy flag is on,
// which the autocopy check below expects as the value 1.
bvstore::Store make_store() {
    bvstore::Store s;
    s.autocopy = true;
    s.variables["BOOT"].swid = "bootimg-4.2.1";
    s.variables["BOOT"].uris[0] = "flash0:/bootimg.bin";
    s.variables["BOOT"].uris[3] = "tftp://192.0.2.10/images/bootimg.bin";
    s.variables["SYSCONF"].uris[1] = "flash1:/sysconf.txt";
    s.variables["RECOVERY"].swid = "recovery-1.4";
    return s;
}
// Must stay above kSnapshot: globals of one translation unit are initialised in the order of their
// definitions, and the snapshot is built from this store.
const bvstore::Store kStore = make_store();
const bvstore::Snapshot kSnapshot = std::get<bvstore::Snapshot>(bvstore::Snapshot::of(kStore));

// Offset of the TLV's payload. Before it, the TLV's type, length and status are read at offsets
// 16, 18 and 20.
constexpr size_t kPayloadAt = BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;

// Indexed by the type on the wire. Entry 0 and types above BOOTVAR_TLV_MAX give 0, which the
// caller rejects. BOOTVAR_TLV_MAX is the sole bound on the index, so a new type needs its entry
// here.
size_t type_len(uint16_t type) {
    static constexpr size_t kL[] = {0, 336, 72, 336, 336, 584, 12};
    return type <= BOOTVAR_TLV_MAX ? kL[type] : 0;
}

// Looks for a NUL within the area and does no bounds check of its own: the caller must have
// matched the payload's length with its type first.
bool text_in(const uint8_t *p, size_t at, size_t area) {
    return std::memchr(p + at, 0, area) != nullptr;
}

bool zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// kBadRequest is left out because it belongs to the refused form of the reply, where the message
// header carries it as well.
bool service_status(uint32_t s) {
    return s == bvd::kOk || s == bvd::kBadText || s == bvd::kUnknownVar || s == bvd::kNotSet ||
           s == bvd::kBadMagic;
}

// Goes from the outside in: size, headers, lengths, statuses, then the payload by type. Each stage
// makes the reads of the next one fall inside the reply, so the order matters.
void check_boot_variable(std::span<const uint8_t> req, const bvd::Reply &r) {
    check(r.answer, "boot-variable request not answered");
    const bvd::Bytes &b = r.bytes;
    check(b.size() >= kPayloadAt, "reply shorter than its headers");
    const uint8_t *p = b.data();
    check(fz::be32(p) == BOOTVAR_MSG_MAGIC && fz::be16(p + 4) == BOOTVAR_MSG_VERSION &&
              fz::be16(p + 6) == BOOTVAR_MSG_HDR_LEN,
          "reply header not magic, version 1, length 16");
    // The two lengths are tied to the real size separately. A type-2 reply of 96 bytes must say 80
    // here (96 - 16) and 72 in the TLV (96 - 24).
    check(fz::be32(p + 8) == b.size() - BOOTVAR_MSG_HDR_LEN, "payload_len not the bytes after it");
    check(fz::be16(p + 18) == b.size() - kPayloadAt, "TLV len not the bytes after its header");
    const uint32_t hdr_status = fz::be32(p + 12);
    const uint16_t type = fz::be16(p + 16);
    const uint16_t len = fz::be16(p + 18);
    const uint32_t tlv_status = fz::be32(p + 20);
    // A request too short to hold a TLV header has no type, and its reply is expected to carry
    // type 0.
    const uint16_t req_type = req.size() >= kPayloadAt ? fz::be16(req.data() + 16) : 0;
    check(type == req_type, "reply TLV not of the request's type");
    // A refusal repeats kBadRequest in both statuses and has an empty TLV, so together with the
    // length checks above the whole reply is just the two headers.
    if (hdr_status != bvd::kOk) {
        check(hdr_status == bvd::kBadRequest && tlv_status == bvd::kBadRequest && len == 0,
              "refused request not answered with the malformed status and an empty TLV");
        check(r.status == bvd::kBadRequest, "reported status not the reply's");
        return;
    }
    // From here on the fixed offsets into the payload are within bounds. The test for 0 rejects an
    // unknown type, whose expected length is 0 and would otherwise match an empty TLV.
    check(len == type_len(type) && len != 0, "reply TLV not as long as its type's payload");
    check(service_status(tlv_status), "TLV status not one of the service's");
    check(r.status == tlv_status, "reported status not the reply's");
    const uint8_t *pl = p + kPayloadAt;
    // Type 5 is exempt because its failed answer carries a reason text at offset 328; the switch
    // checks that form.
    if (tlv_status != bvd::kOk && type != BOOTVAR_TLV_CHECK_IMG_URI) {
        check(zero(pl, len), "payload of a failed answer not zero");
        return;
    }
    switch (type) {
    case BOOTVAR_TLV_GET_URI:
        check(text_in(pl, 0, 64) && text_in(pl, 64, 256), "type-1 texts without their NUL");
        break;
    case BOOTVAR_TLV_IS_SET:
        check(text_in(pl, 0, 64), "type-2 name without its NUL");
        check(fz::be32(pl + 68) <= 1, "is_set neither 0 nor 1");
        break;
    case BOOTVAR_TLV_CHK_IMG:
    case BOOTVAR_TLV_CHECK_VAR:
        check(text_in(pl, 0, 64) && text_in(pl, 64, 256), "check texts without their NUL");
        break;
    case BOOTVAR_TLV_CHECK_IMG_URI:
        check(text_in(pl, 328, 256), "type-5 text without its NUL");
        if (tlv_status == bvd::kOk)
            check(text_in(pl, 0, 64) && text_in(pl, 64, 256) && fz::be32(pl + 324) <= 1,
                  "type-5 answer not of its form");
        else {
            // strlen is bounded by the NUL found just above. With a reason of 10 characters,
            // payload bytes 0 to 327 and 338 to 583 must be zero.
            const size_t n = std::strlen(reinterpret_cast<const char *>(pl + 328));
            check(zero(pl, 328) && zero(pl + 328 + n, 256 - n),
                  "failed type-5 answer carries more than its reason");
        }
        break;
    case BOOTVAR_TLV_QUERY: {
        // Reads 12 bytes of the request without a size check: a status of 0 is taken to mean that
        // the service found them there.
        const uint8_t *q = req.data() + kPayloadAt;
        const uint32_t a1 = fz::be32(q + 4), a2 = fz::be32(q + 8);
        check(std::memcmp(pl, q, 4) == 0, "query magic not sent back as it came");
        // The sum wraps at 32 bits: for 0xFFFFFFFF and 2 the answer must be 1 and 0xFFFFFFFD.
        check(fz::be32(pl + 4) == a1 + a2 && fz::be32(pl + 8) == (a1 ^ a2),
              "query answer not sum and exclusive or");
        break;
    }
    default:
        fz::broken("answered TLV of an unknown type");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t sel = in.u8();
    // Of the 256 selector values, 192 choose the boot-variable opcode, 24 each clear-all and
    // autocopy, 8 the identifier and 8 an opcode of four further input bytes. That free opcode may
    // equal a known one, so the switch below goes by the opcode and not by the selector.
    const uint32_t opcode = sel < 0xC0   ? MTS_OPC_BOOTVAR
                            : sel < 0xD8 ? MTS_OPC_BOOTVAR_CLEAR_ALL
                            : sel < 0xF0 ? MTS_OPC_AUTOCOPY_STATUS
                            : sel < 0xF8 ? BVINFO_OPC_SWID
                                         : in.u32();
    const std::span<const uint8_t> req(in.rest(), in.rest_size());

    const bvd::Reply r = bvd::handle_request(kSnapshot, req, opcode);

    switch (opcode) {
    case MTS_OPC_BOOTVAR:
        check_boot_variable(req, r);
        check(!r.update, "a boot-variable request changes the store");
        break;
    case MTS_OPC_BOOTVAR_CLEAR_ALL:
        check(r.answer && r.bytes.size() == sizeof(uint32_t), "clear-all not answered by one word");
        if (req.empty()) {
            check(fz::be32(r.bytes.data()) == bvd::kOk && r.update, "clear-all not carried out");
            // The snapshot is constant and the change comes back as r.update, so one input's
            // clear-all does not affect the next. at() throws for a name that the store lacks;
            // with the equal counts checked after the loop, the names must be the same set.
            const bvstore::Store cleared = r.update->to_store();
            for (const auto &[name, var] : cleared.variables)
                check(var.uris.empty() && var.swid == kStore.variables.at(name).swid,
                      "clear-all left a URI or changed an identifier");
            check(cleared.variables.size() == kStore.variables.size(), "clear-all lost a name");
        } else {
            check(fz::be32(r.bytes.data()) == bvd::kBadRequest && !r.update,
                  "clear-all with data not refused");
        }
        break;
    case MTS_OPC_AUTOCOPY_STATUS: {
        check(r.answer && r.bytes.size() == sizeof(uint32_t), "autocopy not answered by one word");
        uint32_t w;
        // Copied without byte swapping, unlike the other answers: this word is in the host's
        // order.
        std::memcpy(&w, r.bytes.data(), sizeof w);
        check(w == 1 && !r.update, "autocopy answer not the store's flag in host order");
        break;
    }
    case BVINFO_OPC_SWID: {
        check(r.answer && r.bytes.size() >= sizeof(uint32_t) && !r.update,
              "identifier request not answered by a status");
        const uint32_t status = fz::be32(r.bytes.data());
        // The whole request is the name, including any NUL, so "BOOT" followed by a zero byte
        // names an unknown variable.
        const std::string name(reinterpret_cast<const char *>(req.data()), req.size());
        const auto var = kStore.variables.find(name);
        if (status == 0) {
            check(var != kStore.variables.end(), "identifier of an unknown variable");
            check(std::string(r.bytes.begin() + sizeof status, r.bytes.end()) == var->second.swid,
                  "identifier not the store's");
        } else {
            check(status == BVINFO_ERR_UNKNOWN || status == BVINFO_ERR_INVALID,
                  "identifier request answered with another status");
            // A refusal is acceptable for unknown names alone. SYSCONF, which has no identifier
            // set, must therefore be answered with status 0 and the stored value.
            check(r.bytes.size() == sizeof status && var == kStore.variables.end(),
                  "refused identifier request carries more, or names a known variable");
        }
        break;
    }
    default:
        // An opcode that is not served must leave a non-empty reason; the pointer is tested before
        // it is read.
        check(!r.answer && !r.update && r.reason && *r.reason, "unknown opcode answered");
        break;
    }
    return 0;
}
