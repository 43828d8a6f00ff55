// Request handling: the envelope of a boot-variable request, the six TLV
// types, clear-all and the autocopy status.
#include "service/handler.h"

#include <bootvar.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <bvinfo.h>
#include "common/codes/tlv_table.h"
#include "service/status.h"
#include "service/swid_lookup.h"

namespace bvd {

namespace {

using Store = bvstore::Snapshot;
using In = std::span<const uint8_t>;
using Out = std::span<uint8_t>;

constexpr size_t kHdrLen = BOOTVAR_MSG_HDR_LEN;
constexpr size_t kTlvHdrLen = BOOTVAR_TLV_HDR_LEN;
constexpr size_t kTlvAt = kHdrLen;
constexpr size_t kPayloadAt = kHdrLen + kTlvHdrLen;
constexpr size_t kNameArea = BOOTVAR_NAME_AREA;
constexpr size_t kTextArea = BOOTVAR_TEXT_AREA;
constexpr uint32_t kAutocopyInProgress = 1;

constexpr size_t kHdrMagic = offsetof(bootvar_msg_hdr, magic);
constexpr size_t kHdrVersion = offsetof(bootvar_msg_hdr, version);
constexpr size_t kHdrHdrLen = offsetof(bootvar_msg_hdr, hdr_len);
constexpr size_t kHdrPayloadLen = offsetof(bootvar_msg_hdr, payload_len);
constexpr size_t kHdrRetCode = offsetof(bootvar_msg_hdr, ret_code);
constexpr size_t kTlvType = kTlvAt + offsetof(bootvar_tlv_hdr, type);
constexpr size_t kTlvLen = kTlvAt + offsetof(bootvar_tlv_hdr, len);
constexpr size_t kTlvRetCode = kTlvAt + offsetof(bootvar_tlv_hdr, ret_code);

// What a TLV handler decides: its TLV status and, for a non-zero one, why.
struct Verdict {
    uint32_t status = kOk;
    const char *reason = "";
};

constexpr Verdict kBadName{kBadText, "malformed variable name"};
constexpr Verdict kUnknown{kUnknownVar, "unknown variable"};

// The text of a fixed area: up to its NUL, or nothing when the area holds
// no NUL.
std::optional<std::string_view> text_at(In payload, size_t at, size_t area) {
    const auto *p = reinterpret_cast<const char *>(payload.data() + at);
    const void *nul = std::memchr(p, '\0', area);
    if (!nul) return std::nullopt;
    return std::string_view(p, static_cast<size_t>(static_cast<const char *>(nul) - p));
}

// Writes a text into its area of the reply; the area was zero-filled, and
// every text written fits it with its NUL.
void put_text(Out payload, size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
}

// Type 1: the URI of a variable for a selector.
Verdict get_uri(const Store &store, In req, Out rsp) {
    auto name = text_at(req, offsetof(bootvar_uri_rec, name), kNameArea);
    if (!name || !bvstore::valid_name(*name)) return kBadName;
    uint32_t selector = get_be32(req, offsetof(bootvar_uri_rec, selector));
    auto var = store.find(*name);
    if (!var) return kUnknown;
    std::string_view uri = var->uri(selector);
    if (uri.empty()) return {kNotSet, "variable not set for the selector"};
    put_text(rsp, offsetof(bootvar_uri_rec, name), *name);
    put_text(rsp, offsetof(bootvar_uri_rec, uri), uri);
    put_be32(rsp, offsetof(bootvar_uri_rec, selector), selector);
    return {};
}

// Type 2: 1 when the variable holds a URI for the selector, else 0; an
// unknown variable is not set.
Verdict is_set(const Store &store, In req, Out rsp) {
    auto name = text_at(req, offsetof(bootvar_isset_rec, name), kNameArea);
    if (!name || !bvstore::valid_name(*name)) return kBadName;
    uint32_t selector = get_be32(req, offsetof(bootvar_isset_rec, selector));
    auto var = store.find(*name);
    bool set = var && !var->uri(selector).empty();
    put_text(rsp, offsetof(bootvar_isset_rec, name), *name);
    put_be32(rsp, offsetof(bootvar_isset_rec, selector), selector);
    put_be32(rsp, offsetof(bootvar_isset_rec, is_set), set ? 1 : 0);
    return {};
}

// Type 3: how many URIs of the store name the image, and the first variable
// (in name order) that holds one of them. The image is a name, which a URI
// names when it ends in it, or a whole URI, which must be the same: the
// store's image index answers both at once.
Verdict chk_img(const Store &store, In req, Out rsp) {
    auto image = text_at(req, offsetof(bootvar_check_rec, subject), kTextArea);
    if (!image || !bvstore::valid_image(*image)) return {kBadText, "malformed image name"};
    const Store::ImageCount found = store.image(*image);
    put_text(rsp, offsetof(bootvar_check_rec, name), found.first);
    put_text(rsp, offsetof(bootvar_check_rec, subject), *image);
    put_be32(rsp, offsetof(bootvar_check_rec, value), found.count);
    return {};
}

// Type 4: a variable text NAME=URI, compared with what the store holds for
// the selector: 1 when equal, else 0. NAME= claims that the variable holds
// no URI for the selector.
Verdict check_var(const Store &store, In req, Out rsp) {
    auto text = text_at(req, offsetof(bootvar_check_rec, subject), kTextArea);
    if (!text) return {kBadText, "variable text without its NUL"};
    auto eq = text->find('=');
    if (eq == std::string_view::npos) return {kBadText, "variable text is not NAME=URI"};
    std::string_view name = text->substr(0, eq);
    std::string_view uri = text->substr(eq + 1);
    if (!bvstore::valid_name(name)) return kBadName;
    if (!uri.empty() && !bvstore::valid_uri(uri)) return {kBadText, "malformed URI"};
    uint32_t selector = get_be32(req, offsetof(bootvar_check_rec, selector));
    auto var = store.find(name);
    if (!var) return kUnknown;
    bool same = var->uri(selector) == uri;
    put_text(rsp, offsetof(bootvar_check_rec, name), name);
    put_text(rsp, offsetof(bootvar_check_rec, subject), *text);
    put_be32(rsp, offsetof(bootvar_check_rec, value), same ? 1 : 0);
    put_be32(rsp, offsetof(bootvar_check_rec, selector), selector);
    return {};
}

// Type 5: an image URI compared with what the variable holds for the
// selector: value 1 when equal, else 0, and the held URI as the text. A
// failed check says why in the text.
Verdict check_img_uri(const Store &store, In req, Out rsp) {
    auto fail = [&](Verdict v) {
        put_text(rsp, offsetof(bootvar_img_uri_rec, text), v.reason);
        return v;
    };
    auto name = text_at(req, offsetof(bootvar_img_uri_rec, name), kNameArea);
    if (!name || !bvstore::valid_name(*name)) return fail(kBadName);
    auto uri = text_at(req, offsetof(bootvar_img_uri_rec, uri), kTextArea);
    if (!uri || !bvstore::valid_uri(*uri)) return fail({kBadText, "malformed URI"});
    uint32_t selector = get_be32(req, offsetof(bootvar_img_uri_rec, selector));
    auto var = store.find(*name);
    if (!var) return fail(kUnknown);
    std::string_view held = var->uri(selector);
    put_text(rsp, offsetof(bootvar_img_uri_rec, name), *name);
    put_text(rsp, offsetof(bootvar_img_uri_rec, uri), *uri);
    put_be32(rsp, offsetof(bootvar_img_uri_rec, selector), selector);
    put_be32(rsp, offsetof(bootvar_img_uri_rec, value), held == *uri ? 1 : 0);
    put_text(rsp, offsetof(bootvar_img_uri_rec, text), held);
    return {};
}

// Type 6: arg1 + arg2 and arg1 ^ arg2 (modulo 2^32). The magic comes in the
// sender's byte order, which the service does not know, and goes back as
// it came.
Verdict query(const Store &, In req, Out rsp) {
    uint32_t magic = get_host32(req, offsetof(bootvar_query_rec, magic));
    if (magic != BOOTVAR_QUERY_MAGIC && __builtin_bswap32(magic) != BOOTVAR_QUERY_MAGIC)
        return {kBadMagic, "query record without its magic"};
    uint32_t arg1 = get_be32(req, offsetof(bootvar_query_rec, arg1));
    uint32_t arg2 = get_be32(req, offsetof(bootvar_query_rec, arg2));
    put_host32(rsp, offsetof(bootvar_query_rec, magic), magic);
    put_be32(rsp, offsetof(bootvar_query_rec, arg1), arg1 + arg2);
    put_be32(rsp, offsetof(bootvar_query_rec, arg2), arg1 ^ arg2);
    return {};
}

// The answer to each TLV type; the type's payload length, of request and
// reply, is the table's (bvcodes::kTlvTypes).
using Answer = Verdict (*)(const Store &, In req, Out rsp);

constexpr Answer answer_of(uint16_t type) {
    switch (type) {
    case BOOTVAR_TLV_GET_URI: return get_uri;
    case BOOTVAR_TLV_IS_SET: return is_set;
    case BOOTVAR_TLV_CHK_IMG: return chk_img;
    case BOOTVAR_TLV_CHECK_VAR: return check_var;
    case BOOTVAR_TLV_CHECK_IMG_URI: return check_img_uri;
    case BOOTVAR_TLV_QUERY: return query;
    default: return nullptr;
    }
}

// A type in the table is a type that bootvard answers.
static_assert(std::ranges::all_of(bvcodes::kTlvTypes,
                                  [](const bvcodes::TlvType &t) { return answer_of(t.type) != nullptr; }),
              "a TLV type of the table without its answer here");

// A message header and TLV header, the payload zero-filled.
Bytes message(uint16_t type, uint16_t len, uint32_t hdr_status, uint32_t tlv_status) {
    Bytes b(kPayloadAt + len, 0);
    put_be32(b, kHdrMagic, BOOTVAR_MSG_MAGIC);
    put_be16(b, kHdrVersion, BOOTVAR_MSG_VERSION);
    put_be16(b, kHdrHdrLen, BOOTVAR_MSG_HDR_LEN);
    put_be32(b, kHdrPayloadLen, static_cast<uint32_t>(kTlvHdrLen + len));
    put_be32(b, kHdrRetCode, hdr_status);
    put_be16(b, kTlvType, type);
    put_be16(b, kTlvLen, len);
    put_be32(b, kTlvRetCode, tlv_status);
    return b;
}

// A request whose envelope cannot be read: the status in both headers and
// an empty TLV of the request's type, when that arrived.
Reply refuse(Reply &r, const char *reason) {
    r.bytes = message(r.type.value_or(0), 0, kBadRequest, kBadRequest);
    r.status = kBadRequest;
    r.reason = reason;
    return std::move(r);
}

Reply boot_variable(const Store &store, In req) {
    Reply r;
    if (req.size() >= kPayloadAt) r.type = get_be16(req, kTlvType);
    if (req.size() < kHdrLen) return refuse(r, "request shorter than its header");
    if (get_be32(req, kHdrMagic) != BOOTVAR_MSG_MAGIC) return refuse(r, "wrong magic");
    if (get_be16(req, kHdrVersion) != BOOTVAR_MSG_VERSION) return refuse(r, "unknown version");
    if (get_be16(req, kHdrHdrLen) != BOOTVAR_MSG_HDR_LEN) return refuse(r, "wrong header length");
    uint32_t payload_len = get_be32(req, kHdrPayloadLen);
    if (payload_len != req.size() - kHdrLen)
        return refuse(r, "payload_len does not match the bytes received");
    if (payload_len < kTlvHdrLen) return refuse(r, "request without a TLV");
    if (kTlvHdrLen + get_be16(req, kTlvLen) != payload_len)
        return refuse(r, "TLV len does not match payload_len");
    const bvcodes::TlvType *row = bvcodes::tlv_type(*r.type);
    if (!row) return refuse(r, "unknown TLV type");
    if (get_be16(req, kTlvLen) < row->len) return refuse(r, "TLV shorter than its type's payload");

    r.bytes = message(row->type, row->len, kOk, kOk);
    Out payload = Out(r.bytes).subspan(kPayloadAt);
    Verdict v = answer_of(row->type)(store, req.subspan(kPayloadAt, row->len), payload);
    if (v.status != kOk) {
        // Only the type-5 text tells why; every other field stays zero.
        if (row->type != BOOTVAR_TLV_CHECK_IMG_URI) std::fill(payload.begin(), payload.end(), 0);
        put_be32(r.bytes, kTlvRetCode, v.status);
    }
    r.status = v.status;
    r.reason = v.reason;
    return r;
}

Reply clear_all(const Store &store, In req) {
    Reply r;
    if (!req.empty()) {
        r.bytes = clear_all_answer(kBadRequest);
        r.status = kBadRequest;
        r.reason = "clear-all request carries data";
        return r;
    }
    r.update = store.without_uris();
    r.bytes = clear_all_answer(kOk);
    return r;
}

Reply autocopy_status(const Store &store) {
    Reply r;
    r.bytes.assign(sizeof(uint32_t), 0);
    put_host32(r.bytes, 0, store.autocopy() ? kAutocopyInProgress : 0);
    return r;
}

}  // namespace

Bytes clear_all_answer(uint32_t status) {
    Bytes b(sizeof(uint32_t), 0);
    put_be32(b, 0, status);
    return b;
}

Reply handle_request(const Store &store, std::span<const uint8_t> request, uint32_t opcode) {
    switch (opcode) {
    case MTS_OPC_BOOTVAR:
        return boot_variable(store, request);
    case MTS_OPC_BOOTVAR_CLEAR_ALL:
        return clear_all(store, request);
    case MTS_OPC_AUTOCOPY_STATUS:
        return autocopy_status(store);
    case BVINFO_OPC_SWID:
        return swid_lookup(store, request);
    default: {
        Reply r;
        r.answer = false;
        r.reason = "unknown opcode";
        return r;
    }
    }
}

}  // namespace bvd
