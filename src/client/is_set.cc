// Whether a boot variable is set for a selector: the service's answer word,
// passed on as it comes.
#include <cstring>

#include "src/client/exchange.h"
#include "src/client/refusals.h"
#include "src/frame/export.h"
#include "src/wire/byte_order.h"
#include "src/wire/records.h"
#include "src/wire/text.h"

namespace bv {
namespace {

struct is_set_call {
    const char *name;
    // Excludes the NUL; is_set admits only lengths below BOOTVAR_NAME_AREA.
    size_t name_len;
    uint32_t selector;
    uint32_t *is_set;
};

void fill(const is_set_call &c, uint8_t *payload) {
    auto *rec = reinterpret_cast<bootvar_isset_rec *>(payload);
    // The extra byte carries the terminating NUL along, so a 5-character name copies 6 bytes.
    std::memcpy(rec->name, c.name, c.name_len + 1);
    store_be32(&rec->selector, c.selector);
}

// The caller's word is overwritten on failure too, with 0, so only the returned verdict tells a
// failure from an answer of 0.
bootvar_result reply(is_set_call &c, bootvar_result verdict, const bootvar_tlv_hdr *,
                     const uint8_t *payload) {
    *c.is_set = verdict == BOOTVAR_OK ? word_of(payload, isset_rec::is_set) : 0;
    return verdict;
}

constexpr exchange_op<is_set_call> kIsSet{kTlvIsSet, fill, reply};

}  // namespace

// Compiled whole, as bootvar_check_img_uri is (img_uri.cc): split at its
// tests, it became a wrapper that handed its arguments on to the rest.
#if __has_cpp_attribute(gnu::noipa)
[[gnu::noipa]]
#endif
bootvar_result is_set(const char *name, uint32_t selector, uint32_t *is_set, uint32_t mode) {
    size_t name_chars = 0;
    BV_REFUSE(BV_IS_SET_ORDER)
    is_set_call c{name, name_chars, selector, is_set};
    return exchange<kIsSet>(c, mode);
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_is_set(const char *name, uint32_t selector, uint32_t *is_set,
                                             uint32_t mode) {
    return bv::is_set(name, selector, is_set, mode);
}
