// The URI that a boot variable holds, and the variable's software
// identifier, which the info library gives under the name the reply carries.
#include <cstdint>
#include <cstring>

#include <bvinfo.h>
#include "src/client/copy_out.h"
#include "src/client/exchange.h"
#include "src/client/refusals.h"
#include "src/frame/export.h"
#include "src/wire/byte_order.h"
#include "src/wire/records.h"
#include "src/wire/text.h"

namespace bv {
namespace {

constexpr uint32_t kFetchFlags = 1;

struct get_uri_call {
    const char *name;
    size_t name_len;
    uint32_t selector;
    char *uri_buf;
    uint32_t uri_len;
    char *swid_buf;
    uint32_t swid_len;
};

void fill(const get_uri_call &c, uint8_t *payload) {
    auto *rec = reinterpret_cast<bootvar_uri_rec *>(payload);
    std::memcpy(rec->name, c.name, c.name_len + 1);
    store_be32(&rec->selector, c.selector);
}

// Asks the info library under the reply's name, which must stay valid
// throughout: the reply is still held. The name goes to the info library as
// a text: one without its NUL in its area would be read past it there.
bootvar_result fetch_swid(const get_uri_call &c, const uint8_t *payload) {
    if (!text_ok(payload, uri_rec::name)) return BOOTVAR_ERR_BAD_RESPONSE;
    bvinfo_fetch_by_name(text_of(payload, uri_rec::name), kFetchFlags);
    bootvar_result result = BOOTVAR_OK;
    const char *swid = bvinfo_swid_get(&result);
    if (result != BOOTVAR_OK) return result;
    // A bound of 0 reads and writes nothing, whatever came back.
    if (c.swid_len == 0) return BOOTVAR_OK;
    // Success without an identifier gives nothing to copy and nothing to
    // trust; the caller learns it as a bad answer, with the URI wiped.
    if (!swid) return BOOTVAR_ERR_BAD_RESPONSE;
    // No buffer for the identifier's bytes: refused here, where they would be
    // written, with the URI wiped as on every failure.
    if (!c.swid_buf) return BOOTVAR_ERR_INVALID_ARG;
    copy_padded(c.swid_buf, c.swid_len, swid, SIZE_MAX);
    return BOOTVAR_OK;
}

bootvar_result reply(get_uri_call &c, bootvar_result verdict, const bootvar_tlv_hdr *,
                     const uint8_t *payload) {
    bootvar_result result = verdict;
    if (result == BOOTVAR_OK)
        result = copy_measured(c.uri_buf, c.uri_len, text_of(payload, uri_rec::uri),
                               uri_rec::uri.size);
    if (result == BOOTVAR_OK) result = fetch_swid(c, payload);
    // Also wipes a URI already copied when the identifier lookup failed.
    if (result != BOOTVAR_OK) std::memset(c.uri_buf, 0, c.uri_len);
    return result;
}

constexpr exchange_op<get_uri_call> kGetUri{kTlvGetUri, fill, reply};

}  // namespace

bootvar_result get_uri(const char *name, uint32_t selector, char *uri_buf, uint32_t uri_len,
                       char *swid_buf, uint32_t swid_len, uint32_t mode) {
    size_t name_chars = 0;
    BV_REFUSE(BV_GET_URI_ORDER)
    get_uri_call c{name, name_chars, selector, uri_buf, uri_len, swid_buf, swid_len};
    return exchange<kGetUri>(c, mode);
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_get_uri(const char *name, uint32_t selector, char *uri_buf,
                                              uint32_t uri_len, char *swid_buf, uint32_t swid_len,
                                              uint32_t mode) {
    return bv::get_uri(name, selector, uri_buf, uri_len, swid_buf, swid_len, mode);
}
