// Fault settings: matching, applying, and the control file.
#include "faults.h"

#include <bootvar.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "store.h"

namespace bvd {

namespace {

using json = nlohmann::json;

constexpr size_t kHdrRetCode = offsetof(bootvar_msg_hdr, ret_code);
constexpr size_t kTlvRetCode = BOOTVAR_MSG_HDR_LEN + offsetof(bootvar_tlv_hdr, ret_code);

uint32_t u32_of(const json &v, const char *key, uint64_t max = 0xFFFFFFFFull) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        throw std::string(key) + " is a number from 0 to " + std::to_string(max);
    return static_cast<uint32_t>(v.get<uint64_t>());
}

}  // namespace

bool Faults::hit(uint32_t opcode, std::optional<uint16_t> type) const {
    if (only_opcode && *only_opcode != opcode) return false;
    if (only_type && (opcode != MTS_OPC_BOOTVAR || type != only_type)) return false;
    return true;
}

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
        if (hdr_status && reply.size() >= sizeof(uint32_t)) put_host32(reply, 0, *hdr_status);
        break;
    default:
        break;
    }
}

std::variant<Faults, std::string> parse_control(std::string_view text) {
    json j;
    try {
        j = json::parse(text.begin(), text.end());
    } catch (const json::parse_error &e) {
        return std::string("not JSON: ") + e.what();
    }
    if (!j.is_object()) return std::string("not a JSON object");
    Faults f;
    try {
        for (auto &[key, v] : j.items()) {
            if (key == "delay_ms") {
                f.delay_ms = u32_of(v, "delay_ms");
            } else if (key == "drop") {
                if (!v.is_boolean()) throw std::string("drop is true or false");
                f.drop = v.get<bool>();
            } else if (key == "hdr_status") {
                f.hdr_status = u32_of(v, "hdr_status");
            } else if (key == "tlv_status") {
                f.tlv_status = u32_of(v, "tlv_status");
            } else if (key == "opcode") {
                f.only_opcode = u32_of(v, "opcode");
            } else if (key == "type") {
                f.only_type = static_cast<uint16_t>(u32_of(v, "type", 0xFFFF));
            } else {
                throw "unknown key \"" + key + "\"";
            }
        }
    } catch (const std::string &why) {
        return why;
    }
    return f;
}

const Faults &Control::current(const Faults &fallback, std::optional<std::string> &problem) {
    std::string text;
    bvstore::FileId id;
    std::string now;
    int err = bvstore::read_file(path_, text, id);
    bool use = false;
    if (err == 0) {
        auto parsed = parse_control(text);
        if (auto *f = std::get_if<Faults>(&parsed)) {
            faults_ = *f;
            use = true;
        } else {
            now = path_ + ": " + std::get<std::string>(parsed);
        }
    } else if (err != ENOENT) {
        now = path_ + ": cannot read: " + std::strerror(err);
    }
    if (now != problem_) {
        problem_ = now;
        problem = now;
    }
    return use ? faults_ : fallback;
}

}  // namespace bvd
