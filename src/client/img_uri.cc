// The check of an image URI under a name: the service's value and the text
// that comes with it. Only awaited or sent; no callback exists for its type.
#include <cstring>

#include "src/client/copy_out.h"
#include "src/client/exchange.h"
#include "src/client/refusals.h"
#include "src/frame/export.h"
#include "src/wire/byte_order.h"
#include "src/wire/records.h"
#include "src/wire/text.h"

namespace bv {
namespace {

struct img_uri_call {
    const char *name;
    size_t name_len;
    const char *uri;
    size_t uri_len;
    uint32_t *value;
    char *text_buf;
    uint32_t text_len;
};

// The texts are copied with their NUL into the zero-filled areas, which
// puts the same bytes on the wire as a copy padded to the area's size.
void fill(const img_uri_call &c, uint8_t *payload) {
    auto *rec = reinterpret_cast<bootvar_img_uri_rec *>(payload);
    std::memcpy(rec->name, c.name, c.name_len + 1);
    std::memcpy(rec->uri, c.uri, c.uri_len + 1);
    store_be32(&rec->selector, kImgUriSelector);
}

// The text is the service's explanation and comes back even when the check
// failed, as long as the reply TLV is long enough to hold it. An output that
// a reply would be stored through while it is null refuses the reply where
// the store would be: value first, then the text.
bootvar_result reply(img_uri_call &c, bootvar_result verdict, const bootvar_tlv_hdr *tlv,
                     const uint8_t *payload) {
    if (!c.value) [[unlikely]]
        return BOOTVAR_ERR_INVALID_ARG;
    *c.value = verdict == BOOTVAR_OK ? word_of(payload, img_uri_rec::value) : 0;
    if (tlv && rx_len(tlv) >= kTlvCheckImgUri.len && c.text_len != 0) {
        if (!c.text_buf) [[unlikely]]
            return BOOTVAR_ERR_INVALID_ARG;
        copy_padded(c.text_buf, c.text_len, text_of(payload, img_uri_rec::text),
                    img_uri_rec::text.size);
    }
    return verdict;
}

constexpr exchange_op<img_uri_call> kCheckImgUri{kTlvCheckImgUri, fill, reply};

}  // namespace

// Compiled whole where the compiler would split it: at its first tests,
// GCC made it a wrapper that hands every argument on to the rest, a cost on
// every call on i386 (docs/PERFORMANCE.md).
#if __has_cpp_attribute(gnu::noipa)
[[gnu::noipa]]
#endif
bootvar_result check_img_uri(const char *name, const char *uri, uint32_t selector, uint32_t *value,
                             char *text_buf, uint32_t text_len, uint32_t mode) {
    size_t name_chars = 0, uri_chars = 0;
    BV_REFUSE(BV_CHECK_IMG_URI_ORDER)
    img_uri_call c{name, name_chars, uri, uri_chars, value, text_buf, text_len};
    return exchange<kCheckImgUri>(c, mode);
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_check_img_uri(const char *name, const char *uri,
                                                    uint32_t selector, uint32_t *value,
                                                    char *text_buf, uint32_t text_len,
                                                    uint32_t mode) {
    return bv::check_img_uri(name, uri, selector, value, text_buf, text_len, mode);
}
